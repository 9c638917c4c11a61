// What a build server reads from a run, through the built binary against
// the real engine and registry: the closing summary, the event stream (read
// back with a JSON parser) and the JUnit report (checked by libxml2's
// xmllint), on success, failure, an interruption and a run-task chain, and
// never a secret in either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

class BuildServerToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    QBK_REQUIRE(registry_.Load(), "QBK_TEST_REGISTRY is not set");
    options_.timeout_seconds = 90;
  }

  // The events of the file, each line parsed on its own: every line must
  // be a whole object.
  std::vector<json> Events() {
    std::vector<json> events;
    std::istringstream in(ReadFile(Path("events.jsonl")));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line, nullptr, false);
      EXPECT_FALSE(e.is_discarded()) << line;
      events.push_back(std::move(e));
    }
    return events;
  }

  // xmllint's answer to the XPath `expr` on the JUnit report, without the
  // line end it adds; the report must be well-formed XML.
  std::string XPath(const std::string& expr) {
    ProcessResult r = RunProcess({"xmllint", "--xpath", expr, Path("report.xml")});
    EXPECT_EQ(r.exit_code, 0) << r.err << ReadFile(Path("report.xml"));
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Every step's time is at most its task's, every task's at most the run's.
  void ExpectDurationsNest(const std::vector<json>& events) {
    ASSERT_FALSE(events.empty());
    const json& end = events.back();
    ASSERT_EQ(end["event"], "run-end");
    std::map<std::string, int64_t> tasks;  // chain text -> its time
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      const json& e = *it;
      if (e["event"] == "task-end") {
        EXPECT_LE(e["duration_ms"].get<int64_t>(), end["duration_ms"].get<int64_t>());
        tasks[e["chain"].dump()] = e["duration_ms"];
      } else if (e["event"] == "step-end" && tasks.count(e["chain"].dump()) != 0) {
        EXPECT_LE(e["duration_ms"].get<int64_t>(), tasks[e["chain"].dump()]) << e.dump();
      }
    }
  }

  RegistryEnv registry_;
};

// A release that runs a task, wraps and pushes with credentials, then a
// task that fails: the summary comes before the failure line, the events
// tell every start and end, the report a case a step; neither holds the
// registry's password nor the value of a step's variable.
TEST_F(BuildServerToolTest, ASuccessAFailureAndARunTaskChain) {
  const std::string repo = registry_.address + "/quillbeck-test/ci-" + randomIdentifier();
  images_.push_back(repo + ":1.0");
  options_.set["QUILLBECK_AUTH"] = registry_.Uri(registry_.password);
  WriteFile(Path("qbkfile.lua"), R"(
    qbk.task('build').using(')" + TestImage() +
                                     R"(')
      .withConfig{ env = { 'API_TOKEN=s3cr3t-value' } }
      .run('sh', '-c', 'mkdir -p dist && echo "$API_TOKEN" | wc -c > dist/n && echo built')
    qbk.task('release').runTask('build').wrap('dist').as(')" +
                                     repo + R"(:1.0')
    qbk.task('release').push(')" + repo +
                                     R"(:1.0')
    qbk.task('check').using(')" + TestImage() +
                                     R"(')
      .run('sh', '-c', 'printf "FAIL: t1 \\033[31m<&>\\377\\n"; exit 4')
  )");
  ProcessResult r = Run({"--events", "events.jsonl", "--junit", "report.xml", "release", "check"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2],
            "INFO Summary: release, check in <t>: 4 steps, 3 ran, 0 cached, 1 failed");
  EXPECT_EQ(log.back().rfind("ERRO Task processing failed: Unexpected exit code [4]", 0), 0u);

  std::vector<json> events = Events();
  Lines names;
  for (const json& e : events)
    names.push_back(e["event"].get<std::string>() + " " +
                    (e.contains("chain") ? e["chain"].dump() : ""));
  EXPECT_EQ(names,
            (Lines{"run-start ", "task-start [\"release\"]", "step-start [\"release\"]",
                   "task-start [\"release\",\"build\"]", "step-start [\"release\",\"build\"]",
                   "step-end [\"release\",\"build\"]", "task-end [\"release\",\"build\"]",
                   "step-end [\"release\"]", "step-start [\"release\"]", "step-end [\"release\"]",
                   "step-start [\"release\"]", "step-end [\"release\"]", "task-end [\"release\"]",
                   "task-start [\"check\"]", "step-start [\"check\"]", "step-end [\"check\"]",
                   "task-end [\"check\"]", "run-end "}));
  EXPECT_EQ(events[0]["tasks"], json({"release", "check"}));
  EXPECT_EQ(events[0]["work_dir"], dir_);
  const json& build = events[5];
  EXPECT_EQ(build["kind"], "run");
  EXPECT_EQ(build["outcome"], "ok");
  EXPECT_EQ(build["exit_code"], 0);
  EXPECT_EQ(build["declared_at"], "qbkfile.lua:2");  // where the statement begins
  EXPECT_EQ(build["description"]["fields"]["Config.Env"], json({"API_TOKEN"}));
  EXPECT_EQ(build["container"].get<std::string>().rfind("step-", 0), 0u);
  const json& wrap = events[9];
  EXPECT_EQ(wrap["kind"], "wrap");
  EXPECT_EQ(wrap["image"], repo + ":1.0");
  EXPECT_EQ(wrap["image_id"].get<std::string>().rfind("sha256:", 0), 0u);
  // The push tells the digest the registry answered: the one the registry
  // now holds the tag's manifest under.
  const json& push = events[11];
  EXPECT_EQ(push["kind"], "push");
  const std::string digest = push.value("digest", "");
  ProcessResult head = RunProcess(
      {"curl", "-sfI", "--max-time", "10", "-u", registry_.user + ":" + registry_.password, "-H",
       "Accept: application/vnd.docker.distribution.manifest.v2+json, "
       "application/vnd.oci.image.manifest.v1+json",
       "http://" + registry_.address + "/v2/" + repo.substr(registry_.address.size() + 1) +
           "/manifests/1.0"});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  std::string lower = head.out;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(digest.size(), 71u) << push.dump();
  EXPECT_NE(lower.find("docker-content-digest: " + digest + "\r\n"), std::string::npos)
      << digest << "\n"
      << head.out;
  const json& failed = events[15];
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["exit_code"], 4);
  EXPECT_EQ(failed["failed_here"], true);
  EXPECT_EQ(events.back()["exit_status"], 1);
  ExpectDurationsNest(events);

  EXPECT_EQ(XPath("count(//testsuite)"), "2");
  EXPECT_EQ(XPath("string(//testsuite[1]/@name)"), "release");
  EXPECT_EQ(XPath("count(//testsuite[1]/testcase)"), "3");
  EXPECT_EQ(XPath("string(//testsuite[1]/testcase[1]/@classname)"), "release -> build");
  EXPECT_EQ(XPath("count(//failure)"), "1");
  EXPECT_EQ(XPath("string(//testsuite[1]/testcase[3]/properties/property[@name='digest']/@value)"),
            digest);
  EXPECT_EQ(XPath("string(//testsuite[2]/testcase/failure)"),
            "SOUT FAIL: t1 \u241b[31m<&>\ufffd\n"
            "Failed step declared at qbkfile.lua:7 in task [check]\n");
  containers_.push_back(failed["container"]);

  for (const char* file : {"events.jsonl", "report.xml"}) {
    const std::string text = ReadFile(Path(file));
    EXPECT_EQ(text.find(registry_.password), std::string::npos) << file;
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << file;
  }
}

// Ctrl-C in the middle of a step: the report holds what ran until then,
// the interrupted step as a failure, and the events end with the run's end.
TEST_F(BuildServerToolTest, AnInterruptionStillWritesTheReports) {
  WriteFile(Path("qbkfile.lua"), R"(
    qbk.task('t').hook(function() end)
      .using(')" + TestImage() + R"(').run('sh', '-c', 'echo waiting; exec sleep 60')
  )");
  options_.signal = SIGINT;
  options_.signal_when = "SOUT waiting";
  ProcessResult r = Run({"-v", "2", "--events", "events.jsonl", "--junit", "report.xml", "t"});
  EXPECT_TRUE(r.signalled);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2],
            "INFO Summary: t in <t>: 2 steps, 1 ran, 0 cached, 0 failed, 1 interrupted");
  std::vector<json> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "run-end");
  EXPECT_EQ(events.back()["error"], "interrupted");
  ExpectDurationsNest(events);
  EXPECT_EQ(XPath("count(//testcase)"), "2");
  EXPECT_EQ(XPath("string(//testcase[2]/failure/@type)"), "interrupted");
  EXPECT_EQ(XPath("string(//testcase[2]/failure)"),
            "SOUT waiting\nFailed step declared at qbkfile.lua:2 in task [t]\n");
}

// A parallel group whose failing task stops a running one: the summary
// counts the steps of every task, every event inside the group names its
// task and the group has its own start and end, and the JUnit report holds
// a case for each step of each task, the stopped one skipped with the task
// that failed.
TEST_F(BuildServerToolTest, AParallelGroupInTheReports) {
  // "bad" fails once the last steps of "ok" and "slow" run (the tasks share
  // the working directory), so that its failure stops two running steps
  // after one that ended.
  const std::string image = TestImage();
  WriteFile(Path("qbkfile.lua"),
            "qbk.task('ok').using('" + image + "').run('sh', '-c', 'echo fine')\n" +
                "qbk.task('ok').using('" + image +
                "').run('sh', '-c', 'touch ok-runs; exec sleep 60')\n"
                "qbk.task('bad').using('" +
                image +
                "').run('sh', '-c', 'for i in $(seq 1 600); do "
                "[ -e ok-runs ] && [ -e slow-runs ] && break; sleep 0.05; done; "
                "echo bad line; exit 3')\n"
                "qbk.task('slow').using('" +
                image +
                "').run('sh', '-c', 'touch slow-runs; exec sleep 60')\n"
                "qbk.task('ci').parallel('ok', 'bad', 'slow')\n");
  ProcessResult r = Run({"-j", "3", "--events", "events.jsonl", "--junit", "report.xml", "ci"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2],
            "INFO Summary: ci in <t>: 4 steps, 1 ran, 0 cached, 1 failed, 2 stopped");
  EXPECT_EQ(log.back().rfind("ERRO Task processing failed: Unexpected exit code [3]", 0), 0u)
      << log.back();

  std::vector<json> events = Events();
  Lines outcomes;  // of each task's steps
  Lines groups;
  for (const json& e : events) {
    if (e["event"] == "group-start" || e["event"] == "group-end") {
      groups.push_back(e["event"].get<std::string>() + " " + e["branches"].dump() + " " +
                       e.value("outcome", "") + " " + e.value("failed", json::array()).dump() +
                       " " + e.value("stopped", json::array()).dump());
      EXPECT_FALSE(e.contains("branch")) << e.dump();
      continue;
    }
    if (!e.contains("chain") || e["chain"].size() < 2) {
      EXPECT_FALSE(e.contains("branch")) << e.dump();
      continue;
    }
    EXPECT_EQ(e.value("branch", ""), e["chain"][1]) << e.dump();
    if (e["event"] == "step-end") {
      outcomes.push_back(e["branch"].get<std::string>() + " " + e["outcome"].get<std::string>());
      if (e.contains("container")) containers_.push_back(e["container"]);
    }
  }
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(groups, (Lines{R"(group-start ["ok","bad","slow"]  [] [])",
                           R"(group-end ["ok","bad","slow"] failed ["bad"] ["ok","slow"])"}));
  EXPECT_EQ(outcomes, (Lines{"bad failed", "ok ok", "ok stopped", "slow stopped"}));
  ExpectDurationsNest(events);

  EXPECT_EQ(XPath("count(//testsuite)"), "1");
  EXPECT_EQ(XPath("string(//testsuite/@tests)"), "4");
  EXPECT_EQ(XPath("string(//testsuite/@failures)"), "1");
  EXPECT_EQ(XPath("string(//testsuite/@skipped)"), "2");
  EXPECT_EQ(XPath("count(//testcase[skipped and @classname='ci -> slow'])"), "1");
  EXPECT_EQ(XPath("count(//skipped[@message='stopped: the task [bad] of its parallel group "
                  "failed'])"),
            "2");
  EXPECT_EQ(XPath("string(//testcase[failure]/@classname)"), "ci -> bad");
  EXPECT_EQ(XPath("string(//failure)"),
            "SOUT bad line\nFailed step declared at qbkfile.lua:3 in task [ci -> bad]\n");
}

// Named steps: the JUnit cases, the events, the failure report's line and
// the dry run carry the name; the start lines stay as they were, and a new
// name leaves a cached step up to date (no key reads it).
TEST_F(BuildServerToolTest, NamedSteps) {
  const std::string image = "quillbeck-test/named-" + randomIdentifier() + ":1";
  images_.push_back(image);
  auto control = [&](const std::string& name) {
    return "qbk.task('t').using('" + TestImage() + "').named('" + name +
           "').withCache{ outputs = { 'out' }, inputs = { 'src' } }\n"
           "  .run('sh', '-c', 'mkdir -p out && echo ok > out/x')\n"
           "qbk.task('t').wrap('out').named('the image').as('" +
           image +
           "')\n"
           "qbk.task('f').using('" +
           TestImage() + "').named('lint').run('sh', '-c', 'exit 3')\n";
  };
  Dir("src");
  WriteFile(Path("src/a"), "a");
  WriteFile(Path("qbkfile.lua"), control("unit tests"));
  const std::string run_line =
      "STEP Run image [" + TestImage() + "] with command [[sh -c mkdir -p out && echo ok > out/x]]";
  ProcessResult r = Run({"--events", "events.jsonl", "--junit", "report.xml", "t", "f"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  for (const std::string& line :
       {run_line, "STEP Wrap [out] as [" + image + "]",
        "STEP Run image [" + TestImage() + "] with command [[sh -c exit 3]]",
        std::string("WARN Failed step [lint] declared at qbkfile.lua:4 in task [f]")}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << "\n" << r.err;
  }
  Lines started, ended;
  for (const json& e : Events()) {
    if (e["event"] == "step-start") started.push_back(e.value("name", "-"));
    if (e["event"] == "step-end") ended.push_back(e.value("name", "-"));
  }
  EXPECT_EQ(started, (Lines{"unit tests", "the image", "lint"}));
  EXPECT_EQ(ended, started);
  EXPECT_EQ(XPath("string(//testsuite[1]/testcase[1]/@name)"), "unit tests");
  EXPECT_EQ(XPath("string(//testsuite[1]/testcase[2]/@name)"), "the image");
  EXPECT_EQ(XPath("string(//testsuite[2]/testcase/@name)"), "lint");
  EXPECT_EQ(XPath("string(//failure)"),
            "Failed step [lint] declared at qbkfile.lua:4 in task [f]\n");

  // Renamed, the cached step is still up to date.
  WriteFile(Path("qbkfile.lua"), control("tests, renamed"));
  ProcessResult dry = Run({"-n", "t", "f"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "Task [t]\n  " + run_line.substr(5) +
                         " named [tests, renamed] (cached: up to date)\n  Wrap [out] as [" + image +
                         "] named [the image]\nTask [f]\n  Run image [" + TestImage() +
                         "] with command [[sh -c exit 3]] named [lint]\n");
  r = Run({"t"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  log = LogLines(r.err);
  EXPECT_EQ(log, (Lines{run_line, "INFO Cached: up to date", "STEP Wrap [out] as [" + image + "]",
                        "INFO Summary: t in <t>: 2 steps, 1 ran, 1 cached, 0 failed"}));
}

// A step past its time limit: its container is stopped and kept, the step
// fails with the limit, and the reports say "timeout"; the next step of
// the run is not reached, as after any failure. What it printed last, with
// no line feed after it yet, is in the report and the log too, untrimmed
// as the text after the last line feed of an output that ended.
TEST_F(BuildServerToolTest, AStepPastItsTimeLimit) {
  WriteFile(Path("qbkfile.lua"), R"(
    qbk.task('t').using(')" + TestImage() +
                                     R"(').withTimeout(1.5)
      .run('sh', '-c', 'echo started; printf "waiting on the server  "; exec sleep 120')
      .run('echo', 'never')
  )");
  ProcessResult r = Run({"--events", "events.jsonl", "--junit", "report.xml", "t"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log;
  static const std::regex label("[0-9a-f]{12} step-[0-9a-f]{10}");
  static const std::regex run("(run \\[|quillbeck.run=)[0-9a-f]{10}");
  for (const std::string& line : LogLines(r.err)) {
    log.push_back(std::regex_replace(std::regex_replace(line, label, "<c>"), run, "$1<run>"));
  }
  ASSERT_EQ(containers_.size(), 1u) << r.err;
  ASSERT_GE(log.size(), 5u) << r.err;
  EXPECT_EQ(Lines(log.end() - 5, log.end()),
            (Lines{"WARN Failed container [<c>] not removed",
                   "WARN What run [<run>] kept carries the label [quillbeck.run=<run>]",
                   "WARN Failed step declared at qbkfile.lua:2 in task [t]",
                   "INFO Summary: t in <t>: 1 step, 0 ran, 0 cached, 1 failed",
                   "ERRO Task processing failed: Step timed out after 1.5 s"}))
      << r.err;
  EXPECT_EQ(
      Trimmed(RunProcess({"docker", "inspect", "-f", "{{.State.Running}}", containers_[0]}).out),
      "false");
  const std::vector<json> events = Events();
  const json* end = nullptr;
  for (const json& e : events) {
    if (e["event"] == "step-end") end = &e;
  }
  ASSERT_NE(end, nullptr);
  EXPECT_EQ((*end)["outcome"], "timeout");
  EXPECT_EQ((*end)["error"], "Step timed out after 1.5 s");
  EXPECT_EQ(events.back()["exit_status"], 1);
  EXPECT_EQ(XPath("string(//failure/@type)"), "timeout");
  EXPECT_EQ(XPath("string(//testsuites/@failures)"), "1");
  EXPECT_EQ(XPath("string(//failure)"),
            "SOUT started\n"
            "SOUT waiting on the server  \n"
            "Failed step declared at qbkfile.lua:2 in task [t]\n");
  EXPECT_NE(std::find(log.begin(), log.end(), "SOUT waiting on the server  "), log.end()) << r.err;
}

// The log trims each line of a failed step's output; the report's failure
// text keeps them as they came, so a compiler's caret line still points at
// its column.
TEST_F(BuildServerToolTest, TheFailureTextKeepsTheOutputAsItCame) {
  WriteFile(Path("qbkfile.lua"), R"(
    qbk.task('t').using(')" + TestImage() +
                                     R"(')
      .run('sh', '-c', 'printf "a.c:3:9: error\n    int x = y;\n            ^~~~~  \n" >&2; exit 1')
  )");
  ProcessResult r = Run({"--junit", "report.xml", "t"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  EXPECT_NE(std::find(log.begin(), log.end(), "SERR ^~~~~"), log.end()) << r.err;
  EXPECT_EQ(XPath("string(//failure)"),
            "SERR a.c:3:9: error\n"
            "SERR     int x = y;\n"
            "SERR             ^~~~~  \n"
            "Failed step declared at qbkfile.lua:2 in task [t]\n");
}

// A report at a FIFO: one that no process reads fails the run at once,
// naming it, before the control file runs; one that a process reads gets
// every event, the run's end last.
TEST_F(BuildServerToolTest, AReportAtAFifo) {
  WriteFile(Path("qbkfile.lua"), "qbk.task('t').hook(function() print('ran') end)");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // Blocking in open() would outlive this.
  options_.timeout_seconds = 30;
  struct Case {
    const char* option;
    const char* what;
  } cases[] = {{"--events", "event file"}, {"--junit", "JUnit report"}};
  for (const Case& c : cases) {
    ProcessResult r = Run({c.option, "fifo", "t"});
    EXPECT_EQ(r.exit_code, 1) << c.option;
    EXPECT_EQ(r.out, "") << c.option;
    EXPECT_EQ(LogLines(r.err), Lines{std::string("ERRO Task processing failed: cannot open the ") +
                                     c.what + " [fifo]: it is a FIFO that no process reads"})
        << c.option;
  }

  std::string read;
  std::thread reader([&] { read = ReadFile(Path("fifo")); });
  ProcessResult r = Run({"--events", "fifo", "t"});
  // Should the tool never have opened it, the reader still ends.
  const int release = open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
  if (release >= 0) close(release);
  reader.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
  std::vector<std::string> kinds;
  std::istringstream in(read);
  for (std::string line; std::getline(in, line);) {
    kinds.push_back(json::parse(line)["event"].get<std::string>());
  }
  EXPECT_EQ(kinds,
            (Lines{"run-start", "task-start", "step-start", "step-end", "task-end", "run-end"}));
}

}  // namespace
}  // namespace qbk
