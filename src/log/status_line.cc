/*
 * Paces progress texts and draws them through a Qlog, which does the writing and erasing. A caller
 * asks Due() before building a text and passes it to Show(); the destructor takes the line off.
 * RunningStatus runs the same cycle on its own thread, giving way to log lines and other statuses.
 */
#include "log/status_line.h"

#include <algorithm>
#include <cstdio>

namespace qbk {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int64_t kRedrawNs = std::chrono::nanoseconds(kRedraw).count();

}  // namespace

// The last draw time starts one interval in the past, so the first Due() succeeds at once. The
// hold is taken only when the status is on, and the destructor releases only a hold taken here.
StatusLine::StatusLine(Qlog* log, bool hold)
    : log_(log),
      active_(log->StatusEnabled()),
      hold_(hold && active_),
      start_ns_(log->env().SteadyNanos()),
      last_ns_(start_ns_ - kRedrawNs) {
  if (hold_) log_->HoldStatus(true);
}

StatusLine::~StatusLine() {
  if (hold_) {
    log_->HoldStatus(false);  // erases it
  } else if (shown_) {
    log_->ClearStatus();
  }
}

bool StatusLine::Due() {
  if (!active_) return false;
  int64_t now = log_->env().SteadyNanos();
  if (now - last_ns_ < kRedrawNs) return false;
  // A yes uses up the interval, even if the caller then draws nothing.
  last_ns_ = now;
  return true;
}

void StatusLine::Show(std::string_view text) {
  // The log may have erased it since: then it is drawn again.
  if (shown_ && text == text_ && log_->StatusShown()) return;
  if (hold_) {
    log_->ShowHeldStatus(text);
  } else {
    log_->ShowStatus(text);
  }
  text_ = text;
  shown_ = true;
}

double StatusLine::Seconds() const {
  return static_cast<double>(log_->env().SteadyNanos() - start_ns_) / 1e9;
}

std::string StatusLine::Rate(int64_t bytes) const {
  double seconds = Seconds();
  return HumanBytes(seconds > 0 ? static_cast<int64_t>(bytes / seconds) : 0) + "/s";
}

RunningStatus::RunningStatus(std::string verb, std::chrono::milliseconds quiet, Qlog* log)
    : verb_(std::move(verb)), quiet_(quiet), log_(log) {
  if (log_->StatusEnabled()) thread_ = std::thread([this] { Tick(); });
}

RunningStatus::~RunningStatus() {
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the lock keeps the wake-up from falling between Tick's check of it
    // and its wait.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void RunningStatus::Tick() {
  StatusLine line(log_);
  const int64_t start_ns = log_->env().SteadyNanos();
  std::unique_lock<std::mutex> lock(mu_);
  std::string mine;  // the text this line drew last
  std::string last_text;
  int64_t last_drawn_ns = 0;
  while (!cv_.wait_for(lock, kRedraw, [this] { return stop_; })) {
    int64_t now_ns = log_->env().SteadyNanos();
    int64_t quiet_since = std::max(start_ns, log_->LastLineNanos());
    // Another line's status (a transfer, the packing) goes first.
    log_->LastStatus(&last_text, &last_drawn_ns);
    // This line's own text must not restart the quiet time, or the seconds would advance only once
    // per quiet period.
    if (last_text != mine) quiet_since = std::max(quiet_since, last_drawn_ns);
    if (now_ns - quiet_since < std::chrono::nanoseconds(quiet_).count()) continue;
    if (!line.Due()) continue;
    mine = verb_ + " for " + std::to_string(static_cast<int>(line.Seconds())) + " s";
    line.Show(mine);
  }
}

std::string RunningBranchesText(const std::vector<std::pair<std::string, int64_t>>& running) {
  std::string text;
  for (const auto& [branch, nanos] : running) {
    // Whole seconds, rounded down, with negative times shown as zero: 12500000000 gives "12 s", -5
    // gives "0 s".
    text += (text.empty() ? "Running: " : ", ") + branch + " " +
            std::to_string(std::max<int64_t>(nanos, 0) / 1000000000) + " s";
  }
  return text;
}

std::string HumanBytes(int64_t bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
  char text[32];
  if (bytes < 1000) {
    snprintf(text, sizeof(text), "%lld B", static_cast<long long>(bytes));
    return text;
  }
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // Stops at the last unit, so larger values just grow: 45200000 becomes 45200 kB, then 45.2 MB.
  while (value >= 1000 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    value /= 1000;
    ++unit;
  }
  snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace qbk
