/*
 * Turns log records into stamped, prefixed lines on standard error and keeps a one-line status
 * below them. A Logger passes its message to Qlog::Send, which filters by level under mut_ and
 * then either calls the installed print function or erases the status and writes the line itself.
 * LogBatch formats lines ahead into a buffer and hands them over in one write. Methods ending in
 * Locked expect the caller to hold mut_, which keeps lines and status redraws from mixing.
 */
#include "log/qlog.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "util/strings.h"

namespace qbk {
namespace {

// Colour is decided once, when the process starts, from standard output.
const bool g_colour_on = isatty(STDOUT_FILENO) == 1;

// Null means no colour: Warn (0) is yellow, Error (1) red, Info (-1) blue, and Debug (-2) stays
// plain.
const char* ColourCode(int level) {
  if (level == 0) return "33";
  if (level >= 1) return "31";
  if (level == -1) return "34";
  return nullptr;
}

// Writes the pieces in one writev, and the rest after a short write. A
// descriptor that another program made non-blocking is waited on until it
// takes more, so no line is cut or lost; other errors (a closed pipe) end
// the write.
void WriteAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
        continue;
      }
      return;
    }
    size_t done = static_cast<size_t>(n);
    // Steps over the pieces already written, empty ones included. With lengths 10, 0, 5, 1 and 12
    // bytes written, it stops at the third piece with done = 2, leaving 3 bytes of it. The array
    // is changed in place, so callers pass one they no longer need.
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
}

// "[Mon dd hh:mm:ss] " for `now`, into `out` (at least 19 bytes); returns
// its length. The text of the last second asked for is kept.
size_t FormatStamp(long now, char* out) {
  // The cache is per thread because LogBatch::Add formats lines without holding mut_.
  thread_local long cached_second = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  if (now != cached_second) {
    time_t t = static_cast<time_t>(now);
    struct tm tm;
    localtime_r(&t, &tm);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = snprintf(cached, sizeof(cached), "[%s %2d %02d:%02d:%02d] ", kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_len = n > 0 ? static_cast<size_t>(n) : 0;
    cached_second = now;
  }
  // Copies no terminating zero; callers go by the returned length, 18 for a usual stamp.
  memcpy(out, cached, cached_len);
  return cached_len;
}

// "[Mon dd hh:mm:ss] PREFIX " with the prefix coloured when asked.
std::string FormatLogHeader(int level, std::string_view prefix, long now, bool colour) {
  char stamp[32];
  std::string line(stamp, FormatStamp(now, stamp));
  const char* code = colour ? ColourCode(level) : nullptr;
  if (code != nullptr) {
    line.append("\x1b[").append(code).append("m").append(prefix).append("\x1b[0m");
  } else {
    line.append(prefix);
  }
  line.push_back(' ');
  return line;
}

// Formats without allocating. The prefix is cut to 64 bytes so that the header fits the callers'
// 128: 18 for the stamp, 5 and 4 for the colour codes, 64 and a space make 92. Raise the limit
// only together with those buffers.
size_t FormatHeader(int level, std::string_view prefix, long now, char* header, size_t size) {
  size_t len = FormatStamp(now, header);
  const char* code = g_colour_on ? ColourCode(level) : nullptr;
  prefix = prefix.substr(0, 64);
  if (code != nullptr) {
    len += snprintf(header + len, size - len, "\x1b[%sm%.*s\x1b[0m ", code,
                    static_cast<int>(prefix.size()), prefix.data());
  } else {
    memcpy(header + len, prefix.data(), prefix.size());
    len += prefix.size();
    header[len++] = ' ';
  }
  return len;
}

void WriteLine(int level, std::string_view prefix, std::string_view label, std::string_view message,
               long now) {
  char header[128];
  size_t len = FormatHeader(level, prefix, now, header, sizeof(header));
  char newline = '\n';
  // The pieces go out together without being joined first; writev only reads them, so casting away
  // const does no harm.
  iovec iov[4] = {{header, len},
                  {const_cast<char*>(label.data()), label.size()},
                  {const_cast<char*>(message.data()), message.size()},
                  {&newline, 1}};
  WriteAll(STDERR_FILENO, iov, 4);
}

}  // namespace

std::string FormatLogLine(const Bough& record, long now, bool colour) {
  return FormatLogHeader(record.Level, record.Prefix, now, colour) + record.Message + "\n";
}

void ColorfulPrintFunc(const Bough& record) {
  WriteLine(record.Level, record.Prefix, {}, record.Message, Default().Now());
}

void Qlog::Send(const Bough& record) {
  std::lock_guard<std::mutex> lock(mut_);
  if (record.Level < min_print_level_.load(std::memory_order_relaxed)) return;
  // The print function runs with mut_ held, so it must not log to this same Qlog, which would
  // deadlock.
  if (print_) {
    print_(record);
  } else {
    BeforeLinesLocked();
    WriteLine(record.Level, record.Prefix, {}, record.Message, Now());
  }
}

void Qlog::Send(int level, std::string_view prefix, std::string_view label,
                std::string_view message) {
  std::lock_guard<std::mutex> lock(mut_);
  if (level < min_print_level_.load(std::memory_order_relaxed)) return;
  if (print_) {
    // Label and message are joined only here, since a record has no separate label; the direct
    // path below avoids the copy.
    std::string text;
    text.reserve(label.size() + message.size());
    text.append(label).append(message);
    print_(Bough{level, std::string(prefix), std::move(text)});
  } else {
    BeforeLinesLocked();
    WriteLine(level, prefix, label, message, Now());
  }
}

// Must run before lines are written, or they would start behind the status text. The time of the
// line is noted even when no status is on screen.
void Qlog::BeforeLinesLocked() {
  if (!status_enabled_.load(std::memory_order_relaxed)) return;
  last_line_ns_.store(env().SteadyNanos(), std::memory_order_relaxed);
  EraseStatusLocked();
}

void Qlog::EnableStatus(bool on) {
  std::lock_guard<std::mutex> lock(mut_);
  // Has to come before the flag is cleared, because BeforeLinesLocked does nothing once status is
  // disabled.
  if (!on) BeforeLinesLocked();  // erases a status still shown
  status_enabled_.store(on, std::memory_order_relaxed);
}

void Qlog::ShowStatus(std::string_view text) {
  std::lock_guard<std::mutex> lock(mut_);
  // While the status is held, ordinary updates are dropped, not queued; the holder draws through
  // ShowHeldStatus.
  if (!status_held_) ShowStatusLocked(text);
}

void Qlog::ShowHeldStatus(std::string_view text) {
  std::lock_guard<std::mutex> lock(mut_);
  ShowStatusLocked(text);
}

void Qlog::ShowStatusLocked(std::string_view text) {
  if (!status_enabled_.load(std::memory_order_relaxed) || print_) return;
  last_status_.assign(text);  // as given, before it is cut
  winsize ws{};
  // Falls back to 80 columns when standard error is no terminal or reports no width, which leaves
  // 79 bytes of text.
  size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  // One column short of the width: a line that fills the last column would
  // wrap on some terminals.
  text = text.substr(0, width - 1);
  // The carriage return goes back to the first column and the escape clears what a longer previous
  // status left behind. No line feed follows, so the next redraw lands on the same line.
  std::string line = "\r";
  line.append(text).append("\x1b[K");
  iovec iov[1] = {{line.data(), line.size()}};
  WriteAll(STDERR_FILENO, iov, 1);
  status_shown_ = true;
  last_status_ns_ = env().SteadyNanos();
}

// Copies both under one lock so that text and time belong to the same draw. They remain available
// after the status is erased.
void Qlog::LastStatus(std::string* text, int64_t* drawn_ns) {
  std::lock_guard<std::mutex> lock(mut_);
  *text = last_status_;
  *drawn_ns = last_status_ns_;
}

bool Qlog::StatusShown() {
  std::lock_guard<std::mutex> lock(mut_);
  return status_shown_;
}

void Qlog::ClearStatus() {
  std::lock_guard<std::mutex> lock(mut_);
  if (!status_held_) EraseStatusLocked();
}

void Qlog::HoldStatus(bool held) {
  std::lock_guard<std::mutex> lock(mut_);
  // Erased here directly, since ClearStatus does nothing while the status is held.
  EraseStatusLocked();  // another line's, or the holder's own
  status_held_ = held;
}

void Qlog::EraseStatusLocked() {
  if (!status_shown_) return;
  status_shown_ = false;
  char erase[] = "\r\x1b[K";
  iovec iov[1] = {{erase, sizeof(erase) - 1}};
  WriteAll(STDERR_FILENO, iov, 1);
}

void AppendLogLine(std::string* out, int level, std::string_view prefix, std::string_view message,
                   long now) {
  AppendLogLine(out, level, prefix, {}, message, now);
}

// Appends the same bytes WriteLine would write, so batched and direct lines look alike.
void AppendLogLine(std::string* out, int level, std::string_view prefix, std::string_view label,
                   std::string_view message, long now) {
  char header[128];
  out->append(header, FormatHeader(level, prefix, now, header, sizeof(header)));
  out->append(label);
  out->append(message);
  out->push_back('\n');
}

// Takes no lock, so LogBatch::Add can ask for every message; the acquire pairs with the release in
// SetPrintFunc.
bool Qlog::PrintsToStderr() { return prints_to_stderr_.load(std::memory_order_acquire); }

// Looks at neither level nor print function: LogBatch::Add decides on both before it buffers a
// line.
void Qlog::WriteFormatted(std::string_view lines) {
  std::lock_guard<std::mutex> lock(mut_);
  BeforeLinesLocked();
  iovec iov[1] = {{const_cast<char*>(lines.data()), lines.size()}};
  WriteAll(STDERR_FILENO, iov, 1);
}

void LogBatch::Add(const Logger& logger, std::string_view message) {
  if (!logger.Enabled()) return;
  Qlog* log = logger.log();
  if (log != log_) {
    // The buffer holds lines of one log at a time, so the old log's lines must leave before log_
    // changes.
    Flush();
    log_ = log;
  }
  if (!log->PrintsToStderr() || logger.label().size() + message.size() >= kMaxBytes) {
    // Earlier lines go first, or this message would overtake them. Messages of kMaxBytes or more
    // skip the buffer too.
    Flush();
    logger.Log(message);
    return;
  }
  // The line is stamped now, not when the batch is flushed.
  AppendLogLine(&buffer_, logger.level(), logger.prefix(), logger.label(), message, log->Now());
  if (buffer_.size() >= kMaxBytes) Flush();
}

void LogBatch::Flush() {
  // Returning early also means log_ is used only once Add has set it and buffered a line.
  if (buffer_.empty()) return;
  log_->WriteFormatted(buffer_);
  buffer_.clear();
}

void Qlog::SetPrintFunc(PrintFunc print) {
  std::lock_guard<std::mutex> lock(mut_);
  print_ = std::move(print);
  // An empty function brings back direct writing, and with it batching and the status line.
  // Installing ColorfulPrintFunc, as GetPrintFunc may return it, does not.
  prints_to_stderr_.store(!print_, std::memory_order_release);
}

PrintFunc Qlog::GetPrintFunc() {
  std::lock_guard<std::mutex> lock(mut_);
  return print_ ? print_ : PrintFunc(ColorfulPrintFunc);
}

void Qlog::SetMinPrintLevel(int level) {
  std::lock_guard<std::mutex> lock(mut_);
  min_print_level_.store(level, std::memory_order_relaxed);
}

Logger Qlog::ForLevelPrefix(int level, std::string_view prefix) {
  return Logger(this, level, prefix);
}

Qlog& Default() {
  // Created on the first call, so loggers in other source files can be built in whatever order
  // static initialisation runs.
  static Qlog* log = new Qlog();  // lives until the process ends
  return *log;
}

void Logger::Logf(const char* format, ...) const {
  // Skips the formatting work for a disabled logger; the caller's arguments are evaluated
  // regardless.
  if (!Enabled()) return;
  va_list args;
  va_start(args, format);
  std::string message = VStringPrintf(format, args);
  va_end(args);
  Send(std::move(message));
}

void Logger::Send(std::string message) const {
  if (!label_.empty()) message.insert(0, label_);
  Bough record{level_, prefix_, std::move(message)};
  log_->Send(record);
}

Logger ForLevelPrefix(int level, std::string_view prefix) {
  return Default().ForLevelPrefix(level, prefix);
}

// Static initialisers in other source files must not use these, as they may run first.
const Logger Debug = ForLevelPrefix(-2, "DEBU");
const Logger Info = ForLevelPrefix(-1, "INFO");
const Logger Warn = ForLevelPrefix(0, "WARN");
const Logger Error = ForLevelPrefix(1, "ERRO");

}  // namespace qbk
