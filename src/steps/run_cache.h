// The cache of a run step declared withCache: before the step, whether it
// is up to date (its key and its outputs are as its last successful run in
// this working directory left them) or can be restored from an entry; after
// it succeeded, its outputs recorded under its key. The key is a digest of
// the image's ID, the step's description (command, settings, expectation,
// outputs) and what its inputs hold: names, kinds, modes, owners, extended
// attributes and content, never times. Nothing here ever fails the step: a cache that cannot be
// used is a warning, and the step runs.
#ifndef QUILLBECK_STEPS_RUN_CACHE_H_
#define QUILLBECK_STEPS_RUN_CACHE_H_

#include <memory>
#include <string>
#include <vector>

#include "cache/cache_store.h"
#include "context/step_context.h"
#include "context/step_description.h"
#include "steps/cache_decision.h"
#include "steps/run_step.h"

namespace qbk {

class RunCache {
 public:
  // For `step`, declared withCache, about to run with `context` in the
  // working directory `work_dir` (absolute). Neither is owned.
  RunCache(const executeImage& step, StepContext& context, std::string work_dir);

  // Whether the step can be skipped: it is up to date, or its outputs were
  // restored. Logs "Cached: up to date" or "Cached: restored from the local
  // cache" (INFO), else at debug level "Cache miss: WHY", or "Cache off:
  // WHY" (INFO) where the cache cannot be used.
  bool Skip();

  // What Skip would do, changing nothing and pulling nothing, as a dry run
  // shows it (Step::CacheVerdict): Skip's own decision (Decide).
  std::string Verdict();

  // After the step succeeded: records its outputs under the key it ran
  // with, and the state it left (and sends them to the shared cache), unless its inputs changed
  // while it ran (outside its outputs, an entry that was there changed or went; with declared
  // inputs, or in a bind's source, one was added too): then nothing, with a warning naming the
  // first. A failure is a warning.
  void Record();

 private:
  // Lists the inputs, knowing what the listing kept at `last` knew, and
  // makes the key of the tree as it is now; keeps the listing in *next
  // when not null (a new writer when the walk is made again). *pass tells
  // how the tree differs from `last`. With declared inputs, what a link
  // among them leads to in the working directory becomes an input too.
  // `explain`: every input of the key is shown in the log
  // (--explain-cache).
  Status MakeKey(const std::string& last, std::unique_ptr<ListingWriter>* next, std::string* key,
                 ListingPass* pass, bool explain = false);
  // Why the step runs, against the state of its last run.
  std::string WhyMiss(const StepState& last, const std::string& first_change, bool found) const;
  // The digest of the outputs as they are now, kept in `next` when not
  // null. *read: whether a file was read (the listing kept is out of date);
  // *first_changed: the first path where they differ from what the last
  // run left ("" when they do not).
  Status OutputsDigest(ListingWriter* next, std::string* digest, bool* read = nullptr,
                       std::string* first_changed = nullptr) const;
  // OutputsDigest just after a restore, which other restores in the same
  // folder may be swapping: tried again while it fails, each time kept in
  // a new *next.
  Status RestoredDigest(std::unique_ptr<ListingWriter>* next, std::string* digest) const;
  // The one decision of what is done with the step, the run's and the dry
  // run's: with `dry_run`, nothing is changed or pulled, and where its
  // result is found is asked of the storage (a run gets it into the local
  // store), and the steps before it may change its tree.
  CacheDecision Decide(bool dry_run);
  // The run's part of a restore from `from`, once the entry is in the local
  // store: *restored false, with a warning where it failed, when its
  // outputs were not restored. Fails only when interrupted.
  Status Restore(Tier from, bool* restored);
  // Tells `d` in the step's report.
  void Report(const CacheDecision& d);
  // Warns of each declared input that matched nothing (among `unmatched`).
  void WarnUnmatched(const std::vector<std::string>& unmatched) const;
  // Whether the key may read something at or below one of `paths`.
  bool MayRead(const std::vector<std::string>& paths) const;
  // Whether one of `paths` is at, above or below one of the outputs, which
  // decide whether the step is up to date.
  bool MayChangeOutputs(const std::vector<std::string>& paths) const;

  const executeImage& step_;
  StepContext& context_;
  std::string work_dir_;
  std::string state_id_;
  std::string image_id_;
  StepDescription description_;        // the step's, made once
  std::string digested_;               // the description as a state keeps it
  std::vector<std::string> included_;  // empty: the whole working directory
  std::vector<std::string> excluded_;
  std::vector<std::string> bind_sources_;  // in the working directory, but itself
  std::string linked_outside_;             // a bind that leads out through a link
  bool usable_ = false;                    // the key could be made
  std::string key_;                        // before the step ran
  // The listings kept of what the last successful run read and left.
  std::string inputs_listing_;
  std::string outputs_listing_;
  // The inputs as they were before the step ran, for Record to know.
  std::unique_ptr<ListingWriter> before_;
  // What Decide found, for the run to take: whether it read the inputs'
  // files and the outputs' (kept in outputs_now_); the first output not as
  // the last run left it; why the step is restored; the key its last run
  // found.
  bool read_inputs_ = false;
  bool outputs_read_ = false;
  std::unique_ptr<ListingWriter> outputs_now_;
  std::string changed_output_;
  std::string since_;
  std::string last_key_before_;
};

}  // namespace qbk

#endif  // QUILLBECK_STEPS_RUN_CACHE_H_
