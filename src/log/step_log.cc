/*
 * Turns a branch name into one bracketed label, gives it to each logger of a step, and derives
 * nested logs by lengthening that name.
 */
#include "log/step_log.h"

#include <utility>

namespace qbk {
namespace {

std::string LabelOf(const std::string& branch) {
  // The trailing space parts label from message; an empty branch gets no brackets at all.
  return branch.empty() ? std::string() : "[" + branch + "] ";
}

}  // namespace

// The label is built from the member `branch_`, initialised first, since the parameter has been
// moved from by then.
StepLog::StepLog(std::string branch, Qlog* log)
    : branch_(std::move(branch)),
      log_(log),
      progress_(log, -3, "PRGS", LabelOf(branch_)),
      out_(log, -2, "SOUT", LabelOf(branch_)),
      err_(log, -2, "SERR", LabelOf(branch_)),
      tail_out_(log, 0, "SOUT", LabelOf(branch_)),
      tail_err_(log, 0, "SERR", LabelOf(branch_)),
      step_(log, -1, "STEP", LabelOf(branch_)),
      debug_(log, -2, "DEBU", LabelOf(branch_)),
      info_(log, -1, "INFO", LabelOf(branch_)),
      warn_(log, 0, "WARN", LabelOf(branch_)),
      error_(log, 1, "ERRO", LabelOf(branch_)) {}

StepLog StepLog::ForBranch(const std::string& name) const {
  return StepLog(branch_.empty() ? name : branch_ + "/" + name, log_);
}

}  // namespace qbk
