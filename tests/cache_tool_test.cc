// Cached run steps through the built binary against the real engine: a
// release run twice, then in a fresh copy of its source; what the reports
// of a build server say of a cached step.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cache/archive_library.h"
#include "tests/engine_env.h"
#include "tests/own_engine.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The lines of `log` that begin with one of `prefixes`.
Lines Only(const Lines& log, const std::vector<std::string>& prefixes) {
  Lines out;
  for (const std::string& line : log) {
    for (const std::string& p : prefixes) {
      if (line.rfind(p, 0) == 0) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

class CacheToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    options_.timeout_seconds = 90;
    // The store beside the projects, not in them.
    options_.set["XDG_CACHE_HOME"] = Path("cache");
    image_ = "quillbeck-test/cached-" + randomIdentifier();
    images_.push_back(image_ + ":latest");
    MakeProject("proj");
  }

  void MakeProject(const std::string& dir) {
    Dir(dir);
    Dir(dir + "/src");
    Write(dir + "/src/a.c", "int a;\n");
    Write(dir + "/src/b.c", "int b;\n");
    Write(dir + "/qbkfile.lua", R"(
      local image = ')" + TestImage() +
                                    R"('
      qbk.task('build').using(image)
        .withCache{ outputs = { 'dist' }, inputs = { 'src', 'qbkfile.lua' } }
        .run('sh', '-c', 'mkdir -p dist obj && cat src/*.c > obj/all.o && ' ..
                         'cp obj/all.o dist/app && chmod 755 dist/app && echo built')
      qbk.task('test').using(image).withCache{ inputs = { 'src', 'dist' } }
        .run('sh', '-c', 'test -x dist/app && echo tested')
      qbk.task('release').runTask('build').runTask('test').wrap('dist').withCache().as(')" +
                                    image_ + R"(')
    )");
  }

  // Runs the release in `dir` at -v 2; the start, cache, output and summary
  // lines.
  Lines Release(const std::string& dir, std::vector<std::string> extra = {}) {
    options_.cwd = Path(dir);
    std::vector<std::string> args = {"-v", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("release");
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Only(LogLines(r.err), {"INFO Cached", "DEBU Cache", "SOUT built", "SOUT tested",
                                  "STEP Wrap", "WARN", "INFO Summary"});
  }

  // The ID of the target image on `engine`.
  std::string FreshID(const OwnEngine& engine) {
    return Trimmed(engine.Docker({"image", "inspect", "-f", "{{.Id}}", image_ + ":latest"}).out);
  }

  std::string image_;
};

TEST_F(CacheToolTest, AReleaseTwiceThenInAFreshCopy) {
  const std::string wrap = "STEP Wrap [dist] as [" + image_ + "]";
  const std::string first =
      "DEBU Cache miss: no earlier run of this step in this working directory";
  const std::string no_wrap =
      "DEBU Cache miss: no earlier wrap of the same tree, base image and settings";
  EXPECT_EQ(Release("proj"),
            (Lines{first, "SOUT built", first, "SOUT tested", wrap, no_wrap,
                   "INFO Summary: release in <t>: 3 steps, 3 ran, 0 cached, 0 failed"}));
  const std::string app = ReadFile(Path("proj/dist/app"));
  EXPECT_EQ(app, "int a;\nint b;\n");

  const std::string image_id =
      Trimmed(RunProcess({"docker", "image", "inspect", "-f", "{{.Id}}", image_ + ":latest"}).out);

  // Again, nothing changed: no container at all, the same image.
  const size_t made = proxy_->Names().size();
  EXPECT_EQ(
      Release("proj", {"--events", "../events.jsonl", "--junit", "../report.xml"}),
      (Lines{"INFO Cached: up to date", "INFO Cached: up to date", wrap, "INFO Cached: up to date",
             "INFO Summary: release in <t>: 3 steps, 0 ran, 3 cached, 0 failed"}));
  EXPECT_EQ(proxy_->Names().size(), made);
  std::ifstream events(Path("events.jsonl"));
  int cached = 0;
  for (std::string line; std::getline(events, line);) {
    nlohmann::json e = nlohmann::json::parse(line);
    if (e["event"] == "step-end" && e["outcome"] == "cached") {
      EXPECT_EQ(e["cache"], "up to date");
      ++cached;
    }
  }
  EXPECT_EQ(cached, 3);
  ProcessResult x =
      RunProcess({"xmllint", "--xpath", "count(//testcase[properties/property[@name='cached']])",
                  Path("report.xml")});
  EXPECT_EQ(Trimmed(x.out), "3") << x.err;

  // A dry run says what the caches would do, and does none of it.
  options_.cwd = Path("proj");
  ProcessResult dry = Run({"-n", "release"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "Task [release]\n  Invoke Task [build]\n    Run image [" + TestImage() +
                         "] with command [[sh -c mkdir -p dist obj && cat src/*.c > obj/all.o && "
                         "cp obj/all.o dist/app && chmod 755 dist/app && echo built]] (cached: up "
                         "to date)\n  Invoke Task [test]\n    Run image [" +
                         TestImage() +
                         "] with command [[sh -c test -x dist/app && echo tested]] (cached: up to "
                         "date)\n  Wrap [dist] as [" +
                         image_ + "] (cached: the image [" + image_id.substr(0, 19) +
                         "] of an earlier run)\n");

  // A source file changed: the build runs, and says why.
  Write("proj/src/b.c", "int b = 2;\n");
  EXPECT_EQ(Release("proj"),
            (Lines{"DEBU Cache miss: the input [src/b.c] changed", "SOUT built",
                   "DEBU Cache miss: the input [dist/app] changed", "SOUT tested", wrap, no_wrap,
                   "INFO Summary: release in <t>: 3 steps, 3 ran, 0 cached, 0 failed"}));
  Write("proj/src/b.c", "int b;\n");

  // A fresh copy of the source: restored, byte for byte, mode and all, and
  // the image of the first run named again.
  MakeProject("copy");
  EXPECT_EQ(Release("copy"),
            (Lines{"INFO Cached: restored from the local cache",
                   "INFO Cached: restored from the local cache", wrap,
                   "INFO Cached: the image [" + image_id.substr(0, 19) + "] of an earlier run",
                   "INFO Summary: release in <t>: 3 steps, 0 ran, 3 cached, 0 failed"}));
  EXPECT_EQ(
      Trimmed(RunProcess({"docker", "image", "inspect", "-f", "{{.Id}}", image_ + ":latest"}).out),
      image_id);
  EXPECT_EQ(ReadFile(Path("copy/dist/app")), app);
  struct stat st;
  ASSERT_EQ(stat(Path("copy/dist/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(Path("copy/obj")));  // not an output: never restored

  // --no-cache runs every step, and records.
  EXPECT_EQ(Release("copy", {"--no-cache"}),
            (Lines{"DEBU Cache miss: caching is off for this run (--no-cache)", "SOUT built",
                   "DEBU Cache miss: caching is off for this run (--no-cache)", "SOUT tested", wrap,
                   "DEBU Cache miss: caching is off for this run (--no-cache)",
                   "INFO Summary: release in <t>: 3 steps, 3 ran, 0 cached, 0 failed"}));
  EXPECT_EQ(Release("copy"), (Lines{"INFO Cached: up to date", "INFO Cached: up to date", wrap,
                                    "INFO Cached: up to date",
                                    "INFO Summary: release in <t>: 3 steps, 0 ran, 3 cached, "
                                    "0 failed"}));
}

// Entries shared through a registry: a release on one engine pushes them;
// a fresh build server (an empty engine of its own, an empty home) restores
// every step from there, the image of the first run included. A registry
// that does not answer is one warning, and the build goes on.
TEST_F(CacheToolTest, ARegistrySharesTheCacheWithAFreshBuildServer) {
  RegistryEnv registry;
  QBK_REQUIRE(registry.Load(), "QBK_TEST_REGISTRY is not set");
  options_.set["QUILLBECK_AUTH"] = registry.Uri(registry.password);
  const std::string id = randomIdentifier();
  const std::string base = registry.address + "/quillbeck-test/cache-base-" + id;
  const std::string shared = registry.address + "/quillbeck-test/cache-" + id;
  images_.push_back(base + ":latest");
  // The base image, from the registry, as a fresh server gets it.
  Write("seed.lua",
        "qbk.task('seed').tag('" + TestImage() + "').as('" + base + "').push('" + base + "')");
  ProcessResult seeded = Run({"-f", "seed.lua", "seed"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  for (const char* dir : {"proj", "fresh"}) {
    MakeProject(dir);
    std::string file = ReadFile(Path(std::string(dir) + "/qbkfile.lua"));
    for (size_t at; (at = file.find(TestImage())) != std::string::npos;) {
      file.replace(at, TestImage().size(), base);
    }
    Write(std::string(dir) + "/qbkfile.lua", file);
  }
  const std::string wrap = "STEP Wrap [dist] as [" + image_ + "]";
  Lines first = Release("proj", {"--cache", shared});
  EXPECT_EQ(first.size(), 7u) << ::testing::PrintToString(first);
  const std::string image_id =
      Trimmed(RunProcess({"docker", "image", "inspect", "-f", "{{.Id}}", image_ + ":latest"}).out);

  OwnEngine engine(Path("e"));
  fs::create_directories(Path("e"));
  ASSERT_TRUE(engine.Start()) << engine.log();
  ProcessOptions shared_engine = options_;
  options_.set["DOCKER_HOST"] = engine.host();
  options_.set["HOME"] = Path("fresh-home");
  options_.set["XDG_CACHE_HOME"] = Path("fresh-home/.cache");
  own_engine_ = true;
  fs::create_directories(Path("fresh-home"));
  const Lines fresh = Release("fresh", {"--cache", shared});
  EXPECT_EQ(fresh, (Lines{"INFO Cached: restored from the shared cache [" + shared + "]",
                          "INFO Cached: restored from the shared cache [" + shared + "]", wrap,
                          "INFO Cached: the image [" + image_id.substr(0, 19) +
                              "] from the shared cache [" + shared + "]",
                          "INFO Summary: release in <t>: 3 steps, 0 ran, 3 cached, 0 failed"}));
  EXPECT_EQ(ReadFile(Path("fresh/dist/app")), ReadFile(Path("proj/dist/app")));
  // The image the first run made, by its ID.
  EXPECT_EQ(FreshID(engine), image_id);
  // Nothing of the sharing stays on the engine: no container, no entry image.
  EXPECT_EQ(engine.Docker({"ps", "-aq"}).out, "");
  EXPECT_EQ(engine.Docker({"images", "-q", shared}).out, "");
  options_ = shared_engine;
  own_engine_ = false;

  // A registry that does not answer: one warning, and a green build.
  fs::remove_all(Path("cache"));
  options_.cwd = Path("proj");
  ProcessResult down =
      Run({"--cache", "127.0.0.1:1/quillbeck-test/cache", "--no-cache", "release"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  Lines warnings = Only(LogLines(down.err), {"WARN"});
  ASSERT_EQ(warnings.size(), 1u) << down.err;
  EXPECT_EQ(warnings[0].rfind("WARN Cache: the registry [127.0.0.1:1/quillbeck-test/cache] "
                              "cannot be used, and the build goes on without it: ",
                              0),
            0u)
      << warnings[0];
}

// Interrupted while a restore writes the outputs, they are as they were or
// as recorded, never part of each, and nothing half-made stays: neither in
// the working directory nor in the store. Killed outright, what the
// restore left is never taken for an input and goes with the next restore
// there.
TEST_F(CacheToolTest, AnInterruptedRestoreLeavesTheOutputsWhole) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"ctrl-c", SIGINT}, {"sigterm", SIGTERM}, {"killed", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("restore-") + c.name;
    Dir(dir);
    Write(dir + "/qbkfile.lua", "qbk.task('make').using('" + TestImage() + R"(')
      .withCache{ outputs = { 'dist' } }
      .run('sh', '-c', 'mkdir -p dist && for i in $(seq 1 32); do ' ..
                       'head -c 2097152 /dev/urandom > dist/f$i; done')
    )");
    options_.cwd = Path(dir);
    ProcessResult first = Run({"make"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string made = ReadFile(Path(dir + "/dist/f1"));
    const std::string last = ReadFile(Path(dir + "/dist/f32"));
    Write(dir + "/dist/f1", "changed\n");  // now it is restored

    const ProcessOptions plain = options_;
    options_.signal = c.signal;
    options_.signal_when_created_in = Path(dir);
    options_.signal_when_created_prefix = ".quillbeck-restore-";
    ProcessResult cut = Run({"make"});
    options_ = plain;
    ASSERT_TRUE(cut.signalled) << cut.err;
    EXPECT_NE(cut.exit_code, 0) << cut.err;
    const std::string f1 = ReadFile(Path(dir + "/dist/f1"));
    EXPECT_TRUE(f1 == "changed\n" || f1 == made);
    EXPECT_EQ(ReadFile(Path(dir + "/dist/f32")), last);
    EXPECT_EQ(std::distance(fs::directory_iterator(Path(dir + "/dist")), fs::directory_iterator()),
              32);
    auto staging = [&] {
      Lines names;
      for (const auto& e : fs::directory_iterator(Path(dir))) {
        const std::string name = e.path().filename();
        if (name.rfind(".quillbeck-restore-", 0) == 0) names.push_back(name);
      }
      return names;
    };
    if (c.signal != SIGKILL) {
      EXPECT_EQ(staging(), Lines{});
    }
    for (const auto& e : fs::recursive_directory_iterator(Path("cache/quillbeck/entries"))) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }

    ProcessResult again = Run({"-v", "2", "make"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const Lines cached = Only(LogLines(again.err), {"INFO Cached", "DEBU Cache"});
    EXPECT_TRUE(cached == Lines{"INFO Cached: restored from the local cache"} ||
                (f1 == made && cached == Lines{"INFO Cached: up to date"}))
        << again.err;
    EXPECT_EQ(ReadFile(Path(dir + "/dist/f1")), made);
    EXPECT_EQ(staging(), Lines{});
  }
}
// The libarchive the program loads when it first restores, hidden from one
// run (a file of nothing mounted over it, in a mount namespace of that run
// alone): the restore fails for want of the library, and the entry, which
// is whole, is kept and restored by the next run.
TEST_F(CacheToolTest, ARestoreWithoutLibarchiveKeepsTheEntry) {
  void* lib = dlopen(kArchiveLibraryName, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen(kArchiveLibraryName, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  struct link_map* map = nullptr;
  ASSERT_EQ(dlinfo(lib, RTLD_DI_LINKMAP, &map), 0);
  const std::string path = fs::canonical(map->l_name);
  Dir("nolib");
  Write("nolib/qbkfile.lua", "qbk.task('make').using('" + TestImage() + R"(')
    .withCache{ outputs = { 'dist' } }
    .run('sh', '-c', 'mkdir -p dist && echo made > dist/f')
  )");
  options_.cwd = Path("nolib");
  ProcessResult first = Run({"make"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Write("nolib/dist/f", "changed\n");

  ProcessResult hidden = Run({"make"}, {"unshare", "-m", "sh", "-c",
                                        "mount --bind /dev/null \"$0\" && exec \"$@\"", path});
  EXPECT_NE(hidden.err.find("cannot load libarchive.so.13"), std::string::npos) << hidden.err;
  EXPECT_EQ(hidden.err.find("damaged"), std::string::npos) << hidden.err;

  Write("nolib/dist/f", "changed\n");  // the step ran instead: changed again
  ProcessResult again = Run({"make"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("0 ran, 1 cached"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(Path("nolib/dist/f")), "made\n");
}
}  // namespace
}  // namespace qbk
