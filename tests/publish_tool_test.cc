// Tag and push steps through the built binary against the real engine and
// the local registry with htpasswd authentication. What the registry holds
// is checked by pulling it back with the docker CLI.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/stream_codec.h"
#include "tests/engine_env.h"
#include "tests/own_registry.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

constexpr char kHint[] =
    "WARN Push may have failed due to missing authentication information in ~/.quillbeck";

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PublishToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    QBK_REQUIRE(registry_.Load(), "QBK_TEST_REGISTRY is not set");
    password_ = registry_.password;
    options_.timeout_seconds = 90;
    repo_ = registry_.address + "/quillbeck-test/pub-" + randomIdentifier();
    for (const char* tag : {"1.0", "latest", "2.0"}) images_.push_back(repo_ + ":" + tag);
    // The docker CLI's own login, for pulling back what was pushed.
    std::string cli = dir_ + "/docker-cli";
    RunProcess({"mkdir", "-p", cli});
    std::ofstream(cli + "/config.json")
        << "{\"auths\":{\"" << registry_.address << "\":{\"auth\":\""
        << Base64UrlEncode(registry_.user + ":" + password_) << "\"}}}";
  }

  std::string Uri(const std::string& password) { return registry_.Uri(password); }
  ProcessResult Run(std::vector<std::string> args) {
    ProcessResult r = ToolTest::Run(args);
    // No credential anywhere: not in the log, not in the engine's own log.
    EXPECT_EQ(r.err.find(password_), std::string::npos) << "the password reached the log";
    const char* state = std::getenv("QBK_STATE");
    if (state != nullptr) {
      EXPECT_EQ(ReadFile(std::string(state) + "/dockerd.log").find(password_), std::string::npos);
    }
    return r;
  }
  ProcessResult Docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"docker", "--config", dir_ + "/docker-cli"});
    return RunProcess(args);
  }

  RegistryEnv registry_;
  std::string password_, repo_;
};

TEST_F(PublishToolTest, TagPushAndPullBackWithEitherCredentialSource) {
  for (bool from_file : {false, true}) {
    options_.set.erase("QUILLBECK_AUTH");
    std::remove((dir_ + "/.quillbeck").c_str());
    if (from_file) {
      Write(".quillbeck", "{\"auths\": [\"" + Uri(password_) + "\"]}");
    } else {
      options_.set["QUILLBECK_AUTH"] = "https://other:x@elsewhere:1 " + Uri(password_);
    }
    Write("qbkfile.lua", "qbk.task('release').tag('" + TestImage() + "').as('" + repo_ +
                             ":1.0').push('" + repo_ + ":1.0').push('" + repo_ + "', '1.0')");
    ProcessResult r = Run({"-v", "3", "release"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        LogLines(r.err),
        (Lines{"DEBU Run file [qbkfile.lua]",
               "STEP Tag Image [" + TestImage() + "] as [" + repo_ + ":1.0]", "DEBU Step took <t>",
               "STEP Push image [" + repo_ + ":1.0]", "DEBU Step took <t>",
               "STEP Push image [" + repo_ + ":1.0]", "DEBU Step took <t>",
               "INFO Summary: release in <t>: 3 steps, 3 ran, 0 cached, 0 failed"}));

    ASSERT_EQ(Docker({"rmi", repo_ + ":1.0"}).exit_code, 0);
    ProcessResult pull = Docker({"pull", repo_ + ":1.0"});
    ASSERT_EQ(pull.exit_code, 0) << pull.err;
    ProcessResult run = Docker({"run", "--rm", "--network", "none", repo_ + ":1.0", "echo", "ok"});
    EXPECT_EQ(run.out, "ok\n") << run.err;
    ProcessResult ps = Docker({"ps", "-a", "--no-trunc"});
    EXPECT_EQ(ps.out.find(password_), std::string::npos);
  }
}

// Credentials that `docker login` left, or that a credential helper gives,
// when quillbeck's own places have none; a helper that fails or hangs is a
// warning and the push goes on without credentials, within a bound.
TEST_F(PublishToolTest, CredentialsOfDockerLoginAndOfAHelper) {
  options_.set.erase("QUILLBECK_AUTH");
  // A real login, into a folder of the test's own. It goes through the
  // default engine (dockerd), which reaches a loopback registry over plain
  // HTTP as Podman's service does not; the file it leaves is the engine
  // client's own, whichever engine the push then goes to.
  const std::string login = dir_ + "/login";
  ProcessOptions with_password;
  with_password.set["QBK_PASSWORD"] = password_;
  with_password.unset = {"DOCKER_HOST"};
  ProcessResult logged_in = RunProcess(
      {"sh", "-c",
       "printf %s \"$QBK_PASSWORD\" | docker --config \"$0\" login -u \"$1\" --password-stdin "
       "\"$2\"",
       login, registry_.user, registry_.address},
      with_password);
  ASSERT_EQ(logged_in.exit_code, 0) << logged_in.err;
  // Helpers on a PATH of the test's own.
  const std::string bin = dir_ + "/bin";
  Dir("bin");
  Write("bin/docker-credential-qbkgood",
        "#!/bin/sh\nread server\n[ \"$server\" = '" + registry_.address +
            "' ] || { echo 'credentials not found in native keychain'; exit 1; }\n"
            "printf '{\"ServerURL\":\"%s\",\"Username\":\"%s\",\"Secret\":\"%s\"}' \"$server\" '" +
            registry_.user + "' '" + password_ + "'\n",
        0755);
  Write("bin/docker-credential-qbkfail", "#!/bin/sh\nexit 1\n", 0755);
  // A sleep of a length no other test's helper has, so that what is left
  // of it can be told apart from another run's side by side.
  const std::string hang = "sleep 600." + std::to_string(getpid());
  Write("bin/docker-credential-qbkhang", "#!/bin/sh\nexec " + hang + "\n", 0755);
  auto helper_config = [&](const std::string& name) {
    Dir("helper-" + name);
    Write("helper-" + name + "/config.json",
          "{\"credHelpers\": {\"" + registry_.address + "\": \"" + name + "\"}}");
    return dir_ + "/helper-" + name;
  };
  const std::string path = bin + ":" + EnvOr("PATH", "/usr/bin:/bin");
  const std::string warning = "WARN Credential helper [docker-credential-";
  struct Case {
    const char* name;
    std::string docker_config;
    std::string warning;  // empty: the push succeeds
  } cases[] = {
      {"docker login", login, ""},
      {"a credential helper", helper_config("qbkgood"), ""},
      {"a helper that fails", helper_config("qbkfail"),
       warning + "qbkfail] for registry [" + registry_.address +
           "]: docker-credential-qbkfail failed with exit status 1; going on without credentials"},
      {"a helper that hangs", helper_config("qbkhang"),
       warning + "qbkhang] for registry [" + registry_.address +
           "]: docker-credential-qbkhang did not answer within 5000 ms; going on without "
           "credentials"},
  };
  Write("qbkfile.lua", "qbk.task('release').tag('" + TestImage() + "').as('" + repo_ +
                           ":1.0').push('" + repo_ + ":1.0')");
  options_.set["PATH"] = path;
  for (const Case& c : cases) {
    options_.set["DOCKER_CONFIG"] = c.docker_config;
    ProcessResult r = Run({"release"});
    Lines log = LogLines(r.err);
    if (c.warning.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(Has(log, c.warning)) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(log, kHint)) << c.name << ": " << r.err;
  }
  // The helper that hung was stopped with what it started.
  EXPECT_NE(RunProcess({"pgrep", "-f", hang}).exit_code, 0);
}

TEST_F(PublishToolTest, FailuresAreClearAndPrompt) {
  ASSERT_EQ(Docker({"tag", TestImage(), repo_ + ":1.0"}).exit_code, 0);
  struct Case {
    const char* name;
    std::string auth;  // QUILLBECK_AUTH, "" for none
    std::string script;
    bool hint;
    std::string error_part;  // a pattern
  } cases[] = {
      {"wrong password", Uri("wrong-" + password_), "qbk.task('t').push('" + repo_ + ":1.0')",
       false, "authentication required"},
      {"no credentials", "", "qbk.task('t').push('" + repo_ + ":1.0')", true,
       "no basic auth credentials|authentication required"},
      {"missing image", Uri(password_), "qbk.task('t').push('" + repo_ + "-none:1.0')", false,
       "does not exist|image not known"},
      {"missing tag", Uri(password_), "qbk.task('t').push('" + repo_ + "', 'nosuchtag')", false,
       "does not exist|image not known"},
      {"registry not listening", "https://u:p@127.0.0.1:1",
       "qbk.task('t').tag('" + TestImage() +
           "').as('127.0.0.1:1/team/app:1').push('127.0.0.1:1/"
           "team/app:1')",
       false, "127.0.0.1:1"},
      {"tag of a missing image", "", "qbk.task('t').tag('quillbeck-test/none:x').as('a')", false,
       "No such image|image not known"},
  };
  for (const Case& c : cases) {
    if (c.auth.empty()) {
      options_.set.erase("QUILLBECK_AUTH");
    } else {
      options_.set["QUILLBECK_AUTH"] = c.auth;
    }
    Write("qbkfile.lua", c.script);
    ProcessResult r = Run({"-v", "3", "t"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(Has(log, kHint), c.hint) << c.name << ": " << r.err;
    EXPECT_EQ(log.back().rfind("ERRO Task processing failed: ", 0), 0u) << c.name;
    // Docker's wording, or Podman's.
    EXPECT_TRUE(std::regex_search(log.back(), std::regex(c.error_part)))
        << c.name << ": " << log.back();
  }
  RunProcess({"docker", "rmi", "-f", "127.0.0.1:1/team/app:1"});
}

// A registry of the test's own (no authentication) is killed while a push
// of a large layer is under way. The engine retries the upload a few times
// with growing pauses before it gives up; that schedule is what bounds the
// step, and the step must end with an error, not hang.
TEST_F(PublishToolTest, ARegistryKilledMidPushEndsTheStep) {
  OwnRegistry own(dir_ + "/own-registry");
  ASSERT_TRUE(own.up()) << own.log();
  const std::string address = own.address();

  // An image with a 64 MiB layer of fresh random bytes.
  std::string image = address + "/big:" + randomIdentifier();
  std::filesystem::create_directories(dir_ + "/big");
  ASSERT_EQ(
      RunProcess({"bash", "-c", "head -c 67108864 /dev/urandom >" + dir_ + "/big/blob"}).exit_code,
      0);
  Write("qbkfile.lua",
        "qbk.task('w').wrap('big').as('" + image + "') qbk.task('p').push('" + image + "')");
  ProcessResult wrapped = Run({"w"});
  ASSERT_EQ(wrapped.exit_code, 0) << wrapped.err;

  // Kills the registry once the upload has begun to arrive.
  std::atomic<bool> stop{false}, killed{false};
  std::thread killer([&] {
    while (!stop && !killed) {
      if (own.UploadArriving()) {
        own.Kill();
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  options_.timeout_seconds = 150;
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = Run({"p"});
  stop = true;
  killer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RunProcess({"docker", "rmi", "-f", image});
  ASSERT_TRUE(killed) << "the push ended before the registry could be killed: " << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("ERRO Task processing failed: ", 0), 0u) << r.err;
  RecordProperty("seconds_to_failure", std::to_string(seconds));
  std::printf("the push failed %.1f s after it started\n", seconds);
}

// The same registry killed once the engine has begun to pull an image with
// a large layer from it: the engine's download retries bound the step.
TEST_F(PublishToolTest, ARegistryKilledMidPullEndsTheStep) {
  OwnRegistry own(dir_ + "/own-registry");
  ASSERT_TRUE(own.up()) << own.log();
  std::string image = own.address() + "/big:" + randomIdentifier();
  std::filesystem::create_directories(dir_ + "/big");
  ASSERT_EQ(
      RunProcess({"bash", "-c", "head -c 268435456 /dev/urandom >" + dir_ + "/big/blob"}).exit_code,
      0);
  Write("qbkfile.lua", "qbk.task('w').wrap('big').inImage('" + TestImage() + "').as('" + image +
                           "').push('" + image + "') qbk.task('t').using('" + image +
                           "').run('true')");
  ProcessResult made = Run({"w"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(RunProcess({"docker", "rmi", image}).exit_code, 0);

  options_.signal_when = "PRGS {Downloading";  // layer bytes are arriving
  options_.when = [&own] { own.Kill(); };
  options_.timeout_seconds = 150;
  ProcessResult r = Run({"-v", "3", "t"});
  RunProcess({"docker", "rmi", "-f", image});
  ASSERT_TRUE(r.signalled) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("ERRO Task processing failed: ", 0), 0u) << r.err;
  std::printf("the pull failed %.1f s after the registry was killed\n", r.seconds_after_signal);
}

}  // namespace
}  // namespace qbk
