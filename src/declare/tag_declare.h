// The tag step's builder functions: tag(image).as(name).
#ifndef QUILLBECK_DECLARE_TAG_DECLARE_H_
#define QUILLBECK_DECLARE_TAG_DECLARE_H_

#include "script/lua_api.h"
#include "steps/tag_step.h"

namespace qbk {

// The builder record behind the tag table.
struct tagStepBuilder {
  tagStep step;
};

// tag(image): returns upper plus `as`; as(name) splits the name into
// repository and tag ("latest" when none is given), registers the step and
// returns upper alone.
int newTagSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_TAG_DECLARE_H_
