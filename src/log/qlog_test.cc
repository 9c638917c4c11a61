#include "log/qlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/loggers.h"
#include "log/status_line.h"
#include "testing/fake_env.h"
#include "testing/stderr_to_file.h"

namespace qbk {
namespace {

// Captures what a Qlog prints.
struct Capture {
  std::vector<Bough> records;
  PrintFunc Func() {
    return [this](const Bough& b) { records.push_back(b); };
  }
};

TEST(QlogTest, PrintsALineWhenItsLevelIsAtLeastTheMinimum) {
  struct Case {
    int min;
    int level;
    bool printed;
  } cases[] = {
      {-1, -2, false}, {-1, -1, true}, {0, -1, false}, {0, 0, true},
      {0, 1, true},    {2, 1, false},  {-3, -3, true}, {-2, -3, false},
  };
  for (const Case& c : cases) {
    Qlog log;
    Capture cap;
    log.SetPrintFunc(cap.Func());
    log.SetMinPrintLevel(c.min);
    log.ForLevelPrefix(c.level, "TEST").Logf("x");
    EXPECT_EQ(cap.records.size(), c.printed ? 1u : 0u) << c.min << " " << c.level;
  }
}

TEST(QlogTest, NewLogStartsAtLevelZero) {
  Qlog log;
  EXPECT_EQ(log.MinPrintLevel(), 0);
}

TEST(QlogTest, PrefixLoggersOfTheSystem) {
  struct Case {
    const Logger* logger;
    int level;
    const char* prefix;
  } cases[] = {
      {&logProgress, -3, "PRGS"}, {&Debug, -2, "DEBU"}, {&logStdout, -2, "SOUT"},
      {&logStderr, -2, "SERR"},   {&Info, -1, "INFO"},  {&logStep, -1, "STEP"},
      {&Warn, 0, "WARN"},         {&Error, 1, "ERRO"},
  };
  Capture cap;
  Default().SetPrintFunc(cap.Func());
  Default().SetMinPrintLevel(-3);
  for (const Case& c : cases) {
    EXPECT_EQ(c.logger->level(), c.level);
    c.logger->Logf("%s %d", "m", 7);
  }
  Default().SetPrintFunc(nullptr);
  Default().SetMinPrintLevel(0);
  ASSERT_EQ(cap.records.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(cap.records[i].Level, cases[i].level);
    EXPECT_EQ(cap.records[i].Prefix, cases[i].prefix);
    EXPECT_EQ(cap.records[i].Message, "m 7");
  }
}

TEST(QlogTest, LinesAreStampedAndColouredByLevel) {
  setenv("TZ", "UTC", 1);
  tzset();
  const long dec4 = 1733303100;  // 2024-12-04 09:05:00 UTC
  struct Case {
    int level;
    bool colour;
    const char* want;
  } cases[] = {
      {0, true, "[Dec  4 09:05:00] \x1b[33mWARN\x1b[0m hello\n"},
      {1, true, "[Dec  4 09:05:00] \x1b[31mWARN\x1b[0m hello\n"},
      {5, true, "[Dec  4 09:05:00] \x1b[31mWARN\x1b[0m hello\n"},
      {-1, true, "[Dec  4 09:05:00] \x1b[34mWARN\x1b[0m hello\n"},
      {-2, true, "[Dec  4 09:05:00] WARN hello\n"},
      {-7, true, "[Dec  4 09:05:00] WARN hello\n"},
      {0, false, "[Dec  4 09:05:00] WARN hello\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine({c.level, "WARN", "hello"}, dec4, c.colour), c.want) << c.level;
  }
  EXPECT_EQ(FormatLogLine({0, "INFO", ""}, dec4 + 20 * 86400 + 14 * 3600, false),
            "[Dec 24 23:05:00] INFO \n");
}

TEST(QlogTest, LoglnSpacesOnlyBetweenNonTexts) {
  Qlog log;
  Capture cap;
  log.SetPrintFunc(cap.Func());
  Logger l = log.ForLevelPrefix(0, "TEST");
  l.Logln("a", "b");
  l.Logln(1, 2, "x", 3);
  l.Logln("n=", 5, true);
  ASSERT_EQ(cap.records.size(), 3u);
  EXPECT_EQ(cap.records[0].Message, "ab");
  EXPECT_EQ(cap.records[1].Message, "1 2x3");
  EXPECT_EQ(cap.records[2].Message, "n=5 true");
}

TEST(QlogTest, LinesFromSeveralThreadsStayWhole) {
  Qlog log;
  std::string printed;
  log.SetPrintFunc([&printed](const Bough& b) {
    // Written piece by piece: a second writer inside would show up.
    printed += b.Prefix;
    printed += ' ';
    printed += b.Message;
    printed += '\n';
  });
  const int kLines = 2000;
  auto writer = [&log](const char* prefix, char fill) {
    Logger l = log.ForLevelPrefix(0, prefix);
    std::string message(64, fill);
    for (int i = 0; i < kLines; ++i) l.Logf("%s", message.c_str());
  };
  std::thread a(writer, "AAAA", 'a');
  std::thread b(writer, "BBBB", 'b');
  a.join();
  b.join();
  int a_lines = 0, b_lines = 0;
  size_t pos = 0;
  while (pos < printed.size()) {
    size_t end = printed.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = printed.substr(pos, end - pos);
    if (line == "AAAA " + std::string(64, 'a')) {
      ++a_lines;
    } else if (line == "BBBB " + std::string(64, 'b')) {
      ++b_lines;
    } else {
      FAIL() << "mixed line: " << line;
    }
    pos = end + 1;
  }
  EXPECT_EQ(a_lines, kLines);
  EXPECT_EQ(b_lines, kLines);
}

// Some runners hand a tool a non-blocking pipe as standard error. Read
// slowly, it fills; every line still arrives whole, in order.
TEST(QlogTest, ANonBlockingStderrLosesNothing) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  fflush(stderr);
  int saved = dup(2);
  dup2(p[1], 2);
  close(p[1]);
  std::string got;
  std::thread reader([&got, fd = p[0]] {
    char b[61];  // small reads, so the writer finds the pipe full
    ssize_t n;
    while ((n = read(fd, b, sizeof(b))) > 0) got.append(b, static_cast<size_t>(n));
  });
  const int kLines = 20000;
  {
    Qlog log;
    Logger l = log.ForLevelPrefix(0, "SOUT");
    for (int i = 0; i < kLines; ++i) l.Logf("line %d %s", i, std::string(40, 'x').c_str());
  }
  dup2(saved, 2);  // the last writing end goes: the reader sees the end
  close(saved);
  reader.join();
  close(p[0]);
  std::istringstream lines(got);
  std::string line;
  int i = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.substr(18), "SOUT line " + std::to_string(i) + " " + std::string(40, 'x'))
        << "line " << i;
    ++i;
  }
  EXPECT_EQ(i, kLines);
}

// The time stamp comes from the log's clock, for lines written one by one
// and in batches alike.
TEST(QlogTest, TimeStampsComeFromTheClock) {
  const long kWhen = 1797500000;
  time_t t = kWhen;
  struct tm tm;
  localtime_r(&t, &tm);
  char want[32];
  strftime(want, sizeof(want), "[%b %e %H:%M:%S] ", &tm);
  StderrToFile file;
  {
    Qlog log;
    FakeEnv env;
    env.wall_seconds = 1797500000;
    log.SetEnv(&env);
    Logger l = log.ForLevelPrefix(0, "WARN");
    l.Logf("one");
    LogBatch batch;
    batch.Add(l, "two");
    batch.Flush();
  }
  file.Restore();
  std::vector<std::string> raw = file.RawLines();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], std::string(want) + "WARN one");
  EXPECT_EQ(raw[1], std::string(want) + "WARN two");
}

TEST(LogBatchTest, LinesStayWholeInOrderAndOnlyThosePrinted) {
  int saved_level = Default().MinPrintLevel();
  Default().SetMinPrintLevel(-2);
  std::vector<std::string> want;
  {
    StderrToFile capture;
    {
      LogBatch batch;
      for (int i = 0; i < 5000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(i % 50, '.');
        batch.Add(i % 2 == 0 ? logStdout : logStderr, line);
        want.push_back((i % 2 == 0 ? "SOUT " : "SERR ") + line);
        if (i == 2500) {
          batch.Add(logProgress, "not printed at -2");
          std::string huge(LogBatch::kMaxBytes + 10, 'h');
          batch.Add(logStdout, huge);  // written on its own, in its place
          want.push_back("SOUT " + huge);
        }
        if (i % 1000 == 0) batch.Flush();
      }
    }  // the rest at the end
    capture.Restore();
    EXPECT_EQ(capture.Lines(), want);
  }
  Default().SetMinPrintLevel(saved_level);
}

}  // namespace
}  // namespace qbk

namespace qbk {
namespace {

// The status line is drawn over the bottom line and erased before every
// log line, by single lines and by batches; nothing of it is written while
// the status is off, and a StatusLine draws at most once per 100 ms.
TEST(QlogStatusTest, AStatusIsErasedBeforeEveryLine) {
  time_t t = 1797500000;
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp_text[32];
  strftime(stamp_text, sizeof(stamp_text), "[%b %e %H:%M:%S] ", &tm);
  const std::string stamp = stamp_text;
  StderrToFile file;
  {
    Qlog log;
    FakeEnv env;
    env.wall_seconds = 1797500000;
    log.SetEnv(&env);
    Logger l = log.ForLevelPrefix(0, "WARN");
    log.ShowStatus("off: never drawn");
    log.EnableStatus(true);
    log.ShowStatus("first");
    l.Logf("one");
    l.Logf("two");                          // nothing shown: nothing erased
    log.ShowStatus(std::string(500, 's'));  // cut to the width (80 off a terminal)
    LogBatch batch;
    batch.Add(l, "three");
    batch.Flush();
    {
      StatusLine line(&log);
      ASSERT_TRUE(line.active());
      ASSERT_TRUE(line.Due());
      line.Show("working");
      EXPECT_FALSE(line.Due());  // within 100 ms of the last
    }                            // erased as it goes
    log.ClearStatus();           // nothing shown: nothing written
  }
  file.Restore();
  std::vector<std::string> raw = file.RawLines();
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0], "\rfirst\x1b[K\r\x1b[K" + stamp + "WARN one");
  EXPECT_EQ(raw[1], stamp + "WARN two");
  EXPECT_EQ(raw[2], "\r" + std::string(79, 's') + "\x1b[K\r\x1b[K" + stamp + "WARN three");
  EXPECT_EQ(raw[3], "\rworking\x1b[K\r\x1b[K");
}

// A phase shows "VERB for N s" once quiet, and only after the status of
// another line (a transfer's, the packing's) has been quiet as long.
TEST(QlogStatusTest, APhaseShowsItsVerbOnceOthersAreQuiet) {
  StderrToFile file;
  {
    Qlog log;
    log.EnableStatus(true);
    RunningStatus phase("Committing", std::chrono::milliseconds(1500), &log);
    // While another line keeps drawing, the phase keeps out of its way.
    for (int i = 0; i < 40; ++i) {
      log.ShowStatus("Packing: " + std::to_string(i % 4) + " files");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::string text;
    int64_t drawn = 0;
    log.LastStatus(&text, &drawn);
    EXPECT_EQ(text, "Packing: 3 files");
    // Then it shows; waits for that, with a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      log.LastStatus(&text, &drawn);
      if (text.rfind("Committing", 0) == 0) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(text.rfind("Committing for ", 0), 0u) << text;
  }
  file.Restore();
  std::vector<std::string> raw = file.RawLines();
  ASSERT_EQ(raw.size(), 1u);
  // The other line's texts, then the phase over them, erased as it went.
  EXPECT_TRUE(std::regex_search(
      raw[0], std::regex("^\rPacking: 0 files\x1b\\[K(\rPacking: [0-3] files\x1b\\[K)+"
                         "\rCommitting for [0-9]+ s\x1b\\[K\r\x1b\\[K$")))
      << raw[0];
}

// A held status is a parallel group's: while it is held, the other lines
// (those of the steps in its branches) neither draw nor erase, log lines
// still erase it, its text is cut to the width, and it is erased when let
// go; then the others draw again.
TEST(QlogStatusTest, AHeldStatusIsTheOnlyOneDrawn) {
  StderrToFile file;
  {
    Qlog log;
    FakeEnv env;
    env.wall_seconds = 1797500000;
    log.SetEnv(&env);
    log.EnableStatus(true);
    log.ShowStatus("Pulling: before");
    {
      StatusLine group(&log, true);  // erases what another line drew
      StatusLine step(&log);
      ASSERT_TRUE(step.Due());
      step.Show("Packing: 3 files");  // not drawn
      ASSERT_TRUE(group.Due());
      group.Show(RunningBranchesText(
          {{"gcc", 12000000000}, {"clang", 11999999999}, {std::string(80, 'l'), 3000000000}}));
      log.ClearStatus();  // another line's end: nothing erased
    }                     // the step's line, then the group's, go
    log.ShowStatus("after");
  }
  file.Restore();
  EXPECT_EQ(file.Text(),
            "\rPulling: before\x1b[K\r\x1b[K\r" +
                ("Running: gcc 12 s, clang 11 s, " + std::string(80, 'l')).substr(0, 79) +
                "\x1b[K\r\x1b[K\rafter\x1b[K");
}

// The branches that run, in the order given, each with its step's whole
// seconds.
TEST(QlogStatusTest, RunningBranchesText) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> running;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{"lint", 999999999}}, "Running: lint 0 s"},
      {{{"gcc", 12500000000}, {"clang", 11000000000}, {"lint", 3000000000}},
       "Running: gcc 12 s, clang 11 s, lint 3 s"},
      {{{"docs/pdf", 61000000000}, {"gcc", -5}}, "Running: docs/pdf 61 s, gcc 0 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunningBranchesText(c.running), c.text) << c.text;
}

TEST(QlogStatusTest, HumanBytes) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {123456, "123.5 kB"},
      {45200000, "45.2 MB"},
      {1200000000, "1.2 GB"},
      {int64_t{5} << 50, "5629.5 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace qbk
