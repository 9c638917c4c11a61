// What the cache does with a cached step, decided once for the run, the dry
// run and the reports alike: the run takes the decision, the dry run shows
// it, and the step's report tells it, so that they never disagree. Only
// what no dry run can know (a damaged entry, a pull of the step's image or
// of a shared entry) is found by the run alone.
#ifndef QUILLBECK_STEPS_CACHE_DECISION_H_
#define QUILLBECK_STEPS_CACHE_DECISION_H_

#include <string>
#include <utility>

#include "context/tiered_storage.h"

namespace qbk {

struct CacheDecision {
  enum class Outcome {
    kOff,          // the cache is not used for the step: it runs
    kNotCached,    // the step cannot be cached as declared: it runs
    kKeyFailed,    // its key could not be made: it runs
    kNoImage,      // its image is not in the engine: it runs (a dry run: may)
    kInterrupted,  // the run was interrupted
    kMayRun,       // a dry run cannot tell before the steps before it ran
    kUpToDate,     // it is skipped as it is
    kRestore,      // its result is restored from `from`, then it is skipped
    kRun,          // a miss: it runs
  };
  CacheDecision() = default;
  CacheDecision(Outcome outcome, std::string why) : outcome(outcome), why(std::move(why)) {}

  Outcome outcome = Outcome::kRun;
  Tier from = Tier::kNone;  // kRestore: where its result is
  std::string why;          // why it runs or may run, or why the cache is not used
};

}  // namespace qbk

#endif  // QUILLBECK_STEPS_CACHE_DECISION_H_
