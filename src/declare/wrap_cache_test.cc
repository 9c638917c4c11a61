// Cached wraps against the in-memory engine, on a real tree: the image of
// an earlier run is reused while the tree, the base and the settings are
// the same, whatever the target's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "declare/step_kinds.h"
#include "script/runtime.h"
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

}  // namespace
}  // namespace qbk
