// The engine going away while a run step streams its container's output:
// quillbeck talks to the engine through a proxy on a Unix socket, and the
// proxy drops every connection once some output has passed. The run must end
// with a clear error and status 1, promptly.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/engine_env.h"
#include "tests/process.h"

namespace qbk {
namespace {

int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Forwards connections on `path` to the engine's socket until `limit` bytes
// went from the engine to the clients; then closes everything.
class DroppingProxy {
 public:
  DroppingProxy(std::string path, size_t limit) : path_(std::move(path)), limit_(limit) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~DroppingProxy() {
    stop_ = true;
    thread_.join();
    unlink(path_.c_str());
  }

 private:
  void Run() {
    struct Pair {
      int client, engine;
    };
    std::vector<Pair> pairs;
    size_t downstream = 0;
    char buf[65536];
    while (!stop_ && downstream < limit_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.engine, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int engine = ConnectUnix("/var/run/docker.sock");
        if (client >= 0 && engine >= 0) pairs.push_back({client, engine});
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& f = fds[1 + 2 * i + side];
          if (!(f.revents & (POLLIN | POLLHUP))) continue;
          int from = side == 0 ? pairs[i].client : pairs[i].engine;
          int to = side == 0 ? pairs[i].engine : pairs[i].client;
          ssize_t n = read(from, buf, sizeof(buf));
          if (n <= 0) {
            shutdown(to, SHUT_WR);
            continue;
          }
          if (write(to, buf, static_cast<size_t>(n)) != n) shutdown(from, SHUT_RDWR);
          if (side == 1) downstream += static_cast<size_t>(n);
        }
      }
    }
    // The engine goes away: every connection and the socket itself.
    for (const Pair& p : pairs) {
      close(p.client);
      close(p.engine);
    }
    close(listener_);
  }

  std::string path_;
  size_t limit_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(EngineLossTest, ARunStepEndsWhenTheEngineGoesAway) {
  char tmpl[] = "/tmp/qbk-loss-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/qbkfile.lua")
      << "qbk.task('t').using('" << TestImage() << "').run('sh', '-c', 'yes output line')";
  DroppingProxy proxy(dir + "/engine.sock", 256 * 1024);
  ProcessOptions options;
  options.cwd = dir;
  options.set = {{"DOCKER_HOST", "unix://" + dir + "/engine.sock"}};
  options.unset = {"DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"};
  options.timeout_seconds = 60;
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess({QBK_BINARY, "-v", "0", "t"}, options);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  // The container keeps running in the engine: remove it.
  ProcessResult ps = RunProcess({"docker", "ps", "-aq", "--filter", "name=step-"});
  std::smatch m;
  for (const std::string& id : LogLines(ps.out)) {
    ProcessResult inspect =
        RunProcess({"docker", "inspect", "-f", "{{.Config.Cmd}}", id});
    if (inspect.out.find("yes output line") != std::string::npos) {
      RunProcess({"docker", "rm", "-f", id});
    }
  }
  RunProcess({"rm", "-rf", dir});

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(seconds, 20);
  auto lines = LogLines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_search(lines.back(),
                                std::regex("^ERRO Task processing failed: the connection to the "
                                           "engine at unix://.*engine.sock failed during POST "
                                           "/containers/[0-9a-f]+/attach: ")))
      << lines.back();
}

}  // namespace
}  // namespace qbk
