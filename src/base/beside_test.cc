#include "base/beside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vesko {
namespace {

// Callers at several counts side by side, each running functions one after
// another: every function runs exactly once, on another thread than its
// caller's, and has returned (its effects seen) when Wait returns.
TEST(BesideTest, EveryFunctionRunsOnceAndIsOverWhenWaitReturns) {
  constexpr int kRuns = 200;
  for (const int callers : {1, 2, 5, 12}) {
    SCOPED_TRACE(callers);
    std::vector<std::atomic<int>> ran(static_cast<std::size_t>(callers * kRuns));
    std::atomic<int> wrong{0};
    {
      std::vector<std::jthread> ts;
      for (int c = 0; c < callers; ++c) {
        ts.emplace_back([&, c] {
          const auto me = std::this_thread::get_id();
          for (int i = 0; i < kRuns; ++i) {
            const auto id = static_cast<std::size_t>(c * kRuns + i);
            int seen = 0;  // written beside, read after the wait
            Beside b;
            ASSERT_TRUE(b.Start([&, id] {
              if (std::this_thread::get_id() == me) ++wrong;
              seen = ++ran[id];
            }));
            b.Wait();
            if (seen != 1) ++wrong;
          }
        });
      }
    }
    EXPECT_EQ(wrong.load(), 0);
    for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i].load(), 1) << i;
  }
}

// One caller running functions one after another is served by one kept
// thread, not by a new thread per function.
TEST(BesideTest, OneCallerAfterAnotherReusesAThread) {
  std::set<std::thread::id> used;
  for (int i = 0; i < 50; ++i) {
    Beside b;
    std::thread::id on;
    ASSERT_TRUE(b.Start([&] { on = std::this_thread::get_id(); }));
    b.Wait();
    used.insert(on);
  }
  EXPECT_EQ(used.size(), 1u);
}

// More functions side by side than threads kept waiting: each gets a thread
// of its own (none waits for another to end), and the owner going out of
// scope waits for its function.
TEST(BesideTest, ManyAtOnceEachRunAndTheOwnerWaitsAtItsEnd) {
  constexpr int kAtOnce = 20;
  std::latch all(kAtOnce);
  std::atomic<int> finished{0};
  {
    std::vector<std::unique_ptr<Beside>> owners;
    for (int i = 0; i < kAtOnce; ++i) {
      owners.push_back(std::make_unique<Beside>());
      ASSERT_TRUE(owners.back()->Start([&] {
        all.arrive_and_wait();  // only if all run at once
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++finished;
      }));
    }
  }  // each destructor waits
  EXPECT_EQ(finished.load(), kAtOnce);
  // A Wait without a function, or a second one, returns at once.
  Beside idle;
  idle.Wait();
  idle.Wait();
}

}  // namespace
}  // namespace vesko
