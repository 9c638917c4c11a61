// Whole-tool tests: run the built quillbeck binary against the real engine
// and check its standard output, standard error and exit status apart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"
#include "util/strings.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// The whole-tool fixture, with runs that must end by themselves.
class QuillbeckTest : public ToolTest {
 protected:
  // The base goes first because it assigns options_ as a whole; a timeout set before it would be
  // lost.
  void SetUp() override {
    ToolTest::SetUp();
    options_.timeout_seconds = 60;
  }
  // Hides the base's Run, which is not virtual, and still goes through it, so that the containers
  // and images named in the log are noted for TearDown. A run killed by a signal fails the test
  // even where the test checks only its output.
  ProcessResult Run(std::vector<std::string> args) {
    ProcessResult r = ToolTest::Run(args);
    EXPECT_EQ(r.signal, 0) << "killed by signal";
    return r;
  }
};

// The start of the option listing, compared as a prefix so that the options after -H can change
// freely. The version in it has to match the one the built binary prints.
const char kUsageHead[] = "Usage of quillbeck v1.1.2:\n  -H string\n";

// The address given with -H is one where no engine is expected, so an attempt to connect would
// show as an error line or another exit status.
TEST_F(QuillbeckTest, VersionPrintsTheNoticeWithoutTheEngine) {
  ProcessResult r = Run({"-H", "tcp://127.0.0.1:1", "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("quillbeck v1.1.2\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("MIT License"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  EXPECT_EQ(r.err, "");
}

// The licence line names the LICENSE installed with the program (the
// documentation folder beside its bin/ folder, as cmake --install and the
// package put it), under any prefix, and found from where the program
// really is when a link reaches it, whatever lies beside the link. A
// program with no such file names the source tree's.
TEST_F(QuillbeckTest, VersionNamesTheLicenceInstalledWithTheProgram) {
  // kFolder puts a directory where the file should be: a path that merely exists must not be named
  // as the licence.
  enum Licence { kFile, kNone, kFolder };
  struct Case {
    const char* prefix;
    Licence licence;
    const char* link;  // the prefix of a link to the program, which is run
    bool named;
  } cases[] = {
      {"usr", kFile, nullptr, true},     {"opt/qbk", kFile, nullptr, true},
      {"usr", kNone, nullptr, false},    {"usr", kFolder, nullptr, false},
      {"usr", kFile, "usr/local", true}, {"usr", kNone, "link", false},
  };
  namespace fs = std::filesystem;
  // The fifth case, for example, runs usr/local/bin/quillbeck, a link to usr/bin/quillbeck, and
  // must name usr/share/doc/quillbeck/LICENSE although usr/local has a LICENSE as well.
  for (const Case& c : cases) {
    // Cases share prefixes, so what an earlier one made has to go: a leftover LICENSE would spoil
    // the kNone cases, and create_symlink fails on a link that is already there. The bin folders
    // of usr and opt/qbk stay, with the program copied into them.
    for (const char* made : {"usr/share", "usr/local", "opt/qbk/share", "link"}) {
      fs::remove_all(Path(made));
    }
    const std::string prefix = Path(c.prefix);
    fs::create_directories(prefix + "/bin");
    // One copy of the program for each prefix.
    fs::copy_file(QBK_BINARY, prefix + "/bin/quillbeck", fs::copy_options::skip_existing);
    const std::string licence = prefix + "/share/doc/quillbeck/LICENSE";
    if (c.licence == kFile) {
      fs::create_directories(prefix + "/share/doc/quillbeck");
      WriteFile(licence, "MIT License\n");
    } else if (c.licence == kFolder) {
      fs::create_directories(licence);
    }
    std::string program = prefix + "/bin/quillbeck";
    if (c.link != nullptr) {
      // A licence beside the link is another installation's.
      fs::create_directories(Path(c.link) + "/share/doc/quillbeck");
      WriteFile(Path(c.link) + "/share/doc/quillbeck/LICENSE", "another\n");
      fs::create_directories(Path(c.link) + "/bin");
      fs::create_symlink(program, Path(c.link) + "/bin/quillbeck");
      program = Path(c.link) + "/bin/quillbeck";
    }
    // Started with RunProcess because Run puts QBK_BINARY in front of the arguments, and here the
    // copy or the link itself has to be run.
    ProcessResult r = RunProcess({program, "--version"}, options_);
    EXPECT_EQ(r.exit_code, 0);
    const std::string line = std::string("Released under the MIT License; its full text is in ") +
                             (c.named ? licence : "the file LICENSE of the quillbeck source tree") +
                             ".";
    // The blank lines on both sides are part of the match: the sentence must be a paragraph of its
    // own. On a failure the licence prints as a number: 0 file, 1 none, 2 folder.
    EXPECT_NE(r.out.find("\n\n" + line + "\n\n"), std::string::npos)
        << program << " (" << c.licence << ")\n"
        << r.out;
  }
}

// Help that was asked for is no failure, so there is no ERRO line, yet standard output stays
// empty.
TEST_F(QuillbeckTest, HelpGoesToStandardErrorWithStatusZero) {
  ProcessResult r = Run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(kUsageHead, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("ERRO"), std::string::npos);
}

// The message is expected twice: plain before the listing, and again as the last log line, where
// it is still in sight after a long listing.
TEST_F(QuillbeckTest, UndefinedOptionFailsAfterTheListing) {
  ProcessResult r = Run({"-x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(std::string("flag provided but not defined: -x\n") + kUsageHead, 0), 0u);
  Lines lines = LogLines(r.err);
  EXPECT_EQ(lines.back(), "ERRO Task processing failed: flag provided but not defined: -x");
}

// The first two cases fail on connecting. The last two fail earlier, while the client is being
// created: one on reading ca.pem, the other on the scheme of the URL.
TEST_F(QuillbeckTest, UnreachableEnginesFailPromptly) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{"-H", "tcp://127.0.0.1:1", "-T"},
       {},
       "ERRO Task processing failed: Docker not reachable: cannot connect to the engine at "
       "tcp://127.0.0.1:1: "},
      {{"-T"},
       {{"DOCKER_HOST", "unix:///nonexistent.sock"}},
       "ERRO Task processing failed: Docker not reachable: cannot connect to the engine at "
       "unix:///nonexistent.sock: dial unix /nonexistent.sock: connect: no such file or "
       "directory"},
      {{"-T"},
       {{"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/nonexistent"}},
       "ERRO Task processing failed: Unable to create Docker client: open /nonexistent/ca.pem: no "
       "such file or directory"},
      {{"-H", "ftp://h", "-T"},
       {},
       "ERRO Task processing failed: Unable to create Docker client: unsupported scheme [ftp] in "
       "engine URL [ftp://h]"},
  };
  for (const Case& c : cases) {
    // Replaces the whole map, so the fixture's HOME and proxy address go too. Left then no longer
    // sees the proxy's address and compares the engine's leftovers with those noted at SetUp.
    options_.set = c.env;
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    Lines lines = LogLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // Compared as a prefix: the first case stops before the reason for the failed connection.
    EXPECT_EQ(lines[0].rfind(c.want, 0), 0u) << lines[0];
  }
}

// The kernel completes connections to a listening socket even when accept is not called, so the
// tool connects and then waits for an answer. This is a different path from a refused connection.
TEST_F(QuillbeckTest, AnEngineThatNeverAnswersFailsWithinTheBound) {
  // A listener that takes connections into its backlog and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  // The port was left 0 in the zeroed address, so bind picked a free one; it has to be read back
  // before the URL can be built.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto start = std::chrono::steady_clock::now();
  ProcessResult r = Run({"-H", url, "-T"});
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The listener stays open until the run has ended; closed earlier, it would turn the silence
  // into a refused or reset connection.
  close(fd);
  EXPECT_EQ(r.exit_code, 1);
  Lines lines = LogLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("ERRO Task processing failed: Docker not reachable: ", 0), 0u)
      << lines[0];
  // Well below the fixture's timeout of 60 seconds, so the tool has to give up by itself. The cast
  // drops fractions: 29.9 seconds count as 29 and pass.
  EXPECT_LT(seconds, 30);
}

// The order is by byte, so the capital B comes before the small letters. The task names after -T
// do not narrow the list, since alpha is printed too, and a task without steps is left out.
TEST_F(QuillbeckTest, ListsTasksSortedOnStandardOutput) {
  Write("qbkfile.lua", R"(
    qbk.task('zeta').hook(function() end)
    qbk.task('alpha').runTask('zeta')
    qbk.task('Beta').hook(function() error('must not run') end)
    qbk.task('declared-only')
  )");
  // Beta's hook raises an error when called, so the clean exit also shows that listing runs no
  // hook.
  ProcessResult r = Run({"-T", "zeta", "Beta"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Beta\nalpha\nzeta\n");
  EXPECT_EQ(r.err, "");
}

// A dry run against the real engine makes, pulls and pushes nothing and
// calls no hook; the plan goes to standard output.
TEST_F(QuillbeckTest, ADryRunChangesNothing) {
  // A random name, so that an image left by another run cannot be taken for one that this run
  // made.
  const std::string image = "quillbeck-test/dry-" + randomIdentifier();
  Dir("dist");
  // One step of each kind that could leave a trace: a container that touches a file, an image to
  // pull from an address where no registry is expected, a wrap, a push and a hook that prints.
  Write("qbkfile.lua", "qbk.task('release').using('" + TestImage() +
                           "').run('touch', 'made')"
                           ".using('127.0.0.1:1/quillbeck-test/none:x').run('true')"
                           ".wrap('dist').as('" +
                           image + "').push('" + image + "').hook(function() print('hooked') end)");
  ProcessResult r = Run({"-n", "release"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The wrap shows the image name as it was written, while the push shows it with the tag latest
  // filled in.
  EXPECT_EQ(r.out, "Task [release]\n  Run image [" + TestImage() +
                       "] with command [[touch made]]\n"
                       "  Run image [127.0.0.1:1/quillbeck-test/none:x] with command [[true]]\n"
                       "  Wrap [dist] as [" +
                       image + "]\n  Push image [" + image + ":latest]\n  Run Hook\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(access(Path("made").c_str(), F_OK), 0) << "a container ran";
  // A nonzero status from inspect means that the engine has no such image: the wrap was only
  // printed.
  EXPECT_NE(RunProcess({"docker", "image", "inspect", image}).exit_code, 0);
  EXPECT_EQ(Left(), "");
}

// A lint job on a machine without an engine: the dry run shows the plan,
// each cached step's cache not known, and succeeds when every named task is
// declared; a task that is not fails as ever.
TEST_F(QuillbeckTest, ADryRunWithoutAnEngine) {
  // Two steps use the cache, one of them inside the invoked task, so the plan has to carry the
  // note at both depths.
  Write("qbkfile.lua", R"(
    qbk.task('build').using('builder').named('compile')
      .withCache{ outputs = { 'dist' } }.run('make')
    qbk.task('release').runTask('build').wrap('dist').withCache().as('app:1').push('app:1')
  )");
  const std::string plan =
      "Task [release]\n  Invoke Task [build]\n    Run image [builder] with command [[make]] named "
      "[compile] (cache: not known, the engine does not answer)\n  Wrap [dist] as [app:1] "
      "(cache: not known, the engine does not answer)\n  Push image [app:1]\n";
  for (const char* host : {"unix:///nonexistent.sock", "tcp://127.0.0.1:1"}) {
    // Only this one setting changes, to a socket that does not exist and then to a TCP address
    // with no engine; the plan must be the same for both.
    options_.set["DOCKER_HOST"] = host;
    ProcessResult r = Run({"-n", "release"});
    EXPECT_EQ(r.exit_code, 0) << host << r.err;
    EXPECT_EQ(r.out, plan) << host;
    Lines lines = LogLines(r.err);
    // A single warning for the whole run, although two steps would have asked the cache.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind(std::string("WARN Docker not reachable: cannot connect to the engine "
                                         "at ") +
                                 host,
                             0),
              0u)
        << lines[0];
    EXPECT_TRUE(EndsWith(lines[0], "; the dry run goes on without what the cache would do"))
        << lines[0];
    // The name is misspelt on purpose. Only the last line is compared, as other lines may come
    // before the error.
    r = Run({"-n", "relase"});
    EXPECT_EQ(r.exit_code, 1) << host;
    EXPECT_EQ(LogLines(r.err).back(),
              "ERRO Task processing failed: No task [relase] is declared; did you mean "
              "[release]?");
  }
}

// Steps run in the order of declaration: greet's hook, then the hook of all, then the empty task,
// which only gets a warning. The summary counts 2 steps, the two hooks; invoking a task is not
// counted as a step.
TEST_F(QuillbeckTest, HooksAndRunTaskStepsRunEndToEnd) {
  Write("qbkfile.lua", R"(
    qbk.task('greet').hook(function() print('hello ' .. VAR.WHO) end)
    qbk.task('all').runTask('greet').hook(function() print('done') end).runTask('nothing')
    qbk.task('nothing')
  )");
  ProcessResult r = Run({"-s", "WHO=world", "all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello world\ndone\n");
  // The <t> stands where a duration belongs, so the comparison does not depend on how long the run
  // took.
  EXPECT_EQ(LogLines(r.err),
            (Lines{"INFO Invoke Task [greet]", "STEP Run Hook", "STEP Run Hook",
                   "INFO Invoke Task [nothing]", "WARN Invoked Stepless Task [nothing]",
                   "INFO Summary: all in <t>: 2 steps, 2 ran, 0 cached, 0 failed"}));
}

TEST_F(QuillbeckTest, VerbosityChoosesTheLines) {
  // x is declared without a step.
  Write("qbkfile.lua", "qbk.task('t').hook(function() end)\nqbk.task('x')");
  const std::string kSummary = "INFO Summary: t, x in <t>: 1 step, 1 ran, 0 cached, 0 failed";
  // Each level down drops more: 1 loses the DEBU lines, 0 also the STEP and INFO lines, and -1 the
  // warnings too.
  struct Case {
    const char* v;
    Lines want;
  } cases[] = {
      {"2",
       {"DEBU Run file [qbkfile.lua]", "STEP Run Hook", "DEBU Step took <t>",
        "WARN Invoked Stepless Task [x]", kSummary}},
      {"1", {"STEP Run Hook", "WARN Invoked Stepless Task [x]", kSummary}},
      {"0", {"WARN Invoked Stepless Task [x]"}},
      {"-1", {}},
  };
  for (const Case& c : cases) {
    // The value -1 begins with a dash and still has to be read as the value of -v, not as an
    // option.
    ProcessResult r = Run({"-v", c.v, "t", "x"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(LogLines(r.err), c.want) << "-v " << c.v;
  }
}

// The first three files fail while they are loaded, so they need no task name; failing.lua and
// cycle.lua load well and fail only once a task is asked for.
TEST_F(QuillbeckTest, FailuresEndWithOneLineAndStatusOne) {
  Write("syntax.lua", "qbk.task('t'.hook(\n");
  Write("runtime.lua", "\nerror('boom')\n");
  Write("hook.lua", "qbk.task('t').hook('not a function')\n");
  // Level 0 makes Lua's error add no position, so the expected message is the bare text, without a
  // file and line.
  Write("failing.lua", "qbk.task('t').hook(function() error('in hook', 0) end)\n");
  Write("cycle.lua", "qbk.task('a').runTask('b'); qbk.task('b').runTask('a')\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-f", "syntax.lua"}, "syntax error"},
      {{"-f", "runtime.lua"}, "runtime error: runtime.lua:2: boom"},
      {{"-f", "hook.lua"},
       "runtime error: hook.lua:1: bad argument #1 to 'hook' (expected function)"},
      {{"-f", "failing.lua", "t"}, "runtime error: in hook"},
      {{"-f", "cycle.lua", "a"}, "Cyclic task invocation [a -> b -> a]"},
      {{"-f", "missing.lua"}, "file error"},
      {{}, "file error"},
      {{"-f", "runtime.lua", "-e", "print(1)"}, "Specified both -e and -f"},
      {{"-e", "error('x', 0)"}, "runtime error: x"},
  };
  // The case without arguments relies on the test's folder holding no control file of the default
  // name.
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    Lines lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, because a step that fails may log lines of its own before
    // it.
    EXPECT_EQ(lines.back(), "ERRO Task processing failed: " + c.want)
        << ::testing::PrintToString(c.args);
  }
  // Nothing at all at -v -2, but the status still tells.
  ProcessResult r = Run({"-v", "-2", "-f", "failing.lua", "t"});
  // At -v -2 even the ERRO line is gone, so the exit status is the only sign of failure.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
}

TEST_F(QuillbeckTest, ScriptOnTheCommandLineReadsVariablesAndEnvironment) {
  options_.set = {{"QBK_TOOL_TEST", "from env"}};
  // Only the first = splits a setting, so A becomes b=c, and E= gives an empty value. NONE was not
  // set and must read as an empty string: joining nil to a string is an error in Lua.
  ProcessResult r = Run({"-s", "A=b=c", "-s", "E=", "-e",
                         "print(VAR.A, '[' .. VAR.E .. ']', '[' .. VAR.NONE .. ']', "
                         "ENV.QBK_TOOL_TEST)"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "b=c\t[]\t[]\tfrom env\n");
}

TEST_F(QuillbeckTest, LiterateControlFileByTheDefaultName) {
  Write("qbkfile.lua.md",
        "# Release\n"
        "\n"
        "The release greets first:\n"
        "\n"
        "    qbk.task('greet').hook(function() print('hi') end)\n"
        "\n"
        "Then it fails on purpose, on the third code line:\n"
        "> qbk.task('fail').hook(function()\n"
        ">   error('stop')\n"
        "> end)\n");
  // Two tasks in one run: greet prints and counts as ran, then fail ends the run, which gives 1
  // ran and 1 failed in the summary.
  ProcessResult r = Run({"-v", "2", "greet", "fail"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "hi\n");
  // The failing step is located by its line in the Markdown file; the
  // interpreter's message counts the lines of code.
  EXPECT_EQ(LogLines(r.err),
            (Lines{"STEP Run Hook", "DEBU Step took <t>", "STEP Run Hook", "DEBU Step took <t>",
                   "WARN Failed step declared at qbkfile.lua.md:8 in task [fail]",
                   "INFO Summary: greet, fail in <t>: 2 steps, 1 ran, 0 cached, "
                   "1 failed",
                   "ERRO Task processing failed: runtime error: [string "
                   "\"qbkfile.lua.md\"]:3: stop"}));
}

TEST_F(QuillbeckTest, ControlFileReadsFilesWithIoLines) {
  // Mixes line endings: a carriage return that must not end up in a task name, an empty line that
  // the script skips, and a last line with no newline that must still be read.
  Write("components.txt", "core\r\nnet\n\nui");
  Write("qbkfile.lua", R"(
    for name in io.lines('components.txt') do
      if name ~= '' then qbk.task('build-' .. name).hook(function() print(name) end) end
    end
  )");
  ProcessResult r = Run({"-T"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "build-core\nbuild-net\nbuild-ui\n");
  // The call alone has to fail, with no loop over the result, and the message gives the line of
  // the control file that made it.
  Write("missing.lua", "io.lines('nothing.txt')");
  r = Run({"-f", "missing.lua"});
  EXPECT_EQ(LogLines(r.err).back(),
            "ERRO Task processing failed: runtime error: missing.lua:1: Unable to open file: open "
            "nothing.txt: no such file or directory");
}

// Listing evaluates the whole file but runs no step, so the declarations are checked without
// needing an image called builder.
TEST_F(QuillbeckTest, RunStepDeclarations) {
  Write("qbkfile.lua", R"(
    qbk.task('test').using('builder')
      .withExpectation{ code = 0, stdout = 'PASS' }
      .withConfig{ env = { 'CI=1' } }
      .withHostConfig{ privileged = true }
      .run('make', 'test')
  )");
  ProcessResult r = Run({"-T"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "test\n");
  // An unclosed parenthesis is no valid pattern; it is reported at the line that declares it,
  // although no task was asked to run.
  Write("bad.lua", "qbk.task('t').using('img').withExpectation{ stdout = '(' }");
  r = Run({"-f", "bad.lua"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LogLines(r.err).back(),
            "ERRO Task processing failed: runtime error: bad.lua:1: bad argument #1 to "
            "'withExpectation' (invalid regular expression in stdout: missing ): ()");
}

TEST_F(QuillbeckTest, OptionsAfterTheFirstTaskAreTasks) {
  // -v is taken for a task that nobody declared: the run fails before
  // build runs.
  ProcessResult r =
      Run({"-e", "qbk.task('build').hook(function() print('ran') end)", "build", "-v", "2"});
  EXPECT_EQ(r.exit_code, 1);
  // The task build is declared and comes first, yet its hook prints nothing: the names are checked
  // before any step runs.
  EXPECT_EQ(r.out, "");
  // The 2 after -v is an undeclared task as well, but the run stops at the first unknown name, so
  // only -v is reported.
  EXPECT_EQ(LogLines(r.err),
            (Lines{"WARN [-v] looks like an option or a variable: options go before the first task",
                   "ERRO Task processing failed: No task [-v] is declared"}));
}

}  // namespace
}  // namespace qbk
