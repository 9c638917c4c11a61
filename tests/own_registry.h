// A registry of the test's own, for tests that kill it: Debian's
// docker-registry without authentication on a free loopback port.
#ifndef QUILLBECK_TESTS_OWN_REGISTRY_H_
#define QUILLBECK_TESTS_OWN_REGISTRY_H_

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/process.h"

namespace qbk {

// A registry of the test's own, without authentication, on a free port;
// killed when the object goes.
class OwnRegistry {
 public:
  explicit OwnRegistry(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/data");
    int port = 0;
    for (int p = 5900; p < 5990 && port == 0; ++p) {
      ProcessResult probe = RunProcess({"curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                        "http://127.0.0.1:" + std::to_string(p) + "/"});
      if (probe.exit_code == 7) port = p;  // nothing listens
    }
    if (port == 0) return;
    address_ = "127.0.0.1:" + std::to_string(port);
    std::ofstream(dir_ + "/config.yml")
        << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " << dir_
        << "/data\nhttp:\n  addr: " << address_ << "\n";
    ProcessResult started = RunProcess(
        {"bash", "-c",
         "docker-registry serve " + dir_ + "/config.yml >" + dir_ + "/log 2>&1 & echo $!"});
    pid_ = std::stoi(started.out);
    for (int i = 0; i < 200 && !up_; ++i) {
      up_ =
          RunProcess({"curl", "-sf", "--max-time", "2", "http://" + address_ + "/v2/"}).exit_code ==
          0;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  std::string dir_;
  std::string address_;
  pid_t pid_ = 0;
  bool up_ = false;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_OWN_REGISTRY_H_
