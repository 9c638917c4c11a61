// The engine going away while a run step streams its container's output:
// quillbeck talks to the engine through a proxy on a Unix socket, and the
// proxy drops every connection once some output has passed. The run must end
// with a clear error and status 1, promptly.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "testing/unix_socket.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/tool_run.h"

namespace qbk {
namespace {

// Forwards connections on `path` to the engine's socket until `limit` bytes
// went from the engine to the clients; then drops every connection and stops
// listening, as an engine that dies does. Each direction of each connection
// has a thread of its own, so a client that reads one stream late holds up
// nothing else.
class DroppingProxy {
 public:
  DroppingProxy(std::string path, size_t limit) : path_(std::move(path)), limit_(limit) {
    listener_ = BindUnix(path_, 16);
    EXPECT_GE(listener_, 0) << path_;
    threads_.emplace_back([this] { Accept(); });
  }

  ~DroppingProxy() {
    Drop();
    // Threads are only added by the acceptor, which has ended once Drop()
    // shut the listener; join it first, then the forwarders.
    threads_.front().join();
    for (size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
    for (int fd : fds_) close(fd);
    close(listener_);
    unlink(path_.c_str());
  }

 private:
  void Accept() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int engine = ConnectUnix(EngineSocket());
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(client);
      if (engine < 0 || dropped_) {
        shutdown(client, SHUT_RDWR);
        continue;
      }
      fds_.push_back(engine);
      threads_.emplace_back([this, client, engine] { Forward(client, engine, false); });
      threads_.emplace_back([this, client, engine] { Forward(engine, client, true); });
    }
  }

  void Forward(int from, int to, bool downstream) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(from, buf, sizeof(buf));
      if (n <= 0) break;
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
      if (downstream && (sent_ += static_cast<size_t>(n)) >= limit_) {
        Drop();
        break;
      }
    }
    shutdown(to, SHUT_WR);
  }

  void Drop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (dropped_) return;
    dropped_ = true;
    shutdown(listener_, SHUT_RDWR);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

  std::string path_;
  size_t limit_;
  int listener_ = -1;
  std::mutex mu_;
  bool dropped_ = false;
  std::vector<int> fds_;
  std::atomic<size_t> sent_{0};
  std::vector<std::thread> threads_;
};

class EngineLossTest : public ToolTest {};

TEST_F(EngineLossTest, ARunStepEndsWhenTheEngineGoesAway) {
  Write("qbkfile.lua",
        "qbk.task('t').using('" + TestImage() + "').run('sh', '-c', 'yes output line')");
  DroppingProxy proxy(Path("engine.sock"), 256 * 1024);
  options_.set["DOCKER_HOST"] = "unix://" + Path("engine.sock");
  options_.timeout_seconds = 60;
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = Run({"-v", "0", "t"});
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // The container keeps running in the engine: remove it.
  ProcessResult ps = RunProcess({"docker", "ps", "-aq", "--filter", "name=step-"});
  for (const std::string& id : LogLines(ps.out)) {
    ProcessResult inspect = RunProcess({"docker", "inspect", "-f", "{{.Config.Cmd}}", id});
    if (inspect.out.find("yes output line") != std::string::npos) {
      RunProcess({"docker", "rm", "-f", id});
    }
  }

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(seconds, 20);
  auto lines = LogLines(r.err);
  ASSERT_FALSE(lines.empty());
  // The stream breaks off, or ends and the next call finds no engine.
  EXPECT_TRUE(std::regex_search(
      lines.back(), std::regex("^ERRO Task processing failed: (the connection to the engine at "
                               "unix://.*engine.sock failed during|cannot connect to the engine "
                               "at unix://.*engine.sock: |the container's output stream ended "
                               "inside a frame)")))
      << lines.back();
}

}  // namespace
}  // namespace qbk
