/*
 * Checks that ForEachParallel runs each index once and returns only when its own job is complete,
 * for various sizes, for callers sharing the pool and for nested calls.
 */
#include "server/indexer/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesko::server::indexer {
namespace {

TEST(WorkPoolTest, EveryItemRunsExactlyOnce) {
  // 0 returns at once and 1 runs inline; larger counts use the pool if it has threads.
  for (const std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> seen(n);
    ForEachParallel(n, [&](std::size_t i) { seen[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n=" << n << " i=" << i;
  }
  EXPECT_GE(ParallelWidth(), 1u);
}

TEST(WorkPoolTest, CallersAtOnceEachGetTheirOwnItemsBack) {
  // Several request threads share the pool; each job ends with exactly its
  // own results, also when the pool's threads are busy with the others.
  constexpr int kCallers = 6;
  constexpr std::size_t kItems = 500;
  std::vector<std::vector<std::size_t>> out(kCallers, std::vector<std::size_t>(kItems));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        ForEachParallel(kItems, [&](std::size_t i) { out[c][i] = i * kCallers + c + round; });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    // Round 19 is the last to write: item 3 of caller 2 ends as 3 * 6 + 2 + 19 = 39.
    for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(out[c][i], i * kCallers + c + 19);
  }
}

TEST(WorkPoolTest, AJobInsideAJobFinishes) {
  std::atomic<int> total{0};
  // Inner callers work through their own items, so they needn't wait for a free pool thread.
  ForEachParallel(8, [&](std::size_t) { ForEachParallel(8, [&](std::size_t) { total.fetch_add(1); }); });
  EXPECT_EQ(total.load(), 64);
}

}  // namespace
}  // namespace vesko::server::indexer
