// Unix stream sockets for tests that stand in for the engine or sit between
// it and the client.
#ifndef QUILLBECK_TESTING_UNIX_SOCKET_H_
#define QUILLBECK_TESTING_UNIX_SOCKET_H_

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace qbk {

// A socket bound to `path`, close-on-exec; listening with `backlog` unless
// it is 0. -1 when the socket cannot be made or bound.
inline int BindUnix(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (backlog > 0 && listen(fd, backlog) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A socket connected to the listener at `path`, close-on-exec, or -1.
inline int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qbk

#endif  // QUILLBECK_TESTING_UNIX_SOCKET_H_
