// The run-task step: runs all steps of another task.
#ifndef QUILLBECK_STEPS_RUNTASK_STEP_H_
#define QUILLBECK_STEPS_RUNTASK_STEP_H_

#include <string>

#include "script/lua_api.h"
#include "script/runtime.h"

namespace qbk {

struct runtaskStep : public Step {
  std::string taskID;
  Runtime* runtime = nullptr;  // whose task it runs; outlives the step

  // Logs "Invoke Task [ID]" (INFO).
  void ShowStartInfo() const override;
  // Returns the result of the Runtime's RunTask(taskID) unchanged.
  Status Take(StepContext& context) const override;
  // "runTask": taskID.
  StepDescription Describe() const override;
};

// runTask(id): reads the task ID at the top of the stack (a number becomes
// its text), registers a run-task step and returns the task's table. The ID
// is looked up only when the step runs.
int newRuntaskSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_RUNTASK_STEP_H_
