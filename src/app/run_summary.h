// The closing summary of a run: which tasks ran, how long the run took, and
// how many steps ran, were cached or failed.
#ifndef QUILLBECK_APP_RUN_SUMMARY_H_
#define QUILLBECK_APP_RUN_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "context/run_observer.h"

namespace qbk {

class RunSummary : public RunObserver {
 public:
  void TaskStarted(const std::vector<std::string>& chain) override;
  void TaskEnded(const std::vector<std::string>&, const Status&, int64_t) override {}
  void StepStarted(const Step&, const std::vector<std::string>&) override {}
  void StepEnded(const Step& step, const std::vector<std::string>& chain,
                 const StepEnd& end) override;

  // Whether a task began.
  bool ran_tasks() const { return !tasks_.empty(); }
  // The line after "Summary: " for a run of `nanos`: "build, test in
  // 6.12 s: 4 steps, 2 ran, 1 cached, 1 failed", then ", N stopped" when
  // some were stopped because another branch of their parallel group
  // failed, and ", N interrupted" when some were interrupted. The steps of
  // every branch count.
  std::string Text(int64_t nanos) const;

 private:
  std::vector<std::string> tasks_;  // the tasks of the command line begun
  int ran_ = 0;
  int cached_ = 0;
  int failed_ = 0;
  int stopped_ = 0;
  int interrupted_ = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_APP_RUN_SUMMARY_H_
