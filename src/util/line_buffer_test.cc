/*
 * Checks TrimSpace, LineBuffer and BoundedLine against simple references: a table of expected
 * strings, a std::string grown alongside, and the whole line kept in one piece. ExpectSameAsWhole
 * carries the BoundedLine checks: it feeds a line piece by piece, then compares the trimmed and
 * raw results with those computed from the full line. One test drives it with chosen cuts, another
 * with pseudo-random lines and cuts. TrimSpace is the reference there, so its own table has to
 * hold for those comparisons to mean anything.
 */
#include "util/line_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qbk {
namespace {

// The multi-byte rows hold UTF-8 white space such as C2 85 (U+0085). A lone C2, which could begin
// that sequence, is no character and has to stay.
TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\v\fx\r", "x"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x80\xe3\x80\x80", "x"},
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xc2", "\xc2"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(LineBufferTest, GrowsKeepsBytesAndClears) {
  LineBuffer buf;
  EXPECT_TRUE(buf.empty());
  std::string want;
  // Pieces of 1 to 7 bytes add up to 19995 bytes: 714 rounds of 28, then 1 and 2.
  for (int i = 0; i < 5000; ++i) {
    std::string piece(i % 7 + 1, static_cast<char>('a' + i % 26));
    buf.Append(piece);
    want += piece;
  }
  EXPECT_EQ(buf.view(), want);
  buf.Clear();
  EXPECT_TRUE(buf.empty());
  buf.Append("x");
  EXPECT_EQ(buf.view(), "x");
}

// Feeds `line` to a BoundedLine in pieces cut at `cuts` and checks what it
// reports against the whole line.
void ExpectSameAsWhole(const std::string& line, const std::vector<size_t>& cuts, size_t hold,
                       size_t head, const std::string& what) {
  BoundedLine b(hold, head);
  size_t at = 0;
  size_t most = 0;
  for (size_t cut : cuts) {
    // A cut that lies behind the position or past the end is pulled into range; the empty piece
    // this can leave is skipped.
    cut = std::min(std::max(cut, at), line.size());
    if (cut == at) continue;
    b.Append(std::string_view(line).substr(at, cut - at));
    most = std::max(most, cut - at);
    at = cut;
    // Bounded: the heads, the hold and the latest piece.
    ASSERT_LE(b.held(), 2 * head + hold + most) << what;
  }
  if (at < line.size()) b.Append(std::string_view(line).substr(at));
  EXPECT_EQ(b.empty(), line.empty()) << what;
  std::string_view trimmed = TrimSpace(line);
  EXPECT_EQ(b.TrimmedSize(), trimmed.size()) << what;
  // All of it, or its first bytes once the line outgrew the hold.
  std::string_view got = b.TrimmedHead();
  // A trimmed line that fits the hold may come back whole or as its head. With hold 16 and head 4,
  // 100 times 'x' must give "xxxx".
  if (got != trimmed || trimmed.size() > hold) {
    EXPECT_EQ(got, trimmed.substr(0, head)) << what;
  }
  EXPECT_EQ(b.RawSize(), line.size()) << what;
  EXPECT_EQ(b.RawHead(), line.substr(0, head)) << what;
}

TEST(BoundedLineTest, SplitWhiteSpaceAndLongRuns) {
  const std::string nbsp = "\xc2\xa0", en_quad = "\xe2\x80\x80";
  struct Case {
    const char* name;
    std::string line;
    std::vector<size_t> cuts;
  } cases[] = {
      {"short", "  ab  ", {1, 3}},
      {"long, no white space", std::string(100, 'x'), {7, 50, 51}},
      {"long leading white space", std::string(80, ' ') + "xy" + std::string(30, 'z'), {40, 81}},
      {"long trailing white space", "x" + std::string(200, ' '), {10, 100}},
      {"white space only", std::string(300, '\t'), {1, 150}},
      {"character split at every byte",
       std::string(40, 'x') + en_quad + nbsp + en_quad,
       {41, 42, 43, 44, 45, 46}},
      {"a space, then a lead byte completed later", std::string(40, 'x') + " " + en_quad, {42, 43}},
      {"lead byte never completed", std::string(40, 'x') + " \xe2\x80", {41, 42}},
      {"leading white space split", en_quad + en_quad + std::string(40, 'y'), {1, 4, 5}},
  };
  // With hold 16, each row but the 6-byte "short" outgrows it. In the row split at every byte,
  // cuts 41 to 46 fall inside and between the three characters after the 40 x's.
  for (const Case& c : cases) ExpectSameAsWhole(c.line, c.cuts, 16, 4, c.name);
}

TEST(BoundedLineTest, RandomLinesAndCutsMatchTheWholeLine) {
  // Incomplete pieces can join up by chance: E2 80 followed by a lone 80 forms a complete white
  // space character.
  const std::vector<std::string> pieces = {"x",
                                           "ab",
                                           " ",
                                           "\t",
                                           "\r",
                                           "\xc2\x85",
                                           "\xc2\xa0",
                                           "\xe2\x80\x80",
                                           "\xe3\x80\x80",
                                           "\xe1\x9a\x80",
                                           "\xc2",
                                           "\xe2\x80",
                                           "\x80",
                                           "\xc3\xa9",
                                           "\xe2\x80\x8b"};
  // The fixed seed makes each run produce the same cases, so a reported case number can be
  // reproduced.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    int runs = rng() % 12;
    for (int r = 0; r < runs; ++r) {
      const std::string& p = pieces[rng() % pieces.size()];
      // About one run in four repeats its piece up to 59 times, enough for white space alone to
      // outgrow the largest hold, 31.
      int n = rng() % 4 == 0 ? rng() % 60 : 1;
      for (int k = 0; k < n; ++k) line += p;
    }
    std::vector<size_t> cuts;
    for (size_t at = 0; at < line.size(); at += 1 + rng() % 9) cuts.push_back(at);
    // The hold is 8 to 31 and the head 1 to 8, so the head never exceeds the hold.
    size_t hold = 8 + rng() % 24;
    ExpectSameAsWhole(line, cuts, hold, 1 + rng() % 8, "case " + std::to_string(i));
    if (HasFailure()) break;
  }
}

TEST(BoundedLineTest, ClearStartsANewLine) {
  // The first line outgrows the hold of 8, so anything Clear left behind would show in the sizes
  // and heads below.
  BoundedLine b(8, 2);
  b.Append(" first line, long enough to overflow  ");
  b.Clear();
  EXPECT_TRUE(b.empty());
  b.Append(" z ");
  EXPECT_EQ(b.TrimmedHead(), "z");
  EXPECT_EQ(b.TrimmedSize(), 1u);
  EXPECT_EQ(b.RawHead(), " z");
  EXPECT_EQ(b.RawSize(), 3u);
}

}  // namespace
}  // namespace qbk
