// A pass-through proxy on a Unix socket in front of the engine's socket
// that notes the names of the step containers and temporary images
// (step-..., image-...) the requests through it name: what the tool runs
// of one whole-tool test made, whatever other tests run beside it. Bytes
// pass unchanged both ways, so attach streams, uploads and the remote
// wrap's own tool (which reaches the engine through the same socket) work
// as they do without it.
//
// HoldImportEnd makes it hold back the end of an import's request body (the
// chunked body's last chunk) until the tool has had time to react to a
// signal: see there. HoldRequest holds back a whole request of a kind the
// same way, so that a signal comes while the engine has not yet seen it.
#ifndef QUILLBECK_TESTS_RECORDING_PROXY_H_
#define QUILLBECK_TESTS_RECORDING_PROXY_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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
    {
      // A connection waiting for a removal that never comes ends too.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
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

  // From now on, the body of an import (POST .../images/create?fromSrc=...)
  // passes without its last chunk ("0\r\n\r\n"): the engine has the whole
  // archive but not its end, so it makes no image yet. Once the client has
  // sent that last chunk, something is written into the named pipe `fifo`.
  // The chunk then goes on to the engine when the client, within
  // `wait_for_client`, closes the connection and a later removal of a
  // temporary image (DELETE .../images/image-...) has been answered, as a
  // client that gives up on an import does; otherwise once that time has
  // passed. Either way the proxy reads the engine's answer to its end.
  void HoldImportEnd(const std::string& fifo, std::chrono::milliseconds wait_for_client) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_fifo_ = fifo;
    hold_wait_ = wait_for_client;
  }
  // From now on, the first request whose bytes hold `marker` (such as
  // "/containers/create") is held back whole for `wait`, and something is
  // written into the named pipe `fifo` when it begins; then it goes on to
  // the engine, whose answer goes back as usual.
  void HoldRequest(const std::string& marker, const std::string& fifo,
                   std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_marker_ = marker;
    hold_request_fifo_ = fifo;
    hold_request_wait_ = wait;
  }
  // Waits, up to `bound`, until an import held back has been answered by
  // the engine. False when none was, or not in time.
  bool WaitHeldImportDone(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return held_import_done_; });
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
    // An import whose last chunk is held back (HoldImportEnd), and that
    // chunk so far; a removal of a temporary image waiting for its answer.
    bool holding = false, removal = false;
    // A request held back whole (HoldRequest), now or before.
    bool holding_all = false, held_request = false;
    std::string held;
    auto deadline = std::chrono::steady_clock::time_point::max();
    while (from_client || from_up) {
      if ((holding || holding_all) && !held.empty() &&
          std::chrono::steady_clock::now() >= deadline) {
        if (!WriteAll(up, held.data(), held.size())) break;
        held.clear();
        holding = holding_all = false;
      }
      pollfd p[3] = {{from_client ? client : -1, POLLIN, 0},
                     {from_up ? up : -1, POLLIN, 0},
                     {wake_[0], POLLIN, 0}};
      int timeout = -1;
      if ((holding || holding_all) && !held.empty() &&
          deadline != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count())) + 1;
      }
      if (poll(p, 3, timeout) < 0) {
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
          if (side == 0 && holding_all && !held.empty()) {
            if (!WriteAll(up, held.data(), held.size())) failed = true;
            held.clear();
            holding_all = false;
          }
          if (side == 0 && holding && !held.empty()) {
            // The client gave up on the import: the end goes on once its
            // removal of the image has been answered.
            WaitForRemoval();
            if (!WriteAll(up, held.data(), held.size())) failed = true;
            held.clear();
            holding = false;
          }
          // That side is done sending: so is its peer's reader.
          shutdown(to, SHUT_WR);
          (side == 0 ? from_client : from_up) = false;
          if (n < 0) failed = true;
          continue;
        }
        std::string_view data(buf, static_cast<size_t>(n));
        if (side == 0) {
          Scan(&carry, buf, static_cast<size_t>(n));
          if (!holding && data.find("/images/create?fromSrc=") != std::string_view::npos) {
            std::lock_guard<std::mutex> lock(mu_);
            holding = !hold_fifo_.empty();
          }
          if (data.rfind("DELETE ", 0) == 0 && data.find("/images/image-") != data.npos) {
            removal = true;
          }
          if (!holding && !holding_all) {
            std::string fifo;
            std::chrono::milliseconds wait{0};
            {
              std::lock_guard<std::mutex> lock(mu_);
              if (!hold_marker_.empty() && data.find(hold_marker_) != std::string_view::npos) {
                hold_marker_.clear();  // the first such request only
                fifo = hold_request_fifo_;
                wait = hold_request_wait_;
              }
            }
            if (!fifo.empty()) {
              holding_all = held_request = true;
              deadline = std::chrono::steady_clock::now() + wait;
              SignalFifo(fifo);
            }
          }
          if (holding_all) {
            held.append(data);
            continue;
          }
        } else if (removal) {
          removal = false;
          std::lock_guard<std::mutex> lock(mu_);
          removal_answered_ = true;
          cv_.notify_all();
        }
        if (side == 0 && holding) {
          // Everything but the last five bytes goes on.
          held.append(data);
          const size_t keep = std::min<size_t>(held.size(), 5);
          if (!WriteAll(to, held.data(), held.size() - keep)) failed = true;
          held.erase(0, held.size() - keep);
          if (held == "0\r\n\r\n" && deadline == std::chrono::steady_clock::time_point::max()) {
            deadline = std::chrono::steady_clock::now() + HoldWait();
            SignalFifo(HoldFifo());
          }
          continue;
        }
        // A client gone while the engine still answers an import: the
        // answer is read to its end all the same.
        if (!WriteAll(to, buf, static_cast<size_t>(n)) && !(side == 1 && !from_client)) {
          failed = true;
        }
      }
      if (failed) break;
    }
    if (deadline != std::chrono::steady_clock::time_point::max() && !held_request) {
      std::lock_guard<std::mutex> lock(mu_);
      held_import_done_ = true;
      cv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(client);
      open_.erase(up);
    }
    close(up);
    close(client);
  }

  std::chrono::milliseconds HoldWait() {
    std::lock_guard<std::mutex> lock(mu_);
    return hold_wait_;
  }
  std::string HoldFifo() {
    std::lock_guard<std::mutex> lock(mu_);
    return hold_fifo_;
  }
  static void SignalFifo(const std::string& fifo) {
    // Non-blocking: with no reader on the pipe, nobody waits for the word.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, "x", 1);
      close(fd);
    }
  }
  // Waits, up to a minute, until a removal of a temporary image has been
  // answered.
  void WaitForRemoval() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return removal_answered_ || stopping_; });
  }

  std::string upstream_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // under mu_
  std::set<std::string> names_;       // under mu_
  std::set<int> open_;                // the connections' sockets, under mu_
  std::condition_variable cv_;        // with mu_, for the fields below
  std::string hold_fifo_;
  std::chrono::milliseconds hold_wait_{0};
  std::string hold_marker_;  // HoldRequest's
  std::string hold_request_fifo_;
  std::chrono::milliseconds hold_request_wait_{0};
  bool removal_answered_ = false;
  bool stopping_ = false;
  bool held_import_done_ = false;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_RECORDING_PROXY_H_
