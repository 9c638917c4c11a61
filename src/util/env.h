// The process as the rest of the system sees it: its environment, its
// current directory and its clocks. Start-up hands the real one (RealEnv)
// down to the engine endpoint, the credentials, the runtime and the log;
// tests hand in testing/fake_env.h instead of changing the test process.
//
// Thread safety: every call may be made from any thread.
#ifndef QUILLBECK_UTIL_ENV_H_
#define QUILLBECK_UTIL_ENV_H_

#include <cstdint>
#include <string>

#include "util/status.h"

namespace qbk {

class Env {
 public:
  virtual ~Env() = default;

  // The value of the environment variable `name`; nullptr when it is not
  // set. The text stays valid as long as the Env.
  virtual const char* Getenv(const char* name) const = 0;
  // The process's current directory. Fails with "getwd: REASON".
  virtual Status CurrentDirectory(std::string* out) const = 0;
  // A monotonic clock in nanoseconds, for durations.
  virtual int64_t SteadyNanos() const = 0;
  // The wall clock in seconds since the epoch, for time stamps.
  virtual int64_t WallSeconds() const = 0;
  // The same clock in nanoseconds, to compare with a file's time stamps.
  virtual int64_t WallNanos() const = 0;
};

// The process's own: the real environment, directory and clocks. Lives as
// long as the process.
const Env* RealEnv();

}  // namespace qbk

#endif  // QUILLBECK_UTIL_ENV_H_
