// What a step may ask of the tasks of its control file: the run-task step
// runs another task, the hook step calls a function of the control file.
// The script runtime implements it; a step reaches it through its context,
// never the runtime itself, so no step needs the interpreter.
#ifndef QUILLBECK_CONTEXT_TASK_RUNNER_H_
#define QUILLBECK_CONTEXT_TASK_RUNNER_H_

#include <string>
#include <vector>

#include "util/status.h"

namespace qbk {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs every step of task `id`, as a step of the task running now. When
  // no code declared `id`, fails with "No task [ID] is declared" and the
  // closest declared task; a declared task without steps warns and
  // succeeds.
  virtual Status RunDeclaredTask(const std::string& id) = 0;
  // Calls the function kept under `key` with no arguments; its results are
  // dropped. Fails with "runtime error: MESSAGE" when it raises.
  virtual Status CallFunction(const std::string& key) = 0;
  // Runs the tasks `ids` side by side, each one's steps in order, as one
  // step of the task running now; returns once every one has ended: OK,
  // or the error of the first that failed. The names are checked as
  // RunDeclaredTask checks them, all before any task starts.
  virtual Status RunGroup(const std::vector<std::string>& ids) = 0;
};

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_TASK_RUNNER_H_
