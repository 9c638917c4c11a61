// For tests: a piece of a test run in a process of its own, where limits
// (on file sizes, a file system of its own) bind only it.
#ifndef QUILLBECK_TESTING_IN_CHILD_H_
#define QUILLBECK_TESTING_IN_CHILD_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qbk {

// Runs `body` in a child process and returns what it returned, once the
// child ended; "the child could not be started" when it could not. Call it
// while the test runs no other thread: a lock another thread holds as the
// process forks stays held in the child for ever (make such a thread in
// `body`).
inline std::string SaidInChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "the child could not be started";
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return "the child could not be started";
  }
  if (pid == 0) {
    close(out[0]);
    const std::string said = body();
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return said;
}

}  // namespace qbk

#endif  // QUILLBECK_TESTING_IN_CHILD_H_
