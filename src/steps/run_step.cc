#include "steps/run_step.h"

#include "log/loggers.h"
#include "log/qlog.h"
#include "script/builder.h"
#include "script/lua_helpers.h"
#include "settings/docker_config.h"

namespace qbk {
namespace {

int usingRun(lua_State* L);
int usingWithExpectation(lua_State* L);
int usingWithConfig(lua_State* L);
int usingWithHostConfig(lua_State* L);

// The run-step table: upper plus the four functions of the kind, each bound
// to the state.
int usingTable(lua_State* L, usingBuilderState state) {
  static const fm kRunFunctions = {
      {"run", usingRun},
      {"withExpectation", usingWithExpectation},
      {"withConfig", usingWithConfig},
      {"withHostConfig", usingWithHostConfig},
  };
  return ReturnUpperWith(L, kRunFunctions, std::move(state));
}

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

int usingRun(lua_State* L) {
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  state.step.Config.Cmd = argumentsToStringArray(L);
  if (state.step.Config.WorkingDir.empty()) state.step.Config.WorkingDir = "/source";
  registerStep(L, std::make_unique<executeImage>(state.step));
  return usingTable(L, std::move(state));
}

// Reads the pattern in field `name` of the table at index 1, if any.
void ReadMatcher(lua_State* L, const char* name, Matcher* out) {
  lua_getfield(L, 1, name);
  if (!lua_isnil(L, -1)) {
    int type = lua_type(L, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
      std::string msg = std::string("string expected for ") + name + ", got " + luaL_typename(L, -1);
      luaL_argerror(L, 1, msg.c_str());
    }
    std::string error;
    Matcher m = CompileMatcher(lua_tostring(L, -1), &error);
    if (m == nullptr) {
      std::string msg = std::string("invalid regular expression in ") + name + ": " + error;
      luaL_argerror(L, 1, msg.c_str());
    }
    *out = std::move(m);
  }
  lua_pop(L, 1);
}

int usingWithExpectation(lua_State* L) {
  if (lua_gettop(L) != 1) return luaL_error(L, "expected exactly one argument to 'withExpectation'");
  if (!lua_istable(L, 1)) return luaL_argerror(L, 1, "Expected table as argument");
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  lua_getfield(L, 1, "code");
  if (!lua_isnil(L, -1)) {
    int isnum = 0;
    lua_Integer code = lua_tointegerx(L, -1, &isnum);
    if (!isnum) {
      std::string msg = std::string("number expected for code, got ") + luaL_typename(L, -1);
      return luaL_argerror(L, 1, msg.c_str());
    }
    state.step.ExpectedCode = code;
  }
  lua_pop(L, 1);
  ReadMatcher(L, "stdout", &state.step.ExpectedStdoutMatcher);
  ReadMatcher(L, "stderr", &state.step.ExpectedStderrMatcher);
  return usingTable(L, std::move(state));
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
  return usingTable(L, std::move(state));
}

int usingWithHostConfig(lua_State* L) {
  usingBuilderState state = BoundRecord<usingBuilderState>(L);
  state.step.HostConfig = ParseHostConfigFromLuaTable(L, state.step.HostConfig);
  return usingTable(L, std::move(state));
}

}  // namespace

Matcher CompileMatcher(const std::string& pattern, std::string* error) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

executeImage InitialRunStep() {
  executeImage step;
  step.HostConfig.Binds = {"./:/source"};
  return step;
}

int newRunSubBuilder(lua_State* L) {
  size_t len = 0;
  const char* image = luaL_checklstring(L, TopArg(L), &len);
  usingBuilderState state{InitialRunStep()};
  state.step.Config.Image.assign(image, len);
  return usingTable(L, std::move(state));
}

std::string CommandText(const std::optional<StringList>& cmd) {
  std::string out = "[";
  if (cmd) {
    for (size_t i = 0; i < cmd->size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += (*cmd)[i];
    }
  }
  out.push_back(']');
  return out;
}

void executeImage::ShowStartInfo() const {
  logStep.Logf("Run image [%s] with command [%s]", Config.Image.c_str(),
               CommandText(Config.Cmd).c_str());
}

Status executeImage::Take(Runtime&) const {
  return Status::Error("run steps are not available yet in this build of quillbeck");
}

}  // namespace qbk
