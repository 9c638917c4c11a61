#include "script/builder.h"

namespace qbk {
fm TaskFunctions(fm step_kinds) {
  fm upper = {{"task", Guarded<task>}};
  upper.insert(upper.end(), step_kinds.begin(), step_kinds.end());
  return upper;
}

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
  size_t len = 0;
  const char* id = luaL_checklstring(L, arg, &len);  // a number becomes its text
  static_cast<Runtime*>(lua_touserdata(L, lua_upvalueindex(1)))->Declare(std::string(id, len));
  lua_pushvalue(L, lua_upvalueindex(1));
  int first = lua_gettop(L);
  lua_pushvalue(L, arg);
  return ReturnTables(L, first, nullptr);
}

Runtime* BuilderRuntime(lua_State* L) {
  return static_cast<Runtime*>(lua_touserdata(L, lua_upvalueindex(1)));
}

void registerStep(lua_State* L, std::unique_ptr<Step> step) {
  Runtime* runtime = BuilderRuntime(L);
  // The position of the Lua code that called the builder function.
  lua_Debug ar;
  if (lua_getstack(L, 1, &ar) != 0 && lua_getinfo(L, "Sl", &ar) != 0 && ar.currentline > 0) {
    step->DeclaredAt = runtime->Position(ar.source, ar.currentline);
  }
  size_t len = 0;
  const char* id = lua_tolstring(L, lua_upvalueindex(2), &len);
  runtime->AppendStep(std::string(id, len), std::move(step));
}

int ReturnUpper(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  int first = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(2));
  return ReturnTables(L, first, nullptr);
}

int ReturnTables(lua_State* L, int first, const fm* next) {
  const fm& upper = static_cast<Runtime*>(lua_touserdata(L, first))->upper();
  if (next == nullptr) {
    tableWith(L, {{&upper, first, 2}});
  } else {
    // The next functions see the Runtime, the task ID, the record and
    // their own map.
    tableWith(L, {{&upper, first, 2}, {next, first, 4}});
  }
  lua_replace(L, first);
  lua_settop(L, first);
  return 1;
}

}  // namespace qbk
