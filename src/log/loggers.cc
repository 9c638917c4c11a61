/*
 * Builds the loggers during static initialisation; Default() creates their shared log on demand.
 */
#include "log/loggers.h"

namespace qbk {

const Logger logProgress = ForLevelPrefix(-3, "PRGS");
const Logger logStdout = ForLevelPrefix(-2, "SOUT");
const Logger logStderr = ForLevelPrefix(-2, "SERR");
const Logger logStep = ForLevelPrefix(-1, "STEP");

}  // namespace qbk
