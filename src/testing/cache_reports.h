// For tests: what the cache says of steps, in a run's reports and in a dry
// run's plan.
#ifndef QUILLBECK_TESTING_CACHE_REPORTS_H_
#define QUILLBECK_TESTING_CACHE_REPORTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "context/run_observer.h"

namespace qbk {

// What the cache told of each step of a run in its report (StepReport::
// cache and cache_reason), as "WORD: REASON", in order.
class CacheReports : public RunObserver {
 public:
  void TaskStarted(const std::vector<std::string>&) override {}
  void TaskEnded(const std::vector<std::string>&, const Status&, int64_t) override {}
  void StepStarted(const Step&, const std::vector<std::string>&) override {}
  void StepEnded(const Step&, const std::vector<std::string>&, const StepEnd& end) override {
    if (!end.report.cache.empty())
      told.push_back(end.report.cache + ": " + end.report.cache_reason);
  }

  std::vector<std::string> told;
};

// The cache's verdict on the first step of a dry run's `plan`, as the line
// "STEP (VERDICT)" shows it; "" when it shows none.
inline std::string FirstVerdict(const std::string& plan) {
  const size_t open = plan.find(" (");
  const size_t end = plan.find('\n', open);
  if (open == std::string::npos || end == std::string::npos || plan[end - 1] != ')') return "";
  return plan.substr(open + 2, end - 1 - open - 2);
}

}  // namespace qbk

#endif  // QUILLBECK_TESTING_CACHE_REPORTS_H_
