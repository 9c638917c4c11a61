// Progress of long work on the terminal: one status line at the bottom,
// below the log, redrawn at most 10 times a second. The log erases it before
// each of its lines (Qlog::ShowStatus), and it is erased when its owner goes
// away, so once the terminal settles it shows exactly the log. Nothing is
// drawn unless the log's status is on, which start-up turns on only when
// standard error is a terminal and the verbosity is 1 or 2.
#ifndef QUILLBECK_LOG_STATUS_LINE_H_
#define QUILLBECK_LOG_STATUS_LINE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/qlog.h"

namespace qbk {

// The status line of one piece of work, on one thread. Not copyable.
class StatusLine {
 public:
  explicit StatusLine(Qlog* log = &Default()) : StatusLine(log, false) {}
  // With `hold`, the line holds the log's status while it lives
  // (Qlog::HoldStatus): the other lines draw nothing over it.
  StatusLine(Qlog* log, bool hold);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Whether the log shows a status at all; when not, callers need not even
  // compute their text.
  bool active() const { return active_; }
  // Whether a new text may be drawn now: active, and the last one was drawn
  // at least 100 ms ago.
  bool Due();
  // Draws `text` (call after Due() said yes), unless it is the text shown.
  void Show(std::string_view text);
  // The seconds since this line was made.
  double Seconds() const;
  // The average rate of `bytes` moved since this line was made: "4.5 MB/s".
  std::string Rate(int64_t bytes) const;

 private:
  Qlog* log_;
  bool active_;
  bool hold_;
  bool shown_ = false;
  std::string text_;  // the last text drawn
  int64_t start_ns_;  // by the log's steady clock
  int64_t last_ns_;
};

// While alive, shows "VERB for N s" (N counting from construction) once
// for `quiet` the log has written no line and no other status was drawn,
// updated every 100 ms, from a thread of its own, which is started only
// when the log shows a status and is joined by the destructor. A phase of
// long work whose own progress says nothing (the engine committing an
// image, a quiet run step) shows so that it does not look stalled.
class RunningStatus {
 public:
  explicit RunningStatus(Qlog* log = &Default())
      : RunningStatus("Running", std::chrono::seconds(2), log) {}
  RunningStatus(std::string verb, std::chrono::milliseconds quiet, Qlog* log = &Default());
  ~RunningStatus();
  RunningStatus(const RunningStatus&) = delete;
  RunningStatus& operator=(const RunningStatus&) = delete;

 private:
  void Tick();

  const std::string verb_;
  const std::chrono::milliseconds quiet_;
  Qlog* log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The status of a parallel group's branches that run a step now, each with
// the nanoseconds its step has run, in the order given:
// "Running: gcc 12 s, clang 11 s, lint 3 s"; "" for none.
std::string RunningBranchesText(const std::vector<std::pair<std::string, int64_t>>& running);

// `bytes` for people: "512 B", "12.3 kB", "4.0 MB", "1.2 GB" (powers of
// 1000, as the engine's own progress shows them).
std::string HumanBytes(int64_t bytes);

}  // namespace qbk

#endif  // QUILLBECK_LOG_STATUS_LINE_H_
