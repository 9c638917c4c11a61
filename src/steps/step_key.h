// What a cached step puts into its key (cache/cache_key.h): the ID of the
// image it starts from and every field of its description but those its
// kind names as left out, so that a field a kind gains is in the key unless
// someone leaves it out by name. The tree it reads follows (AddTree).
#ifndef QUILLBECK_STEPS_STEP_KEY_H_
#define QUILLBECK_STEPS_STEP_KEY_H_

#include <string>
#include <vector>

#include "cache/cache_key.h"
#include "cache/tree_listing.h"
#include "context/step_description.h"
#include "log/qlog.h"

namespace qbk {

// Adds to `key` the image ID `image_id` ("" for none) and each field of `d`
// not named in `left_out`, in order. Explained, an environment's values are
// never shown.
void AddStep(CacheKey* key, const std::string& image_id, const StepDescription& d,
             const std::vector<std::string>& left_out);

// Makes `pass` explain each entry it lists to `key` when it explains
// ("input PATH: STATE META", META being the owner and extended
// attributes).
void ExplainEntries(CacheKey* key, ListingPass* pass);

// Adds the digest of the tree a pass listed, under `name`.
void AddTree(CacheKey* key, const char* name, const ListingPass& pass);

// Ends `key`, and shows it last ("Cache key: = KEY") when it explains.
std::string FinishKey(CacheKey* key);

// The sink that shows a key's inputs in the log, as "Cache key: LINE"
// through `info`, LINE as ForLog shows it, when `on`; else none.
CacheKey::Sink KeyLog(bool on, const Logger& info);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_STEP_KEY_H_
