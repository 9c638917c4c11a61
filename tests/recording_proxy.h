// A pass-through proxy on a Unix socket in front of the engine's socket
// that notes the names of the step containers and temporary images
// (step-..., image-...) the requests through it name: what the tool runs
// of one whole-tool test made, whatever other tests run beside it. Bytes
// pass unchanged both ways, so attach streams, uploads and the remote
// wrap's own tool (which reaches the engine through the same socket) work
// as they do without it.
#ifndef QUILLBECK_TESTS_RECORDING_PROXY_H_
#define QUILLBECK_TESTS_RECORDING_PROXY_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/unix_socket.h"

namespace qbk {

class RecordingProxy {
 public:
  // Listens on `path` (open to every user, as the engine's socket is to its
  // group) and forwards each connection to the socket `upstream`.
  RecordingProxy(const std::string& path, std::string upstream) : upstream_(std::move(upstream)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    listener_ = BindUnix(path, 64);
    if (listener_ < 0) return;
    chmod(path.c_str(), 0666);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~RecordingProxy() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);  // wakes every poll, for good
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
      // A connection blocked in a send to a peer that stopped reading ends
      // too.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads) t.join();
    if (listener_ >= 0) close(listener_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  bool ok() const { return listener_ >= 0; }

  // The step-... and image-... names the requests so far named.
  std::set<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, client] { Serve(client); });
    }
  }

  // Sends all of `data`; a peer gone is a failure, never a SIGPIPE.
  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Notes the names in the request bytes `chunk`; `carry` keeps the end of
  // the bytes before, so that a name cut between two reads is seen whole.
  // Uploads pass through here too, so the search is a plain one.
  void Scan(std::string* carry, const char* chunk, size_t size) {
    std::string text = *carry;
    text.append(chunk, size);
    std::vector<std::string> found;
    for (const char* prefix : {"step-", "image-"}) {
      const size_t len = strlen(prefix);
      for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = at + len;
        while (end < text.size() && end - at - len < 10 &&
               ((text[end] >= '0' && text[end] <= '9') || (text[end] >= 'a' && text[end] <= 'f'))) {
          ++end;
        }
        if (end - at - len == 10) found.push_back(text.substr(at, end - at));
      }
    }
    *carry = text.size() > 15 ? text.substr(text.size() - 15) : text;
    if (found.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    names_.insert(found.begin(), found.end());
  }

  // Passes bytes both ways until both sides are done or the proxy goes.
  void Serve(int client) {
    int up = ConnectUnix(upstream_);
    if (up < 0) {
      close(client);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.insert({client, up});
    }
    std::string carry;
    char buf[64 * 1024];
    bool from_client = true, from_up = true;
    while (from_client || from_up) {
      pollfd p[3] = {{from_client ? client : -1, POLLIN, 0},
                     {from_up ? up : -1, POLLIN, 0},
                     {wake_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents != 0) break;
      bool failed = false;
      for (int side = 0; side < 2 && !failed; ++side) {
        if (p[side].revents == 0) continue;
        int from = side == 0 ? client : up;
        int to = side == 0 ? up : client;
        ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // That side is done sending: so is its peer's reader.
          shutdown(to, SHUT_WR);
          (side == 0 ? from_client : from_up) = false;
          if (n < 0) failed = true;
          continue;
        }
        if (side == 0) Scan(&carry, buf, static_cast<size_t>(n));
        if (!WriteAll(to, buf, static_cast<size_t>(n))) failed = true;
      }
      if (failed) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(client);
      open_.erase(up);
    }
    close(up);
    close(client);
  }

  std::string upstream_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // under mu_
  std::set<std::string> names_;       // under mu_
  std::set<int> open_;                // the connections' sockets, under mu_
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_RECORDING_PROXY_H_
