// The built tool run as a user would run it, for whole-tool tests: in a
// folder of the test's own, which is also its HOME, with the settings of the
// environment that would change what it does cleared. The engine is the one
// DOCKER_HOST names, else dockerd's default socket; a ToolTest reaches it
// through a recording proxy of its own, so that it checks only what it made
// and tests can run side by side.
#ifndef QUILLBECK_TESTS_TOOL_RUN_H_
#define QUILLBECK_TESTS_TOOL_RUN_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/docker_cli.h"
#include "tests/engine_env.h"
#include "tests/process.h"
#include "tests/recording_proxy.h"

namespace qbk {

// Options for running the tool in `dir`.
inline ProcessOptions ToolOptions(const std::string& dir) {
  ProcessOptions options;
  options.cwd = dir;
  options.unset = {"QUILLBECK_WORKDIR", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "QUILLBECK_AUTH"};
  options.set = {{"HOME", dir}};
  return options;
}

// Runs the built binary with `args`, under the command `prefix` if one is
// given; a run that outlives the options' timeout fails the test.
inline ProcessResult RunTool(std::vector<std::string> args, const ProcessOptions& options,
                             const std::vector<std::string>& prefix = {}) {
  args.insert(args.begin(), QBK_BINARY);
  args.insert(args.begin(), prefix.begin(), prefix.end());
  ProcessResult r = RunProcess(args, options);
  EXPECT_FALSE(r.timed_out) << r.err;
  return r;
}

// `s` without the line endings at its end: a command's one-line output.
inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Writes `text` to the file at `path`.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The whole content of the file at `path` ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What `pattern` matches in a log, each once, in order.
inline std::vector<std::string> NamesIn(const std::string& log, const std::regex& pattern) {
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    if (std::find(names.begin(), names.end(), it->str()) == names.end()) {
      names.push_back(it->str());
    }
  }
  return names;
}

// The step containers ("step-" and ten hex digits) that a log names.
inline std::vector<std::string> ContainerNames(const std::string& log) {
  static const std::regex name("step-[0-9a-f]{10}");
  return NamesIn(log, name);
}

// The step containers and temporary images ("image-") that a log names.
inline std::vector<std::string> MadeNames(const std::string& log) {
  static const std::regex name("(step|image)-[0-9a-f]{10}");
  return NamesIn(log, name);
}

// A whole-tool test in a folder of its own (also the tool's HOME). The
// tool reaches the engine through a recording proxy of the test's own. Run
// collects the step containers each log names; TearDown removes them and the
// images a test listed in images_, and expects the engine to hold none of
// the step containers and temporary images the test made (Left).
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = ToolOptions(dir_);
    // Outside the test's folder, which a test may pack whole; open to the
    // unprivileged user some tests run the tool as.
    chmod(proxy_dir_.path().c_str(), 0755);
    const std::string socket = proxy_dir_.path() + "/engine.sock";
    proxy_ = std::make_unique<RecordingProxy>(socket, EngineSocket());
    ASSERT_TRUE(proxy_->ok()) << "no proxy on " << socket;
    proxy_host_ = "unix://" + socket;
    options_.set["DOCKER_HOST"] = proxy_host_;
    before_ = Leftovers();
  }
  void TearDown() override {
    for (const std::string& name : containers_) RunProcess({"docker", "rm", "-f", name});
    for (const std::string& name : images_) RunProcess({"docker", "rmi", "-f", name});
    EXPECT_EQ(Left(), "");
  }

  // The step containers and temporary images this test's runs made that the
  // engine holds now, a name a line: those the requests through the proxy
  // named. A test whose tool works on an engine of its own (own_engine_)
  // must leave none of the names its logs mention on this one. A test that
  // points the tool at another address of this engine (its TLS listener)
  // cannot be told apart from its neighbours, runs alone, and gets those the
  // engine holds now and did not at SetUp.
  std::string Left() {
    auto it = options_.set.find("DOCKER_HOST");
    const bool proxied = it != options_.set.end() && it->second == proxy_host_;
    const std::set<std::string> made = proxied ? proxy_->Names() : logged_;
    std::istringstream now(Leftovers());
    std::string out;
    for (std::string name; std::getline(now, name);) {
      bool mine = proxied || own_engine_ ? made.count(name) != 0
                                         : before_.find(name + "\n") == std::string::npos;
      if (mine) out += name + "\n";
    }
    return out;
  }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& text, int mode = 0644) {
    WriteFile(Path(rel), text);
    chmod(Path(rel).c_str(), mode);
  }
  void Dir(const std::string& rel, int mode = 0755) {
    mkdir(Path(rel).c_str(), mode);
    chmod(Path(rel).c_str(), mode);
  }
  ProcessResult Run(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    ProcessResult r = RunTool(args, options_, prefix);
    for (const std::string& name : ContainerNames(r.err)) containers_.push_back(name);
    for (const std::string& name : MadeNames(r.err)) logged_.insert(name);
    return r;
  }

  ScopedTempDir tmp_{"tool"};
  std::string dir_ = tmp_.path();
  ScopedTempDir proxy_dir_{"proxy"};
  std::unique_ptr<RecordingProxy> proxy_;
  std::string proxy_host_;
  std::string before_;
  ProcessOptions options_;
  std::vector<std::string> containers_;
  std::vector<std::string> images_;  // removed at TearDown
  // The tool works on an engine of the test's own (see Left).
  bool own_engine_ = false;
  // The step containers and temporary images the runs' logs named.
  std::set<std::string> logged_;
};

}  // namespace qbk

#endif  // QUILLBECK_TESTS_TOOL_RUN_H_
