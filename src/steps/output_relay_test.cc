/*
 * Checks the relay and the tail against a fake engine whose containers emit scripted chunks,
 * comparing captured log lines with literal ones. RelayInto fills a tail under a quiet capture
 * that ends with the call; its callers then show the tail under a capture of their own, so the
 * relay's lines do not mix in.
 */
#include "steps/output_relay.h"

#include <gtest/gtest.h>

#include "testing/fake_engine.h"
#include "testing/log_capture.h"

namespace qbk {
namespace {

// A container configuration of `image` alone.
Config OfImage(const char* image) {
  Config config;
  config.Image = image;
  return config;
}

using Lines = std::vector<std::string>;

struct RelayCase {
  const char* name;
  // Chunks in arrival order, each a stream number (1 stdout, 2 stderr) and its bytes.
  FakeEngine::Run run;
  const char* stdout_pattern;  // nullptr: none
  const char* stderr_pattern;
  // These include what Finish hands over for each stream, so output that ends in a line feed is
  // followed by a bare "SOUT " or "SERR ".
  Lines log;
  const char* error;  // "" for success
};

// Lines are logged in the order they are completed, not begun. In the split case, "par" and "e"
// wait in separate relays; "tial\nne" completes "partial" and begins "next", "rr\n" completes
// "err", and "xt" makes "next", which is handed over at the end.
TEST(OutputRelayTest, LinesPatternsAndEndOfStream) {
  const RelayCase cases[] = {
      {"two lines",
       {{{1, "a\nb\n"}}, 0},
       nullptr,
       nullptr,
       {"SOUT a", "SOUT b", "SOUT ", "SERR "},
       ""},
      {"no line feed at the end",
       {{{1, "hello  "}}, 0},
       nullptr,
       nullptr,
       {"SOUT hello  ", "SERR "},
       ""},
      {"carriage returns and indentation",
       {{{1, "  x\r\n\ty \r\n"}}, 0},
       nullptr,
       nullptr,
       {"SOUT x", "SOUT y", "SOUT ", "SERR "},
       ""},
      {"lines split across chunks",
       {{{1, "par"}, {2, "e"}, {1, "tial\nne"}, {2, "rr\n"}, {1, "xt"}}, 0},
       nullptr,
       nullptr,
       {"SOUT partial", "SERR err", "SOUT next", "SERR "},
       ""},
      {"pattern found",
       {{{1, "building\nok\ndone\n"}}, 0},
       "ok",
       nullptr,
       {"SOUT building", "SOUT ok", "DEBU Regex matched for stdout", "SOUT done", "SOUT ", "SERR "},
       ""},
      {"pattern missing",
       {{{1, "building\ndone\n"}}, 0},
       "ok",
       nullptr,
       {"SOUT building", "SOUT done", "SOUT ", "SERR "},
       "Regex [ok] for stdout not mached"},
      {"anchors apply to trimmed lines",
       {{{1, "ok!\n  ok  \n"}}, 0},
       "^ok$",
       nullptr,
       {"SOUT ok!", "SOUT ok", "DEBU Regex matched for stdout", "SOUT ", "SERR "},
       ""},
      {"empty pattern and empty end",
       {{}, 0},
       "^$",
       "^$",
       {"SOUT ", "DEBU Regex matched for stdout", "SERR ", "DEBU Regex matched for stderr"},
       ""},
      {"both missing: stdout first",
       {{{2, "x\n"}}, 0},
       "a",
       "b",
       {"SERR x", "SOUT ", "SERR "},
       "Regex [a] for stdout not mached"},
      {"bytes that are not UTF-8 match as U+FFFD and are logged as they came",
       {{{1, "error: caf\351 missing\n"}}, 0},
       "error.*missing",
       nullptr,
       {"SOUT error: caf\351 missing", "DEBU Regex matched for stdout", "SOUT ", "SERR "},
       ""},
      {"a replaced byte is one character",
       {{{1, "a\351\352b\n"}}, 0},
       "^a..b$",
       nullptr,
       {"SOUT a\351\352b", "DEBU Regex matched for stdout", "SOUT ", "SERR "},
       ""},
      {"stderr missing",
       {{{2, "x\n"}}, 0},
       nullptr,
       "y",
       {"SERR x", "SOUT ", "SERR "},
       "Regex [y] for stderr not mached"},
  };
  for (const RelayCase& c : cases) {
    FakeEngine engine;
    engine.images.insert("img:latest");
    engine.behaviour = [&](const Config&) { return c.run; };
    std::string id;
    Config config;
    config.Image = "img";
    ASSERT_TRUE(engine.CreateContainer("c", config, HostConfig(), &id).ok());
    Matcher out, err;
    std::string error;
    // A null pattern leaves the matcher none, for which Outcome returns OK without a match.
    if (c.stdout_pattern) out = CompileMatcher(c.stdout_pattern, &error);
    if (c.stderr_pattern) err = CompileMatcher(c.stderr_pattern, &error);
    // Opened for each row before its relay starts, so it holds the lines of that row alone.
    LogCapture log;
    Status s = loadAndProcessLogs(&engine, id, false, out, err, StepLog());
    EXPECT_EQ(s.message(), c.error) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

TEST(OutputRelayTest, ALongLineArrivesWhole) {
  // 1048576 bytes, sent as 256 chunks of 4096 without a line feed, so the line is put together
  // across Write calls.
  std::string line(1 << 20, 'x');
  FakeEngine engine;
  engine.images.insert("img:latest");
  engine.behaviour = [&](const Config&) {
    FakeEngine::Run run;
    for (size_t i = 0; i < line.size(); i += 4096) run.output.push_back({1, line.substr(i, 4096)});
    // The first line feed ends the long line; "end" is a second line in the same chunk.
    run.output.push_back({1, "\nend\n"});
    return run;
  };
  std::string id;
  ASSERT_TRUE(engine.CreateContainer("c", OfImage("img"), HostConfig(), &id).ok());
  LogCapture log;
  ASSERT_TRUE(loadAndProcessLogs(&engine, id, false, nullptr, nullptr, StepLog()).ok());
  Lines lines = log.lines();
  // The long line, "end", and the empty rest of each stream.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "SOUT " + line);
  EXPECT_EQ(lines[1], "SOUT end");
}

// Relays the output of container `id` quietly into `tail`, the standard
// output checked against `pattern` ("": none); the relay's outcome.
Status RelayInto(FakeEngine* engine, const std::string& id, const char* pattern, OutputTail* tail) {
  Matcher matcher;
  std::string error;
  // An empty pattern means none here, which lets the relay sum lines up instead of holding them.
  if (*pattern != '\0') matcher = CompileMatcher(pattern, &error);
  // Quiet, so that the pattern alone decides whether lines are held whole.
  LogCapture quiet(0);
  return loadAndProcessLogs(engine, id, false, matcher, nullptr, StepLog(), tail);
}

// Quiet and with no pattern waiting, a line is not held whole; the tail
// reads the same as when it is (a pattern waits for a match).
TEST(OutputRelayTest, TheTailOfHugeLinesWithAndWithoutAPattern) {
  const std::string huge(3 << 20, 'x');
  FakeEngine engine;
  engine.images.insert("img:latest");
  engine.behaviour = [&](const Config&) {
    // The first stdout line is 3145729 bytes once trimmed, the stray byte and 3145728 of 'x'; 512
    // are kept, which leaves the 3145217 in its mark.
    FakeEngine::Run run;
    run.output.push_back({1, "  \xc2"});  // leading white space, split
    for (size_t i = 0; i < huge.size(); i += 16384)
      run.output.push_back({1, huge.substr(i, 16384)});
    // Completed while the stdout line is still open, so it comes first in the tail.
    run.output.push_back({2, "short\n"});
    run.output.push_back({1, std::string(100000, ' ') + "\n"});
    // A three-byte character is split between two chunks. The line has 70000 + 1 + 3 + 1 = 70005
    // bytes, of which 70005 - 512 = 69493 are cut.
    run.output.push_back({1, huge.substr(0, 70000) + " \xe2\x80"});
    run.output.push_back({1, "\x80 "});  // no line feed at the end: untrimmed
    return run;
  };
  std::string id;
  ASSERT_TRUE(engine.CreateContainer("c", OfImage("img"), HostConfig(), &id).ok());
  // The first line is "  \xc2x...x" and 100000 blanks: "\xc2x" is no white
  // space. The last has no line feed and is kept untrimmed.
  const Lines want = {
      "SERR short",
      "SOUT \xc2" + std::string(511, 'x') + " [+3145217 bytes]",
      "SOUT " + std::string(512, 'x') + " [+69493 bytes]",
  };
  // The pattern matches only at the very end, so every line is held whole.
  for (const char* pattern : {"", "\xe2\x80\x80 $"}) {
    // A fresh tail for each mode; both must give the same lines.
    OutputTail tail;
    ASSERT_TRUE(RelayInto(&engine, id, pattern, &tail).ok()) << pattern;
    LogCapture log(0);
    tail.Show(StepLog());
    EXPECT_EQ(log.lines(), want) << pattern;
  }
}

TEST(OutputRelayTest, AFailingStreamEndsWithItsError) {
  FakeEngine engine;
  engine.images.insert("img:latest");
  engine.behaviour = [](const Config&) { return FakeEngine::Run{{{1, "one\ntwo\nthree\n"}}, 0}; };
  engine.cut_logs_after = 6;
  std::string id;
  ASSERT_TRUE(engine.CreateContainer("c", OfImage("img"), HostConfig(), &id).ok());
  std::string error;
  Matcher three = CompileMatcher("three", &error);
  LogCapture log;
  // The stream's error returns before Finish and the pattern check, so the unfinished second line
  // is not logged, no empty last lines appear, and the unmatched "three" is not reported.
  Status s = loadAndProcessLogs(&engine, id, false, three, nullptr, StepLog());
  EXPECT_EQ(s.message(), "unexpected EOF in the container's output stream");
  EXPECT_EQ(log.lines(), Lines{"SOUT one"});
}

// The log shows each line trimmed; the report's lines keep them as they
// came, but for a "\r\n" line end, whether the line was held whole (a
// pattern waits) or not, and cut as the log cuts them.
TEST(OutputTailTest, TheReportsLinesAreUntrimmed) {
  // 602 bytes. Trimmed for the log it has 600, of which 88 are cut; the report keeps the two
  // leading blanks among its 512 bytes and cuts 90.
  const std::string wide = "  " + std::string(600, 'w');
  FakeEngine engine;
  engine.images.insert("img:latest");
  engine.behaviour = [&](const Config&) {
    return FakeEngine::Run{{{2, "a.c:3:9: error: 'y' undeclared\r\n    int x = y;\n"},
                            {2, "            ^~~~~   \n"},
                            {1, wide + "\n"},
                            {1, "\tend "}},
                           0};
  };
  std::string id;
  ASSERT_TRUE(engine.CreateContainer("c", OfImage("img"), HostConfig(), &id).ok());
  const Lines shown = {
      "SERR a.c:3:9: error: 'y' undeclared",
      "SERR int x = y;",
      "SERR ^~~~~",
      "SOUT " + std::string(512, 'w') + " [+88 bytes]",
      "SOUT \tend ",
  };
  const Lines report = {
      "SERR a.c:3:9: error: 'y' undeclared",
      "SERR     int x = y;",
      "SERR             ^~~~~   ",
      "SOUT   " + std::string(510, 'w') + " [+90 bytes]",
      "SOUT \tend ",
  };
  for (const char* pattern : {"", "never"}) {
    // The pattern "never" matches no line, so lines stay held whole and the relay returns an
    // error, which this test ignores.
    OutputTail tail;
    (void)RelayInto(&engine, id, pattern, &tail);
    LogCapture log(0);
    tail.Show(StepLog());
    EXPECT_EQ(log.lines(), shown) << pattern;
    EXPECT_EQ(tail.Lines(), report) << pattern;
  }
}

// The two-argument Add stores the same text as shown and as raw, and no engine or relay takes
// part. In the character case, 511 + 2 + 1 = 514 bytes are cut at 511 rather than 512, which
// leaves 3.
TEST(OutputTailTest, KeepsTheLastLinesOfBothStreamsBounded) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> lines;
    Lines shown;
  } cases[] = {
      {"none", {}, {}},
      {"interleaved",
       {{1, "a"}, {2, "b"}, {1, ""}, {2, "d"}},
       {"SOUT a", "SERR b", "SOUT ", "SERR d"}},
      {"a long line cut with a mark",
       {{1, std::string(600, 'x')}},
       {"SOUT " + std::string(512, 'x') + " [+88 bytes]"}},
      // "é" is two bytes: the cut does not split it.
      {"not inside a character",
       {{2, std::string(511, 'y') + "\xc3\xa9z"}},
       {"SERR " + std::string(511, 'y') + " [+3 bytes]"}},
      {"bytes as they are",
       {{1, std::string("a\0b\xff", 4)}},
       {"SOUT " + std::string("a\0b\xff", 4)}},
  };
  for (const Case& c : cases) {
    OutputTail tail;
    for (const auto& [stream, line] : c.lines) tail.Add(stream, line);
    LogCapture log(0);
    tail.Show(StepLog());
    EXPECT_EQ(log.lines(), c.shown) << c.name;
  }
  OutputTail tail;
  Lines want;
  for (int i = 1; i <= 1000; ++i) {
    tail.Add(i % 3 == 0 ? 2 : 1, "line " + std::to_string(i));
    if (i > 980) want.push_back((i % 3 == 0 ? "SERR line " : "SOUT line ") + std::to_string(i));
  }
  LogCapture log(0);
  tail.Show(StepLog());
  EXPECT_EQ(log.lines(), want);
}

}  // namespace
}  // namespace qbk
