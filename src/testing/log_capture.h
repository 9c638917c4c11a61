// For tests: captures the lines of Default() while it lives, at a given
// minimum level, and restores the log afterwards. The line of a step's
// duration (at debug level, after each step the runtime runs) is left out,
// so that a test of what a step logs reads its own lines; a capture made
// `with_durations` keeps it, as "DEBU Step took <t>" since it varies (after
// the label of a branch: "DEBU [gcc] Step took <t>").
#ifndef QUILLBECK_TESTING_LOG_CAPTURE_H_
#define QUILLBECK_TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "log/qlog.h"

namespace qbk {

class LogCapture {
 public:
  explicit LogCapture(int min_level = -3, bool with_durations = false)
      : saved_level_(Default().MinPrintLevel()) {
    Default().SetPrintFunc([this, with_durations](const Bough& b) {
      std::lock_guard<std::mutex> lock(mu_);
      const size_t took = DurationAt(b);
      if (took != std::string::npos) {
        if (with_durations) lines_.push_back("DEBU " + b.Message.substr(0, took) + "Step took <t>");
      } else {
        lines_.push_back(b.Prefix + " " + b.Message);
      }
    });
    Default().SetMinPrintLevel(min_level);
  }
  ~LogCapture() {
    Default().SetPrintFunc(nullptr);
    Default().SetMinPrintLevel(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, "PREFIX message" each.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  // Where "Step took " begins in a line of a step's duration, after the
  // branch's label if any ("[gcc] "); npos for any other line.
  static size_t DurationAt(const Bough& b) {
    if (b.Prefix != "DEBU") return std::string::npos;
    size_t at = 0;
    if (!b.Message.empty() && b.Message[0] == '[') {
      at = b.Message.find("] ");
      if (at == std::string::npos) return at;
      at += 2;
    }
    return b.Message.compare(at, 10, "Step took ") == 0 ? at : std::string::npos;
  }

  int saved_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_LOG_CAPTURE_H_
