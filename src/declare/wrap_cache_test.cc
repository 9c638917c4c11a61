// Cached wraps against the in-memory engine, on a real tree: the image of
// an earlier run is reused while the tree, the base and the settings are
// the same, whatever the target's name.
#include "steps/wrap_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "declare/step_kinds.h"
#include "script/runtime.h"
#include "testing/cache_reports.h"
#include "testing/fake_engine.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class WrapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.images.insert("base:latest");
    fs::create_directories(dir_.path() + "/work/dist");
    std::ofstream(dir_.path() + "/work/dist/a") << "a";
  }

  // Wraps dist as `target`; the cache's lines, and whether an image was
  // committed.
  Lines Wrap(const std::string& target, bool* committed, const char* extra = "") {
    StepContext context = ContextFor(&engine_, dir_.path() + "/work", &env_);
    context.cache = &store_;
    context.storage = &storage_;
    Runtime runtime(StepKinds(), {}, std::move(context), &env_);
    EXPECT_TRUE(runtime
                    .RunString(std::string("qbk.task('t').wrap('dist').inImage('base')") + extra +
                               ".withCache().as('" + target + "')")
                    .ok());
    const size_t calls = engine_.calls.size();
    LogCapture log;
    Status s = runtime.RunTask("t");
    EXPECT_TRUE(s.ok()) << s.message();
    *committed =
        std::any_of(engine_.calls.begin() + calls, engine_.calls.end(),
                    [](const std::string& c) { return c.rfind("CommitContainer", 0) == 0; });
    Lines lines;
    for (const std::string& line : log.lines()) {
      if (line.find("Cache") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  ScopedTempDir dir_{"wrapcache"};
  CacheStore store_{dir_.path() + "/store", CacheStore::kDefaultLimitBytes};
  FakeEnv env_{{{"HOME", "/nonexistent"}}};
  FakeEngine engine_;
  TieredStorage storage_{&store_, &engine_};
};

TEST_F(WrapCacheTest, TheImageOfAnEarlierRunIsReused) {
  bool committed = false;
  EXPECT_EQ(Wrap("app:1", &committed),
            Lines{"DEBU Cache miss: no earlier wrap of the same tree, base image and settings"});
  EXPECT_TRUE(committed);
  const std::string id = engine_.image_ids["app:1"];

  EXPECT_EQ(Wrap("app:1", &committed), Lines{"INFO Cached: up to date"});
  EXPECT_FALSE(committed);
  // Another target names the same image.
  EXPECT_EQ(Wrap("app:2", &committed),
            Lines{"INFO Cached: the image [" + id.substr(0, 19) + "] of an earlier run"});
  EXPECT_FALSE(committed);
  EXPECT_EQ(engine_.image_ids["app:2"], id);
  // A file's time is not part of what goes in.
  fs::last_write_time(dir_.path() + "/work/dist/a",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(Wrap("app:1", &committed), Lines{"INFO Cached: up to date"});

  struct Change {
    const char* name;
    std::function<void()> change;
    const char* extra;
  } changes[] = {
      {"content", [this] { std::ofstream(dir_.path() + "/work/dist/a") << "b"; }, ""},
      {"mode", [this] { chmod((dir_.path() + "/work/dist/a").c_str(), 0600); }, ""},
      {"owner", [this] { ASSERT_EQ(chown((dir_.path() + "/work/dist/a").c_str(), 1234, -1), 0); },
       ""},
      {"group", [this] { ASSERT_EQ(chown((dir_.path() + "/work/dist/a").c_str(), -1, 4321), 0); },
       ""},
      {"capability",
       [this] {
         // cap_net_raw+ep, as the kernel keeps it.
         const uint32_t cap[5] = {0x02000001u, 1u << 13, 0, 0, 0};
         ASSERT_EQ(setxattr((dir_.path() + "/work/dist/a").c_str(), "security.capability", cap,
                            sizeof(cap), 0),
                   0);
       },
       ""},
      {"a link", [this] { fs::create_symlink("a", dir_.path() + "/work/dist/l"); }, ""},
      {"its target",
       [this] {
         fs::remove(dir_.path() + "/work/dist/l");
         fs::create_symlink("b", dir_.path() + "/work/dist/l");
       },
       ""},
      {"base", [this] { engine_.image_ids["base:latest"] = "sha256:other"; }, ""},
      {"place", nullptr, ".at('/opt')"},
      {"settings", nullptr, ".withConfig{ env = { 'A=1' } }"},
  };
  for (const Change& c : changes) {
    if (c.change) c.change();
    EXPECT_EQ(Wrap("app:1", &committed, c.extra),
              Lines{"DEBU Cache miss: no earlier wrap of the same tree, base image and settings"})
        << c.name;
    EXPECT_TRUE(committed) << c.name;
  }
  // An image no longer in the engine is made again.
  engine_.images.erase("app:1");
  engine_.images.erase("app:2");
  EXPECT_EQ(Wrap("app:1", &committed, ".withConfig{ env = { 'A=1' } }"),
            Lines{"DEBU Cache miss: the image of the earlier wrap is no longer in the engine"});
  EXPECT_TRUE(committed);
}

// A file written while the wrap packs it: the image holds what was read,
// part old and part new, and the next wrap must not take it for the tree.
TEST_F(WrapCacheTest, AFileChangedWhilePackedIsPackedAgain) {
  const std::string big = dir_.path() + "/work/dist/big";
  std::ofstream(big, std::ios::binary) << std::string(8 << 20, 'o');
  engine_.while_reading_archive = [&big] {
    const std::string now(8 << 20, 'n');
    int fd = open(big.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    close(fd);
  };
  bool committed = false;
  const Lines miss = {"DEBU Cache miss: no earlier wrap of the same tree, base image and settings"};
  EXPECT_EQ(Wrap("app:1", &committed), miss);
  EXPECT_TRUE(committed);
  // What was packed began with the old bytes.
  ASSERT_FALSE(engine_.archives.empty());
  EXPECT_NE(engine_.archives.back().find(std::string(4096, 'o')), std::string::npos);
  engine_.while_reading_archive = nullptr;

  EXPECT_EQ(Wrap("app:1", &committed), miss);
  EXPECT_TRUE(committed);
  EXPECT_EQ(engine_.archives.back().find(std::string(4096, 'o')), std::string::npos);
  EXPECT_EQ(Wrap("app:1", &committed), Lines{"INFO Cached: up to date"});
  EXPECT_FALSE(committed);
}

// The key is the wrap's whole description but for the fields named as
// left out: a field added to the step reaches the key unless it is named.
TEST(WrapCacheKeyTest, EveryFieldOfTheDescriptionIsInTheKeyUnlessLeftOut) {
  asImage base;
  base.SourceDir = "dist";
  base.NewRepositoryName = "app:1";
  struct Change {
    const char* field;  // a field of the description, or the prefix of a group
    std::function<void(asImage*)> change;
    bool in_key;
  } changes[] = {
      {"SourceDir", [](asImage* s) { s->SourceDir = "other"; }, false},
      {"TargetDir", [](asImage* s) { s->TargetDir = "/app"; }, true},
      {"ParentImage", [](asImage* s) { s->ParentImage = "base"; }, false},  // by its ID
      {"NewRepositoryName", [](asImage* s) { s->NewRepositoryName = "app:2"; }, false},
      {"Config", [](asImage* s) { s->Config.Env.push_back("A=1"); }, true},
      {"ForbidRemoteRetry", [](asImage* s) { s->ForbidRemoteRetry = true; }, false},
      {"Cached", [](asImage* s) { s->Cached = true; }, false},
      {"Owner", [](asImage* s) { s->Owner = "0:0"; }, true},
  };
  asImage all = base;
  for (const Change& c : changes) c.change(&all);
  const StepDescription described = all.Describe();
  for (const StepDescription::Field& f : described.fields()) {
    const std::string group = f.name.substr(0, f.name.find('.'));
    EXPECT_TRUE(std::any_of(std::begin(changes), std::end(changes),
                            [&group](const Change& c) { return group == c.field; }))
        << f.name << " has no case here: is it in the wrap's key?";
  }
  const std::string unchanged = WrapCache::Key(base, "sha256:b", "d");
  for (const Change& c : changes) {
    asImage s = base;
    c.change(&s);
    EXPECT_EQ(WrapCache::Key(s, "sha256:b", "d") != unchanged, c.in_key) << c.field;
  }
  EXPECT_NE(WrapCache::Key(base, "sha256:c", "d"), unchanged);
  EXPECT_NE(WrapCache::Key(base, "sha256:b", "e"), unchanged);
}

// For each state of the tree and the engine, the dry run's verdict is what
// the wrap then does, and what its report tells, reason and all.
TEST_F(WrapCacheTest, TheDryRunsVerdictIsWhatTheWrapDoesAndReports) {
  // A runtime wrapping dist as `target`.
  auto runtime = [&](const std::string& target, bool no_cache) {
    StepContext context = ContextFor(&engine_, dir_.path() + "/work", &env_);
    context.cache = &store_;
    context.storage = &storage_;
    context.cache_read = !no_cache;
    auto r = std::make_unique<Runtime>(StepKinds(), std::map<std::string, std::string>{},
                                       std::move(context), &env_);
    EXPECT_TRUE(
        r->RunString("qbk.task('t').wrap('dist').inImage('base').withCache().as('" + target + "')")
            .ok());
    r->PlanRun({"t"});
    return r;
  };
  const std::string a = dir_.path() + "/work/dist/a";
  const std::string none = "no earlier wrap of the same tree, base image and settings";
  const std::string gone = "the image of the earlier wrap is no longer in the engine";
  const std::string off = "caching is off for this run (--no-cache)";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string target = "app:1";
    bool no_cache = false;
    std::string verdict;  // the dry run's; EARLIER for the image the first wrap made
    std::string done;     // "up to date", "restored" or "ran"
    std::string told;     // the report's
  } cases[] = {
      {"nothing", nullptr, "app:1", false, "cached: EARLIER", "up to date", "up to date: "},
      {"another target", nullptr, "app:2", false, "cached: EARLIER", "restored", "restored: "},
      {"the content", [&] { std::ofstream(a) << "changed"; }, "app:1", false, "runs: " + none,
       "ran", "miss: " + none},
      {"the image gone", [&] { engine_.images.erase("app:1"); }, "app:1", false, "runs: " + gone,
       "ran", "miss: " + gone},
      {"--no-cache", nullptr, "app:1", true, "runs: " + off, "ran", "miss: " + off},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree no earlier case wrapped, wrapped once.
    std::ofstream(a) << "round " << ++round;
    {
      LogCapture quiet(0);
      ASSERT_TRUE(runtime("app:1", false)->RunTask("t").ok());
    }
    const std::string earlier = engine_.image_ids["app:1"];
    if (c.change) c.change();
    std::string plan;
    ASSERT_TRUE(runtime(c.target, c.no_cache)->DryRun("t", &plan).ok());
    std::string verdict = c.verdict;
    if (verdict == "cached: EARLIER") {
      verdict = "cached: the image [" + earlier.substr(0, 19) + "] of an earlier run";
    }
    EXPECT_EQ(FirstVerdict(plan), verdict) << plan;

    auto r = runtime(c.target, c.no_cache);
    CacheReports reports;
    r->AddObserver(&reports);
    const size_t calls = engine_.calls.size();
    LogCapture log;
    ASSERT_TRUE(r->RunTask("t").ok());
    std::string done =
        std::any_of(engine_.calls.begin() + calls, engine_.calls.end(),
                    [](const std::string& call) { return call.rfind("CommitContainer", 0) == 0; })
            ? "ran"
            : "";
    for (const std::string& line : log.lines()) {
      if (line == "INFO Cached: up to date") done += "up to date";
      if (line.rfind("INFO Cached: the image [", 0) == 0) done += "restored";
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(reports.told, Lines{c.told});
  }
}

}  // namespace
}  // namespace qbk
