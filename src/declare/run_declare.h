// The run step's builder functions:
//
//   qbk.task('test').using('builder')
//      .named('unit tests')
//      .withExpectation{ code = 0, stdout = 'PASS' }
//      .withTimeout(600)
//      .withConfig{ env = { 'CI=1' } }
//      .withHostConfig{ privileged = true }
//      .run('make', 'test')
#ifndef QUILLBECK_DECLARE_RUN_DECLARE_H_
#define QUILLBECK_DECLARE_RUN_DECLARE_H_

#include "script/lua_api.h"
#include "steps/run_step.h"

namespace qbk {

// The builder record behind every run-step table: the record being built.
// The task it registers into travels in the functions' upvalues.
struct usingBuilderState {
  executeImage step;
};

// using(image): starts a run step from the initial record with the image
// and returns the run-step table.
int newRunSubBuilder(lua_State* L);

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_RUN_DECLARE_H_
