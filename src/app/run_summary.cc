/*
 * Tallies steps as observer calls arrive and turns the tallies into the closing line on request.
 * Each counted step lands in exactly one counter, so the total is summed from them and cannot
 * drift from its parts.
 */
#include "app/run_summary.h"

#include "util/strings.h"

namespace qbk {

void RunSummary::TaskStarted(const std::vector<std::string>& chain) {
  // A longer chain, such as release then build, is a task begun inside another and stays out of
  // the list.
  if (chain.size() == 1) tasks_.push_back(chain.front());
}

void RunSummary::StepEnded(const Step& step, const std::vector<std::string>&, const StepEnd& end) {
  if (!CountsAsStep(step, end)) return;
  const std::string outcome = OutcomeOf(end);
  if (outcome == "ok") {
    ++ran_;
  } else if (outcome == "cached") {
    ++cached_;
  } else if (outcome == "failed" || outcome == "timeout") {
    ++failed_;
  } else if (outcome == "stopped") {
    ++stopped_;
  } else {
    // Takes every outcome not named above, so a newly added outcome word would be counted as
    // interrupted.
    ++interrupted_;
  }
}

std::string RunSummary::Text(int64_t nanos) const {
  std::string tasks;
  for (const std::string& task : tasks_) tasks += (tasks.empty() ? "" : ", ") + task;
  const int steps = ran_ + cached_ + failed_ + stopped_ + interrupted_;
  std::string text = StringPrintf("%s in %s: %d step%s, %d ran, %d cached, %d failed",
                                  tasks.c_str(), DurationText(nanos).c_str(), steps,
                                  steps == 1 ? "" : "s", ran_, cached_, failed_);
  if (stopped_ != 0) text += StringPrintf(", %d stopped", stopped_);
  if (interrupted_ != 0) text += StringPrintf(", %d interrupted", interrupted_);
  return text;
}

}  // namespace qbk
