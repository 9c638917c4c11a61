// The built binary interrupted by signals while a step works on the real
// engine, and writing into a closed standard error: it stops what it
// started, ends with "interrupted" and exit status 1, and leaves nothing
// running. What stays is checked with the docker CLI.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/docker_cli.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class InterruptToolTest : public ToolTest {
 protected:
  void ExpectInterrupted(const ProcessResult& r, const std::string& what) {
    EXPECT_TRUE(r.signalled) << what << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty()) << what;
    EXPECT_EQ(log.back(), "ERRO Task processing failed: interrupted") << what << ": " << r.err;
  }
};

TEST_F(InterruptToolTest, ARunningContainerIsStoppedAndKept) {
  Write("qbkfile.lua",
        "qbk.task('t').using('" + TestImage() + "').run('sh', '-c', 'echo start; sleep 40')");
  // Bounded well below the container's 40 s: only a stopped container lets
  // the run end in time.
  options_.timeout_seconds = 25;
  options_.signal_when = "SOUT start";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    options_.signal = sig;
    ProcessResult r = Run({"-v", "2", "t"});
    ExpectInterrupted(r, strsignal(sig));
    std::vector<std::string> names = ContainerNames(r.err);
    ASSERT_EQ(names.size(), 1u) << r.err;
    ProcessResult state = RunProcess({"docker", "inspect", "-f", "{{.State.Running}}", names[0]});
    EXPECT_EQ(state.out, "false\n") << strsignal(sig) << ": the container still runs";
    EXPECT_NE(r.err.find("WARN Interrupted: container ["), std::string::npos) << r.err;
  }
}

TEST_F(InterruptToolTest, AWrapReleasesItsWorkerAndRemovesItsImage) {
  std::filesystem::create_directories(dir_ + "/big");
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(RunProcess({"bash", "-c",
                          "head -c 67108864 /dev/urandom >" + dir_ + "/big/f" + std::to_string(i)})
                  .exit_code,
              0);
  }
  std::string image = "quillbeck-test/int-" + randomIdentifier();
  for (bool base : {false, true}) {
    Write("qbkfile.lua", "qbk.task('t').wrap('big')" +
                             (base ? ".inImage('" + TestImage() + "')" : std::string()) + ".as('" +
                             image + "')");
    options_.signal = SIGINT;
    options_.signal_when = "STEP Wrap";
    options_.timeout_seconds = 60;
    ProcessResult r = Run({"-v", "2", "t"});
    ExpectInterrupted(r, base ? "wrap onto a base" : "wrap");
    EXPECT_NE(RunProcess({"docker", "image", "inspect", image}).exit_code, 0);
    // No temporary image, and no container on either path: it was never
    // started and holds only what was packed.
    EXPECT_EQ(Left(), "") << r.err;
    EXPECT_EQ(r.err.find("Wrap left on the engine"), std::string::npos) << r.err;
  }
}

// The signal comes once the whole archive has been sent and before the
// engine has made the image: the proxy holds back the body's last chunk, so
// the engine cannot finish until the tool has had its chance to give up. A
// tool that gave up and removed the image at once would find none, and the
// engine would make it after (the proxy sees to that order). The import
// must instead run to its end and its image be removed.
TEST_F(InterruptToolTest, AnImportInterruptedAfterItsArchiveLeavesNoImage) {
  std::filesystem::create_directories(dir_ + "/tree");
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(RunProcess({"bash", "-c",
                          "head -c 4194304 /dev/urandom >" + dir_ + "/tree/f" + std::to_string(i)})
                  .exit_code,
              0);
  }
  const std::string fifo = dir_ + "/archive-sent";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Longer than the tool takes to notice a signal (a second), had it given
  // up on the import.
  proxy_->HoldImportEnd(fifo, std::chrono::milliseconds(3000));
  std::string image = "quillbeck-test/int-" + randomIdentifier();
  Write("qbkfile.lua", "qbk.task('t').wrap('tree').as('" + image + "')");
  options_.signal = SIGINT;
  options_.signal_when_fifo = fifo;
  options_.timeout_seconds = 60;
  ProcessResult r = Run({"-v", "2", "t"});
  ExpectInterrupted(r, "import");
  // Whatever the engine was given, it has answered before anything is
  // counted.
  EXPECT_TRUE(proxy_->WaitHeldImportDone(std::chrono::seconds(20))) << r.err;
  EXPECT_NE(RunProcess({"docker", "image", "inspect", image}).exit_code, 0);
  EXPECT_EQ(Left(), "") << r.err;
  EXPECT_EQ(r.err.find("Wrap left on the engine"), std::string::npos) << r.err;
}

// The signal comes while the engine side holds back, whole, each request of
// a wrap that makes something or fills it: the container's creation, the
// reading of the base's settings once its container is made, the upload
// into that container, the commit, the naming of an image the import made
// alone (the import is held above). A host name is a setting no import
// gives: a wrap without a base that sets one commits a container.
// Whatever the phase, the wrap leaves nothing on the engine.
TEST_F(InterruptToolTest, AnInterruptedWrapLeavesNothingInAnyPhase) {
  std::filesystem::create_directories(dir_ + "/tree");
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(RunProcess({"bash", "-c",
                          "head -c 1048576 /dev/urandom >" + dir_ + "/tree/f" + std::to_string(i)})
                  .exit_code,
              0);
  }
  struct Case {
    const char* phase;
    bool base;
    const char* request;  // what the held request holds
    const char* settings = "";
  } cases[] = {
      {"naming the imported image", false, "/tag?"},
      {"creating the container", false, "/containers/create?", ".withConfig{ hostname = 'h' }"},
      {"committing", false, "/commit?", ".withConfig{ hostname = 'h' }"},
      {"creating the container onto a base", true, "/containers/create?"},
      {"reading the base's settings", true, "busybox:latest/json"},
      {"uploading into it", true, "/archive?"},
      {"committing onto a base", true, "/commit?"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const std::string fifo = dir_ + "/held-" + std::to_string(n++);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Longer than the tool takes to notice a signal (a second).
    proxy_->HoldRequest(c.request, fifo, std::chrono::milliseconds(2000));
    const std::string image = "quillbeck-test/int-" + randomIdentifier();
    Write("qbkfile.lua", "qbk.task('t').wrap('tree')" +
                             (c.base ? ".inImage('" + TestImage() + "')" : std::string()) +
                             c.settings + ".as('" + image + "')");
    options_.signal = SIGINT;
    options_.signal_when_fifo = fifo;
    options_.timeout_seconds = 60;
    ProcessResult r = Run({"-v", "2", "t"});
    ExpectInterrupted(r, c.phase);
    EXPECT_NE(RunProcess({"docker", "image", "inspect", image}).exit_code, 0) << r.err;
    EXPECT_EQ(Left(), "") << r.err;
    EXPECT_EQ(r.err.find("Wrap left on the engine"), std::string::npos) << r.err;
  }
}

TEST_F(InterruptToolTest, APullIsAbandoned) {
  RegistryEnv env;
  QBK_REQUIRE(env.Load(), "QBK_TEST_REGISTRY is not set");
  // An image with a large layer in the registry, not in the engine.
  std::filesystem::create_directories(dir_ + "/layer");
  ASSERT_EQ(RunProcess({"bash", "-c", "head -c 268435456 /dev/urandom >" + dir_ + "/layer/blob"})
                .exit_code,
            0);
  std::string image = env.address + "/quillbeck-test/int-" + randomIdentifier() + ":1";
  options_.set["QUILLBECK_AUTH"] = "https://" + env.user + ":" + env.password + "@" + env.address;
  Write("qbkfile.lua", "qbk.task('make').wrap('layer').inImage('" + TestImage() + "').as('" +
                           image + "').push('" + image + "') qbk.task('t').using('" + image +
                           "').run('true')");
  ProcessResult made = Run({"make"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(RunProcess({"docker", "rmi", image}).exit_code, 0);

  options_.signal = SIGINT;
  options_.signal_when = "DEBU Pull Image";
  options_.timeout_seconds = 60;
  ProcessResult r = Run({"-v", "2", "t"});
  ExpectInterrupted(r, "pull");
  EXPECT_EQ(r.err.find("WARN Pull may have failed"), std::string::npos) << r.err;
  RunProcess({"docker", "rmi", "-f", image});
}

// A reader that goes away: the tool's writes to standard error fail quietly,
// the step finishes and removes its container.
TEST_F(InterruptToolTest, AClosedStandardErrorDoesNotStopTheStep) {
  Write("qbkfile.lua", "qbk.task('t').using('" + TestImage() +
                           "').run('sh', '-c', 'for i in $(seq 1 2000); do echo line $i; done')");
  ProcessResult r =
      RunProcess({"bash", "-c",
                  "'" + std::string(QBK_BINARY) +
                      "' -v 2 t 2>&1 | head -3 >/dev/null; echo \"status ${PIPESTATUS[0]}\""},
                 options_);
  EXPECT_EQ(r.out, "status 0\n") << r.err;
  EXPECT_EQ(Left(), "");
}

}  // namespace
}  // namespace qbk
