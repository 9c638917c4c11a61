// How a failing run step explains itself through the built binary on the
// real engine: below verbosity 2 its last output lines, then where it was
// declared and the chain of tasks, then the failure line, unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "tests/docker_cli.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class FailureReportToolTest : public ToolTest {
 protected:
  // Runs the tool; the log lines with container labels masked as <c>. The
  // step containers it leaves (a failed step's, which not every failure line
  // names) are removed after the test.
  Lines Run(std::vector<std::string> args, int* exit_code) {
    ProcessResult r = ToolTest::Run(args);
    *exit_code = r.exit_code;
    std::istringstream left(Left());
    for (std::string name; std::getline(left, name);) {
      if (name.rfind("step-", 0) == 0 &&
          std::find(containers_.begin(), containers_.end(), name) == containers_.end()) {
        containers_.push_back(name);
      }
    }
    static const std::regex label("([0-9a-f]{12}) step-[0-9a-f]{10}");
    static const std::regex run("(run \\[|quillbeck.run=)[0-9a-f]{10}");
    Lines lines = LogLines(r.err);
    for (std::string& line : lines) {
      line = std::regex_replace(std::regex_replace(line, label, "<c>"), run, "$1<run>");
    }
    return lines;
  }
};

// What a kept container is found by, once the run is over.
const char kRunLabel[] = "WARN What run [<run>] kept carries the label [quillbeck.run=<run>]";

Lines Range(const char* prefix, int from, int to) {
  Lines lines;
  for (int i = from; i <= to; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

TEST_F(FailureReportToolTest, ANestedFailureAtEachVerbosity) {
  Write("qbkfile.lua",
        "qbk.task('release').runTask('build')\n"
        "qbk.task('build')\n"
        "  .using('" +
            TestImage() +
            "')\n"
            "  .run('sh', '-c', 'for i in $(seq 1 30); do echo \"out $i\"; done; exit 2')\n");
  // Lua gives a chain of calls the line where its statement begins.
  const std::string located =
      "WARN Failed step declared at qbkfile.lua:2 in task [release -> build]";
  const std::string failed =
      "ERRO Task processing failed: Unexpected exit code [2] of container [<c>], container "
      "preserved";
  int code = 0;
  // -v 1: the start lines, the last 20 lines, where, the failure line.
  Lines want = {"INFO Invoke Task [build]", "STEP Run image [" + TestImage() +
                                                "] with command [[sh -c for i in $(seq 1 30); do "
                                                "echo \"out $i\"; done; exit 2]]"};
  Lines tail = Range("SOUT out ", 11, 30);
  want.insert(want.end(), tail.begin(), tail.end());
  want.push_back(kRunLabel);
  want.push_back(located);
  want.push_back("INFO Summary: release in <t>: 1 step, 0 ran, 0 cached, 1 failed");
  want.push_back(failed);
  EXPECT_EQ(Run({"release"}, &code), want);
  EXPECT_EQ(code, 1);
  // -v 0: the same without the start lines and the summary.
  want.erase(want.begin(), want.begin() + 2);
  want.erase(want.end() - 2);
  EXPECT_EQ(Run({"-v", "0", "release"}, &code), want);
  EXPECT_EQ(code, 1);
  // -v -1: the failure line alone, as ever.
  EXPECT_EQ(Run({"-v", "-1", "release"}, &code), Lines{failed});
  // -v 2: every line as it came, no repetition, then where and the failure.
  Lines all = Run({"-v", "2", "release"}, &code);
  EXPECT_EQ(std::count(all.begin(), all.end(), "SOUT out 30"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "SOUT out 1"), 1);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[all.size() - 4], "DEBU Step took <t>");
  EXPECT_EQ(all[all.size() - 3], located);  // once: not the run-task step's time again
  EXPECT_EQ(std::count(all.begin(), all.end(), "DEBU Step took <t>"), 1);
  EXPECT_EQ(all[all.size() - 2], "INFO Summary: release in <t>: 1 step, 0 ran, 0 cached, 1 failed");
  EXPECT_EQ(all.back(), failed);
}

TEST_F(FailureReportToolTest, LinesOfEveryKind) {
  struct Case {
    const char* name;
    std::string run;  // the arguments of run()
    std::string expectation;
    Lines tail;
    std::string failure;
  } cases[] = {
      {"one huge line",
       "'sh', '-c', 'head -c 3000000 /dev/zero | tr \"\\\\0\" x; echo; exit 1'",
       "",
       {"SOUT " + std::string(512, 'x') + " [+2999488 bytes]"},
       "Unexpected exit code [1]"},
      {"binary output",
       "'sh', '-c', 'printf \"a\\\\001b\\\\377\\\\n\"; exit 1'",
       "",
       {"SOUT a\001b\377"},
       "Unexpected exit code [1]"},
      {"standard error too",
       "'sh', '-c', 'echo one; sleep 0.2; echo two >&2; exit 1'",
       "",
       {"SOUT one", "SERR two"},
       "Unexpected exit code [1]"},
      {"a pattern not matched",
       "'echo', 'something else'",
       ".withExpectation{ stdout = 'want' }",
       // The kept container is named on a line of its own.
       {"SOUT something else", "WARN Failed container [<c>] not removed"},
       "Regex [want] for stdout not mached"},
      // The pattern's error stays the step's; the code is named too.
      {"a pattern not matched and a wrong exit code",
       "'sh', '-c', 'echo something else; exit 3'",
       ".withExpectation{ stdout = 'want' }",
       {"SOUT something else",
        "WARN Container [<c>] also exited with code [3], not the expected [0]",
        "WARN Failed container [<c>] not removed"},
       "Regex [want] for stdout not mached"},
  };
  for (const Case& c : cases) {
    Write("qbkfile.lua",
          "qbk.task('t').using('" + TestImage() + "')" + c.expectation + ".run(" + c.run + ")");
    int code = 0;
    Lines log = Run({"-v", "0", "t"}, &code);
    EXPECT_EQ(code, 1) << c.name;
    Lines want = c.tail;
    want.push_back(kRunLabel);
    want.push_back("WARN Failed step declared at qbkfile.lua:1 in task [t]");
    ASSERT_EQ(log.size(), want.size() + 1) << c.name << ": " << ::testing::PrintToString(log);
    EXPECT_EQ(Lines(log.begin(), log.end() - 1), want) << c.name;
    EXPECT_NE(log.back().find(c.failure), std::string::npos) << c.name;
  }
}

TEST_F(FailureReportToolTest, ALiterateFileNamesTheLineOfTheMarkdown) {
  Write("qbkfile.lua.md",
        "# Build\n"
        "\n"
        "Some prose that is not code.\n"
        "\n"
        "> qbk.task('t')\n"
        "More prose.\n"
        ">   .using('" +
            TestImage() +
            "')\n"
            "\n"
            "    .run('false')\n");
  int code = 0;
  Lines log = Run({"-v", "0", "t"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(log, (Lines{kRunLabel, "WARN Failed step declared at qbkfile.lua.md:5 in task [t]",
                        "ERRO Task processing failed: Unexpected exit code [1] of container [<c>], "
                        "container preserved"}));
}

}  // namespace
}  // namespace qbk
