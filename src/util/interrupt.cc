/*
 * Tells a thread whether to stop, from one process-wide signal flag and thread-local state for
 * cleanup, deadline and cancellation. The handler sets the flag; the scopes change the
 * thread-local state when built and undo it when destroyed, so a scope must end on the thread that
 * began it. InterruptRequested combines these sources, and the narrower queries tell which one
 * applied.
 */
#include "util/interrupt.h"

#include <signal.h>

#include <atomic>

namespace qbk {
namespace {

std::atomic<int> g_signal{0};
thread_local int t_cleanup_depth = 0;
// The thread's DeadlineScope, if any: its clock and its time.
thread_local const Env* t_deadline_env = nullptr;
thread_local int64_t t_deadline_ns = 0;
// The thread's CancelScope's cancellation; null: none.
thread_local const Cancellation* t_cancel = nullptr;

extern "C" void OnInterrupt(int sig) {
  int none = 0;
  // The exchange succeeds only from 0, so the first signal's number is kept and any later handled
  // one takes this branch: SIGTERM after SIGINT also ends the process.
  if (!g_signal.compare_exchange_strong(none, sig)) {
    // The second signal: the default action, now.
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool DeadlinePassed() {
  return t_deadline_env != nullptr && t_deadline_env->SteadyNanos() >= t_deadline_ns;
}

bool InterruptRequested() {
  // Tested first, so that cleanup hides even a real signal; SignalRequested() still reports it.
  if (t_cleanup_depth != 0) return false;
  if (g_signal.load(std::memory_order_relaxed) != 0) return true;
  if (t_cancel != nullptr && t_cancel->cancelled()) return true;
  return DeadlinePassed();
}

bool CancelledHere() {
  return t_cleanup_depth == 0 && t_cancel != nullptr && t_cancel->cancelled();
}

bool SignalRequested() { return g_signal.load(std::memory_order_relaxed) != 0; }

bool Cancellation::cancelled() const {
  for (const Cancellation* c = this; c != nullptr; c = c->parent_) {
    if (c->cancelled_.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

CancelScope::CancelScope(const Cancellation* cancellation) : saved_(t_cancel) {
  // Null leaves the enclosing scope's cancellation in force.
  if (cancellation != nullptr) t_cancel = cancellation;
}

CancelScope::~CancelScope() { t_cancel = saved_; }

void RequestInterrupt() { g_signal = SIGINT; }
void ClearInterrupt() { g_signal = 0; }

DeadlineScope::DeadlineScope(const Env* env, double seconds) : env_(env) {
  constexpr double kYear = 365.0 * 24 * 3600;
  // The negated comparison sends NaN to 0 too, and the cap keeps bounded * 1e9 at about 3.2e16,
  // well within int64_t.
  const double bounded = !(seconds > 0) ? 0 : seconds > kYear ? kYear : seconds;
  at_ns_ = env_->SteadyNanos() + static_cast<int64_t>(bounded * 1e9);
  t_deadline_env = env_;
  t_deadline_ns = at_ns_;
}

DeadlineScope::~DeadlineScope() { t_deadline_env = nullptr; }

bool DeadlineScope::expired() const { return env_->SteadyNanos() >= at_ns_; }

CleanupScope::CleanupScope() { ++t_cleanup_depth; }
CleanupScope::~CleanupScope() { --t_cleanup_depth; }

}  // namespace qbk
