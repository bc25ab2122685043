#include "korvi/alias/search_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace korvi {
namespace {

// Which threads ran the members of one fan-out of `n`, once all have run.
std::set<std::thread::id> ThreadsOfFanOut(std::size_t n) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<std::size_t> done{0};
  FanOut(n, [&](std::size_t) {
    {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    }
    done.fetch_add(1);
  });
  while (done.load() < n) std::this_thread::yield();
  return seen;
}

TEST(SearchPoolTest, PointLookupsRunTheirMembersOnTheCallingThread) {
  const std::set<std::thread::id> self{std::this_thread::get_id()};
  {
    InlineFanOut point_lookup;
    EXPECT_EQ(ThreadsOfFanOut(8), self);
    {
      InlineFanOut nested;
      EXPECT_EQ(ThreadsOfFanOut(3), self);
    }
    EXPECT_EQ(ThreadsOfFanOut(3), self);  // the outer one still holds
  }
  // Without one, every member but the last runs on a pool thread.
  const std::set<std::thread::id> pooled = ThreadsOfFanOut(8);
  EXPECT_GT(pooled.size(), 1u);
  EXPECT_TRUE(pooled.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace korvi
