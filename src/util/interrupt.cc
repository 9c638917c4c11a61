#include "util/interrupt.h"

#include <signal.h>

#include <atomic>

namespace qbk {
namespace {

std::atomic<int> g_signal{0};
thread_local int t_cleanup_depth = 0;

extern "C" void OnInterrupt(int sig) {
  int none = 0;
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

bool InterruptRequested() {
  return t_cleanup_depth == 0 && g_signal.load(std::memory_order_relaxed) != 0;
}

void RequestInterrupt() { g_signal = SIGINT; }
void ClearInterrupt() { g_signal = 0; }

CleanupScope::CleanupScope() { ++t_cleanup_depth; }
CleanupScope::~CleanupScope() { --t_cleanup_depth; }

}  // namespace qbk
