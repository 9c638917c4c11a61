// Parallel groups run by the built binary on the real engine: branches side
// by side, never more steps at once than -j, the first failure stopping
// the others (nothing of theirs left running), --keep-going, hooks and
// nested groups, Ctrl-C, cached steps. The containers meet through marker
// files in the bound working directory: each waits, bounded, for what it
// must see, so nothing waits on time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/docker_cli.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class GroupToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    Dir("m");
  }

  // A run step in the test image with the working directory at /w, whose
  // shell command is `script`.
  std::string Step(const std::string& script) const {
    return ".using('" + TestImage() +
           "').withHostConfig{ binds = { './:/w' } }.run('sh', '-c', [[" + script + "]])";
  }
  // Shell: note that NAME began, then wait until `count` markers exist
  // (at most 40 s, else exit 7).
  static std::string Meet(const std::string& name, int count) {
    return "touch /w/m/s." + name + "; i=0; while [ $(ls /w/m | grep -c '^s\\.') -lt " +
           std::to_string(count) +
           " ]; do i=$((i+1)); [ $i -gt 800 ] && exit 7; sleep 0.05; done; ";
  }
  // The lines of the log that begin with `prefix`, in order.
  static Lines Starting(const std::string& log, const std::string& prefix) {
    Lines out;
    for (const std::string& line : LogLines(log)) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool Running(const std::string& container) {
    return Trimmed(RunProcess({"docker", "inspect", "-f", "{{.State.Running}}", container}).out) ==
           "true";
  }
};

TEST_F(GroupToolTest, BranchesRunSideBySide) {
  std::string file;
  for (const char* b : {"a", "b", "c", "d"}) {
    file += std::string("qbk.task('") + b + "')" + Step(Meet(b, 4) + "echo " + b + " done") + "\n";
  }
  file += "qbk.task('ci').parallel('a', 'b', 'c', 'd')\n";
  Write("qbkfile.lua", file);
  options_.timeout_seconds = 120;
  ProcessResult r = Run({"-v", "2", "-j", "4", "ci"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Starting(r.err, "INFO Summary:").size(), 1u) << r.err;
  EXPECT_NE(r.err.find(": 4 steps, 4 ran, 0 cached, 0 failed"), std::string::npos) << r.err;
}

// Never more steps at once than -j: each container counts those begun and
// not ended when it starts, and fails past the bound. One job runs the
// tasks one after another, in the order given.
TEST_F(GroupToolTest, JobsBoundTheStepsAtOnce) {
  for (int jobs : {1, 2}) {
    RunProcess({"sh", "-c", "rm -f " + Path("m") + "/*"});
    std::string file;
    for (const char* b : {"a", "b", "c", "d"}) {
      const std::string n = b;
      file += "qbk.task('" + n + "')" +
              Step("touch /w/m/s." + n +
                   "; now=$(( $(ls /w/m | grep -c '^s\\.') - $(ls /w/m | grep -c '^e\\.') )); [ "
                   "$now -gt " +
                   std::to_string(jobs) +
                   " ] && exit 9; i=0; while [ $(ls /w/m | grep -c '^s\\.') -lt $(( $(ls /w/m | "
                   "grep -c '^e\\.') + " +
                   std::to_string(jobs) +
                   " )) ] && [ $(ls /w/m | grep -c '^s\\.') -lt 4 ]; do i=$((i+1)); [ $i -gt 800 ] "
                   "&& exit 7; sleep 0.05; done; echo " +
                   n + " ran; touch /w/m/e." + n) +
              "\n";
    }
    file += "qbk.task('ci').parallel('a', 'b', 'c', 'd')\n";
    Write("qbkfile.lua", file);
    options_.timeout_seconds = 120;
    ProcessResult r = Run({"-v", "2", "-j", std::to_string(jobs), "ci"});
    EXPECT_EQ(r.exit_code, 0) << jobs << ": " << r.err;
    if (jobs == 1) {
      Lines ran;
      for (const std::string& line : Starting(r.err, "SOUT")) {
        if (line.find(" ran") != std::string::npos) ran.push_back(line);
      }
      ASSERT_EQ(ran.size(), 4u) << r.err;
      for (size_t i = 0; i < ran.size(); ++i) {
        EXPECT_NE(ran[i].find(std::string(1, "abcd"[i]) + " ran"), std::string::npos) << r.err;
      }
    }
  }
}

// The first failure stops the other branches' running steps the way
// Ctrl-C does, starts none of theirs, and ends the run with its own error;
// with --keep-going the others run to their end.
TEST_F(GroupToolTest, TheFirstFailureStopsTheOthersUnlessKeepGoing) {
  for (bool keep_going : {false, true}) {
    RunProcess({"sh", "-c", "rm -f " + Path("m") + "/*"});
    const std::string others = keep_going ? "i=0; while [ ! -e /w/m/done.a ]; do i=$((i+1)); [ $i "
                                            "-gt 800 ] && exit 7; sleep 0.05; done"
                                          : "sleep 60";
    Write("qbkfile.lua", "qbk.task('a')" + Step(Meet("a", 3) + "touch /w/m/done.a; exit 3") + "\n" +
                             "qbk.task('b')" + Step(Meet("b", 3) + others) + Step("echo b second") +
                             "\n" + "qbk.task('c')" + Step(Meet("c", 3) + others) +
                             Step("echo c second") + "\n" +
                             "qbk.task('ci').parallel('a', 'b', 'c')\n");
    options_.timeout_seconds = 50;  // far below the others' 60 s
    std::vector<std::string> args = {"-v", "2", "ci"};
    if (keep_going) args.insert(args.begin(), "-k");
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("ERRO Task processing failed: Unexpected exit code [3]", 0), 0u)
        << r.err;
    // Only the step that failed says where it was declared.
    Lines failed;
    for (const std::string& line : LogLines(r.err)) {
      if (line.find("Failed step declared") != std::string::npos) failed.push_back(line);
    }
    EXPECT_EQ(failed, (Lines{"WARN [a] Failed step declared at qbkfile.lua:1 in task [ci -> a]"}))
        << r.err;
    const bool seconds_ran =
        r.err.find("b second") != std::string::npos && r.err.find("c second") != std::string::npos;
    EXPECT_EQ(seconds_ran, keep_going) << r.err;
    for (const std::string& name : ContainerNames(r.err)) {
      EXPECT_FALSE(Running(name)) << name << " still runs: " << r.err;
    }
  }
}

// A hook in a branch, a group inside a branch, a run-task step in one.
TEST_F(GroupToolTest, HooksNestedGroupsAndRunTasksInBranches) {
  Write("qbkfile.lua", "qbk.task('x1')" + Step(Meet("x1", 3)) + "\n" + "qbk.task('x2')" +
                           Step(Meet("x2", 3)) + "\n" + "qbk.task('x').parallel('x1', 'x2')\n" +
                           "qbk.task('y')" + Step(Meet("y", 3)) +
                           ".hook(function() os.execute('printf yes > m/hooked') end)\n"
                           "qbk.task('z').runTask('y')\n"
                           "qbk.task('ci').parallel('x', 'z')\n");
  options_.timeout_seconds = 120;
  ProcessResult r = Run({"-v", "2", "ci"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("m/hooked")), "yes");
  EXPECT_NE(r.err.find(": 4 steps, 4 ran, 0 cached, 0 failed"), std::string::npos) << r.err;
}

// Ctrl-C or SIGTERM in the middle of a group stops every branch's step.
TEST_F(GroupToolTest, AnInterruptionStopsEveryBranch) {
  for (int sig : {SIGINT, SIGTERM}) {
    RunProcess({"sh", "-c", "rm -f " + Path("m") + "/*"});
    Write("qbkfile.lua", "qbk.task('a')" + Step(Meet("a", 2) + "echo all' 'began; sleep 60") +
                             "\n" + "qbk.task('b')" + Step(Meet("b", 2) + "sleep 60") + "\n" +
                             "qbk.task('ci').parallel('a', 'b')\n");
    options_.signal = sig;
    options_.signal_when = "all began";
    options_.timeout_seconds = 50;
    ProcessResult r = Run({"-v", "2", "ci"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERRO Task processing failed: interrupted") << r.err;
    // Each interrupted step says where it was declared, in its branch; the
    // group does not say it again.
    EXPECT_TRUE(Starting(r.err, "WARN Failed step").empty()) << r.err;
    std::vector<std::string> names = ContainerNames(r.err);
    EXPECT_EQ(names.size(), 2u) << r.err;
    for (const std::string& name : names) {
      EXPECT_FALSE(Running(name)) << name << " still runs: " << r.err;
    }
  }
}

// Cached steps in two branches, writing their own outputs: the second run
// finds both up to date, each key blind to what the other branch makes.
TEST_F(GroupToolTest, CachedStepsInBranchesHitOnTheSecondRun) {
  std::string file;
  for (const char* b : {"a", "b"}) {
    const std::string n = b;
    file += "qbk.task('" + n + "').using('" + TestImage() +
            "').withHostConfig{ binds = { './:/w' } }.withCache{ outputs = { 'dist/" + n +
            "' } }.run('sh', '-c', [[mkdir -p /w/dist/" + n + " && echo " + n + " > /w/dist/" + n +
            "/f]])\n";
  }
  file += "qbk.task('ci').parallel('a', 'b')\n";
  Write("qbkfile.lua", file);
  options_.timeout_seconds = 120;
  ProcessResult first = Run({"-v", "2", "ci"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ProcessResult second = Run({"-v", "2", "ci"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find(": 2 steps, 0 ran, 2 cached, 0 failed"), std::string::npos)
      << second.err;
}

// What sending a branch's entry to the shared cache logs is the branch's:
// the packing of the entry too.
TEST_F(GroupToolTest, SendingABranchsEntryIsLoggedAsTheBranchs) {
  RegistryEnv registry;
  QBK_REQUIRE(registry.Load(), "QBK_TEST_REGISTRY is not set");
  options_.set["QUILLBECK_AUTH"] = registry.Uri(registry.password);
  const std::string shared = registry.address + "/quillbeck-test/branches-" + randomIdentifier();
  std::string file;
  for (const char* b : {"a", "b"}) {
    const std::string n = b;
    file += "qbk.task('" + n + "').using('" + TestImage() + "').withCache{ outputs = { '" + n +
            "' } }.run('sh', '-c', 'echo " + n + " > " + n + "')\n";
  }
  file += "qbk.task('ci').parallel('a', 'b')\n";
  Write("qbkfile.lua", file);
  options_.timeout_seconds = 120;
  ProcessResult r = Run({"-v", "3", "--cache", shared, "ci"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Starting(r.err, "DEBU Packing"), Lines{}) << r.err;
  for (const char* b : {"a", "b"}) {
    EXPECT_EQ(Starting(r.err, "DEBU [" + std::string(b) + "] Packing succeeded").size(), 1u)
        << r.err;
  }
}

// A cached step of a branch whose key reads the whole working directory
// takes what it finds added after its run as its own writes; but a file
// another branch added while it ran was never read by it. The step reads
// the inputs, then the other branch adds one: run again on its own, with
// that file there, the step is not up to date with an output that lacks
// it.
TEST_F(GroupToolTest, AFileAnotherBranchAddsIsNotTakenAsTheCachedStepsOwn) {
  auto wait_for = [](const std::string& path) {
    return "i=0; while [ ! -e " + path +
           " ]; do i=$((i+1)); [ $i -gt 800 ] && exit 7; sleep 0.05; done; ";
  };
  Write("a.txt", "A\n");
  Write("qbkfile.lua", "qbk.task('use').using('" + TestImage() +
                           "').withHostConfig{ binds = { './:/w' } }.withCache{ outputs = { "
                           "'out' } }.run('sh', '-c', [[cat /w/*.txt > /w/out; touch /w/m/read; " +
                           wait_for("/w/gen.txt") + "]])\n" + "qbk.task('gen')" +
                           Step(wait_for("/w/m/read") + "echo GEN > /w/gen.txt") + "\n" +
                           "qbk.task('ci').parallel('use', 'gen')\n");
  options_.timeout_seconds = 120;
  ProcessResult first = Run({"-v", "2", "ci"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ProcessResult again = Run({"-v", "2", "use"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(ReadFile(Path("out")), "A\nGEN\n") << again.err;
}

// Two branches whose cached steps declare the same output race on it as
// two that make the same image would: the one that ends last would record
// what the other wrote under its own key. The group is refused.
TEST_F(GroupToolTest, BranchesSharingACachedOutputNeverRecordTheOthersWrite) {
  auto wait_for = [](const std::string& path) {
    return "i=0; while [ ! -e " + path +
           " ]; do i=$((i+1)); [ $i -gt 800 ] && exit 7; sleep 0.05; done; ";
  };
  auto task = [](const std::string& name, const std::string& script) {
    return "qbk.task('" + name + "').using('" + TestImage() +
           "').withHostConfig{ binds = { './:/w' } }.withCache{ outputs = { 'out' }, inputs = { '" +
           name + ".txt' } }.run('sh', '-c', [[" + script + "]])\n";
  };
  Write("a.txt", "a\n");
  Write("b.txt", "b\n");
  Write("qbkfile.lua", task("a", "echo A > /w/out; touch /w/m/a; " + wait_for("/w/m/b")) +
                           task("b", wait_for("/w/m/a") + "echo B > /w/out; touch /w/m/b") +
                           "qbk.task('ci').parallel('a', 'b')\n");
  options_.timeout_seconds = 120;
  // Refused before either branch starts.
  ProcessResult first = Run({"-v", "2", "ci"});
  EXPECT_EQ(first.exit_code, 1) << first.err;
  Lines log = LogLines(first.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            "ERRO Task processing failed: Tasks [a] and [b] of a parallel group both write [out]");
  EXPECT_TRUE(ContainerNames(first.err).empty()) << first.err;
}

// A file that another branch adds while a cached step runs is not the
// step's own write: the step never read it, so it is not up to date once
// the file is there. Here the step lists the tree before the other branch
// adds x.txt (which waits for the whole list, made under another name),
// and waits until it is there.
TEST_F(GroupToolTest, AFileAnotherBranchAddsIsNoWriteOfACachedStep) {
  Write("qbkfile.lua",
        "qbk.task('a').using('" + TestImage() +
            "').withHostConfig{ binds = { './:/w' } }.withCache{ outputs = { 'out' } }"
            ".run('sh', '-c', [[mkdir -p /w/out && ls /w > /w/out/l && mv /w/out/l /w/out/list; "
            "i=0; while [ ! -e "
            "/w/x.txt ]; do i=$((i+1)); [ $i -gt 800 ] && exit 7; sleep 0.05; done]])\n"
            "qbk.task('b')" +
            Step("i=0; while [ ! -e /w/out/list ]; do i=$((i+1)); [ $i -gt 800 ] && exit 7; "
                 "sleep 0.05; done; echo x > /w/x.txt") +
            "\n"
            "qbk.task('ci').parallel('a', 'b')\n");
  options_.timeout_seconds = 120;
  ProcessResult first = Run({"-v", "2", "ci"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(ReadFile(Path("out/list")).find("x.txt"), std::string::npos);
  ProcessResult second = Run({"-v", "2", "a"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err.find("Cached: up to date"), std::string::npos) << second.err;
  EXPECT_NE(ReadFile(Path("out/list")).find("x.txt"), std::string::npos) << second.err;
}

// With -j 1 the tasks of a group run one after another, in the order given:
// what an earlier one writes is there when a later one's cached step makes
// its key, and the dry run says what the run then does. Task a writes
// gen.txt anew each run; b's cached step reads the whole tree.
TEST_F(GroupToolTest, WithOneJobTheDryRunAgreesWithTheRunOnWhatAnEarlierTaskWrites) {
  Write("qbkfile.lua", "qbk.task('a')" + Step("cat /proc/sys/kernel/random/uuid > /w/gen.txt") +
                           "\n" + "qbk.task('b').using('" + TestImage() +
                           "').withCache{ outputs = { 'out' } }.run('sh', '-c', "
                           "'cat gen.txt > out')\n" +
                           "qbk.task('ci').parallel('a', 'b')\n");
  options_.timeout_seconds = 120;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Run({"-j", "1", "ci"}).exit_code, 0);
  ProcessResult dry = Run({"-n", "-j", "1", "ci"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  ProcessResult run = Run({"-v", "2", "-j", "1", "ci"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const bool said_up_to_date = dry.out.find("(cached: up to date)") != std::string::npos ||
                               dry.err.find("(cached: up to date)") != std::string::npos;
  const bool was_up_to_date = run.err.find("Cached: up to date") != std::string::npos;
  EXPECT_EQ(said_up_to_date, was_up_to_date) << dry.out << dry.err << run.err;
}

}  // namespace

}  // namespace qbk
