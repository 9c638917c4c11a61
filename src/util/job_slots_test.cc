#include "util/job_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qbk {
namespace {

TEST(JobSlotsTest, WaitersTakeFreedSlotsOrGiveUp) {
  JobSlots slots(1);
  ASSERT_TRUE(slots.Acquire([] { return false; }));
  // A waiter whose stop holds gives up at once, taking nothing.
  EXPECT_FALSE(slots.Acquire([] { return true; }));
  // One that waits takes the slot once it is freed; another gives up when
  // woken with its stop true.
  std::atomic<bool> stop{false};
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = slots.Acquire([] { return false; }); });
  std::thread quitter([&] { EXPECT_FALSE(slots.Acquire([&] { return stop.load(); })); });
  stop = true;
  slots.Wake();
  quitter.join();
  slots.Release();
  waiter.join();
  EXPECT_TRUE(got);
  slots.Release();
  EXPECT_EQ(slots.peak(), 1);
}

TEST(JobSlotsTest, AtLeastOneSlot) {
  JobSlots slots(0);
  EXPECT_TRUE(slots.Acquire([] { return false; }));
  EXPECT_FALSE(slots.Acquire([] { return true; }));
  slots.Release();
}

}  // namespace
}  // namespace qbk
