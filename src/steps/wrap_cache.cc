/*
 * Decides whether the image of an earlier wrap can stand for the step, and records the image of a
 * wrap that did run. Skip and Verdict both go through Decide, which has Predict compute a key from
 * a walk of the source and then asks the storage for an image under it. When Skip says no, the
 * wrap packs through watcher(), and Record saves the new image under a key made from what was
 * really packed. The calls must come in that order on one object, since Record relies on the base
 * ID that Predict left and on the digest that watcher() created.
 */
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

// Keeps references to the step and the context, so both must outlive this object.
WrapCache::WrapCache(const asImage& step, StepContext& context, std::string source)
    : step_(step), context_(context), source_(std::move(source)) {
  // Hashes the member, because the parameter has been moved from. Each source path gets its own
  // listing file; without a cache listing_ stays empty, and no listing is written.
  if (context.cache != nullptr) listing_ = context.cache->ListingPath(Sha256Hex(source_) + ".wrap");
}

StepDescription WrapCache::KeyDescription(const asImage& step) {
  return step.Describe().Without(kNotInKey);
}

// Predict and Record both build their keys here, so a predicted key can equal a recorded one.
// Whatever is added here changes the keys, and images recorded before are then no longer found.
std::string WrapCache::Key(const asImage& step, const std::string& base_id,
                           const std::string& digest, CacheKey::Sink explain) {
  CacheKey key("wrap", std::move(explain));
  AddStep(&key, base_id, KeyDescription(step), {});
  key.Add("packed", digest);
  return FinishKey(&key);
}

// Sets *key only on success. An error from the engine or the walk is returned as it is, so that
// Decide can tell an interruption and a missing base image from other failures.
Status WrapCache::Predict(bool keep, std::string* key) {
  // Stays empty for a wrap without a base image; Record takes an empty value as nothing to compare
  // with.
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
    digest.each = [explain = KeyLog(true, context_.log.info())](const std::string& name,
                                                                const std::string& state) {
      explain("packed " + name + ": " + state);
    };
  }
  // These options must match those the real wrap packs with (PackingOptions, then watcher and
  // env). If the two differed in anything that reaches the digest, the predicted key would not be
  // the recorded one and the step would run each time.
  PackOptions options = step_.PackingOptions(context_.log);
  options.watcher = &digest;
  options.env = context_.env;
  Status s = predictPack(source_, step_.TargetDir, options);
  if (!s.ok()) return s;
  *key = Key(step_, base_id_, digest.Finish(), KeyLog(context_.explain_cache, context_.log.info()));
  // Reached only after a complete walk, so a failed or interrupted one does not commit a partial
  // listing.
  if (next != nullptr && digest.read_files()) (void)next->Commit();  // a speed-up only
  return Status::OK();
}

// Returns null without a cache; the wrap then packs unwatched and Record does nothing. The digest
// is given no known listing, unlike the one in Predict. A second call would destroy the digest
// that an earlier pointer refers to.
PackWatcher* WrapCache::watcher() {
  if (context_.cache == nullptr) return nullptr;
  if (!listing_.empty()) packed_listing_ = std::make_unique<ListingWriter>(listing_);
  packed_ = std::make_unique<PackDigest>(nullptr, packed_listing_.get());
  return packed_.get();
}

CacheDecision WrapCache::Decide(bool dry_run, const std::string& repo, const std::string& tag) {
  using Outcome = CacheDecision::Outcome;
  if (context_.cache == nullptr) {
    return CacheDecision(Outcome::kOff,
                         "there is no place for the cache (neither XDG_CACHE_HOME nor HOME)");
  }
  // Comes before the --no-cache return because such a run still packs through watcher() and
  // commits a listing in Record.
  if (!dry_run) context_.cache->MakeListingFolder();  // for the listing Predict keeps
  if (!context_.cache_read)
    return CacheDecision(Outcome::kRun, "caching is off for this run (--no-cache)");
  // What it packs is what the steps before it leave, known only to a dry
  // run: a run meets the tree they left.
  if (context_.earlier_change_anywhere || !context_.earlier_changes.empty()) {
    return CacheDecision(Outcome::kMayRun, "an earlier step runs");
  }
  Status s = Predict(/*keep=*/!dry_run, &key_);
  // An interruption and a missing image are failures too, so they must be picked out before the
  // general test below.
  if (s.IsInterrupted()) return CacheDecision(Outcome::kInterrupted, s.message());
  if (s.IsNoSuchImage()) return CacheDecision(Outcome::kNoImage, s.message());
  if (!s.ok()) return CacheDecision(Outcome::kKeyFailed, s.message());
  CacheDecision d(Outcome::kRun, "");
  bool known = true;
  // A shared cache that fails is warned about by the run, and the step
  // runs; a dry run only asks whether it has the image.
  s = dry_run ? context_.storage->HasImage(key_, &d.from, &known, &image_id_)
              : context_.storage->GetImage(key_, repo, tag, &image_id_, &d.from, context_.log);
  // A storage that fails counts as a miss, whatever tier it had filled in.
  if (!s.ok()) d.from = Tier::kNone;
  if (d.from == Tier::kNone) {
    // An ID without a tier means that an image was recorded under this key but cannot be had any
    // more.
    d.why = image_id_.empty() ? "no earlier wrap of the same tree, base image and settings"
                              : "the image of the earlier wrap is no longer in the engine";
    return d;
  }
  d.outcome = Outcome::kRestore;
  // The target names the local image already: nothing is to be done.
  std::string named;
  // With repo "app" and tag "1" this asks what "app:1" means now. A failed lookup just leaves the
  // outcome at kRestore. Verdict passes an empty repo, so a dry run reports a local hit as
  // kRestore.
  if (d.from == Tier::kLocal && !repo.empty() &&
      context_.client->ImageID(repo + ":" + tag, &named).ok() && named == image_id_) {
    d.outcome = Outcome::kUpToDate;
  }
  return d;
}

std::string WrapCache::Verdict() {
  using Outcome = CacheDecision::Outcome;
  const CacheDecision d = Decide(/*dry_run=*/true, "", "");
  switch (d.outcome) {
    case Outcome::kOff:
    case Outcome::kNotCached:
      return "runs: the cache is off";
    case Outcome::kMayRun:
      return "may run: " + d.why;
    case Outcome::kUpToDate:
    case Outcome::kRestore:
      if (d.from == Tier::kShared) return "cached: the image of " + context_.storage->Name(d.from);
      // For an ID of the form sha256:HEX, 19 characters are the 7 of the prefix and 12 hex digits.
      return "cached: the image [" + image_id_.substr(0, 19) + "] of an earlier run";
    case Outcome::kNoImage:
    case Outcome::kKeyFailed:
    case Outcome::kInterrupted:
    case Outcome::kRun:
      break;
  }
  return "runs: " + d.why;
}

// Returns true only once repo:tag names the image; with false the caller goes on to wrap.
bool WrapCache::Skip(const std::string& repo, const std::string& tag) {
  using Outcome = CacheDecision::Outcome;
  CacheDecision d = Decide(/*dry_run=*/false, repo, tag);
  switch (d.outcome) {
    case Outcome::kOff:
      context_.log.info().Logf("Cache off: %s", d.why.c_str());
      return false;
    case Outcome::kInterrupted:
      return false;  // the step sees it too
    // Only a debug line, since a missing base is no trouble: the wrap pulls it when it creates its
    // container.
    case Outcome::kNoImage:
      context_.log.debug().Logf("Cache miss: the image [%s] is not in the engine",
                                step_.ParentImage.c_str());
      return false;
    case Outcome::kNotCached:
    case Outcome::kKeyFailed:
      context_.log.warn().Logf("Cache off for this step: %s", d.why.c_str());
      return false;
    case Outcome::kUpToDate:
      context_.log.info().Logf("Cached: up to date");
      break;
    case Outcome::kRestore:
      // GetImage has already pulled this image and named it repo:tag, so it is neither tagged here
      // nor offered to the shared cache it came from.
      if (d.from == Tier::kShared) {
        context_.log.info().Logf("Cached: the image [%s] from the shared cache [%s]",
                                 image_id_.substr(0, 19).c_str(), context_.storage->repo().c_str());
        Report(d, repo, tag);
        return true;
      }
      if (Status s = context_.client->TagImage(image_id_, repo, tag); !s.ok()) {
        context_.log.warn().Logf(
            "Cache: the image of an earlier run could not be tagged: %s; the step runs",
            s.message().c_str());
        return false;
      }
      context_.log.info().Logf("Cached: the image [%s] of an earlier run",
                               image_id_.substr(0, 19).c_str());
      break;
    case Outcome::kMayRun:  // never for a run
    case Outcome::kRun:
      context_.log.debug().Logf("Cache miss: %s", d.why.c_str());
      Report(d, repo, tag);
      return false;
  }
  Report(d, repo, tag);
  // A registry new to the image gets it; a failure was warned about.
  (void)context_.storage->PutImage(image_id_, key_, true, context_.log);
  return true;
}

// On a miss the image fields are left alone: image_id_ may hold the ID of an image that is gone,
// and Record later takes report.image_id for the image the wrap made.
void WrapCache::Report(const CacheDecision& d, const std::string& repo, const std::string& tag) {
  StepReport& report = context_.report;
  if (d.outcome != CacheDecision::Outcome::kUpToDate &&
      d.outcome != CacheDecision::Outcome::kRestore) {
    report.cache = "miss";
    report.cache_reason = d.why;
    return;
  }
  report.cache = d.outcome == CacheDecision::Outcome::kUpToDate ? "up to date" : "restored";
  if (d.from == Tier::kShared) report.cache_reason = "from the shared cache";
  report.image = repo + ":" + tag;
  report.image_id = image_id_;
}

void WrapCache::Record() {
  if (context_.cache == nullptr || packed_ == nullptr || context_.report.image_id.empty()) return;
  // The base the wrap was made on is the one the key names only if its
  // name still means the image it meant before.
  std::string base_id;
  // If the base's name meant one ID at the prediction and means another now, it is unclear which
  // one the container was made from, so nothing is recorded. Where no ID was predicted, as with
  // --no-cache or a base pulled by the wrap itself, the present one is taken.
  if (!step_.ParentImage.empty() && (!context_.client->ImageID(step_.ParentImage, &base_id).ok() ||
                                     (!base_id_.empty() && base_id != base_id_))) {
    return;
  }
  // Made from the packed digest and not from key_, because the tree may have changed between the
  // prediction and the packing.
  const std::string key = Key(step_, base_id, packed_->Finish());
  Status s = context_.cache->SaveImage(key, context_.report.image_id);
  if (!s.ok()) {
    context_.log.warn().Logf("Cache: the wrap's image was not recorded: %s", s.message().c_str());
    return;
  }
  if (packed_listing_ != nullptr) (void)packed_listing_->Commit();  // a speed-up only
  (void)context_.storage->PutImage(context_.report.image_id, key, false, context_.log);  // warned
}

}  // namespace qbk
