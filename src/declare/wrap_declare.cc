/*
 * Turns the calls of a wrap chain in a Lua script into the fields of a step record, and the
 * finished record into a step of the task. Each builder function copies the record bound to it,
 * changes the copy and returns a table that carries the copy, so a table kept in a variable can
 * start several chains. The chain begins with a default record that holds just the source
 * directory. A step exists once `as` is called, and calls made after it no longer change that
 * step.
 */
#include "declare/wrap_declare.h"

#include <memory>

#include "declare/step_name.h"
#include "script/builder.h"
#include "script/lua_helpers.h"
#include "settings/docker_config.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
namespace {

// The topmost argument as text (a number becomes its text).
std::string TopString(lua_State* L) {
  // A table, nil or boolean raises a Lua error here; a zero byte inside the text is kept.
  size_t len = 0;
  const char* text = luaL_checklstring(L, TopArg(L), &len);
  return std::string(text, len);
}

int wrapInImage(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.ParentImage = TopString(L);
  return ReturnNext(L, std::move(state));
}

int wrapAt(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.TargetDir = TopString(L);
  // Entry names go under the target with one leading "/" dropped: one that
  // climbs out of the root would make an image no engine can save or push.
  std::string target = state.step.TargetDir;
  if (!target.empty() && target[0] == '/') target.erase(0, 1);
  target = CleanPath(target);
  // '/x/../../app' has become '../app' here and is refused, while a name like '..app' passes.
  if (target == ".." || StartsWith(target, "../")) {
    std::string msg = "the target [" + state.step.TargetDir + "] leaves the image's root";
    return luaL_argerror(L, TopArg(L), msg.c_str());
  }
  return ReturnNext(L, std::move(state));
}

int wrapAs(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.NewRepositoryName = TopString(L);
  // The step is a copy, so a second `as` adds another step.
  registerStep(L, std::make_unique<asImage>(state.step));
  return ReturnNext(L, std::move(state));
}

int wrapWithCache(lua_State* L) {
  if (lua_gettop(L) > 1 || (lua_gettop(L) == 1 && !lua_isnil(L, 1))) {
    return luaL_error(L, "expected no argument to 'withCache' of a wrap");
  }
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.Cached = true;
  return ReturnNext(L, std::move(state));
}

int wrapWithOwner(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  const std::string owner = TopString(L);
  PackOwner parsed;
  Status s = ParseOwner(owner, &parsed);
  if (!s.ok()) return luaL_argerror(L, TopArg(L), s.message().c_str());
  // Written back from the numbers, '007:08' is stored as '7:8'.
  state.step.Owner = std::to_string(parsed.uid) + ":" + std::to_string(parsed.gid);
  return ReturnNext(L, std::move(state));
}

int wrapNamed(lua_State* L) {
  std::string name = CheckStepName(L);
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  state.step.Name = std::move(name);
  return ReturnNext(L, std::move(state));
}

int wrapWithConfig(lua_State* L) {
  wrapBuilderState state = BoundRecord<wrapBuilderState>(L);
  // A later call replaces the whole config, fields it does not name included.
  state.step.Config = ParseImageConfigFromLuaTable(L);
  return ReturnNext(L, std::move(state));
}

}  // namespace

int newWrapSubBuilder(lua_State* L) {
  wrapBuilderState state;
  state.step.SourceDir = TopString(L);
  static const fm kWrapFunctions = {
      {"inImage", Guarded<wrapInImage>},
      {"as", Guarded<wrapAs>},
      {"at", Guarded<wrapAt>},
      {"withConfig", Guarded<wrapWithConfig>},
      {"withCache", Guarded<wrapWithCache>},
      {"named", Guarded<wrapNamed>},
      {"withOwner", Guarded<wrapWithOwner>},
  };
  return ReturnUpperWith(L, kWrapFunctions, std::move(state));
}

}  // namespace qbk
