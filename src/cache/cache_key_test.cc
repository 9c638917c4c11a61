#include "cache/cache_key.h"

#include <gtest/gtest.h>

#include <set>

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// A key's inputs, as (name, value) pairs added in order.
using Inputs = std::vector<std::pair<std::string, std::string>>;

std::string KeyOf(const std::string& kind, const Inputs& inputs, Lines* explained = nullptr) {
  CacheKey key(
      kind, explained == nullptr ? CacheKey::Sink() : [explained](std::string_view line) {
        explained->emplace_back(line);
      });
  for (const auto& [name, value] : inputs) key.Add(name, value);
  return key.Finish();
}

// No two lists of inputs share a key: a value moved from one input to the
// next, a name changed, an input split, another kind.
TEST(CacheKeyTest, NoTwoListsOfInputsShareAKey) {
  const std::vector<std::pair<std::string, Inputs>> cases = {
      {"run", {}},
      {"wrap", {}},
      {"run", {{"a", "xy"}}},
      {"run", {{"a", "x"}, {"a", "y"}}},
      {"run", {{"a", "xy"}, {"b", ""}}},
      {"run", {{"a", "x"}, {"b", "y"}}},
      {"run", {{"ax", "y"}}},
      {"run", {{"a", "x y"}}},
      {"run", {{"a", "1 x"}}},
      {"run", {{"a", "x\ny"}}},
      {"run", {{"a", ""}}},
      {"run", {{"b", "xy"}}},
  };
  std::set<std::string> keys;
  for (const auto& [kind, inputs] : cases) {
    const std::string key = KeyOf(kind, inputs);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key, KeyOf(kind, inputs));
    EXPECT_TRUE(keys.insert(key).second) << kind << " " << ::testing::PrintToString(inputs);
  }
}

// Explaining changes no key, and names every input in order, a value that
// must not be shown as it is shown.
TEST(CacheKeyTest, TheExplanationNamesEveryInput) {
  Lines lines;
  const std::string key = KeyOf("run", {{"image", "sha256:01"}}, &lines);
  EXPECT_EQ(key, KeyOf("run", {{"image", "sha256:01"}}));
  EXPECT_EQ(lines, (Lines{"kind: run", "image: sha256:01"}));

  lines.clear();
  CacheKey several("wrap", [&lines](std::string_view line) { lines.emplace_back(line); });
  several.Add("field", "Env TOKEN=secret", "Env TOKEN=sha256:00");
  several.Explain("input src/a.c: f 644 00");
  several.Add("inputs", "abc");
  EXPECT_EQ(lines, (Lines{"kind: wrap", "field: Env TOKEN=sha256:00", "input src/a.c: f 644 00",
                          "inputs: abc"}));
  CacheKey plain("wrap");
  plain.Add("field", "Env TOKEN=secret");
  plain.Add("inputs", "abc");
  EXPECT_EQ(several.Finish(), plain.Finish());
}

}  // namespace
}  // namespace qbk
