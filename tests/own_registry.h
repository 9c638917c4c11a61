// A registry of the test's own, for tests that kill it: Debian's
// docker-registry without authentication on a free loopback port.
#ifndef QUILLBECK_TESTS_OWN_REGISTRY_H_
#define QUILLBECK_TESTS_OWN_REGISTRY_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/process.h"

namespace qbk {

// A registry of the test's own, without authentication, on a port the
// kernel chose as free, so that several run side by side; killed when the
// object goes.
class OwnRegistry {
 public:
  explicit OwnRegistry(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/data");
    // The port is free when chosen; should another process take it before
    // the registry listens, the registry fails and another port is tried.
    for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
      int port = FreePort();
      if (port == 0) return;
      Start("127.0.0.1:" + std::to_string(port));
    }
  }
  ~OwnRegistry() { Kill(); }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  bool up() const { return up_; }
  const std::string& address() const { return address_; }
  std::string log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Whether an upload of more than 1 MiB has begun to arrive.
  bool UploadArriving() const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ + "/data", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "data" &&
          it->path().string().find("_uploads") != std::string::npos &&
          it->file_size(ec) > (1 << 20)) {
        return true;
      }
    }
    return false;
  }

 private:
  // A loopback port nothing listens on, as the kernel hands one out; 0 when
  // there is none.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
  }

  // Starts the registry on `address` and waits, at most 10 s, until it
  // answers or its process has ended.
  void Start(const std::string& address) {
    address_ = address;
    std::ofstream(dir_ + "/config.yml")
        << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " << dir_
        << "/data\nhttp:\n  addr: " << address_ << "\n";
    ProcessResult started = RunProcess(
        {"bash", "-c",
         "docker-registry serve " + dir_ + "/config.yml >" + dir_ + "/log 2>&1 & echo $!"});
    pid_ = std::stoi(started.out);
    for (int i = 0; i < 200 && !up_ && kill(pid_, 0) == 0; ++i) {
      up_ =
          RunProcess({"curl", "-sf", "--max-time", "2", "http://" + address_ + "/v2/"}).exit_code ==
          0;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up_) {
      Kill();
      pid_ = 0;
    }
  }

  std::string dir_;
  std::string address_;
  pid_t pid_ = 0;
  bool up_ = false;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_OWN_REGISTRY_H_
