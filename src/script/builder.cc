#include "script/builder.h"

#include <algorithm>
#include <vector>

#include "util/strings.h"

namespace qbk {
namespace {

// The __index of every builder table: a name the table lacks is a misspelt
// builder function (Lua's own "attempt to call field ... (a nil value)"
// would not say which were meant). Raised at the caller's line.
int NoBuilderFunction(lua_State* L) {
  if (lua_type(L, 2) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  const std::string name = lua_tostring(L, 2);
  std::vector<std::string> names;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) == LUA_TSTRING) names.push_back(lua_tostring(L, -1));
  }
  std::sort(names.begin(), names.end());
  std::string closest = Closest(name, names);
  std::string message = "no builder function [" + name + "]";
  if (!closest.empty()) message += "; did you mean [" + closest + "]?";
  luaL_where(L, 1);
  lua_pushlstring(L, message.data(), message.size());
  lua_concat(L, 2);
  return lua_error(L);
}

// Gives the table on top of the stack the builder tables' metatable.
void SetBuilderMetatable(lua_State* L) {
  if (luaL_newmetatable(L, "quillbeck.builder") != 0) {
    lua_pushcfunction(L, NoBuilderFunction);
    lua_setfield(L, -2, "__index");
  }
  lua_setmetatable(L, -2);
}

}  // namespace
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
  SetBuilderMetatable(L);
  lua_replace(L, first);
  lua_settop(L, first);
  return 1;
}

}  // namespace qbk
