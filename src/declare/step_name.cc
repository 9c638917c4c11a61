#include "declare/step_name.h"

#include "script/lua_helpers.h"

namespace qbk {

std::string CheckStepName(lua_State* L) {
  if (lua_gettop(L) != 1) luaL_error(L, "expected exactly one argument to 'named'");
  if (lua_type(L, 1) != LUA_TSTRING) {
    const std::string msg = std::string("string expected, got ") + luaL_typename(L, 1);
    luaL_argerror(L, 1, msg.c_str());
  }
  size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  std::string name(text, len);
  if (name.empty()) luaL_argerror(L, 1, "the name is empty");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) luaL_argerror(L, 1, "the name holds a control character");
  }
  return name;
}

}  // namespace qbk
