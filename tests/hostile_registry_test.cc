// The shared cache against a registry that misbehaves on purpose: every
// bound holds, the registry is given up after one warning and not asked
// again another way, nothing past a bound is written, and a refusal is
// never read as a miss. The client on its own, then the built tool.
#include "tests/hostile_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "context/registry_client.h"
#include "context/shared_cache.h"
#include "context/tiered_storage.h"
#include "engine/curl_engine.h"
#include "testing/cache_entry.h"
#include "testing/fake_engine.h"
#include "testing/fake_env.h"
#include "testing/in_child.h"
#include "testing/temp_dir.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr uint64_t kSmallStore = 1 << 20;

// A small store and the shared cache of `registry`, given up once it moves
// less than the floor of speed for a second: what a case of a hostile
// registry fetches with. The engine is a fake that nothing may ask.
struct SmallStoreOf {
  explicit SmallStoreOf(const HostileRegistry& registry)
      : store(dir.path() + "/store", kSmallStore),
        shared(&engine, CredentialSource(&env), registry.address() + "/team/cache", &store) {
    RegistryLimits limits;
    limits.low_speed_seconds = 1;
    limits.small_timeout_ms = 60000;  // the speed is what gives up
    shared.set_limits(limits);
  }
  ScopedTempDir dir{"hostile"};
  FakeEnv env;
  FakeEngine engine;
  CacheStore store;
  SharedCache shared;
};

// A layer as an engine pushes one: a tar holding the file "entry".
std::string LayerOf(const std::string& entry, bool gzip) {
  return TarOfMembers({{"entry", AE_IFREG, 0644, entry}}, gzip);
}

// A layer whose "entry" inflates to 64 MiB of zeros from some 64 KiB.
std::string Bomb() { return LayerOf(std::string(64 << 20, '\0'), true); }

// The files below `dir`, each a line.
// Fetches the entry `key` into `store` as a run does: from the local
// store, else from `shared`, reached through `engine`.
Status FetchShared(CacheStore* store, EngineClient* engine, SharedCache* shared,
                   const std::string& key, bool* found) {
  TieredStorage tiers(store, engine, shared);
  Tier from = Tier::kNone;
  Status s = tiers.Get(key, &from);
  *found = from != Tier::kNone;
  return s;
}

std::string FilesIn(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) out += it->path().string() + "\n";
  }
  return out;
}

// A way for a registry to misbehave, and what it is told by.
struct HostileCase {
  const char* name;
  HostileRegistry::Mode mode;
  std::string layer;
  std::string why;
};

// Whatever the registry does wrong, a fetch fails with what it did within a
// bound, gives the registry up, asks the engine for nothing, and keeps
// nothing; the bounds are set short so that a stall ends in a second.
TEST(HostileRegistryTest, EveryBoundHoldsAndTheEngineIsNotAskedInstead) {
  const HostileCase cases[] = {
      {"never answers", HostileRegistry::kNeverAnswers, "",
       "answers too slowly: Operation too slow"},
      {"trickles", HostileRegistry::kTrickles, "", "answers too slowly: Operation too slow"},
      {"an endless manifest", HostileRegistry::kEndlessManifest, "",
       "sent an answer of more than 1048576 bytes"},
      {"an endless token", HostileRegistry::kEndlessToken, "",
       "sent an answer of more than 1048576 bytes"},
      {"a layer of 2^50 bytes", HostileRegistry::kDeclaresTooMuch, "",
       "declares 1125899906842624 bytes, more than the cache may hold"},
      {"more than declared", HostileRegistry::kSendsMoreThanDeclared, "",
       "sent more than the 1000 bytes the shared entry [aaaaaaaaaaaa] declares"},
      {"a gzip bomb", HostileRegistry::kServes, Bomb(),
       "the shared entry inflates to more than the cache may hold (1048576 bytes)"},
      {"a bomb in a member before the entry", HostileRegistry::kServes,
       TarOfMembers({{"junk", AE_IFREG, 0644, std::string(64 << 20, '\0')},
                     {"entry", AE_IFREG, 0644, "small"}},
                    true),
       "the shared entry inflates to more than the cache may hold (1048576 bytes)"},
      {"an entry longer than the store", HostileRegistry::kServes,
       LayerOf(std::string(kSmallStore + 1, 'x'), false),
       "the shared entry inflates to more than the cache may hold (1048576 bytes)"},
      {"a sparse map without end before the entry", HostileRegistry::kServes,
       Gzip(OldGnuSparseTar("junk", 8192).substr(0, 512 * 8193) +
            TarOfMembers({{"entry", AE_IFREG, 0644, "small"}})),
       "a member's header takes more than 2097152 bytes"},
      {"a sparse entry", HostileRegistry::kServes,
       TarOfMembers({{"entry", AE_IFREG, 0644, "qbkentry1 ", "", 512 << 10}}),
       "the shared entry is a sparse file"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRegistry registry(c.mode, c.layer);
    ASSERT_TRUE(registry.ok());
    SmallStoreOf at(registry);
    bool found = true;
    Status s = FetchShared(&at.store, &at.engine, &at.shared, std::string(64, 'a'), &found);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.why), std::string::npos) << s.message();
    EXPECT_FALSE(found);
    EXPECT_EQ(at.engine.calls, std::vector<std::string>{});
    EXPECT_EQ(FilesIn(at.dir.path() + "/store"), "");
  }
}

// Steps of parallel branches fetch at once from a registry that never
// answers: the first fetch gives it up after its bound, and those that
// waited for the client meanwhile ask it nothing, so that a group is held
// up by one bound, not one a branch.
TEST(HostileRegistryTest, BranchesWaitingForAStalledRegistryDoNotAskItAgain) {
  HostileRegistry registry(HostileRegistry::kNeverAnswers, "");
  ASSERT_TRUE(registry.ok());
  SmallStoreOf at(registry);
  TieredStorage tiers(&at.store, &at.engine, &at.shared);
  constexpr int kBranches = 3;
  std::vector<std::thread> branches;
  Tier from[kBranches];
  for (int i = 0; i < kBranches; ++i) {
    branches.emplace_back([&tiers, &from, i] {
      (void)tiers.Get(std::string(64, static_cast<char>('a' + i)), &from[i]);
    });
  }
  for (std::thread& t : branches) t.join();
  for (Tier f : from) EXPECT_EQ(f, Tier::kNone);
  EXPECT_EQ(registry.requests().size(), 1u) << "each branch waited for its own bound";
  EXPECT_EQ(at.engine.calls, std::vector<std::string>{});
}

// A layer sent just above the floor of speed, never slow enough to trip
// it, still ends within the time its declared size allows; the registry is
// given up, and the engine not asked.
TEST(HostileRegistryTest, ALayerTrickledAboveTheFloorEndsInTime) {
  HostileRegistry registry(HostileRegistry::kTricklesALayer);
  ASSERT_TRUE(registry.ok());
  ScopedTempDir dir("hostile");
  FakeEnv env;
  FakeEngine engine;
  CacheStore store(dir.path() + "/store", uint64_t{1} << 30);
  SharedCache shared(&engine, CredentialSource(&env), registry.address() + "/team/cache", &store);
  RegistryLimits limits;
  limits.low_speed_seconds = 1;  // 2 KiB/s is above the floor
  limits.layer_base_ms = 1000;   // and the 64 MiB it declares would allow 65 s more:
  shared.set_limits(limits);     // it falls behind 1 MiB/s a second in
  bool found = true;
  Status s = FetchShared(&store, &engine, &shared, std::string(64, 'a'), &found);
  EXPECT_NE(s.message().find("sends too slowly: less than 1000 KiB/s on average"),
            std::string::npos)
      << s.message();
  EXPECT_FALSE(found);
  EXPECT_EQ(engine.calls, std::vector<std::string>{});
}

// What a registry sends honestly within the bounds is taken: an entry of
// just the store's size, plain or compressed.
TEST(HostileRegistryTest, AnEntryWithinTheBoundsIsTaken) {
  const std::string entry =
      EntryOf({{"out", AE_IFDIR, 0755}, {"out/f", AE_IFREG, 0644, std::string(1000, 'f')}});
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "compressed" : "plain");
    HostileRegistry registry(HostileRegistry::kServes, LayerOf(entry, gzip));
    ASSERT_TRUE(registry.ok());
    ScopedTempDir dir("hostile");
    FakeEnv env;
    FakeEngine engine;
    CacheStore store(dir.path() + "/store", entry.size());
    SharedCache shared(&engine, CredentialSource(&env), registry.address() + "/team/cache", &store);
    bool found = false;
    Status s = FetchShared(&store, &engine, &shared, std::string(64, 'a'), &found);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(found);
    EXPECT_EQ(ReadFile(store.EntryPath(std::string(64, 'a'))), entry);
  }
}

// An entry the store cannot keep (its file system is full) fails for that
// reason alone: the registry did nothing wrong, and the engine is not made
// to pull the same entry only to fail at the same write. In a process of
// its own, whose files may not grow past 64 KiB.
TEST(HostileRegistryTest, AnEntryTheStoreCannotKeepIsNotAskedOfTheEngine) {
  const std::string entry =
      EntryOf({{"out", AE_IFDIR, 0755}, {"out/f", AE_IFREG, 0644, std::string(1 << 20, 'f')}});
  ScopedTempDir dir("hostile");
  const std::string said = SaidInChild([&]() -> std::string {
    // Made in the child, so that no thread of it holds a lock as it forks.
    HostileRegistry registry(HostileRegistry::kServes, LayerOf(entry, false));
    if (!registry.ok()) return "the registry cannot listen";
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64 << 10, 64 << 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit on the size of files";
    FakeEnv env;
    FakeEngine engine;
    CacheStore store(dir.path() + "/store", kSmallStore * 4);
    SharedCache shared(&engine, CredentialSource(&env), registry.address() + "/team/cache", &store);
    bool found = true;
    std::string said =
        FetchShared(&store, &engine, &shared, std::string(64, 'a'), &found).message();
    said += found ? "\nfound" : "\nnot found";
    for (const std::string& call : engine.calls) said += "\n" + call;
    return said;
  });
  const size_t eol = said.find('\n');
  EXPECT_NE(said.substr(0, eol).find("file too large"), std::string::npos) << said;
  EXPECT_EQ(said.substr(eol + 1), "not found") << said;
  EXPECT_EQ(FilesIn(dir.path() + "/store"), "");
}

// The port the engines take for a registry in plain HTTP, for the tests
// that the engine pulls from (0: any, for dockerd alone).
int EnginesPort() { return std::stoi(EnvOr("QBK_TEST_STANDIN_PORT", "0")); }

// Through the engine, a refusal is a failure whatever its message says;
// only the engine's "not found" is a miss.
TEST(HostileRegistryTest, ARefusalThroughTheEngineIsNoMiss) {
  HostileRegistry registry(HostileRegistry::kRefusesSayingMissing, "", EnginesPort());
  ASSERT_TRUE(registry.ok());
  std::unique_ptr<EngineClient> client;
  Status s = NewEnvClient(&client);
  ASSERT_TRUE(s.ok()) << s.message();
  ScopedTempDir dir("hostile");
  FakeEnv env;
  env.vars["HOME"] = dir.path();
  env.vars["QUILLBECK_AUTH"] = "https://user:secret@" + registry.address();
  CacheStore store(dir.path() + "/store", kSmallStore);
  SharedCache shared(client.get(), CredentialSource(&env), registry.address() + "/team/cache",
                     &store);
  shared.set_direct(false);
  bool found = true;
  s = FetchShared(&store, client.get(), &shared, std::string(64, 'a'), &found);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(s.message().find("secret"), std::string::npos) << s.message();
}

// The built tool against each kind of hostile registry: one warning, the
// step runs, and the registry is not asked again in the run (the second
// cached step asks nothing). An entry that would write past its bound
// writes nothing past it: the tool runs with a file size limit below what
// the entry inflates to.
class HostileRegistryToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    options_.timeout_seconds = 60;
    options_.set["XDG_CACHE_HOME"] = Path("cache");
    options_.set["QUILLBECK_REGISTRY_STALL_SECONDS"] = "1";
    Write("qbkfile.lua", "local image = '" + TestImage() + R"('
      qbk.task('one').using(image).withCache{ outputs = { 'out' } }
        .run('sh', '-c', 'mkdir -p out && echo one > out/f && echo ran one')
      qbk.task('two').using(image).withCache{ outputs = { 'two' } }
        .run('sh', '-c', 'echo two > two && echo ran two')
      qbk.task('all').runTask('one').runTask('two')
    )");
  }

  // Runs the task `task` with the shared cache at `registry`: its warnings
  // and the lines of the steps' output.
  Lines RunWith(const HostileRegistry& registry, const std::vector<std::string>& prefix = {},
                const std::string& task = "all") {
    const std::string repo = registry.address() + "/team/cache";
    ProcessResult r = Run({"-v", "2", "--cache", repo, task}, prefix);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Lines out;
    for (const std::string& line : LogLines(r.err)) {
      if (line.rfind("WARN", 0) == 0 || line.rfind("SOUT ran", 0) == 0) out.push_back(line);
    }
    return out;
  }

  // Runs both cached steps against a registry that misbehaves as `c` says,
  // listening on `port`: one warning that says why, both steps run, and
  // the registry is asked for one entry only.
  void ExpectOneWarning(const HostileCase& c, int port) {
    fs::remove_all(Path("cache"));
    fs::remove_all(Path("out"));
    fs::remove_all(Path("two"));
    HostileRegistry registry(c.mode, c.layer, port);
    ASSERT_TRUE(registry.ok());
    options_.set["QUILLBECK_AUTH"] = "https://user:secret@" + registry.address();
    // Nothing the tool writes may reach the 64 MiB the bomb holds.
    const Lines got = RunWith(registry, {"prlimit", "--fsize=16777216"});
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    const std::string warning = "WARN Cache: the registry [" + registry.address() +
                                "/team/cache] cannot be used, and the build goes on without it: ";
    EXPECT_EQ(got[0].rfind(warning, 0), 0u) << got[0];
    EXPECT_NE(got[0].find(c.why), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("secret"), std::string::npos) << got[0];
    EXPECT_EQ(Lines(got.begin() + 1, got.end()), (Lines{"SOUT ran one", "SOUT ran two"}));
    EXPECT_EQ(registry.tags_asked().size(), 1u) << ::testing::PrintToString(registry.requests());
    EXPECT_EQ(ReadFile(Path("out/f")), "one\n");
  }
};

TEST_F(HostileRegistryToolTest, OneWarningAndTheBuildGoesOn) {
  const HostileCase cases[] = {
      {"never answers", HostileRegistry::kNeverAnswers, "", "answers too slowly"},
      {"trickles", HostileRegistry::kTrickles, "", "answers too slowly"},
      {"an endless manifest", HostileRegistry::kEndlessManifest, "",
       "sent an answer of more than 1048576 bytes"},
      {"a layer of 2^50 bytes", HostileRegistry::kDeclaresTooMuch, "",
       "more than the cache may hold"},
      {"more than declared", HostileRegistry::kSendsMoreThanDeclared, "",
       "sent more than the 1000 bytes"},
      {"a gzip bomb", HostileRegistry::kServes, Bomb(),
       "the shared entry inflates to more than the cache may hold (8388608 bytes)"},
  };
  options_.set["QUILLBECK_CACHE_SIZE"] = "8";
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOneWarning(c, 0);
  }
}

// A refusal that says the repository does not exist is a refusal: one
// warning, not a miss of every step.
TEST_F(HostileRegistryToolTest, ARefusalSayingItDoesNotExistIsNoMiss) {
  ExpectOneWarning({"refused, saying it does not exist", HostileRegistry::kRefusesSayingMissing, "",
                    "repository does not exist"},
                   EnginesPort());
}

// An entry from the registry that holds a sparse file larger than the
// store's limit at its full size, or a link out of the working directory
// (the output itself, or one below it), is refused like a '..' name, and
// the step runs; nothing of it is made.
TEST_F(HostileRegistryToolTest, AnEntryThatReachesOutIsRefused) {
  const std::string host_dir = Path("host");
  fs::create_directories(host_dir);
  // GNU tar's own sparse format beside the pax one.
  fs::create_directories(Path("gnu/out"));
  ProcessResult sparse = RunProcess(
      {"sh", "-c",
       "cd gnu && truncate -s 50G out/big && echo head | dd of=out/big conv=notrunc 2>/dev/null && "
       "tar --sparse --format=gnu -cf ../gnu.tar out"},
      ToolOptions(Path(".")));
  ASSERT_EQ(sparse.exit_code, 0) << sparse.err;
  const std::string gnu_sparse = EntryOfTar(ReadFile(Path("gnu.tar")));
  fs::remove_all(Path("gnu"));
  struct Case {
    const char* name;
    std::string entry;
    std::string why;
  } cases[] = {
      {"a sparse file of 50 GiB, GNU", gnu_sparse,
       "[out/big] would take more than the cache may hold (8388608 bytes)"},
      {"a sparse file of 16 MiB, pax",
       EntryOf({{"out", AE_IFDIR, 0755}, {"out/big", AE_IFREG, 0644, "head", "", 16 << 20}}),
       "[out/big] would take more than the cache may hold (8388608 bytes)"},
      {"the output a link out", EntryOf({{"out", AE_IFLNK, 0777, host_dir}}),
       "[out] is a symbolic link to [" + host_dir + "], outside the working directory"},
      {"a link climbing out",
       EntryOf({{"out", AE_IFDIR, 0755}, {"out/up", AE_IFLNK, 0777, "../.."}}),
       "[out/up] is a symbolic link to [../..], outside the working directory"},
  };
  options_.set["QUILLBECK_CACHE_SIZE"] = "8";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("cache"));
    fs::remove_all(Path("out"));
    HostileRegistry registry(HostileRegistry::kServes, LayerOf(c.entry, true));
    ASSERT_TRUE(registry.ok());
    const Lines got = RunWith(registry, {}, "one");
    EXPECT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    if (got.size() != 2u) continue;
    EXPECT_EQ(got[0].rfind("WARN Cache: the cache entry [", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("] is damaged: " + c.why + "; the step runs"), std::string::npos)
        << got[0];
    EXPECT_EQ(got[1], "SOUT ran one");
    struct stat st;
    ASSERT_EQ(lstat(Path("out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadFile(Path("out/f")), "one\n");
    EXPECT_FALSE(fs::exists(Path("out/big")));
    EXPECT_FALSE(fs::exists(Path("out/up")));
    EXPECT_EQ(FilesIn(host_dir), "");
  }
}

}  // namespace
}  // namespace qbk
