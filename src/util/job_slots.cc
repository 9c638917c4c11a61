#include "util/job_slots.h"

#include <algorithm>

namespace qbk {

bool JobSlots::Acquire(const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  const unsigned long ticket = next_ticket_++;
  waiting_.push_back(ticket);
  bool stopped = false;
  cv_.wait(lock, [&] {
    if (stop()) return stopped = true;
    return waiting_.front() == ticket && free_ > 0;
  });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  cv_.notify_all();  // the next in line may go now
  if (stopped) return false;
  --free_;
  ++taken_;
  peak_ = std::max(peak_, taken_);
  return true;
}

void JobSlots::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  ++free_;
  --taken_;
  cv_.notify_all();
}

void JobSlots::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

int JobSlots::peak() {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

}  // namespace qbk
