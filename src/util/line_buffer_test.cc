#include "util/line_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace qbk {
namespace {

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

}  // namespace
}  // namespace qbk
