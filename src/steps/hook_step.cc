/*
 * Runs a Lua function as a step. newHookSubBuilder stores the function in the Lua registry under a
 * random key and records that key in the step; Take later fetches the function by it and calls it,
 * turning a raised error into a failed Status.
 */
#include "steps/hook_step.h"

#include <memory>

#include "log/loggers.h"
#include "script/builder.h"
#include "script/lua_helpers.h"
#include "util/rand_id.h"

namespace qbk {

void hookStep::ShowStartInfo() const { logStep.Logf("Run Hook"); }

StepDescription hookStep::Describe() const {
  StepDescription d("hook");
  d.Text("DeclaredAt", DeclaredAt);
  return d;
}

Status hookStep::Take(StepContext&) const {
  lua_State* L = runtime->lua();
  // Each exit restores this height, so repeated runs leave nothing on the stack.
  int base = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, internalHookID.c_str());
  if (!lua_isfunction(L, -1)) {
    lua_settop(L, base);
    return Status::Error("bad argument #1 to hook step (expected function as hook)");
  }
  int rc = lua_pcall(L, 0, 0, 0);
  if (rc != LUA_OK) {
    // Read before lua_settop, which removes the error object.
    std::string message = ErrorObjectText(L);
    lua_settop(L, base);
    return Status::Error("runtime error: " + message);
  }
  lua_settop(L, base);
  return Status::OK();
}

int newHookSubBuilder(lua_State* L) {
  int arg = TopArg(L);
  luaL_argcheck(L, lua_isfunction(L, arg), 1, "expected function");
  auto step = std::make_unique<hookStep>();
  step->internalHookID = randomIdentifierOfLength(20);
  step->runtime = BuilderRuntime(L);
  lua_pushvalue(L, arg);
  // Must precede the std::move below, which empties step.
  lua_setfield(L, LUA_REGISTRYINDEX, step->internalHookID.c_str());
  registerStep(L, std::move(step));
  return ReturnUpper(L);
}

}  // namespace qbk
