// The run-task step: runs all steps of another task.
#ifndef QUILLBECK_DECLARE_RUNTASK_STEP_H_
#define QUILLBECK_DECLARE_RUNTASK_STEP_H_

#include <string>

#include "context/step.h"
#include "script/lua_api.h"

namespace qbk {

struct runtaskStep : public Step {
  std::string taskID;

  // Logs "Invoke Task [ID]" (INFO).
  void ShowStartInfo(const StepLog& log) const override;
  std::string StartText() const override;
  // Runs the task through the context's tasks (TaskRunner::RunDeclaredTask):
  // a task no code declared fails the step, naming the closest one.
  Status Take(StepContext& context) const override;
  // "runTask": taskID.
  StepDescription Describe() const override;
  std::vector<std::string> TasksRun() const override { return {taskID}; }
};

// runTask(id): reads the task ID at the top of the stack (a number becomes
// its text), registers a run-task step and returns the task's table. The ID
// is looked up only when the step runs.
int newRuntaskSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_RUNTASK_STEP_H_
