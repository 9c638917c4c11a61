/*
 * Builds a push step from Lua arguments, the argument count deciding whether the name is split.
 */
#include "declare/push_declare.h"

#include <memory>

#include "script/builder.h"
#include "script/lua_helpers.h"
#include "util/image_name.h"

namespace qbk {

int newPushSubBuilder(lua_State* L) {
  size_t len = 0;
  const char* first = luaL_checklstring(L, 1, &len);
  auto step = std::make_unique<pushStep>();
  if (lua_gettop(L) < 2) {
    repoNameAndTagFrom(std::string(first, len), &step->name, &step->tag);
  } else {
    // A colon stays in the name here: push("app:1", "2") gives name "app:1" and tag "2".
    step->name.assign(first, len);
    size_t tag_len = 0;
    const char* tag = luaL_checklstring(L, 2, &tag_len);
    step->tag.assign(tag, tag_len);
  }
  registerStep(L, std::move(step));
  return ReturnUpper(L);
}

}  // namespace qbk
