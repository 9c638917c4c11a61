// What a step uses when it runs: the engine, the registry credentials and
// the working directory with its rules. It holds no Lua: the wrap that runs
// inside the tool's own image (--wrap) makes one without a script runtime.
// Every line a step logs while it runs goes through the context's log.
#ifndef QUILLBECK_CONTEXT_STEP_CONTEXT_H_
#define QUILLBECK_CONTEXT_STEP_CONTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "cache/cache_store.h"
#include "context/task_runner.h"
#include "context/tiered_storage.h"
#include "context/work_dir.h"
#include "engine/engine_client.h"
#include "log/step_log.h"
#include "util/interrupt.h"

namespace qbk {

// What a step tells of its own run, for the run's reports (the event
// stream, the JUnit report): each step kind fills what applies to it. The
// runtime clears it before each step and reads it right after.
struct StepReport {
  // Set by the runtime before the step: whether the last lines of a
  // container's output are wanted (a report shows them for a failed step).
  bool keep_output = false;
  // The container the step ran its command in: its name and its ID.
  std::string container;
  std::string container_id;
  // The image the step made (a wrap): its name and its ID, when known.
  std::string image;
  std::string image_id;
  // The container's exit code, once waited for.
  std::optional<int64_t> exit_code;
  // The digest the registry answered for what a push step pushed
  // ("sha256:..."), when the engine reported it.
  std::string digest;
  // The step failed because it ran past its time limit (withTimeout).
  bool timed_out = false;
  // The cache's verdict on the step ("up to date", "restored", "miss") and
  // why; empty where no cache applies.
  std::string cache;
  std::string cache_reason;
  // With keep_output, after a failure: the last output lines, oldest first,
  // each as it came, untrimmed, after the log's prefix ("SOUT text",
  // "SERR text").
  std::vector<std::string> last_lines;
};

struct StepContext {
  StepContext(EngineClient* client, CredentialSource credentials, WorkDir work_dir)
      : client(client), credentials(std::move(credentials)), work_dir(std::move(work_dir)) {}

  // Not owned; outlives the context.
  EngineClient* client;
  // The process's clocks (util/env.h), which time what a step reads and
  // writes, and its time limit; not owned, outlives the context.
  const Env* env = RealEnv();
  CredentialSource credentials;
  WorkDir work_dir;
  // The run this step is part of, and the task that holds the step: the
  // containers a run step makes carry them as labels (kRunLabel,
  // kTaskLabel, kToolLabel), so that what a failed run kept can be found
  // and removed by run, on a build server that others share. Empty: no
  // labels (the wrap mode, tests).
  std::string run_id;
  std::string task;
  // The tasks of the control file, for the hook and run-task steps; not
  // owned. Null where there is no control file (the wrap mode).
  TaskRunner* tasks = nullptr;
  // Where cached steps keep their entries and states; not owned. Null: no
  // step is cached (no store could be made, tests).
  CacheStore* cache = nullptr;
  // False with --no-cache: every step runs, and its result is still
  // recorded.
  bool cache_read = true;
  // With --explain-cache: each cached step shows every input of its key.
  bool explain_cache = false;
  // Where cached steps look for entries and images, and send them: the
  // local store `cache`, then the registry of --cache, if any; not owned.
  // Null wherever `cache` is.
  TieredStorage* storage = nullptr;
  // False for a dry run whose engine did not answer: a cached step's
  // verdict is then kEngineUnknownVerdict, and nothing asks the engine.
  bool engine_answers = true;
  // Files the run itself writes (its event stream, its report), as
  // absolute paths: never part of a cached step's key.
  std::vector<std::string> own_files;
  // Set by the runtime before each step: the outputs (paths relative to the
  // working directory) that cached steps make which this run takes after
  // the step, and which no step before it makes. They cannot be what the
  // step read in a clean tree, so a key that reads the whole working
  // directory leaves them out.
  std::vector<std::string> later_outputs;
  // For a dry run, set by the runtime before each step's verdict: the
  // paths (relative to the working directory) that the steps before it
  // will change, and whether they may change anything (a container or a
  // hook will run, whose writes are not known).
  std::vector<std::string> earlier_changes;
  bool earlier_change_anywhere = false;
  // What stops the step before its end besides a signal: set for the steps
  // of a branch of a parallel group, which stop when a sibling fails. Not
  // owned. The runtime runs a step inside a CancelScope of it, so whatever
  // waits on the engine sees it as an interruption.
  const Cancellation* cancel = nullptr;
  // What the running step tells of itself (see StepReport).
  StepReport report;
  // Where the step's lines go: the process's loggers, each line led by the
  // branch's name inside a parallel group.
  StepLog log;

  // Whether the engine is reached over TCP: its endpoint text begins "tcp:".
  bool isUsingRemoteInstance() const { return work_dir.remote(); }
};

// What a dry run says of a cached step when the engine does not answer.
inline constexpr char kEngineUnknownVerdict[] = "cache: not known, the engine does not answer";

// The labels of what a run leaves on the engine.
inline constexpr char kToolLabel[] = "quillbeck.tool";
inline constexpr char kRunLabel[] = "quillbeck.run";
inline constexpr char kTaskLabel[] = "quillbeck.task";

// A context for `client`, remote when its endpoint begins with "tcp:", with
// the working directory `work_dir` and the credentials, current directory
// and clocks of `env` (not owned; must outlive the context).
StepContext ContextFor(EngineClient* client, std::string work_dir, const Env* env);

}  // namespace qbk

#endif  // QUILLBECK_CONTEXT_STEP_CONTEXT_H_
