/*
 * Lets a Lua function declared now be called later: the builder files it in the Lua registry and
 * gives the step only its key, which Take hands to the task runner.
 */
#include "declare/hook_step.h"

#include <memory>

#include "script/builder.h"
#include "script/lua_helpers.h"
#include "util/rand_id.h"

namespace qbk {

std::string hookStep::StartText() const { return "Run Hook"; }

void hookStep::ShowStartInfo(const StepLog& log) const {
  log.step().Logf("%s", StartText().c_str());
}

StepDescription hookStep::Describe() const {
  StepDescription d("hook");
  d.Text("DeclaredAt", DeclaredAt);
  return d;
}

Status hookStep::Take(StepContext& context) const {
  if (context.tasks == nullptr) return Status::Error("a hook runs only with its control file");
  return context.tasks->CallFunction(internalHookID);
}

int newHookSubBuilder(lua_State* L) {
  int arg = TopArg(L);
  luaL_argcheck(L, lua_isfunction(L, arg), 1, "expected function");
  auto step = std::make_unique<hookStep>();
  step->internalHookID = randomIdentifierOfLength(20);
  // lua_setfield pops the value it stores, so a copy is pushed and the argument keeps its place on
  // the stack.
  lua_pushvalue(L, arg);
  lua_setfield(L, LUA_REGISTRYINDEX, step->internalHookID.c_str());
  registerStep(L, std::move(step));
  return ReturnUpper(L);
}

}  // namespace qbk
