#include "declare/tag_declare.h"

#include <memory>

#include "script/builder.h"
#include "script/lua_helpers.h"
#include "util/image_name.h"

namespace qbk {
namespace {

int tagAs(lua_State* L) {
  size_t len = 0;
  const char* name = luaL_checklstring(L, TopArg(L), &len);
  tagStepBuilder state = BoundRecord<tagStepBuilder>(L);
  TagImageOptions& options = state.step.tagImageOptions;
  repoNameAndTagFrom(std::string(name, len), &options.repo, &options.tag);
  options.force = true;
  registerStep(L, std::make_unique<tagStep>(state.step));
  return ReturnUpper(L);
}

}  // namespace

int newTagSubBuilder(lua_State* L) {
  static const fm kTagFunctions = {{"as", Guarded<tagAs>}};
  size_t len = 0;
  const char* image = luaL_checklstring(L, TopArg(L), &len);
  tagStepBuilder state;
  state.step.originalName.assign(image, len);
  return ReturnUpperWith(L, kTagFunctions, std::move(state));
}

}  // namespace qbk
