// Reading the values of a settings table. Each reader takes the value at the
// top of the Lua stack and raises a Lua error naming the setting and the
// kind it expects when the value has another kind.
#ifndef QUILLBECK_SETTINGS_LUA_VALUES_H_
#define QUILLBECK_SETTINGS_LUA_VALUES_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "script/lua_api.h"

namespace qbk {

// A string, or a number as its text.
std::string checkString(lua_State* L, const char* key);
// A number, or a string that converts to one; a fraction is cut toward zero.
int64_t checkInteger(lua_State* L, const char* key);
// true or false only.
bool checkBoolean(lua_State* L, const char* key);
// A table whose values are strings (or numbers), in traversal order; the
// keys are not examined.
std::vector<std::string> checkStringArray(lua_State* L, const char* key);
// checkStringArray as a set: repeated entries collapse.
std::set<std::string> checkStringSet(lua_State* L, const char* key);
// checkStringArray as a set of port keys, each entry unchanged.
std::set<std::string> parseExposedPorts(lua_State* L, const char* key);
// A table whose keys and values are strings (or numbers).
std::map<std::string, std::string> checkStringMap(lua_State* L, const char* key);

// Traverses the table at stack index `table` with lua_next. For each pair
// calls visit(key_text) with the value at the top of the stack; the key text
// of a number key is read from a copy so the traversal is not disturbed. A
// key that is neither a string nor a number raises an error naming `what`.
template <typename Visit>
void ForEachPair(lua_State* L, int table, const char* what, Visit visit) {
  table = lua_absindex(L, table);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    int type = lua_type(L, -2);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      luaL_error(L, "bad key in %s (string expected, got %s)", what, luaL_typename(L, -2));
    }
    lua_pushvalue(L, -2);
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    std::string key(text, len);
    lua_pop(L, 1);
    visit(key);
    lua_pop(L, 1);  // the value; the key stays for lua_next
  }
}

}  // namespace qbk

#endif  // QUILLBECK_SETTINGS_LUA_VALUES_H_
