#include "steps/run_cache.h"

#include <fnmatch.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "cache/sha256.h"
#include "log/qlog.h"
#include "steps/pull.h"
#include "steps/step_key.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
namespace {

// The fields of a run step's description that its key leaves out: none. A
// field a run step gains is part of its key unless it is named here.
const std::vector<std::string> kLeftOut = {};

// The first field where two descriptions differ, as a reason.
std::string FirstFieldChange(const std::string& before, const std::string& now) {
  StepDescription a, b;
  if (!StepDescription::Parse(before, &a).ok() || !StepDescription::Parse(now, &b).ok()) {
    return "the step changed";
  }
  const auto& fa = a.fields();
  const auto& fb = b.fields();
  for (size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
    if (i < fa.size() && i < fb.size() && fa[i] == fb[i]) continue;
    // A field given only before (exclude taken away) is named too.
    const std::string& name = i < fb.size() ? fb[i].name : fa[i].name;
    if (name == "Config.Cmd") return "the command changed";
    if (name == "Config.Image") return "the image name changed";
    if (name == "Cache.Outputs") return "the outputs changed";
    if (name == "Cache.Inputs") return "the inputs changed";
    if (name == "Cache.Exclude") return "what is left out changed";
    if (name.rfind("Expected", 0) == 0) return "the expectation changed";
    return "the setting [" + name + "] changed";
  }
  return "";
}

// Whether `path` is `folder` or below it.
bool AtOrBelow(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

RunCache::RunCache(const executeImage& step, StepContext& context, std::string work_dir)
    : step_(step), context_(context), work_dir_(std::move(work_dir)) {
  // The real path: the same folder under another name is the same.
  if (char* real = realpath(work_dir_.c_str(), nullptr)) {
    work_dir_ = real;
    free(real);
  }
  description_ = step.Describe().Canonical();
  state_id_ = Sha256Hex(work_dir_ + "\n" + context.task + "\n" + step.DeclaredAt);
  if (context.cache != nullptr) {
    inputs_listing_ = context.cache->ListingPath(state_id_ + ".inputs");
    outputs_listing_ = context.cache->ListingPath(state_id_ + ".outputs");
  }
  excluded_ = step.Cache.outputs;
  // Declared inputs narrow the key; the sources of the step's other binds
  // (inside the working directory, or it would not be cached) stay in it.
  included_ = step.Cache.inputs;
  std::vector<Bind> binds;
  if (!included_.empty() && ParseBinds(step.HostConfig.Binds, &binds).ok()) {
    for (const Bind& b : binds) {
      const std::string source = CleanPath(b.source);
      if (source != ".") included_.push_back(source);
    }
  }
  // With the whole working directory as the inputs, what later steps make
  // is left out: a build is not made to run again by its install.
  if (step.Cache.inputs.empty()) {
    excluded_.insert(excluded_.end(), context.later_outputs.begin(), context.later_outputs.end());
  }
  // What the run itself writes in the working directory is never an input.
  for (const std::string& own : context.own_files) {
    if (own.size() > work_dir_.size() + 1 && own.compare(0, work_dir_.size(), work_dir_) == 0 &&
        own[work_dir_.size()] == '/') {
      excluded_.push_back(own.substr(work_dir_.size() + 1));
    }
  }
}

Status RunCache::MakeKey(const std::string& last, ListingWriter* next, std::string* key,
                         std::string* first_change, bool* read, bool explain) {
  CacheKey made("run", KeyLog(explain));
  AddStep(&made, image_id_, step_.Describe(), kLeftOut);
  ListingReader known(last);
  ListingPass pass;
  pass.last = &known;
  pass.next = next;
  if (!step_.Cache.exclude.empty()) pass.exclude_patterns = &step_.Cache.exclude;
  ExplainEntries(&made, &pass);
  Status s = ListTree(work_dir_, included_, excluded_, &pass);
  if (!s.ok()) return s;
  AddTree(&made, "inputs", pass);
  *key = made.Finish();
  if (explain) Info.Logf("Cache key: = %s", key->c_str());
  if (first_change != nullptr) *first_change = std::move(pass.first_change);
  if (read != nullptr) *read = pass.read_files;
  return Status::OK();
}

Status RunCache::OutputsDigest(ListingWriter* next, std::string* digest, bool* read) const {
  ListingReader known(outputs_listing_);
  ListingPass pass;
  pass.last = &known;
  pass.next = next;
  pass.what = "output";
  Status s = ListPaths(work_dir_, step_.Cache.outputs, &pass);
  if (s.ok()) *digest = std::move(pass.digest);
  if (read != nullptr) *read = pass.read_files;
  return s;
}

std::string RunCache::WhyMiss(const StepState& last, const std::string& first_change,
                              bool found) const {
  if (!context_.cache_read) return "caching is off for this run (--no-cache)";
  if (!found) return "no earlier run of this step in this working directory";
  if (last.image_id != image_id_) {
    return "the image [" + step_.Config.Image + "] is now [" + image_id_.substr(0, 19) + "]";
  }
  std::string why = FirstFieldChange(last.description, description_);
  if (!why.empty()) return why;
  if (!first_change.empty()) return first_change;
  return "the outputs are not as its last run left them";
}

bool RunCache::MayRead(const std::vector<std::string>& paths) const {
  for (const std::string& p : paths) {
    if (included_.empty()) {
      bool left_out = false;
      for (const std::string& x : excluded_) left_out = left_out || AtOrBelow(p, x);
      if (!left_out) return true;
      continue;
    }
    for (const std::string& in : included_) {
      // The path, a folder above it, or something below it.
      if (fnmatch(in.c_str(), p.c_str(), FNM_PATHNAME | FNM_LEADING_DIR) == 0 ||
          in.rfind(p + "/", 0) == 0 || in.find_first_of("*?[") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

bool RunCache::MayChangeOutputs(const std::vector<std::string>& paths) const {
  for (const std::string& p : paths) {
    for (const std::string& out : step_.Cache.outputs) {
      if (AtOrBelow(p, out) || AtOrBelow(out, p)) return true;
    }
  }
  return false;
}

std::string RunCache::Verdict() {
  if (context_.isUsingRemoteInstance() || context_.cache == nullptr)
    return "runs: the cache is off";
  if (context_.earlier_change_anywhere || MayRead(context_.earlier_changes) ||
      MayChangeOutputs(context_.earlier_changes)) {
    return "may run: an earlier step runs";
  }
  Status s = context_.client->ImageID(step_.Config.Image, &image_id_);
  if (s.IsNoSuchImage()) return "runs: the image [" + step_.Config.Image + "] is not in the engine";
  std::string first_change;
  if (s.ok()) {
    s = MakeKey(inputs_listing_, nullptr, &key_, &first_change, nullptr, context_.explain_cache);
  }
  if (!s.ok()) return "runs: " + s.message();
  StepState last;
  bool found = false;
  context_.cache->LoadState(state_id_, &last, &found);
  std::string outputs;
  if (context_.cache_read && found && last.key_after == key_ &&
      OutputsDigest(nullptr, &outputs).ok() && outputs == last.outputs) {
    return "cached: up to date";
  }
  if (context_.cache_read && access(context_.cache->EntryPath(key_).c_str(), R_OK) == 0) {
    return "cached: would be restored";
  }
  return "runs: " + WhyMiss(last, first_change, found);
}

bool RunCache::Skip() {
  if (context_.isUsingRemoteInstance()) {
    Info.Logf(
        "Cache off: the engine is reached over TCP, and the working directory is on its host");
    return false;
  }
  if (context_.cache == nullptr) {
    Info.Logf("Cache off: there is no place for the cache (neither XDG_CACHE_HOME nor HOME)");
    return false;
  }
  Status s = context_.client->ImageID(step_.Config.Image, &image_id_);
  if (s.IsNoSuchImage()) {
    // The key needs the image's ID: pulled now, as the step would.
    s = pull(context_.client, context_.credentials, step_.Config.Image);
    if (s.ok()) s = context_.client->ImageID(step_.Config.Image, &image_id_);
    if (!s.ok()) {
      Debug.Logf("Cache miss: the image [%s] is not in the engine", step_.Config.Image.c_str());
      return false;
    }
  }
  // The inputs as they are now are kept: as what the last run left when
  // it is up to date or restored, else for Record to know their files.
  before_ = std::make_unique<ListingWriter>(inputs_listing_);
  std::string first_change;
  bool read_inputs = false;
  if (s.ok()) {
    s = MakeKey(inputs_listing_, before_.get(), &key_, &first_change, &read_inputs,
                context_.explain_cache);
  }
  if (!s.ok()) {
    Warn.Logf("Cache off for this step: %s", s.message().c_str());
    return false;
  }
  usable_ = true;
  StepState last;
  bool found = false;
  context_.cache->LoadState(state_id_, &last, &found);
  if (context_.cache_read) {
    std::string outputs;
    bool read = false;
    ListingWriter outputs_now(outputs_listing_);
    if (found && last.key_after == key_ && OutputsDigest(&outputs_now, &outputs, &read).ok() &&
        outputs == last.outputs) {
      // A speed-up only: what was read is not read again.
      if (read_inputs) (void)before_->Commit();
      if (read) (void)outputs_now.Commit();
      Info.Logf("Cached: up to date");
      context_.report.cache = "up to date";
      return true;
    }
    bool restored = false;
    bool from_shared = false;
    s = context_.cache->Restore(key_, work_dir_, step_.Cache.outputs, &restored);
    if (s.ok() && !restored && Shared()) {
      bool fetched = false;
      s = context_.shared->Fetch(context_.cache, key_, &fetched);
      if (!s.ok()) {
        SharedFailed(s);
        s = Status::OK();
      } else if (fetched) {
        from_shared = true;
        s = context_.cache->Restore(key_, work_dir_, step_.Cache.outputs, &restored);
      }
    }
    if (s.IsInterrupted()) return false;  // the step sees it too
    if (!s.ok()) {
      Warn.Logf("Cache: %s; the step runs", s.message().c_str());
    } else if (restored) {
      StepState now{image_id_, description_, key_, key_, ""};
      ListingWriter restored_now(outputs_listing_);
      s = OutputsDigest(&restored_now, &now.outputs);
      if (s.ok()) s = context_.cache->SaveState(state_id_, now);
      if (s.ok()) (void)before_->Commit();
      if (s.ok()) (void)restored_now.Commit();
      if (!s.ok()) Warn.Logf("Cache: the restored state was not kept: %s", s.message().c_str());
      const std::string where = from_shared ? "the shared cache [" + context_.shared->repo() + "]"
                                            : std::string("the local cache");
      Info.Logf("Cached: restored from %s", where.c_str());
      context_.report.cache = "restored";
      context_.report.cache_reason = "from " + where;
      return true;
    }
  }
  const std::string why = WhyMiss(last, first_change, found);
  Debug.Logf("Cache miss: %s", why.c_str());
  context_.report.cache = "miss";
  context_.report.cache_reason = why;
  return false;
}

void RunCache::Record() {
  if (context_.isUsingRemoteInstance() || context_.cache == nullptr) return;
  Status s;
  // The image the step pulled has an ID now. The tree it read is gone:
  // its outputs are kept under the key of the tree as it left it only.
  if (!usable_) s = context_.client->ImageID(step_.Config.Image, &image_id_);
  StepState now;
  now.image_id = image_id_;
  now.description = description_;
  // The tree as it was before the step ran tells what files it had.
  std::string known = inputs_listing_;
  if (before_ != nullptr && before_->Close()) known = before_->written();
  ListingWriter inputs_now(inputs_listing_);
  ListingWriter outputs_now(outputs_listing_);
  if (s.ok()) s = MakeKey(known, &inputs_now, &now.key_after);
  if (s.ok()) s = OutputsDigest(&outputs_now, &now.outputs);
  now.key_before = usable_ ? key_ : now.key_after;
  if (s.ok()) {
    s = context_.cache->Record(work_dir_, step_.Cache.outputs, now.key_before, now.key_after);
  }
  if (s.ok()) s = context_.cache->SaveState(state_id_, now);
  if (s.ok()) {  // a speed-up only
    (void)inputs_now.Commit();
    (void)outputs_now.Commit();
  }
  before_.reset();
  if (!s.ok()) {
    Warn.Logf("Cache: the step's result was not recorded: %s", s.message().c_str());
    return;
  }
  if (!Shared()) return;
  s = context_.shared->Push(context_.cache, now.key_before);
  if (s.ok() && now.key_after != now.key_before) {
    s = context_.shared->Push(context_.cache, now.key_after);
  }
  if (!s.ok()) SharedFailed(s);
}

bool RunCache::Shared() const { return context_.shared != nullptr && !context_.shared->warned; }

void RunCache::SharedFailed(const Status& s) {
  if (s.IsInterrupted()) return;
  SayRegistryFailed(context_.shared, s);
}

void SayRegistryFailed(SharedCache* shared, const Status& s) {
  if (shared->warned) return;
  shared->warned = true;
  Warn.Logf("Cache: the registry [%s] cannot be used, and the build goes on without it: %s",
            shared->repo().c_str(), s.message().c_str());
}

}  // namespace qbk
