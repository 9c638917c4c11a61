// Runs a program to its end and captures its standard output and standard
// error separately. For whole-tool tests.
#ifndef QUILLBECK_TESTS_PROCESS_H_
#define QUILLBECK_TESTS_PROCESS_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qbk {

struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  // With ProcessOptions::signal: whether it was sent, and the seconds from
  // sending it to the end of the process.
  bool signalled = false;
  double seconds_after_signal = 0;
};

struct ProcessOptions {
  std::string cwd;                         // empty: the current directory
  std::map<std::string, std::string> set;  // variables added to the environment
  std::vector<std::string> unset;          // variables removed from it
  int timeout_seconds = 120;               // then the process is killed
  // Once standard error holds `signal_when`: sends `signal` (if not 0) and
  // calls `when` (if set), once.
  int signal = 0;
  std::string signal_when;
  // Or, when set, once something is written into this named pipe (which
  // the program, or a container of it, writes when it is ready); `when`
  // is called then too.
  std::string signal_when_fifo;
  // Or, when set, once a name beginning with `signal_when_created_prefix`
  // is made in this folder.
  std::string signal_when_created_in;
  std::string signal_when_created_prefix;
  std::function<void()> when;
  // Standard error as a pipe of one page that the program finds
  // non-blocking, read a few bytes at a time: as some runners hand it over.
  bool slow_nonblocking_stderr = false;
  // Standard error as a pseudo-terminal of `pty_columns` columns, in raw
  // mode (line endings pass unchanged); standard output stays a pipe.
  bool stderr_pty = false;
  int pty_columns = 100;
};

// Runs argv[0] (looked up in PATH) with `argv`; standard input is /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The log lines of `err` with the "[Mon dd hh:mm:ss] " time stamp cut off,
// and the durations, which vary, as "<t>": "DEBU Step took <t>",
// "INFO Summary: TASKS in <t>: ...".
std::vector<std::string> LogLines(const std::string& err);

}  // namespace qbk

#endif  // QUILLBECK_TESTS_PROCESS_H_
