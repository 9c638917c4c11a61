// The levelled log. Every line the system reports goes through a prefix
// logger (`Logger`) into the process-wide `Default()` log, which prints a line
// when its level is at least the minimum print level. Lower levels are more
// verbose: -3 is pull progress, 1 the final failure line.
//
// Thread safety: any thread may log. Send, the setters and the getters take
// the log's lock, and Send calls the print function under it, so lines from
// several threads never mix. A print function must not log through the same
// Qlog.
#ifndef QUILLBECK_LOG_QLOG_H_
#define QUILLBECK_LOG_QLOG_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/env.h"

namespace qbk {

// One log record.
struct Bough {
  int Level = 0;
  std::string Prefix;   // four letters
  std::string Message;  // no line ending
};

// Writes a record somewhere. Called under the log's lock.
using PrintFunc = std::function<void(const Bough&)>;

// Writes "[Mon dd hh:mm:ss] PREFIX message\n" to standard error in one write,
// the prefix coloured by level when standard output is a terminal (decided
// once at process start). Write errors are ignored.
void ColorfulPrintFunc(const Bough& record);

// Formats one line as ColorfulPrintFunc writes it; `now` is seconds since the
// epoch, shown in local time. Exposed for tests.
std::string FormatLogLine(const Bough& record, long now, bool colour);

class Logger;

// Appends one line as ColorfulPrintFunc writes it, with the time stamp of
// `now` and the colour of the process, to *out; `label`, when not empty, is
// written right before the message.
void AppendLogLine(std::string* out, int level, std::string_view prefix, std::string_view message,
                   long now);
void AppendLogLine(std::string* out, int level, std::string_view prefix, std::string_view label,
                   std::string_view message, long now);

class Qlog {
 public:
  // No print function (ColorfulPrintFunc is used) and minimum level 0.
  Qlog() = default;
  Qlog(const Qlog&) = delete;
  Qlog& operator=(const Qlog&) = delete;

  // Prints `record` if its level is at least the minimum print level.
  void Send(const Bough& record);
  // The same for a record given by its parts, without copying the message
  // when the default print function writes it. `label`, when not empty,
  // comes right before the message, in the same write; a print function
  // gets them joined as the record's message.
  void Send(int level, std::string_view prefix, std::string_view message) {
    Send(level, prefix, {}, message);
  }
  void Send(int level, std::string_view prefix, std::string_view label, std::string_view message);

  // Whether records go to ColorfulPrintFunc (no other print function set).
  // Takes no lock: a batch asks it for every line it adds.
  bool PrintsToStderr();
  // Writes lines formatted by AppendLogLine to standard error in one write,
  // under the log's lock. For LogBatch.
  void WriteFormatted(std::string_view lines);

  // Replaces the print function; an empty function means ColorfulPrintFunc.
  void SetPrintFunc(PrintFunc print);
  PrintFunc GetPrintFunc();

  void SetMinPrintLevel(int level);
  int MinPrintLevel() const { return min_print_level_.load(std::memory_order_relaxed); }

  // The process whose clocks the log reads: the wall clock for the time
  // stamps, the steady clock for the status line's pace. The process's own
  // by default; start-up hands down its Env, tests a fake one. `env` is not
  // owned and must outlive its use here. Any thread may read it.
  void SetEnv(const Env* env) { env_.store(env, std::memory_order_relaxed); }
  const Env& env() const { return *env_.load(std::memory_order_relaxed); }
  // The time stamps' clock: seconds since the epoch.
  long Now() const { return static_cast<long>(env().WallSeconds()); }

  // A prefix logger bound to this log.
  Logger ForLevelPrefix(int level, std::string_view prefix);

  // The status line at the bottom of a terminal (status_line.h). Off until
  // enabled, and never shown through another print function than the
  // default. While a status text is shown, every write of log lines first
  // erases it ("\r\x1b[K"), under the log's lock, so the terminal ends up
  // showing exactly the log.
  void EnableStatus(bool on);
  bool StatusEnabled() const { return status_enabled_.load(std::memory_order_relaxed); }
  // Draws `text` over the bottom line, cut to the terminal's width; nothing
  // when the status is off.
  void ShowStatus(std::string_view text);
  // Erases the status text if one is shown.
  void ClearStatus();
  // While the status is held (a parallel group's line, over which the
  // steps of its branches must not draw their own), ShowStatus and
  // ClearStatus do nothing, and the holder draws with ShowHeldStatus, as
  // ShowStatus would. Held and released, a status still shown is erased.
  void HoldStatus(bool held);
  void ShowHeldStatus(std::string_view text);
  // Whether a status text is shown now (no log line has erased it).
  bool StatusShown();
  // When the status is on: the steady clock's nanoseconds at the last log
  // line written, or 0 before any.
  int64_t LastLineNanos() const { return last_line_ns_.load(std::memory_order_relaxed); }
  // The last status text drawn (also once erased), and the steady clock's
  // nanoseconds when it was drawn; "" and 0 before any.
  void LastStatus(std::string* text, int64_t* drawn_ns);

 private:
  // Under the lock, before log lines are written: erases a shown status
  // and notes the time.
  void BeforeLinesLocked();
  void ShowStatusLocked(std::string_view text);
  void EraseStatusLocked();

  std::mutex mut_;
  PrintFunc print_;
  std::atomic<bool> prints_to_stderr_{true};  // !print_, written under mut_
  std::atomic<bool> status_enabled_{false};
  bool status_shown_ = false;  // guarded by mut_
  bool status_held_ = false;   // guarded by mut_
  std::atomic<int64_t> last_line_ns_{0};
  std::string last_status_;     // under mut_
  int64_t last_status_ns_ = 0;  // under mut_
  std::atomic<int> min_print_level_{0};
  std::atomic<const Env*> env_{RealEnv()};
};

// The process-wide log, created before any logger that sends to it.
Qlog& Default();

// A prefix logger: a plain value bound to a Qlog, a level and a prefix, and
// optionally a label, a text put before each message ("[gcc] "): the line
// reads "PREFIX LABELmessage", written whole as any other.
class Logger {
 public:
  Logger(Qlog* log, int level, std::string_view prefix, std::string_view label = {})
      : log_(log), level_(level), prefix_(prefix), label_(label) {}

  // Formats the message in the manner of printf and sends it. Lines below the
  // minimum level are dropped before they are formatted.
  void Logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Sends `message` as it stands, without formatting or copying it (for
  // container output lines, which may be long).
  void Log(std::string_view message) const {
    if (Enabled()) log_->Send(level_, prefix_, label_, message);
  }

  // Converts the operands to text and concatenates them, with one blank
  // between two operands only when neither is a text, and sends the result.
  template <typename... Args>
  void Logln(const Args&... args) const {
    if (!Enabled()) return;
    std::string out;
    bool previous_is_text = true;
    bool first = true;
    (Append(out, args, first, previous_is_text), ...);
    Send(std::move(out));
  }

  // Whether a line of this logger would be printed now.
  bool Enabled() const { return level_ >= log_->MinPrintLevel(); }
  int level() const { return level_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& label() const { return label_; }
  Qlog* log() const { return log_; }

 private:
  void Send(std::string message) const;

  template <typename T>
  static constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

  template <typename T>
  static void Append(std::string& out, const T& value, bool& first, bool& previous_is_text) {
    constexpr bool is_text = kIsText<T>;
    if (!first && !is_text && !previous_is_text) out.push_back(' ');
    first = false;
    previous_is_text = is_text;
    if constexpr (is_text) {
      out.append(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      out.append(value ? "true" : "false");
    } else {
      out.append(std::to_string(value));
    }
  }

  Qlog* log_;
  int level_;
  std::string prefix_;
  std::string label_;
};

// Lines that arrive together (the whole lines of one chunk of a container's
// output), written at Flush in one write under the log's lock: they stay
// whole and in order, and are shown as soon as the chunk is taken, at the
// cost of one system call per chunk instead of one per line. A line longer
// than the batch is written on its own, without a copy. With another print
// function than the default, lines go to it one by one as they are added.
// Not thread safe: one batch per thread.
class LogBatch {
 public:
  static constexpr size_t kMaxBytes = 64 * 1024;

  LogBatch() = default;
  ~LogBatch() { Flush(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Adds a line of `logger` (with its label), if its level is printed.
  void Add(const Logger& logger, std::string_view message);
  void Flush();

 private:
  std::string buffer_;
  Qlog* log_ = nullptr;  // of the lines in the buffer
};

// A logger bound to Default().
Logger ForLevelPrefix(int level, std::string_view prefix);

// The loggers of the log package.
extern const Logger Debug;  // DEBU, -2
extern const Logger Info;   // INFO, -1
extern const Logger Warn;   // WARN, 0
extern const Logger Error;  // ERRO, 1

}  // namespace qbk

#endif  // QUILLBECK_LOG_QLOG_H_
