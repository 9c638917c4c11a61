#include "app/main.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "testing/fake_engine.h"
#include "testing/fake_env.h"
#include "testing/faulty_engine.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// Runs Main against a fake engine and records what reached the outside.
class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_), 0);
    free(old_cwd_);
  }

  void Write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

  Status Run(std::vector<std::string> args) {
    args.insert(args.begin(), "quillbeck");
    MainDeps deps;
    deps.new_client = [this](const std::string& url, bool from_env, const Env&,
                             std::unique_ptr<EngineClient>* out) -> Status {
      client_calls_.push_back((from_env ? "env " : "url ") + url);
      if (!create_result_.ok()) return create_result_;
      auto engine = std::make_unique<FakeEngine>(url);
      if (!ping_result_.ok()) engine->fail["Ping"] = ping_result_;
      *out = std::move(engine);
      return Status::OK();
    };
    deps.out = [this](std::string_view t) { out_.append(t); };
    if (license_file_ != nullptr) deps.license_file = [this] { return license_file_; };
    deps.parser_out = [this](std::string_view t) { parser_out_.append(t); };
    FakeEnv env(env_);
    env.cwd = dir_;
    env.steady_ns = 1;  // durations show as 0.00 s
    deps.env = &env;
    deps.stderr_is_terminal = [this] { return terminal_; };
    LogCapture log(0);
    Status s = Main(args, deps);
    status_enabled_ = Default().StatusEnabled();
    Default().EnableStatus(false);
    log_ = log.lines();
    level_ = Default().MinPrintLevel();
    return s;
  }

  ScopedTempDir tmp_{"main"};
  std::string dir_ = tmp_.path();
  char* old_cwd_ = nullptr;
  std::map<std::string, std::string> env_;  // the environment Main sees
  bool terminal_ = false;                   // standard error as Main sees it
  const char* license_file_ = nullptr;      // the installed licence; null: no function
  bool status_enabled_ = false;             // the log's status after Run
  Status create_result_;
  Status ping_result_;
  Lines client_calls_;
  std::string out_;
  std::string parser_out_;
  Lines log_;
  int level_ = 0;
};

// A status line only on a terminal, and only at verbosity 1 and 2: -v 3
// shows the progress records themselves.
TEST_F(MainTest, TheStatusLineOnlyOnATerminalAtVerbosityOneAndTwo) {
  struct Case {
    bool terminal;
    const char* verbosity;
    bool enabled;
  } cases[] = {
      {true, "1", true},   {true, "2", true},   {true, "3", false},  {true, "0", false},
      {true, "-1", false}, {false, "1", false}, {false, "2", false},
  };
  for (const Case& c : cases) {
    terminal_ = c.terminal;
    ASSERT_TRUE(Run({"-v", c.verbosity, "-e", "x = 1"}).ok());
    EXPECT_EQ(status_enabled_, c.enabled) << c.terminal << " -v " << c.verbosity;
  }
}

TEST_F(MainTest, VersionNeedsNoEngine) {
  create_result_ = Status::Error("must not be called");
  ASSERT_TRUE(Run({"-H", "tcp://127.0.0.1:1", "--version"}).ok());
  EXPECT_EQ(out_.rfind("quillbeck v1.1.2\n\n", 0), 0u) << out_;
  EXPECT_EQ(out_.substr(out_.size() - 2), "\n\n");
  EXPECT_NE(out_.find("This software contains (all licensed under the MIT License):\n\n"),
            std::string::npos);
  EXPECT_TRUE(client_calls_.empty());
}

// The licence line names the licence installed with the program, and the
// source tree's LICENSE when there is none.
TEST_F(MainTest, VersionNamesWhereTheLicenceIs) {
  struct Case {
    const char* license_file;
    const char* line;
  } cases[] = {
      {"/usr/share/doc/quillbeck/LICENSE",
       "Released under the MIT License; its full text is in /usr/share/doc/quillbeck/LICENSE."},
      {"/opt/qbk/share/doc/quillbeck/LICENSE",
       "Released under the MIT License; its full text is in /opt/qbk/share/doc/quillbeck/LICENSE."},
      {"",
       "Released under the MIT License; its full text is in the file LICENSE of the quillbeck "
       "source tree."},
      {nullptr,
       "Released under the MIT License; its full text is in the file LICENSE of the "
       "quillbeck source tree."},
  };
  for (const Case& c : cases) {
    license_file_ = c.license_file;
    out_.clear();
    ASSERT_TRUE(Run({"--version"}).ok());
    EXPECT_EQ(out_.rfind("quillbeck v1.1.2\n\n" + std::string(c.line) + "\n\nThis software", 0), 0u)
        << (c.license_file ? c.license_file : "no function") << "\n"
        << out_;
  }
}

TEST_F(MainTest, OptionErrorsComeBeforeTheVersion) {
  Status s = Run({"--version", "-x"});
  EXPECT_EQ(s.message(), "flag provided but not defined: -x");
  EXPECT_EQ(out_, "");
}

TEST_F(MainTest, EngineClientFromEnvironmentOnlyForTheDefaultUrl) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-e", "x = 1"}, "env unix:///var/run/docker.sock"},
      {{"-H", "unix:///var/run/docker.sock", "-e", "x = 1"}, "env unix:///var/run/docker.sock"},
      {{"-H", "unix:///var/run/docker.sock/", "-e", "x = 1"}, "url unix:///var/run/docker.sock/"},
      {{"--host=tcp://h:1", "-e", "x = 1"}, "url tcp://h:1"},
  };
  for (const Case& c : cases) {
    client_calls_.clear();
    ASSERT_TRUE(Run(c.args).ok());
    EXPECT_EQ(client_calls_, Lines{c.want});
  }
}

TEST_F(MainTest, EngineFailures) {
  create_result_ = Status::Error("open /x/ca.pem: no such file or directory");
  EXPECT_EQ(Run({"-T"}).message(),
            "Unable to create Docker client: open /x/ca.pem: no such file or directory");
  create_result_ = Status::OK();
  ping_result_ = Status::Error("connection refused");
  EXPECT_EQ(Run({"-T"}).message(), "Docker not reachable: connection refused");
}

TEST_F(MainTest, ScriptAndControlFile) {
  Write("qbkfile.lua", "qbk.task('fromfile').hook(print)");
  Write("other.lua", "qbk.task('other').hook(print)");
  struct Case {
    std::vector<std::string> args;
    const char* error;  // "" for success
    const char* listing;
  } cases[] = {
      {{"-T"}, "", "fromfile\n"},
      {{"-T", "-f", "other.lua"}, "", "other\n"},
      {{"-T", "-e", "qbk.task('script').hook(print)"}, "", "script\n"},
      {{"-T", "-f", "qbkfile.lua", "-e", "qbk.task('script').hook(print)"}, "", "script\n"},
      {{"-T", "-f", "other.lua", "-e", "qbk.task('s').hook(print)"},
       "Specified both -e and -f",
       ""},
      {{"-T", "-f", "missing.lua"}, "file error", ""},
  };
  for (const Case& c : cases) {
    out_.clear();
    Status s = Run(c.args);
    EXPECT_EQ(s.message(), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out_, c.listing) << ::testing::PrintToString(c.args);
  }
}

TEST_F(MainTest, TaskListIsSortedAndRunsNothing) {
  Write("qbkfile.lua", R"(
    qbk.task('b').hook(function() error('ran') end)
    qbk.task('a').hook(print)
    qbk.task('B').hook(print)
    qbk.task('empty')
  )");
  ASSERT_TRUE(Run({"--tasks", "b"}).ok());
  EXPECT_EQ(out_, "B\na\nb\n");
}

TEST_F(MainTest, TasksRunInOrderAndTheFirstFailureEndsTheRun) {
  Write("qbkfile.lua", R"(
    qbk.task('ok').hook(function() end)
    qbk.task('bad').hook(function() error('failed here', 0) end)
    qbk.task('empty')
  )");
  Status s = Run({"-v", "0", "ok", "empty", "bad", "ok"});
  EXPECT_EQ(s.message(), "runtime error: failed here");
  EXPECT_EQ(log_, (Lines{"WARN Invoked Stepless Task [empty]",
                         "WARN Failed step declared at qbkfile.lua:3 in task [bad]"}));
}

// A task on the command line that no control code declared fails the run
// before any task runs; one declared without a step only warns.
TEST_F(MainTest, UndeclaredTasksFailBeforeAnyTaskRuns) {
  Write("qbkfile.lua", R"(
    qbk.task('release').hook(function() print('released') end)
    qbk.task('bare').using('img')
    qbk.task('7')
  )");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    Lines log;
  } cases[] = {
      {{"release", "relase"}, "No task [relase] is declared; did you mean [release]?", {}},
      {{"zzzzzzzz"}, "No task [zzzzzzzz] is declared", {}},
      {{"release", "--v=2"},
       "No task [--v=2] is declared",
       {"WARN [--v=2] looks like an option or a variable: options go before the first task"}},
      {{"bare", "7"},
       "",
       {"WARN Invoked Stepless Task [bare]", "WARN Invoked Stepless Task [7]",
        "INFO Summary: bare, 7 in 0.00 s: 0 steps, 0 ran, 0 cached, 0 failed"}},
  };
  for (const Case& c : cases) {
    out_.clear();
    log_.clear();
    // At -v 1, where a step that ran would show.
    std::vector<std::string> args = {"-v", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Status s = Run(args);
    EXPECT_EQ(s.message(), c.error) << c.args[0];
    EXPECT_EQ(out_, "") << c.args[0];
    EXPECT_EQ(log_, c.log) << c.args[0];
  }
}

// A dry run prints, step by step, what the named tasks would do, the tasks
// of run-task steps expanded below them, and does none of it: no hook is
// called, no container made.
TEST_F(MainTest, ADryRunShowsThePlanAndDoesNothing) {
  Write("qbkfile.lua", R"(
    qbk.task('build').using('img').withConfig{ env = { 'A=1' } }.run('make', 'all')
    qbk.task('test').runTask('build').using('img').run('make', 'check')
      .hook(function() error('called') end)
    qbk.task('release').runTask('test').wrap('dist').at('/app').as('app:1')
      .tag('app:1').as('reg:5000/app:1').push('reg:5000/app:1')
    qbk.task('loop').runTask('loop')
    qbk.task('typo').runTask('tset')
  )");
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* error;
  } cases[] = {
      {{"-n", "release"},
       "Task [release]\n"
       "  Invoke Task [test]\n"
       "    Invoke Task [build]\n"
       "      Run image [img] with command [[make all]]\n"
       "    Run image [img] with command [[make check]]\n"
       "    Run Hook\n"
       "  Wrap [dist] as [app:1]\n"
       "  Tag Image [app:1] as [reg:5000/app:1]\n"
       "  Push image [reg:5000/app:1]\n",
       ""},
      {{"--dry-run", "build", "test"},
       "Task [build]\n"
       "  Run image [img] with command [[make all]]\n"
       "Task [test]\n"
       "  Invoke Task [build]\n"
       "    Run image [img] with command [[make all]]\n"
       "  Run image [img] with command [[make check]]\n"
       "  Run Hook\n",
       ""},
      {{"-n", "loop"},
       "Task [loop]\n  Invoke Task [loop]\n",
       "Cyclic task invocation [loop -> loop]"},
      {{"-n", "typo"},
       "Task [typo]\n  Invoke Task [tset]\n",
       "No task [tset] is declared; did you mean [test]?"},
      {{"-n", "relase"}, "", "No task [relase] is declared; did you mean [release]?"},
  };
  for (const Case& c : cases) {
    out_.clear();
    Status s = Run(c.args);
    EXPECT_EQ(s.message(), c.error) << c.args[1];
    EXPECT_EQ(out_, c.out) << c.args[1];
    EXPECT_EQ(log_, Lines{}) << c.args[1];
  }
}

// Without an engine that answers, a dry run still shows its plan, each
// cached step saying that its cache is not known, and succeeds when every
// task is declared; the task list and a run still need the engine.
TEST_F(MainTest, ADryRunWithoutAnEngine) {
  Write("qbkfile.lua", R"(
    qbk.task('build').using('img').withCache{ outputs = { 'dist' } }.run('make')
    qbk.task('release').runTask('build').wrap('dist').withCache().as('app:1')
      .using('img').run('make', 'check').push('app:1')
  )");
  ping_result_ = Status::Error("connection refused");
  const std::string warning =
      "WARN Docker not reachable: connection refused; the dry run goes on without what the "
      "cache would do";
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* error;
    Lines log;
  } cases[] = {
      {{"-n", "release"},
       "Task [release]\n"
       "  Invoke Task [build]\n"
       "    Run image [img] with command [[make]] (cache: not known, the engine does not "
       "answer)\n"
       "  Wrap [dist] as [app:1] (cache: not known, the engine does not answer)\n"
       "  Run image [img] with command [[make check]]\n"
       "  Push image [app:1]\n",
       "",
       {warning}},
      {{"-n", "relase"}, "", "No task [relase] is declared; did you mean [release]?", {warning}},
      {{"-n", "-T"}, "", "Docker not reachable: connection refused", {}},
      {{"release"}, "", "Docker not reachable: connection refused", {}},
  };
  for (const Case& c : cases) {
    out_.clear();
    Status s = Run(c.args);
    EXPECT_EQ(s.message(), c.error) << c.args.back();
    EXPECT_EQ(out_, c.out) << c.args.back();
    EXPECT_EQ(log_, c.log) << c.args.back();
  }
}

// Still a success, but a run that names no task says so and lists what it
// could have run.
TEST_F(MainTest, NoTaskOnTheCommandLineWarns) {
  struct Case {
    const char* file;
    Lines log;
  } cases[] = {
      {"qbk.task('test').hook(print) qbk.task('all').runTask('test') qbk.task('bare')",
       {"WARN No task named on the command line, so none runs; the control file declares all, "
        "test"}},
      {"",
       {"WARN No task named on the command line, so none runs; the control file declares "
        "none"}},
  };
  for (const Case& c : cases) {
    Write("qbkfile.lua", c.file);
    EXPECT_TRUE(Run({}).ok()) << c.file;
    EXPECT_EQ(log_, c.log) << c.file;
  }
}

// The summary closes a run that ran tasks, before the failure line; the
// event stream and the JUnit report are written on every way out, and a
// file that cannot be opened fails the run before any task.
TEST_F(MainTest, TheRunsReports) {
  Write("qbkfile.lua", R"(
    qbk.task('ok').hook(function() print('ok ran') end)
    qbk.task('bad').hook(function() error('failed here', 0) end)
  )");
  ASSERT_FALSE(Run({"--events", "ev.jsonl", "--junit", "j.xml", "ok", "bad"}).ok());
  client_calls_.clear();
  EXPECT_EQ(log_, (Lines{"STEP Run Hook", "STEP Run Hook",
                         "WARN Failed step declared at qbkfile.lua:3 in task [bad]",
                         "INFO Summary: ok, bad in 0.00 s: 2 steps, 1 ran, 0 cached, 1 failed"}));
  std::ifstream events("ev.jsonl");
  std::string line;
  std::vector<std::string> kinds;
  while (std::getline(events, line)) kinds.push_back(line.substr(0, line.find(',')));
  EXPECT_EQ(kinds.size(), 10u);
  std::ifstream junit("j.xml");
  const std::string xml((std::istreambuf_iterator<char>(junit)), std::istreambuf_iterator<char>());
  EXPECT_NE(xml.find("<testsuite name=\"bad\" tests=\"1\" failures=\"1\""), std::string::npos)
      << xml;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--events", "missing/ev.jsonl", "ok"},
       "cannot open the event file [missing/ev.jsonl]: no such file or directory"},
      {{"--junit", ".", "ok"}, "cannot open the JUnit report [.]: is a directory"},
      // Nothing reads the FIFO: the open fails at once instead of waiting.
      {{"--events", "fifo", "ok"},
       "cannot open the event file [fifo]: it is a FIFO that no process reads"},
      {{"--junit", "fifo", "ok"},
       "cannot open the JUnit report [fifo]: it is a FIFO that no process reads"},
  };
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  for (const Case& c : cases) {
    out_.clear();
    EXPECT_EQ(Run(c.args).message(), c.error);
    EXPECT_EQ(out_, "");                 // the control file did not run
    EXPECT_TRUE(client_calls_.empty());  // nor was the engine asked
  }
}

// Entries of QUILLBECK_AUTH that cannot be read are said before any task
// runs, by position and host, never with the password.
TEST_F(MainTest, UnreadableCredentialEntriesWarnAtStartUp) {
  Write("qbkfile.lua", "qbk.task('t').hook(function() end)");
  const char kSummary[] = "INFO Summary: t in 0.00 s: 1 step, 1 ran, 0 cached, 0 failed";
  struct Case {
    const char* auth;
    Lines log;
  } cases[] = {
      {"https://joe:pa/ss@reg:5000 https://ann:ok@other:5000",
       {"WARN Entry 1 of QUILLBECK_AUTH "
        "for host [reg:5000] cannot be read: invalid authentication URI: Port number was not a "
        "decimal number between 0 and 65535; a user name or password holding @, : or / must be "
        "percent-encoded (%40, %3A, %2F)",
        "STEP Run Hook", kSummary}},
      {"https://ann:ok@other:5000  https://joe:p%2Fw@reg:5000",
       {"WARN Entry 2 of QUILLBECK_AUTH (an empty entry: two blanks in a row?) cannot be read: "
        "invalid authentication URI; a user name or password holding @, : or / must be "
        "percent-encoded (%40, %3A, %2F)",
        "STEP Run Hook", kSummary}},
      {"https://joe:p%40ss@reg:5000", {"STEP Run Hook", kSummary}},
  };
  for (const Case& c : cases) {
    env_["QUILLBECK_AUTH"] = c.auth;
    EXPECT_TRUE(Run({"t"}).ok()) << c.auth;
    EXPECT_EQ(log_, c.log) << c.auth;
    for (const std::string& line : log_) {
      EXPECT_EQ(line.find("pa/ss"), std::string::npos) << line;
      EXPECT_EQ(line.find("joe"), std::string::npos) << line;
    }
  }
}

// The environment reaches the control file through the seam, never the
// test process's own.
TEST_F(MainTest, TheEnvironmentComesThroughItsSeam) {
  env_["QBK_SEAM"] = "given";
  Write("qbkfile.lua",
        "qbk.task('t').hook(function() assert(ENV.QBK_SEAM == 'given', 'seen [' .. ENV.QBK_SEAM .. "
        "']') end)");
  EXPECT_TRUE(Run({"t"}).ok());
  env_.clear();
  Status s = Run({"t"});
  EXPECT_EQ(s.message(), "runtime error: qbkfile.lua:1: seen []");
}

TEST_F(MainTest, MarkdownControlFiles) {
  Write("build.lua.md", "# Build\n\n> qbk.task('md').hook(print)\n");
  Write("doc.md", "text\n\n    qbk.task('doc').hook(print)\n");
  struct Case {
    std::vector<std::string> args;
    const char* error;
    const char* listing;
  } cases[] = {
      {{"-T", "-f", "build.lua"}, "", "md\n"},
      {{"-T", "-f", "build.lua.md"}, "", "md\n"},
      {{"-T", "-f", "doc.md"}, "", "doc\n"},
      {{"-T", "-f", "doc"}, "", "doc\n"},
      {{"-T", "-f", "missing.md"}, "open missing.md: no such file or directory", ""},
  };
  for (const Case& c : cases) {
    out_.clear();
    Status s = Run(c.args);
    EXPECT_EQ(s.message(), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out_, c.listing) << ::testing::PrintToString(c.args);
  }
}

TEST_F(MainTest, VerbositySetsTheMinimumLevel) {
  struct Case {
    const char* v;
    int level;
  } cases[] = {{"0", 0},
               {"1", -1},
               {"2", -2},
               {"3", -3},
               {"9", -3},
               {"-1", 1},
               {"-2", 2},
               {"-9223372036854775808", 2},
               {"9223372036854775807", -3}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Run({"-v", c.v, "-e", "x = 1"}).ok());
    EXPECT_EQ(level_, c.level) << c.v;
  }
}

TEST_F(MainTest, EncodedWrapTasks) {
  mkdir("src", 0755);
  Write("src/f", "data");
  const std::string source = dir_ + "/src";
  struct Case {
    std::string task;
    const char* fail_op;  // of the engine, "" for none
    const char* error;    // the beginning of the error, "" for success
    Lines calls;          // of the engine, with the temporary name cut
  } cases[] = {
      {"not json", "", "json: [json.exception.parse_error.101]", {}},
      {"[]", "", "json: cannot unmarshal array into a value of type asImage", {}},
      {R"({"SourceDir":1})",
       "",
       "json: cannot unmarshal number into field asImage.SourceDir of type string",
       {}},
      {R"({"SourceDir":")" + source + R"(","NewRepositoryName":"app:1","Unknown":0})",
       "",
       "",
       {"ImportImageWithSettings image-", "TagImage app:1", "RemoveImage image-"}},
      // A failure is returned as it is, never retried remotely.
      {R"({"SourceDir":")" + source + R"(","NewRepositoryName":"a","ForbidRemoteRetry":false})",
       "ImportImageWithSettings",
       "refused",
       {"ImportImageWithSettings image-", "RemoveImage image-"}},
  };
  for (const Case& c : cases) {
    FakeEngine engine("unix:///sock");
    if (*c.fail_op) engine.fail[c.fail_op] = Status::Error("refused");
    client_calls_.clear();
    MainDeps deps;
    deps.new_client = [&](const std::string& url, bool from_env, const Env&,
                          std::unique_ptr<EngineClient>* out) -> Status {
      client_calls_.push_back((from_env ? "env " : "url ") + url);
      *out = std::make_unique<FaultyEngine>(&engine);
      return Status::OK();
    };
    deps.out = [](std::string_view) {};
    deps.parser_out = [](std::string_view) {};
    LogCapture log(0);
    Status s = Main({"quillbeck", "-v", "0", "-w", "/elsewhere", "--wrap", c.task, "t"}, deps);
    EXPECT_EQ(s.message().rfind(c.error, 0), 0u) << c.task << ": " << s.message();
    EXPECT_EQ(s.ok(), *c.error == '\0') << c.task;
    EXPECT_EQ(Default().MinPrintLevel(), -2);
    EXPECT_EQ(client_calls_,
              c.calls.empty() && *c.error != '\0' ? Lines{} : Lines{"url unix:///sock"})
        << c.task;
    Lines calls;
    for (const std::string& call : engine.calls) {
      // Keep the operation and the first word of its argument, cut after
      // the fixed part of a generated name.
      std::string arg = call.substr(call.find(' ') + 1);
      arg = arg.substr(0, arg.find(' '));
      if (arg.rfind("image-", 0) == 0) arg = "image-";
      if (arg.rfind("step-", 0) == 0) arg = "step-";
      if (arg.size() == 64) arg = "";
      std::string op = call.substr(0, call.find(' '));
      if (op == "CommitContainer" || op == "TagImage") arg = call.substr(call.rfind(' ') + 1);
      calls.push_back(op + " " + arg);
    }
    EXPECT_EQ(calls, c.calls) << c.task;
  }
}

}  // namespace
}  // namespace qbk
