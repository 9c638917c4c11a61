#include "declare/runtask_step.h"

#include <memory>

#include "log/qlog.h"
#include "script/builder.h"

namespace qbk {

std::string runtaskStep::StartText() const { return "Invoke Task [" + taskID + "]"; }

void runtaskStep::ShowStartInfo(const StepLog& log) const {
  log.info().Logf("%s", StartText().c_str());
}

StepDescription runtaskStep::Describe() const {
  StepDescription d("runTask");
  d.Text("taskID", taskID);
  return d;
}

// When a run-task step runs, every declaration is done: an ID that no code
// ever passed to qbk.task can only be a mistake, and fails the step (a
// release would otherwise pass without, say, its tests). A declared task
// without steps keeps its warning and success.
Status runtaskStep::Take(StepContext& context) const {
  if (context.tasks == nullptr) return Status::Error("a task runs only with its control file");
  return context.tasks->RunDeclaredTask(taskID);
}

int newRuntaskSubBuilder(lua_State* L) {
  size_t len = 0;
  const char* id = luaL_checklstring(L, TopArg(L), &len);
  auto step = std::make_unique<runtaskStep>();
  step->taskID.assign(id, len);
  registerStep(L, std::move(step));
  return ReturnUpper(L);
}

}  // namespace qbk
