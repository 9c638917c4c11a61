#include "declare/run_declare.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "declare/step_name.h"
#include "log/qlog.h"
#include "script/builder.h"
#include "script/lua_helpers.h"
#include "settings/docker_config.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
namespace {

// Every argument of the call as text: strings as they are, numbers in Lua's
// "%.14g" form; other values raise the argument error.
StringList argumentsToStringArray(lua_State* L) {
  int n = lua_gettop(L);
  StringList words;
  words.reserve(n);
  for (int i = 1; i <= n; ++i) {
    size_t len = 0;
    const char* text = luaL_checklstring(L, i, &len);
    words.emplace_back(text, len);
  }
  return words;
}

// What a cached step's key cannot read: a bind or a volume from outside
// the working directory. Empty when there is none.
std::string Uncovered(const executeImage& step) {
  std::vector<Bind> binds;
  if (!ParseBinds(step.HostConfig.Binds, &binds).ok()) return "a bind it cannot read";
  for (const Bind& b : binds) {
    const std::string clean = CleanPath(b.source);
    if (b.source.empty() || b.source[0] == '/' || clean == ".." || clean.rfind("../", 0) == 0) {
      return "the bind [" + b.source + ":" + b.target + "]";
    }
  }
  if (!step.HostConfig.Mounts.empty()) return "a mount";
  if (!step.HostConfig.VolumesFrom.empty() || !step.Config.VolumesFrom.empty()) {
    return "the volumes of another container";
  }
  return "";
}

int usingRun(lua_State* L) {
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  state.step.Config.Cmd = argumentsToStringArray(L);
  if (state.step.Config.WorkingDir.empty()) state.step.Config.WorkingDir = "/source";
  if (state.step.Cache.on) {
    const std::string outside = Uncovered(state.step);
    if (!outside.empty()) {
      // Never silently stale: what the key cannot read turns the cache off.
      Warn.Logf(
          "The step is not cached: %s lies outside the working directory, which its key "
          "reads",
          outside.c_str());
      state.step.Cache.on = false;
    }
  }
  registerStep(L, std::make_unique<executeImage>(state.step));
  return ReturnNext(L, std::move(state));
}

// Reads the pattern in field `name` of the table at index 1, if any.
void ReadMatcher(lua_State* L, const char* name, Matcher* out) {
  lua_getfield(L, 1, name);
  if (!lua_isnil(L, -1)) {
    int type = lua_type(L, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      std::string msg =
          std::string("string expected for ") + name + ", got " + luaL_typename(L, -1);
      luaL_argerror(L, 1, msg.c_str());
    }
    // Whole, NUL bytes included: a pattern cut at one would match less.
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    std::string error;
    Matcher m = CompileMatcher(std::string(text, len), &error);
    if (m == nullptr) {
      std::string msg = std::string("invalid regular expression in ") + name + ": " + error;
      luaL_argerror(L, 1, msg.c_str());
    }
    *out = std::move(m);
  }
  lua_pop(L, 1);
}

// A key of the expectation table other than code, stdout and stderr is a
// mistake that would leave the expectation unchecked: the declaration fails
// with an argument error naming the first such key in the order of the
// keys' text, and the closest known key when one is close.
void CheckTableKeys(lua_State* L, const std::vector<std::string>& kKeys, const char* what,
                    const char* keys) {
  std::vector<std::string> unknown;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    lua_pop(L, 1);         // the value
    lua_pushvalue(L, -1);  // a copy of the key, which tostring may change
    const char* text = luaL_tolstring(L, -1, nullptr);
    std::string key = text != nullptr ? text : "?";
    lua_pop(L, 2);  // the text and the copy
    if (lua_type(L, -1) != LUA_TSTRING ||
        std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      unknown.push_back(std::move(key));
    }
  }
  if (unknown.empty()) return;
  const std::string& key = *std::min_element(unknown.begin(), unknown.end());
  std::string closest = Closest(key, kKeys);
  std::string msg =
      "unknown key [" + key + "] in " + what + "; " +
      (closest.empty() ? std::string("the keys are ") + keys : "did you mean [" + closest + "]?");
  luaL_argerror(L, 1, msg.c_str());
}

void CheckExpectationKeys(lua_State* L) {
  CheckTableKeys(L, {"code", "stderr", "stdout"}, "expectation", "code, stdout and stderr");
}

// The list of paths in field `name` of the table at index 1: each a text
// naming a place inside the working directory, given relative to it.
std::vector<std::string> ReadCachePaths(lua_State* L, const char* name, bool is_output) {
  std::vector<std::string> paths;
  lua_getfield(L, 1, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return paths;
  }
  if (!lua_istable(L, -1)) {
    std::string msg = std::string("table expected for ") + name + ", got " + luaL_typename(L, -1);
    luaL_argerror(L, 1, msg.c_str());
  }
  const int n = static_cast<int>(lua_rawlen(L, -1));
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L, -1, i);
    if (lua_type(L, -1) != LUA_TSTRING) {
      std::string msg = std::string("string expected in ") + name + ", got " + luaL_typename(L, -1);
      luaL_argerror(L, 1, msg.c_str());
    }
    std::string path = lua_tostring(L, -1);
    lua_pop(L, 1);
    const std::string clean = CleanPath(path);
    const bool leaves = path.empty() || path[0] == '/' || clean == ".." ||
                        clean.rfind("../", 0) == 0 || (is_output && clean == ".");
    if (leaves) {
      std::string msg = std::string("the path [") + path + "] in " + name +
                        (is_output && clean == "." ? " is the working directory itself"
                                                   : " leaves the working directory");
      luaL_argerror(L, 1, msg.c_str());
    }
    // Every spelling of a path means that path: "./src", "src/", "a//b".
    paths.push_back(clean);
  }
  lua_pop(L, 1);
  return paths;
}

int usingWithExpectation(lua_State* L) {
  if (lua_gettop(L) != 1)
    return luaL_error(L, "expected exactly one argument to 'withExpectation'");
  if (!lua_istable(L, 1)) return luaL_argerror(L, 1, "Expected table as argument");
  CheckExpectationKeys(L);
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  lua_getfield(L, 1, "code");
  if (!lua_isnil(L, -1)) {
    int isnum = 0;
    lua_Integer code = lua_tointegerx(L, -1, &isnum);
    if (!isnum) {
      std::string msg = std::string("number expected for code, got ") + luaL_typename(L, -1);
      return luaL_argerror(L, 1, msg.c_str());
    }
    // An exit code is a whole number: 1.9 is not read as 1.
    if (lua_tonumber(L, -1) != static_cast<lua_Number>(code)) {
      lua_pushvalue(L, -1);
      std::string msg = std::string("integer expected for code, got ") + lua_tostring(L, -1);
      return luaL_argerror(L, 1, msg.c_str());
    }
    state.step.ExpectedCode = code;
  }
  lua_pop(L, 1);
  ReadMatcher(L, "stdout", &state.step.ExpectedStdoutMatcher);
  ReadMatcher(L, "stderr", &state.step.ExpectedStderrMatcher);
  return ReturnNext(L, std::move(state));
}

int usingWithCache(lua_State* L) {
  const int n = lua_gettop(L);
  if (n > 1) return luaL_error(L, "expected at most one argument to 'withCache'");
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  state.step.Cache = RunCacheSpec();
  state.step.Cache.on = true;
  if (n == 1 && !lua_isnil(L, 1)) {
    if (!lua_istable(L, 1)) return luaL_argerror(L, 1, "Expected table as argument");
    CheckTableKeys(L, {"exclude", "inputs", "outputs"}, "cache", "outputs, inputs and exclude");
    state.step.Cache.outputs = ReadCachePaths(L, "outputs", true);
    state.step.Cache.inputs = ReadCachePaths(L, "inputs", false);
    state.step.Cache.exclude = ReadCachePaths(L, "exclude", false);
    // Each spelling of a path means that path: './build' and 'build/' are
    // 'build'.
    for (std::string& p : state.step.Cache.exclude) p = CleanPath(p);
  }
  return ReturnNext(L, std::move(state));
}

int usingWithTimeout(lua_State* L) {
  if (lua_gettop(L) != 1) return luaL_error(L, "expected exactly one argument to 'withTimeout'");
  const double seconds = lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) : 0;
  // Not NaN, not infinite: a number of seconds that ends.
  if (!(seconds > 0) || seconds == HUGE_VAL) {
    lua_pushvalue(L, 1);
    std::string msg =
        std::string("positive number of seconds expected, got ") +
        (lua_type(L, 1) == LUA_TNUMBER ? luaL_tolstring(L, -1, nullptr) : luaL_typename(L, 1));
    return luaL_argerror(L, 1, msg.c_str());
  }
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  state.step.TimeoutSeconds = seconds;
  return ReturnNext(L, std::move(state));
}

int usingNamed(lua_State* L) {
  std::string name = CheckStepName(L);
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  state.step.Name = std::move(name);
  return ReturnNext(L, std::move(state));
}

int usingWithConfig(lua_State* L) {
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  std::string image = state.step.Config.Image;
  state.step.Config = ParseImageConfigFromLuaTable(L);
  if (!state.step.Config.Image.empty()) {
    Warn.Logf("Overwriting the image set in .using() in .withConfig() is discouraged");
  } else {
    state.step.Config.Image = std::move(image);
  }
  return ReturnNext(L, std::move(state));
}

int usingWithHostConfig(lua_State* L) {
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  state.step.HostConfig = ParseHostConfigFromLuaTable(L, state.step.HostConfig);
  return ReturnNext(L, std::move(state));
}

}  // namespace

int newRunSubBuilder(lua_State* L) {
  size_t len = 0;
  const char* image = luaL_checklstring(L, TopArg(L), &len);
  // An empty name (an unset VAR, say) would make a container that cannot
  // start, and keep it.
  if (len == 0) return luaL_argerror(L, TopArg(L), "the image name is empty");
  usingBuilderState state{InitialRunStep()};
  state.step.Config.Image.assign(image, len);
  static const fm kRunFunctions = {
      {"run", Guarded<usingRun>},
      {"withExpectation", Guarded<usingWithExpectation>},
      {"withCache", Guarded<usingWithCache>},
      {"withConfig", Guarded<usingWithConfig>},
      {"named", Guarded<usingNamed>},
      {"withTimeout", Guarded<usingWithTimeout>},
      {"withHostConfig", Guarded<usingWithHostConfig>},
  };
  return ReturnUpperWith(L, kRunFunctions, std::move(state));
}

}  // namespace qbk
