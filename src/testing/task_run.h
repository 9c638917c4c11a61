// For tests: a task declared and run in a fresh runtime with every step
// kind, its log captured.
#ifndef QUILLBECK_TESTING_TASK_RUN_H_
#define QUILLBECK_TESTING_TASK_RUN_H_

#include <string>
#include <vector>

#include "context/step_context.h"
#include "declare/step_kinds.h"
#include "script/runtime.h"
#include "testing/log_capture.h"

namespace qbk {

struct TaskRun {
  Status declared;               // the control code's outcome
  Status status;                 // the task's; not run when the declaration failed
  std::vector<std::string> log;  // what the run logged, "PREFIX message" a line
  size_t steps = 0;              // the steps declared for the task
};

// Runs `script` in a fresh Runtime over `engine`, with the working
// directory `work_dir` and the credentials and current directory of `env`
// (neither owned), then the task `task` with the log captured at all
// levels. A failing step's "Failed step declared at ..." line stays last in
// the log.
inline TaskRun RunTask(EngineClient* engine, const Env* env, const std::string& work_dir,
                       const std::string& script, const std::string& task = "t") {
  TaskRun run;
  Runtime runtime(StepKinds(), {}, ContextFor(engine, work_dir, env), env);
  run.declared = runtime.RunString(script);
  if (!run.declared.ok()) return run;
  run.steps = runtime.Steps(task).size();
  LogCapture log;
  run.status = runtime.RunTask(task);
  run.log = log.lines();
  return run;
}

}  // namespace qbk

#endif  // QUILLBECK_TESTING_TASK_RUN_H_
