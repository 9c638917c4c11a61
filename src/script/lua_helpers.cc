/*
 * Builds Lua tables of native closures and turns error objects into text for C++ callers.
 */
#include "script/lua_helpers.h"

namespace qbk {

int tableWith(lua_State* L, std::initializer_list<BoundFm> maps) {
  int size = 0;
  for (const BoundFm& m : maps) size += static_cast<int>(m.map->size());
  lua_createtable(L, 0, size);
  for (const BoundFm& m : maps) {
    for (const FmEntry& entry : *m.map) {
      // Copies go on top, so absolute m.first + i still finds each original; lua_pushcclosure then
      // pops the copies as upvalues 1 to count.
      for (int i = 0; i < m.count; ++i) lua_pushvalue(L, m.first + i);
      lua_pushcclosure(L, entry.fn, m.count);
      lua_setfield(L, -2, entry.name);
    }
  }
  return 1;
}

std::string ErrorObjectText(lua_State* L) {
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  if (text != nullptr) return std::string(text, len);
  return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
}

}  // namespace qbk
