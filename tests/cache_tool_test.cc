// Cached run steps through the built binary against the real engine: a
// release run twice, then in a fresh copy of its source; what the reports
// of a build server say of a cached step.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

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
  const std::string since =
      "DEBU Cache: restored, since no earlier run of this step in this "
      "working directory";
  EXPECT_EQ(Release("copy"),
            (Lines{"INFO Cached: restored from the local cache", since,
                   "INFO Cached: restored from the local cache", since, wrap,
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

// An input changed while the step ran, after it read it: what the step read
// may be either, so its result is recorded under no key, with a warning;
// the next run makes it again from the tree as it is, and then it is up to
// date. The step waits, after reading, for the change (a pipe each way).
TEST_F(CacheToolTest, AnInputChangedWhileTheStepRanIsNotRecorded) {
  Dir("race");
  Write("race/in.txt", "A\n");
  ASSERT_EQ(mkfifo(Path("race/ready").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("race/go").c_str(), 0600), 0);
  Write("race/qbkfile.lua", "qbk.task('b').using('" + TestImage() + R"(')
    .withCache{ outputs = { 'out' }, inputs = { 'in.txt' } }
    .run('sh', '-c', 'cat in.txt > out; if [ -p ready ]; then echo > ready; read x < go; fi')
  )");
  options_.cwd = Path("race");
  const ProcessOptions plain = options_;
  options_.signal_when_fifo = Path("race/ready");
  options_.when = [this] {
    Write("race/in.txt", "B\n");
    const int fd = open(Path("race/go").c_str(), O_WRONLY | O_CLOEXEC);  // the step waits there
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "\n", 1), 1);
    close(fd);
  };
  ProcessResult first = Run({"-v", "2", "b"});
  options_ = plain;
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(Only(LogLines(first.err), {"WARN", "INFO Cached"}),
            Lines{"WARN Cache: the step's result was not recorded, since its inputs changed while "
                  "it ran: the input [in.txt] changed"});
  EXPECT_EQ(ReadFile(Path("race/out")), "A\n");
  fs::remove(Path("race/ready"));
  fs::remove(Path("race/go"));

  ProcessResult again = Run({"-v", "2", "b"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Only(LogLines(again.err), {"WARN", "INFO Cached", "DEBU Cache"}),
            Lines{"DEBU Cache miss: no earlier run of this step in this working directory"});
  EXPECT_EQ(ReadFile(Path("race/out")), "B\n");
  ProcessResult third = Run({"-v", "2", "b"});
  EXPECT_EQ(Only(LogLines(third.err), {"WARN", "INFO Cached", "DEBU Cache"}),
            Lines{"INFO Cached: up to date"});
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
  EXPECT_EQ(first.size(), 10u) << ::testing::PrintToString(first);  // three entries sent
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
  const std::string since =
      "DEBU Cache: restored, since no earlier run of this step in this "
      "working directory";
  EXPECT_EQ(fresh,
            (Lines{"INFO Cached: restored from the shared cache [" + shared + "]", since,
                   "INFO Cached: restored from the shared cache [" + shared + "]", since, wrap,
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
    const Lines cached = Only(LogLines(again.err), {"INFO Cached", "DEBU Cache miss"});
    EXPECT_TRUE(cached == Lines{"INFO Cached: restored from the local cache"} ||
                (f1 == made && cached == Lines{"INFO Cached: up to date"}))
        << again.err;
    EXPECT_EQ(ReadFile(Path(dir + "/dist/f1")), made);
    EXPECT_EQ(staging(), Lines{});
  }
}

// A build, a test and an install, each cached with the whole working
// directory as its inputs: on the second run nothing runs, although the
// install made dist/ and the test wrote Testing/ after the build ran.
TEST_F(CacheToolTest, APipelineReadingTheWholeTreeHitsOnItsSecondRun) {
  Dir("pipe");
  Dir("pipe/src");
  Write("pipe/src/a.c", "int a;\n");
  Write("pipe/qbkfile.lua", R"(
    local image = ')" + TestImage() +
                                R"('
    qbk.task('build').using(image).withCache{ outputs = { 'build' }, exclude = { 'Testing' } }
      .run('sh', '-c', 'mkdir -p build && cat src/*.c > build/app && echo built')
    qbk.task('test').using(image).withCache()
      .run('sh', '-c', 'mkdir -p Testing && cp build/app Testing/log && echo tested')
    qbk.task('install').using(image).withCache{ outputs = { 'dist' } }
      .run('sh', '-c', 'mkdir -p dist && cp build/app dist/app && echo installed')
    qbk.task('release').runTask('build').runTask('test').runTask('install')
  )");
  options_.cwd = Path("pipe");
  auto release = [&] {
    ProcessResult r = Run({"-v", "2", "release"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Only(LogLines(r.err),
                {"INFO Cached", "SOUT built", "SOUT tested", "SOUT installed", "INFO Summary"});
  };
  const Lines ran = {"SOUT built", "SOUT tested", "SOUT installed",
                     "INFO Summary: release in <t>: 3 steps, 3 ran, 0 cached, 0 failed"};
  EXPECT_EQ(release(), ran);
  const size_t made = proxy_->Names().size();
  EXPECT_EQ(release(),
            (Lines{"INFO Cached: up to date", "INFO Cached: up to date", "INFO Cached: up to date",
                   "INFO Summary: release in <t>: 3 steps, 0 ran, 3 cached, 0 failed"}));
  EXPECT_EQ(proxy_->Names().size(), made);
  Write("pipe/src/a.c", "int a = 1;\n");
  EXPECT_EQ(release(), ran);
  EXPECT_EQ(ReadFile(Path("pipe/dist/app")), "int a = 1;\n");
}

// The same with the outputs of the later step one folder down (dist/v1,
// as an out-of-tree build installs): the folder made to hold them is no
// input of the build either, and the second run runs nothing.
TEST_F(CacheToolTest, AFolderMadeToHoldALaterOutputIsNoInput) {
  Dir("nest");
  Write("nest/a.c", "int a;\n");
  Write("nest/qbkfile.lua", "local image = '" + TestImage() + R"('
    qbk.task('release').using(image).withCache{ outputs = { 'build/v1' } }
      .run('sh', '-c', 'mkdir -p build/v1 && cat a.c > build/v1/app')
    qbk.task('release').using(image).withCache{ outputs = { 'dist/v1' } }
      .run('sh', '-c', 'mkdir -p dist/v1 && cp build/v1/app dist/v1/app')
  )");
  options_.cwd = Path("nest");
  ProcessResult first = Run({"-v", "2", "release"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ProcessResult second = Run({"-v", "2", "release"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(Only(LogLines(second.err), {"INFO Cached", "DEBU Cache miss", "INFO Summary"}),
            (Lines{"INFO Cached: up to date", "INFO Cached: up to date",
                   "INFO Summary: release in <t>: 2 steps, 0 ran, 2 cached, 0 failed"}));
}

// The files below `dir` whose names hold ".tmp-": what a writer left
// before renaming it into place.
Lines TempFilesIn(const std::string& dir) {
  Lines names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) {
      names.push_back(e.path().string());
    }
  }
  return names;
}

// Interrupted while a step records its result, the run ends interrupted
// and the summary counts the step, whether it was the last one or another
// was to follow; nothing half-written stays in the store.
TEST_F(CacheToolTest, AnInterruptionWhileAResultIsRecordedEndsTheRunSo) {
  struct Case {
    const char* name;
    int signal;
    const char* after;  // what follows the step in its task
  } cases[] = {
      {"the last step", SIGINT, ""},
      {"a step before another", SIGINT, ".run('true')"},
      {"the last step, terminated", SIGTERM, ""},
  };
  const std::string entries = Path("cache/quillbeck/entries");
  fs::create_directories(entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("record-") + c.name;
    Dir(dir);
    Write(dir + "/qbkfile.lua", "qbk.task('make').using('" + TestImage() + R"(')
      .withCache{ outputs = { 'dist' } }
      .run('sh', '-c', 'mkdir -p dist && for i in $(seq 1 32); do ' ..
                       'head -c 2097152 /dev/urandom > dist/f$i; done'))" +
                                    c.after + "\n");
    options_.cwd = Path(dir);
    const ProcessOptions plain = options_;
    options_.signal = c.signal;
    // The first file made there is the entry being written.
    options_.signal_when_created_in = entries;
    options_.signal_when_created_prefix = "";
    ProcessResult r = Run({"make"});
    options_ = plain;
    ASSERT_TRUE(r.signalled) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const Lines log = LogLines(r.err);
    EXPECT_EQ(Only(log, {"INFO Summary"}),
              Lines{"INFO Summary: make in <t>: 1 step, 0 ran, 0 cached, 0 failed, 1 interrupted"})
        << r.err;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERRO Task processing failed: interrupted");
    EXPECT_EQ(Only(log, {"WARN Cache"}), Lines{}) << r.err;
    EXPECT_EQ(TempFilesIn(Path("cache")), Lines{});
  }
}

// Three runs restoring one step's outputs in one folder at once: each says
// it restored them (or that they are up to date), with no warning, and the
// outputs are whole.
TEST_F(CacheToolTest, RestoresInOneFolderAtOnce) {
  Dir("twice");
  Write("twice/qbkfile.lua", "qbk.task('make').using('" + TestImage() + R"(')
    .withCache{ outputs = { 'out' } }
    .run('sh', '-c', 'mkdir -p out/d && for i in $(seq 1 64); do ' ..
                     '{ echo $i; head -c 1048576 /dev/zero; } > out/d/f$i; done')
  )");
  options_.cwd = Path("twice");
  ProcessResult first = Run({"make"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string made = ReadFile(Path("twice/out/d/f7"));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Write("twice/out/d/f7", "changed\n");  // now both restore
    ProcessResult runs[3];
    std::thread others[2];
    for (int i = 0; i < 2; ++i) {
      others[i] = std::thread([&, i] { runs[i + 1] = RunTool({"-v", "2", "make"}, options_); });
    }
    runs[0] = RunTool({"-v", "2", "make"}, options_);
    for (std::thread& t : others) t.join();
    for (const ProcessResult& r : runs) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const Lines said = Only(LogLines(r.err), {"INFO Cached", "DEBU Cache miss", "WARN"});
      EXPECT_TRUE(said == Lines{"INFO Cached: restored from the local cache"} ||
                  said == Lines{"INFO Cached: up to date"})
          << r.err;
    }
    EXPECT_EQ(ReadFile(Path("twice/out/d/f7")), made);
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("twice/out/d")), fs::directory_iterator()),
              64);
  }
}

// What a run killed outright left in the store (the listings being kept,
// an entry being written) goes with the next run, a day or not.
TEST_F(CacheToolTest, WhatAKilledRunLeftGoesWithTheNextRun) {
  struct Case {
    const char* name;
    const char* command;
    bool while_recording;  // else while the step runs
  } cases[] = {
      {"while the step runs", "echo ready && sleep 60", false},
      {"while it records",
       "mkdir -p dist && for i in $(seq 1 32); do head -c 2097152 /dev/urandom > dist/f$i; done",
       true},
  };
  const std::string entries = Path("cache/quillbeck/entries");
  fs::create_directories(entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("killed-") + (c.while_recording ? "recording" : "running");
    Dir(dir);
    Write(dir + "/qbkfile.lua", "local image = '" + TestImage() + R"('
      qbk.task('make').using(image).withCache{ outputs = { 'dist' } }.run('sh', '-c', ')" +
                                    c.command + R"(')
      qbk.task('other').using(image).withCache{ outputs = { 'none' } }.run('true')
    )");
    options_.cwd = Path(dir);
    const ProcessOptions plain = options_;
    options_.signal = SIGKILL;
    if (c.while_recording) {
      options_.signal_when_created_in = entries;
      options_.signal_when_created_prefix = "";
    } else {
      options_.signal_when = "SOUT ready";
    }
    ProcessResult killed = Run({"-v", "2", "make"});
    options_ = plain;
    ASSERT_TRUE(killed.signalled) << killed.err;
    ASSERT_NE(TempFilesIn(Path("cache")), Lines{});  // what it left
    ProcessResult next = Run({"other"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(TempFilesIn(Path("cache")), Lines{});
  }
}

// A dry run makes nothing: not the store, not a listing, nothing in the
// working directory.
TEST_F(CacheToolTest, ADryRunMakesNothing) {
  struct Case {
    const char* name;
    bool ran_before;
  } cases[] = {{"an empty cache home", false}, {"after a run", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = Path(std::string("home-") + (c.ran_before ? "used" : "empty"));
    fs::create_directories(home);
    options_.set["XDG_CACHE_HOME"] = home;
    options_.cwd = Path("proj");
    if (c.ran_before) {
      ProcessResult r = Run({"release"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      Write("proj/src/a.c", "int a = 1;\n");  // so that the steps would run
    }
    auto everything = [&] {
      Lines names;
      for (const std::string& root : {home, Path("proj")}) {
        for (const auto& e : fs::recursive_directory_iterator(root)) {
          names.push_back(e.path().string() + " " +
                          std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()));
        }
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const Lines before = everything();
    ProcessResult dry = Run({"-n", "release"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(everything(), before);
  }
}

// A cached wrap's key is what it packs: a change of owner, group or
// capability makes a new image that has them, as an uncached wrap would.
TEST_F(CacheToolTest, AWrapsOwnersAndCapabilitiesAreInItsKey) {
  Dir("wrap");
  Dir("wrap/dist");
  Write("wrap/dist/a", "a");
  ASSERT_EQ(RunProcess({"cp", "/bin/busybox", Path("wrap/dist/tool")}).exit_code, 0);
  Write("wrap/qbkfile.lua", "qbk.task('w').wrap('dist').inImage('" + TestImage() +
                                "').at('/app').withCache().as('" + image_ + "')");
  options_.cwd = Path("wrap");
  auto wrap = [this] {
    ProcessResult r = Run({"-v", "2", "w"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Only(LogLines(r.err), {"INFO Cached", "DEBU Cache"});
  };
  const Lines miss = {"DEBU Cache miss: no earlier wrap of the same tree, base image and settings"};
  EXPECT_EQ(wrap(), miss);
  EXPECT_EQ(wrap(), Lines{"INFO Cached: up to date"});
  struct Change {
    const char* what;
    std::vector<std::string> command;
    std::string want;  // what the image then says of its files
  } changes[] = {
      {"owner", {"chown", "1234", Path("wrap/dist/a")}, "1234 0 a\n0 0 tool\n"},
      {"group", {"chown", ":4321", Path("wrap/dist/a")}, "1234 4321 a\n0 0 tool\n"},
      {"capability", {"setcap", "cap_net_raw+ep", Path("wrap/dist/tool")}, ""},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    ProcessResult changed = RunProcess(c.command);
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_EQ(wrap(), miss);
    EXPECT_EQ(wrap(), Lines{"INFO Cached: up to date"});
    if (!c.want.empty()) {
      ProcessResult r = RunProcess({"docker", "run", "--rm", "--network", "none", image_, "sh",
                                    "-c", "cd /app && stat -c '%u %g %n' a tool"});
      EXPECT_EQ(r.out, c.want) << r.err;
    }
  }
}

// An uncached step before the build writes dist/, where the install puts
// its outputs later: the build reads what it wrote, so a change to what it
// writes makes the build run again.
TEST_F(CacheToolTest, WhatAnUncachedStepWritesBeforeTheBuildIsAnInput) {
  Dir("gen");
  Dir("conf");
  Write("conf/settings", "one\n");
  Write("gen/qbkfile.lua", R"(
    local image = ')" + TestImage() +
                               R"('
    qbk.task('gen').using(image).withHostConfig{ binds = { './:/source', ')" +
                               Path("conf") + R"(:/conf' } }
      .run('sh', '-c', 'mkdir -p dist && cp /conf/settings dist/settings')
    qbk.task('build').using(image).withCache{ outputs = { 'out' } }
      .run('sh', '-c', 'cat dist/settings > out && echo built')
    qbk.task('install').using(image).withCache{ outputs = { 'dist' } }
      .run('sh', '-c', 'cp out dist/app && echo installed')
    qbk.task('release').runTask('gen').runTask('build').runTask('install')
  )");
  options_.cwd = Path("gen");
  for (const char* settings : {"one\n", "two\n"}) {
    Write("conf/settings", settings);
    ProcessResult r = Run({"-v", "2", "release"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Only(LogLines(r.err), {"SOUT built"}), Lines{"SOUT built"}) << settings;
    EXPECT_EQ(ReadFile(Path("gen/out")), settings);
  }
}

// Sharing turned on after the cache was filled: each step that hits
// locally finds its entry missing in the registry and sends it there, once;
// a fresh copy then restores from the registry alone.
TEST_F(CacheToolTest, ARegistryNewToTheEntriesIsSeeded) {
  RegistryEnv registry;
  QBK_REQUIRE(registry.Load(), "QBK_TEST_REGISTRY is not set");
  options_.set["QUILLBECK_AUTH"] = registry.Uri(registry.password);
  const std::string shared = registry.address + "/quillbeck-test/seeded-" + randomIdentifier();
  Release("proj");  // the local store only
  auto sent = [&](const std::string& dir) {
    options_.cwd = Path(dir);
    ProcessResult r = Run({"-v", "2", "--cache", shared, "release"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Lines said = Only(LogLines(r.err), {"DEBU Cache: sent", "INFO Cached", "WARN"});
    for (std::string& line : said) {
      // The keys differ from run to run of the test.
      const size_t at = line.find("sent [");
      if (at != std::string::npos) line = line.substr(0, at + 6) + "KEY" + line.substr(at + 70);
    }
    return said;
  };
  const std::string to = "DEBU Cache: sent [KEY] to [" + shared + "]";
  EXPECT_EQ(sent("proj"), (Lines{"INFO Cached: up to date", to, "INFO Cached: up to date", to,
                                 "INFO Cached: up to date", to}));
  EXPECT_EQ(sent("proj"), (Lines{"INFO Cached: up to date", "INFO Cached: up to date",
                                 "INFO Cached: up to date"}));
  MakeProject("copy");
  options_.set["XDG_CACHE_HOME"] = Path("empty-cache");
  // The dry run asks the registry too, and says what the run then does.
  options_.cwd = Path("copy");
  ProcessResult dry = Run({"-n", "--cache", shared, "release"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  Lines verdicts;
  std::istringstream plan(dry.out);
  for (std::string line; std::getline(plan, line);) {
    const size_t at = line.rfind(" (");
    if (at != std::string::npos) verdicts.push_back(line.substr(at + 1));
  }
  EXPECT_EQ(verdicts, (Lines{"(cached: would be restored from the shared cache [" + shared + "])",
                             "(may run: an earlier step runs)", "(may run: an earlier step runs)"}))
      << dry.out;
  const std::string image_id =
      Trimmed(RunProcess({"docker", "image", "inspect", "-f", "{{.Id}}", image_ + ":latest"}).out);
  EXPECT_EQ(sent("copy"), (Lines{"INFO Cached: restored from the shared cache [" + shared + "]",
                                 "INFO Cached: restored from the shared cache [" + shared + "]",
                                 "INFO Cached: the image [" + image_id.substr(0, 19) +
                                     "] from the shared cache [" + shared + "]"}));
  EXPECT_EQ(ReadFile(Path("copy/dist/app")), ReadFile(Path("proj/dist/app")));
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
