/*
 * Checks how Lua scripts that chain calls on a task become run steps, without running a container.
 * A script goes into a runtime, and the tests read back the steps that runtime holds for task t,
 * or the error message and log lines the script produced. Many tests are tables of cases: a row
 * supplies a script or a piece of one, and a loop compares the outcome with the row's expected
 * values. Tables whose rows declare steps successfully mostly build a new runtime per row, so that
 * the step counts stay independent.
 */
#include "steps/run_step.h"

#include <gtest/gtest.h>

#include "declare/step_kinds.h"
#include "engine/container_config_json.h"
#include "script/runtime.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/script_test_util.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// The run steps of task t after running `script` in `runtime`, which must
// succeed.
std::vector<const executeImage*> DeclareIn(Runtime& runtime, const std::string& script) {
  Status s = runtime.RunString(script);
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a vector. After a failure the function goes on and returns whatever
  // steps there are, so callers check the size before they index.
  EXPECT_TRUE(s.ok()) << s.message();
  std::vector<const executeImage*> steps;
  for (const Step* step : runtime.Steps("t")) {
    // The cast gives null for a step of another kind. The null is still pushed, which keeps
    // positions in step with the declaration order, and the next line reports it.
    steps.push_back(dynamic_cast<const executeImage*>(step));
    EXPECT_NE(steps.back(), nullptr);
  }
  return steps;
}

// A runtime of its own for each case of a table.
struct Fresh {
  // The order of these members matters: the runtime is given the addresses of engine and env, so
  // both must be built before it and destroyed after it. C++ builds members in declaration order
  // and destroys them in reverse.
  FakeEngine engine;
  FakeEnv env{{{"HOME", "/nonexistent"}}};
  Runtime runtime{StepKinds(), {}, &engine, ".", &env};
};

// Adds to the script fixture a way to declare steps in the fixture's own runtime_. That runtime is
// shared by all scripts within one test, so a test whose cases must not see each other's steps
// uses Fresh instead.
class RunStepTest : public ScriptTest {
 protected:
  std::vector<const executeImage*> Declare(const std::string& script) {
    return DeclareIn(runtime_, script);
  }

  // An unset matcher becomes the text "(none)", so a missing expectation shows up as a failed
  // comparison and not as a call through null.
  static std::string Pattern(const Matcher& m) { return m ? m.pattern() : "(none)"; }
};

// Pins what a step gets when the script gives only an image: an empty command that is present, not
// absent, the working directory /source with the current directory bound to it, exit code 0 and no
// output matchers.
TEST_F(RunStepTest, DefaultsOfARunStep) {
  auto steps = Declare("qbk.task('t').using('img').run()");
  ASSERT_EQ(steps.size(), 1u);
  const executeImage& s = *steps[0];
  EXPECT_EQ(s.Config.Image, "img");
  // Must be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(s.Config.Cmd.has_value());
  EXPECT_TRUE(s.Config.Cmd->empty());
  EXPECT_EQ(s.Config.WorkingDir, "/source");
  EXPECT_EQ(s.HostConfig.Binds, Lines{"./:/source"});
  EXPECT_EQ(s.ExpectedCode, 0);
  EXPECT_EQ(s.ExpectedStdoutMatcher, nullptr);
  EXPECT_EQ(s.ExpectedStderrMatcher, nullptr);
  // The comparison is on the dumped text, so the order of the keys counts as well as their values.
  // An empty command is written as [] while the entrypoint is written as null.
  EXPECT_EQ(ConfigToJson(s.Config).dump(),
            R"({"Cmd":[],"Image":"img","WorkingDir":"/source","Entrypoint":null})");
}

// Numbers are turned into text for the image as well as for the command: 7 becomes "7" and 1e20
// becomes "1e+20". The empty string at the end stays a word of its own and is not dropped.
TEST_F(RunStepTest, CommandWordsAreText) {
  auto steps = Declare("qbk.task('t').using(7).run('echo', 42, 2.5, 1e20, -0.5, '')");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]->Config.Image, "7");
  EXPECT_EQ(*steps[0]->Config.Cmd, (Lines{"echo", "42", "2.5", "1e+20", "-0.5", ""}));
}

// A with call affects only what is chained after it. In the second case b itself stays unchanged,
// so 'false' expects 1 and 'true' still expects 0. An expectation after run('x') leaves x at 0 and
// reaches only y, and a second using starts again from code 0. The numeric string '3' is accepted
// as 3.
TEST_F(RunStepTest, ChainsAndValueSemantics) {
  struct Case {
    const char* script;
    std::vector<std::pair<std::string, int64_t>> want;  // command, expected code
  } cases[] = {
      {"qbk.task('t').using('img').run('a').run('b')", {{"[a]", 0}, {"[b]", 0}}},
      {"local b = qbk.task('t').using('img'); b.withExpectation{ code = 1 }.run('false'); "
       "b.run('true')",
       {{"[false]", 1}, {"[true]", 0}}},
      {"qbk.task('t').using('img').run('x').withExpectation{ code = 2 }", {{"[x]", 0}}},
      {"qbk.task('t').using('img').run('x').withExpectation{ code = 2 }.run('y')",
       {{"[x]", 0}, {"[y]", 2}}},
      {"qbk.task('t').using('a').withExpectation{ code = 1 }.using('b').run('x')", {{"[x]", 0}}},
      {"qbk.task('t').using('img').withExpectation{ code = '3' }.run('x')", {{"[x]", 3}}},
  };
  for (const Case& c : cases) {
    Fresh fresh;
    auto steps = DeclareIn(fresh.runtime, c.script);
    // Stops before the loop below would read past the end of the wanted list.
    ASSERT_EQ(steps.size(), c.want.size()) << c.script;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(CommandText(steps[i]->Config.Cmd), c.want[i].first) << c.script;
      EXPECT_EQ(steps[i]->ExpectedCode, c.want[i].second) << c.script;
    }
  }
}

// Each table sets only the fields it names and leaves those from earlier calls alone, so three
// calls with one key each end in a step that has all three.
TEST_F(RunStepTest, ExpectationsAccumulate) {
  auto steps = Declare(
      "qbk.task('t').using('img').withExpectation{ code = 3 }"
      ".withExpectation{ stdout = 'ok' }.withExpectation{ stderr = 'warn.*' }.run()");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]->ExpectedCode, 3);
  EXPECT_EQ(Pattern(steps[0]->ExpectedStdoutMatcher), "ok");
  EXPECT_EQ(Pattern(steps[0]->ExpectedStderrMatcher), "warn.*");
}

// Traced through the script: a and b both follow withTimeout(2.5) and get 2.5, c is run from the
// untouched b and keeps the default 0, and d gets 90 because the later of two limits replaces the
// earlier one.
TEST_F(RunStepTest, ATimeLimitForTheStepsOfTheTable) {
  auto steps = Declare(
      "local b = qbk.task('t').using('img'); b.withTimeout(2.5).run('a').run('b'); "
      "b.run('c'); b.withTimeout(1).withTimeout(90).run('d')");
  ASSERT_EQ(steps.size(), 4u);
  std::vector<double> limits;
  for (const executeImage* step : steps) limits.push_back(step->TimeoutSeconds);
  EXPECT_EQ(limits, (std::vector<double>{2.5, 2.5, 0, 90}));
}

// A key the expectation does not know fails the declaration: the
// expectation would otherwise go unchecked and a failing build pass.
TEST_F(RunStepTest, UnknownExpectationKeysFailTheDeclaration) {
  // With two unknown keys the error names the one that sorts first by byte value, whatever their
  // order in the table: Stdout before exitcode, and cdoe before stdrr. Lua leaves the order of
  // pairs unspecified, so a fixed choice keeps the message stable. A near miss gets a suggestion,
  // while exitcode gets the list of keys. A bare 'PASS' is reported under its array index, 1.
  struct Case {
    const char* table;
    const char* error;  // empty: declared
  } cases[] = {
      {"{ code = 1, stdout = 'a', stderr = 'b' }", ""},
      {"{ stdot = 'PASS' }",
       "bad argument #1 to 'withExpectation' (unknown key [stdot] in expectation; did you mean "
       "[stdout]?)"},
      {"{ Stdout = 'PASS', exitcode = 3 }",
       "bad argument #1 to 'withExpectation' (unknown key [Stdout] in expectation; did you mean "
       "[stdout]?)"},
      {"{ stdrr = 'x', cdoe = 0 }",
       "bad argument #1 to 'withExpectation' (unknown key [cdoe] in expectation; did you mean "
       "[code]?)"},
      {"{ exitcode = 3 }",
       "bad argument #1 to 'withExpectation' (unknown key [exitcode] in expectation; the keys are "
       "code, stdout and stderr)"},
      {"{ 'PASS' }",
       "bad argument #1 to 'withExpectation' (unknown key [1] in expectation; the keys are code, "
       "stdout and stderr)"},
  };
  for (const Case& c : cases) {
    LogCapture log(0);
    Status s = runtime_.RunString(std::string("qbk.task('t').using('img').withExpectation") +
                                  c.table + ".run('x')");
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << c.table << ": " << s.message();
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.table << ": " << s.message();
    }
    // Holds for the failing rows too: an unknown key is reported through the status alone, with no
    // warning in the log.
    EXPECT_EQ(log.lines(), Lines{}) << c.table;
  }
}

// withCache takes outputs and inputs inside the working directory; any
// other key, type or place fails the declaration, as the expectation's do.
// A step whose key cannot read a bind is declared, and not cached.
TEST_F(RunStepTest, CacheDeclarations) {
  // Accepted paths are stored in normal form: './out//lib.a' becomes 'out/lib.a', 'logs/' becomes
  // 'logs' and 'b/../c' becomes 'c'. A '..' is refused only when it climbs out: in 'src/../../x'
  // the first one cancels src and the second leaves the working directory. Patterns such as '*.c'
  // are kept as written.
  struct Case {
    const char* call;   // on qbk.task('t').using('img'), before .run('x')
    const char* error;  // empty: declared
    // The defaults let a row that expects an error stop after its message, and let a declared row
    // leave out the lists it expects to be empty.
    std::vector<std::string> outputs = {};
    std::vector<std::string> inputs = {};
    // A bare withCache() already turns caching on. In the row that also binds /etc the step keeps
    // its outputs but has caching off, and the log must say why.
    bool cached = true;
    Lines log = {};
    std::vector<std::string> exclude = {};
  } cases[] = {
      {".withCache()", "", {}, {}},
      {".withCache{}", "", {}, {}},
      {".withCache{ outputs = { 'dist', './out//lib.a' }, inputs = { 'src', '*.c' } }",
       "",
       {"dist", "out/lib.a"},
       {"src", "*.c"}},
      {".withCache{ output = { 'dist' } }",
       "bad argument #1 to 'withCache' (unknown key [output] in cache; did you mean [outputs]?)"},
      {".withCache{ outputs = 'dist' }",
       "bad argument #1 to 'withCache' (table expected for outputs, got string)"},
      {".withCache{ inputs = { 3 } }",
       "bad argument #1 to 'withCache' (string expected in inputs, got number)"},
      {".withCache{ outputs = { '/abs' } }",
       "bad argument #1 to 'withCache' (the path [/abs] in outputs leaves the working directory)"},
      {".withCache{ inputs = { 'src/../../x' } }",
       "bad argument #1 to 'withCache' (the path [src/../../x] in inputs leaves the working "
       "directory)"},
      {".withCache{ outputs = { './' } }",
       "bad argument #1 to 'withCache' (the path [./] in outputs is the working directory itself)"},
      {".withCache({}, {})", "expected at most one argument to 'withCache'"},
      {".withCache{ exclude = { 'build', '*.log' } }", "", {}, {}, true, {}, {"build", "*.log"}},
      {".withCache{ exclude = { './build', 'logs/', 'a//*.log', 'b/../c' } }",
       "",
       {},
       {},
       true,
       {},
       {"build", "logs", "a/*.log", "c"}},
      {".withCache{ exclude = { '../x' } }",
       "bad argument #1 to 'withCache' (the path [../x] in exclude leaves the working directory)"},
      {".withCache{ exclud = { 'x' } }",
       "bad argument #1 to 'withCache' (unknown key [exclud] in cache; did you mean [exclude]?)"},
      {".withCache{ outputs = { 'dist' } }.withHostConfig{ binds = { './:/source', '/etc:/e' } }",
       "",
       {"dist"},
       {},
       false,
       {"WARN The step is not cached: the bind [/etc:/e] lies outside the working directory, which "
        "its key reads"}},
  };
  for (const Case& c : cases) {
    Fresh fresh;
    LogCapture log(0);
    Status s =
        fresh.runtime.RunString(std::string("qbk.task('t').using('img')") + c.call + ".run('x')");
    // A failing row is judged by its message alone. The text is searched for within the message,
    // so the row need not spell out what surrounds it.
    if (*c.error != '\0') {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << c.call << ": " << s.message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.call << ": " << s.message();
    auto steps = fresh.runtime.Steps("t");
    ASSERT_EQ(steps.size(), 1u) << c.call;
    const auto* step = dynamic_cast<const executeImage*>(steps[0]);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->Cache.on, c.cached) << c.call;
    EXPECT_EQ(step->Cache.outputs, c.outputs) << c.call;
    EXPECT_EQ(step->Cache.inputs, c.inputs) << c.call;
    EXPECT_EQ(step->Cache.exclude, c.exclude) << c.call;
    // An exact comparison, so a row without log lines also demands that the declaration stays
    // silent.
    EXPECT_EQ(log.lines(), c.log) << c.call;
  }
}

// Each row is a call that must fail while the script is being declared. A colon call passes the
// table itself as a hidden first argument, so ':withExpectation{}' counts as two arguments, and
// ':run' finds a table where a string belongs. Unlike an expected code, a time limit given as the
// string '10' is not converted.
TEST_F(RunStepTest, FaultsInDeclarations) {
  struct Case {
    const char* call;  // on qbk.task('t').using('img')
    // Matched as a part of the message. The row for 0/0 stops after "got " because the printed
    // form of NaN differs between platforms. The row with both a bad code and a bad pattern shows
    // that the code is checked first.
    const char* want;
  } cases[] = {
      {".withExpectation{ stdout = '(' }",
       "bad argument #1 to 'withExpectation' (invalid regular expression in stdout: missing ): ()"},
      {".withExpectation{ code = 1, stderr = '[' }",
       "bad argument #1 to 'withExpectation' (invalid regular expression in stderr: missing ]: [)"},
      {".withExpectation(1, 2)", ":1: expected exactly one argument to 'withExpectation'"},
      {".withExpectation()", ":1: expected exactly one argument to 'withExpectation'"},
      {":withExpectation{}", ":1: expected exactly one argument to 'withExpectation'"},
      {".withExpectation('x')",
       "bad argument #1 to 'withExpectation' (Expected table as argument)"},
      {".withExpectation{ code = 'x' }",
       "bad argument #1 to 'withExpectation' (number expected for code, got string)"},
      {".withExpectation{ code = 'x', stdout = '(' }", "number expected for code"},
      // An exit code is whole: 2.9 was once read as 2.
      {".withExpectation{ code = 2.9 }",
       "bad argument #1 to 'withExpectation' (integer expected for code, got 2.9)"},
      {".withExpectation{ code = '3.5' }", "integer expected for code, got 3.5"},
      {".withExpectation{ stdout = {} }", "string expected for stdout, got table"},
      {".run('a', true)", "bad argument #2 to 'run' (string expected, got boolean)"},
      {".using('').run('a')", "bad argument #1 to 'using' (the image name is empty)"},
      {".using(VAR.IMAGE).run('a')", "bad argument #1 to 'using' (the image name is empty)"},
      {":run('a')", "calling 'run' on bad self (string expected, got table)"},
      {".withConfig('x')", "bad argument #1 to 'withConfig' (table expected, got string)"},
      {".withTimeout(0)",
       "bad argument #1 to 'withTimeout' (positive number of seconds expected, got 0)"},
      {".withTimeout(-5)", "positive number of seconds expected, got -5"},
      {".withTimeout(0/0)", "positive number of seconds expected, got "},
      {".withTimeout(math.huge)", "positive number of seconds expected, got inf"},
      {".withTimeout('10')", "positive number of seconds expected, got string"},
      {".withTimeout(nil)", "positive number of seconds expected, got nil"},
      {".withTimeout()", "expected exactly one argument to 'withTimeout'"},
      {".withTimeout(1, 2)", "expected exactly one argument to 'withTimeout'"},
      {".withHostConfig{ binds = 'x' }",
       "bad value for setting [binds] (table expected, got string)"},
  };
  for (const Case& c : cases) {
    // The run at the end would declare a step if the faulty call let the chain go on.
    std::string script = std::string("qbk.task('t').using('img')") + c.call + ".run('never')";
    Status s = runtime_.RunString(script);
    EXPECT_NE(s.message().find(c.want), std::string::npos) << script << "\n -> " << s.message();
    // No row may leave a step behind, which is also why all rows can share one runtime.
    EXPECT_TRUE(runtime_.Steps("t").empty()) << script;
  }
  // Stands outside the table because the rows all begin with a valid using('img').
  EXPECT_NE(runtime_.RunString("qbk.task('t').using({})")
                .message()
                .find("bad argument #1 to 'using' (string expected, got table)"),
            std::string::npos);
}

// A second withConfig starts over from the defaults: env from the first call is gone once user is
// set, while the image and /source remain. The words given to run win over cmd, so { 'x' } ends as
// ["b"]. Naming an image draws the warning even when it equals the one from using.
TEST_F(RunStepTest, WithConfigReplacesTheConfiguration) {
  struct Case {
    const char* chain;
    const char* json;
    Lines warnings;
  } cases[] = {
      {".withConfig{ workingdir = '/w' }.run()",
       R"({"Cmd":[],"Image":"img","WorkingDir":"/w","Entrypoint":null})",
       {}},
      {".withConfig{ env = { 'A=1' } }.run()",
       R"({"Env":["A=1"],"Cmd":[],"Image":"img","WorkingDir":"/source","Entrypoint":null})",
       {}},
      {".withConfig{ image = 'other' }.run()",
       R"({"Cmd":[],"Image":"other","WorkingDir":"/source","Entrypoint":null})",
       {"WARN Overwriting the image set in .using() in .withConfig() is discouraged"}},
      {".withConfig{ image = 'img' }.run()",
       R"({"Cmd":[],"Image":"img","WorkingDir":"/source","Entrypoint":null})",
       {"WARN Overwriting the image set in .using() in .withConfig() is discouraged"}},
      {".withConfig{ env = { 'A=1' } }.withConfig{ user = 'u' }.run()",
       R"({"User":"u","Cmd":[],"Image":"img","WorkingDir":"/source","Entrypoint":null})",
       {}},
      {".run('a').withConfig{ cmd = { 'x' } }.run('b')",
       R"({"Cmd":["b"],"Image":"img","WorkingDir":"/source","Entrypoint":null})",
       {}},
  };
  for (const Case& c : cases) {
    Fresh fresh;
    LogCapture log(0);
    auto steps = DeclareIn(fresh.runtime, std::string("qbk.task('t').using('img')") + c.chain);
    ASSERT_FALSE(steps.empty());
    // The last step is the one compared, since the final row declares a step before its withConfig
    // as well.
    EXPECT_EQ(ConfigToJson(steps.back()->Config).dump(), c.json) << c.chain;
    EXPECT_EQ(log.lines(), c.warnings) << c.chain;
  }
}

// In contrast to withConfig, a later table keeps the keys it does not name, so privileged survives
// the call that sets memory. A key that is named is replaced whole: the new binds list drops the
// default './:/source' and is not appended to it.
TEST_F(RunStepTest, WithHostConfigUpdatesKeyByKey) {
  auto steps = Declare(R"(
    local b = qbk.task('t').using('img')
    b.withHostConfig{ privileged = true }.withHostConfig{ memory = 5 }.run('keeps')
    b.withHostConfig{ binds = { '/tmp:/tmp' } }.run('replaces')
  )");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(HostConfigToJson(steps[0]->HostConfig).dump(),
            R"({"Binds":["./:/source"],"Privileged":true,"Memory":5})");
  // Privileged and Memory are absent because the second chain starts from b, which the first chain
  // did not change.
  EXPECT_EQ(HostConfigToJson(steps[1]->HostConfig).dump(), R"({"Binds":["/tmp:/tmp"]})");
}

TEST_F(RunStepTest, RunStepTablesCarryUpperAndTheKindsFunctions) {
  // The names are sorted because pairs gives no fixed order. The comparison covers the complete
  // list, so adding a function to the table, or taking one away, means changing this text.
  EXPECT_EQ(
      Eval(R"(
    local names = {}
    for k in pairs(qbk.task('t').using('img')) do names[#names + 1] = k end
    table.sort(names)
    out = table.concat(names, ' ')
  )"),
      "hook named parallel push run runTask tag task using withCache withConfig withExpectation "
      "withHostConfig withTimeout wrap");
}

// The command's words are joined with single spaces and no quoting, so the line does not show
// where a word ends: 'echo hi' passed as one word to sh -c looks like two. An empty command shows
// as [].
TEST_F(RunStepTest, StartLineShowsImageAndCommand) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"qbk.task('t').using('alpine').run('echo', 'hi')",
       "STEP Run image [alpine] with command [[echo hi]]"},
      {"qbk.task('t').using('alpine').run('sh', '-c', 'echo hi')",
       "STEP Run image [alpine] with command [[sh -c echo hi]]"},
      {"qbk.task('t').using('alpine').run()", "STEP Run image [alpine] with command [[]]"},
  };
  for (const Case& c : cases) {
    Fresh fresh;
    auto steps = DeclareIn(fresh.runtime, c.script);
    ASSERT_EQ(steps.size(), 1u);
    // Created after the declaration, so that only the lines written by ShowStartInfo are compared.
    LogCapture log;
    steps[0]->ShowStartInfo(StepLog());
    EXPECT_EQ(log.lines(), Lines{c.want});
  }
}

}  // namespace
}  // namespace qbk
