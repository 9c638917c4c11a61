// Interruption of a run by the user (Ctrl-C) or the system (SIGTERM,
// SIGHUP). The first signal only sets a flag: whatever is waiting on the
// engine notices it within about a second, the step stops and cleans up
// what it started, and the run ends with the error "interrupted". A second
// signal ends the process at once.
//
// Thread safety: every function may be called from any thread; the flag is
// set from the signal handler.
#ifndef QUILLBECK_UTIL_INTERRUPT_H_
#define QUILLBECK_UTIL_INTERRUPT_H_

#include <atomic>
#include <cstdint>

#include "util/env.h"

namespace qbk {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP.
void InstallInterruptHandlers();

// Whether an interruption was asked for, unless the calling thread is
// inside a CleanupScope.
bool InterruptRequested();

// Whether the calling thread's DeadlineScope, if any, has passed its time:
// what InterruptRequested() reports then is the time limit, not a signal
// (unless one came too).
bool DeadlinePassed();

// For tests: sets or clears the flag as a signal would.
void RequestInterrupt();
void ClearInterrupt();

// While one lives on a thread, InterruptRequested() is false there: the
// engine calls that clean up after an interruption must not be cut short
// by it.
class CleanupScope {
 public:
  CleanupScope();
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
};

// While one lives on a thread, InterruptRequested() is also true there once
// its time has passed, as if the run were interrupted for that thread alone:
// what waits on the engine gives up within about a second, as for a signal.
// A CleanupScope hides it too. One at a time on a thread.
class DeadlineScope {
 public:
  // `seconds` from now by the steady clock of `env` (not owned; outlives
  // the scope); a limit beyond a year counts as a year.
  DeadlineScope(const Env* env, double seconds);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  // Whether the time has passed.
  bool expired() const;

 private:
  const Env* env_;
  int64_t at_ns_;
};

// A stop asked of some steps alone, not of the whole run: the branches of a
// parallel group once one of them failed. A cancellation made with a parent
// is cancelled with it too (a group inside a branch of another). Thread
// safe; the parent must outlive it.
class Cancellation {
 public:
  explicit Cancellation(const Cancellation* parent = nullptr) : parent_(parent) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Whether this one or a parent was cancelled.
  bool cancelled() const;

 private:
  const Cancellation* parent_;
  std::atomic<bool> cancelled_{false};
};

// While one lives on a thread, InterruptRequested() is also true there once
// its cancellation is cancelled, as if the run were interrupted for that
// thread alone: what waits on the engine gives up within about a second,
// and the step cleans up as after Ctrl-C. A CleanupScope hides it too.
// Scopes nest: the one before comes back at the end. A null cancellation
// adds nothing.
class CancelScope {
 public:
  explicit CancelScope(const Cancellation* cancellation);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const Cancellation* saved_;
};

// Whether the calling thread's cancellation, if any, was cancelled (not
// hidden by a CleanupScope): what InterruptRequested() reports then is a
// stop of its group, not a signal (unless one came too).
bool CancelledHere();

// Whether a signal asked the whole run to stop (whatever the thread's
// scopes).
bool SignalRequested();

}  // namespace qbk

#endif  // QUILLBECK_UTIL_INTERRUPT_H_
