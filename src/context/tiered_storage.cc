/*
 * Looks for cached entries and images in the local store first and then in a shared cache, and
 * sends local ones to the latter. Calls to the shared cache for entries go through EachWay, which
 * tries its ways in order; fetching and pushing images goes through `images_`. The state the calls
 * share is `warned_`: once Failed sets it, shared() is false and later calls stay local. Has and
 * HasImage return a failure without setting it.
 */
#include "context/tiered_storage.h"

#include <algorithm>

#include "log/qlog.h"

namespace qbk {

// Without a shared cache the list of ways is empty, which alone makes shared() false. With one,
// the direct way comes before the engine.
TieredStorage::TieredStorage(CacheStore* local, EngineClient* client, SharedCache* shared)
    : TieredStorage(local, client, shared != nullptr ? shared->repo() : "",
                    shared != nullptr
                        ? std::vector<EntryStorage*>{shared->direct(), shared->engine()}
                        : std::vector<EntryStorage*>{},
                    shared != nullptr ? shared->engine() : nullptr) {}

std::string TieredStorage::Name(Tier tier) const {
  return tier == Tier::kShared ? "the shared cache [" + repo() + "]" : "the local cache";
}

// Moves on only when a call fails and leaves its way unreachable; a failure of a way still
// reachable is the answer. When no way is left the result is OK with the caller's outputs
// untouched, so callers set them beforehand, as SharedHas does with kUnknown.
Status TieredStorage::EachWay(const std::function<Status(EntryStorage*)>& call) {
  for (EntryStorage* way : ways_) {
    if (!way->reachable()) continue;
    Status s = call(way);
    if (s.ok() || s.IsInterrupted() || way->reachable()) return s;
  }
  return Status::OK();
}

Status TieredStorage::SharedHas(const std::string& key, Presence* presence) {
  *presence = Presence::kUnknown;
  return EachWay([&](EntryStorage* way) { return way->Has(key, presence); });
}

Status TieredStorage::Has(const std::string& key, Tier* where, bool* known) {
  *where = Tier::kNone;
  *known = true;
  Presence presence = Presence::kMissing;
  Status s = local_->Has(key, &presence);
  if (s.ok() && presence == Presence::kThere) {
    *where = Tier::kLocal;
    return s;
  }
  if (!s.ok() || !shared()) return s;
  s = SharedHas(key, &presence);
  if (s.ok() && presence == Presence::kThere) *where = Tier::kShared;
  *known = s.ok() && presence != Presence::kUnknown;
  return s;
}

Status TieredStorage::Get(const std::string& key, Tier* from, const StepLog& log) {
  *from = Tier::kNone;
  bool found = false;
  Status s = local_->Get(key, &found);
  // A failure of the local store ends the search too; the shared cache is asked only after a plain
  // miss.
  if (!s.ok() || found) {
    if (found) *from = Tier::kLocal;
    return s;
  }
  if (!shared()) return s;
  s = EachWay([&](EntryStorage* way) { return way->Get(key, &found); });
  if (!s.ok()) {
    Failed(s, log);
    return s;
  }
  if (found) *from = Tier::kShared;
  return s;
}

Status TieredStorage::Put(const std::vector<std::string>& keys, bool only_missing,
                          const StepLog& log) {
  // shared() is tested again for each key, since a failure in another thread may have given up the
  // shared cache meanwhile.
  for (size_t i = 0; i < keys.size() && shared(); ++i) {
    const std::string& key = keys[i];
    // Skips a key already seen at a lower index: of {"a", "", "a"} only the first is sent.
    if (key.empty() || std::find(keys.begin(), keys.begin() + i, key) != keys.begin() + i) {
      continue;
    }
    Status s;
    if (only_missing) {
      Presence presence = Presence::kUnknown;
      s = SharedHas(key, &presence);
      // An unknown presence counts as a reason not to send; only a definite kMissing leads to a
      // Put.
      if (s.ok() && presence != Presence::kMissing) continue;
    }
    bool sent = false;
    if (s.ok()) s = EachWay([&](EntryStorage* way) { return way->Put(key, log.debug(), &sent); });
    if (!s.ok()) {
      Failed(s, log);
      return s;
    }
    if (sent) log.debug().Logf("Cache: sent [%s] to [%s]", key.c_str(), repo().c_str());
  }
  return Status::OK();
}

// `*id` is set even when the result is false, which is how callers learn of a recorded image the
// engine no longer has. The engine must answer with that same ID for it to count.
bool TieredStorage::LocalImage(const std::string& key, std::string* id) const {
  *id = local_->LoadImage(key);
  std::string found;
  return !id->empty() && client_->ImageID(*id, &found).ok() && found == *id;
}

Status TieredStorage::HasImage(const std::string& key, Tier* where, bool* known, std::string* id) {
  *where = Tier::kNone;
  *known = true;
  if (LocalImage(key, id)) {
    *where = Tier::kLocal;
    return Status::OK();
  }
  if (!shared() || images_ == nullptr) return Status::OK();
  Presence presence = Presence::kUnknown;
  Status s = SharedHas(key, &presence);
  if (s.ok() && presence == Presence::kThere) {
    *where = Tier::kShared;
    // The ID recorded locally does not describe the image found in the shared cache.
    id->clear();
  }
  *known = s.ok() && presence != Presence::kUnknown;
  return s;
}

Status TieredStorage::GetImage(const std::string& key, const std::string& repo,
                               const std::string& tag, std::string* id, Tier* from,
                               const StepLog& log) {
  *from = Tier::kNone;
  if (LocalImage(key, id)) {
    *from = Tier::kLocal;
    return Status::OK();
  }
  if (!shared() || images_ == nullptr) return Status::OK();
  // Kept apart from `*id`, so that a miss or a failure leaves the locally recorded ID there.
  std::string fetched;
  Status s = images_->FetchImage(key, repo, tag, &fetched);
  if (!s.ok()) {
    Failed(s, log);
    return s;
  }
  if (fetched.empty()) return s;
  *id = fetched;
  *from = Tier::kShared;
  (void)local_->SaveImage(key, fetched);  // kept or not, the image is there now
  return s;
}

Status TieredStorage::PutImage(const std::string& image_id, const std::string& key,
                               bool only_missing, const StepLog& log) {
  if (!shared() || images_ == nullptr) return Status::OK();
  Status s;
  // Without `only_missing` the image is pushed with no question asked first.
  if (only_missing) {
    Presence presence = Presence::kUnknown;
    s = SharedHas(key, &presence);
    if (s.ok() && presence != Presence::kMissing) return s;
  }
  if (s.ok()) s = images_->PushImage(image_id, key);
  if (!s.ok()) {
    Failed(s, log);
    return s;
  }
  log.debug().Logf("Cache: sent [%s] to [%s]", key.c_str(), repo().c_str());
  return s;
}

void TieredStorage::Failed(const Status& s, const StepLog& log) {
  // An interruption is tested first, so it never gives up the shared cache. The exchange returns
  // the old value, so of several threads failing together just one logs.
  if (s.IsInterrupted() || warned_.exchange(true)) return;
  log.warn().Logf("Cache: the registry [%s] cannot be used, and the build goes on without it: %s",
                  repo().c_str(), s.message().c_str());
}

}  // namespace qbk
