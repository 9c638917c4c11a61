#include "script/runtime.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "log/qlog.h"
#include "log/status_line.h"
#include "script/builder.h"
#include "script/literate.h"
#include "script/lua_helpers.h"
#include "script/lua_io.h"
#include "util/interrupt.h"
#include "util/strings.h"

namespace qbk {
namespace {

Runtime* BoundRuntime(lua_State* L) {
  return static_cast<Runtime*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// ENV's __index: the environment variable named by the key, "" if unset.
int getEnvValue(lua_State* L) {
  const char* key = luaL_checkstring(L, TopArg(L));
  const char* value = BoundRuntime(L)->env().Getenv(key);
  lua_pushstring(L, value != nullptr ? value : "");
  return 1;
}

// VAR's __index: the variable of the command line, "" if there is none.
int getValue(lua_State* L) {
  size_t len = 0;
  const char* key = luaL_checklstring(L, TopArg(L), &len);
  const auto& values = BoundRuntime(L)->Values();
  auto it = values.find(std::string(key, len));
  if (it == values.end()) {
    lua_pushliteral(L, "");
  } else {
    lua_pushlstring(L, it->second.data(), it->second.size());
  }
  return 1;
}

// Stores an empty table whose metatable's __index is `index` (a closure over
// the Runtime) as the global `name`.
void InstallLookupTable(lua_State* L, Runtime* runtime, const char* name, lua_CFunction index) {
  lua_newtable(L);
  const fm lookup = {{"__index", index}};
  lua_pushlightuserdata(L, runtime);
  int bound = lua_gettop(L);
  tableWith(L, {{&lookup, bound, 1}});
  lua_remove(L, bound);
  lua_setmetatable(L, -2);
  lua_setglobal(L, name);
}

// The standard libraries, in this order; there is no coroutine library.
void OpenLibraries(lua_State* L) {
  static const luaL_Reg kLibs[] = {
      {"_G", luaopen_base},
      {LUA_LOADLIBNAME, luaopen_package},
      {LUA_TABLIBNAME, luaopen_table},
      {LUA_IOLIBNAME, luaopen_io},
      {LUA_OSLIBNAME, luaopen_os},
      {LUA_STRLIBNAME, luaopen_string},
      {LUA_BITLIBNAME, luaopen_bit32},
      {LUA_MATHLIBNAME, luaopen_math},
      {LUA_DBLIBNAME, luaopen_debug},
  };
  for (const luaL_Reg& lib : kLibs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
}

// The interpreter's short form of a chunk's name, as its messages begin
// (luaO_chunkid of Lua 5.2, with its LUA_IDSIZE of 60): a file's name
// ("@NAME", its end after "..." when long), a literal ("=TEXT", cut), or
// [string "TEXT"] (its first line, cut, with "...").
std::string LuaChunkId(const char* source) {
  constexpr size_t kIdSize = LUA_IDSIZE;
  std::string src = source != nullptr ? source : "?";
  const size_t l = src.size();
  if (!src.empty() && src[0] == '=') {
    return l <= kIdSize ? src.substr(1) : src.substr(1, kIdSize - 1);
  }
  if (!src.empty() && src[0] == '@') {
    if (l <= kIdSize) return src.substr(1);
    const size_t keep = kIdSize - 3 - 1;  // "..." and the terminating zero
    return "..." + src.substr(l - keep);
  }
  const size_t room = kIdSize - (sizeof("[string \"...\"]") - 1) - 1;
  size_t nl = src.find('\n');
  std::string out = "[string \"";
  if (l < room && nl == std::string::npos) {
    out += src;
  } else {
    size_t n = nl != std::string::npos ? nl : l;
    out += src.substr(0, std::min(n, room)) + "...";
  }
  return out + "\"]";
}

}  // namespace

// Where a chain of tasks runs: the main thread's run, or a branch of a
// parallel group, on a thread of its own with a context of its own.
struct Runtime::Lane {
  StepContext* context = nullptr;
  std::unique_ptr<StepContext> own;  // a branch's
  std::unique_ptr<BranchRunner> runner;
  std::vector<std::string> running;  // tasks being run, outermost first
  bool failure_located = false;      // the failing step's position was logged
  Group* group = nullptr;            // the group it is a branch of
  std::string branch;                // its name in the log and the reports
  size_t index = 0;                  // its place in its group
  std::vector<size_t> place;         // and in the groups around it
  const Step* current = nullptr;     // the step it runs now
  // What the other branches of its group declare as outputs.
  std::vector<std::string> sibling_outputs;
  // Whether steps of its ran: for the time branches ran side by side.
  int64_t step_started = 0;  // under the group's lock
};

// A parallel group while it runs.
struct Runtime::Group {
  Group(Lane* parent, size_t count)
      : parent(parent), cancel(parent->context->cancel), count(count) {}
  Lane* parent;  // the lane whose step the group is
  Cancellation cancel;
  const size_t count;
  std::mutex mu;
  Status first;  // the first failure
  bool failed = false;
  std::vector<bool> failed_branches;   // by branch, under mu
  std::vector<bool> stopped_branches;  // by branch, under mu
  // Steps running now, and since when two or more have.
  int running_steps = 0;
  int64_t overlap_since = 0;
  int64_t overlap_nanos = 0;
  size_t ended = 0;  // under the runtime's main_mu_
};

// What the steps of a branch reach through their context's tasks.
class Runtime::BranchRunner : public TaskRunner {
 public:
  BranchRunner(Runtime* runtime, Lane* lane) : runtime_(runtime), lane_(lane) {}
  Status RunDeclaredTask(const std::string& id) override {
    if (!runtime_->IsDeclared(id)) return runtime_->Undeclared(id, lane_->context->log);
    return runtime_->RunTaskIn(*lane_, id);
  }
  Status CallFunction(const std::string& key) override { return runtime_->CallFunction(key); }
  Status RunGroup(const std::vector<std::string>& ids) override {
    return runtime_->RunGroupIn(*lane_, ids);
  }

 private:
  Runtime* runtime_;
  Lane* lane_;
};

Runtime::Runtime(fm step_kinds, std::map<std::string, std::string> values, StepContext context,
                 const Env* env)
    : upper_(TaskFunctions(std::move(step_kinds))),
      lua_(luaL_newstate()),
      values_(std::move(values)),
      context_(std::move(context)),
      env_(env),
      main_(std::make_unique<Lane>()),
      main_thread_(std::this_thread::get_id()) {
  context_.tasks = this;
  main_->context = &context_;
  const unsigned processors = std::thread::hardware_concurrency();
  jobs_ = processors > 0 ? static_cast<int>(processors) : 1;
  lua_State* L = lua_;
  InstallQbk(L, this);
  InstallLookupTable(L, this, "ENV", Guarded<getEnvValue>);
  InstallLookupTable(L, this, "VAR", Guarded<getValue>);
  OpenLibraries(L);
  injectIoLib(L);
}

Runtime::~Runtime() { lua_close(lua_); }

Status Runtime::RunChunk(int load_status, const char* chunkname) {
  lua_State* L = lua_;
  int base = lua_gettop(L) - 1;  // below the chunk or the error object
  if (load_status != LUA_OK) {
    std::string detail = ErrorObjectText(L);
    lua_settop(L, base);
    // The interpreter's own message carries the position; show it to those
    // who ask for detail, and keep the failure line as it always was.
    Debug.Logf("Lua: %s", detail.c_str());
    // A syntax error is explained where warnings show: the interpreter's
    // message at the place the author wrote it.
    if (load_status == LUA_ERRSYNTAX) Warn.Logf("%s", Located(detail, chunkname).c_str());
    switch (load_status) {
      case LUA_ERRFILE:
        return Status::Error("file error");
      case LUA_ERRSYNTAX:
        return Status::Error("syntax error");
      case LUA_ERRMEM:
        return Status::Error("memory error");
      default:
        return Status::Error("load error: " + detail);
    }
  }
  int rc = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (rc != LUA_OK) {
    std::string message = ErrorObjectText(L);
    lua_settop(L, base);
    if (rc == LUA_ERRMEM) return Status::Error("memory error");
    return Status::Error("runtime error: " + message);
  }
  lua_settop(L, base);
  return Status::OK();
}

Status Runtime::RunFile(const std::string& path) {
  Debug.Logf("Run file [%s]", path.c_str());
  return RunChunk(luaL_loadfile(lua_, path.c_str()), ("@" + path).c_str());
}

Status Runtime::RunString(const std::string& script) {
  Debug.Logf("Run script [%s]", script.c_str());
  return RunChunk(luaL_loadstring(lua_, script.c_str()), script.c_str());
}

Status Runtime::RunLiterateFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return Errorf("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
  std::string code;
  std::vector<int> lines;
  std::vector<int> fences;
  Status s = ExtractLiterateCode(file, path, &code, &lines, &fences);
  fclose(file);
  if (!s.ok()) return s;
  for (int line : fences) {
    Warn.Logf(
        "Fenced code block at %s:%d is not read: only indented blocks and '> ' quotes are "
        "Lua code",
        path.c_str(), line);
  }
  // Named after the path without a marker, so positions read [string "PATH"]:N:.
  literate_chunks_.push_back({path, std::move(lines)});
  return RunChunk(luaL_loadbuffer(lua_, code.data(), code.size(), path.c_str()), path.c_str());
}

Status Runtime::RunTask(const std::string& id) { return RunTaskIn(*main_, id); }

bool Runtime::TaskSteps(const std::string& id, std::vector<const Step*>* steps) const {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.empty()) return false;
  for (const auto& step : it->second) steps->push_back(step.get());
  return true;
}

Status Runtime::RunTaskIn(Lane& lane, const std::string& id) {
  // This frame is one level of a chain of run-task steps, which may be
  // thousands deep: whatever is not the chain itself is done in frames of
  // its own (CheckNesting, TaskStarting, BeforeStep, AfterStep, TaskEnding).
  // Steps registered while the task runs join it from its next run on.
  std::vector<const Step*> steps;
  const bool stepless = !TaskSteps(id, &steps);
  if (stepless && !SteplessGoesOn(lane, id)) return Status::OK();
  Status s = CheckNesting(lane, id);
  if (!s.ok()) return s;
  if (lane.running.empty()) lane.failure_located = false;
  lane.running.push_back(id);
  struct PopOnExit {
    std::vector<std::string>* running;
    ~PopOnExit() { running->pop_back(); }
  } pop{&lane.running};

  const int64_t start = TaskStarting(lane);
  for (const Step* step : steps) {
    if (InterruptRequested()) {
      s = Status::Interrupted();
      break;
    }
    // In a group, a step that runs no tasks of its own waits for a slot.
    std::optional<JobSlot> slot;
    if (lane.group != nullptr && step->TasksRun().empty()) {
      slot.emplace(slots_.get(), [] { return InterruptRequested(); });
      if (!slot->held()) {
        s = Status::Interrupted();
        break;
      }
    }
    const int64_t step_start = BeforeStep(lane, *step, id);
    s = step->Take(*lane.context);
    if (lane.group != nullptr && !s.ok() &&
        !(s.IsInterrupted() && CancelledHere() && !SignalRequested())) {
      BranchFailed(lane, s);
    }
    // An interruption while the step ended (its result being recorded)
    // stops the run there, as one during it does.
    if (s.ok() && InterruptRequested()) s = Status::Interrupted();
    AfterStep(lane, *step, step_start, s);
    if (!s.ok()) break;
  }
  TaskEnding(lane, start, s);
  return s;
}

bool Runtime::SteplessGoesOn(const Lane& lane, const std::string& id) {
  lane.context->log.warn().Logf("Invoked Stepless Task [%s]", id.c_str());
  if (!IsDeclared(id)) ExplainUndeclared(id, lane.context->log);
  // The reports still see the task begin and end.
  return !observers_.empty();
}

Status Runtime::CheckNesting(const Lane& lane, const std::string& id) const {
  const std::vector<std::string>& running = lane.running;
  if (std::find(running.begin(), running.end(), id) != running.end()) {
    std::string cycle;
    auto first = std::find(running.begin(), running.end(), id);
    for (auto t = first; t != running.end(); ++t) cycle += *t + " -> ";
    cycle += id;
    return Errorf("Cyclic task invocation [%s]", cycle.c_str());
  }
  if (running.size() >= kMaxTaskDepth) {
    return Errorf("Tasks nested deeper than %zu levels, from task [%s] to [%s]", kMaxTaskDepth,
                  running.front().c_str(), id.c_str());
  }
  return Status::OK();
}

int64_t Runtime::TaskStarting(Lane& lane) {
  if (!observers_.empty()) {
    std::lock_guard<std::mutex> lock(observers_mu_);
    for (RunObserver* o : observers_) o->TaskStarted(lane.running);
  }
  return env_->SteadyNanos();
}

void Runtime::TaskEnding(Lane& lane, int64_t start, const Status& s) {
  const int64_t took = env_->SteadyNanos() - start;
  if (observers_.empty()) return;
  std::lock_guard<std::mutex> lock(observers_mu_);
  for (RunObserver* o : observers_) o->TaskEnded(lane.running, s, took);
}

int64_t Runtime::BeforeStep(Lane& lane, const Step& step, const std::string& id) {
  const int64_t start = env_->SteadyNanos();
  if (!observers_.empty()) {
    std::lock_guard<std::mutex> lock(observers_mu_);
    for (RunObserver* o : observers_) o->StepStarted(step, lane.running);
  }
  if (lane.group != nullptr && step.TasksRun().empty()) {
    {
      Group& g = *lane.group;
      std::lock_guard<std::mutex> lock(g.mu);
      if (++g.running_steps == 2) g.overlap_since = start;
    }
    std::lock_guard<std::mutex> lock(running_mu_);
    running_steps_[lane.place] = {lane.branch, start};
  }
  step.ShowStartInfo(lane.context->log);
  lane.current = &step;
  StepContext& context = *lane.context;
  context.task = id;  // again after a nested task, which set its own
  SetLaterOutputs(lane, step);
  context.report = StepReport();
  context.report.keep_output = keep_output_;
  return start;
}

void Runtime::AfterStep(Lane& lane, const Step& step, int64_t start, const Status& s) {
  StepContext& context = *lane.context;
  StepEnd end;
  const int64_t now = env_->SteadyNanos();
  end.nanos = now - start;
  end.branch = lane.branch;
  // A step that a sibling's failure stopped did not fail by itself.
  end.stopped = lane.group != nullptr && s.IsInterrupted() && CancelledHere() && !SignalRequested();
  end.failed_here = !s.ok() && !lane.failure_located && !end.stopped;
  end.status = s;
  if (lane.group != nullptr && step.TasksRun().empty()) {
    {
      Group& g = *lane.group;
      std::lock_guard<std::mutex> lock(g.mu);
      if (g.running_steps-- == 2) g.overlap_nanos += now - g.overlap_since;
    }
    std::lock_guard<std::mutex> lock(running_mu_);
    running_steps_.erase(lane.place);
  }
  // Once for each step the summary counts: a run-task step's time is its
  // steps'.
  if (context.log.debug().Enabled() && CountsAsStep(step, end)) {
    context.log.debug().Logf("Step took %s", DurationText(end.nanos).c_str());
  }
  if (end.failed_here) {
    lane.failure_located = true;
    // A very deep chain shows its two ends.
    constexpr size_t kEnds = 10;
    const std::vector<std::string>& running = lane.running;
    std::string chain;
    for (size_t t = 0; t < running.size(); ++t) {
      if (running.size() > 2 * kEnds + 1 && t == kEnds) {
        chain += StringPrintf(" -> ... (%zu more)", running.size() - 2 * kEnds);
        t = running.size() - kEnds - 1;
        continue;
      }
      chain += (chain.empty() ? "" : " -> ") + running[t];
    }
    context.log.warn().Logf("%s in task [%s]", FailedStepText(step).c_str(), chain.c_str());
  }
  if (!observers_.empty()) {
    end.report = std::move(context.report);
    std::lock_guard<std::mutex> lock(observers_mu_);
    for (RunObserver* o : observers_) o->StepEnded(step, lane.running, end);
  }
  context.report = StepReport();
}

void Runtime::set_jobs(int jobs) {
  jobs_ = jobs < 1 ? 1 : jobs;
  slots_ = std::make_unique<JobSlots>(jobs_);
}

Status Runtime::RunGroup(const std::vector<std::string>& ids) { return RunGroupIn(*main_, ids); }

namespace {

// An image name as the engine keeps it: with ":latest" when no tag is given.
std::string WithTag(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t colon = name.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return name;
  return name + ":latest";
}

}  // namespace

Status Runtime::ReachableOutputs(const std::string& id, const std::vector<std::string>& running,
                                 std::set<std::string>* out,
                                 std::map<std::string, std::string>* images, bool* writes) const {
  // Each task reached, with the one whose step reached it ("" for `id`).
  std::map<std::string, std::string> via;
  std::vector<std::pair<std::string, std::string>> todo = {{id, ""}};
  while (!todo.empty()) {
    const auto [task, from] = todo.back();
    todo.pop_back();
    auto on_chain = std::find(running.begin(), running.end(), task);
    if (on_chain != running.end()) {
      // Back to a task that runs the group: the cycle the run would meet.
      std::vector<std::string> path;
      for (std::string t = from; !t.empty(); t = via[t]) path.push_back(t);
      std::string cycle;
      for (auto t = on_chain; t != running.end(); ++t) cycle += *t + " -> ";
      for (auto t = path.rbegin(); t != path.rend(); ++t) cycle += *t + " -> ";
      return Errorf("Cyclic task invocation [%s]", (cycle + task).c_str());
    }
    if (!via.emplace(task, from).second) continue;
    std::vector<const Step*> steps;
    TaskSteps(task, &steps);
    for (const Step* step : steps) {
      const StepDescription d = step->Describe();
      if (const StepDescription::Field* o = d.Find("Cache.Outputs")) {
        out->insert(o->texts.begin(), o->texts.end());
      }
      std::string image;
      if (d.kind() == "wrap") {
        if (const StepDescription::Field* f = d.Find("NewRepositoryName")) image = f->text;
      } else if (d.kind() == "tag") {
        const StepDescription::Field* repo = d.Find("repo");
        const StepDescription::Field* tag = d.Find("tag");
        if (repo != nullptr) {
          image = repo->text + (tag != nullptr && !tag->text.empty() ? ":" + tag->text : "");
        }
      }
      if (!image.empty()) images->emplace(WithTag(image), task);
      if (step->MayWriteTree()) *writes = true;
      for (const std::string& inner : step->TasksRun()) todo.emplace_back(inner, task);
    }
  }
  return Status::OK();
}

namespace {

// Whether the paths `a` and `b` (relative, cleaned) are one, or one holds
// the other.
bool Overlap(const std::string& a, const std::string& b) {
  if (a == "." || b == "." || a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '/';
}

}  // namespace

Status Runtime::CheckGroup(const std::vector<std::string>& ids,
                           const std::vector<std::string>& running, const StepLog& log,
                           std::vector<std::string>* outputs, std::vector<bool>* writes) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!IsDeclared(ids[i])) return Undeclared(ids[i], log);
    // Its two runs would write the same paths, under the same name.
    for (size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) {
        return Errorf("Task [%s] is named twice in a parallel group", ids[i].c_str());
      }
    }
  }
  // The images each branch makes, and the first branch that makes each.
  std::map<std::string, size_t> made_by;
  if (writes != nullptr) writes->assign(ids.size(), false);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::set<std::string> out;
    std::map<std::string, std::string> images;
    bool writer = false;
    Status s = ReachableOutputs(ids[i], running, &out, &images, &writer);
    if (!s.ok()) return s;
    if (writes != nullptr) (*writes)[i] = writer;
    outputs[i].assign(out.begin(), out.end());
    for (const auto& [image, task] : images) {
      auto [at, fresh] = made_by.emplace(image, i);
      if (!fresh && at->second != i) {
        return Errorf("Tasks [%s] and [%s] of a parallel group both make the image [%s]",
                      ids[at->second].c_str(), ids[i].c_str(), image.c_str());
      }
    }
    // Two branches that record the same path would each take the other's
    // writes for their own result.
    for (size_t j = 0; j < i; ++j) {
      for (const std::string& mine : outputs[i]) {
        for (const std::string& theirs : outputs[j]) {
          if (!Overlap(mine, theirs)) continue;
          return Errorf("Tasks [%s] and [%s] of a parallel group both write [%s]", ids[j].c_str(),
                        ids[i].c_str(), (mine.size() < theirs.size() ? mine : theirs).c_str());
        }
      }
    }
  }
  return Status::OK();
}

Status Runtime::RunGroupIn(Lane& parent, const std::vector<std::string>& ids) {
  std::vector<std::vector<std::string>> outputs(ids.size());
  std::vector<bool> writes;
  // A branch that reaches a task running already is a cycle, found before
  // any branch starts.
  Status s = CheckGroup(ids, parent.running, parent.context->log, outputs.data(), &writes);
  if (!s.ok()) return s;
  if (slots_ == nullptr) set_jobs(jobs_);
  Group group(&parent, ids.size());
  group.failed_branches.assign(ids.size(), false);
  group.stopped_branches.assign(ids.size(), false);
  std::vector<std::unique_ptr<Lane>> lanes;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto lane = std::make_unique<Lane>();
    lane->own = std::make_unique<StepContext>(*parent.context);
    lane->context = lane->own.get();
    lane->runner = std::make_unique<BranchRunner>(this, lane.get());
    lane->context->tasks = lane->runner.get();
    lane->context->cancel = &group.cancel;
    lane->context->log = parent.context->log.ForBranch(ids[i]);
    lane->running = parent.running;
    lane->group = &group;
    lane->index = i;
    lane->place = parent.place;
    lane->place.push_back(i);
    lane->branch = lane->context->log.branch();
    // What the branches of the groups it lies in make is left out too.
    lane->sibling_outputs = parent.sibling_outputs;
    for (size_t j = 0; j < ids.size(); ++j) {
      if (j == i) continue;
      // With one job, nothing runs beside it.
      if (writes[j] && jobs_ > 1) lane->context->others_write = true;
      lane->sibling_outputs.insert(lane->sibling_outputs.end(), outputs[j].begin(),
                                   outputs[j].end());
    }
    lanes.push_back(std::move(lane));
  }
  const Step* step = parent.current;
  const int64_t start = env_->SteadyNanos();
  if (!observers_.empty() && step != nullptr) {
    std::vector<std::string> branches;
    for (const auto& lane : lanes) branches.push_back(lane->branch);
    std::lock_guard<std::mutex> lock(observers_mu_);
    for (RunObserver* o : observers_) o->GroupStarted(*step, parent.running, branches);
  }
  if (jobs_ == 1) {
    for (size_t i = 0; i < ids.size(); ++i) RunBranch(group, *lanes[i], ids[i]);
  } else {
    // On a terminal, what runs, drawn by the main thread as it waits; held
    // before any branch starts, so that no step of theirs draws its own.
    std::optional<StatusLine> status;
    const bool main = std::this_thread::get_id() == main_thread_;
    if (main) status.emplace(&Default(), true);
    std::vector<std::thread> threads;
    threads.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      try {
        threads.emplace_back(
            [this, &group, &lanes, &ids, i] { RunBranch(group, *lanes[i], ids[i]); });
      } catch (const std::system_error& e) {
        // The branches started are stopped, and this one fails.
        {
          std::lock_guard<std::mutex> lock(group.mu);
          if (!group.failed) {
            group.failed = true;
            group.first = Errorf("cannot start the task [%s]: %s", ids[i].c_str(), e.what());
          }
        }
        group.cancel.Cancel();
        slots_->Wake();
        std::lock_guard<std::mutex> lock(main_mu_);
        group.ended += ids.size() - i;
        break;
      }
    }
    if (main) ServeUntilDone(group, *status);
    for (std::thread& t : threads) t.join();
  }
  GroupEnd end;
  end.nanos = env_->SteadyNanos() - start;
  end.side_by_side_nanos = group.overlap_nanos;
  if (group.failed) {
    end.status = group.first;
  } else if (InterruptRequested()) {
    end.status = Status::Interrupted();
  }
  // Where a branch's step failed or was interrupted was logged there: the
  // group does not say it again.
  for (const auto& lane : lanes) {
    if (lane->failure_located) parent.failure_located = true;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (group.failed_branches[i]) end.failed.push_back(lanes[i]->branch);
    if (group.stopped_branches[i]) end.stopped.push_back(lanes[i]->branch);
  }
  const Logger& debug = parent.context->log.debug();
  if (debug.Enabled()) {
    debug.Logf("Group took %s, steps side by side for %s", DurationText(end.nanos).c_str(),
               DurationText(end.side_by_side_nanos).c_str());
  }
  if (!observers_.empty() && step != nullptr) {
    std::lock_guard<std::mutex> lock(observers_mu_);
    for (RunObserver* o : observers_) o->GroupEnded(*step, parent.running, end);
  }
  return end.status;
}

void Runtime::BranchFailed(Lane& lane, const Status& s) {
  // The group the lane is a branch of fails with its first failure; unless
  // the others are to go on, it stops them at once, before the failed
  // step's job slot is free for another to take, and so does every group
  // it lies in, which its failure ends too.
  for (Lane* at = &lane; at != nullptr && at->group != nullptr; at = at->group->parent) {
    Group& g = *at->group;
    {
      std::lock_guard<std::mutex> lock(g.mu);
      g.failed_branches[at->index] = true;
      if (!g.failed) {
        g.failed = true;
        g.first = s;
      }
    }
    if (!keep_going_) g.cancel.Cancel();
  }
  if (!keep_going_) slots_->Wake();
}

void Runtime::RunBranch(Group& group, Lane& lane, const std::string& id) {
  CancelScope scope(&group.cancel);
  Status s;
  bool stopped = false;
  if (InterruptRequested()) {
    s = Status::Interrupted();  // stopped before it began
    stopped = CancelledHere() && !SignalRequested();
  } else {
    s = RunTaskIn(lane, id);
    stopped = s.IsInterrupted() && CancelledHere() && !SignalRequested();
  }
  if (stopped) {
    std::lock_guard<std::mutex> lock(group.mu);
    group.stopped_branches[lane.index] = true;
  } else if (!s.ok()) {
    BranchFailed(lane, s);  // again, when a step of it failed
  }
  {
    std::lock_guard<std::mutex> lock(main_mu_);
    ++group.ended;
  }
  main_cv_.notify_all();
}

void Runtime::ServeUntilDone(Group& group, StatusLine& status) {
  std::unique_lock<std::mutex> lock(main_mu_);
  const auto ready = [&] { return !calls_.empty() || group.ended == group.count; };
  for (;;) {
    if (!status.active()) {
      main_cv_.wait(lock, ready);
    } else if (!main_cv_.wait_for(lock, std::chrono::milliseconds(100), ready)) {
      lock.unlock();
      ShowRunning(status);
      lock.lock();
      continue;
    }
    if (calls_.empty()) return;
    MainCall* call = calls_.front();
    calls_.pop_front();
    lock.unlock();
    // A call of a branch its group stopped, or after a signal, is not made.
    const bool stopped =
        SignalRequested() || (call->cancel != nullptr && call->cancel->cancelled());
    call->result = stopped ? Status::Interrupted() : CallFunction(*call->key);
    lock.lock();
    call->done = true;
    call->done_cv.notify_one();
  }
}

void Runtime::ShowRunning(StatusLine& status) {
  if (!status.Due()) return;
  std::vector<std::pair<std::string, int64_t>> running;
  {
    const int64_t now = env_->SteadyNanos();
    std::lock_guard<std::mutex> lock(running_mu_);
    for (const auto& [place, step] : running_steps_) {
      running.emplace_back(step.first, now - step.second);
    }
  }
  if (!running.empty()) status.Show(RunningBranchesText(running));
}

Status Runtime::CallOnMain(const std::string& key) {
  MainCall call{&key, CurrentCancellation(), Status::OK(), false, {}};
  std::unique_lock<std::mutex> lock(main_mu_);
  calls_.push_back(&call);
  main_cv_.notify_all();
  call.done_cv.wait(lock, [&] { return call.done; });
  return call.result;
}

Status Runtime::DryRun(const std::string& id, std::string* out) {
  if (!dry_running_) {
    dry_running_ = true;
    context_.earlier_changes.clear();
    context_.earlier_change_anywhere = false;
  }
  *out += "Task [" + id + "]\n";
  std::vector<std::string> chain;
  return DryRunSteps(id, &chain, out, 0);
}

Status Runtime::DryRunSteps(const std::string& id, std::vector<std::string>* chain,
                            std::string* out, int extra) {
  if (std::find(chain->begin(), chain->end(), id) != chain->end()) {
    std::string cycle;
    for (auto t = std::find(chain->begin(), chain->end(), id); t != chain->end(); ++t) {
      cycle += *t + " -> ";
    }
    return Errorf("Cyclic task invocation [%s]", (cycle + id).c_str());
  }
  if (chain->size() >= kMaxTaskDepth) {
    return Errorf("Tasks nested deeper than %zu levels, from task [%s] to [%s]", kMaxTaskDepth,
                  chain->front().c_str(), id.c_str());
  }
  chain->push_back(id);
  const std::string indent(2 * (chain->size() + extra), ' ');
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    for (const std::unique_ptr<Step>& step : it->second) {
      context_.task = id;
      SetLaterOutputs(*main_, *step);
      const std::string verdict = step->CacheVerdict(context_);
      *out += indent + step->StartText() +
              (step->Name.empty() ? "" : " named [" + step->Name + "]") +
              (verdict.empty() ? "" : " (" + verdict + ")") + "\n";
      const StepDescription d = step->Describe();
      WillChange(*step, d, verdict);
      const std::vector<std::string> inner = step->TasksRun();
      if (inner.empty()) continue;
      if (!step->RunsSideBySide()) {
        if (!IsDeclared(inner.front())) return Undeclared(inner.front());
        Status s = DryRunSteps(inner.front(), chain, out, extra);
        if (!s.ok()) return s;
        continue;
      }
      // Each branch below the group, its steps below it, judged as its run
      // will judge them: without what the other branches make.
      std::vector<std::vector<std::string>> outputs(inner.size());
      Status s = CheckGroup(inner, *chain, context_.log, outputs.data(), nullptr);
      if (!s.ok()) return s;
      // The branches run side by side: each meets the tree as the steps
      // before the group leave it, and the steps after meet all they change.
      // With one job they run one after another, as the steps of one task.
      const std::vector<std::string> saved = main_->sibling_outputs;
      const std::vector<std::string> changes_before = context_.earlier_changes;
      const bool anywhere_before = context_.earlier_change_anywhere;
      std::vector<std::string> changes_after = changes_before;
      bool anywhere_after = anywhere_before;
      for (size_t i = 0; i < inner.size() && s.ok(); ++i) {
        *out += indent + "  Task [" + inner[i] + "]\n";
        main_->sibling_outputs = saved;
        for (size_t j = 0; j < inner.size(); ++j) {
          if (j != i) {
            main_->sibling_outputs.insert(main_->sibling_outputs.end(), outputs[j].begin(),
                                          outputs[j].end());
          }
        }
        if (jobs_ > 1) {
          context_.earlier_changes = changes_before;
          context_.earlier_change_anywhere = anywhere_before;
        }
        s = DryRunSteps(inner[i], chain, out, extra + 1);
        changes_after.insert(
            changes_after.end(),
            context_.earlier_changes.begin() +
                static_cast<long>(std::min(changes_before.size(), context_.earlier_changes.size())),
            context_.earlier_changes.end());
        anywhere_after = anywhere_after || context_.earlier_change_anywhere;
      }
      main_->sibling_outputs = saved;
      if (jobs_ > 1) {
        context_.earlier_changes = std::move(changes_after);
        context_.earlier_change_anywhere = anywhere_after;
      }
      if (!s.ok()) return s;
    }
  }
  chain->pop_back();
  return Status::OK();
}

void Runtime::PlanRun(const std::vector<std::string>& ids) {
  later_from_.clear();
  later_paths_.clear();
  // Far beyond any real build: a plan larger is not looked into.
  constexpr size_t kMaxPlaces = 100000;
  // What each step is, read at its first place; where it comes last.
  struct Seen {
    bool whole_tree = false;         // a cached step whose key reads the whole tree
    bool writes = false;             // an uncached step that may write anywhere
    std::vector<std::string> tasks;  // of a run-task step or a group
    size_t last = 0;
  };
  std::map<const Step*, Seen> seen;
  // Each declared output, with the first place that makes it.
  std::map<std::string, size_t> first_made;
  size_t place = 0;
  size_t first_writer = SIZE_MAX;
  // The steps in the order they would run, a run-task step before its
  // task's steps; walked without recursion, as chains may be deep.
  struct Frame {
    const std::vector<std::unique_ptr<Step>>* steps;
    size_t next;
    const std::string* id;
  };
  std::vector<Frame> stack;
  std::set<std::string> on_stack;
  auto enter = [&](const std::string& id) {
    auto it = tasks_.find(id);
    if (it == tasks_.end() || stack.size() >= kMaxTaskDepth) return;
    auto [at, fresh] = on_stack.insert(id);
    if (!fresh) return;  // a cycle: the run fails there
    stack.push_back({&it->second, 0, &*at});
  };
  for (const std::string& id : ids) {
    enter(id);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.steps->size()) {
        on_stack.erase(*top.id);
        stack.pop_back();
        continue;
      }
      const Step* step = (*top.steps)[top.next++].get();
      auto [it, fresh] = seen.try_emplace(step);
      Seen& s = it->second;
      if (fresh) {
        const StepDescription d = step->Describe();
        const StepDescription::Field* in = d.Find("Cache.Inputs");
        s.whole_tree = in != nullptr && in->texts.empty();
        s.writes = in == nullptr && step->MayWriteTree();
        if (const StepDescription::Field* out = d.Find("Cache.Outputs")) {
          for (const std::string& p : out->texts) first_made.emplace(p, place);
        }
        s.tasks = step->TasksRun();
      }
      s.last = place;
      if (s.writes) first_writer = std::min(first_writer, place);
      if (++place > kMaxPlaces) {
        later_from_.clear();
        later_paths_.clear();
        return;
      }
      // A group's branches are walked as if one came after the other.
      for (auto t = s.tasks.rbegin(); t != s.tasks.rend(); ++t) enter(*t);
    }
  }
  // An output is made first where it, a folder above it or something below
  // it is first declared.
  std::map<std::string, size_t> first_touched = first_made;
  for (const auto& [path, at] : first_made) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      auto above = first_made.find(path.substr(0, slash));
      if (above == first_made.end()) continue;
      size_t& mine = first_touched[path];
      mine = std::min(mine, above->second);
      size_t& theirs = first_touched[above->first];
      theirs = std::min(theirs, at);
    }
  }
  for (auto& [path, at] : first_touched) later_paths_.emplace_back(at, path);
  std::sort(later_paths_.begin(), later_paths_.end());
  // A step whose key reads the whole tree leaves out, at its last place,
  // what is first made after it, unless a step before it may have written
  // anything.
  for (const auto& [step, s] : seen) {
    if (s.whole_tree && s.last < first_writer) later_from_[step] = s.last;
  }
}

void Runtime::WillChange(const Step& step, const StepDescription& d, const std::string& verdict) {
  if (verdict.rfind("cached: up to date", 0) == 0 || verdict.rfind("cached: the image", 0) == 0) {
    return;  // changes nothing
  }
  if (verdict.rfind("cached: would be restored", 0) == 0) {
    // Its outputs only.
    if (const StepDescription::Field* out = d.Find("Cache.Outputs")) {
      context_.earlier_changes.insert(context_.earlier_changes.end(), out->texts.begin(),
                                      out->texts.end());
    }
    return;
  }
  if (step.MayWriteTree()) context_.earlier_change_anywhere = true;
}

void Runtime::SetLaterOutputs(Lane& lane, const Step& step) {
  std::vector<std::string>& later = lane.context->later_outputs;
  later = lane.sibling_outputs;
  std::lock_guard<std::mutex> lock(tasks_mu_);
  auto it = later_from_.find(&step);
  if (it == later_from_.end()) return;
  auto first = std::upper_bound(
      later_paths_.begin(), later_paths_.end(), it->second,
      [](size_t at, const std::pair<size_t, std::string>& p) { return at < p.first; });
  for (; first != later_paths_.end(); ++first) later.push_back(first->second);
}

Status Runtime::RunDeclaredTask(const std::string& id) {
  if (!IsDeclared(id)) return Undeclared(id);
  return RunTask(id);
}

Status Runtime::CallFunction(const std::string& key) {
  if (std::this_thread::get_id() != main_thread_) return CallOnMain(key);
  lua_State* L = lua_;
  int base = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
  if (!lua_isfunction(L, -1)) {
    lua_settop(L, base);
    return Status::Error("bad argument #1 to hook step (expected function as hook)");
  }
  int rc = lua_pcall(L, 0, 0, 0);
  if (rc != LUA_OK) {
    std::string message = ErrorObjectText(L);
    lua_settop(L, base);
    return Status::Error("runtime error: " + message);
  }
  lua_settop(L, base);
  return Status::OK();
}

std::string Runtime::ClosestHint(const std::string& id, size_t* declared) const {
  std::vector<std::string> ids = TaskIDList();
  std::sort(ids.begin(), ids.end());
  *declared = ids.size();
  std::string closest = Closest(id, ids);
  return closest.empty() ? "" : "; did you mean [" + closest + "]?";
}

void Runtime::WarnOptionLike(const std::string& id, const Logger& warn) {
  if (id.rfind('-', 0) == 0 || id.find('=') != std::string::npos) {
    warn.Logf("[%s] looks like an option or a variable: options go before the first task",
              id.c_str());
  }
}

void Runtime::ExplainUndeclared(const std::string& id, const StepLog& log) const {
  size_t declared = 0;
  std::string hint = ClosestHint(id, &declared);
  log.warn().Logf("No task [%s] is declared%s (%zu task%s declared)", id.c_str(), hint.c_str(),
                  declared, declared == 1 ? " is" : "s are");
  WarnOptionLike(id, log.warn());
}

Status Runtime::Undeclared(const std::string& id, const StepLog& log) const {
  size_t declared = 0;
  std::string hint = ClosestHint(id, &declared);
  WarnOptionLike(id, log.warn());
  return Errorf("No task [%s] is declared%s", id.c_str(), hint.c_str());
}

std::string Runtime::Located(const std::string& message, const char* chunkname) const {
  // "CHUNKID:LINE: TEXT", the chunk ID being the interpreter's own short
  // form of the chunk's name. The position is read right after it, so a
  // file name that holds ":N: " is no trouble.
  const std::string id = LuaChunkId(chunkname);
  size_t colon = std::string::npos;
  if (message.compare(0, id.size(), id) == 0 && message.compare(id.size(), 1, ":") == 0) {
    colon = id.size();
  }
  size_t end = colon == std::string::npos ? colon : colon + 1;
  while (end != std::string::npos && end < message.size() &&
         std::isdigit(static_cast<unsigned char>(message[end]))) {
    ++end;
  }
  if (end != std::string::npos && end > colon + 1 && message.compare(end, 2, ": ") == 0) {
    int line = std::atoi(message.c_str() + colon + 1);
    return Position(chunkname, line) + message.substr(end);
  }
  return message;
}

std::string Runtime::Position(const char* source, int line) const {
  std::string file = "(script)";
  if (source == nullptr) {
    file = "?";
  } else if (source[0] == '@') {
    file = source + 1;
  } else {
    for (const auto& [path, lines] : literate_chunks_) {
      if (path != source) continue;
      // The line of the Markdown file, as its author sees it.
      if (line >= 1 && static_cast<size_t>(line) <= lines.size()) line = lines[line - 1];
      file = path;
      break;
    }
  }
  return file + ":" + std::to_string(line);
}

bool Runtime::IsDeclared(const std::string& id) const {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  return declared_.count(id) != 0;
}

void Runtime::Declare(const std::string& id) {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  declared_.insert(id);
}

bool Runtime::HasTask(const std::string& id) const {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  auto it = tasks_.find(id);
  return it != tasks_.end() && !it->second.empty();
}

std::vector<std::string> Runtime::TaskIDList() const {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  std::vector<std::string> ids;
  ids.reserve(tasks_.size());
  for (const auto& [id, steps] : tasks_) {
    if (!steps.empty()) ids.push_back(id);
  }
  return ids;
}

std::vector<const Step*> Runtime::Steps(const std::string& id) const {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  std::vector<const Step*> steps;
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    for (const auto& step : it->second) steps.push_back(step.get());
  }
  return steps;
}

void Runtime::AppendStep(const std::string& id, std::unique_ptr<Step> step) {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  declared_.insert(id);
  tasks_[id].push_back(std::move(step));
  // A step added while the run goes on (by a hook) was not planned: what
  // comes after it is no longer known, so no step leaves anything out.
  later_from_.clear();
}

}  // namespace qbk
