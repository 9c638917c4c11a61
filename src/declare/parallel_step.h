// The parallel group: one step that runs several tasks side by side.
#ifndef QUILLBECK_DECLARE_PARALLEL_STEP_H_
#define QUILLBECK_DECLARE_PARALLEL_STEP_H_

#include <string>
#include <vector>

#include "context/step.h"
#include "script/lua_api.h"

namespace qbk {

struct parallelStep : public Step {
  // The tasks, in the order given: two or more.
  std::vector<std::string> taskIDs;

  // Logs "Invoke Tasks [A] [B] in parallel" (INFO).
  void ShowStartInfo(const StepLog& log) const override;
  std::string StartText() const override;
  // Runs the tasks through the context's tasks (TaskRunner::RunGroup).
  Status Take(StepContext& context) const override;
  // "parallel": taskIDs.
  StepDescription Describe() const override;
  std::vector<std::string> TasksRun() const override { return taskIDs; }
  bool RunsSideBySide() const override { return true; }
};

// parallel(id, id, ...): reads two or more task IDs (a number becomes its
// text), registers a parallel group and returns the task's table. The IDs
// are looked up only when the group runs.
int newParallelSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_PARALLEL_STEP_H_
