/*
 * Checks the event stream by writing a log into a temporary directory and reading the file back as
 * JSON. Three tests call the log directly with fake steps and a fake environment, two of them with
 * a fixed clock so that whole objects, time stamp included, can be compared. The last one attaches
 * the log to a runtime as an observer and lets parallel branches write to it. Each test has its
 * own directory and log, so none depends on another.
 */
#include "app/event_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/fake_env.h"
#include "testing/fake_step.h"
#include "testing/script_test_util.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// A line that is not valid JSON makes json::parse throw, which fails the calling test, so reading
// the events also checks that each line is whole.
std::vector<json> ReadLines(const std::string& path) {
  std::vector<json> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) events.push_back(json::parse(line));
  return events;
}

TEST(EventLogTest, OneWholeObjectAnEventInOrder) {
  ScopedTempDir dir("events");
  const std::string path = dir.path() + "/events.jsonl";
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // log opens the file.
  std::ofstream(path) << "{\"event\":\"earlier\"}\n";  // appended to, never emptied
  FakeEnv env;
  env.wall_seconds = 1797595200;  // 2026-12-18T12:00:00Z
  EventLog log(&env);
  ASSERT_TRUE(log.Open(path).ok());

  FakeStep step("run", "Run image [img] with command [[make]]");
  step.DeclaredAt = "qbkfile.lua:3";
  // The three environment entries cover a value, an empty value and no "=" at all. The field
  // without a value has to come out as null.
  step.description.Text("Config.Image", "img")
      .Texts("Config.Env", {"TOKEN=hunter2", "EMPTY=", "BARE"})
      .Texts("Config.Cmd", {"make"})
      .None("ExpectedStdout");
  const std::vector<std::string> chain = {"release", "build"};
  log.RunStarted({"release"}, "/work", "unix:///var/run/docker.sock");
  log.TaskStarted(chain);
  log.StepStarted(step, chain);
  StepEnd end;
  end.status = Status::Error("Unexpected exit code [2] of container [abc step-1]");
  // Not a whole number of milliseconds, to show that the duration is cut to 1234.
  end.nanos = 1234567890;
  end.failed_here = true;
  end.report.container = "step-1";
  end.report.exit_code = 2;
  // These output lines are not part of the event: the comparison of the whole step-end object
  // below fails if they show up in it.
  end.report.last_lines = {"SOUT bad \xff"};
  log.StepEnded(step, chain, end);
  log.TaskEnded(chain, end.status, 1300000000);
  log.RunEnded(end.status, 1400000000);

  std::vector<json> events = ReadLines(path);
  // The line written beforehand and the six events logged above.
  ASSERT_EQ(events.size(), 7u);
  std::vector<std::string> names;
  for (const json& e : events) names.push_back(e["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "run-start", "task-start", "step-start",
                                             "step-end", "task-end", "run-end"}));
  // Comparing whole objects ignores the order of members but catches one too many as well as one
  // missing.
  EXPECT_EQ(events[1], json::parse(R"({"event":"run-start","time":"2026-12-18T12:00:00Z",
      "version":"v1.1.2","tasks":["release"],"work_dir":"/work",
      "engine":"unix:///var/run/docker.sock"})"));
  // Index 4, since the earlier line is 0. The image, digest and cache members were left empty in
  // the report and must be absent, not written as empty strings.
  EXPECT_EQ(events[4], json::parse(R"({"event":"step-end","time":"2026-12-18T12:00:00Z",
      "task":"build","chain":["release","build"],"kind":"run","declared_at":"qbkfile.lua:3",
      "text":"Run image [img] with command [[make]]",
      "description":{"kind":"run","fields":{"Config.Image":"img",
        "Config.Env":["TOKEN","EMPTY","BARE"],"Config.Cmd":["make"],"ExpectedStdout":null}},
      "outcome":"failed","duration_ms":1234,"container":"step-1","exit_code":2,
      "error":"Unexpected exit code [2] of container [abc step-1]","failed_here":true})"));
  EXPECT_EQ(events[5]["outcome"], "failed");
  EXPECT_EQ(events[5]["duration_ms"], 1300);
  EXPECT_EQ(events[6], json::parse(R"({"event":"run-end","time":"2026-12-18T12:00:00Z",
      "exit_status":1,"duration_ms":1400,
      "error":"Unexpected exit code [2] of container [abc step-1]"})"));
  // Searches the raw text of the file, so the secret is looked for in every event and not just in
  // the description checked above.
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// The parent directory does not exist, so opening fails. The message must give the path and the
// reason, and the log must stay closed.
TEST(EventLogTest, AFileThatCannotBeOpenedIsNamed) {
  ScopedTempDir dir("events");
  FakeEnv env;
  EventLog log(&env);
  Status s = log.Open(dir.path() + "/missing/events.jsonl");
  EXPECT_EQ(s.message(), "cannot open the event file [" + dir.path() +
                             "/missing/events.jsonl]: no such file or directory");
  EXPECT_FALSE(log.is_open());
}

// A group's own events, and the branch on every event inside it, those of a
// group inside a branch too; the events of branches mixed as they came.
TEST(EventLogTest, AGroupAndTheBranchOfEachEventInIt) {
  ScopedTempDir dir("events");
  const std::string path = dir.path() + "/events.jsonl";
  FakeEnv env;
  env.wall_seconds = 1797595200;  // 2026-12-18T12:00:00Z
  EventLog log(&env);
  ASSERT_TRUE(log.Open(path).ok());
  FakeStep outer("parallel", "Invoke Tasks in parallel");
  outer.tasks = {"gcc", "docs"};
  FakeStep inner("parallel", "Invoke Tasks in parallel");
  // These ids differ from the names passed to GroupStarted, "docs/html" and "docs/pdf": the log
  // uses the names as given and does not build them from the ids.
  inner.tasks = {"html", "pdf"};
  FakeStep make("run", "Run image [cc] with command [[make]]");
  // The last chain is no branch task itself. It has to get its branch from the chain one shorter,
  // {ci, docs, pdf}.
  const std::vector<std::string> ci = {"ci"}, gcc = {"ci", "gcc"}, docs = {"ci", "docs"},
                                 pdf = {"ci", "docs", "pdf"}, deep = {"ci", "docs", "pdf", "fonts"};
  log.TaskStarted(ci);
  log.StepStarted(outer, ci);
  log.GroupStarted(outer, ci, {"gcc", "docs"});
  log.TaskStarted(gcc);
  log.TaskStarted(docs);
  log.StepStarted(make, gcc);
  log.StepStarted(inner, docs);
  log.GroupStarted(inner, docs, {"docs/html", "docs/pdf"});
  log.TaskStarted(pdf);
  log.TaskStarted(deep);  // a run-task step's task inside the branch
  StepEnd failed;
  failed.status = Status::Error("Unexpected exit code [2] of container [c]");
  failed.failed_here = true;
  // StepEnded writes the branch it is handed and does not look it up, so the test has to fill it
  // in.
  failed.branch = "gcc";
  log.StepEnded(make, gcc, failed);
  // Comes before the inner group ends, while the entry for {ci, docs, pdf} is still there to give
  // "docs/pdf".
  log.TaskEnded(deep, Status::Interrupted(), 0);
  GroupEnd inner_end;
  inner_end.status = Status::Interrupted();
  inner_end.nanos = 1500000000;
  inner_end.side_by_side_nanos = 1000000000;
  inner_end.stopped = {"docs/html", "docs/pdf"};
  // The inner group ends before the outer one. Its own event carries "docs", the branch it runs
  // in, and not the name of one of its branches.
  log.GroupEnded(inner, docs, inner_end);
  StepEnd stopped;
  stopped.status = Status::Interrupted();
  // With this flag the interrupted status is reported as "stopped". The inner group's end has the
  // same status and no such flag, so it reads "interrupted".
  stopped.stopped = true;
  stopped.branch = "docs";
  log.StepEnded(inner, docs, stopped);
  GroupEnd outer_end;
  outer_end.status = failed.status;
  outer_end.nanos = 2000000000;
  outer_end.side_by_side_nanos = 1200000000;
  outer_end.failed = {"gcc"};
  outer_end.stopped = {"docs"};
  log.GroupEnded(outer, ci, outer_end);
  // The outer group has ended by now, and the task that held it is outside every branch, so this
  // event has none.
  log.TaskEnded(ci, failed.status, 2100000000);

  std::vector<json> events = ReadLines(path);
  Lines got;
  for (const json& e : events) {
    // A "-" stands for an event without a branch member, which tells a missing member from an
    // empty one.
    got.push_back(e["event"].get<std::string>() + " " + e["chain"].dump() + " " +
                  e.value("branch", "-"));
  }
  EXPECT_EQ(got, (Lines{
                     R"(task-start ["ci"] -)",
                     R"(step-start ["ci"] -)",
                     R"(group-start ["ci"] -)",
                     R"(task-start ["ci","gcc"] gcc)",
                     R"(task-start ["ci","docs"] docs)",
                     R"(step-start ["ci","gcc"] gcc)",
                     R"(step-start ["ci","docs"] docs)",
                     R"(group-start ["ci","docs"] docs)",
                     R"(task-start ["ci","docs","pdf"] docs/pdf)",
                     R"(task-start ["ci","docs","pdf","fonts"] docs/pdf)",
                     R"(step-end ["ci","gcc"] gcc)",
                     R"(task-end ["ci","docs","pdf","fonts"] docs/pdf)",
                     R"(group-end ["ci","docs"] docs)",
                     R"(step-end ["ci","docs"] docs)",
                     R"(group-end ["ci"] -)",
                     R"(task-end ["ci"] -)",
                 }));
  EXPECT_EQ(events[2], json::parse(R"({"event":"group-start","time":"2026-12-18T12:00:00Z",
      "task":"ci","chain":["ci"],"kind":"parallel","declared_at":"",
      "text":"Invoke Tasks in parallel","branches":["gcc","docs"]})"));
  // The log supplies these names from what it kept at the group's start, as GroupEnd is given only
  // the failed and stopped ones.
  EXPECT_EQ(events[12]["branches"], json({"docs/html", "docs/pdf"}));
  EXPECT_EQ(events[12]["outcome"], "interrupted");
  EXPECT_EQ(events[13]["outcome"], "stopped");
  // 2000000000 ns and 1200000000 ns become 2000 and 1200 ms, and the error is that of the branch
  // that failed.
  EXPECT_EQ(events[14], json::parse(R"({"event":"group-end","time":"2026-12-18T12:00:00Z",
      "task":"ci","chain":["ci"],"kind":"parallel","declared_at":"",
      "text":"Invoke Tasks in parallel","branches":["gcc","docs"],"outcome":"failed",
      "duration_ms":2000,"side_by_side_ms":1200,"failed":["gcc"],"stopped":["docs"],
      "error":"Unexpected exit code [2] of container [c]"})"));
}

// Run by the runtime, whose branches call from several threads: every line
// is one whole event, and every event of a branch names it.
TEST(EventLogTest, BranchesOnThreadsWriteWholeEvents) {
  // Borrows the script fixture inside a plain TEST. The empty TestBody makes the class concrete,
  // and the using declarations open its members to this function. It is only constructed, so gtest
  // runs no SetUp for it.
  struct Run : ScriptTest {
    void TestBody() override {}
    using ScriptTest::env_;
    using ScriptTest::runtime_;
  } run;
  ScopedTempDir dir("events");
  const std::string path = dir.path() + "/events.jsonl";
  EventLog log(&run.env_);
  ASSERT_TRUE(log.Open(path).ok());
  // The log is attached only as an observer. RunStarted and RunEnded are not observer methods, so
  // the file has no run events and every line read below has a chain.
  run.runtime_.AddObserver(&log);
  run.runtime_.set_jobs(4);
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const std::string& id : ids) {
    for (int i = 0; i < 50; ++i) {
      // Each step's text begins with its task's id, as in "b17", so a step recorded under the
      // wrong chain can be told below.
      run.runtime_.AppendStep(id, std::make_unique<FakeStep>("run", id + std::to_string(i)));
    }
  }
  ASSERT_TRUE(run.runtime_.RunString("qbk.task('ci').parallel('a', 'b', 'c', 'd')").ok());
  Status s = run.runtime_.RunTask("ci");
  ASSERT_TRUE(s.ok()) << s.message();

  std::ifstream in(path);
  int steps = 0;
  Lines groups;
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions gives a discarded value for a broken line, so the assertion can
    // print the line itself.
    json e = json::parse(line, nullptr, false);
    ASSERT_FALSE(e.is_discarded()) << line;
    const std::vector<std::string> chain = e["chain"];
    if (e["event"] == "group-start" || e["event"] == "group-end") {
      // A group-start has no outcome, so its text ends in the space, as the expected list below
      // has it.
      groups.push_back(e["event"].get<std::string>() + " " + e["branches"].dump() + " " +
                       e.value("outcome", ""));
    }
    // A chain of one is the task "ci" with its own step and group, all outside the branches.
    if (chain.size() < 2) {
      EXPECT_FALSE(e.contains("branch")) << line;
      continue;
    }
    // The second task of the chain is the branch task, and here the branch has the same name.
    EXPECT_EQ(e.value("branch", ""), chain[1]) << line;
    if (e["event"] == "step-end") {
      ++steps;
      EXPECT_EQ(e["text"].get<std::string>().substr(0, 1), chain[1]) << line;
    }
  }
  // Four tasks of 50 steps each, so a lost or doubled line shows in the count.
  EXPECT_EQ(steps, 200);
  EXPECT_EQ(groups,
            (Lines{R"(group-start ["a","b","c","d"] )", R"(group-end ["a","b","c","d"] ok)"}));
}

}  // namespace
}  // namespace qbk
