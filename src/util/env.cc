/*
 * Answers Env's questions from the running process, through the C library and the steady clock,
 * with one stateless object that all callers of RealEnv share.
 */
#include "util/env.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "util/strings.h"

namespace qbk {
namespace {

class ProcessEnv : public Env {
 public:
  const char* Getenv(const char* name) const override { return std::getenv(name); }

  Status CurrentDirectory(std::string* out) const override {
    char buf[4096];
    // A path that doesn't fit the buffer with its terminator fails here too, with ERANGE; `out` is
    // written only on success.
    if (getcwd(buf, sizeof(buf)) == nullptr) {
      return Errorf("getwd: %s", ErrnoText(errno).c_str());
    }
    *out = buf;
    return Status::OK();
  }

  int64_t SteadyNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t WallSeconds() const override { return static_cast<int64_t>(time(nullptr)); }

  int64_t WallNanos() const override {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
};

}  // namespace

const Env* RealEnv() {
  // Built on the first call, once even if threads race to make it.
  static const ProcessEnv env;
  return &env;
}

}  // namespace qbk
