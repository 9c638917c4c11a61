// Progress on the terminal through the built binary: with standard error on
// a pseudo-terminal and the verbosity at 1 or 2, a pull, a wrap and a quiet
// run step show a status line at the bottom, erased before every log line
// and at the end, so the screen ends up showing exactly the log of a run
// whose standard error is not a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// What a terminal shows once it has applied the output: "\r" moves to the
// start of the line, "\x1b[K" erases from there to its end, other bytes
// overwrite. The line left at the bottom, if any, ends the text.
std::string Screen(const std::string& raw) {
  std::string screen, line;
  size_t column = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      column = 0;
    } else if (raw.compare(i, 3, "\x1b[K") == 0) {
      line.resize(column);
      i += 2;
    } else if (c == '\n') {
      screen += line + "\n";
      line.clear();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  return screen + line;
}

// Log lines without time stamps, step containers masked.
Lines Masked(const std::string& err) {
  static const std::regex name("([0-9a-f]{12} )?(step|image)-[0-9a-f]{10}");
  // An image's ID differs from run to run (its layer holds the times).
  static const std::regex id("sha256:[0-9a-f]{64}");
  Lines lines = LogLines(err);
  for (std::string& line : lines) {
    line = std::regex_replace(std::regex_replace(line, name, "<c>"), id, "<id>");
  }
  return lines;
}

class ProgressToolTest : public ToolTest {
 protected:
  // Runs the tool with standard error on a terminal.
  ProcessResult RunOnTerminal(std::vector<std::string> args) {
    ProcessOptions plain = options_;
    options_.stderr_pty = true;
    ProcessResult r = Run(args);
    options_ = plain;
    return r;
  }
};

TEST_F(ProgressToolTest, LongWorkShowsAStatusLineThatLeavesTheLogAsItIs) {
  Dir("tree");
  Write("tree/big", std::string(32 << 20, 'x'));
  for (int i = 0; i < 200; ++i) Write("tree/f" + std::to_string(i), "file");
  const std::string image = "quillbeck-test/progress-" + randomIdentifier();
  images_.push_back(image + ":latest");
  Write("qbkfile.lua", "qbk.task('wrap').wrap('tree').as('" + image +
                           "')\n"
                           "qbk.task('quiet').using('" +
                           TestImage() + "').run('sh', '-c', 'echo start; sleep 3')\n");
  struct Case {
    Lines args;
    std::string status;  // what the status line shows, or "" for none
  } cases[] = {
      {{"wrap"}, "Packing: "},
      {{"-v", "2", "wrap"}, "Packing: "},
      {{"quiet"}, "Running for 2 s"},
      // -v 3 prints the progress records themselves; -v 0 is for quiet runs.
      {{"-v", "3", "wrap"}, ""},
      {{"-v", "0", "quiet"}, ""},
  };
  for (const Case& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    ProcessResult tty = RunOnTerminal(c.args);
    ASSERT_EQ(tty.exit_code, 0) << what << tty.err;
    if (c.status.empty()) {
      EXPECT_EQ(tty.err.find("\x1b[K"), std::string::npos) << what;
    } else {
      EXPECT_NE(tty.err.find("\r" + c.status), std::string::npos) << what << tty.err;
    }
    ProcessResult plain = Run(c.args);
    ASSERT_EQ(plain.exit_code, 0) << what << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << what;
    // Nothing of the status stays on the screen, and the screen holds the
    // log as it is without a terminal.
    EXPECT_EQ(Masked(Screen(tty.err)), Masked(plain.err)) << what;
  }
}

// A parallel group shows what runs, each task with its step's time, and the
// steps of its tasks draw no status of their own over it (a quiet step
// alone shows "Running for 2 s"); with -j 1 the tasks run one after
// another and their steps show their own, as outside a group. The screen
// holds the log, whose lines the tasks may write in another order each run.
TEST_F(ProgressToolTest, AGroupShowsWhatRuns) {
  Write("qbkfile.lua", "qbk.task('a').using('" + TestImage() +
                           "').run('sh', '-c', 'echo a; sleep 3')\n"
                           "qbk.task('b').using('" +
                           TestImage() +
                           "').run('sh', '-c', 'echo b; sleep 3')\n"
                           "qbk.task('ci').parallel('a', 'b')\n");
  struct Case {
    const char* jobs;
    const char* status;      // shown
    const char* not_status;  // never shown
  } cases[] = {
      {"2", "\rRunning: a [0-9]+ s, b [0-9]+ s\x1b\\[K", "Running for"},
      {"1", "\rRunning for 2 s\x1b\\[K", "Running: "},
  };
  for (const Case& c : cases) {
    ProcessResult tty = RunOnTerminal({"-j", c.jobs, "ci"});
    ASSERT_EQ(tty.exit_code, 0) << c.jobs << tty.err;
    EXPECT_TRUE(std::regex_search(tty.err, std::regex(c.status))) << c.jobs << tty.err;
    EXPECT_EQ(tty.err.find(c.not_status), std::string::npos) << c.jobs << tty.err;
    ProcessResult plain = Run({"-j", c.jobs, "ci"});
    ASSERT_EQ(plain.exit_code, 0) << c.jobs << plain.err;
    Lines screen = Masked(Screen(tty.err));
    Lines log = Masked(plain.err);
    std::sort(screen.begin(), screen.end());
    std::sort(log.begin(), log.end());
    EXPECT_EQ(screen, log) << c.jobs;
  }
}

// A push of an image with a layer of its own, then, with the image gone
// from the engine, a pull of it (as the base of a wrap).
TEST_F(ProgressToolTest, APushAndAPullShowLayersAndBytes) {
  RegistryEnv registry;
  QBK_REQUIRE(registry.Load(), "QBK_TEST_REGISTRY is not set");
  const std::string image = registry.address + "/quillbeck-test/progress:t" + randomIdentifier();
  const std::string wrapped = "quillbeck-test/progress-" + randomIdentifier();
  images_ = {image, wrapped + ":latest"};
  ProcessResult made = RunProcess(
      {"bash", "-c",
       "cd " + dir_ + " && head -c 3000000 /dev/urandom >blob && tar -c blob | docker import - " +
           image});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  options_.set["QUILLBECK_AUTH"] = registry.Uri(registry.password);
  Dir("small");
  Write("qbkfile.lua", "qbk.task('push').push('" + image + "')\n" +
                           "qbk.task('pull').wrap('small').inImage('" + image + "').as('" +
                           wrapped + "')\n");
  // Podman's records name no layers: its status shows the time, after a
  // second, which a small local transfer may not last.
  const bool podman = EnvOr("DOCKER_HOST", "").find("podman") != std::string::npos;
  struct Case {
    const char* task;
    std::regex status;
    // Shown at once when it happens: the layer done, the download done.
    std::regex phase;
  } cases[] = {
      {"push", std::regex("\rPushing: [0-9]+/[0-9]+ layers, [0-9.]+ [kMG]?B of "),
       std::regex("\rPushing: 1/1 layers")},
      {"pull", std::regex("\rPulling: [0-9]+/[0-9]+ layers, [0-9.]+ [kMG]?B of "),
       std::regex("\rExtracting: 0/1 layers, [0-9.]+ [kMG]?B")},
  };
  for (const Case& c : cases) {
    if (std::string(c.task) == "pull") RunProcess({"docker", "rmi", image});
    ProcessResult r = RunOnTerminal({c.task});
    ASSERT_EQ(r.exit_code, 0) << c.task << r.err;
    EXPECT_TRUE(podman || std::regex_search(r.err, c.status)) << c.task << r.err;
    EXPECT_TRUE(podman || std::regex_search(r.err, c.phase)) << c.task << r.err;
    // Again without a terminal (nothing to pull now): the same lines at this
    // verbosity.
    ProcessResult plain = Run({c.task});
    ASSERT_EQ(plain.exit_code, 0) << c.task << plain.err;
    EXPECT_EQ(Masked(Screen(r.err)), Masked(plain.err)) << c.task << r.err;
  }
}

}  // namespace
}  // namespace qbk
