// The remote wrap through the built binary: the tool's own image
// (scripts/tool-image.sh) runs the wrap next to the engine, reached over
// TCP with TLS, or after a local wrap failed. Results are checked with the
// docker CLI.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

bool HasLine(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class RemoteWrapToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    QBK_REQUIRE(RunProcess({"docker", "image", "inspect", "quillbeck/tool:latest"}).exit_code == 0,
                "the tool image is missing: run scripts/tool-image.sh");
    // Readable by the unprivileged user of the fallback test.
    chmod(dir_.c_str(), 0755);
    image_ = "quillbeck-test/remote-" + randomIdentifier();
    images_ = {image_};
  }

  // Talk to the engine through its TLS listener, as to a remote engine.
  bool UseTls() {
    std::string host = EnvOr("QBK_TEST_TLS_HOST", "");
    std::string certs = EnvOr("QBK_TEST_TLS_DIR", "");
    if (host.empty() || certs.empty()) return false;
    options_.unset.clear();
    options_.set["DOCKER_HOST"] = host;
    options_.set["DOCKER_TLS_VERIFY"] = "1";
    options_.set["DOCKER_CERT_PATH"] = certs + "/client";
    return true;
  }

  std::string InImage(std::vector<std::string> argv) {
    std::vector<std::string> cmd = {"docker", "run", "--rm", "--network", "none", image_};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    ProcessResult r = RunProcess(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::string image_;
};

TEST_F(RemoteWrapToolTest, AgainstAnEngineOverTcpWithTls) {
  QBK_REQUIRE(UseTls(), "QBK_TEST_TLS_HOST is not set");
  std::filesystem::create_directories(dir_ + "/site/sub");
  Write("site/sub/page.html", "<p>remote</p>", 0640);
  Write("qbkfile.lua", "qbk.task('pack').wrap('" + dir_ + "/site').inImage('" + TestImage() +
                           "').at('/srv').withConfig{ env = {'WHERE=remote'}, cmd = {'cat', "
                           "'/srv/sub/page.html'} }.as('" +
                           image_ + "')");
  ProcessResult r = Run({"-v", "2", "pack"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Lines log = LogLines(r.err);
  EXPECT_EQ(log.front(), "DEBU Run file [qbkfile.lua]");
  EXPECT_TRUE(HasLine(log, "STEP Wrap [" + dir_ + "/site] as [" + image_ + "]")) << r.err;
  for (const std::string& line : log) {
    EXPECT_NE(line.rfind("STEP Run image", 0), 0u) << line;  // the run step has no start line
    EXPECT_NE(line.rfind("WARN", 0), 0u) << line;            // no local attempt
  }
  // The inner tool's own log arrives as the container's output.
  // (the outer tool packs nothing here, so this line can only be the inner one's)
  EXPECT_NE(r.err.find("DEBU Packing succeeded"), std::string::npos) << r.err;
  EXPECT_EQ(InImage({}), "<p>remote</p>");
  EXPECT_EQ(InImage({"stat", "-c", "%a %n", "/srv/sub/page.html"}), "640 /srv/sub/page.html\n");
  // The base image's own environment follows the step's.
  EXPECT_EQ(Trimmed(RunProcess({"docker", "image", "inspect", "-f",
                                "{{.Comment}} {{index .Config.Env 0}}", image_})
                        .out),
            "Created with Quillbeck WHERE=remote");
}

TEST_F(RemoteWrapToolTest, TlsAMissingSourceFailsAndCreatesNothingOnTheEnginesHost) {
  QBK_REQUIRE(UseTls(), "QBK_TEST_TLS_HOST is not set");
  const std::string missing = dir_ + "/not-there";
  struct Case {
    std::string source;
    std::string error_part;
  } cases[] = {
      {missing, "bind source path does not exist: " + missing},
      // A colon in the path goes as a mount, like any other path.
      {dir_ + "/a:b", "bind source path does not exist: " + dir_ + "/a:b"},
  };
  for (const Case& c : cases) {
    Write("qbkfile.lua", "qbk.task('pack').wrap('" + c.source + "').as('" + image_ + "')");
    ProcessResult r = Run({"-v", "2", "pack"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(c.error_part), std::string::npos) << r.err;
    EXPECT_NE(RunProcess({"docker", "image", "inspect", image_}).exit_code, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// At the default verbosity, the inner tool's failure is explained by its
// own last lines, shown before the outer failure line.
TEST_F(RemoteWrapToolTest, TlsAFailureShowsTheInnerToolsLastLines) {
  QBK_REQUIRE(UseTls(), "QBK_TEST_TLS_HOST is not set");
  QBK_REQUIRE_ENV(registry, "QBK_TEST_REGISTRY");
  std::filesystem::create_directories(dir_ + "/site");
  Write("site/a", "a");
  const std::string base = registry + "/quillbeck-test/absent-" + randomIdentifier() + ":1";
  Write("qbkfile.lua",
        "qbk.task('release').runTask('pack')\n"
        "qbk.task('pack').wrap('" +
            dir_ + "/site').inImage('" + base + "').as('" + image_ + "')\n");
  ProcessResult r = Run({"release"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  ASSERT_GE(log.size(), 5u) << r.err;
  EXPECT_EQ(log[log.size() - 2], "INFO Summary: release in <t>: 1 step, 0 ran, 0 cached, 1 failed");
  EXPECT_EQ(log[log.size() - 3],
            "WARN Failed step declared at qbkfile.lua:2 in task [release -> pack]");
  // The run step that carried the wrap kept its container, labelled.
  EXPECT_EQ(log[log.size() - 4].rfind("WARN What run [", 0), 0u) << log[log.size() - 4];
  EXPECT_EQ(
      log.back().rfind("ERRO Task processing failed: Unexpected exit code [1] of container [", 0),
      0u)
      << log.back();
  // The inner tool's failure line, with its own time stamp, as its output.
  static const std::regex inner(R"(SERR \[[^\]]+\] ERRO Task processing failed: .*)");
  EXPECT_TRUE(std::regex_match(log[log.size() - 5], inner)) << r.err;
  EXPECT_NE(log[log.size() - 5].find("absent-"), std::string::npos) << r.err;
}

// Run as an unprivileged user of the docker group, the tool cannot read a
// directory that the engine's host can: the local wrap fails, the warning
// says why, and the remote wrap makes the image.
TEST_F(RemoteWrapToolTest, ALocalFailureFallsBackToTheRemoteWrap) {
  group* docker = getgrnam("docker");
  if (docker == nullptr || geteuid() != 0) GTEST_SKIP() << "needs root and a docker group";
  std::filesystem::create_directories(dir_ + "/secret");
  Write("secret/key", "hidden");
  chmod((dir_ + "/secret").c_str(), 0700);
  Write("qbkfile.lua", "qbk.task('pack').wrap('secret').inImage('" + TestImage() +
                           "').at('/s').as('" + image_ + "')");
  ProcessResult r = Run(
      {"-v", "2", "pack"},
      {"setpriv", "--reuid=65534", "--regid=" + std::to_string(docker->gr_gid), "--clear-groups"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Lines log = LogLines(r.err);
  EXPECT_TRUE(HasLine(log, "WARN Local execution errorred with error [open " + dir_ +
                               "/secret: permission denied], retrying with remote execution"))
      << r.err;
  EXPECT_EQ(InImage({"cat", "/s/key"}), "hidden");
  // The failed local attempt keeps its container, as any failed wrap onto a
  // base image does; the log names it, so TearDown removes it.
}

TEST_F(RemoteWrapToolTest, BadTasksForTheWrapMode) {
  struct Case {
    const char* task;
    const char* error_part;
  } cases[] = {
      {"not json", "json: [json.exception.parse_error.101]"},
      {"[1,2]", "json: cannot unmarshal array into a value of type asImage"},
      {R"({"SourceDir":true})", "cannot unmarshal bool into field asImage.SourceDir"},
      {R"({"Config":{"Cmd":"sh"}})", "cannot unmarshal string into field Config.Cmd"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run({"--wrap", c.task});
    EXPECT_EQ(r.exit_code, 1) << c.task;
    Lines log = LogLines(r.err);
    ASSERT_EQ(log.size(), 1u) << r.err;
    EXPECT_NE(log[0].find(c.error_part), std::string::npos) << log[0];
  }
}

}  // namespace
}  // namespace qbk
