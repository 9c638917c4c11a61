// Declaring tag and push steps and executing them against the in-memory
// engine: the names and credentials the engine receives, the messages.
#include <gtest/gtest.h>

#include "declare/step_kinds.h"
#include "script/runtime.h"
#include "steps/push_step.h"
#include "steps/tag_step.h"
#include "testing/fake_engine.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/task_run.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

constexpr char kAuth[] = "https://joe:pw@reg:5000 https://ann:secret@index.docker.io/v1/";

class TagPushTest : public ::testing::Test {
 protected:
  // Declares task t with `script` in a fresh runtime whose credentials are
  // `auth` (QUILLBECK_AUTH; none when null), runs it and returns its
  // outcome; the log lines are in log_.
  Status Run(const std::string& script, const char* auth = kAuth) {
    env_.vars = {{"HOME", "/nonexistent"}};
    if (auth != nullptr) env_.vars["QUILLBECK_AUTH"] = auth;
    TaskRun run = RunTask(&engine_, &env_, ".", script);
    if (!run.declared.ok()) return run.declared;
    steps_ = run.steps;
    Status s = run.status;
    log_ = run.log;
    // A failing step is located by the runtime; the tests here look at what
    // comes before.
    if (!s.ok() && !log_.empty() && log_.back().rfind("WARN Failed step declared at ", 0) == 0) {
      log_.pop_back();
    }
    return s;
  }

  FakeEnv env_;
  FakeEngine engine_;
  size_t steps_ = 0;
  Lines log_;
};

TEST_F(TagPushTest, TagNames) {
  struct Case {
    const char* script;
    Lines calls;
    Lines log;
  } cases[] = {
      {"qbk.task('t').tag('app')", {}, {"WARN Invoked Stepless Task [t]"}},
      {"qbk.task('t').tag('app').as('group/app')",
       {"TagImage app group/app:latest"},
       {"STEP Tag Image [app] as [group/app:latest]"}},
      {"qbk.task('t').tag('app').as('reg:5000/group/app:1.0')",
       {"TagImage app reg:5000/group/app:1.0"},
       {"STEP Tag Image [app] as [reg:5000/group/app:1.0]"}},
      {"qbk.task('t').tag('app').as('reg:5000/app')",
       {"TagImage app reg:5000/app:latest"},
       {"STEP Tag Image [app] as [reg:5000/app:latest]"}},
      {"qbk.task('t').tag(5).as(6)", {"TagImage 5 6:latest"}, {"STEP Tag Image [5] as [6:latest]"}},
      {"local t = qbk.task('t').tag('app'); t.as('a'); t.as('b')",
       {"TagImage app a:latest", "TagImage app b:latest"},
       {"STEP Tag Image [app] as [a:latest]", "STEP Tag Image [app] as [b:latest]"}},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    engine_.images = {"app:latest", "5:latest"};
    Status s = Run(c.script);
    EXPECT_TRUE(s.ok()) << c.script << ": " << s.message();
    EXPECT_EQ(engine_.calls, c.calls) << c.script;
    EXPECT_EQ(log_, c.log) << c.script;
  }
}

TEST_F(TagPushTest, TagFailures) {
  Status s = Run("qbk.task('t').tag('missing').as('x')");
  EXPECT_EQ(s.message(), "No such image: missing:latest");
  s = Run("qbk.task('t').tag('app').as('x').as('y')");
  // `as` comes once: the table after it has none.
  EXPECT_NE(s.message().find(":1: no builder function [as]"), std::string::npos) << s.message();
  s = Run("qbk.task('t').tag({})");
  EXPECT_NE(s.message().find("string expected, got table"), std::string::npos) << s.message();
}

TEST_F(TagPushTest, PushNamesAndCredentials) {
  struct Case {
    const char* script;
    const char* call;
    const char* start_line;
    const char* server;  // of the credentials the engine received
  } cases[] = {
      {"qbk.task('t').push('group/app')", "PushImage group/app:latest",
       "STEP Push image [group/app:latest]", "https://index.docker.io/v1/"},
      {"qbk.task('t').push('reg:5000/group/app:1.0')", "PushImage reg:5000/group/app:1.0",
       "STEP Push image [reg:5000/group/app:1.0]", "reg:5000"},
      {"qbk.task('t').push('reg:5000/app')", "PushImage reg:5000/app:latest",
       "STEP Push image [reg:5000/app:latest]", "reg:5000"},
      {"qbk.task('t').push('group/sub/app')", "PushImage group/sub/app:latest",
       "STEP Push image [group/sub/app:latest]", "https://index.docker.io/v1/"},
      {"qbk.task('t').push('app', '2.0')", "PushImage app:2.0", "STEP Push image [app:2.0]",
       "https://index.docker.io/v1/"},
      {"qbk.task('t').push('app', '2.0', 'ignored')", "PushImage app:2.0",
       "STEP Push image [app:2.0]", "https://index.docker.io/v1/"},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    engine_.images = {"group/app:latest", "reg:5000/group/app:1.0", "reg:5000/app:latest",
                      "group/sub/app:latest", "app:2.0"};
    Status s = Run(c.script);
    EXPECT_TRUE(s.ok()) << c.script << ": " << s.message();
    EXPECT_EQ(engine_.calls, Lines{c.call}) << c.script;
    EXPECT_EQ(log_, Lines{c.start_line}) << c.script;
    EXPECT_EQ(engine_.last_auth.serveraddress, c.server) << c.script;
  }
}

// A push keeps the digest the registry answered, as the engine reports it:
// in the record's aux (Docker), or only in the status text; nothing that is
// not a SHA-256 digest.
TEST_F(TagPushTest, APushKeepsTheDigestTheRegistryAnswered) {
  const std::string a = "sha256:" + std::string(64, 'a');
  const std::string b = "sha256:" + std::string(63, 'b') + "c";
  struct Case {
    const char* name;
    std::string records;
    std::string digest;
  } cases[] = {
      {"aux", "{\"status\":\"Pushed\"}\n{\"progressDetail\":{},\"aux\":{\"Digest\":\"" + a + "\"}}",
       a},
      {"status", "{\"status\":\"1.0: digest: " + b + " size: 528\"}", b},
      {"both, the aux's first",
       "{\"status\":\"1.0: digest: " + b + " size: 528\",\"aux\":{\"Digest\":\"" + a + "\"}}", a},
      {"the last",
       "{\"status\":\"1.0: digest: " + b + " size: 528\"}\n{\"aux\":{\"Digest\":\"" + a + "\"}}",
       a},
      {"none", "{\"status\":\"Pushed\"}", ""},
      {"upper case", "{\"aux\":{\"Digest\":\"sha256:" + std::string(64, 'A') + "\"}}", ""},
      {"short", "{\"status\":\"1.0: digest: sha256:abc size: 1\"}", ""},
      {"other algorithm", "{\"aux\":{\"Digest\":\"sha512:" + std::string(64, 'a') + "\"}}", ""},
      {"longer", "{\"aux\":{\"Digest\":\"" + a + "0\"}}", ""},
      {"a line feed in it", "{\"status\":\"1.0: digest: " + a + "\\nforged size: 1\"}", ""},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    engine_.images = {"reg:5000/app:1.0"};
    engine_.push_progress = c.records;
    pushStep push;
    push.name = "reg:5000/app";
    push.tag = "1.0";
    StepContext context = ContextFor(&engine_, ".", &env_);
    LogCapture log;
    ASSERT_TRUE(push.Take(context).ok()) << c.name;
    EXPECT_EQ(context.report.digest, c.digest) << c.name;
  }
}

// Names the engine cannot take fail before any engine call.
TEST_F(TagPushTest, BadNamesFailFirst) {
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"qbk.task('t').tag('app').as('')", "Invalid image name [:latest]: the repository is empty"},
      {"qbk.task('t').tag('app').as(':1')", "Invalid image name [:1]: the repository is empty"},
      {"qbk.task('t').tag('app').as('Upper/case:1')",
       "Invalid image name [Upper/case:1]: the repository must be lower case"},
      {"qbk.task('t').tag('').as('x')", "No such image: []"},
      {"qbk.task('t').push('')", "No such image: []"},
      {"qbk.task('t').push('', '1')", "No such image: []"},
      {"qbk.task('t').push('app:1.0', '2.0')",
       "Invalid image name [app:1.0:2.0]: the path component [app:1.0] may hold only a-z and "
       "0-9, joined by \".\", \"_\", \"__\" or dashes"},
      {"qbk.task('t').push('app', 'a/b')",
       "Invalid image name [app:a/b]: the tag may hold only letters, digits, \"_\", \".\" and "
       "\"-\""},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    engine_.images = {"app:latest"};
    Status s = Run(c.script);
    EXPECT_EQ(s.message(), c.error) << c.script;
    EXPECT_TRUE(engine_.calls.empty()) << c.script;
  }
}

TEST_F(TagPushTest, PushRegistersAtOnceAndNeedsAName) {
  engine_.images = {"app:latest"};
  ASSERT_TRUE(Run("qbk.task('t').push('app')").ok());
  EXPECT_EQ(steps_, 1u);
  Status s = Run("qbk.task('t').push()");
  EXPECT_NE(s.message().find("bad argument #1 to 'push' (string expected, got no value)"),
            std::string::npos)
      << s.message();
  s = Run("qbk.task('t').push('app', {})");
  EXPECT_NE(s.message().find("string expected, got table"), std::string::npos) << s.message();
}

TEST_F(TagPushTest, TheAuthenticationHintOnlyWithoutCredentials) {
  const std::string hint =
      "WARN Push may have failed due to missing authentication information in ~/.quillbeck";
  const std::string looked_up =
      "WARN Credentials for registry [reg:5000] are looked up in QUILLBECK_AUTH, in "
      "/nonexistent/.quillbeck and in /nonexistent/.docker/config.json";
  struct Case {
    const char* auth;
    const char* image;
    Lines log;
    const char* sent_user;
  } cases[] = {
      {nullptr,
       "reg:5000/team/app:1",
       {"STEP Push image [reg:5000/team/app:1]", hint, looked_up + "; none are there for it"},
       ""},
      {kAuth, "reg:5000/team/app:1", {"STEP Push image [reg:5000/team/app:1]"}, "joe"},
      {"https://x:y@other:1",
       "reg:5000/team/app:1",
       {"STEP Push image [reg:5000/team/app:1]", hint, looked_up + "; none are there for it"},
       ""},
      // The same host spelt otherwise is told of, and gets nothing.
      {"https://x:y@REG:5000 https://x:y@reg:5001",
       "reg:5000/team/app:1",
       {"STEP Push image [reg:5000/team/app:1]", hint,
        looked_up +
            "; there are some for [REG:5000], the same host spelt otherwise: name the registry "
            "as the image does"},
       ""},
  };
  for (const Case& c : cases) {
    engine_ = FakeEngine();
    Status s = Run(std::string("qbk.task('t').push('") + c.image + "')", c.auth);
    EXPECT_EQ(s.message(), "An image does not exist locally with the tag: reg:5000/team/app");
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(engine_.last_auth.username, c.sent_user);
  }
  // A credentials entry that does not read stops the push before it starts.
  engine_ = FakeEngine();
  Status s = Run("qbk.task('t').push('app')", "not-a-uri");
  EXPECT_EQ(s.message().rfind("invalid authentication URI", 0), 0u) << s.message();
  EXPECT_TRUE(engine_.calls.empty());
}

}  // namespace
}  // namespace qbk
