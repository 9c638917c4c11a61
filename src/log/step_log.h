// The loggers a step writes through. Outside a parallel group the branch is
// empty and every line is as the process's loggers write it; inside one,
// each message is led by the branch's name in brackets: "[gcc] ", so that
// the lines of steps that run side by side tell whose they are. Each line is
// still written whole, in one write.
#ifndef QUILLBECK_LOG_STEP_LOG_H_
#define QUILLBECK_LOG_STEP_LOG_H_

#include <string>

#include "log/qlog.h"

namespace qbk {

// A copyable plain value, as its loggers are. Any thread may log through it;
// `log` is not owned and must outlive it.
class StepLog {
 public:
  explicit StepLog(std::string branch = "", Qlog* log = &Default());

  // The same log for a branch named `name` inside this one's branch:
  // "name" when this one has none, else "BRANCH/name".
  StepLog ForBranch(const std::string& name) const;
  const std::string& branch() const { return branch_; }
  // The log the loggers send to.
  Qlog* qlog() const { return log_; }

  // The loggers, with the levels and prefixes of the process's own:
  const Logger& progress() const { return progress_; }  // PRGS -3
  const Logger& out() const { return out_; }            // SOUT -2
  const Logger& err() const { return err_; }            // SERR -2
  // The output tail shown after a failure.
  const Logger& tail_out() const { return tail_out_; }  // SOUT 0
  const Logger& tail_err() const { return tail_err_; }  // SERR 0
  const Logger& step() const { return step_; }          // STEP -1
  const Logger& debug() const { return debug_; }        // DEBU -2
  const Logger& info() const { return info_; }          // INFO -1
  const Logger& warn() const { return warn_; }          // WARN 0
  const Logger& error() const { return error_; }        // ERRO 1

 private:
  std::string branch_;
  Qlog* log_;
  Logger progress_;
  Logger out_;
  Logger err_;
  Logger tail_out_;
  Logger tail_err_;
  Logger step_;
  Logger debug_;
  Logger info_;
  Logger warn_;
  Logger error_;
};

}  // namespace qbk

#endif  // QUILLBECK_LOG_STEP_LOG_H_
