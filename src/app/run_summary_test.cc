/*
 * Feeds RunSummary hand-built step endings and compares the whole summary text, so wording, order
 * and counts are checked together. The endings are built once and shared by the table's cases
 * through pointers, while each case gets a fresh summary. A second test pins how durations are
 * rounded.
 */
#include "app/run_summary.h"

#include <gtest/gtest.h>

#include "testing/fake_step.h"

namespace qbk {
namespace {

TEST(RunSummaryTest, CountsTheStepsOfTheTasksOfTheCommandLine) {
  const FakeStep run("run", ""), hook("hook", ""), run_task("runTask", "");
  StepEnd ok;
  StepEnd cached;
  cached.report.cache = "restored";
  StepEnd failed;
  failed.status = Status::Error("x");
  failed.failed_here = true;
  // Same error as failed, but not raised by the step itself. Ending run_task this way adds nothing
  // to the counts, which is why the first release case ends three steps yet expects 2.
  StepEnd passed_on = failed;
  passed_on.failed_here = false;
  StepEnd interrupted;
  interrupted.status = Status::Interrupted();
  // A step of a branch of a parallel group stopped because another branch
  // failed.
  StepEnd stopped = interrupted;
  // The status stays Interrupted, so it alone cannot tell this ending from the interrupted one;
  // the fields set here do.
  stopped.branch = "clang";
  stopped.stopped = true;
  StepEnd in_branch = ok;
  in_branch.branch = "gcc";
  struct Ended {
    const Step* step;
    const StepEnd* end;
  };
  struct Case {
    std::vector<std::vector<std::string>> tasks;  // chains started, in order
    std::vector<Ended> steps;
    std::string want;
  } cases[] = {
      {{{"build"}}, {}, "build in 1.50 s: 0 steps, 0 ran, 0 cached, 0 failed"},
      {{{"build"}, {"test"}},
       {{&run, &ok}, {&hook, &ok}, {&run, &cached}},
       "build, test in 1.50 s: 3 steps, 2 ran, 1 cached, 0 failed"},
      // A run-task step stands for its task's steps, unless it failed by
      // itself.
      {{{"release"}, {"release", "build"}},
       {{&run, &ok}, {&run, &failed}, {&run_task, &passed_on}},
       "release in 1.50 s: 2 steps, 1 ran, 0 cached, 1 failed"},
      {{{"release"}},
       {{&run_task, &failed}},
       "release in 1.50 s: 1 step, 0 ran, 0 cached, 1 failed"},
      {{{"release"}},
       {{&run, &interrupted}},
       "release in 1.50 s: 1 step, 0 ran, 0 cached, 0 failed, 1 interrupted"},
      // The steps of every branch count; a stopped one in its own word.
      {{{"ci"}, {"ci", "gcc"}, {"ci", "clang"}, {"ci", "lint"}},
       {{&run, &in_branch}, {&run, &failed}, {&run, &stopped}, {&run, &stopped}},
       "ci in 1.50 s: 4 steps, 1 ran, 0 cached, 1 failed, 2 stopped"},
      {{{"ci"}, {"ci", "gcc"}},
       {{&run, &stopped}, {&run, &interrupted}},
       "ci in 1.50 s: 2 steps, 0 ran, 0 cached, 0 failed, 1 stopped, 1 interrupted"},
  };
  for (const Case& c : cases) {
    RunSummary summary;
    EXPECT_FALSE(summary.ran_tasks());
    for (const auto& chain : c.tasks) summary.TaskStarted(chain);
    // Every step is given the last chain, even one meant for another branch. StepEnded ignores
    // that argument, so the counts are unaffected.
    for (const Ended& e : c.steps) summary.StepEnded(*e.step, c.tasks.back(), *e.end);
    EXPECT_TRUE(summary.ran_tasks());
    EXPECT_EQ(summary.Text(1500000000), c.want);
  }
}

TEST(RunSummaryTest, DurationsReadAsSeconds) {
  // Durations show two decimals below ten seconds and one at 12.345 s. The 9.994 s case sits just
  // under the point where two decimals would round up to 10.00.
  EXPECT_EQ(DurationText(0), "0.00 s");
  EXPECT_EQ(DurationText(9994000000), "9.99 s");
  EXPECT_EQ(DurationText(12345000000), "12.3 s");
}

}  // namespace
}  // namespace qbk
