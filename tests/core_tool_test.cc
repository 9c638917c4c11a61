// The core through the built binary against the real engine, with input
// as it comes in real builds: long lines and unreadable files for io.lines,
// a non-blocking standard error read slowly, deep chains of tasks, a colon
// in the working directory's path, build output that is not UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class CoreToolTest : public ToolTest {};

// io.lines reads lines of any length; a file it cannot read fails the run.
TEST_F(CoreToolTest, IoLinesNeverStopsQuietly) {
  Write("list.txt", "v1\n" + std::string(70000, 'x') + "\nv3\n");
  Dir("folder");
  struct Case {
    const char* file;
    int exit_code;
    std::string out;
    std::string error;  // the end of the last log line
  } cases[] = {
      {"list.txt", 0, "3 70000\n", ""},
      {"folder", 1, "", "read folder: is a directory"},
  };
  for (const Case& c : cases) {
    Write("qbkfile.lua", std::string("local n, longest = 0, 0\n") + "for l in io.lines('" + c.file +
                             "') do n = n + 1; longest = math.max(longest, #l) end\n"
                             "print(n .. ' ' .. longest)\n");
    ProcessResult r = Run({"-T"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.file << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.file;
    if (c.error.empty()) continue;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERRO Task processing failed: runtime error: qbkfile.lua:2: " + c.error)
        << r.err;
  }
}

// A non-blocking standard error that is read slowly still gets every line,
// whole, and the failure line.
TEST_F(CoreToolTest, ANonBlockingStderrGetsEveryLine) {
  Write("qbkfile.lua",
        "qbk.task('t').using('" + TestImage() + "').run('sh', '-c', 'seq 1 20000; exit 3')");
  options_.slow_nonblocking_stderr = true;
  ProcessResult r = Run({"-v", "2", "t"});
  EXPECT_EQ(r.exit_code, 1);
  Lines log = LogLines(r.err);
  int next = 1;
  for (const std::string& line : log) {
    if (line.rfind("SOUT ", 0) != 0 || line == "SOUT ") continue;
    ASSERT_EQ(line, "SOUT " + std::to_string(next)) << "a line lost or cut";
    ++next;
  }
  EXPECT_EQ(next, 20001);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("ERRO Task processing failed: Unexpected exit code [3]", 0), 0u)
      << log.back();
}

// A chain of tasks deeper than any build ends with an error, not a crash.
TEST_F(CoreToolTest, ADeepChainOfTasksFails) {
  Write("qbkfile.lua",
        "for i = 1, 39999 do qbk.task('t' .. i).runTask('t' .. (i + 1)) end\n"
        "qbk.task('t40000').hook(function() end)\n");
  ProcessResult r = Run({"-v", "0", "t1"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  Lines log = LogLines(r.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            "ERRO Task processing failed: Tasks nested deeper than 2000 levels, from task [t1] to "
            "[t2001]");
}

// A working directory whose path holds a colon is bound all the same.
TEST_F(CoreToolTest, AColonInTheWorkingDirectory) {
  Dir("co:lon");
  Write("co:lon/in.txt", "inside\n");
  for (const char* work_dir : {"co:lon", "CWD"}) {
    std::string dir = std::string(work_dir) == "CWD" ? Path("co:lon") : work_dir;
    Write("qbkfile.lua",
          "qbk.task('t').using('" + TestImage() + "').run('sh', '-c', 'cat in.txt > out.txt')");
    ProcessResult r = Run({"-w", dir, "t"});
    EXPECT_EQ(r.exit_code, 0) << work_dir << ": " << r.err;
    EXPECT_EQ(RunProcess({"cat", Path("co:lon/out.txt")}).out, "inside\n") << work_dir;
    std::remove(Path("co:lon/out.txt").c_str());
  }
}

// Build output in Latin-1 still matches a pattern; the log shows it as it
// came.
TEST_F(CoreToolTest, PatternsMatchOutputThatIsNotUtf8) {
  Write("qbkfile.lua", "qbk.task('t').using('" + TestImage() +
                           "').withExpectation{ stdout = 'error.*missing' }"
                           ".run('printf', 'error: caf\\\\351 missing\\\\n')");
  ProcessResult r = Run({"-v", "2", "t"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Lines log = LogLines(r.err);
  EXPECT_NE(std::find(log.begin(), log.end(), "SOUT error: caf\351 missing"), log.end()) << r.err;
  EXPECT_NE(std::find(log.begin(), log.end(), "DEBU Regex matched for stdout"), log.end());
}

}  // namespace
}  // namespace qbk
