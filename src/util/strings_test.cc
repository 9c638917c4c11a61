/*
 * Pins down the text helpers with tables of inputs and exact results. Quote, ForLog and ValidUtf8
 * are given valid, unprintable and malformed UTF-8, since they have to tell these apart.
 * EditDistance is checked on word pairs first, then Closest on a short word list whose rows touch
 * each of its length classes.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

TEST(StringsTest, QuoteEscapesLikeTheOptionMessages) {
  struct Case {
    // A std::string, so that a row can hold a null byte by giving its length explicitly.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"é日本", "\"é日本\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xf0\x9f\x98\x80", "\"😀\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Text for the log is quoted only when something in it is not printable.
TEST(StringsTest, ForLogQuotesOnlyWhatCannotBeShown) {
  // Quotes and brackets alone leave a text as it is; one unprintable character gets the whole text
  // quoted.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"pass", "pass"},
      {"", ""},
      {"caf\xc3\xa9 \"x\" [y]", "caf\xc3\xa9 \"x\" [y]"},
      {"a\nb", "\"a\\nb\""},
      {"\x1b[2J", "\"\\x1b[2J\""},
      {"bad \xff", "\"bad \\xff\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ForLog(c.in), c.out) << c.in;
}

TEST(StringsTest, ValidUtf8ReplacesEachInvalidByte) {
  // C0 AF gives two replacement characters: C0 begins no valid sequence, and AF is then a stray
  // continuation byte. The literal after FF is split because the hex escape would otherwise take
  // in the "b".
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", "caf\xef\xbf\xbd"},
      {"\xe9\xea", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"a\xff"
       "b\xf0\x9f\x98\x80",
       "a\xef\xbf\xbd"
       "b\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // Declared outside the call because the returned view may point into it.
    std::string scratch;
    EXPECT_EQ(ValidUtf8(c.text, &scratch), c.want) << ::testing::PrintToString(c.text);
  }
}

TEST(StringsTest, EditDistanceAndTheClosestWord) {
  // "smoek" needs one swap; "kitten" needs two substitutions and an insertion.
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  } cases[] = {
      {"", "", 0},           {"build", "build", 0}, {"Build", "build", 0},    {"biuld", "build", 1},
      {"smoek", "smoke", 1}, {"", "abc", 3},        {"kitten", "sitting", 3}, {"ab", "ba", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
  // "biuld" and "tst" may differ by one edit, and "relase" and "deploy" by two, which brings
  // "deploy" near none of the words. "xy" would have to match but for case.
  const std::vector<std::string> words = {"build", "release", "test"};
  EXPECT_EQ(Closest("biuld", words), "build");
  EXPECT_EQ(Closest("relase", words), "release");
  EXPECT_EQ(Closest("tset", words), "test");
  EXPECT_EQ(Closest("deploy", words), "");
  EXPECT_EQ(Closest("tst", words), "test");
  EXPECT_EQ(Closest("xy", words), "");
}

TEST(StringsTest, ErrnoTextIsLowerCase) {
  // The system's text begins with a capital "N", which ErrnoText lowers.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace qbk
