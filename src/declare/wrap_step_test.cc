// Declaring wrap steps, and executing them against the in-memory engine:
// the order of the engine calls, what stays and what goes on each failure.
#include "steps/wrap_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "declare/step_kinds.h"
#include "engine/container_config_json.h"
#include "script/runtime.h"
#include "testing/fake_env.h"
#include "testing/forwarding_engine.h"
#include "testing/log_capture.h"
#include "testing/script_test_util.h"
#include "testing/task_run.h"
#include "testing/temp_dir.h"
#include "util/interrupt.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// Checks what the builder calls put into a step. Scripts are run to declare the task, but the task
// itself is not run, so the source directories they name need not exist.
class WrapDeclareTest : public ScriptTest {
 protected:
  // Returns all the steps task 't' holds by now, not just those this script added, because the
  // runtime lives as long as the test. The pointers belong to the runtime. A step of another kind
  // shows up as a null entry and a failed expectation.
  std::vector<const asImage*> Declare(const std::string& script) {
    Status s = runtime_.RunString(script);
    EXPECT_TRUE(s.ok()) << s.message();
    std::vector<const asImage*> steps;
    for (const Step* step : runtime_.Steps("t")) {
      steps.push_back(dynamic_cast<const asImage*>(step));
      EXPECT_NE(steps.back(), nullptr);
    }
    return steps;
  }
};

// Pins down the copying of the builder state. A chain without `as` declares nothing. In
// as('x').at('/app') the target comes too late for the step. After w.at('/one').as('a'), the table
// w still has no target, so w.as('b') gets an empty one. A second wrap in the chain starts from a
// default state and does not inherit '/x'.
TEST_F(WrapDeclareTest, BuilderChains) {
  struct Want {
    std::string source, target, parent, name;
  };
  struct Case {
    const char* script;
    std::vector<Want> steps;
  } cases[] = {
      {"qbk.task('t').wrap('dist')", {}},
      {"qbk.task('t').wrap('dist').inImage('base').at('/app').as('app:1.0')",
       {{"dist", "/app", "base", "app:1.0"}}},
      {"qbk.task('t').wrap('dist').as('a').as('b')",
       {{"dist", "", "", "a"}, {"dist", "", "", "b"}}},
      {"qbk.task('t').wrap('dist').as('x').at('/app')", {{"dist", "", "", "x"}}},
      {"local w = qbk.task('t').wrap('d'); w.at('/one').as('a'); w.as('b')",
       {{"d", "/one", "", "a"}, {"d", "", "", "b"}}},
      {"qbk.task('t').wrap('a').at('/x').wrap('b').as('n')", {{"b", "", "", "n"}}},
      {"qbk.task('t').wrap(5).at(6).inImage(7).as(8)", {{"5", "6", "7", "8"}}},
      {"qbk.task('t'):wrap('dist'):as('colon')", {{"dist", "", "", "colon"}}},
  };
  for (const Case& c : cases) {
    // Each script declares into task 't', so each case gets its own runtime; in a shared one the
    // steps of earlier cases would be counted too.
    FakeEngine engine;
    FakeEnv env{{{"HOME", "/nonexistent"}}};
    Runtime runtime(StepKinds(), {}, &engine, ".", &env);
    ASSERT_TRUE(runtime.RunString(c.script).ok()) << c.script;
    std::vector<const Step*> steps = runtime.Steps("t");
    ASSERT_EQ(steps.size(), c.steps.size()) << c.script;
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto* w = dynamic_cast<const asImage*>(steps[i]);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->SourceDir, c.steps[i].source) << c.script;
      EXPECT_EQ(w->TargetDir, c.steps[i].target) << c.script;
      EXPECT_EQ(w->ParentImage, c.steps[i].parent) << c.script;
      EXPECT_EQ(w->NewRepositoryName, c.steps[i].name) << c.script;
      EXPECT_FALSE(w->ForbidRemoteRetry);
    }
  }
}

TEST_F(WrapDeclareTest, WithConfigReplacesTheWholeConfig) {
  auto steps = Declare(
      "qbk.task('t').wrap('d').withConfig{ env = {'A=1'}, user = 'u' }"
      ".withConfig{ cmd = {'/run'} }.as('n')");
  ASSERT_EQ(steps.size(), 1u);
  // Env and User from the first call are gone, not merged with the second. The entry point that
  // was never set appears as an explicit null.
  EXPECT_EQ(ConfigToJson(steps[0]->Config).dump(), R"({"Cmd":["/run"],"Entrypoint":null})");
}

// The owner is kept as normalized text: '007:08' gives '7:8', and the last of two calls wins.
// 4294967294 is the largest number accepted here; one more is among the refused owners of the next
// test.
TEST_F(WrapDeclareTest, WithOwnerSetsTheOwnerOfEveryEntry) {
  struct Case {
    const char* script;
    const char* owner;
  } cases[] = {
      {"qbk.task('t').wrap('d').as('n')", ""},
      {"qbk.task('t').wrap('d').withOwner('0:0').as('n')", "0:0"},
      {"qbk.task('t').wrap('d').withOwner('1000:100').inImage('b').as('n')", "1000:100"},
      {"qbk.task('t').wrap('d').withOwner('007:08').as('n')", "7:8"},
      {"qbk.task('t').wrap('d').withOwner('4294967294:0').as('n')", "4294967294:0"},
      {"qbk.task('t').wrap('d').withOwner('1:1').withOwner('2:2').as('n')", "2:2"},
  };
  size_t declared = 0;
  for (const Case& c : cases) {
    // Each case adds one step to the same task.
    std::vector<const asImage*> steps = Declare(c.script);
    ASSERT_EQ(steps.size(), ++declared) << c.script;
    const asImage* w = steps.back();
    EXPECT_EQ(w->Owner, c.owner) << c.script;
    const StepDescription described = w->Describe();
    // A step without an owner has no such field in its description at all, whereas '0:0' is
    // described: choosing root is not the same as choosing nothing.
    EXPECT_EQ(described.Find("Owner") != nullptr, *c.owner != '\0') << c.script;
  }
}

// Each script must stop with an error that holds the given text. The texts are parts of the
// message, since the full one may also carry the script's position.
TEST_F(WrapDeclareTest, BadArgumentsAreLuaErrors) {
  struct Case {
    const char* script;
    const char* message_part;
  } cases[] = {
      {"qbk.task('t').wrap({})", "string expected, got table"},
      {"qbk.task('t').wrap('d').at(nil)", "string expected, got nil"},
      {"qbk.task('t').wrap('d').as(true)", "string expected, got boolean"},
      {"qbk.task('t').wrap('d').withConfig('x')", "table"},
      // A target that climbs out of the image's root.
      {"qbk.task('t').wrap('d').at('../app')",
       "bad argument #1 to 'at' (the target [../app] leaves the image's root)"},
      {"qbk.task('t').wrap('d').at('/x/../../app')", "the target [/x/../../app] leaves"},
      {"qbk.task('t').wrap('d').at('..')", "the target [..] leaves"},
      // An owner that is not two numbers.
      {"qbk.task('t').wrap('d').withOwner('root')",
       "bad argument #1 to 'withOwner' (the owner [root] is not UID:GID, two numbers as in '0:0')"},
      {"qbk.task('t').wrap('d').withOwner(0)", "the owner [0] is not UID:GID"},
      {"qbk.task('t').wrap('d').withOwner('0:')", "the owner [0:] is not UID:GID"},
      {"qbk.task('t').wrap('d').withOwner(':0')", "the owner [:0] is not UID:GID"},
      {"qbk.task('t').wrap('d').withOwner('0:0:0')", "the owner [0:0:0] is not UID:GID"},
      {"qbk.task('t').wrap('d').withOwner('-1:0')", "the owner [-1:0] is not UID:GID"},
      {"qbk.task('t').wrap('d').withOwner(' 0:0')", "the owner [ 0:0] is not UID:GID"},
      {"qbk.task('t').wrap('d').withOwner('0:4294967295')", "the owner [0:4294967295] is not"},
      {"qbk.task('t').wrap('d').withOwner('99999999999:0')", "the owner [99999999999:0] is not"},
      {"qbk.task('t').wrap('d').withOwner({})", "string expected, got table"},
      {"qbk.task('t').wrap('d').withOwner()", "string expected, got no value"},
  };
  for (const Case& c : cases) {
    Status s = runtime_.RunString(c.script);
    // A run that succeeds has an empty message, in which the text is not found, so a script
    // wrongly accepted fails here as well.
    EXPECT_NE(s.message().find(c.message_part), std::string::npos)
        << c.script << ": " << s.message();
  }
  // The runtime is shared by all the cases, so this covers them together. Even as(true) leaves no
  // step: it fails while reading its argument, before the step is registered.
  EXPECT_TRUE(runtime_.Steps("t").empty());
}

TEST_F(WrapDeclareTest, StartLineShowsTheSourceAsDeclared) {
  auto steps = Declare("qbk.task('t').wrap('dist/../dist').as('app')");
  ASSERT_EQ(steps.size(), 1u);
  LogCapture log;
  // Called directly on the step, so nothing is packed and no engine is needed. The path must come
  // out as written, not shortened to 'dist'.
  steps[0]->ShowStartInfo(StepLog());
  EXPECT_EQ(log.lines(), Lines{"STEP Wrap [dist/../dist] as [app]"});
}

// Runs whole tasks against the fake engine, with a real temporary directory as the working
// directory. After Run, the log and the engine calls are held in masked form, so tests can compare
// them with fixed text although ids and temporary names differ from run to run.
class WrapTakeTest : public ::testing::Test {
 protected:
  // The tree most tests wrap is dist with the one file f. Tests that replace engine_ lose the base
  // image added here and have to insert it again if they need it.
  void SetUp() override {
    mkdir((dir_ + "/dist").c_str(), 0755);
    std::ofstream(dir_ + "/dist/f") << "data";
    engine_.images.insert("base:latest");
  }

  // Declares and runs the script's task and returns the status of the run; a script that cannot be
  // declared is a failed expectation. calls_ is rebuilt from everything the engine has recorded
  // since it was made, so a test that runs several cases needs a new engine for each to see one
  // case's calls alone.
  Status Run(const std::string& script) {
    env_.vars = {{"HOME", dir_}};
    TaskRun run = RunTask(&engine_, &env_, dir_, script);
    EXPECT_TRUE(run.declared.ok()) << run.declared.message();
    Status s = run.status;
    log_ = run.log;
    for (std::string& line : log_) line = Mask(line);
    calls_.clear();
    for (const std::string& call : engine_.calls) calls_.push_back(Mask(call));
    return s;
  }

  // The order of the replacements matters. Ids of 64 digits go first, or the label pattern could
  // take the last 12 digits of one. The label goes before the bare name: '0123456789ab
  // step-0123456789' becomes '<c>', but with the name replaced first it would be '0123456789ab
  // <name>', which no longer matches the label and still varies.
  static std::string Mask(const std::string& text) {
    static const std::regex id("[0-9a-f]{64}");
    static const std::regex label("[0-9a-f]{12} step-[0-9a-f]{10}");
    static const std::regex name("step-[0-9a-f]{10}");
    static const std::regex image("image-[0-9a-f]{10}");
    std::string t = std::regex_replace(text, id, "<id>");
    t = std::regex_replace(t, label, "<c>");
    t = std::regex_replace(t, name, "<name>");
    return std::regex_replace(t, image, "<tmp>");
  }

  // The fake engine keeps a removed container in its map and marks it, so the size of the map
  // would count too many. It also means tests can still look at a container's settings after the
  // wrap has removed it.
  size_t LiveContainers() const {
    size_t n = 0;
    for (const auto& [id, c] : engine_.containers) n += c.removed ? 0 : 1;
    return n;
  }

  ScopedTempDir tmp_{"wrap"};
  // Initialized from tmp_, which therefore has to be declared before it.
  std::string dir_ = tmp_.path();
  FakeEngine engine_;
  FakeEnv env_;
  Lines log_;
  Lines calls_;
};

// Without a base, the tree itself is imported as a temporary image. A container created from that
// image is committed under the wanted name, and then the container and the temporary image are
// removed, in that order.
TEST_F(WrapTakeTest, WithoutBaseImage) {
  Status s =
      Run("qbk.task('t').wrap('dist').at('/app').withConfig{ cmd = {'/app/f'} }"
          ".as('reg:5000/app:1.0')");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(calls_, (Lines{"ImportImage <tmp>:latest", "CreateContainer <name>",
                           "CommitContainer <id> reg:5000/app:1.0", "RemoveContainer <id>",
                           "RemoveImage <tmp>:latest"}));
  EXPECT_EQ(log_[0], "STEP Wrap [dist] as [reg:5000/app:1.0]");
  // The container never runs; it carries no command that the image could keep.
  EXPECT_EQ(engine_.containers.begin()->second.config.Cmd, std::nullopt);
  // This entry point belongs to the container alone: the committed image below has an empty one,
  // so its command '/app/f' is not handed to a shell as an argument.
  EXPECT_EQ(engine_.containers.begin()->second.config.Entrypoint, StringList{"/bin/sh"});
  EXPECT_EQ(LiveContainers(), 0u);
  EXPECT_EQ(engine_.images.count("reg:5000/app:1.0"), 1u);
  const Config& image = engine_.image_configs["reg:5000/app:1.0"];
  EXPECT_EQ(image.Cmd, StringList{"/app/f"});
  EXPECT_EQ(image.Entrypoint, StringList{});
  ASSERT_EQ(engine_.archives.size(), 1u);
  // The entries: app, app/f; names at offset 0 of their 512-byte headers.
  EXPECT_EQ(engine_.archives[0].substr(0, 4), std::string("app\0", 4));
  // The directory entry has no data, so the header of the next entry follows it directly at 512.
  // The zero byte in the expected text proves that the name ends there.
  EXPECT_EQ(engine_.archives[0].substr(512, 6), std::string("app/f\0", 6));
}

// With a base, the container is created from it first and the tree is uploaded to its root, so
// there is no temporary image to remove. The name 'app' is committed with the default tag, as
// app:latest.
TEST_F(WrapTakeTest, WithBaseImage) {
  Status s = Run("qbk.task('t').wrap('dist').inImage('base').as('app')");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(calls_,
            (Lines{"CreateContainer <name>", "InspectImage base", "UploadToContainer <id> /",
                   "CommitContainer <id> app:latest", "RemoveContainer <id>"}));
  EXPECT_EQ(engine_.containers.begin()->second.config.Image, "base");
  EXPECT_EQ(LiveContainers(), 0u);
}

// The new image keeps the base's entry point and command unless the step
// sets them, as a build from the base image does.
TEST_F(WrapTakeTest, TheBaseImagesCommandStays) {
  // Setting `cmd` alone keeps the base's entry point. Setting `entrypoint` alone drops the base's
  // command: '/e' does not receive 'default-arg', which was written for another program. With
  // neither set, both stay. A base without an entry point gives an empty list in the new image,
  // while a missing command stays unset.
  struct Case {
    const char* settings;
    std::optional<StringList> base_entrypoint, base_cmd;
    std::optional<StringList> entrypoint, cmd;
  } cases[] = {
      {"{}", StringList{"echo", "entry"}, StringList{"default-arg"}, StringList{"echo", "entry"},
       StringList{"default-arg"}},
      {"{ cmd = {'x'} }", StringList{"echo", "entry"}, StringList{"default-arg"},
       StringList{"echo", "entry"}, StringList{"x"}},
      {"{ entrypoint = {'/e'} }", StringList{"echo", "entry"}, StringList{"default-arg"},
       StringList{"/e"}, std::nullopt},
      {"{ entrypoint = {'/e'}, cmd = {'y'} }", std::nullopt, StringList{"sh"}, StringList{"/e"},
       StringList{"y"}},
      {"{}", std::nullopt, StringList{"sh"}, StringList{}, StringList{"sh"}},
      {"{}", std::nullopt, std::nullopt, StringList{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new engine starts with no images, containers or recorded calls, so what SetUp inserted is
    // gone and the base is added again.
    engine_ = FakeEngine();
    engine_.images.insert("base:latest");
    Config base;
    base.Entrypoint = c.base_entrypoint;
    base.Cmd = c.base_cmd;
    // The settings are stored under the full name with its tag, although the script says just
    // 'base'.
    engine_.image_configs["base:latest"] = base;
    Status s = Run(std::string("qbk.task('t').wrap('dist').inImage('base').withConfig(") +
                   c.settings + ").as('app')");
    ASSERT_TRUE(s.ok()) << s.message();
    const Config& image = engine_.image_configs["app:latest"];
    EXPECT_EQ(image.Entrypoint, c.entrypoint) << c.settings;
    EXPECT_EQ(image.Cmd, c.cmd) << c.settings;
  }
}

// A name the engine cannot take fails before anything is made.
TEST_F(WrapTakeTest, BadNamesFailFirst) {
  // An empty name is reported as [:latest] because the default tag is added before the name is
  // checked. ':1' has a tag already and is reported as it stands.
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"", "Invalid image name [:latest]: the repository is empty"},
      {":1", "Invalid image name [:1]: the repository is empty"},
      {"Upper/case:1", "Invalid image name [Upper/case:1]: the repository must be lower case"},
  };
  for (const Case& c : cases) {
    // Both ways of wrapping are tried, since they begin with different engine calls: an import
    // without a base, a container with one.
    for (const char* base : {"", ".inImage('base')"}) {
      engine_ = FakeEngine();
      engine_.images.insert("base:latest");
      Status s = Run(std::string("qbk.task('t').wrap('dist')") + base + ".as('" + c.name + "')");
      EXPECT_EQ(s.message(), c.error) << c.name;
      EXPECT_TRUE(calls_.empty()) << c.name;
    }
  }
}

// What stays depends on how far the wrap got. When the upload or the commit fails, the container
// is kept and named in a warning, while the temporary image is still removed. The image is named
// as well if its removal fails. After a failed import its removal is asked for all the same. When
// the container cannot be removed at the end, the new image is removed again, so that a failed
// step does not leave a result.
TEST_F(WrapTakeTest, Failures) {
  struct Case {
    const char* name;
    const char* script;
    // Several operations may be given, separated by spaces; each of them then fails with "bad
    // archive".
    const char* fail_op;  // "" for none
    const char* error;
    Lines calls;
    // Containers not removed at the end. For the missing base this is 0 although a creation was
    // attempted, because that call fails for want of the image.
    size_t live_containers;
    const char* left = "";  // what the warning names as left on the engine
    // Whether the wrap next to the engine is tried: not when it would meet
    // the same failure (a base image that cannot be pulled).
    bool retried = true;
  } cases[] = {
      {"import refused",
       "qbk.task('t').wrap('dist').as('a')",
       "ImportImage",
       "bad archive",
       {"ImportImage <tmp>:latest", "RemoveImage <tmp>:latest"},
       0},
      {"upload refused",
       "qbk.task('t').wrap('dist').inImage('base').as('a')",
       "UploadToContainer",
       "bad archive",
       {"CreateContainer <name>", "InspectImage base", "UploadToContainer <id> /"},
       1,
       "container"},
      {"commit fails",
       "qbk.task('t').wrap('dist').as('a')",
       "CommitContainer",
       "bad archive",
       {"ImportImage <tmp>:latest", "CreateContainer <name>", "CommitContainer <id> a:latest",
        "RemoveImage <tmp>:latest"},
       1,
       "container"},
      {"commit refused: the temporary image stays too",
       "qbk.task('t').wrap('dist').as('a')",
       "CommitContainer RemoveImage",
       "bad archive",
       {"ImportImage <tmp>:latest", "CreateContainer <name>", "CommitContainer <id> a:latest",
        "RemoveImage <tmp>:latest"},
       1,
       "container image"},
      {"removal fails",
       "qbk.task('t').wrap('dist').inImage('base').as('a')",
       "RemoveContainer",
       "bad archive",
       {"CreateContainer <name>", "InspectImage base", "UploadToContainer <id> /",
        "CommitContainer <id> a:latest", "RemoveContainer <id>", "RemoveImage a:latest"},
       1,
       "container"},
      {"base image missing",
       "qbk.task('t').wrap('dist').inImage('gone').as('a')",
       "",
       "manifest for gone:latest not found: manifest unknown",
       {"CreateContainer <name>", "PullImage gone:latest", "ListImages "},
       0,
       "",
       false},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    engine_.images.insert("base:latest");
    std::istringstream fail_ops(c.fail_op);
    // Reading by words gives no operation for "" and two for "CommitContainer RemoveImage".
    for (std::string op; fail_ops >> op;) engine_.fail[op] = Status::Error("bad archive");
    Status s = Run(c.script);
    std::string error = c.error;
    // The local failure, then the remote wrap, which fails here since the
    // engine lacks the tool's image and no registry has it.
    Lines calls = c.calls;
    if (c.retried) {
      calls.insert(calls.end(),
                   {"CreateContainer <name>", "PullImage quillbeck/tool:latest", "ListImages "});
    }
    EXPECT_EQ(calls_, calls) << c.name;
    EXPECT_EQ(LiveContainers(), c.live_containers) << c.name;
    // A failed step leaves no image under its name.
    EXPECT_EQ(engine_.images.count("a:latest"), 0u) << c.name;
    // Matching lines are joined, so it makes no difference whether the leftovers are named in one
    // warning or in several.
    std::string warning;
    for (const std::string& line : log_) {
      if (line.rfind("WARN Wrap left on the engine: ", 0) == 0) warning += line;
    }
    // Both kinds are checked in both directions: what is left has to be named, and what is gone
    // must not be. The " [" after the kind ties the match to a named object rather than to the
    // bare word elsewhere in the text.
    for (const std::string& kind : {std::string("container"), std::string("image")}) {
      if (std::string(c.left).find(kind) != std::string::npos) {
        EXPECT_NE(warning.find(kind + " ["), std::string::npos) << c.name << ": " << warning;
      } else {
        EXPECT_EQ(warning.find(kind + " ["), std::string::npos) << c.name << ": " << warning;
      }
    }
    EXPECT_EQ(std::find(log_.begin(), log_.end(),
                        "WARN Local execution errorred with error [" + error +
                            "], retrying with remote execution") != log_.end(),
              c.retried)
        << c.name;
    // After a retry the step returns the error of the remote wrap, and the local error is found in
    // the retry warning. Without a retry the local error is returned itself.
    EXPECT_EQ(s.message(),
              c.retried ? "manifest for quillbeck/tool:latest not found: manifest unknown" : error)
        << c.name;
  }
}

// On a local engine the source is checked before anything is made: a
// missing one fails at once, with no remote retry (which would look for
// the same host path), and a file needs a directory of the image to go to.
TEST_F(WrapTakeTest, TheSourceIsCheckedBeforeAnythingIsMade) {
  // Written once, beside dist, as the loop renews the engine but not the directory.
  std::ofstream(dir_ + "/file.txt") << "data";
  struct Case {
    const char* wrap;   // the chain after qbk.task('t')
    std::string error;  // empty: the wrap is made
  } cases[] = {
      {".wrap('nope').as('a')",
       "The wrap source [nope] cannot be read: open " + dir_ + "/nope: no such file or directory"},
      {".wrap('nope').inImage('base').as('a')",
       "The wrap source [nope] cannot be read: open " + dir_ + "/nope: no such file or directory"},
      {".wrap('dist/none/x').as('a')", "The wrap source [dist/none/x] cannot be read: open " +
                                           dir_ + "/dist/none/x: no such file or directory"},
      {".wrap('file.txt').as('a')",
       "The wrap source [file.txt] is a file: a file needs at(...) to name the path it takes in "
       "the image, as in .at('/app/file.txt')"},
      {".wrap('file.txt').inImage('base').as('a')",
       "The wrap source [file.txt] is a file: a file needs at(...) to name the path it takes in "
       "the image, as in .at('/app/file.txt')"},
      {".wrap('file.txt').at('/app').as('a')", ""},
      // A trailing "/" asks for a directory, as the system reads it.
      {".wrap('file.txt/').at('/app').as('a')",
       "The wrap source [file.txt/] cannot be read: open " + dir_ + "/file.txt/: not a directory"},
      {".wrap('file.txt/.').at('/app').as('a')",
       "The wrap source [file.txt/.] cannot be read: open " + dir_ + "/file.txt/: not a directory"},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    engine_.images.insert("base:latest");
    Status s = Run(std::string("qbk.task('t')") + c.wrap);
    // Covers both outcomes, as a wrap that succeeds has an empty message.
    EXPECT_EQ(s.message(), c.error) << c.wrap;
    if (!c.error.empty()) {
      EXPECT_EQ(calls_, Lines{}) << c.wrap;
      // Nothing left, no remote retry: where the step was declared only.
      EXPECT_EQ(log_.back(), "WARN Failed step declared at (script):1 in task [t]");
      // Stops before the last line, which is the warning just checked. A retry or something left
      // on the engine would show as an earlier WARN line.
      for (size_t i = 0; i + 1 < log_.size(); ++i) {
        EXPECT_EQ(log_[i].find("WARN"), std::string::npos) << log_[i];
      }
    }
  }
}

// A symbolic link as the source is packed as the link, unless a trailing
// "/" or "/." asks for what it points to, as the system follows it then.
TEST_F(WrapTakeTest, ATrailingSlashFollowsALink) {
  // Makes a directory with one file and a link to it. The link's text is relative, so it is
  // resolved from the directory that holds the link.
  ASSERT_EQ(mkdir((dir_ + "/target").c_str(), 0755), 0);
  std::ofstream(dir_ + "/target/f") << "data";
  ASSERT_EQ(symlink("target", (dir_ + "/link").c_str()), 0);
  struct Case {
    const char* source;
    std::string first;   // the first entry's name, as in its header
    std::string second;  // the second's, or "" when there is none
    // In a tar header '2' marks a symbolic link and '5' a directory.
    char first_type;
  } cases[] = {
      {"link", std::string("app\0", 4), "", '2'},
      {"link/", std::string("app\0", 4), std::string("app/f\0", 6), '5'},
      {"link/.", std::string("app\0", 4), std::string("app/f\0", 6), '5'},
      {"target/", std::string("app\0", 4), std::string("app/f\0", 6), '5'},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    Status s = Run(std::string("qbk.task('t').wrap('") + c.source + "').at('/app').as('a')");
    ASSERT_TRUE(s.ok()) << c.source << ": " << s.message();
    // Without a base the tree passes through one import, so the engine holds exactly one archive
    // to look into.
    ASSERT_EQ(engine_.archives.size(), 1u) << c.source;
    const std::string& tar = engine_.archives[0];
    EXPECT_EQ(tar.substr(0, 4), c.first) << c.source;
    EXPECT_EQ(tar[156], c.first_type) << c.source;  // the type flag
    if (c.second.empty()) {
      // A link has no data, so right after its header come the zero blocks that end the archive.
      // With the link followed, the header of app/f would stand here.
      EXPECT_EQ(tar.substr(512, 6), std::string(6, '\0')) << c.source;
    } else {
      EXPECT_EQ(tar.substr(512, c.second.size()), c.second) << c.source;
    }
  }
}

// None of the wrap's builder functions sets ForbidRemoteRetry, so the step is filled in by hand
// and taken directly, with the context of a runtime that has run no script.
TEST_F(WrapTakeTest, ForbiddenRemoteRetryReturnsTheLocalError) {
  Runtime runtime(StepKinds(), {}, &engine_, dir_, &env_);
  asImage step;
  step.SourceDir = "nope";
  step.NewRepositoryName = "a";
  step.ForbidRemoteRetry = true;
  LogCapture log;
  Status s = step.Take(runtime.context());
  EXPECT_EQ(s.message(), "The wrap source [nope] cannot be read: open " + dir_ +
                             "/nope: no such file or directory");
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("WARN"), std::string::npos);
}

TEST_F(WrapTakeTest, AnInterruptedImportReleasesTheWorkerAndRemovesTheImage) {
  // The fake engine just returns the interrupted status. No interrupt is requested in the process,
  // so unlike in the tests below there is nothing to clear afterwards.
  engine_.fail["ImportImage"] = Status::Interrupted();
  Status s = Run("qbk.task('t').wrap('dist').as('a')");
  EXPECT_TRUE(s.IsInterrupted()) << s.message();
  // No remote attempt after an interruption.
  EXPECT_EQ(calls_, (Lines{"ImportImage <tmp>:latest", "RemoveImage <tmp>:latest"}));
}

// The signal arrives while the engine commits. The commit runs to its end,
// as the engine finishes it anyway; the step then fails as interrupted,
// takes its name off the new image and removes its container.
class InterruptedWhileCommitting : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  // Requests the interrupt from inside the call, so that it falls exactly in the commit, and then
  // lets the real fake engine carry the commit out.
  Status CommitContainer(const std::string& id, const std::string& repo, const std::string& tag,
                         const std::string& comment, const std::string& author,
                         const Config& config, std::string* image_id) override {
    RequestInterrupt();
    // Asks right after the request, so the answer is false only if the step holds interrupts back
    // around the commit.
    abandoned = InterruptRequested();  // what the transport would see
    return ForwardingEngine::CommitContainer(id, repo, tag, comment, author, config, image_id);
  }
  // Starts as true, so that a commit that is never reached fails the test instead of passing
  // unnoticed.
  bool abandoned = true;
};

TEST_F(WrapTakeTest, AnInterruptedCommitLeavesNoImageUnderTheName) {
  for (const char* base : {"", ".inImage('base')"}) {
    engine_ = FakeEngine();
    engine_.images.insert("base:latest");
    // The runtime talks to this wrapper while the state stays in engine_, where the checks read
    // it. Run cannot be used here, as it passes engine_ itself.
    InterruptedWhileCommitting engine(&engine_);
    Runtime runtime(StepKinds(), {}, &engine, dir_, &env_);
    ASSERT_TRUE(
        runtime.RunString(std::string("qbk.task('t').wrap('dist')") + base + ".as('app:1')").ok());
    LogCapture log(0);
    Status s = runtime.RunTask("t");
    // The request outlives the runtime and would interrupt the next round too. It is cleared
    // before any check, because a failed ASSERT leaves the test at once.
    ClearInterrupt();
    EXPECT_TRUE(s.IsInterrupted()) << base;
    EXPECT_FALSE(engine.abandoned) << base << ": the commit request was cut short";
    // The commit did succeed, so the image had this name for a moment and the step had to take it
    // off again.
    EXPECT_EQ(engine_.images.count("app:1"), 0u) << base;
    ASSERT_EQ(engine_.containers.size(), 1u);
    const FakeEngine::Container& c = engine_.containers.begin()->second;
    EXPECT_TRUE(c.removed) << base;
    // Differs from a commit that fails by itself, after which the container is kept and named in a
    // warning.
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.rfind("WARN Wrap left on the engine: ", 0), std::string::npos) << line;
    }
  }
}

// The signal arrives during each call a wrap makes of the engine. A call
// that makes something runs to its end, as the engine finishes it anyway;
// a stream is cut. Whatever the phase, the wrap leaves nothing: its
// container was never started and holds only what was packed, and the tree
// is still on the host.
class InterruptedIn : public ForwardingEngine {
 public:
  InterruptedIn(EngineClient* inner, std::string op) : ForwardingEngine(inner), op_(op) {}
  // Called with the name of each engine operation. A returned status becomes the result of the
  // call in place of the inner engine's work; nullopt lets the call go through.
  std::optional<Status> Intercept(const char* op) override {
    if (op_ != op) return std::nullopt;
    reached = true;
    RequestInterrupt();
    // These two send the archive as a stream, so they end as interrupted. The others go on to the
    // inner engine with the interrupt already requested, and the wrap has to notice it afterwards.
    if (op_ == "ImportImage" || op_ == "UploadToContainer") return Status::Interrupted();
    return std::nullopt;
  }
  // Tells whether the chosen operation was called at all. Without it, a case whose operation the
  // wrap no longer uses would test nothing.
  bool reached = false;

 private:
  std::string op_;
};

// Goes through the calls of both ways to wrap: import, create and commit without a base; create,
// inspect, upload and commit with one.
TEST_F(WrapTakeTest, AnInterruptedWrapLeavesNothingOnTheEngine) {
  struct Case {
    const char* base;
    const char* op;
  } cases[] = {
      {"", "ImportImage"},
      {"", "CreateContainer"},
      {"", "CommitContainer"},
      {".inImage('base')", "CreateContainer"},
      {".inImage('base')", "InspectImage"},
      {".inImage('base')", "UploadToContainer"},
      {".inImage('base')", "CommitContainer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.op);
    engine_ = FakeEngine();
    engine_.images.insert("base:latest");
    InterruptedIn engine(&engine_, c.op);
    Runtime runtime(StepKinds(), {}, &engine, dir_, &env_);
    ASSERT_TRUE(
        runtime.RunString(std::string("qbk.task('t').wrap('dist')") + c.base + ".as('app:1')")
            .ok());
    LogCapture log(0);
    Status s = runtime.RunTask("t");
    ClearInterrupt();
    EXPECT_TRUE(s.IsInterrupted()) << s.message();
    EXPECT_TRUE(engine.reached);
    // Compares the whole set, so neither the target's name nor a temporary image may remain, and
    // the base must still be there.
    EXPECT_EQ(engine_.images, (std::set<std::string>{"base:latest"}));
    // When the import is interrupted no container has been made yet, and the loop has nothing to
    // check.
    for (const auto& [id, container] : engine_.containers) {
      EXPECT_TRUE(container.removed) << container.name;
    }
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.rfind("WARN Wrap left on the engine: ", 0), std::string::npos) << line;
    }
  }
}

TEST_F(WrapTakeTest, EmptySourcePacksTheWorkingDirectory) {
  ASSERT_TRUE(Run("qbk.task('t').wrap('').as('a')").ok());
  ASSERT_EQ(engine_.archives.size(), 1u);
  // The working directory itself is the first entry, under the name '.'.
  EXPECT_EQ(engine_.archives[0].substr(0, 2), std::string(".\0", 2));
  // Looks for the file's name anywhere in the archive, so the order of the entries does not
  // matter. The seventh byte is the zero that ends the name: 'dist/foo' would not match.
  EXPECT_NE(engine_.archives[0].find(std::string("dist/f\0", 7)), std::string::npos);
}

}  // namespace
}  // namespace qbk
