// Pull and push through the real engine and a local registry that requires
// credentials.
#include <gtest/gtest.h>

#include <regex>

#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "testing/collect_sink.h"
#include "tests/engine_env.h"
#include "tests/process.h"

namespace qbk {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QBK_REQUIRE(registry_.Load(), "QBK_TEST_REGISTRY is not set");
    Status s = tagged_.Make(registry_.address, "pushed");
    ASSERT_TRUE(s.ok()) << s.message();
  }

  RegistryAuth Auth(const std::string& password) const { return registry_.Auth(password); }
  EngineClient* client() const { return tagged_.client.get(); }

  RegistryEnv registry_;
  RegistryTag tagged_;
};

TEST_F(RegistryTest, PushThenPullWithCredentials) {
  Status s = client()->PushImage(tagged_.repo, tagged_.tag, Auth(registry_.password), nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  s = client()->RemoveImage(tagged_.image());
  ASSERT_TRUE(s.ok()) << s.message();

  CollectProgress progress;
  s = client()->PullImage(tagged_.image(), Auth(registry_.password), &progress);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_FALSE(progress.calls.empty());
  for (const std::string& call : progress.calls) EXPECT_EQ(call.rfind("record ", 0), 0u) << call;
  ProcessResult inspect = RunProcess({"docker", "image", "inspect", tagged_.image()});
  EXPECT_EQ(inspect.exit_code, 0);
}

TEST_F(RegistryTest, WrongOrMissingCredentialsFail) {
  Status pushed = client()->PushImage(tagged_.repo, tagged_.tag, Auth(registry_.password), nullptr);
  ASSERT_TRUE(pushed.ok()) << pushed.message();
  Status removed = client()->RemoveImage(tagged_.image());
  ASSERT_TRUE(removed.ok()) << removed.message();
  const std::string wrong = "wrong-" + registry_.password;
  struct Case {
    const char* what;
    std::function<Status()> call;
  } cases[] = {
      {"push without credentials",
       [&] { return client()->PushImage(tagged_.repo, tagged_.tag, RegistryAuth(), nullptr); }},
      {"push with a wrong password",
       [&] { return client()->PushImage(tagged_.repo, tagged_.tag, Auth(wrong), nullptr); }},
      {"pull without credentials",
       [&] { return client()->PullImage(tagged_.image(), RegistryAuth(), nullptr); }},
      {"pull with a wrong password",
       [&] { return client()->PullImage(tagged_.image(), Auth(wrong), nullptr); }},
      {"pull of a missing tag",
       [&] {
         return client()->PullImage(tagged_.repo + ":never", Auth(registry_.password), nullptr);
       }},
  };
  for (const Case& c : cases) {
    Status s = c.call();
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_FALSE(s.message().empty()) << c.what;
    EXPECT_EQ(s.message().find(registry_.password), std::string::npos)
        << c.what << ": " << s.message();
  }
  // Pushing an image the engine does not have fails inside the stream.
  Status s = client()->PushImage(registry_.address + "/quillbeck-test/none", "x",
                                 Auth(registry_.password), nullptr);
  EXPECT_TRUE(std::regex_search(s.message(), std::regex("does not exist locally|image not known")))
      << s.message();
}

}  // namespace
}  // namespace qbk
