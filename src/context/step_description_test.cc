/*
 * Checks that a description's bytes read back to an equal description, that differing descriptions
 * give differing bytes, and that malformed input is refused with the expected message. Sample
 * supplies the awkward values for the round trip and the truncation case. The last test walks the
 * field tables of the container records, using Change to alter one member at a time and comparing
 * the result with the bytes of a default record.
 */
#include "context/step_description.h"

#include <gtest/gtest.h>

#include <set>
#include <variant>

namespace qbk {
namespace {

// A description with a field of every type, and texts that look like the
// format itself.
StepDescription Sample() {
  StepDescription d("run");
  // A reader that split at line feeds or colons would break on these texts. The empty text, the
  // empty list and the absent value must each come back as its own type.
  d.Text("a", "x\n1:y z")
      .Text("empty", "")
      .Number("n", -42)
      .Flag("f", true)
      .Texts("l", {"", "b c", "3:abc\n"})
      .Texts("nothing", {})
      .None("absent");
  return d;
}

TEST(StepDescriptionTest, CanonicalBytesReadBack) {
  const StepDescription d = Sample();
  // Sample is built twice, so this compares two separate objects, not one with itself.
  EXPECT_EQ(d.Canonical(), Sample().Canonical());
  StepDescription back;
  ASSERT_TRUE(StepDescription::Parse(d.Canonical(), &back).ok());
  // Equality covers the kind, the order of the fields and each field's type and values.
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.Canonical(), d.Canonical());
  ASSERT_NE(d.Find("n"), nullptr);
  EXPECT_EQ(d.Find("n")->number, -42);
  EXPECT_EQ(d.Find("none of these"), nullptr);
}

// Descriptions that differ in any way have different bytes, however the
// texts are cut.
TEST(StepDescriptionTest, DifferentDescriptionsDifferentBytes) {
  // Near pairs matter most: "b c" as a text, as a list of one and split into two, or 0, false, ""
  // and absent under one name.
  std::vector<StepDescription> all = {
      StepDescription("run"),
      StepDescription("wrap"),
      StepDescription("run").Text("a", "b"),
      StepDescription("run").Text("a", "b").Text("c", ""),
      StepDescription("run").Text("a", "b c"),
      StepDescription("run").Texts("a", {"b c"}),
      StepDescription("run").Texts("a", {"b", "c"}),
      StepDescription("run").Texts("a", {}),
      StepDescription("run").None("a"),
      StepDescription("run").Text("a", ""),
      StepDescription("run").Number("a", 0),
      StepDescription("run").Flag("a", false),
      StepDescription("run").Number("a", 1),
      StepDescription("run").Flag("a", true),
  };
  std::set<std::string> bytes;
  // The set drops repeats, so the sizes agree only if all the byte strings differ.
  for (const StepDescription& d : all) bytes.insert(d.Canonical());
  EXPECT_EQ(bytes.size(), all.size());
}

TEST(StepDescriptionTest, WhatIsNotADescription) {
  const std::string good = Sample().Canonical();
  // Among the cases: a length of 9 with four bytes left, a list of two holding one item, a count
  // too large for int64_t, and a good description without its final line feed.
  std::vector<std::string> bad = {
      "",
      "quillbeck step 2\n3:run\n",
      "quillbeck step 1\n",
      "quillbeck step 1\n9:run\n",
      "quillbeck step 1\n3:run\nname q1\n",
      "quillbeck step 1\n3:run\nname f2\n",
      "quillbeck step 1\n3:run\nname t5:ab\n",
      "quillbeck step 1\n3:run\nname l2 1:a\n",
      "quillbeck step 1\n3:run\nname l99999999999999999999\n",
      "quillbeck step 1\n3:run\nname n\n",
      good.substr(0, good.size() - 1),
  };
  for (const std::string& text : bad) {
    StepDescription d;
    Status s = StepDescription::Parse(text, &d);
    EXPECT_FALSE(s.ok()) << text;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(s.message().rfind("not a step description: ", 0), 0u) << s.message();
  }
}

// Changes the field `member` of `record`, whatever its type.
template <typename R>
void Change(R* record, const FieldMember<R>& member) {
  // The lambda is compiled once for each member type, and `if constexpr` keeps only the branch
  // that fits it. Each branch must give a value other than the old one, or the caller's comparison
  // would prove nothing.
  std::visit(
      [record](auto m) {
        using T = std::decay_t<decltype(record->*m)>;
        T& v = record->*m;
        if constexpr (std::is_same_v<T, std::string>) {
          v += "x";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v += 1;
        } else if constexpr (std::is_same_v<T, bool>) {
          v = !v;
        } else if constexpr (std::is_same_v<T, StringList>) {
          v.push_back("x");
        } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
          v.insert("x");
        } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
          v["x"] = "";
        } else {
          // An absent command becomes an empty one, which differs.
          v = v ? std::nullopt : std::optional<StringList>(StringList{});
        }
      },
      member);
}

// Driven by the records' own field tables: a field added to Config or
// HostConfig is described, and any change to it changes the description.
TEST(StepDescriptionTest, EveryFieldOfTheContainerRecordsCounts) {
  const std::string config = StepDescription("run").AddConfig("Config", Config()).Canonical();
  for (const Field<Config>& f : ConfigFields()) {
    // A fresh default record each round, so that a difference comes from this one field.
    Config changed;
    Change(&changed, f.member);
    EXPECT_NE(StepDescription("run").AddConfig("Config", changed).Canonical(), config) << f.name;
  }
  const std::string host =
      StepDescription("run").AddHostConfig("HostConfig", HostConfig()).Canonical();
  for (const Field<HostConfig>& f : HostConfigFields()) {
    HostConfig changed;
    Change(&changed, f.member);
    EXPECT_NE(StepDescription("run").AddHostConfig("HostConfig", changed).Canonical(), host)
        << f.name;
  }
  // Mounts is not reached through the field table, so the loop above does not cover it.
  HostConfig mounted;
  mounted.Mounts.push_back(Mount{"bind", "/a", "/b"});
  EXPECT_NE(StepDescription("run").AddHostConfig("HostConfig", mounted).Canonical(), host);
  // The names are the engine's.
  StepDescription d("run");
  d.AddConfig("Config", Config()).AddHostConfig("HostConfig", HostConfig());
  EXPECT_NE(d.Find("Config.Env"), nullptr);
  EXPECT_NE(d.Find("HostConfig.Binds"), nullptr);
  EXPECT_NE(d.Find("HostConfig.Mounts"), nullptr);
}

}  // namespace
}  // namespace qbk
