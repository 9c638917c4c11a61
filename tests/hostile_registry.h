// A registry on loopback that misbehaves on purpose, as an untrusted one
// may: it never answers, trickles, sends a manifest or a token without end,
// lies about sizes, or refuses with a message that says the repository does
// not exist; or it serves one layer, whatever it holds (an entry that
// inflates without limit, a sparse file, a link out of the tree), for every
// tag, and takes whatever is pushed to it. Plain HTTP, each connection on a
// thread of its own, all of them ended and joined when it goes.
#ifndef QUILLBECK_TESTS_HOSTILE_REGISTRY_H_
#define QUILLBECK_TESTS_HOSTILE_REGISTRY_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/sha256.h"
#include "tests/loopback_server.h"

namespace qbk {

class HostileRegistry {
 public:
  enum Mode {
    kNeverAnswers,           // reads each request and never answers
    kTrickles,               // answers a byte every 100 ms, without end
    kEndlessManifest,        // a manifest that never ends
    kEndlessToken,           // asks for a token, and sends one that never ends
    kDeclaresTooMuch,        // a layer of 2^50 bytes, an endless body behind it
    kSendsMoreThanDeclared,  // a layer of 1000 bytes declared, an endless body sent
    kTricklesALayer,         // a layer of 64 MiB declared, sent at 2 KiB/s
    kRefusesSayingMissing,   // 401 to all, saying the repository does not exist
    kServes,                 // `layer` for every tag; uploads taken
  };

  // Listens on 127.0.0.1:`port` (0: a free port). ok() tells whether it does.
  explicit HostileRegistry(Mode mode, std::string layer = "", int port = 0)
      : mode_(mode), layer_(std::move(layer)) {
    fd_ = ListenOnLoopback(port, &port_);
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileRegistry() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!write(stop_[1], &b, 1);
      thread_.join();
    }
    for (std::thread& t : handlers_) t.join();
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  HostileRegistry(const HostileRegistry&) = delete;
  HostileRegistry& operator=(const HostileRegistry&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request lines received so far.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The tags whose manifests were asked for, each once.
  std::vector<std::string> tags_asked() const {
    std::vector<std::string> tags;
    for (const std::string& line : requests()) {
      const size_t at = line.find("/manifests/");
      if (at == std::string::npos || line.rfind("PUT ", 0) == 0) continue;
      const std::string tag = line.substr(at + 11, line.find(' ', at) - at - 11);
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    return tags;
  }

 private:
  void Serve() {
    AcceptUntil(fd_, stop_[0], [this](int c) {
      handlers_.emplace_back([this, c] {
        Handle(c);
        close(c);
      });
    });
  }

  // Waits until `c` can be read (or written, with `out`); false once the
  // registry stops or after `ms` (-1: no bound).
  bool Ready(int c, bool out, int ms) {
    pollfd fds[2] = {{c, static_cast<short>(out ? POLLOUT : POLLIN), 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0 || fds[1].revents != 0) return false;
    return true;
  }
  // Reads a little more of what `c` sends into *in; false at its end.
  bool ReadMore(int c, std::string* in) {
    if (!Ready(c, false, -1)) return false;
    char buf[65536];
    ssize_t n = read(c, buf, sizeof(buf));
    if (n <= 0) return false;
    in->append(buf, static_cast<size_t>(n));
    return true;
  }
  bool Send(int c, const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      if (!Ready(c, true, -1)) return false;
      ssize_t n = send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends `head` and then `fill` again and again, until the client goes.
  void Endless(int c, const std::string& head, char fill) {
    if (!Send(c, head)) return;
    const std::string chunk(64 * 1024, fill);
    while (Send(c, chunk)) {
    }
  }
  // Reads a request's body (by its length, or chunked) and drops it.
  bool SkipBody(int c, const std::string& head, std::string* rest) {
    if (const char* cl = strcasestr(head.c_str(), "\r\nContent-Length:")) {
      const size_t length = strtoul(cl + 17, nullptr, 10);
      while (rest->size() < length) {
        if (!ReadMore(c, rest)) return false;
      }
      rest->erase(0, length);
      return true;
    }
    if (strcasestr(head.c_str(), "\r\nTransfer-Encoding: chunked") == nullptr) return true;
    for (;;) {
      size_t eol;
      while ((eol = rest->find("\r\n")) == std::string::npos) {
        if (!ReadMore(c, rest)) return false;
      }
      const size_t size = strtoul(rest->c_str(), nullptr, 16);
      while (rest->size() < eol + 2 + size + 2) {
        if (!ReadMore(c, rest)) return false;
      }
      rest->erase(0, eol + 2 + size + 2);
      if (size == 0) return true;
    }
  }

  static std::string Answer(const std::string& status, const std::string& body,
                            const std::string& extra = "") {
    return "HTTP/1.1 " + status +
           "\r\nDocker-Distribution-Api-Version: registry/2.0\r\n"
           "Content-Type: application/json\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string Manifest(const std::string& digest, const std::string& size) {
    return std::string(
               R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
               R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")") +
           "sha256:" + std::string(64, '0') + R"(","size":2},"layers":[{"mediaType":)" +
           R"("application/vnd.oci.image.layer.v1.tar","digest":")" + digest + R"(","size":)" +
           size + "}]}";
  }

  void Handle(int c) {
    std::string in;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(c, &in)) return;
      }
      const std::string head = in.substr(0, end + 2);
      in.erase(0, end + 4);
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(line);
      }
      if (!Respond(c, head, line, &in)) return;
    }
  }

  // Answers one request; false when the connection is done.
  bool Respond(int c, const std::string& head, const std::string& line, std::string* rest) {
    const bool manifest = line.find("/manifests/") != std::string::npos;
    const bool blob = line.find("/blobs/sha256:") != std::string::npos;
    const bool get = line.rfind("GET ", 0) == 0;
    const std::string endless_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    switch (mode_) {
      case kNeverAnswers:
        while (ReadMore(c, rest)) {
        }
        return false;
      case kTrickles: {
        const std::string answer =
            Answer("200 OK", Manifest("sha256:" + std::string(64, 'a'), "1"));
        for (size_t i = 0;; i = (i + 1) % answer.size()) {
          if (Ready(c, false, 100) || !Send(c, answer.substr(i, 1))) return false;
        }
      }
      case kEndlessManifest:
        if (!get || !manifest) break;
        Endless(c,
                "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.oci.image.manifest.v1+json\r\n"
                "Connection: close\r\n\r\n{\"layers\":",
                ' ');
        return false;
      case kEndlessToken:
        if (line.rfind("GET /token", 0) == 0) {
          Endless(c, endless_head + "{\"token\":\"", 'x');
          return false;
        }
        return Send(c, Answer("401 Unauthorized", "{}",
                              "WWW-Authenticate: Bearer realm=\"http://" + address() +
                                  "/token\",service=\"hostile\"\r\n"));
      case kDeclaresTooMuch:
      case kSendsMoreThanDeclared: {
        const std::string digest = "sha256:" + Sha256Hex("never sent");
        if (get && manifest) {
          return Send(
              c, Answer("200 OK",
                        Manifest(digest, mode_ == kDeclaresTooMuch ? "1125899906842624" : "1000")));
        }
        if (get && blob) {
          Endless(c, endless_head, '\0');
          return false;
        }
        break;
      }
      case kTricklesALayer: {
        const std::string digest = "sha256:" + Sha256Hex("never sent whole");
        if (get && manifest) return Send(c, Answer("200 OK", Manifest(digest, "67108864")));
        if (get && blob) {
          // Above any floor of speed, and far below what a cache is worth.
          if (!Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n")) return false;
          const std::string piece(200, 'x');
          while (!Ready(c, false, 100) && Send(c, piece)) {
          }
          return false;
        }
        break;
      }
      case kRefusesSayingMissing: {
        const std::string body =
            R"({"errors":[{"code":"UNAUTHORIZED","message":"repository does not exist"}]})";
        return Send(c, Answer("401 Unauthorized", line.rfind("HEAD ", 0) == 0 ? "" : body,
                              "WWW-Authenticate: Basic realm=\"hostile\"\r\n"));
      }
      case kServes: {
        const std::string digest = "sha256:" + Sha256Hex(layer_);
        if (!SkipBody(c, head, rest)) return false;
        if (manifest && line.rfind("PUT ", 0) == 0) return Send(c, Answer("201 Created", ""));
        if (manifest) {
          const std::string body = Manifest(digest, std::to_string(layer_.size()));
          return Send(c, Answer("200 OK", get ? body : ""));
        }
        if (blob && get) {
          return Send(c,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: " +
                          std::to_string(layer_.size()) + "\r\n\r\n" + layer_);
        }
        if (line.find("/blobs/uploads/") != std::string::npos) {
          const std::string upload = "Location: /v2/upload/1\r\n";
          if (line.rfind("POST ", 0) == 0) return Send(c, Answer("202 Accepted", "", upload));
          if (line.rfind("PATCH ", 0) == 0) return Send(c, Answer("202 Accepted", "", upload));
        }
        if (line.find("/v2/upload/") != std::string::npos) {
          const std::string upload = "Location: /v2/upload/1\r\n";
          if (line.rfind("PATCH ", 0) == 0) return Send(c, Answer("202 Accepted", "", upload));
          return Send(c, Answer("201 Created", ""));
        }
        if (line.rfind("GET /v2/ ", 0) == 0) return Send(c, Answer("200 OK", "{}"));
        break;
      }
    }
    return Send(c, Answer("404 Not Found",
                          R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"not here"}]})"));
  }

  Mode mode_;
  std::string layer_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> handlers_;  // touched by the accepting thread, then joined
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_HOSTILE_REGISTRY_H_
