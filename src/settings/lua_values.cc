/*
 * Converts the Lua value at the top of the stack to a C++ string, integer, boolean, list, set or
 * map. A misfit goes to BadValue, which raises the Lua error and does not return. The set readers
 * go through checkStringArray, while checkStringMap walks its table with ForEachPair. On success
 * the value stays on the stack, so popping it is left to the caller.
 */
#include "settings/lua_values.h"

namespace qbk {
namespace {

[[noreturn]] void BadValue(lua_State* L, const char* key, const char* expected) {
  luaL_error(L, "bad value for setting [%s] (%s expected, got %s)", key, expected,
             luaL_typename(L, -1));
  __builtin_unreachable();  // luaL_error does not return
}

}  // namespace

std::string checkString(lua_State* L, const char* key) {
  int type = lua_type(L, -1);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) BadValue(L, key, "string");
  size_t len = 0;
  // A number is converted in place on the stack, so the caller finds a string there afterwards.
  const char* text = lua_tolstring(L, -1, &len);
  return std::string(text, len);
}

int64_t checkInteger(lua_State* L, const char* key) {
  int isnum = 0;
  // Zero is a valid result, so isnum tells failure: "abc" leaves it 0, "12" sets it.
  lua_Integer v = lua_tointegerx(L, -1, &isnum);
  if (!isnum) BadValue(L, key, "number");
  return static_cast<int64_t>(v);
}

bool checkBoolean(lua_State* L, const char* key) {
  if (lua_type(L, -1) != LUA_TBOOLEAN) BadValue(L, key, "boolean");
  return lua_toboolean(L, -1) != 0;
}

std::vector<std::string> checkStringArray(lua_State* L, const char* key) {
  if (lua_type(L, -1) != LUA_TTABLE) BadValue(L, key, "table");
  std::vector<std::string> list;
  // An absolute index, since -1 stops naming the table once the key and value are pushed.
  int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    int type = lua_type(L, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      luaL_error(L, "bad entry in setting [%s] (string expected, got %s)", key,
                 luaL_typename(L, -1));
    }
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);  // the value, not the key
    list.emplace_back(text, len);
    // Drops the value and leaves the key, from which lua_next finds the next pair.
    lua_pop(L, 1);
  }
  return list;
}

std::set<std::string> checkStringSet(lua_State* L, const char* key) {
  std::vector<std::string> list = checkStringArray(L, key);
  return std::set<std::string>(list.begin(), list.end());
}

std::set<std::string> parseExposedPorts(lua_State* L, const char* key) {
  return checkStringSet(L, key);
}

std::map<std::string, std::string> checkStringMap(lua_State* L, const char* key) {
  if (lua_type(L, -1) != LUA_TTABLE) BadValue(L, key, "table");
  std::map<std::string, std::string> map;
  std::string what = std::string("setting [") + key + "]";
  ForEachPair(L, -1, what.c_str(), [&](const std::string& k) {
    int type = lua_type(L, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      luaL_error(L, "bad value for [%s] in setting [%s] (string expected, got %s)", k.c_str(), key,
                 luaL_typename(L, -1));
    }
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    // The number key 1 and the string key "1" have the same text, so the pair visited last wins.
    map[k] = std::string(text, len);
  });
  return map;
}

}  // namespace qbk
