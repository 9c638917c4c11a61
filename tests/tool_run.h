// The built tool run as a user would run it, for whole-tool tests: in a
// folder of the test's own, which is also its HOME, with the settings of the
// environment that would change what it does cleared. The engine is the one
// DOCKER_HOST names, else dockerd's default socket.
#ifndef QUILLBECK_TESTS_TOOL_RUN_H_
#define QUILLBECK_TESTS_TOOL_RUN_H_

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/process.h"

namespace qbk {

// Options for running the tool in `dir`.
inline ProcessOptions ToolOptions(const std::string& dir) {
  ProcessOptions options;
  options.cwd = dir;
  options.unset = {"QUILLBECK_WORKDIR", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "QUILLBECK_AUTH"};
  options.set = {{"HOME", dir}};
  return options;
}

// Runs the built binary with `args`; a run that outlives the options'
// timeout fails the test.
inline ProcessResult RunTool(std::vector<std::string> args, const ProcessOptions& options) {
  args.insert(args.begin(), QBK_BINARY);
  ProcessResult r = RunProcess(args, options);
  EXPECT_FALSE(r.timed_out) << r.err;
  return r;
}

// Writes `text` to the file at `path`.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace qbk

#endif  // QUILLBECK_TESTS_TOOL_RUN_H_
