#include "log/qlog.h"

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "util/strings.h"

namespace qbk {
namespace {

// Colour is decided once, when the process starts, from standard output.
const bool g_colour_on = isatty(STDOUT_FILENO) == 1;

const char* ColourCode(int level) {
  if (level == 0) return "33";
  if (level >= 1) return "31";
  if (level == -1) return "34";
  return nullptr;
}

// Writes the pieces in one writev, and the rest after a short write.
void WriteAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t done = static_cast<size_t>(n);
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

// "[Mon dd hh:mm:ss] PREFIX " with the prefix coloured when asked.
std::string FormatLogHeader(const Bough& record, long now, bool colour) {
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  localtime_r(&t, &tm);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string line = StringPrintf("[%s %2d %02d:%02d:%02d] ", kMonths[tm.tm_mon], tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  const char* code = colour ? ColourCode(record.Level) : nullptr;
  if (code != nullptr) {
    line.append("\x1b[").append(code).append("m").append(record.Prefix).append("\x1b[0m");
  } else {
    line.append(record.Prefix);
  }
  line.push_back(' ');
  return line;
}

}  // namespace

std::string FormatLogLine(const Bough& record, long now, bool colour) {
  return FormatLogHeader(record, now, colour) + record.Message + "\n";
}

void ColorfulPrintFunc(const Bough& record) {
  std::string header = FormatLogHeader(record, static_cast<long>(time(nullptr)), g_colour_on);
  char newline = '\n';
  iovec iov[3] = {{header.data(), header.size()},
                  {const_cast<char*>(record.Message.data()), record.Message.size()},
                  {&newline, 1}};
  WriteAll(STDERR_FILENO, iov, 3);
}

void Qlog::Send(const Bough& record) {
  std::lock_guard<std::mutex> lock(mut_);
  if (record.Level < min_print_level_.load(std::memory_order_relaxed)) return;
  if (print_) {
    print_(record);
  } else {
    ColorfulPrintFunc(record);
  }
}

void Qlog::SetPrintFunc(PrintFunc print) {
  std::lock_guard<std::mutex> lock(mut_);
  print_ = std::move(print);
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
  static Qlog* log = new Qlog();  // lives until the process ends
  return *log;
}

void Logger::Logf(const char* format, ...) const {
  if (!Enabled()) return;
  va_list args;
  va_start(args, format);
  std::string message = VStringPrintf(format, args);
  va_end(args);
  Send(std::move(message));
}

void Logger::Send(std::string message) const {
  Bough record{level_, prefix_, std::move(message)};
  log_->Send(record);
}

Logger ForLevelPrefix(int level, std::string_view prefix) {
  return Default().ForLevelPrefix(level, prefix);
}

const Logger Debug = ForLevelPrefix(-2, "DEBU");
const Logger Info = ForLevelPrefix(-1, "INFO");
const Logger Warn = ForLevelPrefix(0, "WARN");
const Logger Error = ForLevelPrefix(1, "ERRO");

}  // namespace qbk
