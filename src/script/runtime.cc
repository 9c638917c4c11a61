#include "script/runtime.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log/qlog.h"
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

Runtime::Runtime(fm step_kinds, std::map<std::string, std::string> values, StepContext context,
                 const Env* env)
    : upper_(TaskFunctions(std::move(step_kinds))),
      lua_(luaL_newstate()),
      values_(std::move(values)),
      context_(std::move(context)),
      env_(env) {
  context_.tasks = this;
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

Status Runtime::RunTask(const std::string& id) {
  // This frame is one level of a chain of run-task steps, which may be
  // thousands deep: whatever is not the chain itself is done in frames of
  // its own (CheckNesting, TaskStarting, BeforeStep, AfterStep, TaskEnding).
  auto it = tasks_.find(id);
  const bool stepless = it == tasks_.end() || it->second.empty();
  if (stepless && !SteplessGoesOn(id)) return Status::OK();
  Status s = CheckNesting(id);
  if (!s.ok()) return s;
  if (running_.empty()) failure_located_ = false;
  running_.push_back(id);
  struct PopOnExit {
    std::vector<std::string>* running;
    ~PopOnExit() { running->pop_back(); }
  } pop{&running_};

  const int64_t start = TaskStarting();
  if (!stepless) {
    // Steps registered while the task runs join it from its next run on.
    std::vector<std::unique_ptr<Step>>& steps = it->second;
    const size_t count = steps.size();
    for (size_t i = 0; i < count && s.ok(); ++i) {
      const Step* step = steps[i].get();  // the vector may grow; the step stays
      if (InterruptRequested()) {
        s = Status::Interrupted();
        break;
      }
      const int64_t step_start = BeforeStep(*step, id);
      s = step->Take(context_);
      // An interruption while the step ended (its result being recorded)
      // stops the run there, as one during it does.
      if (s.ok() && InterruptRequested()) s = Status::Interrupted();
      AfterStep(*step, step_start, s);
    }
  }
  TaskEnding(start, s);
  return s;
}

bool Runtime::SteplessGoesOn(const std::string& id) {
  context_.log.warn().Logf("Invoked Stepless Task [%s]", id.c_str());
  if (!IsDeclared(id)) ExplainUndeclared(id);
  // The reports still see the task begin and end.
  return !observers_.empty();
}

Status Runtime::CheckNesting(const std::string& id) const {
  if (std::find(running_.begin(), running_.end(), id) != running_.end()) {
    std::string cycle;
    auto first = std::find(running_.begin(), running_.end(), id);
    for (auto t = first; t != running_.end(); ++t) cycle += *t + " -> ";
    cycle += id;
    return Errorf("Cyclic task invocation [%s]", cycle.c_str());
  }
  if (running_.size() >= kMaxTaskDepth) {
    return Errorf("Tasks nested deeper than %zu levels, from task [%s] to [%s]", kMaxTaskDepth,
                  running_.front().c_str(), id.c_str());
  }
  return Status::OK();
}

int64_t Runtime::TaskStarting() {
  for (RunObserver* o : observers_) o->TaskStarted(running_);
  return env_->SteadyNanos();
}

void Runtime::TaskEnding(int64_t start, const Status& s) {
  const int64_t took = env_->SteadyNanos() - start;
  for (RunObserver* o : observers_) o->TaskEnded(running_, s, took);
}

int64_t Runtime::BeforeStep(const Step& step, const std::string& id) {
  const int64_t start = env_->SteadyNanos();
  for (RunObserver* o : observers_) o->StepStarted(step, running_);
  step.ShowStartInfo(context_.log);
  context_.task = id;  // again after a nested task, which set its own
  SetLaterOutputs(step);
  context_.report = StepReport();
  context_.report.keep_output = keep_output_;
  return start;
}

void Runtime::AfterStep(const Step& step, int64_t start, const Status& s) {
  StepEnd end;
  end.nanos = env_->SteadyNanos() - start;
  end.failed_here = !s.ok() && !failure_located_;
  end.status = s;
  // Once for each step the summary counts: a run-task step's time is its
  // steps'.
  if (context_.log.debug().Enabled() && CountsAsStep(step, end)) {
    context_.log.debug().Logf("Step took %s", DurationText(end.nanos).c_str());
  }
  if (!s.ok() && !failure_located_) {
    failure_located_ = true;
    // A very deep chain shows its two ends.
    constexpr size_t kEnds = 10;
    std::string chain;
    for (size_t t = 0; t < running_.size(); ++t) {
      if (running_.size() > 2 * kEnds + 1 && t == kEnds) {
        chain += StringPrintf(" -> ... (%zu more)", running_.size() - 2 * kEnds);
        t = running_.size() - kEnds - 1;
        continue;
      }
      chain += (chain.empty() ? "" : " -> ") + running_[t];
    }
    context_.log.warn().Logf("%s in task [%s]", FailedStepText(step).c_str(), chain.c_str());
  }
  if (!observers_.empty()) {
    end.report = std::move(context_.report);
    for (RunObserver* o : observers_) o->StepEnded(step, running_, end);
  }
  context_.report = StepReport();
}

Status Runtime::DryRun(const std::string& id, std::string* out) {
  if (!dry_running_) {
    dry_running_ = true;
    context_.earlier_changes.clear();
    context_.earlier_change_anywhere = false;
  }
  *out += "Task [" + id + "]\n";
  std::vector<std::string> chain;
  return DryRunSteps(id, &chain, out);
}

Status Runtime::DryRunSteps(const std::string& id, std::vector<std::string>* chain,
                            std::string* out) {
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
  const std::string indent(2 * chain->size(), ' ');
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    for (const std::unique_ptr<Step>& step : it->second) {
      context_.task = id;
      SetLaterOutputs(*step);
      const std::string verdict = step->CacheVerdict(context_);
      *out += indent + step->StartText() +
              (step->Name.empty() ? "" : " named [" + step->Name + "]") +
              (verdict.empty() ? "" : " (" + verdict + ")") + "\n";
      const StepDescription d = step->Describe();
      WillChange(*step, d, verdict);
      const StepDescription::Field* inner = d.Find("taskID");
      if (d.kind() != "runTask" || inner == nullptr) continue;
      if (!IsDeclared(inner->text)) return Undeclared(inner->text);
      Status s = DryRunSteps(inner->text, chain, out);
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
    bool whole_tree = false;  // a cached step whose key reads the whole tree
    bool writes = false;      // an uncached step that may write anywhere
    bool run_task = false;
    std::string task;  // of a run-task step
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
        const StepDescription::Field* inner = d.Find("taskID");
        if (d.kind() == "runTask" && inner != nullptr) {
          s.run_task = true;
          s.task = inner->text;
        }
      }
      s.last = place;
      if (s.writes) first_writer = std::min(first_writer, place);
      if (++place > kMaxPlaces) {
        later_from_.clear();
        later_paths_.clear();
        return;
      }
      if (s.run_task) enter(s.task);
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

void Runtime::SetLaterOutputs(const Step& step) {
  context_.later_outputs.clear();
  auto it = later_from_.find(&step);
  if (it == later_from_.end()) return;
  auto first = std::upper_bound(
      later_paths_.begin(), later_paths_.end(), it->second,
      [](size_t at, const std::pair<size_t, std::string>& p) { return at < p.first; });
  for (; first != later_paths_.end(); ++first) context_.later_outputs.push_back(first->second);
}

Status Runtime::RunDeclaredTask(const std::string& id) {
  if (!IsDeclared(id)) return Undeclared(id);
  return RunTask(id);
}

Status Runtime::CallFunction(const std::string& key) {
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

void Runtime::ExplainUndeclared(const std::string& id) const {
  size_t declared = 0;
  std::string hint = ClosestHint(id, &declared);
  context_.log.warn().Logf("No task [%s] is declared%s (%zu task%s declared)", id.c_str(),
                           hint.c_str(), declared, declared == 1 ? " is" : "s are");
  WarnOptionLike(id, context_.log.warn());
}

Status Runtime::Undeclared(const std::string& id) const {
  size_t declared = 0;
  std::string hint = ClosestHint(id, &declared);
  WarnOptionLike(id, context_.log.warn());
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

bool Runtime::HasTask(const std::string& id) const {
  auto it = tasks_.find(id);
  return it != tasks_.end() && !it->second.empty();
}

std::vector<std::string> Runtime::TaskIDList() const {
  std::vector<std::string> ids;
  ids.reserve(tasks_.size());
  for (const auto& [id, steps] : tasks_) {
    if (!steps.empty()) ids.push_back(id);
  }
  return ids;
}

std::vector<const Step*> Runtime::Steps(const std::string& id) const {
  std::vector<const Step*> steps;
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    for (const auto& step : it->second) steps.push_back(step.get());
  }
  return steps;
}

void Runtime::AppendStep(const std::string& id, std::unique_ptr<Step> step) {
  declared_.insert(id);
  tasks_[id].push_back(std::move(step));
  // A step added while the run goes on (by a hook) was not planned: what
  // comes after it is no longer known, so no step leaves anything out.
  later_from_.clear();
}

}  // namespace qbk
