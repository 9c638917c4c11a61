/*
 * Runs tables of inputs through CleanPath and JoinPath, printing the input of a row that fails.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

TEST(PathsTest, CleanPath) {
  // In "a/b/../../../c" two ".." cancel b and a, and the third has nothing left to cancel and
  // stays. Names such as "..a" and "..." are ordinary parts.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b/./c/", "a/b/c"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../../c", "../c"},
      {"/..", "/"},
      {"/../a/./b/..", "/a"},
      {"/a/b/c/../../d", "/a/d"},
      {"..a/.b/...", "..a/.b/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathsTest, JoinPath) {
  // Parts that cancel out give ".", while two empty ones give "".
  struct Case {
    const char* a;
    const char* b;
    const char* out;
  } cases[] = {
      {"", "", ""},       {"a", "", "a"},      {"", "b/", "b"},    {"a", "b", "a/b"},
      {"/", "b", "/b"},   {"a/", "/b", "a/b"}, {"a", "../b", "b"}, {"/a", "../..", "/"},
      {"x/./", ".", "x"}, {"a", "..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace qbk
