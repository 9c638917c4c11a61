// One step of a task. Steps are registered as copies and never change
// after; the script runtime runs them in order, and the wrap mode of the
// tool's own image runs one alone.
#ifndef QUILLBECK_CONTEXT_STEP_H_
#define QUILLBECK_CONTEXT_STEP_H_

#include <string>
#include <vector>

#include "context/step_context.h"
#include "context/step_description.h"
#include "util/status.h"

namespace qbk {

class Step {
 public:
  virtual ~Step() = default;
  // Logs the step's start line, StartText(), through `log`.
  virtual void ShowStartInfo(const StepLog& log) const = 0;
  // The text of the start line, as in "Run image [IMAGE] with command
  // [[make]]" (a dry run prints it).
  virtual std::string StartText() const = 0;
  // Executes the step with what `context` gives; returns the error that
  // ends the task, or OK.
  virtual Status Take(StepContext& context) const = 0;
  // What the step is (step_description.h). Where it was declared is not
  // part of it, but for a hook, whose code is known only by that place.
  virtual StepDescription Describe() const = 0;
  // For a dry run: what the step's cache would do now, changing nothing
  // (reading the engine is allowed): "cached: up to date", "cached: would
  // be restored", "runs: WHY"; "" for a step without a cache;
  // kEngineUnknownVerdict when the context's engine does not answer.
  virtual std::string CacheVerdict(StepContext& context) const {
    (void)context;
    return "";
  }
  // Whether running the step may change the working directory anywhere (a
  // container's or a hook's writes are not known beforehand).
  virtual bool MayWriteTree() const { return false; }
  // The tasks whose steps this step runs (a run-task step's one, a
  // parallel group's branches), or none. Such a step holds no job slot of
  // its own while they run; the dry run and the run's plan look into them.
  virtual std::vector<std::string> TasksRun() const { return {}; }
  // Whether the step runs its tasks side by side (a parallel group).
  virtual bool RunsSideBySide() const { return false; }

  // Where the control file declared the step: "FILE:LINE" (for a literate
  // file, the line of the Markdown file); empty when not known.
  std::string DeclaredAt;
  // The name the control file gave the step (named), or empty. The JUnit
  // case, the events, the failure report's line and the dry run show it;
  // it is not part of Describe, so no cache key reads it.
  std::string Name;
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_STEP_H_
