#include "util/job_slots.h"

#include <algorithm>

namespace qbk {

bool JobSlots::Acquire(const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stop()) return false;
  if (waiting_.empty() && free_ > 0) {
    Take();
    return true;
  }
  // In line: a slot freed is handed to the first waiter alone, so a
  // release wakes one thread, however many wait.
  Waiter me;
  waiting_.push_back(&me);
  me.cv.wait(lock, [&] { return me.granted || stop(); });
  const bool stopped = stop();
  if (me.granted && !stopped) return true;  // the slot was taken for it
  if (me.granted) {
    GiveBackLocked();  // to the next in line
  } else {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
  }
  return false;
}

void JobSlots::Take() {
  --free_;
  ++taken_;
  peak_ = std::max(peak_, taken_);
}

void JobSlots::GiveBackLocked() {
  if (waiting_.empty()) {
    ++free_;
    --taken_;
    return;
  }
  // The slot passes to the first waiter, still taken.
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

void JobSlots::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  GiveBackLocked();
}

void JobSlots::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Waiter* w : waiting_) w->cv.notify_one();
}

size_t JobSlots::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

int JobSlots::peak() {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

}  // namespace qbk
