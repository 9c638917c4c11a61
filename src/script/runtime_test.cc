/*
 * Runs small Lua scripts through a Runtime and checks what comes back: the Status, the log lines,
 * values of Lua globals and the events an observer receives. The fixture tests share runtime_ and
 * env_ from ScriptTest, and those that need another endpoint or a runtime of their own build one
 * per case. Typically RunString or RunFile declares tasks, RunTask runs them, and a LogCapture
 * alive at that time supplies the lines to compare. Where the capture starts matters: one opened
 * before RunString also holds that script's own DEBU line.
 */
#include "script/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "declare/step_kinds.h"
#include "script/lua_helpers.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/script_test_util.h"
#include "testing/temp_dir.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class RuntimeTest : public ScriptTest {
 protected:
  // These pairs are the runtime's variables, read in scripts through VAR and in C++ through
  // Values(). The expected values of the first two tests depend on them.
  RuntimeTest() : ScriptTest({{"KEY", "1"}, {"", "empty key"}}) {}
};

TEST_F(RuntimeTest, EnvAndVarNeverGiveNil) {
  // Set after the base class has made runtime_, so the expected values also require ENV to look at
  // env_ when a script asks, not to copy it at construction.
  env_.vars = {{"QBK_TEST_SET", "value"}, {"1", "one"}};
  // An unset name gives an empty string, which is true in Lua, so `or 'default'` does not pick the
  // default. A number key is looked up by its text: ENV[1] finds the variable named "1", while
  // VAR[1] finds none and gives the empty string.
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"ENV.QBK_TEST_SET", "value"},
      {"ENV.QBK_TEST_UNSET", ""},
      {"ENV.QBK_TEST_UNSET or 'default'", ""},
      {"ENV[1]", "one"},
      {"VAR.KEY", "1"},
      {"type(VAR.KEY)", "string"},
      {"VAR.MISSING", ""},
      {"VAR['']", "empty key"},
      {"VAR[1]", ""},
  };
  // The expression is stored in the Lua global `out`, which Eval hands back as text.
  for (const Case& c : cases) EXPECT_EQ(Eval(std::string("out = ") + c.expr), c.want) << c.expr;
}

TEST_F(RuntimeTest, AssignedFieldsStayInTheTable) {
  // Reads after the two writes see the new values, 'x' and 'y', joined to "xy".
  EXPECT_EQ(
      Eval("ENV.QBK_TEST_ASSIGNED = 'x'; VAR.KEY = 'y'; out = ENV.QBK_TEST_ASSIGNED .. VAR.KEY"),
      "xy");
  // The write must not reach the process environment, and the next check shows that the runtime's
  // own KEY is still "1" after the script set VAR.KEY to 'y'.
  EXPECT_EQ(getenv("QBK_TEST_ASSIGNED"), nullptr);
  EXPECT_EQ(runtime_.Values().at("KEY"), "1");
}

TEST_F(RuntimeTest, LookupWithANonTextKeyRaises) {
  // A table has no text form to look up by, so this is an error and not the empty string that a
  // missing name gives.
  Status s = runtime_.RunString("local x = ENV[{}]");
  // Two partial matches, because the script's position may stand between the prefix and the
  // reason.
  EXPECT_NE(s.message().find("runtime error: "), std::string::npos);
  EXPECT_NE(s.message().find("string expected, got table"), std::string::npos) << s.message();
}

TEST_F(RuntimeTest, StandardLibrariesWithoutCoroutines) {
  // With the coroutine library left out, its global is nil; scripts cannot create coroutines
  // through it.
  EXPECT_EQ(Eval("out = type(coroutine)"), "nil");
  for (const char* lib : {"package", "table", "os", "string", "bit32", "math", "debug", "io"}) {
    EXPECT_EQ(Eval(std::string("out = type(") + lib + ")"), "table") << lib;
  }
  EXPECT_EQ(Eval("out = type(qbk.task)"), "function");
  // Together with the check above, a count of 1 means that `task` is the sole field pairs() finds
  // in qbk. Adding a field to that table needs a new number here.
  EXPECT_EQ(Eval("local n = 0; for k in pairs(qbk) do n = n + 1 end; out = n"), "1");
}

TEST_F(RuntimeTest, RunStringErrors) {
  LogCapture log(-2);
  // A script that does not compile gives the bare words "syntax error". A raised error keeps Lua's
  // message after the prefix, with the script text as chunk name, hence [string "..."]:1. An error
  // object that is not text, as in error({}), is described by its type.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"x = ", "syntax error"},
      {"error('boom')", "runtime error: [string \"error('boom')\"]:1: boom"},
      {"error({})", "runtime error: (error object is a table value)"},
      {"local t = nil; t.x = 1",
       "runtime error: [string \"local t = nil; t.x = 1\"]:1: attempt to index local 't' (a nil "
       "value)"},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_.RunString(c.script).message(), c.want);
  // The first line belongs to the first case: the script is logged before it is compiled, so even
  // one with a syntax error shows up.
  EXPECT_EQ(log.lines()[0], "DEBU Run script [x = ]");
  // Four failed runs must leave nothing behind on the Lua stack, neither an error message nor a
  // chunk.
  EXPECT_EQ(lua_gettop(runtime_.lua()), 0);
}

TEST_F(RuntimeTest, RunFile) {
  LogCapture log(-2);
  ScopedTempDir tmp("runtime");
  const std::string& dir = tmp.path();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before RunFile reads it.
  std::ofstream(dir + "/ok.lua") << "qbk.task('a').hook(function() end)\n";
  std::ofstream(dir + "/bad.lua") << "\n\nerror('third')\n";
  EXPECT_TRUE(runtime_.RunFile(dir + "/ok.lua").ok());
  EXPECT_EQ(runtime_.RunFile(dir + "/bad.lua").message(),
            "runtime error: " + dir + "/bad.lua:3: third");
  EXPECT_EQ(runtime_.RunFile(dir + "/missing.lua").message(), "file error");
  // A directory is refused with the same message as a missing file.
  EXPECT_EQ(runtime_.RunFile(dir).message(), "file error");
  EXPECT_EQ(log.lines()[0], "DEBU Run file [" + dir + "/ok.lua]");
  // Task `a` stays declared after the later files failed.
  EXPECT_EQ(runtime_.TaskIDList(), Lines{"a"});
}

// Run as a step (runTask), a task without steps only warns; one that no
// code declared also says so. (On the command line, start-up refuses it.)
TEST_F(RuntimeTest, UndeclaredTaskIsSteplessNotAnError) {
  LogCapture log;
  ASSERT_TRUE(runtime_.RunString("qbk.task('x')").ok());
  EXPECT_TRUE(runtime_.IsDeclared("x"));
  EXPECT_FALSE(runtime_.IsDeclared("never"));
  EXPECT_TRUE(runtime_.RunTask("x").ok());
  EXPECT_TRUE(runtime_.RunTask("never").ok());
  // Both runs give the stepless warning, but "never" gets one more line since no code named it.
  // The count there is 0 although `x` was declared: tasks without steps are not counted.
  EXPECT_EQ(log.lines(), (Lines{"DEBU Run script [qbk.task('x')]", "WARN Invoked Stepless Task [x]",
                                "WARN Invoked Stepless Task [never]",
                                "WARN No task [never] is declared (0 tasks are declared)"}));
  // Declared and having steps are separate states: IsDeclared("x") is true above, while HasTask
  // and TaskIDList leave out a task until it has a step.
  EXPECT_FALSE(runtime_.HasTask("x"));
  EXPECT_TRUE(runtime_.TaskIDList().empty());
}

// An undeclared task is no error; the lines after the specified warning say
// what may have been meant.
TEST_F(RuntimeTest, UndeclaredTasksExplainThemselves) {
  // Each task gets an empty hook, since a task without steps would not be counted among the 4 in
  // the warnings.
  ASSERT_TRUE(runtime_
                  .RunString("for _, id in ipairs({'build', 'test', 'smoke', 'release'}) do "
                             "qbk.task(id).hook(function() end) end")
                  .ok());
  // `extra` holds the lines after the stepless warning. Swapped letters, a different case or a
  // missing letter still lead to a suggestion, while "deploy" is too far from all four names. A
  // leading dash or an `=` adds the hint about options and variables.
  struct Case {
    const char* id;
    Lines extra;
  } cases[] = {
      {"biuld", {"WARN No task [biuld] is declared; did you mean [build]? (4 tasks are declared)"}},
      {"Build", {"WARN No task [Build] is declared; did you mean [build]? (4 tasks are declared)"}},
      {"smoek", {"WARN No task [smoek] is declared; did you mean [smoke]? (4 tasks are declared)"}},
      {"relase",
       {"WARN No task [relase] is declared; did you mean [release]? (4 tasks are declared)"}},
      {"deploy", {"WARN No task [deploy] is declared (4 tasks are declared)"}},
      {"-s",
       {"WARN No task [-s] is declared (4 tasks are declared)",
        "WARN [-s] looks like an option or a variable: options go before the first task"}},
      {"--v",
       {"WARN No task [--v] is declared (4 tasks are declared)",
        "WARN [--v] looks like an option or a variable: options go before the first task"}},
      {"X=1",
       {"WARN No task [X=1] is declared (4 tasks are declared)",
        "WARN [X=1] looks like an option or a variable: options go before the first task"}},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of earlier runs out of the comparison.
    LogCapture log(0);
    EXPECT_TRUE(runtime_.RunTask(c.id).ok());
    Lines want = {std::string("WARN Invoked Stepless Task [") + c.id + "]"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(log.lines(), want) << c.id;
  }
}

// A syntax error is shown at the place the author wrote it, in the
// interpreter's words; the failure line stays "syntax error".
TEST_F(RuntimeTest, SyntaxErrorsAreLocated) {
  ScopedTempDir tmp("runtime");
  const std::string& dir = tmp.path();
  std::ofstream(dir + "/bad.lua") << "qbk.task('a')\n  .hook(function() end)\n\n  x y\n";
  std::ofstream(dir + "/bad.md") << "# Build\n\n    qbk.task('a')\n\ntext\n\n> x y\n";
  // Names the interpreter's position could be mistaken in: a colon and a
  // line number in the name, and a name it shortens.
  const std::string colons = dir + "/a:1: b.lua";
  // Lua's default limit for a chunk name in messages is 60 characters, so a file name of over 70
  // is cut there, yet the warning must show it in full.
  const std::string long_name = dir + "/" + std::string(70, 'n') + ".lua";
  for (const std::string& name : {colons, long_name}) {
    std::ofstream(name) << "qbk.task('a')\n\n  x y\n";
  }
  std::ofstream(dir + "/c:2: d.md") << "# Build\n\n> x y\n";
  struct Case {
    // The lambdas run later, in the loop, and capture by reference, so the path strings must stay
    // alive until then.
    std::function<Status()> run;
    std::string warning;
  } cases[] = {
      {[&] { return runtime_.RunFile(dir + "/bad.lua"); },
       "WARN " + dir + "/bad.lua:4: syntax error near 'y'"},
      {[&] { return runtime_.RunLiterateFile(dir + "/bad.md"); },
       "WARN " + dir + "/bad.md:7: syntax error near 'y'"},
      {[&] { return runtime_.RunString("local a =\n\n"); },
       "WARN (script):3: unexpected symbol near <eof>"},
      {[&] { return runtime_.RunFile(colons); }, "WARN " + colons + ":3: syntax error near 'y'"},
      {[&] { return runtime_.RunFile(long_name); },
       "WARN " + long_name + ":3: syntax error near 'y'"},
      {[&] { return runtime_.RunLiterateFile(dir + "/c:2: d.md"); },
       "WARN " + dir + "/c:2: d.md:3: syntax error near 'y'"},
  };
  for (const Case& c : cases) {
    LogCapture log(0);
    EXPECT_EQ(c.run().message(), "syntax error");
    EXPECT_EQ(log.lines(), Lines{c.warning});
  }
}

TEST_F(RuntimeTest, FirstFailingStepEndsTheTask) {
  LogCapture log;
  ASSERT_TRUE(runtime_
                  .RunString(R"(
    calls = ''
    qbk.task('t').hook(function() calls = calls .. '1' end)
                 .hook(function() error('second', 0) end)
                 .hook(function() calls = calls .. '3' end)
  )")
                  .ok());
  // Drops the line logged for the script above, so that the comparison starts with the first step.
  log.clear();
  EXPECT_EQ(runtime_.RunTask("t").message(), "runtime error: second");
  EXPECT_EQ(log.lines(), (Lines{"STEP Run Hook", "STEP Run Hook",
                                "WARN Failed step declared at (script):3 in task [t]"}));
  EXPECT_EQ(Eval("out = calls"), "1");
}

TEST_F(RuntimeTest, StepsAddedWhileATaskRunsJoinItsNextRun) {
  LogCapture log;
  ASSERT_TRUE(runtime_
                  .RunString(R"(
    n = 0
    qbk.task('t').hook(function()
      n = n + 1
      qbk.task('t').hook(function() n = n + 100 end)
    end)
  )")
                  .ok());
  ASSERT_TRUE(runtime_.RunTask("t").ok());
  // The first run sets n to 1 and adds a step that must wait.
  EXPECT_EQ(Eval("out = n"), "1");
  ASSERT_TRUE(runtime_.RunTask("t").ok());
  // The second run makes n 2, adds another step, and then runs the one added before: 2 + 100 =
  // 102. If the newest step ran too, n would be 202.
  EXPECT_EQ(Eval("out = n"), "102");
}

// Hears the runtime's starts and ends, a line each.
struct RecordingObserver : RunObserver {
  // The chain goes from the outermost task to the one starting, such as "outer -> inner".
  void TaskStarted(const std::vector<std::string>& chain) override {
    events.push_back("task-start " + ChainText(chain));
  }
  void TaskEnded(const std::vector<std::string>& chain, const Status& s, int64_t nanos) override {
    events.push_back("task-end " + ChainText(chain) + " " + (s.ok() ? "ok" : s.message()));
    // The duration differs from run to run, so it is checked here and kept out of the event text,
    // which is compared exactly.
    EXPECT_GE(nanos, 0);
  }
  void StepStarted(const Step& step, const std::vector<std::string>& chain) override {
    events.push_back("step-start " + ChainText(chain) + " " + step.StartText());
  }
  void StepEnded(const Step& step, const std::vector<std::string>& chain,
                 const StepEnd& end) override {
    // The suffix " here" tells the step in which the failure arose from a run-task step that
    // merely passes on the failure of its nested task.
    events.push_back("step-end " + ChainText(chain) + " " + step.StartText() + " " +
                     OutcomeOf(end) + (end.failed_here ? " here" : ""));
  }
  std::vector<std::string> events;
};

// Observers hear every task and step start and end, nested tasks inside
// their run-task step; at debug level each step's duration follows it,
// before the failed step's position, and the run-task step's is not shown.
TEST_F(RuntimeTest, ObserversHearWhereTasksAndStepsStartAndEnd) {
  RecordingObserver observer;
  runtime_.AddObserver(&observer);
  ASSERT_TRUE(runtime_
                  .RunString(R"(
    qbk.task('inner').hook(function() end).hook(function() error('boom', 0) end)
    qbk.task('outer').hook(function() end).runTask('inner')
  )")
                  .ok());
  // Starts after the declarations, so the script's own line is not in it. The expected lines show
  // <t> in place of each measured time.
  LogCapture log(-3, /*with_durations=*/true);
  EXPECT_EQ(runtime_.RunTask("outer").message(), "runtime error: boom");
  EXPECT_EQ(
      observer.events,
      (Lines{"task-start outer", "step-start outer Run Hook", "step-end outer Run Hook ok",
             "step-start outer Invoke Task [inner]", "task-start outer -> inner",
             "step-start outer -> inner Run Hook", "step-end outer -> inner Run Hook ok",
             "step-start outer -> inner Run Hook", "step-end outer -> inner Run Hook failed here",
             "task-end outer -> inner runtime error: boom",
             "step-end outer Invoke Task [inner] failed", "task-end outer runtime error: boom"}));
  EXPECT_EQ(log.lines(),
            (Lines{"STEP Run Hook", "DEBU Step took <t>", "INFO Invoke Task [inner]",
                   "STEP Run Hook", "DEBU Step took <t>", "STEP Run Hook", "DEBU Step took <t>",
                   "WARN Failed step declared at (script):2 in task [outer -> inner]"}));
}

// At debug level a step's time is shown once for each step the summary
// counts: the steps inside a run-task step, never the run-task step again,
// but a run-task step that fails by itself, which counts.
TEST_F(RuntimeTest, EachCountedStepShowsItsTimeOnce) {
  ASSERT_TRUE(runtime_
                  .RunString(R"(
    qbk.task('inner').hook(function() end)
    qbk.task('outer').runTask('inner').hook(function() end)
    qbk.task('loop').runTask('loop')
  )")
                  .ok());
  // Task `loop` invokes itself, which is refused before any nested step runs. No inner step
  // accounts for the time, so the run-task step shows its own.
  struct Case {
    const char* task;
    Lines want;
  } cases[] = {
      {"outer",
       {"INFO Invoke Task [inner]", "STEP Run Hook", "DEBU Step took <t>", "STEP Run Hook",
        "DEBU Step took <t>"}},
      {"loop",
       {"INFO Invoke Task [loop]", "DEBU Step took <t>",
        "WARN Failed step declared at (script):4 in task [loop]"}},
  };
  for (const Case& c : cases) {
    // The status is dropped since `loop` fails and `outer` does not; the lines are what this test
    // compares.
    LogCapture log(-3, /*with_durations=*/true);
    (void)runtime_.RunTask(c.task);
    EXPECT_EQ(log.lines(), c.want) << c.task;
  }
}

// Leaves the request pending and returns normally to Lua, so the hook itself completes without an
// error.
int InterruptNative(lua_State*) {
  RequestInterrupt();
  return 0;
}

// An interruption that arrives as a step ends (it did its work and only
// finishes) stops the run there and counts for that step, whether it was
// the last one, one before another, or the last of a nested task.
TEST_F(RuntimeTest, AnInterruptionAsAStepEndsStopsTheRunThere) {
  struct Case {
    const char* name;
    const char* tasks;
    Lines want;
  } cases[] = {
      {"the last step",
       "qbk.task('t').hook(function() interrupt() end)",
       {"step-end t Run Hook interrupted here", "task-end t interrupted"}},
      {"a step before another",
       "qbk.task('t').hook(function() interrupt() end).hook(function() ran = 1 end)",
       {"step-end t Run Hook interrupted here", "task-end t interrupted"}},
      {"the last step of a nested task",
       "qbk.task('in').hook(function() interrupt() end) qbk.task('t').runTask('in')",
       {"step-end t -> in Run Hook interrupted here", "task-end t -> in interrupted",
        "step-end t Invoke Task [in] interrupted", "task-end t interrupted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingObserver observer;
    // A runtime for each case, because hook() appends: with a shared one, `t` would keep the steps
    // of earlier cases.
    Runtime runtime(StepKinds(), {}, ContextFor(&engine_, ".", &env_), &env_);
    lua_register(runtime.lua(), "interrupt", InterruptNative);
    runtime.AddObserver(&observer);
    ASSERT_TRUE(runtime.RunString(c.tasks).ok());
    LogCapture log;
    Status s = runtime.RunTask("t");
    // The request is not tied to a runtime and would stop the next case too, so it is withdrawn as
    // soon as the status is stored.
    ClearInterrupt();
    EXPECT_TRUE(s.IsInterrupted()) << s.message();
    Lines ends;
    for (const std::string& e : observer.events) {
      // rfind with position 0 can match at the start alone, which makes this a prefix test; the
      // start events are left out.
      if (e.rfind("step-end", 0) == 0 || e.rfind("task-end", 0) == 0) ends.push_back(e);
    }
    EXPECT_EQ(ends, c.want);
  }
}

int ThrowingNative(lua_State*) { throw std::runtime_error("native failure"); }

TEST_F(RuntimeTest, ExceptionsOfNativeFunctionsBecomeLuaErrors) {
  lua_State* L = runtime_.lua();
  // Guarded wraps the function so that its C++ exception is caught and raised again as a Lua
  // error, with what() as the message.
  lua_pushcfunction(L, Guarded<ThrowingNative>);
  lua_setglobal(L, "f");
  EXPECT_EQ(runtime_.RunString("f()").message(),
            "runtime error: [string \"f()\"]:1: native failure");
  // Called straight from pcall, the function has no Lua line as its caller, so the message carries
  // no position, unlike the one above.
  EXPECT_EQ(Eval("local ok, e = pcall(f); out = tostring(ok) .. ' ' .. e"), "false native failure");
}

TEST_F(RuntimeTest, IsUsingRemoteInstance) {
  struct Case {
    const char* endpoint;
    bool remote;
  } cases[] = {
      {"tcp://127.0.0.1:2375", true}, {"tcp:x", true},    {"unix:///var/run/docker.sock", false},
      {"https://h:1", false},         {"TCP://h", false}, {"h:2375", false},
  };
  for (const Case& c : cases) {
    FakeEngine engine(c.endpoint);
    FakeEnv env{{{"HOME", "/nonexistent"}}};
    Runtime runtime(StepKinds(), {}, &engine, ".", &env);
    EXPECT_EQ(runtime.isUsingRemoteInstance(), c.remote) << c.endpoint;
  }
}

}  // namespace
}  // namespace qbk
