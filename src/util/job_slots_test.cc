#include "util/job_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Waits, bounded, until `n` wait for a slot.
bool UntilWaiting(JobSlots* slots, size_t n) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slots->waiting() < n) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

// A freed slot goes to the first in line; one handed a slot once it was to
// stop passes it on to the next, and the slots stay as many.
TEST(JobSlotsTest, AFreedSlotGoesToTheFirstInLine) {
  JobSlots slots(1);
  ASSERT_TRUE(slots.Acquire([] { return false; }));
  std::atomic<bool> first_stops{false};
  std::atomic<int> got{0};  // 1: the first, 2: the second
  std::thread first([&] {
    if (slots.Acquire([&] { return first_stops.load(); })) got = 1;
  });
  ASSERT_TRUE(UntilWaiting(&slots, 1));
  std::thread second([&] {
    if (slots.Acquire([] { return false; })) got = 2;
  });
  ASSERT_TRUE(UntilWaiting(&slots, 2));
  first_stops = true;  // no Wake: it learns of it when handed the slot
  slots.Release();
  first.join();
  second.join();
  EXPECT_EQ(got, 2);
  slots.Release();
  EXPECT_EQ(slots.peak(), 1);
  EXPECT_TRUE(slots.Acquire([] { return false; }));
  slots.Release();
}

TEST(JobSlotsTest, AtLeastOneSlot) {
  JobSlots slots(0);
  EXPECT_TRUE(slots.Acquire([] { return false; }));
  EXPECT_FALSE(slots.Acquire([] { return true; }));
  slots.Release();
}

}  // namespace
}  // namespace qbk
