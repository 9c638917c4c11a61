// The push step's builder function: push(name) or push(name, tag).
#ifndef QUILLBECK_DECLARE_PUSH_DECLARE_H_
#define QUILLBECK_DECLARE_PUSH_DECLARE_H_

#include "script/lua_api.h"
#include "steps/push_step.h"

namespace qbk {

// push(name) or push(name, tag), dot style: with one argument the name is
// split into repository and tag ("latest" when none is given); with two or
// more, argument 1 is the name unsplit and argument 2 the tag. Registers
// the step at once and returns upper.
int newPushSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_PUSH_DECLARE_H_
