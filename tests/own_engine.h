// For whole-tool tests: a dockerd of the test's own, an empty engine
// beside the shared one (its own socket, data root, exec root and PID file).
#ifndef QUILLBECK_TESTS_OWN_ENGINE_H_
#define QUILLBECK_TESTS_OWN_ENGINE_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process.h"

extern char** environ;

namespace qbk {

// A dockerd with everything of its own under `dir`, which must be short:
// the engine's sockets live there too. Containers get loopback only.
class OwnEngine {
 public:
  explicit OwnEngine(std::string dir) : dir_(std::move(dir)) {}
  ~OwnEngine() {
    if (pid_ > 0) {
      // Whatever the test left, then the engine itself.
      RunProcess({"bash", "-c",
                  "docker -H " + host() + " rm -f $(docker -H " + host() + " ps -aq) 2>/dev/null"});
      Stop();
    }
    // The managed containerd and the shims of containers that outlived a
    // killed engine name the folder on their command lines.
    RunProcess({"pkill", "-KILL", "-f", dir_ + "/"});
    RunProcess({"bash", "-c",
                "awk '{print $5}' /proc/self/mountinfo | grep '^" + dir_ +
                    "/' | sort -r | xargs -r umount -l"});
    RunProcess({"rm", "-rf", dir_});
  }

  std::string host() const { return "unix://" + dir_ + "/s"; }
  pid_t pid() const { return pid_; }

  // Starts the engine and waits until it answers, at most 60 s.
  bool Start() {
    std::vector<std::string> argv = {
        "dockerd",         "--bridge=none",        "--iptables=false", "--ip-forward=false",
        "--ip-masq=false", "--storage-driver=vfs", "--host",           host(),
        "--data-root",     dir_ + "/data",         "--exec-root",      dir_ + "/x",
        "--pidfile",       dir_ + "/dockerd.pid"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "dockerd", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    for (int i = 0; i < 600; ++i) {
      if (RunProcess({"curl", "-sf", "--max-time", "2", "--unix-socket", dir_ + "/s",
                      "http://localhost/_ping"})
              .exit_code == 0) {
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // SIGKILL, as a crash or the OOM killer would. Returns once the engine and
  // the containerd it manages (which dies with it) are gone, so that a new
  // start does not find the old one still on its way out.
  void Kill() {
    if (pid_ <= 0) return;
    pid_t containerd = 0;
    std::ifstream(dir_ + "/x/containerd/containerd.pid") >> containerd;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    for (int i = 0; containerd > 0 && i < 1000 && kill(containerd, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, then SIGKILL if it has not ended within 30 s.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Kill();
  }

  // Bytes the engine has read so far, requests included.
  long ReadBytes() const {
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return -1;
  }

  ProcessResult Docker(std::vector<std::string> args) const {
    args.insert(args.begin(), {"docker", "-H", host()});
    return RunProcess(args);
  }

  std::string log() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_OWN_ENGINE_H_
