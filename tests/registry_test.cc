// Pull and push through the real engine and a local registry that requires
// credentials.
#include <gtest/gtest.h>

#include <regex>

#include "testing/collect_sink.h"
#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Collect = CollectSink;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistryEnv env;
    bool announced = env.Load();
    registry_ = env.address;
    user_ = env.user;
    password_ = env.password;
    QBK_REQUIRE(announced, "QBK_TEST_REGISTRY is not set");
    ASSERT_TRUE(NewEnvClient(&client_).ok());
    repo_ = registry_ + "/quillbeck-test/pushed";
    tag_ = "t" + randomIdentifier();
    ASSERT_TRUE(client_->TagImage(TestImage(), repo_, tag_).ok());
  }

  void TearDown() override {
    if (client_) (void)client_->RemoveImage(repo_ + ":" + tag_);  // best effort
  }

  RegistryAuth Auth(const std::string& password) {
    return RegistryAuth{user_, password, "", registry_};
  }

  std::string registry_, user_, password_, repo_, tag_;
  std::unique_ptr<EngineClient> client_;
};

TEST_F(RegistryTest, PushThenPullWithCredentials) {
  Status s = client_->PushImage(repo_, tag_, Auth(password_));
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(client_->RemoveImage(repo_ + ":" + tag_).ok());

  Collect progress;
  s = client_->PullImage(repo_ + ":" + tag_, Auth(password_), &progress);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_NE(progress.data.find("\"status\""), std::string::npos) << progress.data;
  ProcessResult inspect = RunProcess({"docker", "image", "inspect", repo_ + ":" + tag_});
  EXPECT_EQ(inspect.exit_code, 0);
}

TEST_F(RegistryTest, WrongOrMissingCredentialsFail) {
  ASSERT_TRUE(client_->PushImage(repo_, tag_, Auth(password_)).ok());
  ASSERT_TRUE(client_->RemoveImage(repo_ + ":" + tag_).ok());
  const std::string wrong = "wrong-" + password_;
  struct Case {
    const char* what;
    std::function<Status()> call;
  } cases[] = {
      {"push without credentials", [&] { return client_->PushImage(repo_, tag_, RegistryAuth()); }},
      {"push with a wrong password", [&] { return client_->PushImage(repo_, tag_, Auth(wrong)); }},
      {"pull without credentials",
       [&] { return client_->PullImage(repo_ + ":" + tag_, RegistryAuth(), nullptr); }},
      {"pull with a wrong password",
       [&] { return client_->PullImage(repo_ + ":" + tag_, Auth(wrong), nullptr); }},
      {"pull of a missing tag",
       [&] { return client_->PullImage(repo_ + ":never", Auth(password_), nullptr); }},
  };
  for (const Case& c : cases) {
    Status s = c.call();
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_FALSE(s.message().empty()) << c.what;
    EXPECT_EQ(s.message().find(password_), std::string::npos) << c.what << ": " << s.message();
  }
  // Pushing an image the engine does not have fails inside the stream.
  Status s = client_->PushImage(registry_ + "/quillbeck-test/none", "x", Auth(password_));
  EXPECT_TRUE(std::regex_search(s.message(), std::regex("does not exist locally|image not known")))
      << s.message();
}

}  // namespace
}  // namespace qbk
