#include "engine/records_json.h"

#include <gtest/gtest.h>

namespace qbk {
namespace {

// A registry's manifest is untrusted: anything but an object of exactly
// one layer is refused; what the layer says is read as it is (checked by
// the caller).
TEST(RecordsJsonTest, AManifestOfOneLayer) {
  struct Case {
    const char* text;
    bool ok;
    std::string digest;
    int64_t size;
  } cases[] = {
      {R"({"layers":[{"digest":"sha256:ab","size":12}]})", true, "sha256:ab", 12},
      {R"({"layers":[{"digest":"sha256:ab","size":1.5}]})", true, "sha256:ab", -1},
      {R"({"layers":[{"digest":7,"size":3}]})", true, "", 3},
      {R"({"layers":[{"digest":"a"},{"digest":"b"}]})", false, "", -1},
      {R"({"layers":[]})", false, "", -1},
      {R"({"layers":"x"})", false, "", -1},
      {R"([1,2])", false, "", -1},
      {R"({"layers":[{"digest":)", false, "", -1},
      {"", false, "", -1},
  };
  for (const Case& c : cases) {
    std::string digest = "left";
    int64_t size = 99;
    EXPECT_EQ(ReadOneLayerManifest(c.text, &digest, &size).ok(), c.ok) << c.text;
    EXPECT_EQ(digest, c.digest) << c.text;
    EXPECT_EQ(size, c.size) << c.text;
  }
}

TEST(RecordsJsonTest, ATokenAnswer) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"token":"t1","access_token":"t2"})", "t1"},
      {R"({"token":"","access_token":"t2"})", "t2"},
      {R"({"access_token":"t2"})", "t2"},
      {R"({"token":5})", ""},
      {R"(["token"])", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadTokenAnswer(c.text), c.want) << c.text;
}

// A record of texts reads back as it was written, bytes that are not
// UTF-8 as U+FFFD; members that are not texts are left out.
TEST(RecordsJsonTest, ARecordOfTextsReadsBack) {
  std::map<std::string, std::string> fields;
  ASSERT_TRUE(
      ReadTextRecord(TextRecordJson({{"a", "1"}, {"b", "x\ny\"z"}, {"c", "\xff"}}), &fields).ok());
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"a", "1"}, {"b", "x\ny\"z"}, {"c", "\xef\xbf\xbd"}}));
  ASSERT_TRUE(ReadTextRecord(R"({"a":"1","n":2,"o":{}})", &fields).ok());
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_FALSE(ReadTextRecord("[]", &fields).ok());
  EXPECT_FALSE(ReadTextRecord("{", &fields).ok());
}

}  // namespace
}  // namespace qbk
