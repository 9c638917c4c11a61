#include "script/builder.h"

#include "steps/hook_step.h"
#include "steps/run_step.h"
#include "steps/runtask_step.h"

namespace qbk {
namespace {

// The step kinds that come with later releases of this tool raise a clear
// error instead of silently doing nothing.
template <const char* kName>
int NotAvailable(lua_State* L) {
  return luaL_error(L, "%s is not available yet in this build of quillbeck", kName);
}
constexpr char kWrap[] = "wrap";
constexpr char kTag[] = "tag";
constexpr char kPush[] = "push";

// The task's function map.
const fm& upper() {
  static const fm kUpper = {
      {"task", Guarded<task>},       {"using", Guarded<newRunSubBuilder>},
      {"wrap", NotAvailable<kWrap>}, {"runTask", Guarded<newRuntaskSubBuilder>},
      {"tag", NotAvailable<kTag>},   {"hook", Guarded<newHookSubBuilder>},
      {"push", NotAvailable<kPush>},
  };
  return kUpper;
}

}  // namespace

void InstallQbk(lua_State* L, Runtime* runtime) {
  static const fm kQbk = {{"task", Guarded<task>}};
  lua_pushlightuserdata(L, runtime);
  int bound = lua_gettop(L);
  tableWith(L, {{&kQbk, bound, 1}});
  lua_remove(L, bound);
  lua_setglobal(L, "qbk");
}

int task(lua_State* L) {
  int arg = TopArg(L);
  luaL_checkstring(L, arg);  // a number becomes its text
  lua_pushvalue(L, lua_upvalueindex(1));
  int first = lua_gettop(L);
  lua_pushvalue(L, arg);
  return ReturnTables(L, first, nullptr);
}

void registerStep(lua_State* L, std::unique_ptr<Step> step) {
  auto* runtime = static_cast<Runtime*>(lua_touserdata(L, lua_upvalueindex(1)));
  size_t len = 0;
  const char* id = lua_tolstring(L, lua_upvalueindex(2), &len);
  runtime->registerStep(std::string(id, len), std::move(step));
}

int ReturnUpper(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  int first = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(2));
  return ReturnTables(L, first, nullptr);
}

int ReturnTables(lua_State* L, int first, const fm* next) {
  if (next == nullptr) {
    tableWith(L, {{&upper(), first, 2}});
  } else {
    // The next functions see the Runtime, the task ID and the record.
    tableWith(L, {{&upper(), first, 2}, {next, first, 3}});
  }
  lua_replace(L, first);
  lua_settop(L, first);
  return 1;
}

}  // namespace qbk
