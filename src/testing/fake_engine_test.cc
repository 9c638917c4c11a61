#include "testing/fake_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/collect_sink.h"

namespace qbk {
namespace {

// Threads share one engine, as the steps of a parallel group do: each
// container's answers are its own, every call is recorded, and a behaviour
// that waits for the other threads' containers is not waited out by the
// engine's lock (every container plays its output at the same time).
TEST(FakeEngineTest, ThreadsShareAnEngine) {
  constexpr int kThreads = 8;
  FakeEngine engine;
  engine.images = {"img:latest"};
  engine.registry = {{"pulled:latest", ""}};
  std::mutex mu;
  std::condition_variable cv;
  int playing = 0;
  bool all_played = true;
  engine.behaviour = [&](const Config& config) {
    FakeEngine::Run run;
    run.output = {{1, (*config.Cmd)[0] + "\n"}, {2, (*config.Cmd)[1] + "\n"}};
    run.exit_code = std::stoi((*config.Cmd)[1]);
    return run;
  };
  // Output is played once every thread is in ContainerLogs.
  struct Meeting : StreamSink {
    std::mutex* mu;
    std::condition_variable* cv;
    int* playing;
    bool* all_played;
    bool met = false;
    std::string data;
    bool Write(std::string_view bytes) override {
      if (!met) {
        met = true;
        std::unique_lock<std::mutex> lock(*mu);
        ++*playing;
        cv->notify_all();
        if (!cv->wait_for(lock, std::chrono::seconds(30), [&] { return *playing == kThreads; })) {
          *all_played = false;
        }
      }
      data.append(bytes);
      return true;
    }
  };

  std::vector<std::string> ids(kThreads);
  auto life = [&](int i) {
    const std::string mine = "out-" + std::to_string(i);
    Config config;
    config.Image = "img";
    config.Cmd = StringList{mine, std::to_string(i)};
    EXPECT_TRUE(
        engine.CreateContainer("c" + std::to_string(i), config, HostConfig(), &ids[i]).ok());
    EXPECT_TRUE(engine.StartContainer(ids[i]).ok());
    Meeting out{};
    out.mu = &mu;
    out.cv = &cv;
    out.playing = &playing;
    out.all_played = &all_played;
    CollectSink err;
    EXPECT_TRUE(engine.ContainerLogs(ids[i], false, &out, &err).ok());
    EXPECT_EQ(out.data, mine + "\n");
    EXPECT_EQ(err.data, std::to_string(i) + "\n");
    int64_t code = -1;
    EXPECT_TRUE(engine.WaitContainer(ids[i], &code).ok());
    EXPECT_EQ(code, i);
    EXPECT_TRUE(engine.PullImage("pulled", RegistryAuth(), nullptr).ok());
    EXPECT_TRUE(engine.TagImage("img", "tag" + std::to_string(i), "latest").ok());
    std::string image_id;
    EXPECT_TRUE(engine.ImageID("tag" + std::to_string(i), &image_id).ok());
    EXPECT_EQ(image_id, "sha256:img:latest");
    EXPECT_TRUE(engine.RemoveContainer(ids[i], true, false).ok());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(life, i);
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(all_played) << "a container's output waited for another's";
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t{kThreads});
  EXPECT_EQ(engine.calls.size(), size_t{kThreads * 8});
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(engine.images.count("tag" + std::to_string(i) + ":latest"), 1u) << i;
    EXPECT_TRUE(engine.containers[ids[i]].removed) << i;
  }
}

}  // namespace
}  // namespace qbk
