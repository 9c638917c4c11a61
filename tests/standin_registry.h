// A stand-in registry on loopback that asks every request for Basic
// credentials and keeps each Authorization header it is sent: it shows
// which credentials the engine hands to which host. Made kRefuseUploads, it
// instead lets every request in, has no blob, and refuses every upload with
// 413 and a long HTML page, as a proxy with a small body limit does. It speaks plain HTTP and
// drops connections that begin with a TLS handshake, so that the engine
// falls back to HTTP as it does for a loopback registry. With a token
// service (set_token_service), it asks for a token from there instead.
#ifndef QUILLBECK_TESTS_STANDIN_REGISTRY_H_
#define QUILLBECK_TESTS_STANDIN_REGISTRY_H_

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_server.h"

namespace qbk {

class StandinRegistry {
 public:
  enum Mode { kAskForCredentials, kRefuseUploads };
  // Listens on 127.0.0.1:`port` (0: a free port). ok() tells whether it does.
  explicit StandinRegistry(int port = 0, Mode mode = kAskForCredentials) : mode_(mode) {
    fd_ = ListenOnLoopback(port, &port_);
    if (fd_ < 0) return;
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandinRegistry() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!write(stop_[1], &b, 1);
      thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }
  StandinRegistry(const StandinRegistry&) = delete;
  StandinRegistry& operator=(const StandinRegistry&) = delete;

  bool ok() const { return thread_.joinable(); }
  // Asks for a Bearer token from `realm` (a URL) instead of credentials.
  void set_token_service(const std::string& realm) {
    std::lock_guard<std::mutex> lock(mu_);
    realm_ = realm;
  }
  // host:port
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The Authorization headers received so far, and the request lines.
  std::vector<std::string> authorizations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return authorizations_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    AcceptUntil(fd_, stop_[0], [this](int c) {
      Handle(c);
      close(c);
    });
  }

  // One request per connection; the answer closes it.
  void Handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
      if (static_cast<unsigned char>(head[0]) == 0x16) return;  // a TLS handshake
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
      size_t at = 0;
      while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        size_t end = head.find("\r\n", at);
        std::string line = head.substr(at, end - at);
        if (strncasecmp(line.c_str(), "authorization:", 14) == 0) {
          authorizations_.push_back(line.substr(14));
        }
      }
    }
    std::string realm;
    {
      std::lock_guard<std::mutex> lock(mu_);
      realm = realm_;
    }
    std::string answer = mode_ == kRefuseUploads ? Refusal(head) : AskForCredentials(realm);
    for (size_t off = 0; off < answer.size();) {
      ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  static std::string AskForCredentials(const std::string& realm) {
    // No error record: the engine would retry an upload refused with one.
    const std::string body = "{}";
    const std::string challenge = realm.empty()
                                      ? "Basic realm=\"stand-in\""
                                      : "Bearer realm=\"" + realm + "\",service=\"stand-in\"";
    return "HTTP/1.1 401 Unauthorized\r\n"
           "Docker-Distribution-Api-Version: registry/2.0\r\n"
           "WWW-Authenticate: " +
           challenge +
           "\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  // The version check passes, no blob is there, and an upload is refused
  // with a page of 300 KB whose markup the engine escapes to over 1 MiB.
  static std::string Refusal(const std::string& head) {
    std::string status = "404 Not Found", type = "application/json", body;
    if (head.rfind("GET /v2/ ", 0) == 0) {
      status = "200 OK";
      body = "{}";
    } else if (head.rfind("POST ", 0) == 0 && head.find("/blobs/uploads/") != std::string::npos) {
      status = "413 Request Entity Too Large";
      type = "text/html";
      body = "<html><body>";
      while (body.size() < 300 * 1024) body += "<p><b>413</b> <i>Request Entity Too Large</i></p>";
      body += "</body></html>";
    } else if (head.rfind("HEAD ", 0) != 0) {
      body = R"({"errors":[{"code":"UNKNOWN","message":"not here"}]})";
    }
    return "HTTP/1.1 " + status +
           "\r\nDocker-Distribution-Api-Version: registry/2.0\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           (head.rfind("HEAD ", 0) == 0 ? "" : body);
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> authorizations_;
  std::vector<std::string> requests_;
  std::string realm_;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_STANDIN_REGISTRY_H_
