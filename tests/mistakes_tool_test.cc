// Everyday mistakes in a control file or on the command line, through the
// built binary: each keeps its specified lines and exit status and adds
// the lines that explain it. A run without mistakes prints exactly what it
// always printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// Whether `want` appears in `lines` in this order (not necessarily next to
// each other).
bool InOrder(const Lines& lines, const Lines& want) {
  // The search position only moves forward, so the cost is one pass over `lines` however many
  // entries `want` has.
  auto at = lines.begin();
  for (const std::string& w : want) {
    // The search resumes where the last match ended and compares whole lines, not parts of them.
    // With lines A, B, C, wanting A, C succeeds, while wanting C, A fails: after C the position is
    // at the end and A is no longer found.
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    // Stepping past the match makes a line that is wanted twice need two separate occurrences;
    // without it one line would satisfy both.
    ++at;
  }
  // Reached at once when `want` is empty, so an empty expectation holds for any log.
  return true;
}

class MistakesToolTest : public ToolTest {};

// Table-driven: each case writes its files, runs the binary with its own arguments and checks
// status and log, then runs again at -v 0 to check that the explanations don't depend on
// verbosity.
TEST_F(MistakesToolTest, EachMistakeExplainsItself) {
  // Shared by the cases about task names. Each task stands on its own line, and the misspelt
  // runTask must stay on the third, since one case expects the failed step to be reported at
  // qbkfile.lua:3.
  const std::string release =
      "qbk.task('build').hook(function() end)\n"
      "qbk.task('smoke').hook(function() end)\n"
      "qbk.task('release').runTask('build').runTask('smoek').hook(function() print('pushed') "
      "end)\n";
  struct Case {
    const char* name;
    // Name and text of each file to write; left empty, the run finds no control file at all.
    std::vector<std::pair<std::string, std::string>> files;
    Lines args;
    int exit_code;
    // Each entry must equal a whole log line, but other lines may stand between them, so a case
    // names just the lines that explain its mistake.
    Lines lines;  // in this order, among the others
    // A beginning that no line of the log may have.
    const char* absent = nullptr;
  } cases[] = {
      {"a syntax error",
       {{"qbkfile.lua", "qbk.task('build')\n  .hook(function() end\n\nqbk.task('x')\n"}},
       {"build"},
       1,
       {"WARN qbkfile.lua:4: ')' expected (to close '(' at line 1) near 'qbk'",
        "ERRO Task processing failed: syntax error"}},
      {"a syntax error in a literate file",
       {{"build.md", "# Build\n\nSome text.\n\n    qbk.task('build')\n\nMore.\n\n> x y\n"}},
       {"-f", "build.md", "build"},
       1,
       {"WARN build.md:9: syntax error near 'y'", "ERRO Task processing failed: syntax error"}},
      {"no control file",
       {},
       {"build"},
       1,
       {"WARN Control file not found: tried [qbkfile.lua] and [qbkfile.lua.md]: no such file or "
        "directory",
        "ERRO Task processing failed: file error"}},
      {"no control file, with -w",
       {{"app/readme", "x"}},
       {"-w", "app", "build"},
       1,
       {"WARN Control file not found: tried [qbkfile.lua] and [qbkfile.lua.md]: no such file or "
        "directory",
        "WARN The control file is read from the current directory, not from the working "
        "directory [app]; give -f to name it",
        "ERRO Task processing failed: file error"}},
      {"a typo in a task",
       {{"qbkfile.lua", release}},
       {"biuld"},
       1,
       {"ERRO Task processing failed: No task [biuld] is declared; did you mean [build]?"}},
      {"a typo in the second task: nothing runs",
       {{"qbkfile.lua", release}},
       {"build", "relase"},
       1,
       {"ERRO Task processing failed: No task [relase] is declared; did you mean [release]?"},
       "STEP"},
      // Every declaration is done when a run-task step runs: a task no code
      // declared can only be a typo, and fails the release.
      {"a typo in runTask",
       {{"qbkfile.lua", release}},
       {"release"},
       1,
       {"INFO Invoke Task [smoek]", "WARN Failed step declared at qbkfile.lua:3 in task [release]",
        "ERRO Task processing failed: No task [smoek] is declared; did you mean [smoke]?"}},
      {"an option after a task",
       {{"qbkfile.lua", release}},
       {"build", "-s", "X=1"},
       1,
       {"WARN [-s] looks like an option or a variable: options go before the first task",
        "ERRO Task processing failed: No task [-s] is declared"}},
      {"a task declared without a step",
       {{"qbkfile.lua", "qbk.task('x').using('img')\n"}},
       {"x"},
       0,
       {"WARN Invoked Stepless Task [x]"},
       "WARN No task"},
      {"misspelt expectation keys",
       {{"qbkfile.lua",
         "qbk.task('t').using('img').withExpectation{ Stdout = 'PASS', exitcode = "
         "3 }.run('true')\n"}},
       {"-T"},
       1,
       {"ERRO Task processing failed: runtime error: qbkfile.lua:1: bad argument #1 to "
        "'withExpectation' (unknown key [Stdout] in expectation; did you mean [stdout]?)"}},
      {"a misspelt setting",
       {{"qbkfile.lua",
         "qbk.task('t').using('img').withConfig{ evn = { 'CFLAGS=-O2' } }.run('true')\n"}},
       {"t"},
       1,
       {"ERRO Task processing failed: runtime error: qbkfile.lua:1: bad argument #1 to "
        "'withConfig' (unknown key [evn] in config; did you mean [env]?)"}},
      {"a misspelt setting of a wrap",
       {{"qbkfile.lua", "qbk.task('t').wrap('app').withConfig{ lables = { a = 'b' } }.as('x')\n"}},
       {"t"},
       1,
       {"ERRO Task processing failed: runtime error: qbkfile.lua:1: bad argument #1 to "
        "'withConfig' (unknown key [lables] in config; did you mean [labels]?)"}},
      {"a misspelt builder function",
       {{"qbkfile.lua",
         "qbk.task('t')\n  .using('img')\n  .withExpectaton{ code = 0 }\n  .run('true')\n"}},
       {"t"},
       1,
       {"ERRO Task processing failed: runtime error: qbkfile.lua:3: no builder function "
        "[withExpectaton]; did you mean [withExpectation]?"}},
      {"an empty image name",
       {{"qbkfile.lua", "qbk.task('t').using(VAR.IMAGE).run('true')\n"}},
       {"t"},
       1,
       {"ERRO Task processing failed: runtime error: qbkfile.lua:1: bad argument #1 to 'using' "
        "(the image name is empty)"}},
      {"no task on the command line",
       {{"qbkfile.lua", release}},
       {},
       0,
       {"WARN No task named on the command line, so none runs; the control file declares "
        "build, release, smoke"}},
      {"fenced Lua in a literate file",
       {{"build.md", "# Build\n\n```lua\nqbk.task('build').hook(function() end)\n```\n"}},
       {"-f", "build.md", "build"},
       1,
       {"WARN Fenced code block at build.md:3 is not read: only indented blocks and '> ' quotes "
        "are Lua code",
        "ERRO Task processing failed: No task [build] is declared"}},
  };
  for (const Case& c : cases) {
    // The cases share one directory. A qbkfile.lua left by the case before would be found by the
    // cases that expect none, and would hide the error they are about.
    RunProcess({"rm", "-rf", Path("app"), Path("qbkfile.lua"), Path("build.md")});
    // Needed by the case that passes -w app and by the one that wraps 'app'; the others ignore it.
    Dir("app");
    for (const auto& [name, text] : c.files) Write(name, text);
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    Lines log = LogLines(r.err);
    EXPECT_TRUE(InOrder(log, c.lines)) << c.name << ":\n" << r.err;
    if (c.absent != nullptr) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test:
      // "STEP" rules out every step line, which shows that a typo in the second task keeps the
      // first from running too.
      EXPECT_TRUE(std::none_of(log.begin(), log.end(),
                               [&](const std::string& l) { return l.rfind(c.absent, 0) == 0; }))
          << c.name << ":\n"
          << r.err;
    }
    // At -v 0 too: they are warnings.
    std::vector<std::string> quiet = c.args;
    // The option goes in front because options must precede the first task: {"build"} becomes -v 0
    // build, whereas build -v 0 would have -v taken for a task, as in the case with -s.
    quiet.insert(quiet.begin(), {"-v", "0"});
    // The second run uses the files as the first one left them, and only its log is checked.
    ProcessResult q = Run(quiet);
    Lines want_quiet;
    for (const std::string& line : c.lines) {
      // Lines of other levels aren't expected at -v 0. For the typo in runTask the INFO line is
      // dropped and the WARN and ERRO lines remain. Each case has at least one such line, so the
      // check below is never empty.
      if (line.rfind("WARN", 0) == 0 || line.rfind("ERRO", 0) == 0) want_quiet.push_back(line);
    }
    EXPECT_TRUE(InOrder(LogLines(q.err), want_quiet)) << c.name << ":\n" << q.err;
  }
}

// A run without mistakes prints what it always printed, line for line.
// The closing summary at -v 1 and 2 and each step's duration at -v 2 are
// the only new lines.
TEST_F(MistakesToolTest, ARunWithoutMistakesIsUnchanged) {
  // Two steps are counted for 'all', its run-task and its hook; the container step inside 'build'
  // doesn't add a third. The patterns below don't touch times, so <t> must already stand in what
  // LogLines returns.
  const std::string kSummary = "INFO Summary: all in <t>: 2 steps, 2 ran, 0 cached, 0 failed";
  Write("qbkfile.lua", "qbk.task('build').using('" + TestImage() +
                           "').withExpectation{ stdout = 'ok' }.run('echo', 'ok')\n"
                           "qbk.task('all').runTask('build').hook(function() end)\n");
  // Here `log` is the complete expected log, not a selection as in the test above.
  struct Case {
    const char* verbosity;
    Lines log;
  } cases[] = {
      {"0", {}},
      {"1",
       {"INFO Invoke Task [build]", "STEP Run image [" + TestImage() + "] with command [[echo ok]]",
        "STEP Run Hook", kSummary}},
      {"2",
       {"DEBU Run file [qbkfile.lua]", "INFO Invoke Task [build]",
        "STEP Run image [" + TestImage() + "] with command [[echo ok]]",
        "DEBU Creating container [<name>]", "DEBU Created container [<container>], starting it",
        "DEBU Container [<container>] started, waiting for completion", "SOUT ok",
        "DEBU Regex matched for stdout", "SOUT ", "SERR ",
        "DEBU Container [<container>] completed with exit code [0] as expected",
        // The run step's time once, not again for the run-task step.
        "DEBU Container [<container>] removed", "DEBU Step took <t>", "STEP Run Hook",
        "DEBU Step took <t>", kSummary}},
  };
  // The longer form, an id of 12 hex digits followed by the step name; both parts differ from run
  // to run.
  static const std::regex container("[0-9a-f]{12} step-[0-9a-f]{10}");
  // The name alone, as logged before the container is created and has an id.
  static const std::regex name("step-[0-9a-f]{10}");
  for (const Case& c : cases) {
    ProcessResult r = Run({"-v", c.verbosity, "all"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Lines log;
    for (const std::string& line : LogLines(r.err)) {
      // The longer pattern has to go first. Replacing the name first would turn "0123456789ab
      // step-0123456789" into "0123456789ab <name>", which the container pattern no longer
      // matches, and the changing id would stay in the line.
      log.push_back(
          std::regex_replace(std::regex_replace(line, container, "<container>"), name, "<name>"));
    }
    // Compared as a whole, so an extra, missing or moved line fails; at -v 0 the log must be
    // empty.
    EXPECT_EQ(log, c.log) << "-v " << c.verbosity;
    // The container's "ok" belongs in the log on standard error, as a SOUT line at -v 2, and must
    // not reach the tool's own standard output.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qbk
