// The cache of a wrap declared withCache(): the image a wrap made is reused
// while what goes into it is the same: the tree as it would be packed
// (names, kinds, modes, content, never times), the base image's ID, the
// place in the image (at) and the settings. The target's name is not part
// of the key: a hit names the image an earlier run made with the step's
// target, so its ID is the one that run made. Nothing here fails the step.
#ifndef QUILLBECK_STEPS_WRAP_CACHE_H_
#define QUILLBECK_STEPS_WRAP_CACHE_H_

#include <memory>
#include <string>

#include "context/step_context.h"
#include "steps/wrap_step.h"

namespace qbk {

class WrapCache {
 public:
  // For `step` about to wrap `source` (resolved, on this host).
  WrapCache(const asImage& step, StepContext& context, std::string source);

  // Whether an earlier run's image now stands for the step: tagged as
  // repo:tag. Logs "Cached: up to date" (the target already names it) or
  // "Cached: the image [ID] of an earlier run", else at debug level
  // "Cache miss: WHY".
  bool Skip(const std::string& repo, const std::string& tag);
  // What Skip would do, changing nothing, as a dry run shows it.
  std::string Verdict();
  // After the wrap succeeded: records the image it made.
  void Record();

 private:
  // The key of the tree and the base image as they are now; the listing
  // is kept in listed_ (when there is a store and `keep`).
  Status MakeKey(std::string* key, bool keep = true);
  // Keeps the last listing, when a file of it had to be read.
  void KeepListing();

  const asImage& step_;
  StepContext& context_;
  std::string source_;
  std::string listing_;  // where the listing of the source is kept
  std::unique_ptr<ListingWriter> listed_;
  bool read_files_ = false;
};

}  // namespace qbk

#endif  // QUILLBECK_STEPS_WRAP_CACHE_H_
