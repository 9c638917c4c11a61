#include "auth/credential_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "engine/records_json.h"
#include "util/interrupt.h"
#include "util/strings.h"

extern char** environ;

namespace qbk {
namespace {

// How often a wait on the helper looks for an interruption.
constexpr int64_t kInterruptCheckMs = 200;

// The full path of `program` in the directories of `path`, or "".
std::string FindOnPath(const std::string& program, const std::string& path) {
  auto begin = path.begin();
  for (;;) {
    auto end = std::find(begin, path.end(), ':');
    // Appended piece by piece: GCC 12 warns falsely on a concatenation here.
    std::string candidate;
    if (begin == end) {
      candidate.push_back('.');
    } else {
      candidate.append(begin, end);
    }
    candidate.push_back('/');
    candidate.append(program);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == path.end()) return "";
    begin = end + 1;
  }
}

// A plain program name: no path, nothing the shell or the file system
// would read otherwise.
bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Pipes closed when they go.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// Runs `program` with `arg`, writes `input` to it and collects what it
// prints until it closes its output or the deadline passes. The child is
// always reaped; killed when late.
Status RunWithDeadline(const std::string& program, const std::string& label, const char* arg,
                       const std::string& input, std::chrono::milliseconds timeout, const Env& env,
                       std::string* output, int* exit_status) {
  Pipe in, out;
  if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0) {
    return Errorf("%s: pipe: %s", label.c_str(), ErrnoText(errno).c_str());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that a late helper is stopped with whatever
  // it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::string program_copy = program;
  char* argv[] = {program_copy.data(), const_cast<char*>(arg), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("%s cannot be started: %s", label.c_str(), ErrnoText(rc).c_str());
  in.Close(0);
  out.Close(1);
  // The server fits the pipe's buffer; a helper that does not read it
  // cannot block us: the write does not wait.
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  {
    // A helper that has ended already must not end us with SIGPIPE: the
    // signal is held for this write and a pending one taken back.
    sigset_t pipe_signal, saved;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
    ssize_t written = write(in.fd[1], input.data(), input.size());
    if (written < 0 && errno == EPIPE) {
      timespec none = {0, 0};
      sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  // A helper that ignores its input answers all the same.
  in.Close(1);

  // The answer, then the helper's exit, within the deadline; an
  // interruption gives up at once, as the engine's calls do. A late or
  // abandoned helper is killed with its group; the child is always reaped.
  // (Without pidfds, on kernels before 5.3, the exit is waited for as it
  // comes.)
  // (The system call itself: glibc 2.36 declares pidfd_open without C
  // linkage.)
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int64_t deadline_ns = env.SteadyNanos() + timeout.count() * 1000000;
  Status outcome;
  bool answered = false;
  char buf[4096];
  for (;;) {
    const int64_t left_ms = (deadline_ns - env.SteadyNanos()) / 1000000;
    if (left_ms <= 0) {
      outcome = Errorf("%s did not answer within %lld ms", label.c_str(),
                       static_cast<long long>(timeout.count()));
      break;
    }
    if (InterruptRequested()) {
      outcome = Status::Interrupted();
      break;
    }
    const int fd = answered ? pidfd : out.fd[0];
    if (fd < 0) break;
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, kInterruptCheckMs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    if (answered) break;  // it has exited
    ssize_t n = read(out.fd[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answered = true;
      continue;
    }
    if (output->size() < (1 << 20)) output->append(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (!outcome.ok()) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) close(pidfd);
  if (!outcome.ok()) return outcome;
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return Status::OK();
}

}  // namespace

Status GetFromHelper(const std::string& name, const std::string& server, const std::string& path,
                     std::chrono::milliseconds timeout, const Env& env, HelperCredentials* out) {
  *out = HelperCredentials();
  const std::string program = "docker-credential-" + name;
  if (!PlainName(name))
    return Errorf("the credential helper name [%s] is not a plain name", name.c_str());
  std::string full = FindOnPath(program, path);
  if (full.empty()) return Errorf("%s is not found on PATH", program.c_str());
  std::string output;
  int exit_status = 0;
  Status s = RunWithDeadline(full, program, "get", server, timeout, env, &output, &exit_status);
  if (!s.ok()) return s;
  if (exit_status != 0) {
    // The protocol's answer for an unknown server.
    if (output.find("credentials not found") != std::string::npos) return Status::OK();
    return Errorf("%s failed with exit status %d", program.c_str(), exit_status);
  }
  // Nothing of the output is quoted: it holds the secret.
  if (!ReadHelperAnswer(output, &out->username, &out->secret)) {
    return Errorf("%s printed no credentials record", program.c_str());
  }
  out->found = true;
  return Status::OK();
}

}  // namespace qbk
