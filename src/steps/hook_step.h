// The hook step: calls a Lua function of the control file when it executes.
// The function is kept in the Lua registry under a key of 20 random hex
// digits for the rest of the process, so the step can run any number of
// times.
#ifndef QUILLBECK_STEPS_HOOK_STEP_H_
#define QUILLBECK_STEPS_HOOK_STEP_H_

#include <string>

#include "script/lua_api.h"
#include "script/runtime.h"

namespace qbk {

struct hookStep : public Step {
  std::string internalHookID;  // the registry key of the hook function
  Runtime* runtime = nullptr;  // whose Lua state holds it; outlives the step

  // Logs "Run Hook" (STEP).
  void ShowStartInfo() const override;
  // Calls the function in protected mode with no arguments; its results are
  // dropped. Fails with "runtime error: MESSAGE" when it raises.
  Status Take(StepContext& context) const override;
  // "hook": where it was declared, which names its code.
  StepDescription Describe() const override;
};

// hook(f): checks that the topmost argument is a function ("expected
// function"), stores it, registers a hook step and returns the task's table.
int newHookSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_HOOK_STEP_H_
