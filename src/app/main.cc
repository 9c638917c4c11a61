#include "app/main.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/flags.h"
#include "app/version.h"
#include "engine/curl_engine.h"
#include "engine/endpoint.h"
#include "log/qlog.h"
#include "script/runtime.h"
#include "util/strings.h"

namespace qbk {
namespace {

// The option variables of one run.
struct Options {
  std::string host;
  std::string file;
  std::string script;
  int64_t verbosity = 1;
  std::string work_dir;
  std::map<std::string, std::string> variables;
  bool tasks = false;
  std::string wrap;
  bool version = false;
};

std::unique_ptr<FlagSet> initializeFlagSet(Options* o, FlagOutput output) {
  auto set = std::make_unique<FlagSet>("quillbeck", std::move(output));
  set->String("H", &o->host, kDefaultEngineUrl, "Set the URL of the Docker instance");
  set->String("host", &o->host, kDefaultEngineUrl, "Long form for -H");
  set->String("f", &o->file, "qbkfile.lua", "Set the control file");
  set->String("e", &o->script, "",
              "Evaluate the given script directly, not evaluating the control file");
  set->Int("v", &o->verbosity, 1, "Set verbosity, 3 logs everything, 2 shows standard output");
  set->String("w", &o->work_dir, ".",
              "Set working dir, being the base for all operations. Also settable via environment "
              "variable $QUILLBECK_WORKDIR");
  set->Var("set", std::make_unique<VariablesValue>(&o->variables),
           "Used as KEY=VALUE, makes VAR[KEY] available with value VALUE in Lua script");
  set->Var("s", std::make_unique<VariablesValue>(&o->variables), "Shorthand for --set");
  set->Bool("tasks", &o->tasks, false, "Show available tasks and then exit");
  set->Bool("T", &o->tasks, false, "Shorthand for --tasks");
  set->String("wrap", &o->wrap, "", "Execute encoded wrap task");
  set->Bool("version", &o->version, false, "Show version and the exit");
  return set;
}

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

Status RunControlCode(Runtime& runtime, const Options& o) {
  if (!o.script.empty()) return runtime.RunString(o.script);
  std::string file = o.file;
  if (DoesNotExist(file) && Exists(file + ".md")) file += ".md";
  if (file.size() >= 3 && EndsWith(file, ".md")) return runtime.RunLiterateFile(file);
  return runtime.RunFile(file);
}

void WriteStdout(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void WriteStderr(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

}  // namespace

MainDeps RealMainDeps() {
  MainDeps deps;
  deps.new_client = [](const std::string& url, bool from_env,
                       std::unique_ptr<EngineClient>* out) -> Status {
    EngineEndpoint endpoint;
    Status s = from_env ? EngineEndpointFromEnv(std::getenv, &endpoint)
                        : ParseEngineUrl(url, &endpoint);
    if (!s.ok()) return s;
    return NewCurlEngineClient(endpoint, out);
  };
  deps.out = WriteStdout;
  deps.parser_out = WriteStderr;
  return deps;
}

Status Main(const std::vector<std::string>& args, const MainDeps& deps) {
  Options o;
  std::unique_ptr<FlagSet> flags = initializeFlagSet(&o, deps.parser_out);
  flags->SetName(std::string("quillbeck ") + kVersion);
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  Status s = flags->Parse(rest);
  if (!s.ok()) return s;

  if (o.version) {
    deps.out("quillbeck " + VersionNotice() + "\n");
    return Status::OK();
  }

  if (o.work_dir == ".") {
    const char* env = std::getenv("QUILLBECK_WORKDIR");
    if (env != nullptr && *env != '\0') o.work_dir = env;
  }

  if (!o.wrap.empty()) {
    Default().SetMinPrintLevel(-2);
    return Status::Error("Encoded wrap tasks are not supported yet by this build of quillbeck");
  }

  Default().SetMinPrintLevel(MinLevelForVerbosity(o.verbosity));

  std::unique_ptr<EngineClient> client;
  s = deps.new_client(o.host, o.host == kDefaultEngineUrl, &client);
  if (!s.ok()) return Errorf("Unable to create Docker client: %s", s.message().c_str());
  s = client->Ping();
  if (!s.ok()) return Errorf("Docker not reachable: %s", s.message().c_str());

  Runtime runtime(o.variables, client.get(), o.work_dir);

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

  for (const std::string& id : flags->Args()) {
    s = runtime.RunTask(id);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace qbk
