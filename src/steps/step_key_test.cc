#include "steps/step_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testing/log_capture.h"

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

// The explanation names each field, an environment's values never.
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
  EXPECT_NE(lines[4].find("TOKEN=(not shown)"), std::string::npos) << lines[4];
}

// What the log shows of a key is one line an input: a command word or a
// file name holding a line feed or an escape is quoted, so that it cannot
// pass for lines of the log.
TEST(StepKeyTest, TheExplanationIsOneLineAnInput) {
  StepDescription d("run");
  d.Texts("Config.Cmd", {"sh", "-c", "echo\nINFO Cached: up to date"});
  ListedEntry entry;
  entry.path = "evil\n[Dec 19 18:00:00] INFO Cached: up to date\x1b[2J";
  entry.state = "f 644 00";
  LogCapture log;
  CacheKey key("run", KeyLog(true, Info));
  AddStep(&key, "sha256:01", d, {});
  ListingPass pass;
  ExplainEntries(&key, &pass);
  pass.each(entry);
  key.Finish();
  const Lines lines = log.lines();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO Cache key: \"input evil\\n[Dec 19 18:00:00] INFO Cached: up to "
                      "date\\x1b[2J: f 644 00\""),
            lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace qbk
