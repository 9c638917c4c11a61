// Cache entries shared through the project's registry, sent directly and
// through the real engine, and where credentials go when sent directly.
#include "context/shared_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/registry_client.h"
#include "context/tiered_storage.h"
#include "engine/curl_engine.h"
#include "testing/fake_env.h"
#include "testing/temp_dir.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/standin_registry.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SharedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QBK_REQUIRE(registry_.Load(), "QBK_TEST_REGISTRY is not set");
    Status s = NewEnvClient(&client_);
    ASSERT_TRUE(s.ok()) << s.message();
    env_.vars["QUILLBECK_AUTH"] = registry_.Uri(registry_.password);
    env_.vars["HOME"] = dir_.path();
  }

  // An entry recorded in a store of its own under `key`.
  void Record(CacheStore* store, const std::string& key) {
    const std::string work = dir_.path() + "/work-" + randomIdentifier();
    std::filesystem::create_directories(work + "/out");
    std::ofstream(work + "/out/file") << "made by " << key;
    Status s = store->Record(work, {"out"}, key, key);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // No image of the repository is left in the engine.
  void ExpectNothingLeft(const std::string& repo) {
    ProcessResult images = RunProcess({"docker", "images", "-q", repo});
    EXPECT_EQ(images.out, "") << repo;
  }

  ScopedTempDir dir_{"shared-cache"};
  RegistryEnv registry_;
  FakeEnv env_;
  std::unique_ptr<EngineClient> client_;
};

// What is sent one way is read the other: an entry sent directly is an
// image the engine pulls, and one the engine pushed (a compressed layer)
// is read directly; nothing stays in the engine either way.
TEST_F(SharedCacheTest, DirectAndEngineWaysReadEachOther) {
  const std::string repo = registry_.address + "/quillbeck-test/shared-" + randomIdentifier();
  for (bool push_direct : {true, false}) {
    for (bool fetch_direct : {true, false}) {
      SCOPED_TRACE(std::string(push_direct ? "sent directly" : "sent by the engine") + ", " +
                   (fetch_direct ? "read directly" : "read by the engine"));
      const std::string key = std::string(64, 'a' + 2 * push_direct + fetch_direct);
      CacheStore mine(dir_.path() + "/mine-" + randomIdentifier(), CacheStore::kDefaultLimitBytes);
      Record(&mine, key);
      SharedCache sending(client_.get(), CredentialSource(&env_), repo, &mine);
      EntryStorage* out =
          push_direct ? static_cast<EntryStorage*>(sending.direct()) : sending.engine();
      bool sent = false;
      Status s = out->Put(key, Debug, &sent);
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_TRUE(sent);
      EXPECT_FALSE(sending.direct_failed());

      CacheStore theirs(dir_.path() + "/theirs-" + randomIdentifier(),
                        CacheStore::kDefaultLimitBytes);
      SharedCache reading(client_.get(), CredentialSource(&env_), repo, &theirs);
      EntryStorage* in =
          fetch_direct ? static_cast<EntryStorage*>(reading.direct()) : reading.engine();
      bool found = false;
      s = in->Get(key, &found);
      ASSERT_TRUE(s.ok()) << s.message();
      ASSERT_TRUE(found);
      EXPECT_FALSE(reading.direct_failed());
      EXPECT_EQ(Slurp(theirs.EntryPath(key)), Slurp(mine.EntryPath(key)));
      s = in->Get(std::string(64, 'f'), &found);
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_FALSE(found);
      ExpectNothingLeft(repo);
    }
  }
}

// Sent directly, a wrong password fails (the engine's way is tried too,
// and fails the same), and the error never holds a password.
TEST_F(SharedCacheTest, AWrongPasswordFailsBothWays) {
  env_.vars["QUILLBECK_AUTH"] = registry_.Uri("wrong-" + registry_.password);
  const std::string repo = registry_.address + "/quillbeck-test/shared-" + randomIdentifier();
  CacheStore store(dir_.path() + "/store", CacheStore::kDefaultLimitBytes);
  Record(&store, std::string(64, 'b'));
  SharedCache shared(client_.get(), CredentialSource(&env_), repo, &store);
  TieredStorage tiers(&store, client_.get(), &shared);
  Status s = tiers.Put({std::string(64, 'b')}, false);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(shared.direct_failed());
  // In a run of its own, which asks the registry again: the engine's way.
  TieredStorage again(&store, client_.get(), &shared);
  Tier from = Tier::kLocal;
  Status fetched = again.Get(std::string(64, 'c'), &from);
  EXPECT_FALSE(fetched.ok());
  EXPECT_EQ(from, Tier::kNone);
  for (const Status& failed : {s, fetched}) {
    EXPECT_EQ(failed.message().find(registry_.password), std::string::npos) << failed.message();
  }
}

// Credentials go to the registry's own host when it asks for them, and
// never to a token service on another host.
TEST(RegistryClientTest, CredentialsGoOnlyToTheRegistrysHost) {
  StandinRegistry registry, tokens;
  ASSERT_TRUE(registry.ok() && tokens.ok());
  const RegistryAuth auth{"user", "secret", "", registry.address(), ""};
  auto fetch = [&] {
    RegistryClient client(registry.address() + "/team/cache", auth);
    bool found = true;
    Status s = client.FetchLayer(
        std::string(64, 'a'), CacheStore::kDefaultLimitBytes, [](std::string_view) { return true; },
        &found);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(found);
    EXPECT_EQ(s.message().find("secret"), std::string::npos) << s.message();
  };

  fetch();  // a Basic challenge of its own
  ASSERT_EQ(registry.authorizations().size(), 1u);
  EXPECT_NE(registry.authorizations()[0].find("Basic"), std::string::npos);

  registry.set_token_service("http://" + tokens.address() + "/token");
  fetch();
  ASSERT_EQ(tokens.requests().size(), 1u);
  EXPECT_NE(tokens.requests()[0].find("scope=repository%3Ateam%2Fcache%3Apull"), std::string::npos)
      << tokens.requests()[0];
  EXPECT_TRUE(tokens.authorizations().empty());
  EXPECT_EQ(registry.authorizations().size(), 1u);  // none since
}

}  // namespace
}  // namespace qbk
