// The prefix loggers of the script runtime and the steps. All send to
// Default() (see qlog.h).
#ifndef QUILLBECK_LOG_LOGGERS_H_
#define QUILLBECK_LOG_LOGGERS_H_

#include "log/qlog.h"

namespace qbk {

extern const Logger logProgress;  // PRGS, -3: image pull progress
extern const Logger logStdout;    // SOUT, -2: container standard output lines
extern const Logger logStderr;    // SERR, -2: container standard error lines
extern const Logger logStep;      // STEP, -1: the start lines of the steps

}  // namespace qbk

#endif  // QUILLBECK_LOG_LOGGERS_H_
