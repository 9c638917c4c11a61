// Executing run steps against the in-memory engine: the order of the engine
// calls, every message, which containers stay and which go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "declare/step_kinds.h"
#include "script/runtime.h"
#include "steps/run_step.h"
#include "testing/fake_engine.h"
#include "testing/fake_env.h"
#include "testing/forwarding_engine.h"
#include "testing/log_capture.h"
#include "testing/task_run.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class TakeTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_.images.insert("img:latest"); }

  // Declares task t with `script` in a fresh runtime, runs it and returns its
  // outcome; the log lines are in log_. Container labels read <c>, names
  // <name>.
  Status Run(const std::string& script) {
    TaskRun run = RunTask(&engine_, &env_, ".", script);
    EXPECT_TRUE(run.declared.ok()) << run.declared.message();
    Status s = run.status;
    log_ = run.log;
    for (std::string& line : log_) line = Mask(line);
    // A failing step is located by the runtime; the tests here look at what
    // comes before.
    if (!s.ok()) {
      EXPECT_EQ(log_.back(), "WARN Failed step declared at (script):1 in task [t]");
      log_.pop_back();
    }
    return s.ok() || s.IsInterrupted() ? s : Status::Error(Mask(s.message()));
  }

  static std::string Mask(const std::string& text) {
    static const std::regex label("[0-9a-f]{12} step-[0-9a-f]{10}");
    static const std::regex name("step-[0-9a-f]{10}");
    return std::regex_replace(std::regex_replace(text, label, "<c>"), name, "<name>");
  }

  FakeEnv env_{{{"HOME", "/nonexistent"}}};
  FakeEngine engine_;
  const FakeEngine::Container& OnlyContainer() {
    EXPECT_EQ(engine_.containers.size(), 1u);
    return engine_.containers.begin()->second;
  }

  Lines log_;
};

TEST_F(TakeTest, SuccessfulStep) {
  engine_.behaviour = [](const Config&) { return FakeEngine::Run{{{1, "built\n"}}, 0}; };
  Status s = Run("qbk.task('t').using('img').run('make')");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(log_,
            (Lines{"STEP Run image [img] with command [[make]]", "DEBU Creating container [<name>]",
                   "DEBU Created container [<c>], starting it",
                   "DEBU Container [<c>] started, waiting for completion", "SOUT built", "SOUT ",
                   "SERR ", "DEBU Container [<c>] completed with exit code [0] as expected",
                   "DEBU Container [<c>] removed"}));
  const auto& c = OnlyContainer();
  EXPECT_EQ(c.name.size(), 15u);
  EXPECT_EQ(c.name.rfind("step-", 0), 0u);
  EXPECT_TRUE(c.removed);
  EXPECT_EQ(engine_.calls.back(), "RemoveContainer " + c.id + " force");
  EXPECT_EQ(c.config.WorkingDir, "/source");
}

TEST_F(TakeTest, ExitCodes) {
  struct Case {
    int64_t exit_code;
    const char* expectation;
    const char* error;  // "" for success
    bool removed;
  } cases[] = {
      {0, "", "", true},
      {1, "", "Unexpected exit code [1] of container [<c>], container preserved", false},
      {1, ".withExpectation{ code = 1 }", "", true},
      {0, ".withExpectation{ code = 1 }",
       "Unexpected exit code [0] of container [<c>], container preserved", false},
      {-1, ".withExpectation{ code = 255 }",
       "Unexpected exit code [-1] of container [<c>], container preserved", false},
  };
  for (const Case& c : cases) {
    engine_.containers.clear();
    engine_.behaviour = [&](const Config&) { return FakeEngine::Run{{}, c.exit_code}; };
    Status s = Run(std::string("qbk.task('t').using('img')") + c.expectation + ".run('x')");
    EXPECT_EQ(s.message(), c.error) << c.exit_code << c.expectation;
    EXPECT_EQ(OnlyContainer().removed, c.removed);
  }
}

// A pattern that failed is the step's error, whatever the exit code; the
// code is read only after the output ended, and the failure report names
// it when it was not the one expected.
TEST_F(TakeTest, PatternsAreCheckedBeforeTheExitCode) {
  struct Case {
    int64_t code;
    const char* expectation;
    Lines log;
  } cases[] = {
      {3,
       "{ stdout = 'PASS' }",
       {"WARN Container [<c>] also exited with code [3], not the expected [0]",
        "WARN Failed container [<c>] not removed"}},
      {0, "{ stdout = 'PASS' }", {"WARN Failed container [<c>] not removed"}},
      {3, "{ code = 3, stdout = 'PASS' }", {"WARN Failed container [<c>] not removed"}},
  };
  for (const Case& c : cases) {
    engine_.containers.clear();
    engine_.calls.clear();
    int64_t code = c.code;
    engine_.behaviour = [code](const Config&) { return FakeEngine::Run{{{1, "no luck\n"}}, code}; };
    Status s = Run(std::string("qbk.task('t').using('img').withExpectation") + c.expectation +
                   ".run('x')");
    EXPECT_EQ(s.message(), "Regex [PASS] for stdout not mached") << c.expectation;
    EXPECT_FALSE(OnlyContainer().removed);
    Lines tail(log_.end() - static_cast<long>(c.log.size()), log_.end());
    EXPECT_EQ(tail, c.log) << c.code << c.expectation;
    auto logs =
        std::find_if(engine_.calls.begin(), engine_.calls.end(),
                     [](const std::string& call) { return call.rfind("ContainerLogs", 0) == 0; });
    auto wait =
        std::find_if(engine_.calls.begin(), engine_.calls.end(),
                     [](const std::string& call) { return call.rfind("WaitContainer", 0) == 0; });
    EXPECT_LT(logs, wait) << "the code is read after the output";
  }
}

// A pattern reaches RE2 whole: one with a NUL byte inside matches only a
// line that holds that byte too, never its part before the NUL.
TEST_F(TakeTest, APatternWithANulByteIsMatchedWhole) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"PASS\n", false},
      {std::string("PASS\0all\n", 10), true},
  };
  for (const Case& c : cases) {
    engine_.containers.clear();
    std::string line = c.line;
    engine_.behaviour = [line](const Config&) { return FakeEngine::Run{{{1, line}}, 0}; };
    Status s = Run("qbk.task('t').using('img').withExpectation{ stdout = 'PASS\\0all' }.run('x')");
    EXPECT_EQ(s.ok(), c.ok) << s.message();
  }
}

// An image neither in the engine nor to be pulled is said to be so, with
// the engine's closest name when one is close; the pull's error stays.
TEST_F(TakeTest, AnImageNowhereNamesTheClosestLocalOne) {
  struct Case {
    const char* image;
    const char* line;
  } cases[] = {
      {"qbk-gc",
       "WARN Image [qbk-gc] is not in the engine, and could not be pulled; the engine "
       "has [qbk-cc:latest]"},
      {"busybx:latest",
       "WARN Image [busybx:latest] is not in the engine, and could not be "
       "pulled; the engine has [busybox:latest]"},
      {"something-else",
       "WARN Image [something-else] is not in the engine, and could not be "
       "pulled"},
  };
  for (const Case& c : cases) {
    engine_.images = {"qbk-cc:latest", "busybox:latest", "img:latest"};
    Status s = Run(std::string("qbk.task('t').using('") + c.image + "').run('x')");
    EXPECT_NE(s.message().find("not found: manifest unknown"), std::string::npos) << s.message();
    EXPECT_NE(std::find(log_.begin(), log_.end(), c.line), log_.end()) << c.image;
  }
}

// In a run (as Main makes one), a step's container carries the run's ID,
// its task (the innermost, where a runTask chain leads) and the tool as
// labels, and a kept container's report names the label to find it by.
TEST_F(TakeTest, ContainersCarryTheRunsLabels) {
  StepContext context = ContextFor(&engine_, ".", &env_);
  context.run_id = "0123456789";
  Runtime runtime(StepKinds(), {}, std::move(context), &env_);
  ASSERT_TRUE(runtime
                  .RunString("qbk.task('inner').using('img').run('x') "
                             "qbk.task('outer').runTask('inner').using('img').run('y')")
                  .ok());
  engine_.behaviour = [](const Config& c) {
    return FakeEngine::Run{{}, (*c.Cmd)[0] == "x" ? 0 : 3};
  };
  LogCapture log;
  EXPECT_FALSE(runtime.RunTask("outer").ok());
  std::map<std::string, std::string> tasks;
  for (const auto& [id, c] : engine_.containers) {
    EXPECT_EQ(c.config.Labels.at("quillbeck.run"), "0123456789");
    EXPECT_EQ(c.config.Labels.at("quillbeck.tool"), "quillbeck");
    tasks[(*c.config.Cmd)[0]] = c.config.Labels.at("quillbeck.task");
  }
  EXPECT_EQ(tasks, (std::map<std::string, std::string>{{"x", "inner"}, {"y", "outer"}}));
  Lines lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN What run [0123456789] kept carries the label "
                      "[quillbeck.run=0123456789]"),
            lines.end());
}

TEST_F(TakeTest, AMissingImageIsPulledOnce) {
  engine_.images.clear();
  engine_.registry["img:latest"] = "";
  ASSERT_TRUE(Run("qbk.task('t').using('img').run('x')").ok());
  const auto& c = OnlyContainer();
  EXPECT_EQ(engine_.calls[0], "CreateContainer " + c.name);
  EXPECT_EQ(engine_.calls[1], "PullImage img:latest");
  EXPECT_EQ(engine_.calls[2], "CreateContainer " + c.name);
  EXPECT_EQ(log_[1], "DEBU Creating container [<name>]");
  EXPECT_EQ(log_[2], "DEBU Image [img] not present, pulling it");
  EXPECT_EQ(log_[3], "DEBU Pull Image [img]");

  engine_.containers.clear();
  engine_.calls.clear();
  engine_.images.clear();
  engine_.registry.clear();
  Status s = Run("qbk.task('t').using('gone:1').run('x')");
  EXPECT_EQ(s.message(), "manifest for gone:1 not found: manifest unknown");
  EXPECT_TRUE(engine_.containers.empty());
}

TEST_F(TakeTest, EngineFailuresAndWhatStays) {
  struct Case {
    const char* op;
    Lines tail;  // the last log lines
    bool container_kept;
  } cases[] = {
      {"CreateContainer", {"DEBU Creating container [<name>]"}, false},
      {"StartContainer",
       {"DEBU Created container [<c>], starting it", "WARN Failed container [<c>] not removed"},
       true},
      {"ContainerLogs",
       {"DEBU Container [<c>] started, waiting for completion",
        "WARN Failed container [<c>] not removed"},
       true},
      {"WaitContainer", {"SOUT ", "SERR ", "WARN Failed container [<c>] not removed"}, true},
      {"RemoveContainer", {"DEBU Container [<c>] completed with exit code [0] as expected"}, true},
  };
  for (const Case& c : cases) {
    engine_.containers.clear();
    engine_.fail.clear();
    engine_.fail[c.op] = Status::Error(std::string(c.op) + " broke");
    Status s = Run("qbk.task('t').using('img').run('x')");
    EXPECT_EQ(s.message(), std::string(c.op) + " broke");
    ASSERT_GE(log_.size(), c.tail.size());
    EXPECT_EQ(Lines(log_.end() - c.tail.size(), log_.end()), c.tail) << c.op;
    bool kept = false;
    for (const auto& [id, container] : engine_.containers) kept |= !container.removed;
    EXPECT_EQ(kept, c.container_kept) << c.op;
  }
}

// Below verbosity 2 the output is not shown as it comes; a failure shows its
// last lines, at the warning level, before the failure line.
TEST_F(TakeTest, AFailureShowsTheLastLinesOfItsOutput) {
  struct Case {
    const char* name;
    const char* script;
    int64_t exit_code;
    int log_level;
    Lines log;
  } cases[] = {
      {"exit code at -v 1",
       "qbk.task('t').using('img').run('x')",
       3,
       -1,
       {"STEP Run image [img] with command [[x]]", "SOUT out 1", "SERR err 1", "SOUT out 2"}},
      {"pattern at -v 0",
       "qbk.task('t').using('img').withExpectation{ stdout = 'nothere' }.run('x')",
       0,
       0,
       {"SOUT out 1", "SERR err 1", "SOUT out 2", "WARN Failed container [<c>] not removed"}},
      {"exit code at -v -1", "qbk.task('t').using('img').run('x')", 3, 1, {}},
      {"success at -v 0", "qbk.task('t').using('img').run('x')", 0, 0, {}},
  };
  for (const Case& c : cases) {
    int64_t code = c.exit_code;
    engine_.behaviour = [code](const Config&) {
      return FakeEngine::Run{{{1, "out 1\n"}, {2, "err 1\n"}, {1, "out 2\n"}}, code};
    };
    Runtime runtime(StepKinds(), {}, &engine_, ".", &env_);
    ASSERT_TRUE(runtime.RunString(c.script).ok());
    LogCapture log(c.log_level);
    Status s = runtime.RunTask("t");
    Lines lines = log.lines();
    for (std::string& line : lines) line = Mask(line);
    if (!s.ok() && c.log_level <= 0) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "WARN Failed step declared at (script):1 in task [t]") << c.name;
      lines.pop_back();
    }
    EXPECT_EQ(lines, c.log) << c.name;
  }
}

// A step in a branch of a parallel group names the branch on every line it
// logs, the runtime's own lines of the step included: as it pulls, as it
// relays its output, and as it fails with its last lines.
TEST_F(TakeTest, ABranchNamesItselfOnEveryLine) {
  struct Case {
    const char* name;
    int64_t exit_code;
    int log_level;
    Lines log;
  } cases[] = {
      {"success at -v 3",
       0,
       -3,
       {"STEP [gcc] Run image [img] with command [[make]]",
        "DEBU [gcc] Creating container [<name>]", "DEBU [gcc] Image [img] not present, pulling it",
        "DEBU [gcc] Pull Image [img]", "PRGS [gcc] {Pulling  {0 0} }",
        "DEBU [gcc] Created container [<c>], starting it",
        "DEBU [gcc] Container [<c>] started, waiting for completion",
        "SOUT [gcc] checking for shared library support... Yes.", "SERR [gcc] warning: old",
        "SOUT [gcc] ", "SERR [gcc] ",
        "DEBU [gcc] Container [<c>] completed with exit code [0] as expected",
        "DEBU [gcc] Container [<c>] removed", "DEBU [gcc] Step took <t>"}},
      {"failure at -v 1",
       2,
       -1,
       {"STEP [gcc] Run image [img] with command [[make]]",
        "SOUT [gcc] checking for shared library support... Yes.", "SERR [gcc] warning: old",
        "WARN [gcc] Failed step declared at (script):1 in task [t]"}},
  };
  for (const Case& c : cases) {
    engine_.images.clear();
    engine_.registry["img:latest"] = "{\"status\":\"Pulling\"}\r\n";
    int64_t code = c.exit_code;
    engine_.behaviour = [code](const Config&) {
      return FakeEngine::Run{
          {{1, "checking for shared library support... Yes.\n"}, {2, "warning: old\n"}}, code};
    };
    Runtime runtime(StepKinds(), {}, &engine_, ".", &env_);
    runtime.context().log = StepLog("gcc");
    ASSERT_TRUE(runtime.RunString("qbk.task('t').using('img').run('make')").ok());
    LogCapture log(c.log_level, /*with_durations=*/true);
    Status s = runtime.RunTask("t");
    EXPECT_EQ(s.ok(), c.exit_code == 0) << c.name;
    Lines lines = log.lines();
    for (std::string& line : lines) line = Mask(line);
    EXPECT_EQ(lines, c.log) << c.name;
  }
}

// An interruption that reaches a step after its container exists stops the
// container (with a short grace period) and keeps it.
TEST_F(TakeTest, InterruptionStopsAndKeepsTheContainer) {
  for (const char* op : {"StartContainer", "ContainerLogs", "WaitContainer"}) {
    engine_.containers.clear();
    engine_.fail.clear();
    engine_.calls.clear();
    engine_.fail[op] = Status::Interrupted();
    Status s = Run("qbk.task('t').using('img').run('x')");
    EXPECT_TRUE(s.IsInterrupted()) << op;
    EXPECT_EQ(s.message(), "interrupted");
    const auto& c = OnlyContainer();
    EXPECT_FALSE(c.removed) << op;
    EXPECT_EQ(engine_.calls.back(), "StopContainer " + c.id + " 2") << op;
    EXPECT_EQ(log_.back(), "WARN Interrupted: container [<c>] stopped and preserved") << op;
  }
}

// The signal arrives while the container's output streams in: below -v 2
// its last lines come before the interruption's own, as for a failure.
class InterruptedWhileStreaming : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  Status ContainerLogs(const std::string& id, bool tty, StreamSink* out, StreamSink* err) override {
    Status s = ForwardingEngine::ContainerLogs(id, tty, out, err);
    return s.ok() ? Status::Interrupted() : s;
  }
};

TEST_F(TakeTest, AnInterruptedStepShowsItsLastLines) {
  struct Case {
    int log_level;
    Lines log;
  } cases[] = {
      {-1,
       {"STEP Run image [img] with command [[x]]", "SOUT out 1", "SERR err 1", "SOUT out 2",
        "WARN Interrupted: container [<c>] stopped and preserved"}},
      {0,
       {"SOUT out 1", "SERR err 1", "SOUT out 2",
        "WARN Interrupted: container [<c>] stopped and preserved"}},
      // Shown as they came; not again.
      {-2,
       {"STEP Run image [img] with command [[x]]", "DEBU Creating container [<name>]",
        "DEBU Created container [<c>], starting it",
        "DEBU Container [<c>] started, waiting for completion", "SOUT out 1", "SERR err 1",
        "SOUT out 2", "WARN Interrupted: container [<c>] stopped and preserved"}},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    engine_.images.insert("img:latest");
    engine_.behaviour = [](const Config&) {
      return FakeEngine::Run{{{1, "out 1\n"}, {2, "err 1\n"}, {1, "out 2\n"}}, 0};
    };
    InterruptedWhileStreaming engine(&engine_);
    Runtime runtime(StepKinds(), {}, &engine, ".", &env_);
    ASSERT_TRUE(runtime.RunString("qbk.task('t').using('img').run('x')").ok());
    LogCapture log(c.log_level);
    Status s = runtime.RunTask("t");
    EXPECT_TRUE(s.IsInterrupted());
    Lines lines;
    for (const std::string& line : log.lines()) lines.push_back(Mask(line));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "WARN Failed step declared at (script):1 in task [t]");
    lines.pop_back();
    EXPECT_EQ(lines, c.log) << c.log_level;
  }
}

// Holds one operation as a container that does not end holds it: until
// whatever waits on the engine would give up (an interruption, the time
// limit), bounded; then it fails as the transport does. A signal may be
// made to arrive during the hold.
class HeldEngine : public ForwardingEngine {
 public:
  HeldEngine(EngineClient* inner, const char* op, bool signal, FakeEnv* clock = nullptr)
      : ForwardingEngine(inner), op_(op), signal_(signal), clock_(clock) {}

 protected:
  std::optional<Status> Intercept(const char* op) override {
    if (std::string(op) != op_) return std::nullopt;
    if (signal_) RequestInterrupt();
    // Ten minutes pass on the run's clock while the operation is held.
    if (clock_ != nullptr) clock_->steady_ns = clock_->SteadyNanos() + 600'000'000'000;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!InterruptRequested() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    return InterruptRequested() ? Status::Interrupted() : Status::Error("never given up");
  }

 private:
  std::string op_;
  bool signal_;
  FakeEnv* clock_;
};

// Past its time limit a step stops its container and keeps it, as a failed
// step's, and fails with the limit; a signal in that time is still an
// interruption, and a step that ends in time is not touched. The limit is
// read on the run's own clock.
TEST_F(TakeTest, TheTimeLimit) {
  struct Case {
    const char* held;  // the operation that does not end; "" none
    bool signal;
    bool clock_moves;  // ten minutes pass on the run's clock in the hold
    const char* timeout;
    const char* error;
    Lines log_end;
  } cases[] = {
      {"ContainerLogs",
       false,
       false,
       "0.05",
       "Step timed out after 0.05 s",
       {"DEBU Container [<c>] started, waiting for completion",
        "WARN Failed container [<c>] not removed"}},
      {"ContainerLogs",
       false,
       true,
       "300",
       "Step timed out after 300 s",
       {"DEBU Container [<c>] started, waiting for completion",
        "WARN Failed container [<c>] not removed"}},
      {"WaitContainer",
       false,
       false,
       "0.05",
       "Step timed out after 0.05 s",
       {"SERR ", "WARN Failed container [<c>] not removed"}},
      {"StartContainer",
       false,
       false,
       "1e-9",
       "Step timed out after 1e-09 s",
       {"DEBU Created container [<c>], starting it", "WARN Failed container [<c>] not removed"}},
      {"ContainerLogs",
       true,
       false,
       "600",
       "interrupted",
       {"DEBU Container [<c>] started, waiting for completion",
        "WARN Interrupted: container [<c>] stopped and preserved"}},
      {"", false, false, "600", "", {"DEBU Container [<c>] removed"}},
  };
  for (const Case& c : cases) {
    engine_.containers.clear();
    engine_.calls.clear();
    env_.steady_ns = 0;
    HeldEngine held(&engine_, c.held, c.signal, c.clock_moves ? &env_ : nullptr);
    TaskRun run =
        RunTask(&held, &env_, ".",
                std::string("qbk.task('t').using('img').withTimeout(") + c.timeout + ").run('x')");
    ClearInterrupt();
    ASSERT_TRUE(run.declared.ok()) << run.declared.message();
    EXPECT_EQ(run.status.message(), c.error) << c.held;
    Lines log;
    for (const std::string& line : run.log) log.push_back(Mask(line));
    if (!run.status.ok()) log.pop_back();  // where the failed step was declared
    ASSERT_GE(log.size(), c.log_end.size());
    EXPECT_EQ(Lines(log.end() - static_cast<long>(c.log_end.size()), log.end()), c.log_end)
        << c.held;
    const auto& container = OnlyContainer();
    EXPECT_EQ(container.removed, run.status.ok()) << c.held;
    if (!run.status.ok()) {
      EXPECT_EQ(engine_.calls.back(), "StopContainer " + container.id + " 2") << c.held;
    }
  }
}

// The signal arrives while the engine makes the container. The engine
// finishes the create whether or not the client waits for the answer.
class InterruptedWhileCreating : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  Status CreateContainer(const std::string& name, const Config& config, const HostConfig& host,
                         std::string* id) override {
    RequestInterrupt();
    const bool abandoned = InterruptRequested();  // what the transport would see
    Status s = ForwardingEngine::CreateContainer(name, config, host, id);
    return abandoned ? Status::Interrupted() : s;
  }
};

TEST_F(TakeTest, AContainerMadeAsTheSignalArrivesIsStoppedAndKept) {
  InterruptedWhileCreating engine(&engine_);
  Runtime runtime(StepKinds(), {}, &engine, ".", &env_);
  ASSERT_TRUE(runtime.RunString("qbk.task('t').using('img').run('x')").ok());
  LogCapture log;
  Status s = runtime.RunTask("t");
  ClearInterrupt();
  EXPECT_TRUE(s.IsInterrupted()) << s.message();
  const auto& c = OnlyContainer();
  EXPECT_FALSE(c.removed);
  EXPECT_EQ(engine_.calls.back(), "StopContainer " + c.id + " 2");
  Lines lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN Interrupted: container [" + c.id.substr(0, 12) + " " + c.name +
                          "] stopped and preserved"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(TakeTest, AnInterruptedRunStartsNoFurtherStep) {
  Runtime runtime(StepKinds(), {}, &engine_, ".", &env_);
  ASSERT_TRUE(runtime.RunString("qbk.task('t').using('img').run('a').using('img').run('b')").ok());
  RequestInterrupt();
  LogCapture log;
  Status s = runtime.RunTask("t");
  ClearInterrupt();
  EXPECT_TRUE(s.IsInterrupted());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(engine_.calls.empty());
}

TEST(AbsolutizeBindsTest, RelativeHostPathsJoinTheWorkingDirectory) {
  struct Case {
    Lines binds;
    const char* work_dir;
    Lines want;
    const char* error;
    std::vector<Mount> mounts = {};
  } cases[] = {
      {{"./:/source"}, "/abs/dir", {"/abs/dir:/source"}, nullptr},
      // A path with a colon goes as a mount; the user's absolute ones stay text.
      {{"./:/source", "c:/c", "/srv:/srv"},
       "/w/co:lon",
       {"/srv:/srv"},
       nullptr,
       {{"bind", "/w/co:lon", "/source"}, {"bind", "/w/co:lon/c", "/c"}}},
      {{"cache:/cache", ":/x", "/srv:/srv", "../up:/u"},
       "/w",
       {"/w/cache:/cache", "/w:/x", "/srv:/srv", "/up:/u"},
       nullptr},
      {{"/data:/data:ro"},
       "/w",
       {},
       "Invalid bind specification [/data:/data:ro], has to be of "
       "the form: source:dest"},
      {{"ok:/ok", "nocolon"},
       "/w",
       {},
       "Invalid bind specification [nocolon], has to be of the form: source:dest"},
  };
  for (const Case& c : cases) {
    HostConfig host, out;
    host.Binds = c.binds;
    Status s = absolutizeBinds(host, c.work_dir, &out);
    if (c.error != nullptr) {
      EXPECT_EQ(s.message(), c.error);
    } else {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(out.Binds, c.want);
      EXPECT_EQ(out.Mounts, c.mounts);
    }
  }
}

TEST(TakeWorkDirTest, BindsFollowTheWorkingDirectory) {
  // The current directory comes from the process's seam.
  FakeEnv env{{{"HOME", "/nonexistent"}}};
  env.cwd = "/home/me/app";
  const std::string cwd = env.cwd;
  // Against an engine on another host, a relative working directory that
  // comes to its root would bind that whole host.
  auto root_error = [](const char* dir) {
    return std::string("The working directory [") + dir + "] resolves to the root [/] of the " +
           "engine's host, since the working directory [" + dir +
           "] is relative; give the engine host's directory as an absolute -w or " +
           "QUILLBECK_WORKDIR";
  };
  auto bind_error = [](const char* dir) {
    return std::string("The bind source [..] resolves to the root [/] of the engine's host, ") +
           "since the working directory [" + dir +
           "] is relative; give the engine host's directory as an absolute -w or " +
           "QUILLBECK_WORKDIR";
  };
  struct Case {
    const char* endpoint;
    const char* work_dir;
    std::string bind;
    std::string error = "";
    const char* given = "'./:/source'";  // the step's bind
  } cases[] = {
      {"unix:///var/run/docker.sock", ".", cwd + ":/source"},
      {"unix:///var/run/docker.sock", "build", cwd + "/build:/source"},
      {"unix:///var/run/docker.sock", "", cwd + ":/source"},
      {"tcp://10.0.0.1:2375", ".", "", root_error(".")},
      {"tcp://10.0.0.1:2375", "", "", root_error("")},
      {"tcp://10.0.0.1:2375", "sub/..", "", root_error("sub/..")},
      {"tcp://10.0.0.1:2375", "/", "/:/source"},
      {"tcp://10.0.0.1:2375", "sub/../b", "/b:/source"},
      {"unix:///var/run/docker.sock", "/abs/dir/", "/abs/dir:/source"},
      // A bind that climbs out of a relative working directory to the root.
      {"tcp://10.0.0.1:2375", "tmp", "", bind_error("tmp"), "'..:/x'"},
      {"tcp://10.0.0.1:2375", "sub/../tmp", "", bind_error("sub/../tmp"), "'..:/x'"},
      {"tcp://10.0.0.1:2375", "tmp", "", bind_error("tmp"), "'./:/source', '..:/x'"},
      {"tcp://10.0.0.1:2375", "/tmp", "/:/x", "", "'..:/x'"},
      {"tcp://10.0.0.1:2375", "tmp", "/b:/x", "", "'../b:/x'"},
      {"tcp://10.0.0.1:2375", "tmp", "/:/x", "", "'/:/x'"},
      {"unix:///var/run/docker.sock", "/tmp", "/:/x", "", "'..:/x'"},
  };
  for (const Case& c : cases) {
    FakeEngine engine(c.endpoint);
    engine.images.insert("img:latest");
    Runtime runtime(StepKinds(), {}, &engine, c.work_dir, &env);
    ASSERT_TRUE(
        runtime
            .RunString(std::string("qbk.task('t').using('img').withHostConfig{ binds = { ") +
                       c.given + " } }.run('x')")
            .ok());
    LogCapture log(5);
    Status s = runtime.RunTask("t");
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), c.error) << c.work_dir;
      EXPECT_TRUE(engine.containers.empty()) << c.work_dir;
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_EQ(engine.containers.size(), 1u);
    EXPECT_EQ(engine.containers.begin()->second.host.Binds, Lines{c.bind})
        << c.work_dir << " " << c.given;
  }
}

}  // namespace
}  // namespace qbk
