// The libcurl client against the real engine. Results are checked with the
// docker CLI, an independent client.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <regex>
#include <thread>

#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "testing/collect_sink.h"
#include "testing/fake_env.h"
#include "testing/faulty_engine.h"
#include "testing/temp_dir.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tar_of.h"
#include "util/rand_id.h"

namespace qbk {
namespace {

// Whether the failure's message holds `pattern`, ignoring case: the engines
// word the same failure differently, and the tests hold what a user can
// rely on (the failure, and what it names).
bool Says(const Status& s, const std::string& pattern) {
  // An ok status gives false whatever the pattern, so expecting Says() also checks that the call
  // failed. The pattern is searched for anywhere in the message unless it is anchored with ^, and
  // it is a regular expression, so dots and other special characters in a name need escaping.
  return !s.ok() && std::regex_search(s.message(), std::regex(pattern, std::regex::icase));
}

using Collect = CollectSink;

// The docker CLI's standard output, without the last line feed.
std::string Docker(std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), "docker");
  ProcessResult r = RunProcess(args);
  // The exit code reaches the caller only through `status`. Without it a failed command shows just
  // as whatever it left on standard output, often an empty string.
  if (status != nullptr) *status = r.exit_code;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Gives each test a client that has already answered a ping, and two lists of what to clean up.
// Create() and NewImageName() fill the lists; a test that makes a container or tag by another way
// has to add it itself, or it stays in the engine.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown(). The lists are still empty then,
    // so TearDown() does not touch a client that was never made.
    ASSERT_TRUE(NewEnvClient(&client_).ok());
    Status s = client_->Ping();
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // Best effort: a test may already have removed what it made.
  void TearDown() override {
    // Containers go before images, because an engine can refuse to remove an image that a
    // container still uses.
    for (const std::string& id : containers_) (void)client_->RemoveContainer(id, true, true);
    for (const std::string& image : images_) (void)client_->RemoveImage(image);
  }

  // Creates a container of the test image running `cmd`; it is removed
  // after the test.
  std::string Create(std::vector<std::string> cmd, Config config = Config(),
                     HostConfig host = HostConfig()) {
    // A caller that sets config.Image keeps it, as the test that runs a committed image does; an
    // empty one means the test image.
    config.Image = config.Image.empty() ? TestImage() : config.Image;
    config.Cmd = std::move(cmd);
    std::string id;
    Status s = client_->CreateContainer("qbk-test-" + randomIdentifier(), config, host, &id);
    // ASSERT_TRUE cannot be used in a function that returns a value, so after a failure the caller
    // carries on with the ID as it stands, which may be empty.
    EXPECT_TRUE(s.ok()) << s.message();
    if (!id.empty()) containers_.push_back(id);
    return id;
  }

  // Only reserves a name: no image is made, but the ":latest" tag is put on the cleanup list at
  // once, so an image is removed even if the test stops early. A test that uses another tag must
  // replace that entry.
  std::string NewImageName() {
    std::string name = "quillbeck-test/t" + randomIdentifier();
    images_.push_back(name + ":latest");
    return name;
  }

  std::unique_ptr<EngineClient> client_;
  std::vector<std::string> containers_;
  std::vector<std::string> images_;
};

TEST_F(EngineTest, RunsAContainerThroughItsLife) {
  std::string id = Create({"sh", "-c", "echo out; echo err >&2; echo more; exit 3"});
  ASSERT_EQ(id.size(), 64u);
  {
    Status started = client_->StartContainer(id);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  // Nothing waits for the container between the start and this call, so the call itself has to
  // keep delivering until the output ends. The line "more", written after the one on standard
  // error, shows that nothing is lost and that the two streams are told apart.
  Collect out, err;
  Status s = client_->ContainerLogs(id, false, &out, &err);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(out.data, "out\nmore\n");
  EXPECT_EQ(err.data, "err\n");
  int64_t code = -1;
  // The container's output is over by now, so this also checks that the exit code can still be
  // asked for afterwards.
  ASSERT_TRUE(client_->WaitContainer(id, &code).ok());
  EXPECT_EQ(code, 3);
  EXPECT_EQ(Docker({"inspect", "-f", "{{.State.ExitCode}}", id}), "3");
  ASSERT_TRUE(client_->RemoveContainer(id, true, false).ok());
  int status = 0;
  Docker({"inspect", id}, &status);
  EXPECT_NE(status, 0) << "the container is still there";
  // Removing it a second time must be an error, not a silent success. The ID is still on the
  // cleanup list, where the same failure is ignored.
  EXPECT_FALSE(client_->RemoveContainer(id, true, false).ok());
}

// One client shared by threads: each runs containers through their life at
// the same time as the others, from a first call that negotiates the
// version, and each answer (an ID, an output, an exit code) is its own.
// The sinks are called on the thread that asked.
TEST_F(EngineTest, ThreadsShareAClient) {
  constexpr int kThreads = 8;
  constexpr int kLives = 3;
  // The fixture's client has already pinged in SetUp(), so a new one is needed for the first calls
  // to come from the threads at the same time.
  std::unique_ptr<EngineClient> shared;
  ASSERT_TRUE(NewEnvClient(&shared).ok());
  std::string image_id;
  ASSERT_TRUE(client_->ImageID(TestImage(), &image_id).ok());

  // Takes the constructing thread as its owner, so it must be created on the thread that makes the
  // call. `elsewhere` stays true after a single write from another thread.
  struct OwnSink : StreamSink {
    std::thread::id owner = std::this_thread::get_id();
    std::string data;
    bool elsewhere = false;
    bool Write(std::string_view bytes) override {
      elsewhere = elsewhere || std::this_thread::get_id() != owner;
      data.append(bytes);
      return true;
    }
  };
  // One list per thread, sized before the threads start and never resized while they run, so each
  // thread can append to its own list without a lock.
  std::vector<std::vector<std::string>> made(kThreads);
  // Holds every thread until all of them have arrived, so that their first pings overlap instead
  // of following one another.
  std::latch start(kThreads);
  auto life = [&](int thread) {
    start.arrive_and_wait();
    const std::string token = randomIdentifier();
    Status s = shared->Ping();
    EXPECT_TRUE(s.ok()) << s.message();
    for (int round = 0; round < kLives; ++round) {
      std::string id;
      EXPECT_TRUE(shared->ImageID(TestImage(), &id).ok());
      EXPECT_EQ(id, image_id);
      Config inspected;
      EXPECT_TRUE(shared->InspectImage(TestImage(), &inspected).ok());
      const std::string mine = token + "-" + std::to_string(round);
      Config config;
      config.Image = TestImage();
      // The exit code differs for each container: thread 0 gives 0, 1 and 2, and thread 7 in round
      // 2 gives 7 * 3 + 2 = 23. An answer handed to the wrong thread therefore shows up, and the
      // codes stay well below the limit of 255.
      config.Cmd = StringList{"sh", "-c",
                              "echo out-" + mine + "; echo err-" + mine + " >&2; exit " +
                                  std::to_string(thread * kLives + round)};
      const std::string name = "qbk-test-" + mine;
      s = shared->CreateContainer(name, config, HostConfig(), &id);
      if (!s.ok()) {
        ADD_FAILURE() << s.message();
        // Without a container the remaining steps have nothing to work on, so this thread stops
        // while the others go on.
        return;
      }
      // Noted before the other checks, so that a container whose later steps fail is still removed
      // after the test.
      made[thread].push_back(id);
      // The ID is of the container of that name.
      EXPECT_EQ(Docker({"inspect", "-f", "{{.Name}}", id}), "/" + name);
      s = shared->StartContainer(id);
      EXPECT_TRUE(s.ok()) << s.message();
      OwnSink out, err;
      s = shared->ContainerLogs(id, false, &out, &err);
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(out.data, "out-" + mine + "\n");
      EXPECT_EQ(err.data, "err-" + mine + "\n");
      EXPECT_FALSE(out.elsewhere || err.elsewhere);
      int64_t code = -1;
      s = shared->WaitContainer(id, &code);
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(code, thread * kLives + round);
      s = shared->RemoveContainer(id, true, true);
      EXPECT_TRUE(s.ok()) << s.message();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(life, i);
  for (std::thread& t : threads) t.join();
  // Safe to read only after the joins above, since the threads write these lists without a lock.
  for (const auto& ids : made) containers_.insert(containers_.end(), ids.begin(), ids.end());
}

TEST_F(EngineTest, TtyOutputIsRaw) {
  Config config;
  config.Tty = true;
  std::string id = Create({"sh", "-c", "echo out; echo err >&2"}, config);
  {
    Status started = client_->StartContainer(id);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  Collect out, err;
  // The flag has to agree with config.Tty: without a terminal the engine sends both streams in
  // frames, with one it sends plain bytes.
  ASSERT_TRUE(client_->ContainerLogs(id, true, &out, &err).ok());
  // Both streams go to the one terminal, so everything arrives as standard output, and the
  // terminal turns each "\n" into "\r\n".
  EXPECT_EQ(out.data, "out\r\nerr\r\n");
  EXPECT_EQ(err.data, "");
}

TEST_F(EngineTest, CreateErrorsCarryTheEnginesMessage) {
  Config missing;
  missing.Image = "quillbeck-test/no-such-image:never";
  missing.Cmd = StringList{"true"};
  std::string id;
  Status s = client_->CreateContainer("qbk-test-" + randomIdentifier(), missing, HostConfig(), &id);
  // A missing image has a test of its own on Status, so callers can tell it from other create
  // errors; the name conflict below must not be taken for it.
  EXPECT_TRUE(s.IsNoSuchImage());
  EXPECT_TRUE(Says(s, "^no such image: (docker\\.io/)?quillbeck-test/no-such-image:never"))
      << s.message();

  std::string name = "qbk-test-" + randomIdentifier();
  Config config;
  config.Image = TestImage();
  config.Cmd = StringList{"true"};
  ASSERT_TRUE(client_->CreateContainer(name, config, HostConfig(), &id).ok());
  // Made without the fixture's Create(), since the test needs to know the name to use it twice, so
  // the ID has to be listed by hand.
  containers_.push_back(id);
  std::string second;
  s = client_->CreateContainer(name, config, HostConfig(), &second);
  EXPECT_FALSE(s.IsNoSuchImage());
  EXPECT_TRUE(Says(s, "container name \"/?" + name + "\" is already in use")) << s.message();

  s = client_->CreateContainer("bad/name", config, HostConfig(), &second);
  EXPECT_TRUE(Says(s, "invalid container name|names must match")) << s.message();
}

TEST_F(EngineTest, StartFailureCarriesTheEnginesMessage) {
  // Creating the container succeeds even though the program does not exist; the engine looks for
  // it only at the start.
  std::string id = Create({"/no/such/program"});
  Status s = client_->StartContainer(id);
  EXPECT_NE(s.message().find("no such file or directory"), std::string::npos) << s.message();
}

TEST_F(EngineTest, SettingsReachTheContainer) {
  Config config;
  config.Env = {"GREETING=hello"};
  config.WorkingDir = "/tmp";
  config.Memory = 64 << 20;  // a setting current engines read only from the host side
  config.CpuShares = 256;
  config.Labels = {{"quillbeck.test", "yes"}};
  HostConfig host;
  ScopedTempDir tmp("bind");
  const std::string& dir = tmp.path();
  host.Binds = {dir + ":/source"};
  // The container's own shell expands $GREETING and $(pwd), so the file shows the environment and
  // working directory as the process saw them, and its presence on the host proves the bind.
  std::string id = Create({"sh", "-c", "echo $GREETING $(pwd) > /source/out.txt"}, config, host);
  {
    Status started = client_->StartContainer(id);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  int64_t code = -1;
  // The file is complete only once the container has ended, so the wait must come before it is
  // read.
  ASSERT_TRUE(client_->WaitContainer(id, &code).ok());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Docker({"inspect", "-f",
                    "{{.HostConfig.Memory}} {{.HostConfig.CpuShares}} "
                    "{{index .Config.Labels \"quillbeck.test\"}}",
                    id}),
            "67108864 256 yes");
  ProcessResult cat = RunProcess({"cat", dir + "/out.txt"});
  EXPECT_EQ(cat.out, "hello /tmp\n");
}

TEST_F(EngineTest, ImportTagCommitAndRemoveImages) {
  // Import a tar stream as an image.
  std::string imported = NewImageName();
  StringSource tar(TarOf({{"hello.txt", "hello from the archive\n"}}), 700);
  Status s = client_->ImportImage(&tar, imported, "latest");
  ASSERT_TRUE(s.ok()) << s.message();
  // Each engine words the comment of an import its own way.
  EXPECT_TRUE(std::regex_match(Docker({"image", "inspect", "-f", "{{.Comment}}", imported}),
                               std::regex("Imported from -|imported from tarball")));

  // Upload into a container of the test image, then commit it.
  std::string id = Create({"cat", "/hello.txt"});
  // The container has not been started: its file system can be written and read as soon as it is
  // created, and the commit below takes the uploaded file from there.
  StringSource upload(TarOf({{"hello.txt", "uploaded\n"}}), 100);
  s = client_->UploadToContainer(id, "/", &upload);
  ASSERT_TRUE(s.ok()) << s.message();
  // And read back as a tar of that one file.
  Collect archive;
  ASSERT_TRUE(client_->ArchiveFromContainer(id, "/hello.txt", &archive).ok());
  EXPECT_NE(archive.data.find("hello.txt"), std::string::npos);
  EXPECT_NE(archive.data.find("uploaded\n"), std::string::npos);
  EXPECT_FALSE(client_->ArchiveFromContainer(id, "/none", &archive).ok());
  std::string committed = NewImageName();
  Config config;
  config.Cmd = StringList{"cat", "/hello.txt"};
  config.Env = {"PATH=/bin", "FROM=commit"};
  std::string image_id;
  s = client_->CommitContainer(id, committed, "latest", "Created with Quillbeck", "", config,
                               &image_id);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(image_id.rfind("sha256:", 0), 0u);
  EXPECT_EQ(Docker({"image", "inspect", "-f", "{{.Comment}} {{.Config.Cmd}}", committed}),
            "Created with Quillbeck [cat /hello.txt]");

  // The committed image runs with the uploaded file.
  Config from_commit;
  from_commit.Image = committed + ":latest";
  std::string run = Create({"cat", "/hello.txt"}, from_commit);
  ASSERT_TRUE(client_->StartContainer(run).ok());
  Collect out, err;
  ASSERT_TRUE(client_->ContainerLogs(run, false, &out, &err).ok());
  EXPECT_EQ(out.data, "uploaded\n");

  // Tag and remove.
  std::string tagged = NewImageName();
  // Replaces the ":latest" entry that NewImageName() has just added, because only the tag v1 is
  // made under this name.
  images_.back() = tagged + ":v1";
  ASSERT_TRUE(client_->TagImage(committed, tagged, "v1").ok());
  // A tag is another name for the same image, so the ID must equal the one the commit returned.
  EXPECT_EQ(Docker({"image", "inspect", "-f", "{{.Id}}", tagged + ":v1"}), image_id);
  // The ID a name stands for, as the cache keys read it.
  std::string named_id;
  ASSERT_TRUE(client_->ImageID(tagged + ":v1", &named_id).ok());
  EXPECT_EQ(named_id, image_id);
  EXPECT_TRUE(client_->ImageID("quillbeck-test/none:x", &named_id).IsNoSuchImage());
  // The list of names holds the new one (Podman's with the registry it
  // takes the name for, "docker.io/" or "localhost/").
  std::vector<std::string> names;
  ASSERT_TRUE(client_->ListImages(&names).ok());
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n == tagged + ":v1" || n == "localhost/" + tagged + ":v1" ||
           n == "docker.io/" + tagged + ":v1";
  })) << ::testing::PrintToString(names);
  // Takes away this name alone; the image stays under its committed name until TearDown().
  ASSERT_TRUE(client_->RemoveImage(tagged + ":v1").ok());
  int status = 0;
  Docker({"image", "inspect", tagged + ":v1"}, &status);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(Says(client_->RemoveImage(tagged + ":v1"), "no such image|image not known"));
  EXPECT_TRUE(Says(client_->TagImage("quillbeck-test/none:x", tagged, "v2"),
                   "no such image|image not known"));
}

TEST_F(EngineTest, ArchiveStreamsThatFailAreReported) {
  std::string imported = NewImageName();
  StringSource broken(TarOf({{"a", std::string(100000, 'a')}}), 4096, 20000);
  Status s = client_->ImportImage(&broken, imported, "latest");
  // Compared exactly, unlike the engines' own messages, and the same for import and upload: the
  // source's failure is reported, not whatever the engine says about a request that broke off.
  EXPECT_EQ(s.message(), "the archive stream failed");
  std::string id = Create({"true"});
  StringSource broken_upload(TarOf({{"a", std::string(100000, 'a')}}), 4096, 20000);
  s = client_->UploadToContainer(id, "/", &broken_upload);
  EXPECT_EQ(s.message(), "the archive stream failed");
  StringSource not_tar(std::string(3000, 'x'));
  s = client_->UploadToContainer(id, "/", &not_tar);
  // Here the source delivers all its bytes and the content is at fault, so only the failure is
  // checked and not its wording.
  EXPECT_FALSE(s.ok());
}

TEST_F(EngineTest, StreamsCutShortEndWithAnError) {
  // A container that writes far more than the reader takes.
  std::string id = Create({"sh", "-c", "seq 1 200000"});
  {
    Status started = client_->StartContainer(id);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  // Wraps the fixture's client without owning it, so calls can go through the faults or straight
  // to client_ within one test.
  FaultyEngine faulty(client_.get());
  faulty.cut_streams_after = 1000;
  Collect out, err;
  Status s = faulty.ContainerLogs(id, false, &out, &err);
  EXPECT_EQ(s.message(), "the container's output was not taken");
  // The numbers 1 to 200000 with their line feeds come to 1288895 bytes, so the cut falls early in
  // the output, and exactly the allowed 1000 bytes must have reached the sink.
  EXPECT_EQ(out.data.size(), 1000u);
  // The engine connection is still usable afterwards.
  int64_t code = -1;
  ASSERT_TRUE(client_->WaitContainer(id, &code).ok());
  // The container still ends normally: a reader that stops early must not disturb the program that
  // writes.
  EXPECT_EQ(code, 0);

  // Lifted so that the import below meets one fault only, the broken source. Its file of 50000
  // bytes is far longer than the 3000 let through.
  faulty.cut_streams_after.reset();
  faulty.break_sources_after = 3000;
  std::string imported = NewImageName();
  StringSource tar(TarOf({{"big", std::string(50000, 'b')}}));
  EXPECT_EQ(faulty.ImportImage(&tar, imported, "latest").message(), "the archive stream failed");
  int status = 0;
  Docker({"image", "inspect", imported}, &status);
  EXPECT_NE(status, 0) << "a broken import left an image";
}

TEST_F(EngineTest, TlsFromTheEnvironment) {
  QBK_REQUIRE_ENV(host, "QBK_TEST_TLS_HOST");
  QBK_REQUIRE_ENV(dir, "QBK_TEST_TLS_DIR");
  struct Case {
    std::string cert_path;
    bool verify;
    const char* error;  // part of the ping error; nullptr: succeeds
  } cases[] = {
      {dir + "/client", true, nullptr},
      {dir + "/wrong-ca", true, "SSL certificate problem"},
      {dir + "/none", true, "open "},
  };
  for (const Case& c : cases) {
    FakeEnv env(
        {{"DOCKER_HOST", host}, {"DOCKER_CERT_PATH", c.cert_path}, {"DOCKER_TLS_VERIFY", "1"}});
    EngineEndpoint ep;
    Status s = EngineEndpointFromEnv(env, &ep);
    std::unique_ptr<EngineClient> client;
    // Each step runs only if the one before succeeded, so `s` keeps the first error, whether it
    // comes from reading the settings, making the client or the ping.
    if (s.ok()) s = NewCurlEngineClient(ep, &client);
    if (s.ok()) s = client->Ping();
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
    }
  }
  // Without TLS the listener does not answer HTTP.
  EngineEndpoint plain;
  // Parsing the address and making the client must both succeed, as neither is expected to notice
  // the mismatch; the failure has to come from the ping.
  ASSERT_TRUE(ParseEngineUrl(host, *RealEnv(), &plain).ok());
  std::unique_ptr<EngineClient> client;
  ASSERT_TRUE(NewCurlEngineClient(plain, &client).ok());
  EXPECT_FALSE(client->Ping().ok());
}

}  // namespace
}  // namespace qbk
