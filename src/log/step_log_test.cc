#include "log/step_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/loggers.h"
#include "testing/fake_env.h"
#include "testing/stderr_to_file.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// The process's log at every level, with a clock that stands still, for the
// life of the object.
class QuietClock {
 public:
  QuietClock() : saved_level_(Default().MinPrintLevel()) {
    env_.wall_seconds = 1797500000;
    Default().SetEnv(&env_);
    Default().SetMinPrintLevel(-3);
  }
  ~QuietClock() {
    Default().SetEnv(RealEnv());
    Default().SetMinPrintLevel(saved_level_);
  }

 private:
  FakeEnv env_;
  int saved_level_;
};

// A message through each way a logger writes one.
void WriteEachWay(const Logger& logger) {
  logger.Log("checking for shared library support... Yes.");
  logger.Logf("Run image [%s] with command [[%s]]", "gcc:12", "make");
  logger.Logln("took ", 3, 4, " s");
  LogBatch batch;
  batch.Add(logger, "one of a batch");
  batch.Add(logger, "");
  batch.Flush();
}

Lines EachWay(const std::string& prefix, const std::string& label) {
  const std::string head = prefix + " " + label;
  return {head + "checking for shared library support... Yes.",
          head + "Run image [gcc:12] with command [[make]]", head + "took 3 4 s",
          head + "one of a batch", head};
}

const Logger kTailOut = ForLevelPrefix(0, "SOUT");
const Logger kTailErr = ForLevelPrefix(0, "SERR");

struct LoggerCase {
  const char* name;
  const Logger& (StepLog::*get)() const;
  const Logger* process;  // the process's logger of the same level and prefix
  int level;
  const char* prefix;
};

const LoggerCase kLoggers[] = {
    {"progress", &StepLog::progress, &logProgress, -3, "PRGS"},
    {"out", &StepLog::out, &logStdout, -2, "SOUT"},
    {"err", &StepLog::err, &logStderr, -2, "SERR"},
    {"tail_out", &StepLog::tail_out, &kTailOut, 0, "SOUT"},
    {"tail_err", &StepLog::tail_err, &kTailErr, 0, "SERR"},
    {"step", &StepLog::step, &logStep, -1, "STEP"},
    {"debug", &StepLog::debug, &Debug, -2, "DEBU"},
    {"info", &StepLog::info, &Info, -1, "INFO"},
    {"warn", &StepLog::warn, &Warn, 0, "WARN"},
    {"error", &StepLog::error, &Error, 1, "ERRO"},
};

// Without a branch, a step's lines are the process's, byte for byte: time
// stamp, colour and all.
TEST(StepLogTest, WithoutABranchEveryLineIsTheProcesss) {
  QuietClock clock;
  const StepLog log;
  EXPECT_EQ(log.branch(), "");
  EXPECT_EQ(log.qlog(), &Default());
  for (const LoggerCase& c : kLoggers) {
    const Logger& logger = (log.*c.get)();
    EXPECT_EQ(logger.level(), c.level) << c.name;
    EXPECT_EQ(logger.prefix(), c.prefix) << c.name;
    EXPECT_EQ(logger.label(), "") << c.name;
    EXPECT_EQ(logger.log(), &Default()) << c.name;
    std::string theirs, ours;
    {
      StderrToFile file;
      WriteEachWay(*c.process);
      file.Restore();
      theirs = file.Text();
    }
    {
      StderrToFile file;
      WriteEachWay(logger);
      file.Restore();
      ours = file.Text();
      EXPECT_EQ(file.Lines(), EachWay(c.prefix, "")) << c.name;
    }
    EXPECT_EQ(ours, theirs) << c.name;
  }
}

// In a branch, every message is led by the branch's name, whichever way it
// is written, with the prefix and level of the process's logger.
TEST(StepLogTest, ABranchLeadsEveryMessageWithItsName) {
  QuietClock clock;
  struct Case {
    StepLog log;
    const char* branch;
    const char* label;
  } cases[] = {
      {StepLog("gcc"), "gcc", "[gcc] "},
      {StepLog().ForBranch("clang"), "clang", "[clang] "},
      {StepLog("ci").ForBranch("gcc"), "ci/gcc", "[ci/gcc] "},
      {StepLog("ci").ForBranch("gcc").ForBranch("arm"), "ci/gcc/arm", "[ci/gcc/arm] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.log.branch(), c.branch);
    for (const LoggerCase& l : kLoggers) {
      const Logger& logger = (c.log.*l.get)();
      EXPECT_EQ(logger.level(), l.level) << l.name;
      EXPECT_EQ(logger.prefix(), l.prefix) << l.name;
      StderrToFile file;
      WriteEachWay(logger);
      file.Restore();
      EXPECT_EQ(file.Lines(), EachWay(l.prefix, c.label)) << c.branch << " " << l.name;
    }
  }
}

// A print function gets the label as the start of the record's message.
TEST(StepLogTest, APrintFunctionGetsTheLabelledMessage) {
  Qlog qlog;
  qlog.SetMinPrintLevel(-3);
  std::vector<Bough> records;
  qlog.SetPrintFunc([&records](const Bough& b) { records.push_back(b); });
  const StepLog log("ci", &qlog);
  const StepLog gcc = log.ForBranch("gcc");
  EXPECT_EQ(gcc.qlog(), &qlog);
  gcc.out().Log("whole");
  gcc.warn().Logf("code [%d]", 2);
  LogBatch batch;
  batch.Add(gcc.err(), "batched");
  batch.Add(log.progress(), "outer");
  batch.Flush();
  ASSERT_EQ(records.size(), 4u);
  const struct {
    int level;
    const char* prefix;
    const char* message;
  } want[] = {{-2, "SOUT", "[ci/gcc] whole"},
              {0, "WARN", "[ci/gcc] code [2]"},
              {-2, "SERR", "[ci/gcc] batched"},
              {-3, "PRGS", "[ci] outer"}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Level, want[i].level) << i;
    EXPECT_EQ(records[i].Prefix, want[i].prefix) << i;
    EXPECT_EQ(records[i].Message, want[i].message) << i;
  }
}

// Lines of two branches through one batch stay whole and in order, also a
// line that only its label makes too long for the batch, and one longer
// still; lines below the printed level are left out.
TEST(StepLogTest, ABatchOfLabelledLinesKeepsThemWholeInOrder) {
  QuietClock clock;
  Default().SetMinPrintLevel(-2);
  const StepLog gcc("gcc");
  const StepLog clang("clang");
  Lines want;
  StderrToFile file;
  {
    LogBatch batch;
    for (int i = 0; i < 3000; ++i) {
      const StepLog& log = i % 3 == 0 ? clang : gcc;
      const std::string line = "line " + std::to_string(i) + std::string(i % 40, '.');
      batch.Add(i % 2 == 0 ? log.out() : log.err(), line);
      want.push_back(std::string(i % 2 == 0 ? "SOUT" : "SERR") + " [" + log.branch() + "] " + line);
      if (i == 1500) {
        batch.Add(gcc.progress(), "not printed at -2");
        const std::string edge(LogBatch::kMaxBytes - 3, 'e');  // too long with "[gcc] "
        batch.Add(gcc.out(), edge);
        want.push_back("SOUT [gcc] " + edge);
        const std::string huge(LogBatch::kMaxBytes + 10, 'h');
        batch.Add(clang.err(), huge);
        want.push_back("SERR [clang] " + huge);
      }
    }
  }  // the rest at the end
  file.Restore();
  EXPECT_EQ(file.Lines(), want);
}

// Branches that log at the same time, line by line and in batches, never
// mix their lines.
TEST(StepLogTest, BranchesOnThreadsKeepTheirLinesWhole) {
  QuietClock clock;
  const int kLines = 2000;
  const std::string tail(300, 'x');
  StderrToFile file;
  auto branch = [&tail](const StepLog& log) {
    LogBatch batch;
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + " " + tail;
      if (i % 4 == 0) {
        batch.Flush();  // the lines before it come first
        log.out().Log(line);
      } else {
        batch.Add(log.err(), line);
      }
    }
  };
  std::thread gcc(branch, StepLog("gcc"));
  std::thread clang(branch, StepLog("clang"));
  gcc.join();
  clang.join();
  file.Restore();
  int next[2] = {0, 0};
  for (const std::string& line : file.Lines()) {
    const bool is_gcc = line.find("[gcc] ") != std::string::npos;
    int& i = next[is_gcc ? 0 : 1];
    const std::string want = std::string(i % 4 == 0 ? "SOUT" : "SERR") + " [" +
                             (is_gcc ? "gcc" : "clang") + "] line " + std::to_string(i) + " " +
                             tail;
    // Lines of one branch come in its order, between the other's.
    ASSERT_EQ(line, want);
    ++i;
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
}  // namespace qbk
