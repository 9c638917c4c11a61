// The event stream of a run (--events FILE): JSON Lines, one object an
// event, appended and written as each event happens, so that a run killed at
// any point leaves only whole lines. Every object has "event" and "time"
// (UTC, to the second); the events, in order:
//
//   run-start   version, tasks (as asked for), work_dir, engine
//   task-start  task, chain
//   step-start  task, chain, kind, declared_at, text, and name for a named
//               step
//   step-end    the same, and description, outcome ("ok", "cached",
//               "failed", "timeout", "interrupted"), duration_ms; where they apply:
//               container, container_id, image, image_id, exit_code, digest
//               (what a push pushed), cache, cache_reason,
//               error, failed_here (false for a run-task step whose task's
//               own step failed)
//   task-end    task, chain, outcome, duration_ms, error
//   group-start a parallel group begins its branches: task, chain, kind,
//               declared_at, text, name (those of its step, whose
//               step-start came before), branches (in the order given)
//   group-end   the same, and outcome ("ok", "failed", "interrupted"),
//               duration_ms, side_by_side_ms (how long steps of two or more
//               branches ran at once), failed and stopped (the branches that
//               failed, and those stopped because another failed), error
//   run-end     exit_status, duration_ms, error
//
// Inside a branch of a parallel group, every task, step and group event
// also carries "branch": the branch's name ("gcc", "docs/pdf" for a group
// inside the branch "docs"). A step stopped because another branch failed
// ends with the outcome "stopped". The events of branches come in the order
// they happen, those of different branches mixed; each is still one line,
// written in one write.
//
// No secret is written: of a step's environment only the names, and no
// credential is part of any description.
#ifndef QUILLBECK_APP_EVENT_LOG_H_
#define QUILLBECK_APP_EVENT_LOG_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/report_file.h"
#include "context/run_observer.h"
#include "context/step_description.h"
#include "util/env.h"

namespace qbk {

class EventLog : public RunObserver {
 public:
  // Time stamps from the wall clock of `env` (not owned).
  explicit EventLog(const Env* env) : env_(env) {}

  // Opens `path` to append to. Fails with "cannot open the event file
  // [PATH]: REASON".
  bool is_open() const { return file_.is_open(); }
  Status Open(const std::string& path) { return file_.Open(path, true, "event file"); }

  void RunStarted(const std::vector<std::string>& tasks, const std::string& work_dir,
                  const std::string& engine);
  // `status` is the run's result: exit status 0 when OK or a help request.
  void RunEnded(const Status& status, int64_t nanos);

  void TaskStarted(const std::vector<std::string>& chain) override;
  void TaskEnded(const std::vector<std::string>& chain, const Status& status,
                 int64_t nanos) override;
  void StepStarted(const Step& step, const std::vector<std::string>& chain) override;
  void StepEnded(const Step& step, const std::vector<std::string>& chain,
                 const StepEnd& end) override;
  void GroupStarted(const Step& step, const std::vector<std::string>& chain,
                    const std::vector<std::string>& branches) override;
  void GroupEnded(const Step& step, const std::vector<std::string>& chain,
                  const GroupEnd& end) override;

 private:
  // The branch whose task `chain` runs in: that of the longest chain of a
  // branch task it begins with; "" outside every group.
  std::string BranchOf(const std::vector<std::string>& chain) const;

  const Env* env_;
  ReportFile file_;
  // The chains of the branch tasks of the groups running now (a group's
  // chain and one of its tasks), with the branch's name and how many
  // groups run it (a task named twice in one group).
  std::map<std::vector<std::string>, std::pair<std::string, int>> branches_;
};

// The JSON text of `description`: {"kind": K, "fields": {NAME: VALUE, ...}}
// with texts as strings, numbers, flags as booleans, lists as arrays and
// absent values as null; an environment list (a field named "Env" or ending
// ".Env") holds the variables' names only.
std::string DescriptionJson(const StepDescription& description);

}  // namespace qbk

#endif  // QUILLBECK_APP_EVENT_LOG_H_
