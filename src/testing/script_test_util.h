// For tests: a Runtime over a fake engine with every step kind, whose ENV
// reads a fake environment, and helpers to run Lua in it.
#ifndef QUILLBECK_TESTING_SCRIPT_TEST_UTIL_H_
#define QUILLBECK_TESTING_SCRIPT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "declare/step_kinds.h"
#include "script/runtime.h"
#include "testing/fake_engine.h"
#include "testing/fake_env.h"

namespace qbk {

class ScriptTest : public ::testing::Test {
 protected:
  explicit ScriptTest(std::map<std::string, std::string> values = {})
      : runtime_(StepKinds(), std::move(values), ContextFor(&engine_, ".", &env_), &env_) {}

  // The global `name` as text ("nil" when it is nil).
  std::string Global(const char* name) {
    lua_State* L = runtime_.lua();
    lua_getglobal(L, name);
    std::string out = lua_isnil(L, -1) ? "nil" : luaL_tolstring(L, -1, nullptr);
    lua_settop(L, 0);
    return out;
  }

  // Runs `script`, which must succeed, and returns the global `out` as text.
  std::string Eval(const std::string& script) {
    Status s = runtime_.RunString(script);
    EXPECT_TRUE(s.ok()) << s.message();
    return Global("out");
  }

  FakeEngine engine_;
  FakeEnv env_;  // what ENV reads
  Runtime runtime_;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_SCRIPT_TEST_UTIL_H_
