#include "declare/runtask_step.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/log_capture.h"
#include "testing/script_test_util.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class RuntaskStepTest : public ScriptTest {
 protected:
  Lines Run(const std::string& script, const std::string& task, Status* result) {
    Status s = runtime_.RunString(script);
    EXPECT_TRUE(s.ok()) << s.message();
    LogCapture log;
    *result = runtime_.RunTask(task);
    return log.lines();
  }
};

TEST_F(RuntaskStepTest, RunsATaskDeclaredLater) {
  Status s;
  Lines lines = Run(R"(
    qbk.task('all').runTask('build').hook(function() end)
    qbk.task('build').hook(function() end).hook(function() end)
  )",
                    "all", &s);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(lines,
            (Lines{"INFO Invoke Task [build]", "STEP Run Hook", "STEP Run Hook", "STEP Run Hook"}));
}

// A declared task without steps only warns, and the task goes on; one that
// no code declared fails the step, naming the closest declared task.
TEST_F(RuntaskStepTest, SteplessTaskWarnsAndTheTaskGoesOn) {
  Status s;
  Lines lines =
      Run("qbk.task('nothing') qbk.task(7) "
          "qbk.task('all').runTask('nothing').runTask(7).hook(function() end)",
          "all", &s);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(lines,
            (Lines{"INFO Invoke Task [nothing]", "WARN Invoked Stepless Task [nothing]",
                   "INFO Invoke Task [7]", "WARN Invoked Stepless Task [7]", "STEP Run Hook"}));
}

TEST_F(RuntaskStepTest, AnUndeclaredTaskFailsTheStep) {
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"tset", "No task [tset] is declared; did you mean [test]?"},
      {"deploy", "No task [deploy] is declared"},
  };
  for (const Case& c : cases) {
    Status s;
    const std::string release = std::string("release-") + c.id;
    Lines lines = Run("qbk.task('test').hook(function() end) qbk.task('" + release +
                          "').runTask('" + c.id + "').hook(function() end)",
                      release, &s);
    EXPECT_EQ(s.message(), c.error) << c.id;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("INFO Invoke Task [") + c.id + "]") << c.id;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "STEP Run Hook"), 0) << c.id;
  }
}

TEST_F(RuntaskStepTest, FailureOfTheInvokedTaskPropagatesUnchanged) {
  Status s;
  Lines lines = Run(R"(
    qbk.task('all').runTask('bad').hook(function() error('never') end)
    qbk.task('bad').hook(function() error('inner', 0) end)
  )",
                    "all", &s);
  EXPECT_EQ(s.message(), "runtime error: inner");
  // The position of the failing step is told once, with the chain of tasks.
  EXPECT_EQ(lines, (Lines{"INFO Invoke Task [bad]", "STEP Run Hook",
                          "WARN Failed step declared at (script):3 in task [all -> bad]"}));
}

TEST_F(RuntaskStepTest, CyclesEndTheRunWithAnError) {
  struct Case {
    const char* script;
    const char* task;
    const char* want;
  } cases[] = {
      {"qbk.task('self').runTask('self')", "self", "Cyclic task invocation [self -> self]"},
      {"qbk.task('a').runTask('b'); qbk.task('b').runTask('c'); qbk.task('c').runTask('a')", "a",
       "Cyclic task invocation [a -> b -> c -> a]"},
      {"qbk.task('x').runTask('y'); qbk.task('y').runTask('z'); qbk.task('z').runTask('y')", "x",
       "Cyclic task invocation [y -> z -> y]"},
  };
  for (const Case& c : cases) {
    Status s;
    Run(c.script, c.task, &s);
    EXPECT_EQ(s.message(), c.want) << c.script;
  }
}

TEST_F(RuntaskStepTest, ATaskMayRunTwiceInSequence) {
  Status s;
  Lines lines = Run(R"(
    n = 0
    qbk.task('twice').runTask('once').runTask('once')
    qbk.task('once').hook(function() n = n + 1 end)
  )",
                    "twice", &s);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(lines.size(), 4u);
}

// A chain of tasks deeper than any build fails with an error, never by
// running out of stack; one within the bound runs.
TEST_F(RuntaskStepTest, DeepChainsEndWithAnError) {
  struct Case {
    size_t depth;  // tasks in the chain
    const char* error;
  } cases[] = {
      {Runtime::kMaxTaskDepth, ""},
      {Runtime::kMaxTaskDepth + 1,
       "Tasks nested deeper than 2000 levels, from task [t1] to [t2001]"},
      {40000, "Tasks nested deeper than 2000 levels, from task [t1] to [t2001]"},
  };
  for (const Case& c : cases) {
    Status s = runtime_.RunString("for i = 1, " + std::to_string(c.depth - 1) +
                                  " do qbk.task('t' .. i).runTask('t' .. (i + 1)) end\n"
                                  "qbk.task('t" +
                                  std::to_string(c.depth) + "').hook(function() end)");
    ASSERT_TRUE(s.ok()) << s.message();
    LogCapture log(0);  // warnings only
    s = runtime_.RunTask("t1");
    EXPECT_EQ(s.message(), c.error) << c.depth;
    if (*c.error == '\0') continue;
    // The chain in the failure report shows its two ends.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0],
        "WARN Failed step declared at (script):1 in task [t1 -> t2 -> t3 -> t4 -> t5 -> t6 -> "
        "t7 -> t8 -> t9 -> t10 -> ... (1980 more) -> t1991 -> t1992 -> t1993 -> t1994 -> "
        "t1995 -> t1996 -> t1997 -> t1998 -> t1999 -> t2000]");
  }
}

}  // namespace
}  // namespace qbk
