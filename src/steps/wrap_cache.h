// The cache of a wrap declared withCache(): the image a wrap made is reused
// while what would go into it is the same. The key is the digest of what
// was packed, taken from the packer's own headers and bytes as they were
// written (PackDigest: names, kinds, modes, owners, groups, link targets,
// capabilities, contents, never times), with the base image's ID and the
// step's description but for the fields named in KeyDescription. The
// image and its key therefore never disagree.
//
// Before packing, the same digest is predicted by a walk that packs
// nothing (predictPack), taking the files whose status is as the last
// walk of the source found them without reading them; an image is reused
// only under a key that a pack made. The target's name is not part of the
// key: a hit names the image an earlier run made with the step's target,
// so its ID is the one that run made. Nothing here fails the step.
#ifndef QUILLBECK_STEPS_WRAP_CACHE_H_
#define QUILLBECK_STEPS_WRAP_CACHE_H_

#include <memory>
#include <string>

#include "cache/cache_key.h"
#include "cache/pack_digest.h"
#include "context/step_context.h"
#include "steps/cache_decision.h"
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
  // What Skip would do, changing nothing, as a dry run shows it: Skip's own
  // decision (Decide).
  std::string Verdict();
  // What the wrap is to pack with, after Skip said no: it takes the digest
  // of what is packed. Owned here.
  PackWatcher* watcher();
  // After the local wrap succeeded, packed through watcher(): records the
  // image it made under the digest of what was packed.
  void Record();

  // The description the key covers: the step's but for the fields that do
  // not change the image (where the tree lies on this host, the base's
  // name, which its ID stands for, the target's name, the remote retry,
  // the cache itself).
  static StepDescription KeyDescription(const asImage& step);
  // The key of a wrap of `step` onto the base of ID `base_id` ("" for
  // none) that packs to `digest`; explained to `explain` when not null.
  static std::string Key(const asImage& step, const std::string& base_id, const std::string& digest,
                         CacheKey::Sink explain = nullptr);

 private:
  // The one decision of what is done with the wrap, the run's and the dry
  // run's: with `dry_run`, nothing is changed or pulled, and whether the
  // shared cache has the image is asked (a run pulls it and names it
  // repo:tag), and the steps before it may change its tree.
  CacheDecision Decide(bool dry_run, const std::string& repo, const std::string& tag);
  // Tells `d` in the step's report, for the target repo:tag.
  void Report(const CacheDecision& d, const std::string& repo, const std::string& tag);
  // The predicted key of the tree and the base image as they are now. With
  // `keep`, the listing the prediction made is kept for the next one when
  // a file of it had to be read.
  Status Predict(bool keep, std::string* key);

  const asImage& step_;
  StepContext& context_;
  std::string source_;
  std::string listing_;   // where the listing of the source is kept
  std::string base_id_;   // the base image's ID when the key was predicted
  std::string key_;       // the predicted key, once Decide made it
  std::string image_id_;  // the image Decide found (or the one recorded and gone)
  std::unique_ptr<ListingWriter> packed_listing_;
  std::unique_ptr<PackDigest> packed_;
};

}  // namespace qbk

#endif  // QUILLBECK_STEPS_WRAP_CACHE_H_
