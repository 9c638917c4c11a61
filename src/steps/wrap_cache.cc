#include "steps/wrap_cache.h"

#include <sys/stat.h>

#include "cache/sha256.h"
#include "cache/tree_listing.h"
#include "log/qlog.h"
#include "steps/run_cache.h"
#include "util/paths.h"

namespace qbk {
namespace {

constexpr char kFormat[] = "quillbeck wrap cache 1\n";

}  // namespace

WrapCache::WrapCache(const asImage& step, StepContext& context, std::string source)
    : step_(step), context_(context), source_(std::move(source)) {
  if (context.cache != nullptr) listing_ = context.cache->ListingPath(Sha256Hex(source_) + ".wrap");
}

void WrapCache::KeepListing() {
  if (listed_ != nullptr && read_files_) (void)listed_->Commit();  // a speed-up only
  listed_.reset();
}

Status WrapCache::MakeKey(std::string* key, bool keep) {
  std::string base_id;
  if (!step_.ParentImage.empty()) {
    Status s = context_.client->ImageID(step_.ParentImage, &base_id);
    if (!s.ok()) return s;
  }
  // What an earlier listing of this run read is not read again.
  std::unique_ptr<ListingWriter> before = std::move(listed_);
  ListingReader known(before != nullptr && before->Close() ? before->written() : listing_);
  if (keep && !listing_.empty()) listed_ = std::make_unique<ListingWriter>(listing_);
  ListingPass pass;
  pass.last = &known;
  pass.next = listed_.get();
  struct stat st;
  Status s;
  if (stat(source_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    s = ListTree(source_, {}, {}, &pass);
  } else {
    s = ListFile(source_, &pass);  // a file's name is not part of the image
  }
  if (!s.ok()) return s;
  read_files_ = read_files_ || pass.read_files;
  StepDescription settings("wrap");
  settings.Text("TargetDir", step_.TargetDir).AddConfig("Config", step_.Config);
  *key = Sha256Hex(kFormat + base_id + "\n" + settings.Canonical() + pass.digest);
  return Status::OK();
}

std::string WrapCache::Verdict() {
  if (context_.cache == nullptr) return "runs: the cache is off";
  if (!context_.cache_read) return "runs: caching is off for this run (--no-cache)";
  std::string key;
  Status s = MakeKey(&key, false);  // a dry run writes nothing
  if (!s.ok()) return "runs: " + s.message();
  const std::string id = context_.cache->LoadImage(key);
  std::string found;
  if (!id.empty() && context_.client->ImageID(id, &found).ok() && found == id) {
    return "cached: the image [" + id.substr(0, 19) + "] of an earlier run";
  }
  return "runs: no earlier wrap of the same tree, base image and settings";
}

bool WrapCache::Skip(const std::string& repo, const std::string& tag) {
  if (context_.cache == nullptr) {
    Info.Logf("Cache off: there is no place for the cache (neither XDG_CACHE_HOME nor HOME)");
    return false;
  }
  context_.cache->MakeListingFolder();  // for the listing MakeKey keeps
  if (!context_.cache_read) {
    Debug.Logf("Cache miss: caching is off for this run (--no-cache)");
    context_.report.cache = "miss";
    return false;
  }
  std::string key;
  Status s = MakeKey(&key);
  if (s.IsInterrupted()) return false;  // the step sees it too
  if (s.IsNoSuchImage()) {
    Debug.Logf("Cache miss: the image [%s] is not in the engine", step_.ParentImage.c_str());
    return false;
  }
  if (!s.ok()) {
    Warn.Logf("Cache off for this step: %s", s.message().c_str());
    return false;
  }
  std::string id = context_.cache->LoadImage(key);
  std::string found;
  const bool here = !id.empty() && context_.client->ImageID(id, &found).ok() && found == id;
  if (!here && context_.shared != nullptr && !context_.shared->warned) {
    std::string fetched;
    s = context_.shared->FetchImage(key, repo, tag, &fetched);
    if (!s.ok() && !s.IsInterrupted()) SayRegistryFailed(context_.shared, s);
    if (s.ok() && !fetched.empty()) {
      s = context_.cache->SaveImage(key, fetched);
      (void)s;  // kept or not, the image is there now
      Info.Logf("Cached: the image [%s] from the shared cache [%s]", fetched.substr(0, 19).c_str(),
                context_.shared->repo().c_str());
      context_.report.cache = "restored";
      context_.report.cache_reason = "from the shared cache";
      context_.report.image = repo + ":" + tag;
      context_.report.image_id = fetched;
      return true;
    }
  }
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
  KeepListing();
  Info.Logf(named_already ? "Cached: up to date" : "Cached: the image [%s] of an earlier run",
            id.substr(0, 19).c_str());
  context_.report.cache = named_already ? "up to date" : "restored";
  context_.report.image = repo + ":" + tag;
  context_.report.image_id = id;
  return true;
}

void WrapCache::Record() {
  if (context_.cache == nullptr || context_.report.image_id.empty()) return;
  std::string key;
  Status s = MakeKey(&key);
  if (s.ok()) s = context_.cache->SaveImage(key, context_.report.image_id);
  if (s.ok()) KeepListing();
  if (s.IsInterrupted()) return;  // the run ends so
  if (!s.ok()) {
    Warn.Logf("Cache: the wrap's image was not recorded: %s", s.message().c_str());
    return;
  }
  if (context_.shared == nullptr || context_.shared->warned) return;
  s = context_.shared->PushImage(context_.report.image_id, key);
  if (!s.ok() && !s.IsInterrupted()) SayRegistryFailed(context_.shared, s);
}

}  // namespace qbk
