// The Lua 5.2 interpreter in its C++ build (liblua5.2-c++): its functions
// have C++ linkage and lua_error unwinds as a C++ exception, so objects with
// destructors in a native function are cleaned up when an argument check
// raises. Include this header, never the interpreter's lua.hpp.
#ifndef QUILLBECK_SCRIPT_LUA_API_H_
#define QUILLBECK_SCRIPT_LUA_API_H_

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#endif  // QUILLBECK_SCRIPT_LUA_API_H_
