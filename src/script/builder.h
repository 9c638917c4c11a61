// The task builder protocol. qbk.task(id) returns a table of the task-level
// functions (`upper`: task and the step kinds the Runtime was given); each step
// kind's functions work on their own copy of a builder record, register a
// copy of the step record when the call completes a step, and return a new
// table of `upper` plus the kind's next functions.
//
// Every task-level and builder function is a closure whose upvalues are:
// 1 the Runtime (light userdata), 2 the task ID (string) and, for the next
// functions of a kind, 3 the builder record (a native record, see
// lua_helpers.h) and 4 the kind's map of next functions (light userdata), so
// a next function returns its own kind's table again without naming it.
// Shared upvalues are never changed, so every function of a table sees the
// record as it was when the table was made.
#ifndef QUILLBECK_SCRIPT_BUILDER_H_
#define QUILLBECK_SCRIPT_BUILDER_H_

#include <memory>
#include <string>

#include "script/lua_helpers.h"
#include "script/runtime.h"

namespace qbk {

// The task's function map: `task`, then the step kinds in their order.
fm TaskFunctions(fm step_kinds);

// Stores the table {task} bound to `runtime` as the global qbk.
void InstallQbk(lua_State* L, Runtime* runtime);

// The native function behind qbk.task and every table's `task`: reads the
// task ID (luaL_checkstring at the top of the stack) and returns the task's
// table. Upvalue 1 is the Runtime.
int task(lua_State* L);

// Inside a task-level or builder function: the Runtime it is bound to
// (upvalue 1), for a step that runs Lua code or tasks of its own.
Runtime* BuilderRuntime(lua_State* L);

// Inside a task-level or builder function: appends `step` to the function's
// task (registerStep).
void registerStep(lua_State* L, std::unique_ptr<Step> step);

// Inside a task-level or builder function: returns tableWith(upper) for the
// function's task.
int ReturnUpper(lua_State* L);

// Pushes the table of upper [and next] from the Runtime, task ID [, record
// and next as light userdata] at stack indices first.., removes those values
// and returns 1.
int ReturnTables(lua_State* L, int first, const fm* next);

// Inside a task-level or builder function: returns tableWith(upper, next)
// where the functions of `next` are bound to a copy of `record`.
template <typename Record>
int ReturnUpperWith(lua_State* L, const fm& next, Record record) {
  lua_pushvalue(L, lua_upvalueindex(1));
  int first = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(2));
  PushNativeRecord(L, std::move(record));
  lua_pushlightuserdata(L, const_cast<fm*>(&next));
  return ReturnTables(L, first, &next);
}

// Inside a next function of a kind: returns tableWith(upper, the kind's
// next functions) bound to a copy of `record`, the state after this call.
template <typename Record>
int ReturnNext(lua_State* L, Record record) {
  const fm* next = static_cast<const fm*>(lua_touserdata(L, lua_upvalueindex(4)));
  return ReturnUpperWith(L, *next, std::move(record));
}

// The builder record bound to the running next function (upvalue 3).
template <typename Record>
const Record& BoundRecord(lua_State* L) {
  return UpvalueRecord<Record>(L, 3);
}

}  // namespace qbk

#endif  // QUILLBECK_SCRIPT_BUILDER_H_
