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
//   run-end     exit_status, duration_ms, error
//
// No secret is written: of a step's environment only the names, and no
// credential is part of any description.
#ifndef QUILLBECK_APP_EVENT_LOG_H_
#define QUILLBECK_APP_EVENT_LOG_H_

#include <cstdint>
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

 private:
  const Env* env_;
  ReportFile file_;
};

// The JSON text of `description`: {"kind": K, "fields": {NAME: VALUE, ...}}
// with texts as strings, numbers, flags as booleans, lists as arrays and
// absent values as null; an environment list (a field named "Env" or ending
// ".Env") holds the variables' names only.
std::string DescriptionJson(const StepDescription& description);

}  // namespace qbk

#endif  // QUILLBECK_APP_EVENT_LOG_H_
