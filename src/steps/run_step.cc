#include "steps/run_step.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "log/qlog.h"
#include "log/status_line.h"
#include "steps/docker_helpers.h"
#include "steps/output_relay.h"
#include "steps/run_cache.h"
#include "util/interrupt.h"
#include "util/paths.h"
#include "util/strings.h"

namespace qbk {
executeImage InitialRunStep() {
  executeImage step;
  step.HostConfig.Binds = {"./:/source"};
  return step;
}

std::string CommandText(const std::optional<StringList>& cmd) {
  std::string out = "[";
  if (cmd) {
    for (size_t i = 0; i < cmd->size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += (*cmd)[i];
    }
  }
  out.push_back(']');
  return out;
}

std::string executeImage::StartText() const {
  return "Run image [" + Config.Image + "] with command [" + CommandText(Config.Cmd) + "]";
}

void executeImage::ShowStartInfo(const StepLog& log) const {
  log.step().Logf("%s", StartText().c_str());
}

Status ParseBinds(const StringList& texts, std::vector<Bind>* out) {
  out->clear();
  for (const std::string& text : texts) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
      return Errorf("Invalid bind specification [%s], has to be of the form: source:dest",
                    text.c_str());
    }
    out->push_back(Bind{text.substr(0, colon), text.substr(colon + 1)});
  }
  return Status::OK();
}

namespace {

// `host` with its binds, parsed as `binds`, made absolute (see
// absolutizeBinds).
struct HostConfig AbsoluteBinds(const struct HostConfig& host, const std::vector<Bind>& binds,
                                const std::string& work_dir) {
  struct HostConfig result = host;
  result.Binds.clear();
  for (const Bind& bind : binds) {
    if (!bind.source.empty() && bind.source[0] == '/') {
      result.Binds.push_back(bind.source + ":" + bind.target);
      continue;
    }
    std::string source = JoinPath(work_dir, bind.source);
    // The text form cannot carry a colon in the path; a mount can.
    if (source.find(':') != std::string::npos) {
      result.Mounts.push_back(Mount{"bind", source, bind.target});
    } else {
      result.Binds.push_back(source + ":" + bind.target);
    }
  }
  return result;
}

}  // namespace

Status absolutizeBinds(const struct HostConfig& host, const std::string& work_dir,
                       struct HostConfig* out) {
  std::vector<Bind> binds;
  Status s = ParseBinds(host.Binds, &binds);
  if (!s.ok()) return s;
  *out = AbsoluteBinds(host, binds, work_dir);
  return Status::OK();
}

namespace {

// How long a container gets to end after SIGTERM when the run is
// interrupted, before the engine kills it.
constexpr int kStopGraceSeconds = 2;

// Where a run step keeps its container: the label that finds what this run
// kept, on an engine other runs share.
void SayRunLabel(const StepContext& context) {
  if (context.run_id.empty()) return;
  context.log.warn().Logf("What run [%s] kept carries the label [%s=%s]", context.run_id.c_str(),
                          kRunLabel, context.run_id.c_str());
}

// After an interruption: shows the last lines of the output (unless they
// were shown as they came), stops the container and keeps it, as the
// container of any failed step is kept.
Status StopInterrupted(EngineClient* client, const CreatedContainer& c, OutputTail* tail,
                       const StepContext& context) {
  if (tail != nullptr) tail->Show(context.log);
  CleanupScope cleanup;
  Status s = client->StopContainer(c.ID, kStopGraceSeconds);
  if (s.ok()) {
    context.log.warn().Logf("Interrupted: container [%s] stopped and preserved", c.Label().c_str());
    SayRunLabel(context);
  } else {
    context.log.warn().Logf("Interrupted: container [%s] could not be stopped: %s",
                            c.Label().c_str(), s.message().c_str());
  }
  return Status::Interrupted();
}

bool WasInterrupted(const Status& s) { return s.IsInterrupted() || InterruptRequested(); }

// Past the step's time limit: as after an interruption, the last lines
// (unless they were shown as they came) and the container stopped; then it
// is kept, as a failed step's container is.
Status StopTimedOut(EngineClient* client, const CreatedContainer& c, OutputTail* tail,
                    StepContext& context, double seconds) {
  if (tail != nullptr) tail->Show(context.log);
  Status s;
  {
    CleanupScope cleanup;
    s = client->StopContainer(c.ID, kStopGraceSeconds);
  }
  if (!s.ok()) {
    context.log.warn().Logf("Container [%s] could not be stopped: %s", c.Label().c_str(),
                            s.message().c_str());
  }
  context.log.warn().Logf("Failed container [%s] not removed", c.Label().c_str());
  SayRunLabel(context);
  context.report.timed_out = true;
  return Errorf("Step timed out after %s s", StringPrintf("%.14g", seconds).c_str());
}

}  // namespace

StepDescription executeImage::Describe() const {
  StepDescription d("run");
  d.AddConfig("Config", Config).AddHostConfig("HostConfig", HostConfig);
  d.Number("ExpectedCode", ExpectedCode);
  auto pattern = [&d](const char* name, const Matcher& m) {
    if (m) {
      d.Text(name, m.pattern());
    } else {
      d.None(name);
    }
  };
  pattern("ExpectedStdout", ExpectedStdoutMatcher);
  pattern("ExpectedStderr", ExpectedStderrMatcher);
  if (Cache.on) d.Texts("Cache.Outputs", Cache.outputs).Texts("Cache.Inputs", Cache.inputs);
  // Only when given, so that the keys of steps without it stay as they were.
  if (Cache.on && !Cache.exclude.empty()) d.Texts("Cache.Exclude", Cache.exclude);
  return d;
}

std::string executeImage::CacheVerdict(StepContext& context) const {
  if (!Cache.on) return "";
  if (!context.engine_answers) return kEngineUnknownVerdict;
  std::string work_dir;
  if (!context.work_dir.Absolute(&work_dir).ok()) return "runs: the working directory is unknown";
  return RunCache(*this, context, work_dir).Verdict();
}

Status executeImage::Take(StepContext& context) const {
  const WorkDir& dir = context.work_dir;
  std::string work_dir;
  Status s = dir.Absolute(&work_dir);
  if (!s.ok()) return s;
  std::vector<Bind> binds;
  s = ParseBinds(HostConfig.Binds, &binds);
  if (!s.ok()) return s;
  const struct HostConfig host = AbsoluteBinds(HostConfig, binds, work_dir);
  // Only a bind that takes its path from the working directory can bind the
  // engine host's root: the working directory itself ("./", the default),
  // or a relative path that climbs out of it ("..").
  for (const Bind& bind : binds) {
    if (!bind.source.empty() && bind.source[0] == '/') continue;
    const std::string& source = bind.source;
    s = CleanPath(source) == "."
            ? dir.CheckRemoteRoot("The working directory", dir.given(), work_dir)
            : dir.CheckRemoteRoot("The bind source", source, JoinPath(work_dir, source));
    if (!s.ok()) return s;
  }

  if (!Cache.on) return RunContainer(context, host);
  RunCache cache(*this, context, work_dir);
  if (cache.Skip()) return Status::OK();
  s = RunContainer(context, host);
  if (s.ok()) cache.Record();
  return s;
}

Status executeImage::RunContainer(StepContext& context, const struct HostConfig& host) const {
  Status s;
  EngineClient* client = context.client;
  struct Config config = Config;
  if (!context.run_id.empty()) {
    config.Labels[kToolLabel] = "quillbeck";
    config.Labels[kRunLabel] = context.run_id;
    config.Labels[kTaskLabel] = context.task;
  }
  CreatedContainer c;
  s = createContainer(client, context.credentials, config, host, &c, context.log);
  if (!s.ok()) return s;
  const std::string label = c.Label();
  context.report.container = c.Name;
  context.report.container_id = c.ID;
  context.log.debug().Logf("Created container [%s], starting it", label.c_str());
  // From the start on, the time limit makes the engine calls give up as an
  // interruption does; `timed_out` tells the two apart, once it is over.
  std::optional<DeadlineScope> deadline;
  if (TimeoutSeconds > 0) deadline.emplace(context.env, TimeoutSeconds);
  bool timed_out = false;
  auto end_limit = [&deadline, &timed_out] {
    if (deadline) timed_out = deadline->expired();
    deadline.reset();
  };
  s = client->StartContainer(c.ID);
  if (!s.ok()) end_limit();
  if (s.IsInterrupted() && timed_out && !InterruptRequested()) {
    return StopTimedOut(client, c, nullptr, context, TimeoutSeconds);
  }
  if (WasInterrupted(s)) return StopInterrupted(client, c, nullptr, context);
  if (!s.ok()) {
    context.log.warn().Logf("Failed container [%s] not removed", label.c_str());
    SayRunLabel(context);
    return s;
  }
  context.log.debug().Logf("Container [%s] started, waiting for completion", label.c_str());
  // The last lines of the output, to show should the step fail, unless they
  // are shown as they come anyway.
  // A report of the run wants them too, whatever the log shows.
  const bool show_tail = !context.log.out().Enabled();
  std::unique_ptr<OutputTail> tail;
  if (show_tail || context.report.keep_output) tail = std::make_unique<OutputTail>();
  OutputTail* shown = show_tail ? tail.get() : nullptr;
  // Before every way out of a failure: the last lines for the report.
  auto report_tail = [&context, &tail] {
    if (tail && context.report.keep_output) context.report.last_lines = tail->Lines();
  };
  bool relayed = false;
  bool ended = false;
  int64_t code = 0;  // the exit code, once waited for
  {
    // On a terminal: the time since the start, once the step was quiet for
    // a while.
    RunningStatus running;
    s = loadAndProcessLogs(client, c.ID, Config.Tty, ExpectedStdoutMatcher, ExpectedStderrMatcher,
                           context.log, tail.get(), &ended);
    if (s.ok()) {
      relayed = true;
      s = client->WaitContainer(c.ID, &code);
    }
  }
  end_limit();
  if (!s.ok()) report_tail();
  if (s.IsInterrupted() && timed_out && !InterruptRequested()) {
    return StopTimedOut(client, c, shown, context, TimeoutSeconds);
  }
  if (WasInterrupted(s)) return StopInterrupted(client, c, shown, context);
  if (!s.ok()) {
    // A relay that failed shows what came before it.
    if (shown && !relayed) shown->Show(context.log);
    if (!relayed && ended) {
      // A pattern failed, which is the step's error; the exit code, read
      // now that the container has stopped, tells the rest when it is not
      // the one expected (the test run that also crashed).
      if (client->WaitContainer(c.ID, &code).ok()) context.report.exit_code = code;
      if (context.report.exit_code && code != ExpectedCode) {
        context.log.warn().Logf(
            "Container [%s] also exited with code [%lld], not the expected [%lld]", label.c_str(),
            static_cast<long long>(code), static_cast<long long>(ExpectedCode));
      }
    }
    // The container is kept, as for a wrong exit code; the error keeps its
    // own words, so the container is named on a line of its own.
    context.log.warn().Logf("Failed container [%s] not removed", label.c_str());
    SayRunLabel(context);
    return s;
  }
  context.report.exit_code = code;
  if (code != ExpectedCode) {
    report_tail();
    if (shown) shown->Show(context.log);
    SayRunLabel(context);
    return Errorf("Unexpected exit code [%lld] of container [%s], container preserved",
                  static_cast<long long>(code), label.c_str());
  }
  context.log.debug().Logf("Container [%s] completed with exit code [%lld] as expected",
                           label.c_str(), static_cast<long long>(code));
  s = client->RemoveContainer(c.ID, /*force=*/true, /*remove_volumes=*/false);
  if (!s.ok()) return s;
  context.log.debug().Logf("Container [%s] removed", label.c_str());
  return Status::OK();
}

}  // namespace qbk
