/*
 * Turns what a step's end recorded into the words, counts and text fragments that reports of a run
 * share; every function here depends on its arguments alone and keeps no state.
 */
#include "context/run_observer.h"

#include "util/strings.h"

namespace qbk {

// The order of the tests matters: a stopped step is "stopped" whatever its status, and an error
// outranks a cache verdict.
std::string OutcomeOf(const StepEnd& end) {
  if (end.stopped) return "stopped";
  if (end.status.IsInterrupted()) return "interrupted";
  if (!end.status.ok()) return end.report.timed_out ? "timeout" : "failed";
  const std::string& cache = end.report.cache;
  if (cache == "up to date" || cache == "restored") return "cached";
  return "ok";
}

bool CountsAsStep(const Step& step, const StepEnd& end) {
  if (step.TasksRun().empty()) return true;
  // A run-task step whose inner step failed has failed_here false, so that failure is not counted
  // twice.
  return !end.status.ok() && end.failed_here;
}

std::string FailedStepText(const Step& step) {
  return std::string("Failed step ") + (step.Name.empty() ? "" : "[" + step.Name + "] ") +
         "declared at " + (step.DeclaredAt.empty() ? "an unknown place" : step.DeclaredAt);
}

std::string ChainText(const std::vector<std::string>& chain) {
  std::string text;
  for (const std::string& task : chain) text += (text.empty() ? "" : " -> ") + task;
  return text;
}

std::string DurationText(int64_t nanos) {
  const double seconds = static_cast<double>(nanos) / 1e9;
  // The unrounded value picks the format, so 9.996 s prints as "10.00 s".
  return StringPrintf(seconds < 10 ? "%.2f s" : "%.1f s", seconds);
}

}  // namespace qbk
