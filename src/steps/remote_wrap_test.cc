/*
 * Checks the wrap task's text form and the container run that carries it. The first three tests
 * pass steps through EncodeWrapTask and DecodeWrapStep, with exact texts, odd or broken input and
 * random values. The rest look at the run step: first as forRemoteExecution builds it, then as
 * executeRemotelyIn adapts it to a TCP engine or to a local socket, read back from the containers
 * the fake engine recorded.
 */
#include "steps/remote_wrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "testing/fake_engine.h"
#include "testing/fake_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

TEST(WrapTaskTest, EncodesExactly) {
  asImage plain;
  plain.SourceDir = "dist";
  plain.TargetDir = "/app";
  asImage full = plain;
  full.ParentImage = "base:1";
  full.NewRepositoryName = "reg:5000/app:1.0";
  full.ForbidRemoteRetry = true;
  full.Config.User = "u";
  full.Config.Memory = 64;
  // Given out of order on purpose: the expected text lists ports sorted as strings, so "443/tcp"
  // comes before "80/tcp".
  full.Config.ExposedPorts = {"80/tcp", "443/tcp", "8080/udp"};
  full.Config.Env = {"A=\"1\"", "B=\\"};
  // A list that is set but empty encodes as [], while the unset Cmd of `plain` encodes as null;
  // the two must stay distinct.
  full.Config.Cmd = StringList{};
  full.Config.Volumes = {"/z", "/a"};
  full.Config.Entrypoint = StringList{"/bin/x", "é"};
  // Keys come out in byte order, which puts the capital "B" before "a".
  full.Config.Labels = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  // withOwner reaches the tool next to the engine, and only when set.
  asImage owned = plain;
  owned.Owner = "0:0";
  struct Case {
    const asImage* step;
    const char* want;
  } cases[] = {
      {&plain, R"({"SourceDir":"dist","TargetDir":"/app","ParentImage":"","NewRepositoryName":"",)"
               R"("Config":{"Cmd":null,"Entrypoint":null},"ForbidRemoteRetry":false})"},
      {&full, R"({"SourceDir":"dist","TargetDir":"/app","ParentImage":"base:1",)"
              R"("NewRepositoryName":"reg:5000/app:1.0","Config":{"User":"u","Memory":64,)"
              R"("ExposedPorts":{"443/tcp":{},"80/tcp":{},"8080/udp":{}},"Env":["A=\"1\"","B=\\"],)"
              R"("Cmd":[],"Volumes":{"/a":{},"/z":{}},"Entrypoint":["/bin/x","é"],)"
              R"("Labels":{"B":"0","a":"1","b":"2"}},"ForbidRemoteRetry":true})"},
      {&owned, R"({"SourceDir":"dist","TargetDir":"/app","ParentImage":"","NewRepositoryName":"",)"
               R"("Config":{"Cmd":null,"Entrypoint":null},"ForbidRemoteRetry":false,)"
               R"("Owner":"0:0"})"},
  };
  for (const Case& c : cases) {
    std::string text = EncodeWrapTask(*c.step);
    EXPECT_EQ(text, c.want);
    std::unique_ptr<asImage> back;
    ASSERT_TRUE(DecodeWrapStep(text, &back).ok());
    // Encoding the decoded step again must give the same text, so a field dropped on the way back
    // shows up here if it had a value.
    EXPECT_EQ(EncodeWrapTask(*back), text);
    EXPECT_TRUE(back->Config == c.step->Config);
    EXPECT_EQ(back->Owner, c.step->Owner);
  }
}

// Unknown keys and nulls are accepted and leave the defaults; a wrong type, a fraction for an
// integer or a number out of range is an error that names the place where it can.
TEST(WrapTaskTest, Decoding) {
  struct Case {
    const char* text;
    const char* error;  // "" for success
    // Read only for successes: the decoded step encoded again, which shows the defaults of the
    // absent keys.
    const char* reencoded;
  } cases[] = {
      {R"({"SourceDir":"/s","Extra":[1,{"x":2}],"Config":{"Unknown":1}})", "",
       R"({"SourceDir":"/s","TargetDir":"","ParentImage":"","NewRepositoryName":"",)"
       R"("Config":{"Cmd":null,"Entrypoint":null},"ForbidRemoteRetry":false})"},
      {R"({})", "",
       R"({"SourceDir":"","TargetDir":"","ParentImage":"","NewRepositoryName":"",)"
       R"("Config":{"Cmd":null,"Entrypoint":null},"ForbidRemoteRetry":false})"},
      {R"({"SourceDir":null,"Config":null,"ForbidRemoteRetry":true})", "",
       R"({"SourceDir":"","TargetDir":"","ParentImage":"","NewRepositoryName":"",)"
       R"("Config":{"Cmd":null,"Entrypoint":null},"ForbidRemoteRetry":true})"},
      {"not json", "json: [json.exception.parse_error.101]", ""},
      {"", "json: [json.exception.parse_error.101]", ""},
      {"[1]", "json: cannot unmarshal array into a value of type asImage", ""},
      // Found by fuzzing: a number too large for any type ended the process.
      {"7777E77777", "json: [json.exception.out_of_range.406]", ""},
      {R"({"Config":{"Memory":1e999}})", "json: [json.exception.out_of_range.406]", ""},
      {R"({"SourceDir":5})",
       "json: cannot unmarshal number into field asImage.SourceDir of type "
       "string",
       ""},
      {R"({"ForbidRemoteRetry":"yes"})",
       "json: cannot unmarshal string into field asImage.ForbidRemoteRetry of type bool", ""},
      {R"({"Config":[]})", "json: cannot unmarshal array into a value of type Config", ""},
      {R"({"Config":{"Env":"A=1"}})",
       "json: cannot unmarshal string into field Config.Env of type []string", ""},
      {R"({"Config":{"Cmd":[1]}})",
       "json: cannot unmarshal number into field Config.Cmd of type "
       "string",
       ""},
      {R"({"Config":{"Memory":1.5}})",
       "json: cannot unmarshal number into field Config.Memory of type int64", ""},
      {R"({"Config":{"Labels":{"a":1}}})",
       "json: cannot unmarshal number into field Config.Labels of type string", ""},
      {R"({"Config":{"Volumes":["/a"]}})",
       "json: cannot unmarshal array into field Config.Volumes of type map", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<asImage> step;
    Status s = DecodeWrapStep(c.text, &step);
    if (*c.error == '\0') {
      ASSERT_TRUE(s.ok()) << c.text << ": " << s.message();
      EXPECT_EQ(EncodeWrapTask(*step), c.reencoded) << c.text;
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test; the rest of
      // the JSON library's message is left open.
      EXPECT_EQ(s.message().rfind(c.error, 0), 0u) << c.text << ": " << s.message();
      // DecodeWrapStep assigns its output only after the whole task was read, so a failure leaves
      // the pointer null.
      EXPECT_EQ(step, nullptr);
    }
  }
}

TEST(WrapTaskTest, RandomRoundTrips) {
  // The fixed seed gives the same steps on every run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  // Joins zero to three pieces, among them quotes, backslashes, control characters and multi-byte
  // letters that the encoder must escape or carry through. Each piece is valid UTF-8 by itself, so
  // any joined text is too.
  auto text = [&rng]() {
    static const std::vector<std::string> pieces = {
        "", "a", "/", ":", "\"", "\\", "é", "\n", "\x01", "{}", "app", " ", "\xe2\x82\xac"};
    std::string s;
    for (int n = rng() % 4; n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto list = [&]() {
    StringList l;
    for (int n = rng() % 3; n > 0; --n) l.push_back(text());
    return l;
  };
  for (int i = 0; i < 2000; ++i) {
    asImage step;
    step.SourceDir = text();
    step.TargetDir = text();
    step.ParentImage = text();
    step.NewRepositoryName = text();
    step.ForbidRemoteRetry = rng() % 2;
    Config& c = step.Config;
    c.User = text();
    // The cast comes before the subtraction so that the result can be negative: the generator's 0
    // gives -2147483648 and its largest value, 4294967295, gives 2147483647.
    c.Memory = static_cast<int64_t>(rng()) - (1ll << 31);
    c.Tty = rng() % 2;
    c.Env = list();
    // Left unset in some rounds, and list() may return nothing, so null, [] and filled lists all
    // occur.
    if (rng() % 2) c.Cmd = list();
    if (rng() % 2) c.Entrypoint = list();
    for (const std::string& p : list()) c.ExposedPorts.insert(p);
    for (const std::string& v : list()) c.Volumes.insert(v);
    // A repeated key keeps the last value, and repeated ports or volumes collapse to one, so the
    // step holds no duplicates that the encoded objects could lose.
    for (const std::string& k : list()) c.Labels[k] = text();
    c.WorkingDir = text();
    std::string encoded = EncodeWrapTask(step);
    std::unique_ptr<asImage> back;
    Status s = DecodeWrapStep(encoded, &back);
    ASSERT_TRUE(s.ok()) << encoded << ": " << s.message();
    ASSERT_EQ(EncodeWrapTask(*back), encoded);
    EXPECT_EQ(back->SourceDir, step.SourceDir);
    EXPECT_EQ(back->ForbidRemoteRetry, step.ForbidRemoteRetry);
    // Compares the values themselves, since equal texts alone would not reveal a field that the
    // encoder leaves out.
    EXPECT_TRUE(back->Config == step.Config) << encoded;
  }
}

TEST(RemoteWrapTest, TheRunStepThatCarriesTheTask) {
  asImage step;
  step.SourceDir = "dist";
  step.TargetDir = "/app";
  executeImage run = forRemoteExecution(step);
  EXPECT_EQ(run.Config.Image, "quillbeck/tool:latest");
  ASSERT_TRUE(run.Config.Cmd.has_value());
  ASSERT_EQ(run.Config.Cmd->size(), 2u);
  EXPECT_EQ((*run.Config.Cmd)[0], "--wrap");
  const std::string& task = (*run.Config.Cmd)[1];
  EXPECT_EQ(task.rfind(R"({"SourceDir":"/source","TargetDir":"/app",)", 0), 0u) << task;
  // The source stays as declared here, still relative; executeRemotelyIn later drops this second
  // bind and passes the resolved path as a mount.
  EXPECT_EQ(run.HostConfig.Binds, (Lines{"/var/run/docker.sock:/sock", "dist:/source"}));
  EXPECT_EQ(run.ExpectedCode, 0);
  EXPECT_EQ(run.ExpectedStdoutMatcher, nullptr);
}

// Here Take() goes to the remote run without trying a local wrap. The source is resolved against
// the working directory "." and ends up under "/" of the engine's host; a relative one that lands
// on "/" itself is refused, while a literal "/" is accepted.
TEST(RemoteWrapTest, ExecutionAgainstATcpEngine) {
  struct Case {
    const char* source;
    const char* error;  // "" for success
    const char* mount_source;
  } cases[] = {
      {"dist", "", "/dist"},  // an engine over TCP: against "/", not our directory
      {"/abs/dir", "", "/abs/dir"},
      {"a:b", "", "/a:b"},
      {"/", "", "/"},  // the engine host's root, given on purpose
      {".",
       "The wrap source [.] resolves to the root [/] of the engine's host, since the working "
       "directory [.] is relative; give the engine host's directory as an absolute -w or "
       "QUILLBECK_WORKDIR",
       ""},
      {"",
       "The wrap source [] resolves to the root [/] of the engine's host, since the working "
       "directory [.] is relative; give the engine host's directory as an absolute -w or "
       "QUILLBECK_WORKDIR",
       ""},
      {"sub/..",
       "The wrap source [sub/..] resolves to the root [/] of the engine's host, since the "
       "working directory [.] is relative; give the engine host's directory as an absolute -w or "
       "QUILLBECK_WORKDIR",
       ""},
  };
  for (const Case& c : cases) {
    FakeEngine engine("tcp://127.0.0.1:2376");
    engine.images.insert("quillbeck/tool:latest");
    FakeEnv env{{{"HOME", "/nonexistent"}}};
    StepContext context = ContextFor(&engine, ".", &env);
    asImage step;
    step.SourceDir = c.source;
    step.NewRepositoryName = "app";
    LogCapture log;
    Status s = step.Take(context);
    EXPECT_EQ(s.message(), c.error) << c.source;
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("STEP"), std::string::npos) << line;  // no start line of its own
      EXPECT_EQ(line.find("WARN"), std::string::npos) << line;  // no local attempt
    }
    if (*c.error != '\0') {
      // The refusal comes before the run step is taken, so no container was created.
      EXPECT_TRUE(engine.containers.empty());
      continue;
    }
    ASSERT_EQ(engine.containers.size(), 1u);
    const FakeEngine::Container& container = engine.containers.begin()->second;
    // Only the socket is left as a bind. The source travels as a mount, which keeps "a:b" whole,
    // where the form "SOURCE:/source" would have one colon too many.
    EXPECT_EQ(container.host.Binds, Lines{"/var/run/docker.sock:/sock"});
    EXPECT_EQ(container.host.Mounts, (std::vector<Mount>{{"bind", c.mount_source, "/source"}}));
    std::unique_ptr<asImage> inner;
    ASSERT_TRUE(DecodeWrapStep((*container.config.Cmd)[1], &inner).ok());
    EXPECT_EQ(inner->SourceDir, "/source");
    // The step above never set this; executeRemotelyIn sets it on its copy before encoding, so the
    // task tells the inner tool not to go remote again.
    EXPECT_TRUE(inner->ForbidRemoteRetry);
    EXPECT_TRUE(container.removed);
  }
}

// After a local failure against an engine on a socket of this host, the
// tool's container reaches the engine through that socket; a source that
// is missing on this host, which is the engine's, is refused first.
TEST(RemoteWrapTest, TheRetryBindsTheSocketOfTheEngineInUse) {
  ScopedTempDir tmp("remote");
  const std::string& dir = tmp.path();
  // The second path differs from the default bind, so the test would notice if the endpoint were
  // ignored.
  for (const char* endpoint : {"unix:///var/run/docker.sock", "unix:///run/podman/podman.sock"}) {
    FakeEngine engine(endpoint);
    engine.images.insert("quillbeck/tool:latest");
    engine.fail["ImportImageWithSettings"] = Status::Error("bad archive");  // the local wrap fails
    FakeEnv env{{{"HOME", "/nonexistent"}}};
    StepContext context = ContextFor(&engine, "/", &env);
    asImage step;
    step.SourceDir = dir;
    step.NewRepositoryName = "app";
    LogCapture log;
    ASSERT_TRUE(step.Take(context).ok()) << endpoint;
    ASSERT_EQ(engine.containers.size(), 1u);
    EXPECT_EQ(engine.containers.begin()->second.host.Binds,
              Lines{std::string(endpoint).substr(7) + ":/sock"});

    // A new engine starts without containers, so the check at the end sees only what the refused
    // run did.
    FakeEngine fresh(endpoint);
    fresh.images.insert("quillbeck/tool:latest");
    StepContext again = ContextFor(&fresh, "/", &env);
    step.SourceDir = "/nonexistent/source";
    // Called directly, without the local attempt that Take() makes first, so the message is the
    // one from the check of the source on this host.
    EXPECT_EQ(step.executeRemotelyIn(again).message(),
              "invalid mount config for type \"bind\": bind source path does not exist: "
              "/nonexistent/source");
    EXPECT_TRUE(fresh.containers.empty());
  }
}

}  // namespace
}  // namespace qbk
