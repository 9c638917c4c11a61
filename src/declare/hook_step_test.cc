/*
 * Runs small control scripts through a real runtime to pin down the hook step from declaration to
 * failure. Most cases declare a task with RunString and then run it, reading the effect from Lua
 * globals, the log or the returned status. Two also check that the Lua stack is empty afterwards,
 * since a leftover value would pile up over repeated runs.
 */
#include "declare/hook_step.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/script_test_util.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

using HookStepTest = ScriptTest;

TEST_F(HookStepTest, CallsTheFunctionEachTimeTheTaskRuns) {
  ASSERT_TRUE(runtime_
                  .RunString(R"(
    n = 0
    local function f() n = n + 1; return 'dropped', 2 end
    qbk.task('t').hook(f).hook(f)
  )")
                  .ok());
  LogCapture log;
  ASSERT_TRUE(runtime_.RunTask("t").ok());
  ASSERT_TRUE(runtime_.RunTask("t").ok());
  // Two hooks in each of two runs make four calls, and so four log lines.
  EXPECT_EQ(Global("n"), "4");
  EXPECT_EQ(log.lines(), Lines(4, "STEP Run Hook"));
  EXPECT_EQ(lua_gettop(runtime_.lua()), 0);
}

TEST_F(HookStepTest, FunctionsAreStoredUnderDistinctRandomKeys) {
  ASSERT_TRUE(runtime_.RunString("local f = print; qbk.task('t').hook(f).hook(f)").ok());
  lua_State* L = runtime_.lua();
  std::vector<std::string> keys;
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    // The key's type is tested before lua_tostring, which would turn a number key into a string in
    // place and confuse the next lua_next.
    if (lua_type(L, -2) == LUA_TSTRING && lua_isfunction(L, -1)) {
      std::string key = lua_tostring(L, -2);
      if (key.size() == 20 && key.find_first_not_of("0123456789abcdef") == std::string::npos) {
        keys.push_back(key);
      }
    }
    // Pops the value only; the key stays on the stack for lua_next to continue from.
    lua_pop(L, 1);
  }
  ASSERT_EQ(keys.size(), 2u);
  // The same function hooked twice still gets two keys, so neither step depends on the other's
  // entry.
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(HookStepTest, ARaisingHookFailsTheStep) {
  ASSERT_TRUE(runtime_.RunString("qbk.task('t').hook(function()\n error('boom') end)").ok());
  LogCapture log;
  Status s = runtime_.RunTask("t");
  EXPECT_EQ(s.message(), "runtime error: [string \"qbk.task('t').hook(function()...\"]:2: boom");
  EXPECT_EQ(lua_gettop(runtime_.lua()), 0);
}

TEST_F(HookStepTest, HookSeesTheGlobalsOfTheControlFile) {
  ASSERT_TRUE(runtime_
                  .RunString(R"(
    shared = 'before'
    qbk.task('t').hook(function() seen = shared .. type(qbk) .. type(ENV) .. type(VAR) end)
    shared = 'after'
  )")
                  .ok());
  ASSERT_TRUE(runtime_.RunTask("t").ok());
  // The global is read when the hook runs, not when it is declared, hence "after"; the three types
  // follow it.
  EXPECT_EQ(Global("seen"), "aftertabletabletable");
}

TEST_F(HookStepTest, NonFunctionArgumentsAreRefused) {
  for (const char* arg : {"'text'", "nil", "{}", "42", ""}) {
    std::string script = std::string("qbk.task('t').hook(") + arg + ")";
    std::string message = runtime_.RunString(script).message();
    EXPECT_NE(message.find("bad argument #1 to 'hook' (expected function)"), std::string::npos)
        << script << " -> " << message;
  }
  // A refused hook leaves no task behind, not even an empty one.
  EXPECT_TRUE(runtime_.TaskIDList().empty());
}

TEST_F(HookStepTest, AMissingRegistryEntryFailsCleanly) {
  hookStep step;
  step.internalHookID = "00000000000000000000";
  Status s = step.Take(runtime_.context());
  EXPECT_NE(s.message().find("expected function as hook"), std::string::npos) << s.message();
  // Without a control file's tasks (the wrap mode), a hook cannot run.
  StepContext bare = ContextFor(&engine_, ".", &env_);
  EXPECT_FALSE(step.Take(bare).ok());
}

}  // namespace
}  // namespace qbk
