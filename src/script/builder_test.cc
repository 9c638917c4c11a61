/*
 * Runs small Lua scripts against a Runtime and checks the tables, errors and step order that the
 * builder functions produce. Scripts leave an answer in the global `out` for Eval, or are run for
 * their error message. A hook does nothing until its task is run, so the order tests let each hook
 * append a mark to a Lua global and read it afterwards.
 */
#include "script/builder.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/script_test_util.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class BuilderTest : public ScriptTest {
 protected:
  // Runs each task and returns the log lines.
  Lines Run(std::initializer_list<const char*> ids) {
    LogCapture log;
    // A failing task is reported with its ID, and the tasks after it still run.
    for (const char* id : ids) EXPECT_TRUE(runtime_.RunTask(id).ok()) << id;
    return log.lines();
  }
};

// The sorted field names of the table the expression yields.
const char kFields[] = R"(
  function fields(t)
    local names = {}
    for k, v in pairs(t) do assert(type(v) == 'function'); names[#names + 1] = k end
    table.sort(names)
    return table.concat(names, ' ')
  end
)";

// pairs does not consult __index, so only fields really stored in the table are counted. The colon
// forms pass the table itself as an extra first argument, which must make no difference.
TEST_F(BuilderTest, TaskTablesCarryExactlyTheTaskFunctions) {
  const std::string upper = "hook parallel push runTask tag task using wrap";
  struct Case {
    const char* expr;
    std::string want;
  } cases[] = {
      {"qbk.task('t')", upper},
      {"qbk:task('t')", upper},
      {"qbk.task('t').hook(function() end)", upper},
      {"qbk.task('t').runTask('u')", upper},
      {"qbk.task('t').task('u')", upper},
      {"qbk.task('t'):hook(function() end)", upper},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(std::string(kFields) + "out = fields(" + c.expr + ")"), c.want) << c.expr;
  }
}

// A name a builder table lacks is a misspelt builder function: an error at
// the caller's line naming it and the closest function of that table,
// where Lua alone would say "attempt to call field ... (a nil value)".
TEST_F(BuilderTest, AMisspeltBuilderFunctionIsNamed) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"qbk.task('t')\n  .using('img')\n  .withExpectaton{ code = 1 }.run('x')",
       ":3: no builder function [withExpectaton]; did you mean [withExpectation]?"},
      {"qbk.task('t').hok(function() end)", ":1: no builder function [hok]; did you mean [hook]?"},
      {"qbk.task('t').wrap('d').inimage('b')",
       ":1: no builder function [inimage]; did you mean [inImage]?"},
      // `run` belongs to the table after `using`, not the task's.
      {"local x = qbk.task('t').run", ":1: no builder function [run]"},
      {"qbk.task('t').frobnicate()", ":1: no builder function [frobnicate]"},
  };
  // The wanted text is searched for, not compared whole, since the chunk's name stands before the
  // line number. In the first script the bad name is on the third line, hence :3:.
  for (const Case& c : cases) {
    std::string message = runtime_.RunString(c.script).message();
    EXPECT_NE(message.find(c.want), std::string::npos) << c.script << " -> " << message;
    EXPECT_EQ(message.find("attempt to call"), std::string::npos) << message;
  }
  // Keys that are not names stay plain lookups.
  EXPECT_EQ(Eval("out = tostring(qbk.task('t')[1])"), "nil");
}

// Naming a task is not enough to list it; a step must be registered.
TEST_F(BuilderTest, TaskAloneRegistersNothing) {
  Eval("qbk.task('x'); qbk.task('y').task('z')");
  EXPECT_TRUE(runtime_.TaskIDList().empty());
}

// Each hook belongs to the task named last before it in its chain, so a gets f and h, and b gets
// g. The number 42 becomes the ID "42".
TEST_F(BuilderTest, ChainsRegisterStepsOnTheirOwnTask) {
  Eval(R"(
    order = ''
    local function mark(s) return function() order = order .. s end end
    qbk.task('a').hook(mark('f')).task('b').hook(mark('g'))
    qbk.task('a').hook(mark('h'))
    qbk.task(42).hook(mark('n'))
  )");
  std::vector<std::string> ids = runtime_.TaskIDList();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Lines{"42", "a", "b"}));
  Run({"a"});
  EXPECT_EQ(Eval("out = order"), "fh");
  // The global still holds fh from the first run, so the new marks follow it.
  Run({"b", "42"});
  EXPECT_EQ(Eval("out = order"), "fhgn");
}

// A step joins the task at the moment of the call, whichever table the function came from. Two
// calls on t and then one on after_one therefore run as 1, 2, 3.
TEST_F(BuilderTest, TablesKeptInVariablesAreUnaffectedByLaterCalls) {
  Eval(R"(
    order = ''
    local t = qbk.task('a')
    local after_one = t.hook(function() order = order .. '1' end)
    t.hook(function() order = order .. '2' end)
    after_one.hook(function() order = order .. '3' end)
  )");
  Run({"a"});
  EXPECT_EQ(Eval("out = order"), "123");
}

// With the colon form the table is the first argument, yet Lua's message leaves it out and still
// counts the ID as #1.
TEST_F(BuilderTest, TaskIdMustBeText) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"qbk.task()", "bad argument #1 to 'task' (string expected, got no value)"},
      {"qbk.task({})", "bad argument #1 to 'task' (string expected, got table)"},
      {"qbk.task('t').task(nil)", "bad argument #1 to 'task' (string expected, got nil)"},
      {"qbk:task({})", "bad argument #1 to 'task' (string expected, got table)"},
      {"qbk.task('t').runTask()", "bad argument #1 to 'runTask' (string expected, got no value)"},
  };
  for (const Case& c : cases) {
    std::string message = runtime_.RunString(c.script).message();
    EXPECT_NE(message.find(c.want), std::string::npos) << c.script << " -> " << message;
  }
}

TEST_F(BuilderTest, TheTaskTableOffersTaskAndTheStepKinds) {
  EXPECT_EQ(Eval("local names = {} "
                 "for k in pairs(qbk.task('t')) do names[#names + 1] = k end "
                 "table.sort(names) out = table.concat(names, ' ')"),
            "hook parallel push runTask tag task using wrap");
}

}  // namespace
}  // namespace qbk
