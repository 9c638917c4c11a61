#include "steps/step_key.h"

#include <gtest/gtest.h>

#include <set>

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

std::string KeyOf(const StepDescription& d, const std::vector<std::string>& left_out,
                  Lines* explained = nullptr, const std::string& image = "sha256:01") {
  CacheKey key(
      "run", explained == nullptr ? CacheKey::Sink() : [explained](std::string_view line) {
        explained->emplace_back(line);
      });
  AddStep(&key, image, d, left_out);
  return key.Finish();
}

// A description of a run step; the field named `changed`, if any, with
// another value.
StepDescription Sample(const std::string& changed = "") {
  auto is = [&changed](const char* name) { return changed == name; };
  StepDescription d("run");
  d.Text("Config.Image", is("Config.Image") ? "other" : "builder")
      .Texts("Config.Cmd", is("Config.Cmd") ? StringList{"make"} : StringList{"make", "all"})
      .Texts("Config.Env", {is("Config.Env") ? "TOKEN=other" : "TOKEN=supersecret", "A=1"})
      .Number("ExpectedCode", is("ExpectedCode") ? 1 : 0)
      .Flag("Config.Tty", is("Config.Tty"));
  if (is("ExpectedStdout")) {
    d.Text("ExpectedStdout", "");
  } else {
    d.None("ExpectedStdout");
  }
  d.Text("Name", is("Name") ? "other name" : "unit tests");
  return d;
}

// A change to any field changes the key, but to a field left out; so does
// another image.
TEST(StepKeyTest, EveryFieldButThoseLeftOutIsInTheKey) {
  const std::vector<std::string> left_out = {"Name"};
  const std::string base = KeyOf(Sample(), left_out);
  std::set<std::string> keys = {base};
  const StepDescription sample = Sample();
  for (const StepDescription::Field& f : sample.fields()) {
    const std::string key = KeyOf(Sample(f.name), left_out);
    if (f.name == "Name") {
      EXPECT_EQ(key, base);
      EXPECT_NE(KeyOf(Sample(f.name), {}), KeyOf(Sample(), {}));
    } else {
      EXPECT_TRUE(keys.insert(key).second) << f.name;
    }
  }
  EXPECT_NE(KeyOf(Sample(), left_out, nullptr, "sha256:02"), base);
}

// The explanation names each field, an environment's values as digests.
TEST(StepKeyTest, TheExplanationNeverShowsAnEnvironmentsValues) {
  Lines lines;
  EXPECT_EQ(KeyOf(Sample(), {"Name"}, &lines), KeyOf(Sample(), {"Name"}));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "kind: run");
  EXPECT_EQ(lines[1], "image: sha256:01");
  EXPECT_EQ(lines[3], "field: Config.Cmd l2 4:make 3:all");
  EXPECT_EQ(lines[4].rfind("field: Config.Env l2 ", 0), 0u) << lines[4];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("supersecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("unit tests"), std::string::npos) << line;
  }
  EXPECT_NE(lines[4].find("TOKEN=sha256:"), std::string::npos) << lines[4];
}

}  // namespace
}  // namespace qbk
