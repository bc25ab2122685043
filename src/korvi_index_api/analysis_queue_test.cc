#include "korvi_index_api/analysis_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace korvi {
namespace {

using std::chrono::milliseconds;

// Polls `done` for up to a few seconds; the bound only ends a failure.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return done();
}

// A worker that ran items and then finds none runs the idle action once, on
// its own thread; it does not wake for it again while it stays idle, and
// runs it again after the next spell of work.
TEST(AnalysisQueueTest, IdleActionRunsOnceAfterEachSpellOfWork) {
  std::mutex mu;
  std::set<std::thread::id> workers, idled;
  std::atomic<int> idle_calls{0};
  AnalysisQueue queue(
      2,
      [&] {
        std::lock_guard lock(mu);
        idled.insert(std::this_thread::get_id());
        ++idle_calls;
      },
      milliseconds(30));

  // Both workers busy at once, so that each runs an item.
  std::latch both(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(queue.Queue([&] {
      {
        std::lock_guard lock(mu);
        workers.insert(std::this_thread::get_id());
      }
      both.arrive_and_wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return idle_calls.load() == 2; })) << idle_calls.load();
  std::this_thread::sleep_for(milliseconds(200));  // several idle spans
  EXPECT_EQ(idle_calls.load(), 2);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(idled, workers);
    EXPECT_EQ(workers.size(), 2u);
  }

  std::atomic<int> ran{0};
  ASSERT_TRUE(queue.Queue([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return idle_calls.load() == 3; })) << idle_calls.load();
  EXPECT_EQ(ran.load(), 1);
}

// Workers that never ran an item never run the idle action, and a queue
// whose workers wait for idleness closes at once.
TEST(AnalysisQueueTest, NoWorkNoIdleActionAndCloseDoesNotWait) {
  std::atomic<int> idle_calls{0};
  {
    AnalysisQueue queue(2, [&] { ++idle_calls; }, milliseconds(20));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(idle_calls.load(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  {
    AnalysisQueue queue(1, [&] { ++idle_calls; }, std::chrono::hours(1));
    ASSERT_TRUE(queue.Queue([] {}));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(idle_calls.load(), 0);
  // Without an idle action the queue runs items as before.
  AnalysisQueue plain(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(plain.Queue([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
}

}  // namespace
}  // namespace korvi
