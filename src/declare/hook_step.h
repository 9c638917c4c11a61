// The hook step: calls a Lua function of the control file when it executes.
// The function is kept in the Lua registry under a key of 20 random hex
// digits for the rest of the process, so the step can run any number of
// times.
#ifndef QUILLBECK_DECLARE_HOOK_STEP_H_
#define QUILLBECK_DECLARE_HOOK_STEP_H_

#include <string>

#include "context/step.h"
#include "script/lua_api.h"

namespace qbk {

struct hookStep : public Step {
  std::string internalHookID;  // the key the tasks keep the hook function under

  // Logs "Run Hook" (STEP).
  void ShowStartInfo(const StepLog& log) const override;
  std::string StartText() const override;
  // Calls the function through the context's tasks (TaskRunner::
  // CallFunction): in protected mode, with no arguments, its results
  // dropped. Fails with "runtime error: MESSAGE" when it raises.
  Status Take(StepContext& context) const override;
  // "hook": where it was declared, which names its code.
  StepDescription Describe() const override;
  // A hook may write anything.
  bool MayWriteTree() const override { return true; }
};

// hook(f): checks that the topmost argument is a function ("expected
// function"), stores it, registers a hook step and returns the task's table.
int newHookSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_HOOK_STEP_H_
