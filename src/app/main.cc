#include "app/main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/event_log.h"
#include "app/flags.h"
#include "app/junit_report.h"
#include "app/options.h"
#include "app/run_summary.h"
#include "app/version.h"
#include "auth/auth.h"
#include "declare/step_kinds.h"
#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "log/qlog.h"
#include "script/runtime.h"
#include "steps/remote_wrap.h"
#include "util/image_name.h"
#include "util/interrupt.h"
#include "util/paths.h"
#include "util/rand_id.h"
#include "util/strings.h"

namespace qbk {
namespace {

// The minimum print level for a verbosity: 1 shows INFO and STEP, 2 adds
// DEBU, SOUT and SERR, 3 adds PRGS; 0 leaves WARN and ERRO, -1 only ERRO,
// -2 and below nothing.
int MinLevelForVerbosity(int64_t verbosity) {
  int64_t v = std::clamp<int64_t>(verbosity, -2, 3);
  return static_cast<int>(-v);
}

// Whether asking the file system about `path` says it does not exist.
bool DoesNotExist(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Why `path` cannot be read as a control file; empty when it can.
std::string Unreadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoText(errno);
  struct stat st;
  bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  return dir ? ErrnoText(EISDIR) : "";
}

// After a failed run of `file`: when it cannot be read, which names were
// tried and why, and, when a working directory was given, where the control
// file is looked for.
void ExplainFileError(const Options& o, const std::string& file) {
  std::string reason = Unreadable(file);
  if (reason.empty()) return;
  if (file == o.file && DoesNotExist(file)) {
    Warn.Logf("Control file not found: tried [%s] and [%s.md]: %s", file.c_str(), file.c_str(),
              reason.c_str());
  } else {
    Warn.Logf("Control file [%s] cannot be read: %s", file.c_str(), reason.c_str());
  }
  if (o.work_dir != ".") {
    Warn.Logf(
        "The control file is read from the current directory, not from the working "
        "directory [%s]; give -f to name it",
        o.work_dir.c_str());
  }
}

Status RunControlCode(Runtime& runtime, const Options& o) {
  if (!o.script.empty()) return runtime.RunString(o.script);
  std::string file = o.file;
  if (DoesNotExist(file) && Exists(file + ".md")) file += ".md";
  Status s = file.size() >= 3 && EndsWith(file, ".md") ? runtime.RunLiterateFile(file)
                                                       : runtime.RunFile(file);
  if (!s.ok()) ExplainFileError(o, file);
  return s;
}

void WriteStdout(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void WriteStderr(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

// The inner side of a remote wrap: the tool inside a container of its own
// image, the engine's socket bound at /sock and the source at /source.
// No script runtime: the step alone, with the context it uses.
Status RunWrapTask(const std::string& task, const MainDeps& deps, const Env& env) {
  Default().SetMinPrintLevel(-2);
  std::unique_ptr<asImage> step;
  Status s = DecodeWrapStep(task, &step);
  if (!s.ok()) return s;
  // Whatever the task says: a remote wrap never starts another one.
  step->ForbidRemoteRetry = true;
  std::unique_ptr<EngineClient> client;
  s = deps.new_client("unix:///sock", false, env, &client);
  if (!s.ok()) return s;
  StepContext context = ContextFor(client.get(), "/", &env);
  return step->Take(context);
}

// The run's reports: the closing summary, the event stream and the JUnit
// report, each observing the runtime's tasks and steps.
class Reports {
 public:
  explicit Reports(const Env* env) : env_(env), start_(env->SteadyNanos()), events_(env) {}

  Status Open(const Options& o, const std::vector<std::string>& tasks, const Env& env) {
    if (!o.events.empty()) {
      Status s = events_.Open(o.events);
      if (!s.ok()) return s;
      std::string work_dir;
      WorkDir dir(o.work_dir, false, &env);
      if (!dir.Absolute(&work_dir).ok()) work_dir = o.work_dir;
      const char* docker_host = env.Getenv("DOCKER_HOST");
      std::string engine = o.host;
      if (o.host == kDefaultEngineUrl && docker_host != nullptr && *docker_host != '\0') {
        engine = docker_host;
      }
      events_.RunStarted(tasks, work_dir, engine);
    }
    if (!o.junit.empty()) {
      Status s = junit_.Open(o.junit);
      if (!s.ok()) return s;
    }
    return Status::OK();
  }

  void Observe(Runtime* runtime) {
    runtime->AddObserver(&summary_);
    if (events_.is_open()) runtime->AddObserver(&events_);
    if (junit_.is_open()) runtime->AddObserver(&junit_);
  }

  // After the tasks: the summary line, before the failure line if any.
  void Summarize() const {
    if (summary_.ran_tasks()) Info.Logf("Summary: %s", summary_.Text(Elapsed()).c_str());
  }

  // On every way out of the run, with its result.
  void Close(const Status& s) {
    const int64_t nanos = Elapsed();
    if (junit_.is_open()) junit_.Write(nanos);
    if (events_.is_open()) events_.RunEnded(s, nanos);
  }

 private:
  int64_t Elapsed() const { return env_->SteadyNanos() - start_; }

  const Env* env_;
  int64_t start_;
  RunSummary summary_;
  EventLog events_;
  JUnitReport junit_;
};

Status RunTasks(const Options& o, const FlagSet& flags, const MainDeps& deps, const Env& env,
                Reports* reports);

}  // namespace

MainDeps RealMainDeps() {
  MainDeps deps;
  deps.new_client = [](const std::string& url, bool from_env, const Env& env,
                       std::unique_ptr<EngineClient>* out) -> Status {
    EngineEndpoint endpoint;
    Status s =
        from_env ? EngineEndpointFromEnv(env, &endpoint) : ParseEngineUrl(url, env, &endpoint);
    if (!s.ok()) return s;
    return NewCurlEngineClient(endpoint, out);
  };
  deps.out = WriteStdout;
  deps.license_file = InstalledLicenseFile;
  deps.parser_out = WriteStderr;
  return deps;
}

Status Main(const std::vector<std::string>& args, const MainDeps& deps) {
  Options o;
  const Env& env = deps.env != nullptr ? *deps.env : *RealEnv();
  // The log reads the clocks of the same process, for this run.
  struct LogEnvScope {
    const Env* saved = &Default().env();
    explicit LogEnvScope(const Env* env) { Default().SetEnv(env); }
    ~LogEnvScope() { Default().SetEnv(saved); }
  } log_env(&env);
  std::unique_ptr<FlagSet> flags = initializeFlagSet(&o, deps.parser_out);
  std::string name = "quillbeck ";
  name += kVersion;
  flags->SetName(name);
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  Status s = flags->Parse(rest);
  if (!s.ok()) return s;

  if (o.version) {
    deps.out("quillbeck " + VersionNotice(deps.license_file ? deps.license_file() : "") + "\n");
    return Status::OK();
  }

  if (o.work_dir == ".") {
    const char* dir = env.Getenv("QUILLBECK_WORKDIR");
    if (dir != nullptr && *dir != '\0') o.work_dir = dir;
  }

  if (!o.wrap.empty()) return RunWrapTask(o.wrap, deps, env);

  Default().SetMinPrintLevel(MinLevelForVerbosity(o.verbosity));
  // The reports a build server reads: opened before anything else is done,
  // so that a path that cannot be written fails the run at once, and
  // written on every way out of it.
  Reports reports(&env);
  s = reports.Open(o, flags->Args(), env);
  if (!s.ok()) return s;
  s = RunTasks(o, *flags, deps, env, &reports);
  reports.Close(s);
  return s;
}

namespace {

Status RunTasks(const Options& o, const FlagSet& flags_set, const MainDeps& deps, const Env& env,
                Reports* reports) {
  const FlagSet* flags = &flags_set;
  Status s;
  // At -v 3 the progress records themselves are shown instead.
  const bool terminal =
      deps.stderr_is_terminal ? deps.stderr_is_terminal() : isatty(STDERR_FILENO) == 1;
  Default().EnableStatus(terminal && (o.verbosity == 1 || o.verbosity == 2));

  std::unique_ptr<EngineClient> client;
  s = deps.new_client(o.host, o.host == kDefaultEngineUrl, env, &client);
  if (!s.ok()) return Errorf("Unable to create Docker client: %s", s.message().c_str());
  s = client->Ping();
  // A dry run shows its plan without the engine (a lint job on a machine
  // that has none); the task list and a run need it.
  const bool engine_answers = s.ok();
  if (!s.ok() && (!o.dry_run || o.tasks)) {
    return Errorf("Docker not reachable: %s", s.message().c_str());
  }
  if (!s.ok()) {
    Warn.Logf("Docker not reachable: %s; the dry run goes on without what the cache would do",
              s.message().c_str());
  }

  StepContext context = ContextFor(client.get(), o.work_dir, &env);
  context.engine_answers = engine_answers;
  context.run_id = randomIdentifier();
  // The local store of cached steps; without one, cached steps say so.
  std::unique_ptr<CacheStore> cache;
  s = CacheStore::ForEnv(env, &cache);
  if (!s.ok()) Debug.Logf("No cache: %s", s.message().c_str());
  context.cache = cache.get();
  context.cache_read = !o.no_cache;
  context.explain_cache = o.explain_cache;
  std::string shared_repo = o.cache;
  if (shared_repo.empty() && env.Getenv("QUILLBECK_CACHE") != nullptr) {
    shared_repo = env.Getenv("QUILLBECK_CACHE");
  }
  std::unique_ptr<SharedCache> shared;
  if (!shared_repo.empty() && cache) {
    std::string repo, tag;
    repoNameAndTagFrom(shared_repo, &repo, &tag);
    if (repo != shared_repo || !CheckImageName(repo, "latest").ok()) {
      return Errorf("--cache: [%s] is not a repository name", ForLog(shared_repo).c_str());
    }
    shared =
        std::make_unique<SharedCache>(client.get(), context.credentials, shared_repo, cache.get());
    // How long a registry may stall or trickle before it is given up; for
    // tests, which cannot wait the default.
    RegistryLimits limits;
    if (const char* stall = env.Getenv("QUILLBECK_REGISTRY_STALL_SECONDS")) {
      const long seconds = atol(stall);
      if (seconds > 0) limits.low_speed_seconds = seconds;
    }
    shared->set_limits(limits);
  }
  std::unique_ptr<TieredStorage> storage;
  if (cache) storage = std::make_unique<TieredStorage>(cache.get(), client.get(), shared.get());
  context.storage = storage.get();
  // The store itself, should it lie in the working directory, is never an
  // input of a step.
  if (cache) context.own_files.push_back(cache->dir());
  std::string cwd;
  for (const std::string& file : {o.events, o.junit}) {
    if (file.empty()) continue;
    if (file[0] == '/' || !env.CurrentDirectory(&cwd).ok()) {
      context.own_files.push_back(file);
    } else {
      context.own_files.push_back(CleanPath(cwd + "/" + file));
    }
  }
  Runtime runtime(StepKinds(), o.variables, std::move(context), &env);
  if (o.jobs < 0)
    return Errorf("-j: [%lld] is not a number of steps", static_cast<long long>(o.jobs));
  if (o.jobs > 0) runtime.set_jobs(o.jobs > 4096 ? 4096 : static_cast<int>(o.jobs));
  runtime.set_keep_going(o.keep_going);
  reports->Observe(&runtime);

  if (!o.script.empty() && o.file != "qbkfile.lua") {
    return Status::Error("Specified both -e and -f");
  }
  s = RunControlCode(runtime, o);
  if (!s.ok()) return s;

  if (o.tasks) {
    std::vector<std::string> ids = runtime.TaskIDList();
    std::sort(ids.begin(), ids.end());
    std::string listing;
    for (const std::string& id : ids) listing += id + "\n";
    deps.out(listing);
    return Status::OK();
  }

  // A task that no control code declared is a mistake on the command line:
  // the run fails before any task runs, so a misspelt task never passes.
  for (const std::string& id : flags->Args()) {
    if (!runtime.IsDeclared(id)) return runtime.Undeclared(id);
  }
  runtime.PlanRun(flags->Args());
  if (o.dry_run) {
    // Nothing is made, pulled, pushed or removed; no hook is called.
    for (const std::string& id : flags->Args()) {
      std::string plan;
      s = runtime.DryRun(id, &plan);
      deps.out(plan);
      if (!s.ok()) return s;
    }
    return InterruptRequested() ? Status::Interrupted() : Status::OK();
  }
  if (flags->Args().empty()) {
    // Still a success, but almost always a mistake in a build script.
    std::vector<std::string> ids = runtime.TaskIDList();
    std::sort(ids.begin(), ids.end());
    std::string listing =
        ids.empty() ? "the control file declares none" : "the control file declares ";
    for (size_t i = 0; i < ids.size(); ++i) listing += (i == 0 ? "" : ", ") + ids[i];
    Warn.Logf("No task named on the command line, so none runs; %s", listing.c_str());
  }
  // Credentials that cannot be read are said before any work is done.
  WarnAboutUnreadableEnvEntries(env);
  // What killed runs left in the store goes before this one writes there.
  if (cache) cache->RemoveLeftovers();
  for (const std::string& id : flags->Args()) {
    s = runtime.RunTask(id);
    if (!s.ok()) break;
  }
  // An interruption after the last step ended still ends the run so.
  if (s.ok() && InterruptRequested()) s = Status::Interrupted();
  reports->Summarize();
  return s;
}

}  // namespace

}  // namespace qbk
