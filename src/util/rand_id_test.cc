/*
 * Checks the identifiers' length and alphabet, and that repeated calls give different ones.
 */
#include "util/rand_id.h"

#include <gtest/gtest.h>

#include <set>

namespace qbk {
namespace {

TEST(RandIdTest, LengthIsRoundedDownToWholeBytes) {
  struct Case {
    int length;
    size_t want;
  } cases[] = {{20, 20}, {10, 10}, {9, 8}, {1, 0}, {0, 0}, {-4, 0}};
  for (const Case& c : cases) {
    std::string id = randomIdentifierOfLength(c.length);
    EXPECT_EQ(id.size(), c.want) << c.length;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_EQ(randomIdentifier().size(), 10u);
}

TEST(RandIdTest, IdentifiersDiffer) {
  std::set<std::string> seen;
  // Twenty digits are 80 random bits; among the 499500 pairs that 1000 identifiers form, a repeat
  // by chance is practically excluded.
  for (int i = 0; i < 1000; ++i) seen.insert(randomIdentifierOfLength(20));
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qbk
