// Wrap steps through the built binary against the real engine. What they
// leave is checked with the docker CLI: the files of the committed image
// with `docker run`, its configuration with `docker inspect`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "declare/step_kinds.h"
#include "script/runtime.h"
#include "steps/wrap_step.h"
#include "testing/faulty_engine.h"
#include "testing/unix_socket.h"
#include "tests/docker_cli.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

using Lines = std::vector<std::string>;

class WrapToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    image_ = "quillbeck-test/wrap-" + randomIdentifier();
    images_ = {image_ + ":latest", image_ + ":1.0"};
  }

  // A tree of files with unusual modes, owners and names under `rel`.
  void Tree(const std::string& rel) {
    Dir(rel);
    Dir(rel + "/bin");
    ASSERT_EQ(RunProcess({"cp", "/bin/busybox", Path(rel + "/bin/busybox")}).exit_code, 0);
    ASSERT_EQ(symlink("busybox", Path(rel + "/bin/sh").c_str()), 0);
    Write(rel + "/owned.txt", "owned", 0640);
    ASSERT_EQ(chown(Path(rel + "/owned.txt").c_str(), 1234, 5678), 0);
    Write(rel + "/setuid", "s", 04755);
    Dir(rel + "/private", 0700);
    Dir(rel + "/private/" + std::string(120, 'd'));
    Write(rel + "/private/" + std::string(120, 'd') + "/" + std::string(130, 'f'), "long");
  }

  // Runs busybox `argv` in a container of `image` and returns its output.
  std::string InImage(const std::string& image, std::vector<std::string> argv) {
    std::vector<std::string> cmd = {"docker", "run", "--rm", "--network", "none", image};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    ProcessResult r = RunProcess(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::string Inspect(const std::string& format, const std::string& tag = "latest") {
    return Trimmed(
        RunProcess({"docker", "image", "inspect", "-f", format, image_ + ":" + tag}).out);
  }

  std::string image_;
};

TEST_F(WrapToolTest, WithoutBaseImageTheImageHoldsTheTreeAndTheConfig) {
  Tree("dist");
  Write("qbkfile.lua",
        "qbk.task('pack').wrap('dist').withConfig{ env = {'A=1'}, labels = { team = 'b', app = "
        "'a' }, cmd = {'/bin/sh', '-c', 'true'}, entrypoint = {'/bin/busybox'}, exposedports = "
        "{'80/tcp'}, volumes = {'/data'}, workingdir = '/private', user = '0:0' }.as('" +
            image_ + ":1.0')");
  ProcessResult r = Run({"pack"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LogLines(r.err),
            (Lines{"STEP Wrap [dist] as [" + image_ + ":1.0]",
                   "INFO Summary: pack in <t>: 1 step, 1 ran, 0 cached, 0 failed"}));

  EXPECT_EQ(Inspect("{{.Comment}}", "1.0"), "Created with Quillbeck");
  // Podman adds its own defaults (PATH, TERM, container) to the environment.
  EXPECT_NE(
      ("\n" + Inspect("{{range .Config.Env}}{{println .}}{{end}}", "1.0") + "\n").find("\nA=1\n"),
      std::string::npos);
  EXPECT_EQ(Inspect("{{json .Config.Labels}}", "1.0"), R"({"app":"a","team":"b"})");
  EXPECT_EQ(Inspect("{{json .Config.Cmd}}", "1.0"), R"(["/bin/sh","-c","true"])");
  EXPECT_EQ(Inspect("{{json .Config.Entrypoint}}", "1.0"), R"(["/bin/busybox"])");
  EXPECT_EQ(Inspect("{{json .Config.ExposedPorts}}", "1.0"), R"({"80/tcp":{}})");
  EXPECT_EQ(Inspect("{{json .Config.Volumes}}", "1.0"), R"({"/data":{}})");
  EXPECT_EQ(Inspect("{{.Config.WorkingDir}} {{.Config.User}}", "1.0"), "/private 0:0");

  std::string long_path = "/private/" + std::string(120, 'd') + "/" + std::string(130, 'f');
  EXPECT_EQ(InImage(image_ + ":1.0", {"stat", "-c", "%a %u %g %F %n", "/owned.txt", "/setuid",
                                      "/private", long_path, "/bin/sh"}),
            "640 1234 5678 regular file /owned.txt\n"
            "4755 0 0 regular file /setuid\n"
            "700 0 0 directory /private\n"
            "644 0 0 regular file " +
                long_path +
                "\n"
                "777 0 0 symbolic link /bin/sh\n");
  EXPECT_EQ(InImage(image_ + ":1.0", {"cat", long_path}), "long");
}

// A wrap without a base whose settings an import can give is made by the
// import alone, one that sets more by a commit of a container. Either way
// the image gets each value as it stands (no variable expanded, no quote or
// space lost) and exactly the labels its control file gives it: none of a
// run's.
TEST_F(WrapToolTest, AnImportAndACommitGiveTheSameSettings) {
  Dir("dist");
  Write("dist/f", "f");
  const std::string settings =
      "env = {'A=1', [[B=$HOME \"q\" 'r' \\n]], 'C='}, labels = { team = 'b c', "
      "['org.example.path'] = '$PATH' }, workingdir = '/my dir', user = '0:0', volumes = "
      "{'/data'}, exposedports = {'80/tcp'}, cmd = {'/bin/sh', '-c', 'echo $x'}";
  Write("qbkfile.lua",
        "qbk.task('pack').wrap('dist').withConfig{ " + settings + " }.as('" + image_ + ":1.0')\n" +
            "qbk.task('commit').wrap('dist').withConfig{ " + settings + ", hostname = 'h' }.as('" +
            image_ + ":latest')\n" +
            "qbk.task('signal').wrap('dist').withConfig{ stopsignal = 'SIGINT' }.as('" + image_ +
            ":signal')\n");
  images_.push_back(image_ + ":signal");
  ProcessResult r = Run({"pack", "commit", "signal"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Docker's import takes no stop signal: the commit gives it (Podman
  // stores its number).
  const std::string signal = Inspect("{{.Config.StopSignal}}", "signal");
  EXPECT_TRUE(signal == "SIGINT" || signal == "2") << signal;
  // Podman's commit adds its own defaults (PATH, TERM, container) to the
  // environment: each route's holds the step's entries, in order.
  for (const char* tag : {"1.0", "latest"}) {
    const std::string env = "\n" + Inspect("{{range .Config.Env}}{{println .}}{{end}}", tag) + "\n";
    EXPECT_NE(env.find("\nA=1\nB=$HOME \"q\" 'r' \\n\nC=\n"), std::string::npos) << env;
  }
  const std::string format =
      "{{.Comment}}|{{json .Config.Labels}}|{{.Config.WorkingDir}}|{{.Config.User}}|"
      "{{json .Config.Volumes}}|{{json .Config.ExposedPorts}}|{{json .Config.Cmd}}";
  const std::string imported = Inspect(format, "1.0");
  EXPECT_EQ(imported, Inspect(format, "latest"));
  EXPECT_EQ(imported,
            R"(Created with Quillbeck|{"org.example.path":"$PATH","team":"b c"}|/my dir|0:0|)"
            R"({"/data":{}}|{"80/tcp":{}}|["/bin/sh","-c","echo $x"])");
}

TEST_F(WrapToolTest, OnABaseImageTheTreeGoesUnderTheTarget) {
  Dir("site");
  Write("site/index.html", "<p>hi</p>", 0604);
  Write("qbkfile.lua", "qbk.task('pack').wrap('site').inImage('" + TestImage() +
                           "').at('/srv/www').as('" + image_ + "')");
  ProcessResult r = Run({"-v", "2", "pack"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(InImage(image_, {"stat", "-c", "%a %n", "/srv/www", "/srv/www/index.html"}),
            "755 /srv/www\n604 /srv/www/index.html\n");
  EXPECT_EQ(InImage(image_, {"cat", "/srv/www/index.html"}), "<p>hi</p>");
  // The base image's command stays unless the step sets one.
  EXPECT_EQ(Inspect("{{.Comment}}"), "Created with Quillbeck");
}

TEST_F(WrapToolTest, FailuresAreClearAndLeaveNothingHalfMade) {
  Tree("dist");
  Write("file", "x");
  // As a user's tool would make it: through directory handles.
  Dir("deep");
  int fd = open(Path("deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
    int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  Dir("sockets");
  Dir("sockets/run");
  Write("sockets/run/a", "a");
  int sock = BindUnix(Path("sockets/run/ctl.sock"), 0);
  ASSERT_GE(sock, 0);
  close(sock);
  // A failed local wrap is retried by the tool's image next to the engine,
  // whose result is the step's. What stays: the container of a failed step
  // (the local one, the tool's, the inner tool's), and with it the
  // temporary image it was made from.
  struct Case {
    const char* name;
    std::string script;
    std::string error_part;
    int containers_left;
    int images_left;
  } cases[] = {
      // Checked before anything is made, with no retry next to the engine,
      // which would look for the same path on this same host.
      {"missing source", "qbk.task('t').wrap('dsit').as('" + image_ + "')",
       "The wrap source [dsit] cannot be read: open " + dir_ + "/dsit: no such file or directory",
       0, 0},
      {"missing source on a base",
       "qbk.task('t').wrap('dsit').inImage('" + TestImage() + "').as('" + image_ + "')",
       "The wrap source [dsit] cannot be read: open " + dir_ + "/dsit: no such file or directory",
       0, 0},
      {"a file without a directory to go to", "qbk.task('t').wrap('file').as('" + image_ + "')",
       "The wrap source [file] is a file: a file needs at(...)", 0, 0},
      // Deeper than any engine extracts: fails while packing, names where,
      // and is not retried next to the engine.
      {"a tree 10,000 directories deep", "qbk.task('t').wrap('deep').as('" + image_ + "')",
       dir_ + "/deep/a: directories nested deeper than 2048 levels", 0, 0},
      // A file no archive can hold, named by the source as declared.
      {"a socket in the tree", "qbk.task('t').wrap('./sockets/').as('" + image_ + "')",
       "cannot pack [sockets/run/ctl.sock]: sockets are not supported", 0, 0},
      // Fails at once: next to the engine the same base would be pulled the
      // same way.
      {"base image that cannot be pulled",
       "qbk.task('t').wrap('dist').inImage('127.0.0.1:1/none:1').as('" + image_ + "')",
       "127.0.0.1:1", 0, 0},
      // Checked before anything is made.
      {"a digest as the name", "qbk.task('t').wrap('dist').as('" + image_ + "@sha256:abc')",
       "Invalid image name [" + image_ + "@sha256:abc]: the path component", 0, 0},
  };
  for (const Case& c : cases) {
    Write("qbkfile.lua", c.script);
    ProcessResult r = Run({"t"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    Lines lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().rfind("ERRO Task processing failed: ", 0), 0u) << c.name;
    EXPECT_NE(lines.back().find(c.error_part), std::string::npos) << c.name << ": " << r.err;
    if (c.containers_left == 0) {
      EXPECT_EQ(r.err.find("retrying with remote execution"), std::string::npos) << c.name;
    }
    EXPECT_NE(RunProcess({"docker", "image", "inspect", image_}).exit_code, 0) << c.name;
    int containers = 0, images = 0;
    std::istringstream left(Left());
    std::string line;
    while (std::getline(left, line)) {
      if (line.rfind("step-", 0) == 0) {
        ++containers;
        RunProcess({"docker", "rm", "-f", line});
      } else {
        ++images;
        RunProcess({"docker", "rmi", "-f", line});
      }
    }
    EXPECT_EQ(containers, c.containers_left) << c.name;
    EXPECT_EQ(images, c.images_left) << c.name;
  }
}

// withOwner: every entry of the image, wherever it goes, has that owner
// and group, whatever the files on disk have.
TEST_F(WrapToolTest, WithOwnerEveryEntryHasThatOwner) {
  Tree("dist");
  for (bool base : {false, true}) {
    SCOPED_TRACE(base ? "onto a base" : "alone");
    Write("qbkfile.lua", "qbk.task('pack').wrap('dist')" +
                             std::string(base ? ".inImage('" + TestImage() + "')" : "") +
                             ".at('/opt/app').withOwner('4321:8765').as('" + image_ + "')");
    ProcessResult r = Run({"pack"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Nothing but the tree in the image: busybox by its path.
    EXPECT_EQ(InImage(image_, {"/opt/app/bin/busybox", "sh", "-c",
                               "b=/opt/app/bin/busybox; cd /opt/app && $b find . | $b sort | "
                               "$b xargs $b stat -c '%u %g %n'"}),
              "4321 8765 .\n"
              "4321 8765 ./bin\n"
              "4321 8765 ./bin/busybox\n"
              "4321 8765 ./bin/sh\n"
              "4321 8765 ./owned.txt\n"
              "4321 8765 ./private\n"
              "4321 8765 ./private/" +
                  std::string(120, 'd') + "\n4321 8765 ./private/" + std::string(120, 'd') + "/" +
                  std::string(130, 'f') + "\n4321 8765 ./setuid\n");
    // Modes stay as they are.
    EXPECT_EQ(InImage(image_, {"/opt/app/bin/busybox", "stat", "-c", "%a", "/opt/app/setuid"}),
              "4755\n");
  }
}

// The engine connection broken in the middle of the archive: the worker is
// released and joined, the temporary image is removed.
TEST_F(WrapToolTest, ABrokenArchiveStreamEndsTheStep) {
  Dir("big");
  for (int i = 0; i < 20; ++i) Write("big/f" + std::to_string(i), std::string(1 << 20, 'x'));
  // Through the test's proxy, which notes what the step makes.
  EngineEndpoint endpoint;
  ASSERT_TRUE(ParseEngineUrl(proxy_host_, *RealEnv(), &endpoint).ok());
  std::unique_ptr<EngineClient> real;
  ASSERT_TRUE(NewCurlEngineClient(endpoint, &real).ok());
  for (bool base : {false, true}) {
    FaultyEngine faulty(real.get());
    faulty.break_sources_after = 3 << 20;
    Runtime runtime(StepKinds(), {}, &faulty, dir_, RealEnv());
    asImage step;
    step.SourceDir = "big";
    step.NewRepositoryName = image_;
    step.ParentImage = base ? TestImage() : "";
    step.ForbidRemoteRetry = true;
    Status s = step.Take(runtime.context());
    EXPECT_FALSE(s.ok());
    EXPECT_NE(RunProcess({"docker", "image", "inspect", image_}).exit_code, 0);
    if (base) {
      // The container of the base-image path stays, as after any failure.
      std::istringstream lines(Left());
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("step-", 0) == 0) RunProcess({"docker", "rm", "-f", line});
      }
    }
  }
}

}  // namespace
}  // namespace qbk
