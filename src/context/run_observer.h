// What watches a run from outside: the closing summary, the event stream and
// the JUnit report. The script runtime tells each observer where tasks and
// steps start and end, in that order, on the main thread.
#ifndef QUILLBECK_CONTEXT_RUN_OBSERVER_H_
#define QUILLBECK_CONTEXT_RUN_OBSERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "context/step.h"
#include "context/step_context.h"
#include "util/status.h"

namespace qbk {

// How a step ended, as its reports show it.
struct StepEnd {
  // OK, the step's error, or Interrupted.
  Status status;
  // From before its start line to its end, on the steady clock.
  int64_t nanos = 0;
  // Whether the error began in this step: false for a run-task step whose
  // task's own step failed, which is reported where it failed.
  bool failed_here = false;
  // What the step told of itself.
  StepReport report;
  // In a branch of a parallel group: the branch ("gcc", "outer/inner" for
  // a group inside a branch), and whether the step was stopped because
  // another branch failed.
  std::string branch;
  bool stopped = false;
};

// How a parallel group ended, as its reports show it.
struct GroupEnd {
  // OK, or the error of the first branch that failed.
  Status status;
  int64_t nanos = 0;
  // How long steps of two or more branches ran at once.
  int64_t side_by_side_nanos = 0;
  // The branches that failed, and those stopped because another failed,
  // in the order given.
  std::vector<std::string> failed;
  std::vector<std::string> stopped;
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Whether a failed step's report should keep the last lines of its
  // output (StepReport::last_lines).
  virtual bool WantsOutput() const { return false; }
  // `chain` is the tasks being run, outermost first; its last is the task
  // that starts or ends, or that holds the step.
  virtual void TaskStarted(const std::vector<std::string>& chain) = 0;
  virtual void TaskEnded(const std::vector<std::string>& chain, const Status& status,
                         int64_t nanos) = 0;
  virtual void StepStarted(const Step& step, const std::vector<std::string>& chain) = 0;
  virtual void StepEnded(const Step& step, const std::vector<std::string>& chain,
                         const StepEnd& end) = 0;
  // A parallel group `step` of the task `chain` starts its branches, and
  // ends once all have. Between the two, the branches' tasks and steps
  // start and end in any order among them; their chains go on from
  // `chain`. The calls come one at a time, from any thread.
  virtual void GroupStarted(const Step& step, const std::vector<std::string>& chain,
                            const std::vector<std::string>& branches) {
    (void)step, (void)chain, (void)branches;
  }
  virtual void GroupEnded(const Step& step, const std::vector<std::string>& chain,
                          const GroupEnd& end) {
    (void)step, (void)chain, (void)end;
  }
};

// A step's outcome word: "ok", "cached" (a cache verdict that skipped it),
// "failed", "timeout" (it failed past its time limit), "stopped" (another
// branch of its group failed) or "interrupted".
std::string OutcomeOf(const StepEnd& end);

// Whether a step's end counts as one step of the run: every kind but a
// run-task step or a group, which stand for the steps of their tasks; one
// that failed by itself (a task no code declared, a cycle) counts.
bool CountsAsStep(const Step& step, const StepEnd& end);

// The start of the failure report's line on `step`: "Failed step declared
// at FILE:LINE" ("an unknown place" when not known), "Failed step [NAME]
// declared at FILE:LINE" for a named step.
std::string FailedStepText(const Step& step);

// The chain as the log writes it: "OUTER -> INNER".
std::string ChainText(const std::vector<std::string>& chain);

// A duration for people: "0.52 s" below ten seconds, "12.3 s" above.
std::string DurationText(int64_t nanos);

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_RUN_OBSERVER_H_
