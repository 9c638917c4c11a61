// named('unit tests'): the name a control file gives a run step or a wrap,
// which what reads a run from outside shows instead of, or beside, its
// start line (the JUnit case, the events, the failure report's line, the
// dry run). The start line itself and every cache key stay as they are.
#ifndef QUILLBECK_DECLARE_STEP_NAME_H_
#define QUILLBECK_DECLARE_STEP_NAME_H_

#include <string>

#include "script/lua_api.h"

namespace qbk {

// Inside a builder function `named`: its one argument, a text that is not
// empty and holds no control character (a line of the log would break).
// Anything else raises the Lua error of a bad argument.
std::string CheckStepName(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_STEP_NAME_H_
