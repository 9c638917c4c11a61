/*
 * Turns a script's call into a step that keeps a task ID and, when taken, has the runtime run that
 * task.
 */
#include "steps/runtask_step.h"

#include <memory>

#include "log/qlog.h"
#include "script/builder.h"

namespace qbk {

void runtaskStep::ShowStartInfo() const { Info.Logf("Invoke Task [%s]", taskID.c_str()); }

Status runtaskStep::Take(StepContext&) const { return runtime->RunTask(taskID); }

int newRuntaskSubBuilder(lua_State* L) {
  size_t len = 0;
  // A wrong argument raises a Lua error here, before the step is allocated.
  const char* id = luaL_checklstring(L, TopArg(L), &len);
  auto step = std::make_unique<runtaskStep>();
  // Copied by length, so zero bytes inside an ID survive.
  step->taskID.assign(id, len);
  step->runtime = BuilderRuntime(L);
  registerStep(L, std::move(step));
  return ReturnUpper(L);
}

}  // namespace qbk
