#include "app/event_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/fake_env.h"
#include "testing/fake_step.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

using nlohmann::json;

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
  std::ofstream(path) << "{\"event\":\"earlier\"}\n";  // appended to, never emptied
  FakeEnv env;
  env.wall_seconds = 1797595200;  // 2026-12-18T12:00:00Z
  EventLog log(&env);
  ASSERT_TRUE(log.Open(path).ok());

  FakeStep step("run", "Run image [img] with command [[make]]");
  step.DeclaredAt = "qbkfile.lua:3";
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
  end.nanos = 1234567890;
  end.failed_here = true;
  end.report.container = "step-1";
  end.report.exit_code = 2;
  end.report.last_lines = {"SOUT bad \xff"};
  log.StepEnded(step, chain, end);
  log.TaskEnded(chain, end.status, 1300000000);
  log.RunEnded(end.status, 1400000000);

  std::vector<json> events = ReadLines(path);
  ASSERT_EQ(events.size(), 7u);
  std::vector<std::string> names;
  for (const json& e : events) names.push_back(e["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "run-start", "task-start", "step-start",
                                             "step-end", "task-end", "run-end"}));
  EXPECT_EQ(events[1], json::parse(R"({"event":"run-start","time":"2026-12-18T12:00:00Z",
      "version":"v1.1.2","tasks":["release"],"work_dir":"/work",
      "engine":"unix:///var/run/docker.sock"})"));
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
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(EventLogTest, AFileThatCannotBeOpenedIsNamed) {
  ScopedTempDir dir("events");
  FakeEnv env;
  EventLog log(&env);
  Status s = log.Open(dir.path() + "/missing/events.jsonl");
  EXPECT_EQ(s.message(), "cannot open the event file [" + dir.path() +
                             "/missing/events.jsonl]: no such file or directory");
  EXPECT_FALSE(log.is_open());
}

}  // namespace
}  // namespace qbk
