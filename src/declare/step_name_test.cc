#include "declare/step_name.h"

#include <gtest/gtest.h>

#include "testing/script_test_util.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// The names of task t's steps, "-" for one without, after `script` ran in
// a runtime of its own.
Lines NamesAfter(const std::string& script) {
  FakeEnv env;
  FakeEngine engine;
  Runtime runtime(StepKinds(), {}, ContextFor(&engine, ".", &env), &env);
  Status s = runtime.RunString(script);
  EXPECT_TRUE(s.ok()) << script << ": " << s.message();
  Lines names;
  for (const Step* step : runtime.Steps("t"))
    names.push_back(step->Name.empty() ? "-" : step->Name);
  return names;
}

class StepNameTest : public ScriptTest {};

// A run step and a wrap take a name before run and as; a table kept in a
// variable keeps its own; the last name given counts.
TEST_F(StepNameTest, RunStepsAndWrapsTakeAName) {
  struct Case {
    const char* script;
    Lines names;
  } cases[] = {
      {"qbk.task('t').using('img').named('unit tests').run('make', 'check')", {"unit tests"}},
      {"qbk.task('t').wrap('dist').named('the image').as('app:1')", {"the image"}},
      {"qbk.task('t').using('img').run('a').named('late').run('b')", {"-", "late"}},
      {"local b = qbk.task('t').using('img'); b.named('x').run('a'); b.run('b')", {"x", "-"}},
      {"qbk.task('t').using('img').named('a').named('b').run()", {"b"}},
      {"qbk.task('t').wrap('d').named('w').inImage('base').at('/app').as('app:1')", {"w"}},
      {"qbk.task('t').using('img').named('ünï [1]').run()", {"ünï [1]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NamesAfter(c.script), c.names) << c.script;
}

TEST_F(StepNameTest, ANameThatIsNotOneIsAnArgumentError) {
  struct Case {
    const char* call;  // before run() and as('app:1')
    const char* want;
  } cases[] = {
      {".named('')", "bad argument #1 to 'named' (the name is empty)"},
      {".named(VAR.NAME)", "bad argument #1 to 'named' (the name is empty)"},
      {".named(7)", "bad argument #1 to 'named' (string expected, got number)"},
      {".named{}", "bad argument #1 to 'named' (string expected, got table)"},
      {".named()", "expected exactly one argument to 'named'"},
      {".named('a', 'b')", "expected exactly one argument to 'named'"},
      {":named('a')", "expected exactly one argument to 'named'"},
      {".named('two\\nlines')", "bad argument #1 to 'named' (the name holds a control character)"},
      {".named('tab\\there')", "the name holds a control character"},
  };
  for (const Case& c : cases) {
    for (const std::string& script :
         {std::string("qbk.task('t').using('img')") + c.call + ".run()",
          std::string("qbk.task('t').wrap('d')") + c.call + ".as('app:1')"}) {
      Status s = runtime_.RunString(script);
      EXPECT_NE(s.message().find(c.want), std::string::npos) << script << "\n -> " << s.message();
      EXPECT_TRUE(runtime_.Steps("t").empty()) << script;
    }
  }
}

}  // namespace
}  // namespace qbk
