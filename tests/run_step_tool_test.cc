// Run steps through the built binary against the real engine and, for image
// pulls, the local registry. Engine state is checked with the docker CLI.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "testing/temp_dir.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// The answer comes from the docker CLI and not from the tool's log. Only exit code 0 counts as
// existing; every other exit reads as absent.
bool ContainerExists(const std::string& name) {
  return RunProcess({"docker", "container", "inspect", name}).exit_code == 0;
}

// Run here hides ToolTest::Run, so each test of this class, and of the classes derived from it,
// also checks that no signal ended the tool. The hidden form that takes a command prefix needs the
// ToolTest:: qualifier from here.
class RunStepToolTest : public ToolTest {
 protected:
  ProcessResult Run(std::vector<std::string> args) {
    ProcessResult r = ToolTest::Run(args);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do not
    // compile in a function that returns a result.
    EXPECT_EQ(r.signal, 0);
    return r;
  }
};

TEST_F(RunStepToolTest, BuildsInAContainerWithTheWorkingDirectoryBound) {
  // The shell redirects to relative paths, so the files turn up in dir_ only if the container
  // starts in the directory that dir_ is bound to. The spaces around "built" are there for the
  // check of the SOUT line below.
  Write("qbkfile.lua", "qbk.task('build').using('" + TestImage() +
                           "').run('sh', '-c', 'pwd > where.txt; echo made > out.txt; echo "
                           "\"  built  \"; echo note >&2')");
  ProcessResult r = Run({"-v", "2", "build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The step's own output is relayed through the log on stderr, which leaves the tool's stdout
  // empty even though the container wrote to both streams.
  EXPECT_EQ(r.out, "");
  std::ifstream where(dir_ + "/where.txt"), out(dir_ + "/out.txt");
  std::string line;
  ASSERT_TRUE(std::getline(where, line));
  EXPECT_EQ(line, "/source");
  ASSERT_TRUE(std::getline(out, line));
  EXPECT_EQ(line, "made");
  Lines log = LogLines(r.err);
  // The container echoed two spaces on either side of the word; the log line holds it trimmed.
  EXPECT_NE(std::find(log.begin(), log.end(), "SOUT built"), log.end()) << r.err;
  EXPECT_NE(std::find(log.begin(), log.end(), "SERR note"), log.end()) << r.err;
  auto names = ContainerNames(r.err);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(ContainerExists(names[0])) << "a successful step's container stays";
}

TEST_F(RunStepToolTest, TheWorkingDirectoryOptionAndVariable) {
  ScopedTempDir tmp("workdir");
  const std::string& other = tmp.path();
  Write("qbkfile.lua", "qbk.task('t').using('" + TestImage() + "').run('touch', 'marker')");
  // The option beats the variable, except that a bare "." counts as no choice: with the variable
  // set to other, "-w ." still runs in other, while "-w ./" runs in dir_. A relative "sub"
  // resolves against dir_. The task file stays in dir_ throughout, so it has to be found there
  // even when the step works elsewhere.
  struct Case {
    std::vector<std::string> args;
    std::string env;  // QUILLBECK_WORKDIR, "" for unset
    std::string where;
  } cases[] = {
      {{"t"}, other, other},
      {{"-w", ".", "t"}, other, other},
      {{"-w", "./", "t"}, other, dir_},
      {{"-w", other, "t"}, "", other},
      {{"-w", "sub", "t"}, "", dir_ + "/sub"},
  };
  RunProcess({"mkdir", "-p", dir_ + "/sub"});
  for (const Case& c : cases) {
    if (c.env.empty()) {
      // options_ lasts for the whole test, so without the erase the fourth case would still carry
      // the variable set for the third.
      options_.set.erase("QUILLBECK_WORKDIR");
    } else {
      options_.set["QUILLBECK_WORKDIR"] = c.env;
    }
    // Two cases in a row expect the marker in the same place, so one left by the case before would
    // let the next pass without having run. The -f keeps rm quiet about those that are not there.
    RunProcess({"rm", "-f", other + "/marker", dir_ + "/marker", dir_ + "/sub/marker"});
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(RunProcess({"test", "-f", c.where + "/marker"}).exit_code, 0)
        << ::testing::PrintToString(c.args) << " " << c.env;
  }
}

TEST_F(RunStepToolTest, ExpectationsDecideAndFailedContainersStay) {
  // The default expectation is exit code 0. A code given in withExpectation replaces it, but a
  // pattern alone does not: the stderr case matches 'warn' and still fails on exit code 1. '^PASS'
  // matches '  PASS all' only because the output is trimmed before the regex sees it. The 20000
  // random bytes show that output which is not text does not fail a step.
  struct Case {
    std::string chain;
    const char* error;  // part of the failure line; nullptr for success
    bool kept;
  } cases[] = {
      {".run('sh', '-c', 'exit 3')", "Unexpected exit code [3] of container [", true},
      {".withExpectation{ code = 3 }.run('sh', '-c', 'exit 3')", nullptr, false},
      {".withExpectation{ stdout = '^PASS' }.run('echo', '  PASS all')", nullptr, false},
      {".withExpectation{ stdout = 'PASS' }.run('echo', 'FAIL')",
       "Regex [PASS] for stdout not mached", true},
      {".withExpectation{ stderr = 'warn' }.run('sh', '-c', 'echo warn >&2; exit 1')",
       "Unexpected exit code [1]", true},
      {".run('sh', '-c', 'head -c 20000 /dev/urandom')", nullptr, false},
      {".run('true')", nullptr, false},
      {".withHostConfig{ binds = { '/data:/data:ro' } }.run('true')",
       "Invalid bind specification [/data:/data:ro], has to be of the form: source:dest", false},
  };
  for (const Case& c : cases) {
    Write("qbkfile.lua", "qbk.task('t').using('" + TestImage() + "')" + c.chain);
    ProcessResult r = Run({"-v", "2", "t"});
    Lines log = LogLines(r.err);
    if (c.error == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << c.chain << "\n" << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.chain;
      ASSERT_FALSE(log.empty());
      EXPECT_NE(log.back().find(c.error), std::string::npos) << log.back();
    }
    auto names = ContainerNames(r.err);
    // The refused bind is expected to leave no container, so names may be empty here; testing that
    // first keeps back() off an empty vector.
    bool kept = !names.empty() && ContainerExists(names.back());
    EXPECT_EQ(kept, c.kept) << c.chain;
  }
}

// A kept container carries its run's ID, its task and the tool as labels;
// the report names the label, and a clean-up by it removes that run's
// containers and leaves another run's alone, as on a shared build server.
TEST_F(RunStepToolTest, KeptContainersAreFoundByTheirRunsLabel) {
  Write("qbkfile.lua", "qbk.task('check').using('" + TestImage() + "').run('false')");
  std::vector<std::string> runs, names;
  // The run's ID is captured twice, once from the sentence and once from the label it quotes, so
  // that the two can be compared.
  const std::regex said(
      "WARN What run \\[([0-9a-f]{10})\\] kept carries the label "
      "\\[quillbeck.run=([0-9a-f]{10})\\]");
  // Two failing runs of the same task leave two containers that differ in their run label, which
  // gives the clean-up below one to remove and one to spare.
  for (int i = 0; i < 2; ++i) {
    ProcessResult r = Run({"check"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, said)) << r.err;
    EXPECT_EQ(m[1], m[2]);
    runs.push_back(m[1]);
    std::vector<std::string> kept = ContainerNames(r.err);
    ASSERT_EQ(kept.size(), 1u) << r.err;
    names.push_back(kept[0]);
  }
  EXPECT_NE(runs[0], runs[1]);
  EXPECT_EQ(RunProcess({"docker", "inspect", "-f",
                        "{{index .Config.Labels \"quillbeck.run\"}} "
                        "{{index .Config.Labels \"quillbeck.task\"}} "
                        "{{index .Config.Labels \"quillbeck.tool\"}}",
                        names[0]})
                .out,
            runs[0] + " check quillbeck\n");
  // The README's clean-up of one run.
  ProcessResult ids =
      RunProcess({"docker", "ps", "-aq", "--filter", "label=quillbeck.run=" + runs[0]});
  ASSERT_EQ(ids.exit_code, 0);
  std::istringstream lines(ids.out);
  std::vector<std::string> rm = {"docker", "rm"};
  for (std::string id; std::getline(lines, id);) rm.push_back(id);
  // Two words of command and one ID: exactly one container carries the first run's label. With
  // none, docker rm would be called without an argument.
  ASSERT_EQ(rm.size(), 3u) << ids.out;
  // docker rm without -f refuses a running container, so success here also shows that the kept one
  // had stopped.
  EXPECT_EQ(RunProcess(rm).exit_code, 0);
  EXPECT_FALSE(ContainerExists(names[0]));
  EXPECT_TRUE(ContainerExists(names[1]));
}

TEST_F(RunStepToolTest, ARegistryThatIsGoneFailsThePullPromptly) {
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // and the test needs no outside network.
  Write("qbkfile.lua", "qbk.task('t').using('127.0.0.1:1/quillbeck-test/none:x').run('true')");
  // A steady clock is not moved by changes to the system time. The cast below drops fractions, so
  // 29.9 seconds count as 29 and pass, and 30.0 fails.
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = Run({"t"});
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(seconds, 30);
  Lines log = LogLines(r.err);
  // Fatal, because the checks below index up to log[6]. The count also pins that the default
  // verbosity adds no further lines to this report.
  ASSERT_EQ(log.size(), 7u) << r.err;
  EXPECT_EQ(log[1],
            "WARN Pull may have failed due to missing authentication information in "
            "~/.quillbeck");
  // Only the start is compared, since the rest of the line names paths under this test's own
  // directory.
  EXPECT_EQ(log[2].rfind("WARN Credentials for registry [127.0.0.1:1] are looked up in ", 0), 0u)
      << log[2];
  EXPECT_EQ(log[3],
            "WARN Image [127.0.0.1:1/quillbeck-test/none:x] is not in the engine, and could not "
            "be pulled");
  EXPECT_EQ(log[4], "WARN Failed step declared at qbkfile.lua:1 in task [t]");
  EXPECT_EQ(log[5], "INFO Summary: t in <t>: 1 step, 0 ran, 0 cached, 1 failed");
  EXPECT_NE(log[6].find("connection refused"), std::string::npos) << log[6];
}

// Pulls of images the engine lacks, from the registry that asks for
// credentials.
class PullToolTest : public RunStepToolTest {
 protected:
  // The order matters: the image is made in the engine, pushed with valid credentials, and only
  // then removed locally, so that the tool has to pull it. If a fatal check fails here, gtest does
  // not run the test's body.
  void SetUp() override {
    RunStepToolTest::SetUp();
    QBK_REQUIRE(registry_.Load(), "QBK_TEST_REGISTRY is not set");
    Status s = pushed_.Make(registry_.address, "pullme");
    ASSERT_TRUE(s.ok()) << s.message();
    image_ = pushed_.image();
    s = pushed_.client->PushImage(pushed_.repo, pushed_.tag, registry_.Auth(registry_.password),
                                  nullptr);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(pushed_.client->RemoveImage(image_).ok());
    password_ = registry_.password;
    Write("qbkfile.lua", "qbk.task('t').using('" + image_ + "').run('echo', 'pulled')");
  }

  std::string Uri(const std::string& password) { return registry_.Uri(password); }

  RegistryEnv registry_;
  RegistryTag pushed_;
  std::string image_, password_;
};

TEST_F(PullToolTest, CredentialsFromTheEnvironment) {
  // The variable holds several URIs separated by a space. The first is for another registry and
  // has to be passed over for the second to be used.
  options_.set["QUILLBECK_AUTH"] = "https://other:x@elsewhere:1 " + Uri(password_);
  ProcessResult r = Run({"-v", "3", "t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Lines log = LogLines(r.err);
  EXPECT_NE(std::find(log.begin(), log.end(), "DEBU Pull Image [" + image_ + "]"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "SOUT pulled"), log.end());
  EXPECT_NE(r.err.find("PRGS {"), std::string::npos);
  EXPECT_EQ(r.err.find(password_), std::string::npos) << "the password reached the log";
}

TEST_F(PullToolTest, CredentialsFromTheSettingsFile) {
  // The tool looks for this file in dir_, which the lookup warning in the next test spells out as
  // a full path.
  Write(".quillbeck", "{\"auths\": [\"" + Uri(password_) + "\"]}");
  ProcessResult r = Run({"-v", "3", "t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(password_), std::string::npos);
}

TEST_F(PullToolTest, FailuresAndTheAuthenticationHint) {
  const char* hint =
      "WARN Pull may have failed due to missing authentication information in "
      "~/.quillbeck";
  const std::string looked_up = "WARN Credentials for registry [" + registry_.address +
                                "] are looked up in QUILLBECK_AUTH, in " + dir_ +
                                "/.quillbeck and in " + dir_ + "/.docker/config.json; ";
  std::string localhost = Uri(password_);
  localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
  const std::string other_spelling = registry_.address;
  struct Case {
    std::string env;       // QUILLBECK_AUTH, "" for none
    std::string settings;  // .quillbeck, "-" for none
    bool hint;
    const char* error;       // part of the failure line
    std::string after = "";  // the line after the hint, after `looked_up`
  } cases[] = {
      {Uri("wrong-" + password_), "-", false, ""},
      {"", "-", true, "", "none are there for it"},
      // Credentials for the same host spelt otherwise are told of, and
      // never sent.
      {localhost, "-", true, "",
       "there are some for [localhost" + other_spelling.substr(other_spelling.find(':')) +
           "], the same host spelt otherwise: name the registry as the image does"},
      // A settings file nested far too deep fails the lookup, naming it.
      {"", R"({"x": )" + std::string(300000, '[') + std::string(300000, ']') + "}", false,
       "nests values deeper than 64 levels"},
      {"", "", false, "is not valid JSON"},
      {"", "not json", false, "is not valid JSON"},
      {"", "{\"auths\": [\"https://no-user-here\"]}", false, "invalid authentication URI"},
  };
  for (const Case& c : cases) {
    if (c.env.empty()) {
      options_.set.erase("QUILLBECK_AUTH");
    } else {
      options_.set["QUILLBECK_AUTH"] = c.env;
    }
    // A settings file from the case before would otherwise still be read by a case that wants
    // none.
    std::remove((dir_ + "/.quillbeck").c_str());
    if (c.settings != "-") Write(".quillbeck", c.settings);
    ProcessResult r = Run({"-v", "3", "t"});
    // The settings are cut to 80 characters because the deeply nested case is over 600000 long and
    // would flood the failure message.
    EXPECT_EQ(r.exit_code, 1) << c.env << c.settings.substr(0, 80);
    Lines log = LogLines(r.err);
    auto at = std::find(log.begin(), log.end(), hint);
    EXPECT_EQ(at != log.end(), c.hint) << r.err;
    if (at != log.end()) {
      // The hint must not be the last line, as at[1] reads the one after it.
      ASSERT_NE(at + 1, log.end());
      EXPECT_EQ(at[1], looked_up + c.after);
    }
    // An empty error part is found at position 0 of any line, so those cases check only the exit
    // code and the hint.
    EXPECT_NE(log.back().find(c.error), std::string::npos) << log.back();
    // The wrong password is the real one with a prefix, so this search would also catch the wrong
    // one being logged.
    EXPECT_EQ(r.err.find(password_), std::string::npos);
  }
}

}  // namespace
}  // namespace qbk
