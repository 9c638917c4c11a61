// How many steps may run at once (-j): a counting semaphore whose waiters
// can give up. A waiter gives up once its stop condition holds, which it
// checks when it is handed a slot and at Wake. A slot freed goes to the
// first waiter, and wakes no other.
//
// Thread safety: every call may be made from any thread.
#ifndef QUILLBECK_UTIL_JOB_SLOTS_H_
#define QUILLBECK_UTIL_JOB_SLOTS_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace qbk {

class JobSlots {
 public:
  // `slots` of at least 1.
  explicit JobSlots(int slots) : free_(slots < 1 ? 1 : slots) {}
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // Waits for a slot and takes it, first come first served; false, taking
  // none, once `stop()` is true (asked before waiting too).
  bool Acquire(const std::function<bool()>& stop);
  // Gives back a slot taken by Acquire.
  void Release();
  // Has every waiter ask its stop condition again.
  void Wake();
  // The most slots ever taken at once.
  int peak();
  // How many wait now.
  size_t waiting();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // a slot was taken for it, under mu_
  };
  // Under mu_: takes a free slot; gives a taken one to the first waiter,
  // or back.
  void Take();
  void GiveBackLocked();

  std::mutex mu_;
  int free_;
  int taken_ = 0;
  int peak_ = 0;
  std::deque<Waiter*> waiting_;  // first first
};

// Holds a slot of `slots` while it lives, when it got one (held()).
class JobSlot {
 public:
  JobSlot(JobSlots* slots, const std::function<bool()>& stop)
      : slots_(slots), held_(slots->Acquire(stop)) {}
  ~JobSlot() {
    if (held_) slots_->Release();
  }
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  bool held() const { return held_; }

 private:
  JobSlots* slots_;
  bool held_;
};

}  // namespace qbk

#endif  // QUILLBECK_UTIL_JOB_SLOTS_H_
