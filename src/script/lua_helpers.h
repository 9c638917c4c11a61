// Helpers for handing native functions and native records to Lua.
#ifndef QUILLBECK_SCRIPT_LUA_HELPERS_H_
#define QUILLBECK_SCRIPT_LUA_HELPERS_H_

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "script/lua_api.h"

namespace qbk {

// A Lua-visible name and the native function behind it.
struct FmEntry {
  const char* name;
  lua_CFunction fn;
};
// A function map: how the system hands native functions to Lua.
using fm = std::vector<FmEntry>;

// A function map whose functions become closures over `count` values taken
// from the Lua stack at absolute indices first .. first+count-1.
struct BoundFm {
  const fm* map;
  int first = 0;
  int count = 0;
};

// Creates a new table and stores each function of each map under its name,
// maps in the order given (a later map wins for a name present in several).
// Leaves the table on top of the stack and returns 1.
int tableWith(lua_State* L, std::initializer_list<BoundFm> maps);

// Pushes a full userdata holding `value`. Its metatable's __gc runs the
// destructor when the interpreter discards it.
template <typename T>
T* PushNativeRecord(lua_State* L, T value) {
  void* mem = lua_newuserdata(L, sizeof(T));
  T* record = new (mem) T(std::move(value));
  if (luaL_newmetatable(L, typeid(T).name())) {
    lua_pushcfunction(L, [](lua_State* L) -> int {
      static_cast<T*>(lua_touserdata(L, 1))->~T();
      return 0;
    });
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  return record;
}

// The native record held by the userdata in upvalue `index` of the running
// native function.
template <typename T>
const T& UpvalueRecord(lua_State* L, int index) {
  return *static_cast<const T*>(lua_touserdata(L, lua_upvalueindex(index)));
}

// Runs `body` inside a native function and turns a C++ exception of ours
// into a Lua error, so that it never unwinds through the interpreter's
// frames. Errors the interpreter raises (argument checks) pass through.
template <typename Body>
int GuardNative(lua_State* L, Body&& body) {
  std::string failure;
  try {
    return body();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return luaL_error(L, "%s", failure.c_str());
}

// The absolute index of the topmost argument of a native function, or 1
// when there is none, so that argument checks never look outside the call's
// frame. Builder functions read their single argument from the top, which
// makes both the dot and the colon call style work.
inline int TopArg(lua_State* L) {
  int top = lua_gettop(L);
  return top > 0 ? top : 1;
}

// F behind GuardNative: the form in which native functions are handed to Lua.
template <lua_CFunction F>
int Guarded(lua_State* L) {
  return GuardNative(L, [L] { return F(L); });
}

// The message of the error object on top of the stack, as text.
std::string ErrorObjectText(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_SCRIPT_LUA_HELPERS_H_
