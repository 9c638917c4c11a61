#include "steps/wrap_cache.h"

#include "cache/sha256.h"
#include "log/qlog.h"
#include "steps/step_key.h"
#include "util/paths.h"

namespace qbk {
namespace {

// The fields of a wrap's description that do not change its image.
const char* const kNotInKey[] = {"SourceDir", "ParentImage", "NewRepositoryName",
                                 "ForbidRemoteRetry", "Cached"};

}  // namespace

WrapCache::WrapCache(const asImage& step, StepContext& context, std::string source)
    : step_(step), context_(context), source_(std::move(source)) {
  if (context.cache != nullptr) listing_ = context.cache->ListingPath(Sha256Hex(source_) + ".wrap");
}

StepDescription WrapCache::KeyDescription(const asImage& step) {
  return step.Describe().Without(kNotInKey);
}

std::string WrapCache::Key(const asImage& step, const std::string& base_id,
                           const std::string& digest, CacheKey::Sink explain) {
  CacheKey key("wrap", std::move(explain));
  AddStep(&key, base_id, KeyDescription(step), {});
  key.Add("packed", digest);
  return FinishKey(&key);
}

Status WrapCache::Predict(bool keep, std::string* key) {
  base_id_.clear();
  if (!step_.ParentImage.empty()) {
    Status s = context_.client->ImageID(step_.ParentImage, &base_id_);
    if (!s.ok()) return s;
  }
  ListingReader known(listing_);
  std::unique_ptr<ListingWriter> next;
  if (keep && !listing_.empty()) next = std::make_unique<ListingWriter>(listing_);
  PackDigest digest(&known, next.get());
  if (context_.explain_cache) {
    digest.each = [explain = KeyLog(true)](const std::string& name, const std::string& state) {
      explain("packed " + name + ": " + state);
    };
  }
  PackOptions options = step_.PackingOptions();
  options.watcher = &digest;
  Status s = predictPack(source_, step_.TargetDir, options);
  if (!s.ok()) return s;
  *key = Key(step_, base_id_, digest.Finish(), KeyLog(context_.explain_cache));
  if (next != nullptr && digest.read_files()) (void)next->Commit();  // a speed-up only
  return Status::OK();
}

PackWatcher* WrapCache::watcher() {
  if (context_.cache == nullptr) return nullptr;
  if (!listing_.empty()) packed_listing_ = std::make_unique<ListingWriter>(listing_);
  packed_ = std::make_unique<PackDigest>(nullptr, packed_listing_.get());
  return packed_.get();
}

std::string WrapCache::Verdict() {
  if (context_.cache == nullptr) return "runs: the cache is off";
  if (!context_.cache_read) return "runs: caching is off for this run (--no-cache)";
  // What it packs is what the steps before it leave.
  if (context_.earlier_change_anywhere || !context_.earlier_changes.empty()) {
    return "may run: an earlier step runs";
  }
  std::string key;
  Status s = Predict(/*keep=*/false, &key);
  if (!s.ok()) return "runs: " + s.message();
  std::string id;
  Tier where = Tier::kNone;
  bool known = true;
  if (context_.storage->HasImage(key, &where, &known, &id).ok()) {
    if (where == Tier::kLocal)
      return "cached: the image [" + id.substr(0, 19) + "] of an earlier run";
    if (where == Tier::kShared) return "cached: the image of " + context_.storage->Name(where);
  }
  return "runs: no earlier wrap of the same tree, base image and settings";
}

bool WrapCache::Skip(const std::string& repo, const std::string& tag) {
  if (context_.cache == nullptr) {
    Info.Logf("Cache off: there is no place for the cache (neither XDG_CACHE_HOME nor HOME)");
    return false;
  }
  context_.cache->MakeListingFolder();  // for the listing Predict keeps
  if (!context_.cache_read) {
    Debug.Logf("Cache miss: caching is off for this run (--no-cache)");
    context_.report.cache = "miss";
    return false;
  }
  std::string key;
  Status s = Predict(/*keep=*/true, &key);
  if (s.IsInterrupted()) return false;  // the step sees it too
  if (s.IsNoSuchImage()) {
    Debug.Logf("Cache miss: the image [%s] is not in the engine", step_.ParentImage.c_str());
    return false;
  }
  if (!s.ok()) {
    Warn.Logf("Cache off for this step: %s", s.message().c_str());
    return false;
  }
  std::string id;
  Tier from = Tier::kNone;
  s = context_.storage->GetImage(key, repo, tag, &id, &from);
  if (from == Tier::kShared) {
    Info.Logf("Cached: the image [%s] from the shared cache [%s]", id.substr(0, 19).c_str(),
              context_.storage->repo().c_str());
    context_.report.cache = "restored";
    context_.report.cache_reason = "from the shared cache";
    context_.report.image = repo + ":" + tag;
    context_.report.image_id = id;
    return true;
  }
  const bool here = from == Tier::kLocal;
  if (!here) {
    const char* why = id.empty() ? "no earlier wrap of the same tree, base image and settings"
                                 : "the image of the earlier wrap is no longer in the engine";
    Debug.Logf("Cache miss: %s", why);
    context_.report.cache = "miss";
    context_.report.cache_reason = why;
    return false;
  }
  std::string named;
  const bool named_already = context_.client->ImageID(repo + ":" + tag, &named).ok() && named == id;
  if (!named_already) {
    s = context_.client->TagImage(id, repo, tag);
    if (!s.ok()) {
      Warn.Logf("Cache: the image of an earlier run could not be tagged: %s; the step runs",
                s.message().c_str());
      return false;
    }
  }
  Info.Logf(named_already ? "Cached: up to date" : "Cached: the image [%s] of an earlier run",
            id.substr(0, 19).c_str());
  context_.report.cache = named_already ? "up to date" : "restored";
  context_.report.image = repo + ":" + tag;
  context_.report.image_id = id;
  // A registry new to the image gets it; a failure was warned about.
  (void)context_.storage->PutImage(id, key, true);
  return true;
}

void WrapCache::Record() {
  if (context_.cache == nullptr || packed_ == nullptr || context_.report.image_id.empty()) return;
  // The base the wrap was made on is the one the key names only if its
  // name still means the image it meant before.
  std::string base_id;
  if (!step_.ParentImage.empty() && (!context_.client->ImageID(step_.ParentImage, &base_id).ok() ||
                                     (!base_id_.empty() && base_id != base_id_))) {
    return;
  }
  const std::string key = Key(step_, base_id, packed_->Finish());
  Status s = context_.cache->SaveImage(key, context_.report.image_id);
  if (!s.ok()) {
    Warn.Logf("Cache: the wrap's image was not recorded: %s", s.message().c_str());
    return;
  }
  if (packed_listing_ != nullptr) (void)packed_listing_->Commit();         // a speed-up only
  (void)context_.storage->PutImage(context_.report.image_id, key, false);  // warned
}

}  // namespace qbk
