#include "korvi_index_api/analysis_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// Producers and workers at several sizes: every item whose hand-over
// succeeded runs exactly once, on a worker, and the callers see every item
// taken before their call returns (no more items outstanding than workers).
TEST(AnalysisQueueTest, EveryItemRunsOnceAtSeveralSizes) {
  constexpr int kItems = 300;
  for (const int workers : {1, 2, 3, 8}) {
    for (const int producers : {1, 4, 16}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << producers << " producers");
      std::vector<std::atomic<int>> ran(static_cast<std::size_t>(producers * kItems));
      std::atomic<int> outstanding{0}, most{0}, failed{0};
      std::mutex mu;
      std::set<std::thread::id> threads;
      {
        AnalysisQueue queue(workers);
        std::vector<std::jthread> ps;
        for (int p = 0; p < producers; ++p) {
          ps.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i) {
              const int id = p * kItems + i;
              // Counted before the call: the item may run and finish
              // before the call returns.
              const int now = ++outstanding;
              for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
              }
              auto st = queue.Queue([&, id] {
                ++ran[static_cast<std::size_t>(id)];
                {
                  std::lock_guard lock(mu);
                  threads.insert(std::this_thread::get_id());
                }
                --outstanding;
              });
              if (!st) {
                ++failed;
                --outstanding;
              }
            }
          });
        }
      }  // producers joined, then the queue drained and closed
      EXPECT_EQ(failed.load(), 0);
      for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i].load(), 1) << "item " << i;
      EXPECT_EQ(outstanding.load(), 0);
      // Each producer has at most one item in its call, and every other item
      // it queued was taken by one of the workers.
      EXPECT_LE(most.load(), workers + producers);
      EXPECT_LE(threads.size(), static_cast<std::size_t>(workers));
    }
  }
}

// With every worker busy a caller waits until one takes its item; closing
// the queue then fails the waiting calls (their items never run), while the
// items already taken finish and nothing runs twice.
TEST(AnalysisQueueTest, CloseWhileCallsWaitFailsThemAndRunsTheTaken) {
  for (const int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    std::latch gate(1);
    std::atomic<int> started{0}, ran_after{0};
    std::atomic<int> ok{0}, refused{0};
    {
      AnalysisQueue queue(workers);
      for (int i = 0; i < workers; ++i) {
        ASSERT_TRUE(queue.Queue([&] {
          ++started;
          gate.wait();
        }));
      }
      ASSERT_TRUE(Eventually([&] { return started.load() == workers; }));
      std::atomic<int> calling{0};
      std::vector<std::jthread> waiting;
      for (int i = 0; i < 4; ++i) {
        waiting.emplace_back([&] {
          ++calling;
          if (queue.Queue([&] { ++ran_after; })) {
            ++ok;
          } else {
            ++refused;
          }
        });
      }
      ASSERT_TRUE(Eventually([&] { return calling.load() == 4; }));
      // No worker is free: none of the calls can have returned.
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_EQ(ok.load() + refused.load(), 0);
      queue.Close();
      for (auto& t : waiting) t.join();
      EXPECT_EQ(refused.load(), 4);
      EXPECT_FALSE(queue.Queue([&] { ++ran_after; }));
      gate.count_down();
    }
    EXPECT_EQ(ran_after.load(), 0);
    EXPECT_EQ(started.load(), workers);
  }
}

// Items handed to waiting workers just before the queue closes still run
// (their callers were told they were taken), each once.
TEST(AnalysisQueueTest, TakenItemsRunThroughAClose) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran{0};
    int ok = 0;
    {
      AnalysisQueue queue(4);
      for (int i = 0; i < 4; ++i) ok += queue.Queue([&] { ++ran; }) ? 1 : 0;
      queue.Close();
    }
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(ran.load(), ok);
  }
}

}  // namespace
}  // namespace korvi
