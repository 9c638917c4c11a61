// Cached run steps against the in-memory engine, in a real working
// directory and store: what must make a step run again, what must not, and
// the outputs a restore makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "cache/sha256.h"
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

// The step of every case: the image, a word of its command, a variable,
// its expectation, a bind and its outputs come from VAR.
constexpr char kScript[] = R"(
  qbk.task('t').using(VAR.IMG)
    .withCache{ outputs = { VAR.OUT } }
    .withConfig{ env = { 'A=' .. VAR.A } }
    .withHostConfig{ binds = { './:/source', VAR.BIND } }
    .withExpectation{ code = 0, stdout = VAR.PAT }
    .run('make', VAR.WORD)
)";

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes other content into `path`, then what it held, as a new file
// renamed over it.
void ChangeAndBack(const std::string& path) {
  const std::string held = Read(path);
  Write(path, "other");
  Write(path + ".new", held);
  fs::rename(path + ".new", path);
}

// The script of a step whose one input is `input`.
std::string WithInput(const std::string& input) {
  return R"(
    qbk.task('t').using('img').withCache{ outputs = { 'dist' }, inputs = { ')" +
         input + R"(' } }.run('make')
  )";
}

class RunCacheTest : public ::testing::Test {
 public:  // the cases' changes reach in
  void SetUp() override {
    engine_.images.insert("img:latest");
    engine_.images.insert("other:latest");
    // The container "builds": dist/out from src/a.c, and an object in the
    // tree it did not declare.
    engine_.behaviour = [this](const Config&) {
      Write(work_ + "/dist/out", "built from " + Read(work_ + "/src/a.c"));
      Write(work_ + "/obj/a.o", "object");
      return FakeEngine::Run{{{1, "built\n"}}, 0};
    };
    Write(work_ + "/src/a.c", "int main() {}\n");
    Write(work_ + "/README", "read me\n");
  }

  // Runs task t in `work` with the variables `vars` over the defaults;
  // returns how many containers it made, the cache's lines in *lines.
  int Run(const std::string& work, std::map<std::string, std::string> vars, Lines* lines) {
    std::map<std::string, std::string> values = {{"IMG", "img"},   {"OUT", "dist"},
                                                 {"A", "1"},       {"BIND", "./src:/src"},
                                                 {"PAT", "built"}, {"WORD", "all"}};
    for (auto& [k, v] : vars) values[k] = v;
    StepContext context = ContextFor(&engine_, work, &env_);
    context.cache = &store_;
    context.storage = &storage_;
    context.explain_cache = explain_;
    Runtime runtime(StepKinds(), values, std::move(context), &env_);
    EXPECT_TRUE(runtime.RunString(kScript).ok());
    const size_t before = engine_.containers.size();
    LogCapture log;
    Status s = runtime.RunTask("t");
    EXPECT_TRUE(s.ok()) << s.message();
    lines->clear();
    for (const std::string& line : log.lines()) {
      if (line.find("Cache") != std::string::npos) lines->push_back(line);
    }
    return static_cast<int>(engine_.containers.size() - before);
  }

  // Runs the tasks `ids` of `script` in order, with the variables `vars`,
  // planned as a run of the command line plans them; returns the first
  // word of the command of each container made, in order, and the cache's
  // lines in *lines when it is not null.
  std::vector<std::string> Ran(const std::string& script, const std::vector<std::string>& ids,
                               std::map<std::string, std::string> vars = {},
                               Lines* lines = nullptr) {
    std::set<std::string> known;
    for (const auto& [id, c] : engine_.containers) known.insert(id);
    StepContext context = ContextFor(&engine_, work_, &env_);
    context.cache = &store_;
    context.storage = &storage_;
    Runtime runtime(StepKinds(), std::move(vars), std::move(context), &env_);
    EXPECT_TRUE(runtime.RunString(script).ok());
    runtime.PlanRun(ids);
    LogCapture log(lines == nullptr ? 0 : -3);
    for (const std::string& id : ids) {
      const Status s = runtime.RunTask(id);
      EXPECT_TRUE(s.ok()) << s.message();
    }
    if (lines != nullptr) {
      lines->clear();
      for (const std::string& line : log.lines()) {
        if (line.find("Cache") != std::string::npos) lines->push_back(line);
      }
    }
    std::vector<std::pair<unsigned long long, std::string>> made;
    for (const auto& [id, c] : engine_.containers) {
      if (known.count(id) == 0)
        made.emplace_back(std::stoull(id, nullptr, 16), c.config.Cmd->at(0));
    }
    std::sort(made.begin(), made.end());
    std::vector<std::string> ran;
    for (const auto& m : made) ran.push_back(m.second);
    return ran;
  }

  // A runtime of `script` in the working directory, its run of `task`
  // planned.
  std::unique_ptr<Runtime> Planned(const std::string& script, const std::string& task) {
    StepContext context = ContextFor(&engine_, work_, &env_);
    context.cache = &store_;
    context.storage = &storage_;
    auto r = std::make_unique<Runtime>(StepKinds(), std::map<std::string, std::string>{},
                                       std::move(context), &env_);
    EXPECT_TRUE(r->RunString(script).ok());
    r->PlanRun({task});
    return r;
  }

  // An empty store and a working directory holding only src/a.c.
  void FreshTree() {
    fs::remove_all(work_);
    fs::remove_all(dir_.path() + "/store");
    Write(work_ + "/src/a.c", "int main() {}\n");
  }

  ScopedTempDir dir_{"cache"};
  const std::string work_ = dir_.path() + "/work";
  const std::string copy_ = dir_.path() + "/copy";
  CacheStore store_{dir_.path() + "/store", CacheStore::kDefaultLimitBytes};
  FakeEnv env_{{{"HOME", "/nonexistent"}}};
  FakeEngine engine_;
  TieredStorage storage_{&store_, &engine_};
  bool explain_ = false;  // --explain-cache
};

TEST_F(RunCacheTest, WhatMakesTheStepRunAgainAndWhatDoesNot) {
  struct Case {
    const char* name;
    std::function<void(RunCacheTest*)> change;
    std::map<std::string, std::string> vars;  // of the second run
    int runs;                                 // containers the second run makes
    Lines lines;
  } cases[] = {
      {"nothing", nullptr, {}, 0, {"INFO Cached: up to date"}},
      {"a file's content",
       [](RunCacheTest* t) { Write(t->work_ + "/src/a.c", "int main() { return 1; }\n"); },
       {},
       1,
       {"DEBU Cache miss: the input [src/a.c] changed"}},
      {"a file's mode",
       [](RunCacheTest* t) { chmod((t->work_ + "/src/a.c").c_str(), 0755); },
       {},
       1,
       {"DEBU Cache miss: the input [src/a.c] changed"}},
      {"a new file",
       [](RunCacheTest* t) { Write(t->work_ + "/src/b.c", ""); },
       {},
       1,
       {"DEBU Cache miss: the input [src/b.c] is new"}},
      {"a removed file",
       [](RunCacheTest* t) { unlink((t->work_ + "/README").c_str()); },
       {},
       1,
       {"DEBU Cache miss: the input [README] was removed"}},
      {"a renamed file",
       [](RunCacheTest* t) { fs::rename(t->work_ + "/README", t->work_ + "/README.md"); },
       {},
       1,
       {"DEBU Cache miss: the input [README] was removed"}},
      {"the image behind the name",
       [](RunCacheTest* t) { t->engine_.image_ids["img:latest"] = "sha256:0123456789abcdef"; },
       {},
       1,
       {"DEBU Cache miss: the image [img] is now [sha256:0123456789ab]"}},
      {"a command word", nullptr, {{"WORD", "check"}}, 1, {"DEBU Cache miss: the command changed"}},
      {"an environment value",
       nullptr,
       {{"A", "2"}},
       1,
       {"DEBU Cache miss: the setting [Config.Env] changed"}},
      {"the expectation",
       nullptr,
       {{"PAT", "bui"}},
       1,
       {"DEBU Cache miss: the expectation changed"}},
      {"a bind",
       nullptr,
       {{"BIND", "./src:/other"}},
       1,
       {"DEBU Cache miss: the setting [HostConfig.Binds] changed"}},
      {"the outputs", nullptr, {{"OUT", "dist/out"}}, 1, {"DEBU Cache miss: the outputs changed"}},
      {"a file's owner",
       [](RunCacheTest* t) {
         ASSERT_EQ(chown((t->work_ + "/src/a.c").c_str(), 1234, 4321), 0) << "needs root";
       },
       {},
       1,
       {"DEBU Cache miss: the input [src/a.c] changed"}},
      {"an extended attribute",
       [](RunCacheTest* t) {
         ASSERT_EQ(setxattr((t->work_ + "/src/a.c").c_str(), "user.cap", "x", 1, 0), 0);
       },
       {},
       1,
       {"DEBU Cache miss: the input [src/a.c] changed"}},
      {"a file's time only",
       [](RunCacheTest* t) {
         fs::last_write_time(t->work_ + "/src/a.c",
                             fs::file_time_type::clock::now() - std::chrono::hours(24));
       },
       {},
       0,
       {"INFO Cached: up to date"}},
      {"a later write to an output",
       [](RunCacheTest* t) { Write(t->work_ + "/dist/out", "changed by hand"); },
       {},
       0,
       {"INFO Cached: restored from the local cache",
        "DEBU Cache: restored, since [dist/out] is not as the step left it"}},
      {"an output removed by hand",
       [](RunCacheTest* t) { fs::remove_all(t->work_ + "/dist"); },
       {},
       0,
       {"INFO Cached: restored from the local cache",
        "DEBU Cache: restored, since [dist] is not as the step left it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ + "/dist");
    fs::remove_all(work_ + "/obj");
    fs::remove_all(dir_.path() + "/store");
    engine_.image_ids.clear();
    Write(work_ + "/src/a.c", "int main() {}\n");
    chmod((work_ + "/src/a.c").c_str(), 0644);
    ASSERT_EQ(chown((work_ + "/src/a.c").c_str(), getuid(), getgid()), 0);
    removexattr((work_ + "/src/a.c").c_str(), "user.cap");
    fs::remove(work_ + "/src/b.c");
    fs::remove(work_ + "/README.md");
    Write(work_ + "/README", "read me\n");
    Lines lines;
    EXPECT_EQ(Run(work_, {}, &lines), 1);
    EXPECT_EQ(lines,
              Lines{"DEBU Cache miss: no earlier run of this step in this working directory"});
    if (c.change) c.change(this);
    EXPECT_EQ(Run(work_, c.vars, &lines), c.runs);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(Read(work_ + "/dist/out"), "built from " + Read(work_ + "/src/a.c"));
  }
}

// --explain-cache shows every input of the key, the same in a fresh copy
// of the tree, an environment's values never in the clear.
TEST_F(RunCacheTest, TheKeysInputsAreExplainedTheSameInAFreshCopy) {
  explain_ = true;
  Lines lines;
  ASSERT_EQ(Run(work_, {{"A", "supersecret"}}, &lines), 1);
  fs::create_directories(copy_);
  fs::copy(work_ + "/src", copy_ + "/src", fs::copy_options::recursive);
  fs::copy(work_ + "/README", copy_ + "/README");
  Lines explained;
  for (const std::string& line : lines) {
    if (line.rfind("INFO Cache key: ", 0) == 0) explained.push_back(line);
    EXPECT_EQ(line.find("supersecret"), std::string::npos) << line;
  }
  ASSERT_GE(explained.size(), 4u);
  EXPECT_EQ(explained[0], "INFO Cache key: kind: run");
  EXPECT_EQ(explained[1], "INFO Cache key: image: sha256:img:latest");
  EXPECT_NE(std::find(explained.begin(), explained.end(),
                      "INFO Cache key: input src/a.c: f 644 " + Sha256Hex("int main() {}\n") + " " +
                          std::to_string(getuid()) + ":" + std::to_string(getgid())),
            explained.end());
  EXPECT_EQ(explained.back().rfind("INFO Cache key: = ", 0), 0u);

  Lines again;
  ASSERT_EQ(Run(copy_, {{"A", "supersecret"}}, &again), 0);  // restored
  Lines copy_explained;
  for (const std::string& line : again) {
    if (line.rfind("INFO Cache key: ", 0) == 0) copy_explained.push_back(line);
  }
  EXPECT_EQ(copy_explained, explained);
}

// A state an earlier version recorded, whose keys were made otherwise, is
// why the step runs, not a change it did not see.
TEST_F(RunCacheTest, AStateOfAnEarlierVersionIsSaidSo) {
  Lines lines;
  ASSERT_EQ(Run(work_, {}, &lines), 1);
  // None at first; "2" made the digests of big files whole.
  for (const char* earlier : {"", ",\"format\":\"2\""}) {
    SCOPED_TRACE(earlier);
    for (const auto& e : fs::directory_iterator(dir_.path() + "/store/state")) {
      std::string text = Read(e.path());
      const std::string now = std::string(",\"format\":\"") + kStateFormat + "\"";
      const size_t at = text.find(now);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, now.size(), earlier);
      std::ofstream(e.path()) << text;
    }
    fs::remove_all(dir_.path() + "/store/entries");
    EXPECT_EQ(Run(work_, {}, &lines), 1);
    EXPECT_EQ(lines, Lines{"DEBU Cache miss: its last run here was recorded by an earlier version, "
                           "whose keys differ"});
  }
}

// A copy of the tree as the step found it is restored, the outputs
// exactly as the step made them; run again there, it is up to date.
TEST_F(RunCacheTest, AFreshCopyIsRestoredByteForByte) {
  Lines lines;
  ASSERT_EQ(Run(work_, {}, &lines), 1);
  fs::copy(work_, copy_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  mkdir((work_ + "/dist/sub").c_str(), 0750);
  Write(work_ + "/dist/sub/x", std::string("\0\x01\xff", 3));
  chmod((work_ + "/dist/sub/x").c_str(), 04755);
  symlink("../out", (work_ + "/dist/sub/link").c_str());
  ASSERT_EQ(Run(work_, {{"WORD", "again"}}, &lines), 1);  // records what dist holds now

  // In the copy, dist holds something else that must go.
  Write(copy_ + "/dist/stale", "stale");
  ASSERT_EQ(Run(copy_, {{"WORD", "again"}}, &lines), 0);
  EXPECT_EQ(lines, (Lines{"INFO Cached: restored from the local cache",
                          "DEBU Cache: restored, since no earlier run of this step in this "
                          "working directory"}));
  EXPECT_EQ(Read(copy_ + "/dist/out"), Read(work_ + "/dist/out"));
  EXPECT_EQ(Read(copy_ + "/dist/sub/x"), std::string("\0\x01\xff", 3));
  EXPECT_EQ(fs::read_symlink(copy_ + "/dist/sub/link"), "../out");
  EXPECT_FALSE(fs::exists(copy_ + "/dist/stale"));
  struct stat st;
  ASSERT_EQ(stat((copy_ + "/dist/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat((copy_ + "/dist/sub/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // never a setuid bit from an entry
  EXPECT_EQ(Run(copy_, {{"WORD", "again"}}, &lines), 0);
  EXPECT_EQ(lines, Lines{"INFO Cached: up to date"});
  // No folder of the restore is left behind.
  for (const auto& e : fs::directory_iterator(copy_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".quillbeck-restore-", 0), std::string::npos);
  }
}

// Declared inputs narrow the key, but the step's other binds stay in it:
// a change behind a bind makes the step run.
TEST_F(RunCacheTest, BindSourcesAreInputsOfANarrowedKey) {
  Write(work_ + "/tools/gen", "v1");
  const std::string script = R"(
    qbk.task('t').using('img').withCache{ outputs = { 'dist' }, inputs = { 'src' } }
      .withHostConfig{ binds = { './:/source', './tools:/tools' } }.run('make')
  )";
  auto run = [&] {
    StepContext context = ContextFor(&engine_, work_, &env_);
    context.cache = &store_;
    context.storage = &storage_;
    Runtime runtime(StepKinds(), {}, std::move(context), &env_);
    EXPECT_TRUE(runtime.RunString(script).ok());
    const size_t before = engine_.containers.size();
    LogCapture quiet(0);
    EXPECT_TRUE(runtime.RunTask("t").ok());
    return engine_.containers.size() - before;
  };
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(run(), 0u);
  Write(work_ + "/README", "not an input");
  EXPECT_EQ(run(), 0u);
  Write(work_ + "/tools/gen", "v2");
  EXPECT_EQ(run(), 1u);
}

// What is left out of the key, given, changed or taken away, is the reason
// the step runs again.
TEST_F(RunCacheTest, WhatIsLeftOutIsAReasonToRun) {
  const std::string script = R"(
    qbk.task('t').using('img')
      .withCache{ outputs = { 'dist' }, exclude = VAR.X ~= '' and { VAR.X } or nil }.run('make')
  )";
  struct Case {
    const char* first;
    const char* then;
  } cases[] = {{"", "obj"}, {"obj", "*.log"}, {"obj", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.then);
    fs::remove_all(dir_.path() + "/store");  // no entry to restore
    Lines lines;
    Ran(script, {"t"}, {{"X", c.first}});
    EXPECT_EQ(Ran(script, {"t"}, {{"X", c.then}}, &lines), std::vector<std::string>{"make"});
    EXPECT_EQ(lines, Lines{"DEBU Cache miss: what is left out changed"});
  }
}

// A build, a test and an install, each cached with the whole working
// directory as its inputs: what the install makes later in the run is not
// an input of the build or the test, so the second run does nothing; what
// the build made before is an input of the install. What `exclude` names is
// no input either.
TEST_F(RunCacheTest, APipelineIsUpToDateOnItsSecondRun) {
  const std::string script = R"(
    qbk.task('release').runTask('build').runTask('test').runTask('install')
    qbk.task('build').using('img').withCache{ outputs = { 'build' }, exclude = { '*.log' } }
      .run('make')
    qbk.task('test').using('img').withCache().run('test')
    qbk.task('install').using('img').withCache{ outputs = { 'dist' } }.run('install')
  )";
  engine_.behaviour = [this](const Config& config) {
    const std::string word = config.Cmd ? config.Cmd->at(0) : "";
    if (word == "make") Write(work_ + "/build/bin", "built from " + Read(work_ + "/src/a.c"));
    if (word == "test") Write(work_ + "/test.log", "tested " + Read(work_ + "/build/bin"));
    if (word == "install") Write(work_ + "/dist/bin", Read(work_ + "/build/bin"));
    return FakeEngine::Run{{}, 0};
  };
  auto run = [&](const std::vector<std::string>& ids) { return Ran(script, ids); };
  using Ran = std::vector<std::string>;
  EXPECT_EQ(run({"release"}), (Ran{"make", "test", "install"}));
  EXPECT_EQ(run({"release"}), Ran{});
  EXPECT_EQ(run({"build", "test", "install"}), Ran{});
  Write(work_ + "/notes.log", "left out");
  // The build's key leaves it out; the test's and the install's read it.
  EXPECT_EQ(run({"release"}), (Ran{"test", "install"}));
  Write(work_ + "/src/a.c", "int main() { return 2; }\n");
  EXPECT_EQ(run({"release"}), (Ran{"make", "test", "install"}));
  EXPECT_EQ(Read(work_ + "/dist/bin"), "built from int main() { return 2; }\n");
  // The install alone: nothing comes after it, and its key reads the build.
  Write(work_ + "/build/bin", "by hand");
  EXPECT_EQ(run({"install"}), (Ran{"install"}));
}

// What a step that comes before writes where a later cached step puts its
// outputs is an input: an uncached step or a hook may write anything, so
// the whole tree stays in the key of the steps after it, and so it does
// once a hook has added steps the plan did not know. The build then runs
// again when what was written there changed.
TEST_F(RunCacheTest, WhatAnEarlierStepWritesIsAnInput) {
  // The build and the install, after a task that writes dist/settings from
  // VAR.S.
  const std::string in_order =
      "qbk.task('release').runTask('gen').runTask('build').runTask('install')\n";
  const std::string tail = R"(
    qbk.task('build').using('img').withCache{ outputs = { 'out' } }.run('make')
    qbk.task('install').using('img').withCache{ outputs = { 'dist' } }.run('install')
  )";
  const std::string gen = "using('img').withConfig{ env = { 'S=' .. VAR.S } }.run('gen')";
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"an uncached run step", in_order + "qbk.task('gen')." + gen + tail},
      {"a hook",
       in_order +
           "qbk.task('gen').hook(function() os.execute('mkdir -p ' .. VAR.DIR .. '/dist'); "
           "local f = require('io').open(VAR.DIR .. '/dist/settings', 'w'); f:write(VAR.S); "
           "f:close() end)" +
           tail},
      {"an uncached step in the task of the build",
       in_order + "qbk.task('gen')\nqbk.task('build')." + gen + tail},
      // The build runs again after the install, by a step the hook adds.
      {"a step a hook adds",
       "qbk.task('release').runTask('build').runTask('hook').runTask('install')\n"
       "qbk.task('hook').hook(function() qbk.task('install').runTask('build') end)\n"
       "qbk.task('install').using('img').withConfig{ env = { 'S=' .. VAR.S } }\n"
       "  .withCache{ outputs = { 'dist' } }.run('gen')\n"
       "qbk.task('build').using('img').withCache{ outputs = { 'out' } }.run('make')\n"},
  };
  engine_.behaviour = [this](const Config& config) {
    const std::string word = config.Cmd ? config.Cmd->at(0) : "";
    if (word == "gen") Write(work_ + "/dist/settings", config.Env.at(0).substr(2));
    if (word == "make") Write(work_ + "/out", "built with " + Read(work_ + "/dist/settings"));
    if (word == "install") Write(work_ + "/dist/bin", Read(work_ + "/out"));
    return FakeEngine::Run{{}, 0};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    Write(work_ + "/src/a.c", "int main() {}\n");
    for (const char* setting : {"one", "two"}) {
      Ran(c.script, {"release"}, {{"S", setting}, {"DIR", work_}});
      EXPECT_EQ(Read(work_ + "/out"), std::string("built with ") + setting);
    }
  }
}

// What a dry run says of each step agrees with what the run then does on
// the same tree: judged against the tree as the steps before will leave
// it, a step after one that runs or is restored "may run".
TEST_F(RunCacheTest, TheDryRunAgreesWithTheRun) {
  const char* pipeline = R"(
    qbk.task('release').runTask('build').runTask('test').runTask('install')
    qbk.task('build').using('img').withCache{ outputs = { 'build' } }.run('make')
    qbk.task('test').using('img').withCache{ inputs = { 'build' } }.run('test')
    qbk.task('install').using('img').withCache{ outputs = { 'dist' } }.run('install')
  )";
  // Two steps whose outputs nest: a restore of the one changes the other's.
  const std::string nested = R"(
    qbk.task('release').runTask('a').runTask('b')
    qbk.task('a').using('img').withCache{ outputs = { 'OUTER' }, inputs = { 'src' } }.run('a')
    qbk.task('b').using('img').withCache{ outputs = { 'INNER' }, inputs = { 'src' } }.run('b')
  )";
  auto nest = [&](const char* a, const char* b) {
    std::string s = nested;
    s.replace(s.find("OUTER"), 5, a);
    s.replace(s.find("INNER"), 5, b);
    return s;
  };
  const std::string inner_first = nest("dist/v1", "dist");
  const std::string outer_first = nest("dist", "dist/v1");
  const std::string* script = nullptr;
  engine_.behaviour = [this](const Config& config) {
    const std::string word = config.Cmd ? config.Cmd->at(0) : "";
    if (word == "make") Write(work_ + "/build/bin", "built from " + Read(work_ + "/src/a.c"));
    if (word == "install") Write(work_ + "/dist/bin", Read(work_ + "/build/bin"));
    if (word == "a") Write(work_ + "/dist/v1/a", Read(work_ + "/src/a.c"));
    if (word == "b") Write(work_ + "/dist/v1/b", Read(work_ + "/src/a.c"));
    return FakeEngine::Run{{}, 0};
  };
  auto runtime = [&] {
    StepContext context = ContextFor(&engine_, work_, &env_);
    context.cache = &store_;
    context.storage = &storage_;
    auto r = std::make_unique<Runtime>(StepKinds(), std::map<std::string, std::string>{},
                                       std::move(context), &env_);
    EXPECT_TRUE(r->RunString(*script).ok());
    r->PlanRun({"release"});
    return r;
  };
  // What the dry run says of each step: "up to date", "restored", "ran"
  // or "may run".
  auto predict = [&] {
    auto r = runtime();
    std::string plan;
    EXPECT_TRUE(r->DryRun("release", &plan).ok());
    std::vector<std::string> said;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("(cached: up to date)") != std::string::npos) said.push_back("up to date");
      if (line.find("(cached: would be restored)") != std::string::npos) said.push_back("restored");
      if (line.find("(runs: ") != std::string::npos) said.push_back("ran");
      if (line.find("(may run: an earlier step runs)") != std::string::npos)
        said.push_back("may run");
    }
    return said;
  };
  // What the run did with each step.
  auto outcome = [&] {
    auto r = runtime();
    LogCapture log;
    EXPECT_TRUE(r->RunTask("release").ok());
    std::vector<std::string> did;
    for (const std::string& line : log.lines()) {
      if (line.rfind("STEP Run image", 0) == 0) did.push_back("ran");
      if (line == "INFO Cached: up to date") did.back() = "up to date";
      if (line == "INFO Cached: restored from the local cache") did.back() = "restored";
    }
    return did;
  };
  const std::string pipeline_script = pipeline;
  struct Case {
    const char* name;
    const std::string* script;
    std::function<void(RunCacheTest*)> change;
    std::vector<std::string> said;
  } cases[] = {
      {"nothing", &pipeline_script, nullptr, {"up to date", "up to date", "up to date"}},
      {"a build output by hand",
       &pipeline_script,
       [](RunCacheTest* t) { Write(t->work_ + "/build/bin", "by hand"); },
       {"restored", "may run", "may run"}},
      {"a source",
       &pipeline_script,
       [](RunCacheTest* t) { Write(t->work_ + "/src/a.c", "int b;\n"); },
       {"ran", "may run", "may run"}},
      {"an install output by hand",
       &pipeline_script,
       [](RunCacheTest* t) { Write(t->work_ + "/dist/bin", "by hand"); },
       {"up to date", "up to date", "restored"}},
      // The restore of dist/v1 puts back what is in the outputs of b.
      {"an output within a later step's",
       &inner_first,
       [](RunCacheTest* t) { Write(t->work_ + "/dist/v1/a", "by hand"); },
       {"restored", "may run"}},
      // The restore of dist puts back what the outputs of b held.
      {"an output around a later step's",
       &outer_first,
       [](RunCacheTest* t) { Write(t->work_ + "/dist/v1/b", "by hand"); },
       {"restored", "may run"}},
  };
  Lines lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    {
      auto r = runtime();
      LogCapture quiet(0);
      ASSERT_TRUE(r->RunTask("release").ok());
    }
    if (c.change) c.change(this);
    const std::vector<std::string> said = predict();
    EXPECT_EQ(said, c.said);
    const std::vector<std::string> did = outcome();
    ASSERT_EQ(did.size(), said.size());
    for (size_t i = 0; i < said.size(); ++i) {
      if (said[i] != "may run") {
        EXPECT_EQ(did[i], said[i]) << i;
      }
    }
  }
}

// A failed step records nothing; against an engine reached over TCP, whose
// host holds the working directory, the cache is off and says so.
TEST_F(RunCacheTest, FailuresAndRemoteEnginesAreNeverCached) {
  // The step's script on `engine`, its output expected to hold `pattern`.
  auto runtime_on = [&](EngineClient* engine, const std::string& pattern) {
    StepContext context = ContextFor(engine, work_, &env_);
    context.cache = &store_;
    context.storage = &storage_;
    auto runtime =
        std::make_unique<Runtime>(StepKinds(),
                                  std::map<std::string, std::string>{{"IMG", "img"},
                                                                     {"OUT", "dist"},
                                                                     {"BIND", "./src:/src"},
                                                                     {"PAT", pattern},
                                                                     {"A", "1"},
                                                                     {"WORD", "all"}},
                                  std::move(context), &env_);
    EXPECT_TRUE(runtime->RunString(kScript).ok());
    return runtime;
  };
  engine_.behaviour = [](const Config&) { return FakeEngine::Run{{{1, "broken\n"}}, 0}; };
  for (int i = 0; i < 2; ++i) {
    auto runtime = runtime_on(&engine_, "built");
    LogCapture quiet(0);
    EXPECT_FALSE(runtime->RunTask("t").ok());  // the pattern is not met
  }
  EXPECT_EQ(engine_.containers.size(), 2u);
  EXPECT_FALSE(fs::exists(dir_.path() + "/store/entries"));

  FakeEngine remote("tcp://203.0.113.1:2376");
  remote.images.insert("img:latest");
  for (int i = 0; i < 2; ++i) {
    auto runtime = runtime_on(&remote, "");
    LogCapture log(-1);
    EXPECT_TRUE(runtime->RunTask("t").ok());
    EXPECT_EQ(log.lines(), (Lines{"STEP Run image [img] with command [[make all]]",
                                  "INFO Cache off: the engine is reached over TCP, and the "
                                  "working directory is on its host"}));
  }
  EXPECT_EQ(remote.containers.size(), 2u);
}

// Runs `script`'s task t in the working directory; returns how many
// containers it made, the cache's lines and warnings in *lines.
int RunScript(RunCacheTest* t, const std::string& script, Lines* lines,
              const std::map<std::string, std::string>& vars = {}) {
  StepContext context = ContextFor(&t->engine_, t->work_, &t->env_);
  context.cache = &t->store_;
  context.storage = &t->storage_;
  Runtime runtime(StepKinds(), vars, std::move(context), &t->env_);
  EXPECT_TRUE(runtime.RunString(script).ok());
  const size_t before = t->engine_.containers.size();
  LogCapture log;
  Status s = runtime.RunTask("t");
  EXPECT_TRUE(s.ok()) << s.message();
  lines->clear();
  for (const std::string& line : log.lines()) {
    if (line.find("Cache") != std::string::npos || line.rfind("WARN", 0) == 0) {
      lines->push_back(line);
    }
  }
  return static_cast<int>(t->engine_.containers.size() - before);
}

// The warnings of `lines`.
Lines Warnings(const Lines& lines) {
  Lines out;
  for (const std::string& line : lines) {
    if (line.rfind("WARN", 0) == 0) out.push_back(line);
  }
  return out;
}

// What the step read may be the tree as it found it or as it changed: an
// entry that was there and changed or went while it ran, outside its
// outputs, makes it record nothing, and so does one added within declared
// inputs or a bind's source. What it adds to the whole working directory
// is its own.
TEST_F(RunCacheTest, InputsChangedWhileTheStepRanRecordNothing) {
  constexpr char kWhy[] =
      "WARN Cache: the step's result was not recorded, since its inputs changed while it ran: ";
  struct Case {
    const char* name;
    const char* inputs;  // Lua, "" for the default
    std::function<void(RunCacheTest*)> during;
    std::string warning;       // "" when the result is recorded
    bool no_listings = false;  // the store cannot keep them: only the key tells
  } cases[] = {
      {"nothing, declared", "{ 'src' }", nullptr, ""},
      {"nothing, the whole tree", "", nullptr, ""},
      {"a declared input changed", "{ 'src' }",
       [](RunCacheTest* t) { Write(t->work_ + "/src/a.c", "int main() { return 2; }\n"); },
       "the input [src/a.c] changed"},
      {"a file added to the declared inputs", "{ 'src' }",
       [](RunCacheTest* t) { Write(t->work_ + "/src/new.c", ""); }, "the input [src/new.c] is new"},
      {"a file outside the declared inputs", "{ 'src' }",
       [](RunCacheTest* t) { Write(t->work_ + "/README", "other"); }, ""},
      {"a file of the whole tree changed", "",
       [](RunCacheTest* t) { Write(t->work_ + "/README", "other"); }, "the input [README] changed"},
      {"a file of the whole tree removed", "",
       [](RunCacheTest* t) { fs::remove(t->work_ + "/README"); }, "the input [README] was removed"},
      {"a file added to the whole tree", "",
       [](RunCacheTest* t) { Write(t->work_ + "/gen/made.h", "made"); }, ""},
      {"a file added to a bind's source", "",
       [](RunCacheTest* t) { Write(t->work_ + "/src/gen.c", ""); }, "the input [src/gen.c] is new"},
      {"a file written again as it was", "",
       [](RunCacheTest* t) { Write(t->work_ + "/README", "read me\n"); }, ""},
      // Read in between, it held the other content; saved back whole, as
      // editors do, it is a new file of the same size.
      {"a declared input changed and changed back", "{ 'src' }",
       [](RunCacheTest* t) { ChangeAndBack(t->work_ + "/src/a.c"); },
       "the input [src/a.c] changed"},
      {"a bind's file changed and changed back", "",
       [](RunCacheTest* t) { ChangeAndBack(t->work_ + "/src/a.c"); },
       "the input [src/a.c] changed"},
      {"an output written", "{ 'src' }",
       [](RunCacheTest* t) { Write(t->work_ + "/dist/extra", "x"); }, ""},
      {"nothing, no listing kept", "{ 'src' }", nullptr, "", true},
      {"a declared input changed, no listing kept", "{ 'src' }",
       [](RunCacheTest* t) { Write(t->work_ + "/src/a.c", "int main() { return 2; }\n"); },
       "the inputs changed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTree();
    Write(work_ + "/README", "read me\n");
    if (c.no_listings) Write(dir_.path() + "/store/listings", "not a folder");
    const std::string script = std::string(R"(
      qbk.task('t').using('img')
        .withCache{ outputs = { 'dist' }, )") +
                               (*c.inputs ? std::string("inputs = ") + c.inputs : "") + R"( }
        .withHostConfig{ binds = { './:/source', './src:/src' } }.run('make')
    )";
    bool changed = false;
    engine_.behaviour = [&](const Config&) {
      Write(work_ + "/dist/out", "built from " + Read(work_ + "/src/a.c"));
      if (c.during && !changed) c.during(this);
      changed = true;
      return FakeEngine::Run{{{1, "built\n"}}, 0};
    };
    Lines lines;
    EXPECT_EQ(RunScript(this, script, &lines), 1);
    EXPECT_EQ(Warnings(lines), c.warning.empty() ? Lines{} : Lines{kWhy + c.warning});
    // Nothing recorded: the step runs, as the tree now asks; else up to date.
    EXPECT_EQ(RunScript(this, script, &lines), c.warning.empty() ? 0 : 1);
    EXPECT_EQ(Read(work_ + "/dist/out"), "built from " + Read(work_ + "/src/a.c"));
    EXPECT_EQ(RunScript(this, script, &lines), 0);
    EXPECT_EQ(lines, Lines{"INFO Cached: up to date"});
  }
}

// Every spelling of an input means that path; a pattern that matches
// nothing is a warning, each time the key is taken.
TEST_F(RunCacheTest, EverySpellingOfAnInputMeansThatPath) {
  // Only its output: a file it writes again within its inputs ('.') would
  // be a change while it ran.
  engine_.behaviour = [this](const Config&) {
    Write(work_ + "/dist/out", "built from " + Read(work_ + "/src/a.c"));
    return FakeEngine::Run{{{1, "built\n"}}, 0};
  };
  ASSERT_EQ(symlink("src", (work_ + "/code").c_str()), 0);
  struct Case {
    const char* input;
    int runs;  // after src/a.c changed
    Lines warnings;
  } cases[] = {
      {"src", 1, {}},
      {"./src", 1, {}},
      {"src/", 1, {}},
      {"src//a.c", 1, {}},
      {"./src/../src/*.c", 1, {}},
      {".", 1, {}},
      {"./", 1, {}},
      {"code", 1, {}},  // a link to src
      {"code/a.c", 1, {}},
      {"scr", 0, {"WARN Cache: the input [scr] matches nothing"}},
      {"src/*.h", 0, {"WARN Cache: the input [src/*.h] matches nothing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove_all(dir_.path() + "/store");
    Write(work_ + "/src/a.c", "int main() {}\n");
    const std::string script = WithInput(c.input);
    Lines lines;
    EXPECT_EQ(RunScript(this, script, &lines), 1);
    EXPECT_EQ(Warnings(lines), c.warnings);
    Write(work_ + "/src/a.c", "int main() { return 3; }\n");
    EXPECT_EQ(RunScript(this, script, &lines), c.runs);
    EXPECT_EQ(Warnings(lines), c.warnings);
  }
}

// A bind whose source leads out of the working directory through a
// symbolic link is not covered by the key: the cache is off for it, as
// for a bind from outside; one that stays inside is cached.
TEST_F(RunCacheTest, ABindThroughALinkOutOfTheWorkingDirectoryIsNotCached) {
  const std::string outside = dir_.path() + "/outside";
  Write(outside + "/lib.h", "v1");
  ASSERT_EQ(symlink(outside.c_str(), (work_ + "/ext").c_str()), 0);
  ASSERT_EQ(symlink((dir_.path() + "/gone").c_str(), (work_ + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("src", (work_ + "/inner").c_str()), 0);
  ASSERT_EQ(symlink(work_.c_str(), (work_ + "/self").c_str()), 0);
  struct Case {
    const char* bind;
    bool cached;
  } cases[] = {
      {"ext:/ext", false},        {"./ext/sub:/ext", false}, {"dangling/x:/x", false},
      {"inner:/inner", true},     {"self/src:/s", true},     {"not-yet/there:/t", true},
      {"src/../ext:/ext", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    fs::remove_all(dir_.path() + "/store");
    const std::string script = std::string(R"(
      qbk.task('t').using('img').withCache{ outputs = { 'dist' } }
        .withHostConfig{ binds = { './:/source', ')") +
                               c.bind + R"(' } }.run('make')
    )";
    const std::string bind = c.bind;
    const Lines off = {"WARN The step is not cached: the bind [" + bind +
                       "] lies outside the working directory, which its key reads"};
    Lines lines;
    EXPECT_EQ(RunScript(this, script, &lines), 1);
    EXPECT_EQ(Warnings(lines), c.cached ? Lines{} : off);
    Write(outside + "/lib.h", "v2");  // behind the link
    EXPECT_EQ(RunScript(this, script, &lines), c.cached ? 0 : 1);
    EXPECT_EQ(lines, c.cached ? Lines{"INFO Cached: up to date"} : off);
  }
}

// With declared inputs, a bind through a link inside the working directory
// keeps what is behind the link in the key, and the link itself.
TEST_F(RunCacheTest, ABindThroughALinkInsideKeepsWhatIsBehindItInTheKey) {
  ASSERT_EQ(symlink("src", (work_ + "/inner").c_str()), 0);
  const std::string script = R"(
    qbk.task('t').using('img').withCache{ outputs = { 'dist' }, inputs = { 'README' } }
      .withHostConfig{ binds = { './:/source', 'inner/:/inner' } }.run('make')
  )";
  Lines lines;
  EXPECT_EQ(RunScript(this, script, &lines), 1);
  EXPECT_EQ(RunScript(this, script, &lines), 0);
  Write(work_ + "/src/a.c", "int main() { return 4; }\n");
  EXPECT_EQ(RunScript(this, script, &lines), 1);
  EXPECT_EQ(lines, Lines{"DEBU Cache miss: the input [src/a.c] changed"});
  // To a folder the step does not write (it writes obj/a.o again each
  // time, which within a bind's source is a change while it ran).
  Write(work_ + "/lib/x.h", "");
  fs::remove(work_ + "/inner");
  ASSERT_EQ(symlink("lib", (work_ + "/inner").c_str()), 0);
  EXPECT_EQ(RunScript(this, script, &lines), 1);
  EXPECT_EQ(lines, Lines{"DEBU Cache miss: the input [inner] changed"});
}

// With declared inputs, a symbolic link among them names what it leads to
// in the working directory too, as the step reads it through the link, a
// link behind a link as well; a link within the inputs adds nothing.
TEST_F(RunCacheTest, ALinkAmongTheDeclaredInputsNamesWhatIsBehindIt) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::pair<const char*, const char*>> links;  // path, target
    const char* changed;                                     // a file written after the first run
    Lines lines;                                             // of the run after it
  } cases[] = {
      {"a file",
       "src",
       {{"src/cfg", "../data/cfg"}},
       "data/cfg",
       {"DEBU Cache miss: the input [data/cfg] changed"}},
      {"a folder",
       "src",
       {{"src/lib", "../data"}},
       "data/cfg",
       {"DEBU Cache miss: the input [data/cfg] changed"}},
      {"a link behind a link",
       "src",
       {{"src/cfg", "../mid/cfg"}, {"mid/cfg", "../data/cfg"}},
       "data/cfg",
       {"DEBU Cache miss: the input [data/cfg] changed"}},
      {"matched by a pattern",
       "src/*.h",
       {{"src/cfg.h", "../data/cfg"}},
       "data/cfg",
       {"DEBU Cache miss: the input [data/cfg] changed"}},
      {"within the inputs", "src", {{"src/b.c", "a.c"}}, "data/cfg", {"INFO Cached: up to date"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTree();
    Write(work_ + "/data/cfg", "one");
    fs::create_directories(work_ + "/mid");
    for (const auto& [path, target] : c.links) {
      ASSERT_EQ(symlink(target, (work_ + "/" + path).c_str()), 0);
    }
    const std::string script = WithInput(c.input);
    Lines lines;
    EXPECT_EQ(RunScript(this, script, &lines), 1);
    EXPECT_EQ(Warnings(lines), Lines{});
    EXPECT_EQ(RunScript(this, script, &lines), 0);
    Write(work_ + "/" + c.changed, "two");
    EXPECT_EQ(RunScript(this, script, &lines), c.lines[0].rfind("DEBU", 0) == 0 ? 1 : 0);
    EXPECT_EQ(lines, c.lines);
  }
}

// The container is made from the image's name: when the name was moved to
// another image while the step ran, what it made may be the other image's,
// and is recorded under no key. Moved back, the step runs.
TEST_F(RunCacheTest, AnImageMovedWhileTheStepRanRecordsNothing) {
  const std::string script = WithInput("src");
  engine_.image_ids["img:latest"] = "sha256:old";
  engine_.behaviour = [this](const Config&) {
    const std::string id = engine_.image_ids["img:latest"];
    Write(work_ + "/dist/out", "made by " + id);
    return FakeEngine::Run{{}, 0};
  };
  Lines lines;
  EXPECT_EQ(RunScript(this, script, &lines), 1);
  EXPECT_EQ(RunScript(this, script, &lines), 0);
  fs::remove_all(dir_.path() + "/store");
  auto made = engine_.behaviour;
  engine_.behaviour = [&](const Config& config) {
    engine_.image_ids["img:latest"] = "sha256:new";  // a pull elsewhere
    return made(config);
  };
  EXPECT_EQ(RunScript(this, script, &lines), 1);
  EXPECT_EQ(Warnings(lines), Lines{"WARN Cache: the step's result was not recorded, since the "
                                   "image [img] changed while it ran"});
  engine_.behaviour = made;
  engine_.image_ids["img:latest"] = "sha256:old";
  EXPECT_EQ(RunScript(this, script, &lines), 1);
  EXPECT_EQ(Read(work_ + "/dist/out"), "made by sha256:old");
}

// An output that is a symbolic link to a folder that is not among the
// outputs holds what the step wrote through it there, which the entry would
// not: nothing is recorded. A link to another output is recorded.
TEST_F(RunCacheTest, AnOutputLinkedOutsideTheOutputsIsNotRecorded) {
  struct Case {
    const char* outputs;
    Lines warnings;
    int runs;  // the next run, once out/x is gone
  } cases[] = {
      {"'out'",
       {"WARN Cache: the step's result was not recorded, since its output [out] is a symbolic "
        "link to [real], which is not among its outputs"},
       1},
      {"'out', 'real'", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs);
    FreshTree();
    fs::create_directories(work_ + "/real");
    ASSERT_EQ(symlink("real", (work_ + "/out").c_str()), 0);
    engine_.behaviour = [this](const Config&) {
      Write(work_ + "/out/x", "made");
      return FakeEngine::Run{{}, 0};
    };
    const std::string script = std::string(R"(
      qbk.task('t').using('img').withCache{ outputs = { )") +
                               c.outputs + R"( } }.run('make')
    )";
    Lines lines;
    EXPECT_EQ(RunScript(this, script, &lines), 1);
    EXPECT_EQ(Warnings(lines), c.warnings);
    fs::remove(work_ + "/real/x");
    EXPECT_EQ(RunScript(this, script, &lines), c.runs);
    EXPECT_EQ(Read(work_ + "/out/x"), "made");
  }
}

// The dry run knows what a link among the declared inputs leads to: a step
// that reads through one what an earlier step's restore makes may run.
TEST_F(RunCacheTest, TheDryRunFollowsALinkAmongTheInputs) {
  const std::string script = R"(
    qbk.task('release').runTask('build').runTask('use')
    qbk.task('build').using('img').withCache{ outputs = { 'build' } }.run('make')
    qbk.task('use').using('img').withCache{ inputs = { 'src' } }.run('use')
  )";
  ASSERT_EQ(symlink("../build/out", (work_ + "/src/out").c_str()), 0);
  engine_.behaviour = [this](const Config& config) {
    if (config.Cmd && config.Cmd->at(0) == "make") {
      Write(work_ + "/build/out", Read(work_ + "/src/a.c"));
    }
    return FakeEngine::Run{{}, 0};
  };
  auto runtime = [&] { return Planned(script, "release"); };
  {
    LogCapture quiet(0);
    ASSERT_TRUE(runtime()->RunTask("release").ok());
  }
  Write(work_ + "/build/out", "by hand");  // the build's restore makes it again
  std::string plan;
  ASSERT_TRUE(runtime()->DryRun("release", &plan).ok());
  EXPECT_NE(plan.find("[[use]] (may run: an earlier step runs)"), std::string::npos) << plan;
}

// The store keeps no value of a step's settings, only their digests, and
// still names the setting that changed; its folders and files are its
// owner's only, whatever the umask.
TEST_F(RunCacheTest, TheStoreKeepsNoValueAndIsItsOwnersOnly) {
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    const std::string store = dir_.path() + "/store";
    fs::remove_all(store);
    fs::create_directories(store);
    chmod(store.c_str(), 0755);  // as an older version made it
    const mode_t was = umask(mask);
    Lines lines;
    EXPECT_EQ(Run(work_, {{"A", "supersecret"}}, &lines), 1);
    EXPECT_EQ(Run(work_, {{"A", "other"}}, &lines), 1);
    EXPECT_EQ(lines, Lines{"DEBU Cache miss: the setting [Config.Env] changed"});
    umask(was);
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      struct stat st;
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
        continue;
      }
      ++files;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
      EXPECT_EQ(Read(e.path()).find("secret"), std::string::npos) << e.path();
      EXPECT_EQ(Read(e.path()).find("other"), std::string::npos) << e.path();
    }
    EXPECT_GT(files, 0);
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// For each state of the tree, the dry run's verdict is what the run then
// does, and what the step's report tells, reason and all: one decision
// makes the three.
TEST_F(RunCacheTest, TheDryRunsVerdictIsWhatTheRunDoesAndReports) {
  constexpr char kOne[] = R"(
    qbk.task('t').using('img').withCache{ outputs = { 'dist' } }.run('make', VAR.WORD)
  )";
  // A runtime of kOne whose command's second word is `word`.
  auto runtime = [&](const std::string& word, bool no_cache) {
    StepContext context = ContextFor(&engine_, work_, &env_);
    context.cache = &store_;
    context.storage = &storage_;
    context.cache_read = !no_cache;
    auto r = std::make_unique<Runtime>(
        StepKinds(), std::map<std::string, std::string>{{"WORD", word}}, std::move(context), &env_);
    EXPECT_TRUE(r->RunString(kOne).ok());
    r->PlanRun({"t"});
    return r;
  };
  auto run = [&](const std::string& word) {
    auto r = runtime(word, false);
    LogCapture quiet(0);
    ASSERT_TRUE(r->RunTask("t").ok());
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string word = "all";
    bool no_cache = false;
    std::string verdict;  // the dry run's
    std::string done;     // what the run did: "up to date", "restored" or "ran"
    std::string told;     // the report's
  } cases[] = {
      {"nothing", nullptr, "all", false, "cached: up to date", "up to date", "up to date: "},
      {"an output by hand", [&] { Write(work_ + "/dist/out", "by hand"); }, "all", false,
       "cached: would be restored", "restored", "restored: from the local cache"},
      {"the outputs gone", [&] { fs::remove_all(work_ + "/dist"); }, "all", false,
       "cached: would be restored", "restored", "restored: from the local cache"},
      {"the state gone", [&] { fs::remove_all(dir_.path() + "/store/state"); }, "all", false,
       "cached: would be restored", "restored", "restored: from the local cache"},
      {"a source changed and back",
       [&] {
         Write(work_ + "/src/a.c", "int b;\n");
         run("all");
         Write(work_ + "/src/a.c", "int main() {}\n");
       },
       "all", false, "cached: would be restored", "restored", "restored: from the local cache"},
      {"a source", [&] { Write(work_ + "/src/a.c", "int b;\n"); }, "all", false,
       "runs: the input [src/a.c] changed", "ran", "miss: the input [src/a.c] changed"},
      {"the entries gone and an output by hand",
       [&] {
         fs::remove_all(dir_.path() + "/store/entries");
         Write(work_ + "/dist/out", "by hand");
       },
       "all", false, "runs: the outputs are not as its last run left them", "ran",
       "miss: the outputs are not as its last run left them"},
      {"the command", nullptr, "other", false, "runs: the command changed", "ran",
       "miss: the command changed"},
      {"--no-cache", nullptr, "all", true, "runs: caching is off for this run (--no-cache)", "ran",
       "miss: caching is off for this run (--no-cache)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTree();
    run("all");
    if (c.change) c.change();
    std::string plan;
    ASSERT_TRUE(runtime(c.word, c.no_cache)->DryRun("t", &plan).ok());
    EXPECT_EQ(FirstVerdict(plan), c.verdict) << plan;

    auto r = runtime(c.word, c.no_cache);
    CacheReports reports;
    r->AddObserver(&reports);
    const size_t before = engine_.containers.size();
    LogCapture log;
    ASSERT_TRUE(r->RunTask("t").ok());
    std::string done = engine_.containers.size() > before ? "ran" : "";
    for (const std::string& line : log.lines()) {
      if (line == "INFO Cached: up to date") done += "up to date";
      if (line == "INFO Cached: restored from the local cache") done += "restored";
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(reports.told, Lines{c.told});
  }
}

}  // namespace
}  // namespace qbk
