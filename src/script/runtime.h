// The script runtime: the one Lua state of the process, the task table the
// control code fills and the variables of the command line; it runs the
// tasks' steps with the context they use (the engine, the credentials and
// the working directory).
//
// Thread safety: a Runtime and its Lua state are used by the main thread,
// but for what a parallel group's branches do: each runs its task's steps
// on a thread of its own, through the TaskRunner its steps' context gives
// (RunDeclaredTask, CallFunction, RunGroup), and the Lua calls they ask
// for (hooks) are made on the main thread, which waits for the group.
#ifndef QUILLBECK_SCRIPT_RUNTIME_H_
#define QUILLBECK_SCRIPT_RUNTIME_H_

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context/run_observer.h"
#include "context/step.h"
#include "context/step_context.h"
#include "context/task_runner.h"
#include "script/lua_api.h"
#include "script/lua_helpers.h"
#include "util/job_slots.h"
#include "util/status.h"

namespace qbk {

class StatusLine;

class Runtime : public TaskRunner {
 public:
  // Creates the Lua state with the globals qbk, ENV and VAR, the standard
  // libraries without the coroutine library, and the script io table.
  // `step_kinds` are the task-level builder functions besides `task` (the
  // steps' list, see declare/step_kinds.h); every task table offers them.
  // Steps run with `context`, whose client must outlive the Runtime; ENV
  // reads the environment of `env` (not owned, must outlive the Runtime).
  // Cannot fail.
  Runtime(fm step_kinds, std::map<std::string, std::string> values, StepContext context,
          const Env* env);
  // The same with the context of `client` and `work_dir` in `env`
  // (ContextFor).
  Runtime(fm step_kinds, std::map<std::string, std::string> values, EngineClient* client,
          std::string work_dir, const Env* env)
      : Runtime(std::move(step_kinds), std::move(values),
                ContextFor(client, std::move(work_dir), env), env) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Loads and runs a Lua file (chunk named after the path). Logs
  // "Run file [PATH]" at debug level. Errors: "file error", "syntax error",
  // "runtime error: MESSAGE".
  Status RunFile(const std::string& path);
  // Loads and runs a script whose chunk name is the text itself. Logs
  // "Run script [TEXT]" at debug level. Errors as RunFile.
  Status RunString(const std::string& script);
  // Runs the Lua code embedded in a Markdown file.
  Status RunLiterateFile(const std::string& path);

  // `message` of the interpreter, "CHUNK:LINE: TEXT", with its position as
  // Position gives it for the chunk named `chunkname`: a literate file's
  // line of the Markdown file, "(script)" for the code of -e.
  std::string Located(const std::string& message, const char* chunkname) const;

  // "FILE:LINE" for line `line` of the chunk with source `source` (of a
  // running Lua function): a file's path, the path of a literate file with
  // the line of the Markdown file, or "(script)" for the code of -e.
  std::string Position(const char* source, int line) const;

  // Runs the steps of a task in order: ShowStartInfo, then Take; the first
  // error ends the task and is returned unchanged, after the warning "Failed
  // step declared at FILE:LINE in task [OUTER -> INNER]" (once, by the task
  // whose own step failed). A task without steps logs
  // "Invoked Stepless Task [ID]" as a warning and succeeds. A task that is
  // invoked again while it runs (a cycle of run-task steps) fails, and so
  // does one that would nest tasks deeper than kMaxTaskDepth ("Tasks nested
  // deeper than N levels, from task [FIRST] to [ID]").
  //
  // Each observer (AddObserver) hears of the task's start and end and of
  // each step's; at -v 2 the duration of each step the summary counts
  // follows it ("Step took T"), not a run-task step's (CountsAsStep).
  Status RunTask(const std::string& id);

  // Adds an observer of the tasks and steps that run (not owned; must
  // outlive the runs). While one that WantsOutput is added, a failed step's
  // report keeps the last lines of its output.
  void AddObserver(RunObserver* observer) {
    observers_.push_back(observer);
    keep_output_ = keep_output_ || observer->WantsOutput();
  }

  // Appends to *out what running task `id` would do, and does none of it:
  // the line "Task [ID]", then a line a step, its start text, indented two
  // spaces a level, the steps of a run-task step's task expanded below it.
  // Reads each step's description only: no step runs, no Lua is called.
  // Fails, after the lines before, where the run would fail before any
  // engine is asked: a run-task step of a task no code declared, a cycle of
  // tasks, a chain deeper than kMaxTaskDepth.
  // A named step shows its name after its start text (" named [NAME]").
  // A step with a cache shows, after those, what its cache would do:
  // " (cached: up to date)", " (runs: the input [src/a.c] changed)";
  // after a step that will run a container or a hook, or restore outputs
  // its key may read or that overlap its own outputs, " (may run: an
  // earlier step runs)", since it is
  // judged against the tree as the earlier steps will leave it. What the
  // steps of one task will change is known to the next task's dry run.
  Status DryRun(const std::string& id, std::string* out);

  // Before the tasks `ids` run in this order, or their dry run: finds, for
  // each step in them (run-task steps' tasks expanded), the outputs of the
  // cached steps that come after it and of no step before it, which the
  // context gives the step as later_outputs. An output is made by a step
  // before when that step declares it, a folder above it or a path below
  // it; a step before it that is not cached and may write the tree (a run
  // step without a cache, a hook) may make anything, so then the step gets
  // none. A step that comes more than once is judged at its last place.
  // Plans too large to walk (far beyond a real build) give no step any,
  // nor does any step once a step was added to a task after the plan.
  void PlanRun(const std::vector<std::string>& ids);

  // TaskRunner, for the run-task and hook steps: RunTask after the check
  // that code declared `id` (Undeclared otherwise); a call of the function
  // the Lua registry keeps under `key`.
  Status RunDeclaredTask(const std::string& id) override;
  Status CallFunction(const std::string& key) override;
  // The tasks `ids` side by side, each on a thread of its own with a copy
  // of the context whose log names the task ("[ID] ") and whose
  // cancellation stops it, at most jobs() of their steps at once. Every
  // name is checked first, and so are the images the branches make: two
  // branches that wrap or tag the same name fail the group before any task
  // starts. A cached step of a branch leaves out of its key what the steps
  // of the other branches declare as outputs. The first branch to fail
  // stops the others (their running steps are interrupted, none starts),
  // unless keep_going; the group ends with that first error. With jobs() 1
  // the tasks run one after another in the order given, on this thread.
  Status RunGroup(const std::vector<std::string>& ids) override;

  // At most how many steps of parallel groups run at once (-j), at least
  // 1; the number of processors by default. Set before a run.
  void set_jobs(int jobs);
  int jobs() const { return jobs_; }
  // With --keep-going: a failed branch lets the others run to their end.
  void set_keep_going(bool keep_going) { keep_going_ = keep_going; }
  // The most steps of groups that ran at once in this run.
  int peak_jobs() { return slots_ != nullptr ? slots_->peak() : 0; }

  // How deep run-task steps may nest tasks: far beyond any real build, and
  // far within the stack.
  static constexpr size_t kMaxTaskDepth = 2000;

  bool HasTask(const std::string& id) const;
  // Whether `id` was ever passed to qbk.task or given a step, with or
  // without a step that completed.
  bool IsDeclared(const std::string& id) const;
  void Declare(const std::string& id);
  // The error for a task named on the command line that no control code
  // declared: "No task [ID] is declared", with the closest declared task
  // ("; did you mean [NAME]?") when one is close. Warns first when the ID
  // looks like an option or a variable, on `log` (the main one's by
  // default; a branch's in a parallel group).
  Status Undeclared(const std::string& id) const { return Undeclared(id, context_.log); }
  Status Undeclared(const std::string& id, const StepLog& log) const;
  // The IDs of all tasks with at least one step, in no particular order.
  std::vector<std::string> TaskIDList() const;
  // Whether the engine is reached over TCP (endpoint text begins "tcp:").
  bool isUsingRemoteInstance() const { return context_.isUsingRemoteInstance(); }

  // The steps of task `id` in order (none for an unknown task).
  std::vector<const Step*> Steps(const std::string& id) const;

  // Appends `step` to the task `id`, creating the task on first use.
  void AppendStep(const std::string& id, std::unique_ptr<Step> step);

  // The task's function map (`upper`): `task` and the step kinds.
  const fm& upper() const { return upper_; }

  // What the steps run with.
  StepContext& context() { return context_; }
  // Where steps look up registry credentials.
  const CredentialSource& credentials() const { return context_.credentials; }
  void set_credentials(CredentialSource source) { context_.credentials = std::move(source); }

  // Where ENV reads variables.
  const Env& env() const { return *env_; }

  lua_State* lua() const { return lua_; }
  const std::map<std::string, std::string>& Values() const { return values_; }
  EngineClient* client() const { return context_.client; }
  const std::string& workDir() const { return context_.work_dir.given(); }

 private:
  // Around a task and each of its steps, never inlined into RunTask, whose
  // frame nested tasks repeat: a stepless task's warnings (whether it is
  // still run, for the observers); a cycle or a chain too deep; the
  // observers at a task's start (returns the steady clock's time) and end;
  // a step's start (the observers, its start line, a fresh report) and end
  // (its duration, the place of a failure, the observers).
  struct Lane;
  struct Group;
  class BranchRunner;

  // Runs the steps of task `id` in `lane`, as RunTask says.
  Status RunTaskIn(Lane& lane, const std::string& id);
  // RunGroup for a step of `parent`.
  Status RunGroupIn(Lane& parent, const std::vector<std::string>& ids);
  // Before a group starts: the names the branches make images of, each
  // branch's steps reached through run-task steps and groups.
  // Fails too when two branches declare outputs at, above or below each
  // other. outputs[i] gets what branch i declares as outputs, (*writes)[i]
  // (when not null) whether a step of it may write the tree anywhere.
  // A branch that reaches a task of `running` (the tasks that run the
  // group) is the cycle error; a task named twice fails too.
  Status CheckGroup(const std::vector<std::string>& ids, const std::vector<std::string>& running,
                    const StepLog& log, std::vector<std::string>* outputs,
                    std::vector<bool>* writes);
  // The declared outputs of the cached steps of task `id` and the tasks
  // its steps run, added to *out, with the images they make and whether
  // any may write the tree; the cycle error where it reaches `running`.
  Status ReachableOutputs(const std::string& id, const std::vector<std::string>& running,
                          std::set<std::string>* out, std::map<std::string, std::string>* images,
                          bool* writes) const;
  // After a step of `lane`, a branch, failed with `s` (or the branch itself
  // did): its group's first failure, and its stop unless keep_going.
  void BranchFailed(Lane& lane, const Status& s);
  // Runs a branch of `group` in `lane` and notes its end.
  void RunBranch(Group& group, Lane& lane, const std::string& id);
  // CallFunction from another thread than the main one: the call is made
  // there, and this waits for it.
  Status CallOnMain(const std::string& key);
  // On the main thread, while `group` runs: makes the calls branches ask
  // for, until every branch has ended; when `status` is active (it holds
  // the terminal's status line), shows the branches that run a step
  // (ShowRunning) at most every 100 ms meanwhile.
  void ServeUntilDone(Group& group, StatusLine& status);
  // Draws on `status`, when due, each branch running a step and how long
  // it has run, in the order of the groups' tasks.
  void ShowRunning(StatusLine& status);
  // The steps of task `id` as they are now, added to *steps; false for a
  // task without steps.
  bool TaskSteps(const std::string& id, std::vector<const Step*>* steps) const;

  __attribute__((noinline)) bool SteplessGoesOn(const Lane& lane, const std::string& id);
  __attribute__((noinline)) Status CheckNesting(const Lane& lane, const std::string& id) const;
  __attribute__((noinline)) int64_t TaskStarting(Lane& lane);
  __attribute__((noinline)) void TaskEnding(Lane& lane, int64_t start, const Status& s);
  __attribute__((noinline)) int64_t BeforeStep(Lane& lane, const Step& step, const std::string& id);
  __attribute__((noinline)) void AfterStep(Lane& lane, const Step& step, int64_t start,
                                           const Status& s);
  // The lines of task `id`'s steps, indented two spaces a level of the
  // chain and `extra` levels more (below a group's branch).
  Status DryRunSteps(const std::string& id, std::vector<std::string>* chain, std::string* out,
                     int extra);
  // The context's later_outputs for `step`, as PlanRun found them, and the
  // outputs of the lane's sibling branches.
  void SetLaterOutputs(Lane& lane, const Step& step);
  // In a dry run, after the verdict `verdict` on `step` (described by
  // `d`): what it will change, for the verdicts of the steps after it.
  void WillChange(const Step& step, const StepDescription& d, const std::string& verdict);

  // Runs the chunk that a load with `load_status` left on the stack, named
  // `chunkname` as the load named it, in protected mode, and maps the
  // outcome to the system's errors.
  Status RunChunk(int load_status, const char* chunkname);
  // After "Invoked Stepless Task" for an ID that was never declared: that
  // no task of that name is declared (none with steps, as --tasks lists
  // them), the closest declared name, and whether the name looks like an
  // option.
  void ExplainUndeclared(const std::string& id, const StepLog& log) const;
  // "; did you mean [NAME]?" for the declared task closest to `id`, or "".
  std::string ClosestHint(const std::string& id, size_t* declared) const;
  // Warns on `warn` when `id` looks like an option or a variable.
  static void WarnOptionLike(const std::string& id, const Logger& warn);

  fm upper_;
  lua_State* lua_;
  // Guards tasks_, declared_, later_from_ and later_paths_, which branches
  // read while hooks on the main thread may add to them.
  mutable std::mutex tasks_mu_;
  std::map<std::string, std::vector<std::unique_ptr<Step>>> tasks_;
  std::set<std::string> declared_;  // every ID passed to qbk.task
  std::map<std::string, std::string> values_;
  StepContext context_;
  const Env* env_;
  std::vector<RunObserver*> observers_;
  std::mutex observers_mu_;  // one observer call at a time, from any lane
  bool keep_output_ = false;
  std::unique_ptr<Lane> main_;  // the main thread's
  bool dry_running_ = false;    // a dry run began: what it will change is kept
  int jobs_ = 1;
  bool keep_going_ = false;
  std::unique_ptr<JobSlots> slots_;  // of the run's groups
  std::thread::id main_thread_;
  // Calls that branches ask the main thread to make.
  struct MainCall {
    const std::string* key;
    const Cancellation* cancel;  // the calling branch's
    Status result;
    bool done = false;
    std::condition_variable done_cv;  // its caller alone waits on it
  };
  std::mutex main_mu_;
  std::condition_variable main_cv_;  // the main thread waits on it
  std::deque<MainCall*> calls_;
  // The steps that branches run now, by the branch's place in its groups:
  // the branch's name and the step's start.
  std::mutex running_mu_;
  std::map<std::vector<size_t>, std::pair<std::string, int64_t>> running_steps_;
  // PlanRun's findings: for each step that leaves later outputs out, its
  // last place in the run; each declared output with the first place that
  // makes it (or a folder above or below it), by place.
  std::map<const Step*, size_t> later_from_;
  std::vector<std::pair<size_t, std::string>> later_paths_;
  // The literate files run, with the Markdown line of each code line.
  std::vector<std::pair<std::string, std::vector<int>>> literate_chunks_;
};

}  // namespace qbk

#endif  // QUILLBECK_SCRIPT_RUNTIME_H_
