// The wrap step's builder functions:
//
//   qbk.task('package').wrap('dist').inImage('busybox').at('/app')
//      .withConfig{ cmd = { '/app/run' } }.as('team/app:1.0')
#ifndef QUILLBECK_DECLARE_WRAP_DECLARE_H_
#define QUILLBECK_DECLARE_WRAP_DECLARE_H_

#include "script/lua_api.h"
#include "steps/wrap_step.h"

namespace qbk {

// The builder record behind every wrap table: the step being built.
struct wrapBuilderState {
  asImage step;
};

// wrap(dir): starts a wrap step in a fresh state and returns the wrap table
// (upper plus inImage, at, as, withConfig).
int newWrapSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_WRAP_DECLARE_H_
