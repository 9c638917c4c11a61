// The order a tiered store asks its storages in, and its one warning a run,
// against ways to the shared cache that answer as each case tells.
#include "context/tiered_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_engine.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A way to the shared cache that answers as it is set to, and says what it
// was asked in *asked ("direct get KEY").
class FakeWay : public EntryStorage {
 public:
  FakeWay(std::string name, Lines* asked) : name_(std::move(name)), asked_(asked) {}

  Status Has(const std::string& key, Presence* presence) override {
    asked_->push_back(name_ + " has " + key);
    *presence = presence_;
    return Answer();
  }
  Status Get(const std::string& key, bool* found) override {
    asked_->push_back(name_ + " get " + key);
    *found = fails_.ok() && holds_;
    return Answer();
  }
  Status Put(const std::string& key, const Logger&, bool* sent) override {
    asked_->push_back(name_ + " put " + key);
    *sent = fails_.ok();
    return Answer();
  }
  bool reachable() const override { return !lost_; }

  Presence presence_ = Presence::kMissing;  // what Has says
  bool holds_ = false;                      // what Get finds
  Status fails_;                            // what every call fails with
  bool lost_by_failing_ = false;            // a failure leaves it unreachable
  bool lost_ = false;

 private:
  Status Answer() {
    if (!fails_.ok() && lost_by_failing_) lost_ = true;
    return fails_;
  }

  std::string name_;
  Lines* asked_;
};

class TieredStorageTest : public ::testing::Test {
 public:  // the cases reach in
  // An entry `key` in the local store.
  void HoldLocally(const std::string& key) {
    fs::create_directories(fs::path(store_.EntryPath(key)).parent_path());
    std::ofstream(store_.EntryPath(key)) << "entry";
  }

  ScopedTempDir dir_{"tiers"};
  CacheStore store_{dir_.path() + "/store", CacheStore::kDefaultLimitBytes};
  FakeEngine engine_;
  Lines asked_;
  FakeWay direct_{"direct", &asked_};
  FakeWay engine_way_{"engine", &asked_};
  TieredStorage tiers_{&store_, &engine_, "registry/cache", {&direct_, &engine_way_}, nullptr};
};

constexpr char kWarning[] =
    "WARN Cache: the registry [registry/cache] cannot be used, and the build goes on without it: ";

// Where an entry is got from: the local store, else the first way that can
// be reached; a way found unreachable hands over to the next, any other
// failure is warned about once and is the end of the shared cache in the run.
TEST_F(TieredStorageTest, AnEntryIsGotFromTheFirstTierThatCanBeReached) {
  const Status down = Status::Error("connection refused");
  const Status bound = Status::Error("the shared entry is a sparse file");
  struct Case {
    const char* name;
    std::function<void(TieredStorageTest*)> set;
    Tier from;
    Lines asked;
    Lines said;
  } cases[] = {
      {"held locally", [](TieredStorageTest* t) { t->HoldLocally("k"); }, Tier::kLocal, {}, {}},
      {"sent directly",
       [](TieredStorageTest* t) { t->direct_.holds_ = true; },
       Tier::kShared,
       {"direct get k"},
       {}},
      {"the registry lacks it", nullptr, Tier::kNone, {"direct get k"}, {}},
      {"direct unreachable from the start",
       [](TieredStorageTest* t) {
         t->direct_.lost_ = true;
         t->engine_way_.holds_ = true;
       },
       Tier::kShared,
       {"engine get k"},
       {}},
      {"direct found unreachable",
       [&](TieredStorageTest* t) {
         t->direct_.fails_ = down;
         t->direct_.lost_by_failing_ = true;
         t->engine_way_.holds_ = true;
       },
       Tier::kShared,
       {"direct get k", "engine get k"},
       {}},
      {"a bound broken directly",
       [&](TieredStorageTest* t) { t->direct_.fails_ = bound; },
       Tier::kNone,
       {"direct get k"},
       {kWarning + bound.message()}},
      {"both ways fail",
       [&](TieredStorageTest* t) {
         t->direct_.fails_ = down;
         t->direct_.lost_by_failing_ = true;
         t->engine_way_.fails_ = Status::Error("pull access denied");
       },
       Tier::kNone,
       {"direct get k", "engine get k"},
       {std::string(kWarning) + "pull access denied"}},
      {"interrupted",
       [](TieredStorageTest* t) { t->direct_.fails_ = Status::Interrupted(); },
       Tier::kNone,
       {"direct get k"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() + "/store");
    asked_.clear();
    direct_ = FakeWay("direct", &asked_);
    engine_way_ = FakeWay("engine", &asked_);
    TieredStorage tiers(&store_, &engine_, "registry/cache", {&direct_, &engine_way_}, nullptr);
    if (c.set) c.set(this);
    LogCapture log;
    Tier from = Tier::kNone;
    Status s = tiers.Get("k", &from);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(s.ok(), c.said.empty() && !direct_.fails_.IsInterrupted()) << s.message();
    EXPECT_EQ(asked_, c.asked);
    EXPECT_EQ(log.lines(), c.said);
    // After a warning, the shared cache is not asked again in the run.
    asked_.clear();
    (void)tiers.Get("other", &from);
    EXPECT_EQ(asked_.empty(), !c.said.empty());
    EXPECT_EQ(log.lines(), c.said);
  }
}

// Seeding: with only_missing, an entry goes only where the registry says
// it lacks it (never where it cannot tell), each key once, and each one
// sent is said.
TEST_F(TieredStorageTest, EntriesAreSentWhereTheRegistryLacksThem) {
  struct Case {
    const char* name;
    Presence presence;
    bool only_missing;
    Lines asked;
  } cases[] = {
      {"lacks them",
       Presence::kMissing,
       true,
       {"direct has a", "direct put a", "direct has b", "direct put b"}},
      {"holds them", Presence::kThere, true, {"direct has a", "direct has b"}},
      {"cannot tell", Presence::kUnknown, true, {"direct has a", "direct has b"}},
      {"sent whatever it holds", Presence::kThere, false, {"direct put a", "direct put b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    direct_.presence_ = c.presence;
    TieredStorage tiers(&store_, &engine_, "registry/cache", {&direct_, &engine_way_}, nullptr);
    LogCapture log;
    EXPECT_TRUE(tiers.Put({"a", "", "b", "a"}, c.only_missing).ok());
    EXPECT_EQ(asked_, c.asked);
    Lines said;
    for (const std::string& line : c.asked) {
      if (line.find(" put ") != std::string::npos) {
        said.push_back("DEBU Cache: sent [" + line.substr(line.size() - 1) +
                       "] to [registry/cache]");
      }
    }
    EXPECT_EQ(log.lines(), said);
  }
  // A failure ends the sending, warned about once.
  asked_.clear();
  direct_.fails_ = Status::Error("denied");
  LogCapture log;
  EXPECT_FALSE(tiers_.Put({"a", "b"}, false).ok());
  EXPECT_TRUE(tiers_.Put({"c"}, false).ok());  // nothing is asked since
  EXPECT_EQ(asked_, Lines{"direct put a"});
  EXPECT_EQ(log.lines(), Lines{std::string(kWarning) + "denied"});
}

// The dry run's question: where an entry is, without fetching it and
// without a warning.
TEST_F(TieredStorageTest, WhereAnEntryIsIsAskedWithoutAWarning) {
  LogCapture log;
  Tier where = Tier::kNone;
  bool known = false;
  HoldLocally("here");
  ASSERT_TRUE(tiers_.Has("here", &where, &known).ok());
  EXPECT_EQ(where, Tier::kLocal);
  EXPECT_TRUE(asked_.empty());
  direct_.presence_ = Presence::kThere;
  ASSERT_TRUE(tiers_.Has("k", &where, &known).ok());
  EXPECT_EQ(where, Tier::kShared);
  EXPECT_TRUE(known);
  // Unreachable directly, the engine's way cannot tell short of a pull.
  engine_way_.presence_ = Presence::kUnknown;
  direct_.fails_ = Status::Error("connection refused");
  direct_.lost_by_failing_ = true;
  ASSERT_TRUE(tiers_.Has("k", &where, &known).ok());
  EXPECT_EQ(where, Tier::kNone);
  EXPECT_FALSE(known);
  EXPECT_EQ(asked_, (Lines{"direct has k", "direct has k", "engine has k"}));
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_TRUE(tiers_.shared());
}

}  // namespace
}  // namespace qbk
