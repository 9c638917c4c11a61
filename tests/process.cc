/*
 * Starts a child with its own environment, working directory and output descriptors, then collects
 * both of its output streams in one poll loop until they close or the time runs out. The same loop
 * watches for a trigger, which is text on standard error, a named pipe becoming readable or a new
 * name in a folder, and answers it with a signal, a callback or both. Only after the loop is the
 * child reaped and its status split into exit code or signal. The log helper works on the captured
 * text afterwards, removing what differs between runs so that tests can compare lines.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

extern char** environ;

namespace qbk {

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  // Removals come before additions, so a name in both `unset` and `set` ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset) env.erase(name);
  for (const auto& [k, v] : options.set) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once `env_text` is complete, since a growing vector would move its
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (options.stderr_pty) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(options.pty_columns);
    if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, &size) != 0) return result;
    // openpty takes no close-on-exec flag, so it is set afterwards; the copies that dup2 makes as
    // 1 and 2 in the child stay open.
    fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    termios raw{};
    tcgetattr(err_pipe[1], &raw);
    cfmakeraw(&raw);
    tcsetattr(err_pipe[1], TCSANOW, &raw);
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  if (options.slow_nonblocking_stderr) {
    fcntl(err_pipe[1], F_SETPIPE_SZ, 4096);
    // The flag belongs to the open file description, so the child's descriptor 2, a duplicate, is
    // non-blocking too.
    fcntl(err_pipe[1], F_SETFL, O_NONBLOCK);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Watched before the program starts, so that nothing it makes is missed.
  int watch = -1;
  if (options.signal_when_fifo.empty() && !options.signal_when_created_in.empty()) {
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, options.signal_when_created_in.c_str(), IN_CREATE);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (watch >= 0) close(watch);
    result.err = std::string("spawn failed: ") + strerror(rc);
    return result;
  }

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {-1, POLLIN, 0}};
  if (!options.signal_when_fifo.empty()) {
    // Opened non-blocking because a plain open for reading would wait until a writer appears.
    fds[2].fd = open(options.signal_when_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    fds[2].fd = watch;
  }
  auto send_signal = [&] { kill(pid, options.signal); };
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts only the two output streams; a trigger that never fires does not keep the loop going.
  int open_fds = 2;
  char buf[65536];
  struct timespec signalled_at = {};
  while (open_fds > 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    long left_ms = options.timeout_seconds * 1000L - elapsed_ms;
    if (left_ms <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 3, static_cast<int>(left_ms));
    if (n < 0 && errno == EINTR) continue;
    if (fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0) {
      // For a named pipe, being readable is enough and its bytes are not read; a folder's events
      // must first match the prefix.
      bool made = options.signal_when_created_in.empty();
      if (!made) {
        alignas(struct inotify_event) char events[4096];
        ssize_t got = read(fds[2].fd, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
          if (e->len > 0 &&
              std::string(e->name).rfind(options.signal_when_created_prefix, 0) == 0) {
            made = true;
          }
          // Records vary in length: a fixed header, then `len` bytes of padded name.
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
      }
      if (made) {
        // Closing the descriptor makes the trigger fire once; poll ignores the -1 left in its
        // place.
        close(fds[2].fd);
        fds[2].fd = -1;
      }
      if (made && options.signal != 0 && !result.signalled) {
        send_signal();
        result.signalled = true;
        clock_gettime(CLOCK_MONOTONIC, &signalled_at);
      }
      if (made && options.when) options.when();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      size_t want = i == 1 && options.slow_nonblocking_stderr ? 61 : sizeof(buf);
      ssize_t got = read(fds[i].fd, buf, want);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
        // All the text so far is searched, so a marker split between two reads is still found.
        if ((options.signal != 0 || options.when) && !result.signalled &&
            !options.signal_when.empty() &&
            result.err.find(options.signal_when) != std::string::npos) {
          if (options.signal != 0) send_signal();
          if (options.when) options.when();
          result.signalled = true;
          clock_gettime(CLOCK_MONOTONIC, &signalled_at);
        }
      } else if (got == 0 || errno != EINTR) {
        // End of file on a pipe, or the read error a pseudo-terminal gives once its other side is
        // closed.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result.signalled) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond part may be negative: from 2.9 s to 4.1 s gives 2 - 0.8 = 1.2.
    result.seconds_after_signal =
        (end.tv_sec - signalled_at.tv_sec) + (end.tv_nsec - signalled_at.tv_nsec) / 1e9;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // "[Dec 17 03:03:14] " is 18 characters.
    if (line.size() >= 18 && line[0] == '[' && line[16] == ']') line = line.substr(18);
    // Durations vary from run to run.
    static const std::regex step_took("^DEBU Step took [0-9.]+ s$");
    // Turns "INFO Summary: release in 1.2 s: 3 steps" into "INFO Summary: release in <t>: 3
    // steps"; other lines pass unchanged.
    static const std::regex summary("^(INFO Summary: .*) in [0-9.]+ s: ");
    if (std::regex_match(line, step_took)) line = "DEBU Step took <t>";
    line =
        std::regex_replace(line, summary, "$1 in <t>: ", std::regex_constants::format_first_only);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qbk
