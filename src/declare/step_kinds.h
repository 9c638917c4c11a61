// The step kinds a control file can declare: the task-level builder
// functions that every task table offers besides `task`. The list is handed
// to the Runtime, so the script layer never names a step.
//
// Adding a step kind touches only its own files and this list: write
// steps/KIND_step.{h,cc} with the step record (a Step: its start line,
// Take and Describe, no Lua), declare/KIND_declare.{h,cc} with its builder
// record and the native function that starts the chain (see
// run_declare.{h,cc}, whose `newRunSubBuilder` behind "using" is the
// example to copy), then add one entry to StepKinds() in step_kinds.cc.
#ifndef QUILLBECK_DECLARE_STEP_KINDS_H_
#define QUILLBECK_DECLARE_STEP_KINDS_H_

#include "script/lua_helpers.h"

namespace qbk {

// The step kinds in the order the task table lists them: using, wrap,
// runTask, tag, hook, push.
const fm& StepKinds();

}  // namespace qbk

#endif  // QUILLBECK_DECLARE_STEP_KINDS_H_
