// For tests: a TCP listener on loopback, and the loop that accepts on it
// until told to stop, for the stand-in servers of the tests.
#ifndef QUILLBECK_TESTS_LOOPBACK_SERVER_H_
#define QUILLBECK_TESTS_LOOPBACK_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace qbk {

// Listens on 127.0.0.1:`port` (0: a free port); the socket, with the port
// it has in *bound, or -1.
inline int ListenOnLoopback(int port, int* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

// Accepts connections on `fd`, handing each to `serve` (which owns it),
// until `stop` can be read.
inline void AcceptUntil(int fd, int stop, const std::function<void(int)>& serve) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) serve(c);
  }
}

}  // namespace qbk

#endif  // QUILLBECK_TESTS_LOOPBACK_SERVER_H_
