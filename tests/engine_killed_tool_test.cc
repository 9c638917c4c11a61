// The engine killed for real: a dockerd of the test's own (own socket, data
// root, exec root and PID file; never the shared engine) is SIGKILLed while
// quillbeck streams a step's output, uploads a large tree and pulls an image.
// The tool must end promptly with status 1 and a clear message; the engine,
// started again, must hold at most the step's preserved container and never
// an image under the step's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/engine_env.h"
#include "tests/own_engine.h"
#include "tests/own_registry.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

extern char** environ;

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

Lines Split(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A whole-tool test against an engine of its own (dir_/e) with the tool in
// dir_/w. The check of the shared engine at TearDown holds too: none of the
// names the runs' logs mention may be there.
class EngineKilledTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    engine_ = std::make_unique<OwnEngine>(Path("e"));
    std::filesystem::create_directories(Path("e"));
    std::filesystem::create_directories(Path("w"));
    ASSERT_TRUE(engine_->Start()) << engine_->log();
    ProcessResult loaded = RunProcess(
        {"bash", "-c", "docker save " + TestImage() + " | docker -H " + engine_->host() + " load"});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    options_ = ToolOptions(Path("w"));
    options_.set["DOCKER_HOST"] = engine_->host();
    own_engine_ = true;
    options_.timeout_seconds = 120;
  }
  void TearDown() override {
    engine_.reset();
    ToolTest::TearDown();
  }

  void Write(const std::string& name, const std::string& text) {
    ToolTest::Write("w/" + name, text);
  }

  // The run ended with status 1 and a failure line naming the engine, less
  // than 30 s after the kill (counted from when the engine and its
  // containerd were gone).
  void ExpectClearFailure(const ProcessResult& r, double seconds_after_kill) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("ERRO Task processing failed: ", 0), 0u) << log.back();
    EXPECT_NE(log.back().find(engine_->host()), std::string::npos) << log.back();
    EXPECT_LT(seconds_after_kill, 30) << "the tool took too long to give up";
    std::printf("the tool ended %.2f s after the engine was killed:\n%s\n", seconds_after_kill,
                r.err.substr(r.err.size() > 1500 ? r.err.size() - 1500 : 0).c_str());
  }

  // After a restart: the images are the test image alone, the containers at
  // most one stopped step container.
  void ExpectOnlyPreservedContainer() {
    ASSERT_TRUE(engine_->Start()) << engine_->log();
    ProcessResult images = engine_->Docker({"images", "--format", "{{.Repository}}:{{.Tag}}"});
    EXPECT_EQ(Split(images.out), Lines{TestImage()});
    ProcessResult containers = engine_->Docker({"ps", "-a", "--format", "{{.Names}} {{.State}}"});
    Lines left = Split(containers.out);
    EXPECT_LE(left.size(), 1u) << containers.out;
    for (const std::string& c : left) {
      EXPECT_EQ(c.rfind("step-", 0), 0u) << c;
      EXPECT_EQ(c.find("running"), std::string::npos) << c;
    }
  }

  std::unique_ptr<OwnEngine> engine_;
};

TEST_F(EngineKilledTest, KilledMidOutputStream) {
  Write("qbkfile.lua", "qbk.task('t').using('" + TestImage() +
                           "').run('sh', '-c', 'i=0; while true; do echo line $i; i=$((i+1)); "
                           "done')");
  options_.signal_when = "SOUT line 2000\n";
  options_.when = [this] { engine_->Kill(); };
  ProcessResult r = Run({"-v", "2", "t"});
  ASSERT_TRUE(r.signalled) << r.err;
  ExpectClearFailure(r, r.seconds_after_signal);
  ExpectOnlyPreservedContainer();
}

// A tree of 512 MiB (one sparse file and many small ones), imported or
// uploaded onto a base image; the engine dies once 16 MiB of the request
// have arrived.
TEST_F(EngineKilledTest, KilledMidImportAndUpload) {
  std::filesystem::create_directories(dir_ + "/w/tree/many");
  ASSERT_EQ(RunProcess({"truncate", "-s", "512M", dir_ + "/w/tree/big"}).exit_code, 0);
  for (int i = 0; i < 300; ++i) {
    std::ofstream(dir_ + "/w/tree/many/f" + std::to_string(i)) << "file " << i << "\n";
  }
  for (bool on_base : {false, true}) {
    SCOPED_TRACE(on_base ? "upload onto a base image" : "import");
    std::string as = "quillbeck-test/killed:" + randomIdentifier();
    Write("qbkfile.lua", "qbk.task('w').wrap('tree')" +
                             (on_base ? ".inImage('" + TestImage() + "')" : std::string()) +
                             ".at('/app').as('" + as + "')");
    long before = engine_->ReadBytes();
    std::atomic<bool> done{false}, killed{false};
    std::chrono::steady_clock::time_point killed_at;
    std::thread killer([&] {
      while (!done) {
        if (engine_->ReadBytes() - before > (16 << 20)) {
          killed_at = std::chrono::steady_clock::now();
          engine_->Kill();
          killed = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    ProcessResult r = Run({"-v", "2", "w"});
    done = true;
    killer.join();
    ASSERT_TRUE(killed) << "the wrap ended before the engine could be killed: " << r.err;
    ExpectClearFailure(
        r, std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count());
    ExpectOnlyPreservedContainer();
    engine_->Docker({"container", "prune", "-f"});
  }
}

// An image with a 64 MiB layer of random bytes in a registry of the test's
// own; the engine dies once layer bytes are arriving.
TEST_F(EngineKilledTest, KilledMidPull) {
  OwnRegistry registry(dir_ + "/registry");
  ASSERT_TRUE(registry.up()) << registry.log();
  std::string image = registry.address() + "/big:" + randomIdentifier();
  std::filesystem::create_directories(dir_ + "/w/big");
  ASSERT_EQ(RunProcess({"bash", "-c", "head -c 67108864 /dev/urandom >" + dir_ + "/w/big/blob"})
                .exit_code,
            0);
  // The shared engine makes and pushes the image.
  Write("qbkfile.lua", "qbk.task('w').wrap('big').inImage('" + TestImage() + "').as('" + image +
                           "').push('" + image + "') qbk.task('t').using('" + image +
                           "').run('true')");
  {
    // The engine the environment names, as for every other test.
    ProcessOptions shared = options_;
    const char* host = std::getenv("DOCKER_HOST");
    if (host != nullptr) {
      shared.set["DOCKER_HOST"] = host;
    } else {
      shared.set.erase("DOCKER_HOST");
      shared.unset.push_back("DOCKER_HOST");
    }
    ProcessResult made = RunTool({"w"}, shared);
    RunProcess({"docker", "rmi", "-f", image});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  options_.signal_when = "PRGS {Downloading";
  options_.when = [this] { engine_->Kill(); };
  ProcessResult r = Run({"-v", "3", "t"});
  ASSERT_TRUE(r.signalled) << r.err;
  ExpectClearFailure(r, r.seconds_after_signal);
  ExpectOnlyPreservedContainer();
}

}  // namespace
}  // namespace qbk
