// Start-up: parses the command line, connects to the engine, runs the
// control code and lists or runs the tasks.
#ifndef QUILLBECK_APP_MAIN_H_
#define QUILLBECK_APP_MAIN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_client.h"
#include "util/env.h"
#include "util/status.h"

namespace qbk {

// What start-up needs from outside the process; RealMainDeps() gives the
// real ones, tests give fakes.
struct MainDeps {
  // Creates the engine client: from the environment of `env` when
  // `from_env` is set, else for `url`.
  std::function<Status(const std::string& url, bool from_env, const Env& env,
                       std::unique_ptr<EngineClient>*)>
      new_client;
  // Standard output: the version notice and the task list.
  std::function<void(std::string_view)> out;
  // Where the licence's full text was installed with the program, for the
  // version notice; "" or empty: nowhere (the source tree has it).
  std::function<std::string()> license_file;
  // Where the option parser writes its messages and help listing.
  std::function<void(std::string_view)> parser_out;
  // The process: its environment (QUILLBECK_WORKDIR, the engine's
  // variables, the credentials' places, ENV in control files), its current
  // directory and its clocks. Not owned; null: the process's own.
  const Env* env = nullptr;
  // Whether standard error is a terminal (then, at verbosity 1 and 2, long
  // work shows a status line); when empty, isatty(2) decides.
  std::function<bool()> stderr_is_terminal;
};

MainDeps RealMainDeps();

// Runs one invocation. `args` is the full argument list, program name first.
// Returns OK, a help request (exit status 0), or the error of the run.
Status Main(const std::vector<std::string>& args, const MainDeps& deps = RealMainDeps());

}  // namespace qbk

#endif  // QUILLBECK_APP_MAIN_H_
