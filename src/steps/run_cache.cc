#include "steps/run_cache.h"

#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cache/sha256.h"
#include "context/step_description.h"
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

// `description` with each field's value replaced by its digest: what a
// state keeps, so that a miss names the setting that changed and no value
// (an environment's secret) is ever stored.
std::string DigestedDescription(const StepDescription& description) {
  StepDescription out(description.kind());
  for (const StepDescription::Field& f : description.fields()) {
    StepDescription one(description.kind());
    switch (f.type) {
      case StepDescription::Type::kText:
        one.Text(f.name, f.text);
        break;
      case StepDescription::Type::kNumber:
        one.Number(f.name, f.number);
        break;
      case StepDescription::Type::kFlag:
        one.Flag(f.name, f.flag);
        break;
      case StepDescription::Type::kTexts:
        one.Texts(f.name, f.texts);
        break;
      case StepDescription::Type::kNone:
        one.None(f.name);
        break;
    }
    out.Text(f.name, Sha256Hex(one.Canonical()));
  }
  return out.Canonical();
}

// Whether an input is a pattern rather than a path.
bool IsPattern(const std::string& input) {
  return input.find_first_of("*?[\\") != std::string::npos;
}

// Where in the working directory `work_dir` (a real path) the path
// `source` (relative to it) leads through symbolic links, cleaned: "." for
// the working directory itself, "" when it leads out of it. Of a path that
// is not there yet, the part that is there decides (the engine makes the
// rest of a bind's source as folders).
std::string LeadsTo(const std::string& source, const std::string& work_dir) {
  std::string there = JoinPath(work_dir, source);
  std::string rest;
  struct stat st;
  while (there.size() > work_dir.size() && lstat(there.c_str(), &st) != 0 &&
         (errno == ENOENT || errno == ENOTDIR)) {
    const size_t slash = there.rfind('/');
    rest = JoinPath(there.substr(slash + 1), rest);
    there.resize(slash);
  }
  char* real = realpath(there.c_str(), nullptr);
  const std::string resolved = real != nullptr ? real : "";
  free(real);
  if (resolved == work_dir) return CleanPath(rest);
  if (resolved.rfind(work_dir + "/", 0) != 0) return "";
  return JoinPath(resolved.substr(work_dir.size() + 1), rest);
}

// Whether one of the inputs `included` names `path` or a folder above it.
bool Covers(const std::vector<std::string>& included, const std::string& path) {
  for (const std::string& in : included) {
    if (in == "." || fnmatch(in.c_str(), path.c_str(), FNM_PATHNAME | FNM_LEADING_DIR) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

RunCache::RunCache(const executeImage& step, StepContext& context, std::string work_dir)
    : step_(step), context_(context), work_dir_(std::move(work_dir)) {
  // The real path: the same folder under another name is the same.
  if (char* real = realpath(work_dir_.c_str(), nullptr)) {
    work_dir_ = real;
    free(real);
  }
  description_ = step.Describe();
  digested_ = DigestedDescription(description_);
  state_id_ = Sha256Hex(work_dir_ + "\n" + context.task + "\n" + step.DeclaredAt);
  if (context.cache != nullptr) {
    inputs_listing_ = context.cache->ListingPath(state_id_ + ".inputs");
    outputs_listing_ = context.cache->ListingPath(state_id_ + ".outputs");
  }
  excluded_ = step.Cache.outputs;
  // Declared inputs narrow the key; the sources of the step's other binds
  // (inside the working directory, or it would not be cached) stay in it.
  included_ = step.Cache.inputs;
  for (const std::string& input : step.Cache.inputs) {
    // A path through a link in the tree names what is behind it too, as
    // the step reads it (a pattern is taken as it is).
    if (IsPattern(input)) continue;
    const std::string real = LeadsTo(input, work_dir_);
    if (!real.empty() && real != input &&
        std::find(included_.begin(), included_.end(), real) == included_.end()) {
      included_.push_back(real);
    }
  }
  std::vector<Bind> binds;
  if (ParseBinds(step.HostConfig.Binds, &binds).ok()) {
    for (const Bind& b : binds) {
      if (b.source.empty() || b.source[0] == '/') continue;  // the declaration saw to these
      // Through a link, what is behind it; the link too.
      const std::string source = CleanPath(b.source);
      const std::string real = LeadsTo(source, work_dir_);
      if (real.empty() && linked_outside_.empty()) {
        linked_outside_ = "the bind [" + b.source + ":" + b.target + "]";
      }
      for (const std::string& path : {source, real}) {
        if (!path.empty() && path != "." &&
            std::find(bind_sources_.begin(), bind_sources_.end(), path) == bind_sources_.end()) {
          bind_sources_.push_back(path);
        }
      }
    }
  }
  if (!included_.empty()) {
    included_.insert(included_.end(), bind_sources_.begin(), bind_sources_.end());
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

Status RunCache::MakeKey(const std::string& last, std::unique_ptr<ListingWriter>* next,
                         std::string* key, ListingPass* pass, bool explain) {
  // With declared inputs, a symbolic link among them names what is behind
  // it too, as the step reads it: the walk is made again with that, until
  // no link leads further (and once more to be explained).
  constexpr int kRounds = 16;
  bool settled = included_.empty();
  for (int round = 0;; ++round) {
    const bool explaining = explain && settled;
    CacheKey made("run", KeyLog(explaining, context_.log.info()));
    AddStep(&made, image_id_, description_, kLeftOut);
    ListingReader known(last);
    pass->last = &known;
    pass->env = context_.env;
    if (next != nullptr && round > 0) *next = std::make_unique<ListingWriter>(inputs_listing_);
    pass->next = next != nullptr ? next->get() : nullptr;
    // With the whole working directory as inputs, what a run adds is its
    // own writes, but within a bind's source.
    pass->added_in = included_.empty() ? &bind_sources_ : nullptr;
    if (!step_.Cache.exclude.empty()) pass->exclude_patterns = &step_.Cache.exclude;
    ExplainEntries(&made, pass);
    std::vector<std::string> links;
    if (!settled) {
      pass->each = [&links](const ListedEntry& e) {
        if (e.state.compare(0, 2, "l ") == 0) links.push_back(e.path);
      };
    }
    Status s = ListTree(work_dir_, included_, excluded_, pass);
    pass->last = nullptr;
    pass->each = nullptr;
    if (!s.ok()) return s;
    if (!settled) {
      bool more = false;
      for (const std::string& link : links) {
        const std::string real = LeadsTo(link, work_dir_);
        if (!real.empty() && !Covers(included_, real)) {
          included_.push_back(real);
          more = true;
        }
      }
      if (more && round + 1 < kRounds) continue;
      settled = true;
      if (explain) continue;
    }
    AddTree(&made, "inputs", *pass);
    *key = FinishKey(&made);
    return Status::OK();
  }
}

Status RunCache::OutputsDigest(ListingWriter* next, std::string* digest, bool* read,
                               std::string* first_changed) const {
  ListingReader known(outputs_listing_);
  ListingPass pass;
  pass.last = &known;
  pass.next = next;
  pass.env = context_.env;
  pass.what = "output";
  Status s = ListPaths(work_dir_, step_.Cache.outputs, &pass);
  if (s.ok()) *digest = std::move(pass.digest);
  if (read != nullptr) *read = pass.read_files;
  if (first_changed != nullptr) *first_changed = pass.first_change_path;
  return s;
}

Status RunCache::RestoredDigest(std::unique_ptr<ListingWriter>* next, std::string* digest) const {
  // Another restore of the same entry in this folder swaps the outputs
  // while they are listed; they are whole again once it swapped them, and
  // it swaps each once.
  constexpr int kTries = 8;
  Status s;
  for (int i = 0; i < kTries; ++i) {
    *next = std::make_unique<ListingWriter>(outputs_listing_);
    s = OutputsDigest(next->get(), digest);
    if (s.ok() || s.IsInterrupted()) break;
  }
  return s;
}

std::string RunCache::WhyMiss(const StepState& last, const std::string& first_change,
                              bool found) const {
  if (!context_.cache_read) return "caching is off for this run (--no-cache)";
  if (!found) return "no earlier run of this step in this working directory";
  if (last.format != kStateFormat) {
    return "its last run here was recorded by an earlier version, whose keys differ";
  }
  if (last.image_id != image_id_) {
    return "the image [" + step_.Config.Image + "] is now [" + image_id_.substr(0, 19) + "]";
  }
  std::string why = FirstFieldChange(last.description, digested_);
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
          in.rfind(p + "/", 0) == 0 || IsPattern(in)) {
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

CacheDecision RunCache::Decide(bool dry_run) {
  using Outcome = CacheDecision::Outcome;
  if (context_.isUsingRemoteInstance()) {
    return CacheDecision(
        Outcome::kOff, "the engine is reached over TCP, and the working directory is on its host");
  }
  if (context_.cache == nullptr) {
    return CacheDecision(Outcome::kOff,
                         "there is no place for the cache (neither XDG_CACHE_HOME nor HOME)");
  }
  if (!linked_outside_.empty()) {
    // As a bind from outside, declared: a link there is followed by the
    // engine, never by the key.
    return CacheDecision(
        Outcome::kNotCached,
        linked_outside_ + " lies outside the working directory, which its key reads");
  }
  // What the steps before it change is known only to a dry run: a run
  // meets the tree they left.
  if (context_.earlier_change_anywhere || MayRead(context_.earlier_changes) ||
      MayChangeOutputs(context_.earlier_changes)) {
    return CacheDecision(Outcome::kMayRun, "an earlier step runs");
  }
  const std::string no_image = "the image [" + step_.Config.Image + "] is not in the engine";
  Status s = context_.client->ImageID(step_.Config.Image, &image_id_);
  if (s.IsNoSuchImage()) {
    // The run pulls it first: its ID, and so the key, is not known to a
    // dry run yet.
    if (dry_run) return CacheDecision(Outcome::kNoImage, no_image);
    // The key needs the image's ID: pulled now, as the step would.
    s = pull(context_.client, context_.credentials, step_.Config.Image, context_.log);
    if (s.ok()) s = context_.client->ImageID(step_.Config.Image, &image_id_);
    if (!s.ok()) return CacheDecision(Outcome::kNoImage, no_image);
  }
  // In a run, the inputs as they are now are kept: as what the last run
  // left when it is up to date or restored, else for Record to know their
  // files.
  if (!dry_run) {
    context_.cache->MakeListingFolder();
    before_ = std::make_unique<ListingWriter>(inputs_listing_);
  }
  ListingPass pass;
  if (s.ok()) {
    s = MakeKey(inputs_listing_, dry_run ? nullptr : &before_, &key_, &pass,
                context_.explain_cache);
  }
  if (s.IsInterrupted()) return CacheDecision(Outcome::kInterrupted, s.message());
  if (!s.ok()) return CacheDecision(Outcome::kKeyFailed, s.message());
  // What links among the inputs lead to is known once they were listed.
  if (MayRead(context_.earlier_changes))
    return CacheDecision(Outcome::kMayRun, "an earlier step runs");
  usable_ = !dry_run;
  read_inputs_ = pass.read_files;
  if (!dry_run) WarnUnmatched(pass.unmatched);
  StepState last;
  bool found = false;
  context_.cache->LoadState(state_id_, &last, &found);
  const std::string why = WhyMiss(last, pass.first_change, found);
  if (!context_.cache_read) return CacheDecision(Outcome::kRun, why);
  // Up to date: the key is the one the last run here left, and so are the
  // outputs.
  changed_output_.clear();
  outputs_read_ = false;
  outputs_now_ = dry_run ? nullptr : std::make_unique<ListingWriter>(outputs_listing_);
  last_key_before_ = last.key_before;
  std::string outputs;
  if (found && last.key_after == key_ &&
      OutputsDigest(outputs_now_.get(), &outputs, &outputs_read_, &changed_output_).ok() &&
      outputs == last.outputs) {
    return CacheDecision(Outcome::kUpToDate, "");
  }
  // Else its result is restored from where it is: a dry run asks, a run
  // fetches it into the local store. A shared cache that fails is warned
  // about by the run, and the step runs.
  since_ = !(found && last.key_after == key_) ? why
           : changed_output_.empty()
               ? std::string("its outputs are not as it left them")
               : "[" + ForLog(changed_output_) + "] is not as the step left it";
  CacheDecision d(Outcome::kRun, why);
  bool known = true;
  s = dry_run ? context_.storage->Has(key_, &d.from, &known)
              : context_.storage->Get(key_, &d.from, context_.log);
  if (s.IsInterrupted()) return CacheDecision(Outcome::kInterrupted, s.message());
  if (!s.ok()) d.from = Tier::kNone;
  if (d.from != Tier::kNone) {
    d.outcome = Outcome::kRestore;
  } else if (s.ok() && !known) {
    d = CacheDecision(Outcome::kMayRun, "the shared cache [" + context_.storage->repo() +
                                            "] may hold it, which only a pull tells");
  }
  return d;
}

std::string RunCache::Verdict() {
  using Outcome = CacheDecision::Outcome;
  const CacheDecision d = Decide(/*dry_run=*/true);
  switch (d.outcome) {
    case Outcome::kOff:
    case Outcome::kNotCached:
      return "runs: the cache is off";
    case Outcome::kNoImage:
      return "may run: " + d.why + " yet";
    case Outcome::kMayRun:
      return "may run: " + d.why;
    case Outcome::kUpToDate:
      return "cached: up to date";
    case Outcome::kRestore:
      return d.from == Tier::kLocal
                 ? "cached: would be restored"
                 : "cached: would be restored from " + context_.storage->Name(d.from);
    case Outcome::kKeyFailed:
    case Outcome::kInterrupted:
    case Outcome::kRun:
      break;
  }
  return "runs: " + d.why;
}

void RunCache::WarnUnmatched(const std::vector<std::string>& unmatched) const {
  auto among = [&](const std::string& p) {
    return std::find(unmatched.begin(), unmatched.end(), p) != unmatched.end();
  };
  for (const std::string& pattern : step_.Cache.inputs) {
    // Almost always a typo, which leaves the key without what it meant. A
    // path through a link matches what is behind it.
    if (!among(pattern)) continue;
    const std::string real = IsPattern(pattern) ? "" : LeadsTo(pattern, work_dir_);
    if (real.empty() || real == pattern || among(real)) {
      context_.log.warn().Logf("Cache: the input [%s] matches nothing", ForLog(pattern).c_str());
    }
  }
}

bool RunCache::Skip() {
  using Outcome = CacheDecision::Outcome;
  CacheDecision d = Decide(/*dry_run=*/false);
  switch (d.outcome) {
    case Outcome::kOff:
      context_.log.info().Logf("Cache off: %s", d.why.c_str());
      return false;
    case Outcome::kNotCached:
      context_.log.warn().Logf("The step is not cached: %s", d.why.c_str());
      return false;
    case Outcome::kNoImage:
      context_.log.debug().Logf("Cache miss: %s", d.why.c_str());
      return false;
    case Outcome::kKeyFailed:
      context_.log.warn().Logf("Cache off for this step: %s", d.why.c_str());
      return false;
    case Outcome::kInterrupted:
      return false;  // the step sees it too
    case Outcome::kUpToDate:
      // A speed-up only: what was read is not read again.
      if (read_inputs_) (void)before_->Commit();
      if (outputs_read_) (void)outputs_now_->Commit();
      context_.log.info().Logf("Cached: up to date");
      Report(d);
      // A registry new to the entry gets it; a failure was warned about.
      (void)context_.storage->Put({last_key_before_, key_}, true, context_.log);
      return true;
    case Outcome::kRestore: {
      bool restored = false;
      if (Restore(d.from, &restored).IsInterrupted()) return false;  // the step sees it too
      if (restored) {
        Report(d);
        if (d.from == Tier::kLocal)
          (void)context_.storage->Put({key_}, true, context_.log);  // warned
        return true;
      }
      d.outcome = Outcome::kRun;  // what no dry run can know
      break;
    }
    case Outcome::kMayRun:  // never for a run
    case Outcome::kRun:
      break;
  }
  context_.log.debug().Logf("Cache miss: %s", d.why.c_str());
  Report(d);
  return false;
}

Status RunCache::Restore(Tier from, bool* restored) {
  Status s = context_.cache->Restore(key_, work_dir_, step_.Cache.outputs, restored);
  if (s.IsInterrupted()) return s;
  if (!s.ok()) {
    *restored = false;
    context_.log.warn().Logf("Cache: %s; the step runs", s.message().c_str());
    return Status::OK();
  }
  if (!*restored) return s;
  StepState now{image_id_, digested_, key_, key_, "", kStateFormat};
  std::unique_ptr<ListingWriter> restored_now;
  s = RestoredDigest(&restored_now, &now.outputs);
  if (s.ok()) s = context_.cache->SaveState(state_id_, now);
  if (s.ok()) (void)before_->Commit();
  if (s.ok()) (void)restored_now->Commit();
  if (!s.ok() && !s.IsInterrupted()) {
    context_.log.warn().Logf("Cache: the restored state was not kept: %s", s.message().c_str());
  }
  context_.log.info().Logf("Cached: restored from %s", context_.storage->Name(from).c_str());
  context_.log.debug().Logf("Cache: restored, since %s", since_.c_str());
  return Status::OK();
}

void RunCache::Report(const CacheDecision& d) {
  switch (d.outcome) {
    case CacheDecision::Outcome::kUpToDate:
      context_.report.cache = "up to date";
      break;
    case CacheDecision::Outcome::kRestore:
      context_.report.cache = "restored";
      context_.report.cache_reason = "from " + context_.storage->Name(d.from);
      break;
    default:
      context_.report.cache = "miss";
      context_.report.cache_reason = d.why;
      break;
  }
}

void RunCache::Record() {
  // Without the key of the tree the step found, what it read is unknown.
  if (context_.isUsingRemoteInstance() || context_.cache == nullptr || !usable_) return;
  // The container was made from the image's name: what it made is the
  // image's the key names only if the name still means that image.
  std::string image_now;
  if (!context_.client->ImageID(step_.Config.Image, &image_now).ok() || image_now != image_id_) {
    context_.log.warn().Logf(
        "Cache: the step's result was not recorded, since the image [%s] changed while it ran",
        step_.Config.Image.c_str());
    before_.reset();
    return;
  }
  // An output that is a link to something else in the working directory
  // holds what the step wrote through it there, which its entry would not.
  for (const std::string& output : step_.Cache.outputs) {
    struct stat st;
    if (lstat(JoinPath(work_dir_, output).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    const std::string real = LeadsTo(output, work_dir_);
    if (real.empty() || real == output || Covers(step_.Cache.outputs, real)) continue;
    context_.log.warn().Logf(
        "Cache: the step's result was not recorded, since its output [%s] is a symbolic link to "
        "[%s], which is not among its outputs",
        ForLog(output).c_str(), ForLog(real).c_str());
    before_.reset();
    return;
  }
  StepState now;
  now.image_id = image_id_;
  now.description = digested_;
  now.key_before = key_;
  // The tree is read again, against the listing of the tree as the step
  // found it, which tells what files it had.
  const bool have_before = before_ != nullptr && before_->Close();
  auto inputs_now = std::make_unique<ListingWriter>(inputs_listing_);
  ListingWriter outputs_now(outputs_listing_);
  ListingPass pass;
  // Within declared inputs and a bind's source, a file written while the
  // step ran changed, even when it holds what it held: the step may have
  // read it in between.
  pass.moved_is_change = true;
  pass.env = context_.env;
  Status s = MakeKey(have_before ? before_->written() : inputs_listing_, &inputs_now,
                     &now.key_after, &pass);
  if (s.ok()) {
    // What it read may have been either: a result is recorded only under
    // a key of inputs that stayed as they were while it ran. What a run
    // adds to the whole working directory is its own writes.
    std::string changed = !pass.first_altered.empty() ? pass.first_altered : pass.first_added;
    // Without the listing of the tree as it found it (it could not be
    // kept), only the key tells, and it cannot tell what changed.
    if (!have_before) changed = now.key_after != key_ ? "the inputs changed" : "";
    if (!changed.empty()) {
      context_.log.warn().Logf(
          "Cache: the step's result was not recorded, since its inputs changed while it ran: %s",
          changed.c_str());
      before_.reset();
      return;
    }
  }
  if (s.ok()) s = OutputsDigest(&outputs_now, &now.outputs);
  if (s.ok()) {
    s = context_.cache->Record(work_dir_, step_.Cache.outputs, now.key_before, now.key_after);
  }
  if (s.ok()) s = context_.cache->SaveState(state_id_, now);
  if (s.ok()) {  // a speed-up only
    (void)inputs_now->Commit();
    (void)outputs_now.Commit();
  }
  before_.reset();
  if (s.IsInterrupted()) return;  // the run ends so
  if (!s.ok()) {
    context_.log.warn().Logf("Cache: the step's result was not recorded: %s", s.message().c_str());
    return;
  }
  (void)context_.storage->Put({now.key_before, now.key_after}, false, context_.log);  // warned
}

}  // namespace qbk
