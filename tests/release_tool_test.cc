// The release path through the built binary against the real engine:
// credentials reach only their own registry, names are checked before
// anything is made, a wrap keeps its base image's command, an interrupted
// wrap names what it leaves, a relative working directory never binds a
// remote host's root, file capabilities and deep trees reach the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sstream>

#include "engine/stream_codec.h"
#include "tests/docker_cli.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/standin_registry.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

// The images without a name.
// The unnamed images of the engine, sorted: the engine lists images made in
// the same second in no fixed order.
std::string DanglingImages() {
  return RunProcess({"bash", "-c", "docker images -q --filter dangling=true | sort"}).out;
}

class ReleaseToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    image_ = "quillbeck-test/release-" + randomIdentifier();
    images_ = {image_ + ":latest", image_ + ":base"};
  }

  std::string Inspect(const std::string& image, const std::string& format) {
    return Trimmed(RunProcess({"docker", "image", "inspect", "-f", format, image}).out);
  }
  ProcessResult InImage(std::vector<std::string> args) {
    args.insert(args.begin(), {"docker", "run", "--rm", "--network", "none"});
    return RunProcess(args);
  }

  std::string image_;
};

// The password of one registry never reaches another host: a name's
// registry is the host the engine contacts, "127.0.0.1:PORT" however many
// parts follow, and only that host's own entry is sent.
TEST_F(ReleaseToolTest, CredentialsGoOnlyToTheirRegistry) {
  StandinRegistry standin(std::stoi(EnvOr("QBK_TEST_STANDIN_PORT", "0")));
  ASSERT_TRUE(standin.ok());
  const std::string hub = "https://hubuser:hubpass@index.docker.io/v1/";
  const std::string own = "https://standin:ownpass@" + standin.address();
  const std::string hub_basic = Base64UrlEncode("hubuser:hubpass");
  const std::string own_basic = Base64UrlEncode("standin:ownpass");
  struct Case {
    bool in_file;
    bool with_own;
    std::string name;
    bool push;
  };
  std::vector<Case> cases;
  for (bool in_file : {false, true}) {
    for (bool with_own : {false, true}) {
      for (const char* path : {"/x", "/team/x"}) {
        for (bool push : {true, false}) {
          cases.push_back({in_file, with_own,
                           standin.address() + path + "-" + randomIdentifier() + ":1", push});
        }
      }
    }
  }
  for (const Case& c : cases) {
    const std::string what = std::string(c.push ? "push " : "pull ") + c.name +
                             (c.in_file ? " (file)" : " (environment)") +
                             (c.with_own ? " with its own entry" : "");
    const std::string entries = c.with_own ? hub + " " + own : hub;
    options_.set.erase("QUILLBECK_AUTH");
    std::remove(Path(".quillbeck").c_str());
    if (c.in_file) {
      std::string list = "\"" + hub + "\"" + (c.with_own ? ", \"" + own + "\"" : "");
      Write(".quillbeck", "{\"auths\": [" + list + "]}", 0600);
    } else {
      options_.set["QUILLBECK_AUTH"] = entries;
    }
    if (c.push) {
      images_.push_back(c.name);
      Write("qbkfile.lua",
            "qbk.task('t').tag('" + TestImage() + "').as('" + c.name + "').push('" + c.name + "')");
    } else {
      Write("qbkfile.lua", "qbk.task('t').using('" + c.name + "').run('true')");
    }
    const size_t before = standin.authorizations().size();
    const size_t requests = standin.requests().size();
    ProcessResult r = Run({"t"});
    EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
    EXPECT_GT(standin.requests().size(), requests) << what << ": the engine never came";
    std::vector<std::string> sent = standin.authorizations();
    bool own_arrived = false;
    for (size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].find(hub_basic), std::string::npos) << what << ": the hub's password";
      if (sent[i].find(own_basic) != std::string::npos) own_arrived = true;
    }
    // The registry's own password does arrive: the recording works.
    EXPECT_EQ(own_arrived, c.with_own) << what;
    EXPECT_EQ(r.err.find("ownpass"), std::string::npos) << what;
  }
}

// A registry that refuses the upload with a long page: the engine's error
// record outgrows what a progress record may be, and the push still fails
// the run, before the next step.
TEST_F(ReleaseToolTest, APushRefusedByTheRegistryFails) {
  StandinRegistry standin(std::stoi(EnvOr("QBK_TEST_STANDIN_PORT", "0")),
                          StandinRegistry::kRefuseUploads);
  ASSERT_TRUE(standin.ok());
  const std::string name = standin.address() + "/team/refused-" + randomIdentifier() + ":1";
  images_.push_back(name);
  Write("qbkfile.lua", "qbk.task('t').tag('" + TestImage() + "').as('" + name + "').push('" + name +
                           "').hook(function() print('after the push') end)");
  ProcessResult r = Run({"t"});
  EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 2000);
  EXPECT_EQ(r.out.find("after the push"), std::string::npos);
  Lines log = LogLines(r.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("ERRO Task processing failed: ", 0), 0u) << log.back().substr(0, 400);
  bool uploaded = false;
  for (const std::string& request : standin.requests()) {
    if (request.rfind("POST ", 0) == 0) uploaded = true;
  }
  EXPECT_TRUE(uploaded) << "the engine never tried the upload";
}

// The same host rule for what `docker login` left: the public registry's
// entry and one for the same host spelt otherwise never reach the
// stand-in; its own entry, from auths or from a helper, does.
TEST_F(ReleaseToolTest, DockerLoginCredentialsGoOnlyToTheirRegistry) {
  StandinRegistry standin(std::stoi(EnvOr("QBK_TEST_STANDIN_PORT", "0")));
  ASSERT_TRUE(standin.ok());
  const std::string port = standin.address().substr(standin.address().find(':'));
  const std::string hub_basic = Base64UrlEncode("hubuser:hubpass");
  const std::string other_basic = Base64UrlEncode("other:otherpass");
  const std::string own_basic = Base64UrlEncode("standin:ownpass");
  Dir("bin");
  Dir(".docker");
  Write("bin/docker-credential-qbkown",
        "#!/bin/sh\nread server\n[ \"$server\" = '" + standin.address() +
            "' ] || { echo 'credentials not found in native keychain'; exit 1; }\n"
            "echo '{\"Username\":\"standin\",\"Secret\":\"ownpass\"}'\n",
        0755);
  options_.set["PATH"] = Path("bin") + ":" + EnvOr("PATH", "/usr/bin:/bin");
  options_.set.erase("QUILLBECK_AUTH");
  auto entry = [](const std::string& key, const std::string& user_password) {
    std::string basic = Base64UrlEncode(user_password);
    // The engine client writes standard base64; these have no '-' or '_'.
    return "\"" + key + "\": {\"auth\": \"" + basic + "\"}";
  };
  const std::string foreign = entry("https://index.docker.io/v1/", "hubuser:hubpass") + ", " +
                              entry("localhost" + port, "other:otherpass");
  struct Case {
    const char* what;
    std::string config;
    bool own;
  } cases[] = {
      {"foreign entries only", "{\"auths\": {" + foreign + "}}", false},
      {"with its own entry",
       "{\"auths\": {" + foreign + ", " + entry(standin.address(), "standin:ownpass") + "}}", true},
      {"its own through a helper", "{\"credsStore\": \"qbkown\", \"auths\": {" + foreign + "}}",
       true},
  };
  for (const Case& c : cases) {
    for (bool push : {true, false}) {
      Write(".docker/config.json", c.config);
      const std::string name = standin.address() + "/team/x-" + randomIdentifier() + ":1";
      if (push) {
        images_.push_back(name);
        Write("qbkfile.lua",
              "qbk.task('t').tag('" + TestImage() + "').as('" + name + "').push('" + name + "')");
      } else {
        Write("qbkfile.lua", "qbk.task('t').using('" + name + "').run('true')");
      }
      const std::string what = std::string(push ? "push, " : "pull, ") + c.what;
      const size_t before = standin.authorizations().size();
      ProcessResult r = Run({"t"});
      EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
      std::vector<std::string> sent = standin.authorizations();
      bool own_arrived = false;
      for (size_t i = before; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].find(hub_basic), std::string::npos) << what << ": the hub's password";
        EXPECT_EQ(sent[i].find(other_basic), std::string::npos) << what << ": another spelling's";
        if (sent[i].find(own_basic) != std::string::npos) own_arrived = true;
      }
      EXPECT_EQ(own_arrived, c.own) << what;
      for (const char* secret : {"ownpass", "hubpass", "otherpass"}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << what;
      }
    }
  }
}

// A wrap onto a base image keeps the base's entry point and command unless
// the step sets them, as a build FROM that base does.
TEST_F(ReleaseToolTest, AWrapKeepsTheBaseImagesCommand) {
  Dir("files");
  Write("files/a", "a");
  const std::string base = image_ + ":base";
  Write("qbkfile.lua",
        "qbk.task('base').wrap('files').inImage('" + TestImage() +
            "').withConfig{ entrypoint = {'echo', 'entry'}, cmd = {'default-arg'} }.as('" + base +
            "')\n"
            "qbk.task('keep').wrap('files').inImage('" +
            base + "').at('/app').as('" + image_ +
            ":keep')\n"
            "qbk.task('cmd').wrap('files').inImage('" +
            base + "').withConfig{ cmd = {'x'} }.as('" + image_ +
            ":cmd')\n"
            "qbk.task('bare').wrap('files').as('" +
            image_ + ":bare')\n");
  images_.insert(images_.end(), {image_ + ":keep", image_ + ":cmd", image_ + ":bare"});
  ProcessResult r = Run({"base", "keep", "cmd", "bare"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ProcessResult keep = InImage({image_ + ":keep"});
  EXPECT_EQ(keep.out, "entry default-arg\n") << keep.err;
  EXPECT_EQ(InImage({image_ + ":keep", "other"}).out, "entry other\n");
  EXPECT_EQ(InImage({image_ + ":cmd"}).out, "entry x\n");
  // No base: no command the step did not ask for.
  std::string bare_cmd = Inspect(image_ + ":bare", "{{json .Config.Cmd}}");
  std::string bare_entry = Inspect(image_ + ":bare", "{{json .Config.Entrypoint}}");
  EXPECT_TRUE(bare_cmd == "null" || bare_cmd == "[]") << bare_cmd;
  EXPECT_TRUE(bare_entry == "null" || bare_entry == "[]") << bare_entry;
}

// A name the engine cannot take fails the step before anything is made.
TEST_F(ReleaseToolTest, BadNamesFailBeforeAnythingIsMade) {
  Dir("files");
  Write("files/a", "a");
  struct Case {
    std::string chain;
    std::string error;
  } cases[] = {
      {"wrap('files').as('')", "Invalid image name [:latest]: the repository is empty"},
      {"wrap('files').as(':1')", "Invalid image name [:1]: the repository is empty"},
      {"wrap('files').as('Upper/case:1')",
       "Invalid image name [Upper/case:1]: the repository must be lower case"},
      {"wrap('files').inImage('" + TestImage() + "').as('Upper/case:1')",
       "Invalid image name [Upper/case:1]: the repository must be lower case"},
      {"tag('" + TestImage() + "').as('bad name')",
       "Invalid image name [bad name:latest]: the path component [bad name] may hold only a-z "
       "and 0-9, joined by \".\", \"_\", \"__\" or dashes"},
      {"tag('').as('" + image_ + "')", "No such image: []"},
      {"push('')", "No such image: []"},
  };
  const std::string dangling = DanglingImages();
  for (const Case& c : cases) {
    Write("qbkfile.lua", "qbk.task('t')." + c.chain);
    ProcessResult r = Run({"t"});
    EXPECT_EQ(r.exit_code, 1) << c.chain;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty()) << c.chain;
    EXPECT_EQ(log.back(), "ERRO Task processing failed: " + c.error) << c.chain;
    EXPECT_EQ(r.err.find("retrying with remote execution"), std::string::npos) << r.err;
    EXPECT_EQ(Left(), "") << c.chain;
    EXPECT_EQ(DanglingImages(), dangling) << c.chain;
  }
}

// Interrupted about its commit, a wrap leaves no image under its name, and
// whatever it leaves on the engine is named in its warning.
TEST_F(ReleaseToolTest, AnInterruptedWrapNamesWhatItLeaves) {
  Dir("big");
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(RunProcess({"bash", "-c",
                          "head -c 33554432 /dev/urandom >" + Path("big/f" + std::to_string(i))})
                  .exit_code,
              0);
  }
  Write("qbkfile.lua",
        "qbk.task('t').wrap('big').inImage('" + TestImage() + "').as('" + image_ + "')");
  options_.signal = SIGINT;
  options_.signal_when = "DEBU Uploaded [";
  options_.timeout_seconds = 90;
  ProcessResult r = Run({"-v", "2", "t"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  Lines log = LogLines(r.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "ERRO Task processing failed: interrupted") << r.err;
  EXPECT_NE(RunProcess({"docker", "image", "inspect", image_}).exit_code, 0);
  std::string warning;
  for (const std::string& line : log) {
    if (line.rfind("WARN Wrap left on the engine: ", 0) == 0) warning = line;
  }
  std::istringstream left(Left());
  for (std::string name; std::getline(left, name);) {
    EXPECT_NE(warning.find(name), std::string::npos) << name << " is left unnamed: " << r.err;
    if (name.rfind("image-", 0) == 0) RunProcess({"docker", "rmi", "-f", name});
  }
}

// Against a remote engine, a relative working directory that resolves to
// the root of the engine's host fails before anything is made; "/" given on
// purpose works.
TEST_F(ReleaseToolTest, TlsARelativeWorkDirNeverBindsTheRemoteRoot) {
  QBK_REQUIRE_ENV(host, "QBK_TEST_TLS_HOST");
  QBK_REQUIRE_ENV(certs, "QBK_TEST_TLS_DIR");
  options_.set["DOCKER_HOST"] = host;
  options_.set["DOCKER_TLS_VERIFY"] = "1";
  options_.set["DOCKER_CERT_PATH"] = certs + "/client";
  const std::string hint =
      "resolves to the root [/] of the engine's host, since the working directory [.] is "
      "relative; give the engine host's directory as an absolute -w or QUILLBECK_WORKDIR";
  struct Case {
    std::string script;
    std::string error;  // empty: success
    Lines args = {};    // before the task
  } cases[] = {
      {"qbk.task('t').using('" + TestImage() + "').run('test', '-e', '/source/etc/passwd')",
       "The working directory [.] " + hint},
      {"qbk.task('t').wrap('.').as('" + image_ + "')", "The wrap source [.] " + hint},
      {"qbk.task('t').wrap('').as('" + image_ + "')",
       "The wrap source [] resolves to the root [/] of the engine's host, since the working "
       "directory [.] is relative; give the engine host's directory as an absolute -w or "
       "QUILLBECK_WORKDIR"},
      // A bind that climbs out of the relative working directory.
      {"qbk.task('t').using('" + TestImage() +
           "').withHostConfig{ binds = { '..:/x' } }.run('ls', '/x')",
       "The bind source [..] resolves to the root [/] of the engine's host, since the working "
       "directory [tmp] is relative; give the engine host's directory as an absolute -w or "
       "QUILLBECK_WORKDIR",
       {"-w", "tmp"}},
  };
  for (const Case& c : cases) {
    Write("qbkfile.lua", c.script);
    Lines args = c.args;
    args.push_back("t");
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    Lines log = LogLines(r.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERRO Task processing failed: " + c.error);
    EXPECT_EQ(ContainerNames(r.err).size(), 0u) << r.err;
    EXPECT_EQ(Left(), "");
  }
  // Given on purpose, the root is bound: here this machine's, read only by
  // the step.
  Write("qbkfile.lua", cases[0].script);
  ProcessResult r = Run({"-w", "/", "t"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A file's capabilities reach the image: the capable program, run as an
// ordinary user, holds its capability.
TEST_F(ReleaseToolTest, FileCapabilitiesReachTheImage) {
  Dir("tree");
  Dir("tree/cap");
  ASSERT_EQ(RunProcess({"cp", "/bin/busybox", Path("tree/busybox")}).exit_code, 0);
  ASSERT_EQ(RunProcess({"cp", "/bin/busybox", Path("tree/cap/busybox")}).exit_code, 0);
  // cap_net_raw=ep
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
  ASSERT_EQ(setxattr(Path("tree/cap/busybox").c_str(), "security.capability", cap, sizeof(cap), 0),
            0);
  Write("qbkfile.lua", "qbk.task('t').wrap('tree').as('" + image_ + "')");
  ProcessResult r = Run({"t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct Case {
    const char* program;
    const char* effective;
  } cases[] = {{"/cap/busybox", "CapEff:\t0000000000002000\n"},
               {"/busybox", "CapEff:\t0000000000000000\n"}};
  for (const Case& c : cases) {
    ProcessResult run =
        InImage({"--user", "65534", image_, c.program, "grep", "CapEff", "/proc/self/status"});
    EXPECT_EQ(run.out, c.effective) << c.program << ": " << run.err;
  }
}

// A tree whose paths exceed PATH_MAX packs, as GNU tar packs it; what the
// engine then makes of such paths is its own affair (Docker refuses them
// with its own message).
TEST_F(ReleaseToolTest, ADeepTreePacks) {
  const std::string name(200, 'd');
  Dir("deep");
  int fd = open(Path("deep").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(leaf, "bottom\n", 7), 7);
  close(leaf);
  close(fd);
  Write("qbkfile.lua",
        "qbk.task('t').wrap('deep').inImage('" + TestImage() + "').as('" + image_ + "')");
  ProcessResult r = Run({"-v", "2", "t"});
  EXPECT_NE(r.err.find("DEBU Packing succeeded"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("lstat "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("open " + Path("deep")), std::string::npos) << r.err;
  if (r.exit_code == 0) {
    ProcessResult cat = InImage(
        {image_, "sh", "-c", "cd / && for i in $(seq 25); do cd " + name + "; done; cat leaf"});
    EXPECT_EQ(cat.out, "bottom\n") << cat.err;
  }
}

}  // namespace
}  // namespace qbk
