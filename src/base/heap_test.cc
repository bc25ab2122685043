#include "base/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vesko {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(HeapTest, ReleaseAtMostEveryRunsOncePerWindowAcrossThreads) {
  // The first call runs whatever the window; a second within it does not.
  EXPECT_TRUE(ReleaseFreeHeapMemoryAtMostEvery(hours(1)));
  EXPECT_FALSE(ReleaseFreeHeapMemoryAtMostEvery(hours(1)));
  // A call with no window runs and opens a new one for the others: of
  // many threads asking within an hour of it, none trims again.
  EXPECT_TRUE(ReleaseFreeHeapMemoryAtMostEvery(milliseconds(0)));
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ran += ReleaseFreeHeapMemoryAtMostEvery(hours(1)) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 0);
  LimitHeapArenas();  // harmless when called again, or under a sanitizer's allocator
  ReleaseFreeHeapMemory();
}

}  // namespace
}  // namespace vesko
