// For tests: an Env with the variables, the current directory and the
// clocks a test gives it. A clock left at 0 is the process's own; one set
// stands still unless the test moves it.
#ifndef QUILLBECK_TESTING_FAKE_ENV_H_
#define QUILLBECK_TESTING_FAKE_ENV_H_

#include <atomic>
#include <map>
#include <string>

#include "util/env.h"

namespace qbk {

class FakeEnv : public Env {
 public:
  FakeEnv() = default;
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars(std::move(vars)) {}

  const char* Getenv(const char* name) const override {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  }
  Status CurrentDirectory(std::string* out) const override {
    if (cwd.empty()) return Status::Error("getwd: no such file or directory");
    *out = cwd;
    return Status::OK();
  }
  int64_t SteadyNanos() const override {
    int64_t ns = steady_ns.load();
    return ns != 0 ? ns : RealEnv()->SteadyNanos();
  }
  int64_t WallSeconds() const override {
    int64_t s = wall_seconds.load();
    return s != 0 ? s : RealEnv()->WallSeconds();
  }
  // The wall clock above, at a whole second when set.
  int64_t WallNanos() const override {
    int64_t s = wall_seconds.load();
    return s != 0 ? s * 1000000000 : RealEnv()->WallNanos();
  }

  // Set before the Env is used; the clocks at any time.
  std::map<std::string, std::string> vars;
  std::string cwd = "/work";
  std::atomic<int64_t> steady_ns{0};
  std::atomic<int64_t> wall_seconds{0};
};

}  // namespace qbk

#endif  // QUILLBECK_TESTING_FAKE_ENV_H_
