/*
 * Declares and runs a group of tasks: the builder copies the names from the Lua stack into the
 * step, and Take passes them on to the task runner in that order.
 */
#include "declare/parallel_step.h"

#include <memory>

#include "log/qlog.h"
#include "script/builder.h"

namespace qbk {

std::string parallelStep::StartText() const {
  std::string text = "Invoke Tasks";
  for (const std::string& id : taskIDs) text += " [" + id + "]";
  return text + " in parallel";
}

void parallelStep::ShowStartInfo(const StepLog& log) const {
  log.info().Logf("%s", StartText().c_str());
}

StepDescription parallelStep::Describe() const {
  StepDescription d("parallel");
  d.Texts("taskIDs", taskIDs);
  return d;
}

Status parallelStep::Take(StepContext& context) const {
  if (context.tasks == nullptr) return Status::Error("a task runs only with its control file");
  return context.tasks->RunGroup(taskIDs);
}

int newParallelSubBuilder(lua_State* L) {
  const int n = lua_gettop(L);
  // One name is refused as well as none, so a registered group holds at least two.
  if (n < 2) return luaL_error(L, "expected two or more task names to 'parallel'");
  auto step = std::make_unique<parallelStep>();
  for (int i = 1; i <= n; ++i) {
    size_t len = 0;
    const char* id = luaL_checklstring(L, i, &len);
    // Copied with its length, since the pointer belongs to Lua and a name may contain a zero byte.
    step->taskIDs.emplace_back(id, len);
  }
  registerStep(L, std::move(step));
  return ReturnUpper(L);
}

}  // namespace qbk
