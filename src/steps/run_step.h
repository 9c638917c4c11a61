// The run step: one command in a fresh container of a given image, with the
// build's working directory bound at /source. This file holds the record
// and its execution; declare/run_declare.h the builder functions a control
// file declares it with:
//
//   qbk.task('test').using('builder')
//      .withExpectation{ code = 0, stdout = 'PASS' }
//      .withConfig{ env = { 'CI=1' } }
//      .withHostConfig{ privileged = true }
//      .run('make', 'test')
#ifndef QUILLBECK_STEPS_RUN_STEP_H_
#define QUILLBECK_STEPS_RUN_STEP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context/step.h"
#include "engine/container_config.h"
#include "steps/matcher.h"

namespace qbk {

// How a run step is cached (withCache): the outputs it makes, and what of
// the working directory its key reads.
struct RunCacheSpec {
  bool on = false;
  // Paths relative to the working directory, clean ("dist", "out/lib.a").
  std::vector<std::string> outputs;
  // Paths or glob patterns relative to the working directory; empty: the
  // whole working directory but the outputs.
  std::vector<std::string> inputs;
  // Paths or glob patterns, as `inputs`, left out of the key.
  std::vector<std::string> exclude;
};

struct executeImage : public Step {
  struct Config Config;
  struct HostConfig HostConfig;
  int64_t ExpectedCode = 0;
  Matcher ExpectedStdoutMatcher;  // null: no pattern
  Matcher ExpectedStderrMatcher;
  RunCacheSpec Cache;
  // withTimeout: the seconds the command may run, from its start; past
  // them the container is stopped and kept, and the step fails with "Step
  // timed out after N s". 0: no limit. Not part of Describe: a limit does
  // not change what a step that ends in time makes, so no cache key reads it.
  double TimeoutSeconds = 0;

  // Logs "Run image [IMAGE] with command [[w1 w2]]" (STEP).
  void ShowStartInfo(const StepLog& log) const override;
  std::string StartText() const override;
  Status Take(StepContext& context) const override;
  // "run": the Config and HostConfig fields as the step holds them (before
  // the binds are made absolute), ExpectedCode, and the stdout and stderr
  // patterns (None when absent); for a cached step, its outputs and inputs.
  StepDescription Describe() const override;
  std::string CacheVerdict(StepContext& context) const override;
  // The container may write anywhere in the working directory it binds.
  bool MayWriteTree() const override { return true; }

 private:
  // The step without its cache: the container, its output and its code.
  Status RunContainer(StepContext& context, const struct HostConfig& host) const;
};

// The initial record: every field empty except the one bind "./:/source".
executeImage InitialRunStep();

// One bind of a host configuration, "SOURCE:TARGET".
struct Bind {
  std::string source;
  std::string target;
};

// Parses every bind of `texts`. Fails with "Invalid bind specification
// [BIND], has to be of the form: source:dest" for one without exactly one
// colon.
Status ParseBinds(const StringList& texts, std::vector<Bind>* out);

// `host` with every relative host path of its binds joined to `work_dir`;
// a joined path that holds a colon, which the text form cannot carry,
// becomes a bind mount instead. Fails with "Invalid bind specification [BIND], has to be of the
// form: source:dest" for a bind without exactly one colon.
Status absolutizeBinds(const struct HostConfig& host, const std::string& work_dir,
                       struct HostConfig* out);

// The command as the start line shows it: the words between brackets.
std::string CommandText(const std::optional<StringList>& cmd);

}  // namespace qbk

#endif  // QUILLBECK_STEPS_RUN_STEP_H_
