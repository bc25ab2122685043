/*
 * Exercises the pattern cache through its public calls, telling a kept pattern from a recompiled
 * one by comparing the pointers handed out. Each test builds its own cache, some with tiny
 * capacities or state limits so that a few short patterns reach the edge. The last two drive one
 * cache from several threads.
 */
#include "tormel/regexp/cache.h"

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tormel::regexp {
namespace {

TEST(RegexpCache, ReturnsTheSameCompiledPattern) {
  RegexpCache cache(2);
  auto a1 = cache.Get("a.*");
  auto a2 = cache.Get("a.*");
  ASSERT_TRUE(a1.has_value());
  ASSERT_TRUE(a2.has_value());
  EXPECT_EQ(a1->get(), a2->get());
  EXPECT_EQ((*a1)->prefix_start, "a");
  EXPECT_TRUE((*a1)->automaton.MatchesRegex("abc"));
}

TEST(RegexpCache, DropsLeastRecentlyUsed) {
  RegexpCache cache(2);
  auto a = *cache.Get("a");
  auto b = *cache.Get("b");
  ASSERT_TRUE(cache.Get("a").has_value());  // a is now the most recent
  ASSERT_TRUE(cache.Get("c").has_value());  // drops b
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("a")->get(), a.get());
  // The old b is still held here, so its address cannot be reused and a different pointer proves a
  // new compilation.
  EXPECT_NE(cache.Get("b")->get(), b.get());
  EXPECT_TRUE(b->automaton.MatchesRegex("b"));  // still usable by its holder
}

TEST(RegexpCache, CapacityChangesAndZeroKeepsNone) {
  RegexpCache cache(3);
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(cache.Get(p).has_value());
  auto c = *cache.Get("c");
  // c was fetched last, so a and b are dropped.
  cache.SetCapacity(1);  // the most recently used stays
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Capacity(), 1u);
  EXPECT_EQ(cache.Get("c")->get(), c.get());
  cache.SetCapacity(0);
  EXPECT_EQ(cache.Size(), 0u);
  auto d1 = cache.Get("d");
  auto d2 = cache.Get("d");
  ASSERT_TRUE(d1.has_value() && d2.has_value());
  EXPECT_NE(d1->get(), d2->get());  // compiled each time, kept never
  EXPECT_TRUE((*d2)->automaton.MatchesRegex("d"));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(RegexpCache, FailuresAreNotKept) {
  RegexpCache cache;
  vesko::CancelSource src;
  // Canceled before the lookup, so the automaton build stops at the first state it takes up.
  src.Cancel();
  const vesko::CancelToken token = src.token();
  auto canceled = cache.Get("x+", &token);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(vesko::ErrCanceled));
  EXPECT_TRUE(cache.Get("x+").has_value());
  auto bad = cache.Get("a(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(cache.Get("a*?").error().Is(ErrNoLazy));
  // Only the second lookup of x+ succeeded, so it is the single pattern kept.
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(RegexpCache, LargeAutomataAreNotKept) {
  // Up to four patterns of at most 8 states each. The chain for ab needs 4 (dead, start, after a,
  // after ab); the 16 letters below need 18.
  RegexpCache cache(4, 8);
  auto small = cache.Get("ab");
  ASSERT_TRUE(small.has_value());
  ASSERT_LE((*small)->automaton.NumStates(), 8u);
  const std::string large_expr = "abcdefghijklmnop";
  auto large = cache.Get(large_expr);
  ASSERT_TRUE(large.has_value());
  ASSERT_GT((*large)->automaton.NumStates(), 8u);
  EXPECT_TRUE((*large)->automaton.MatchesRegex(large_expr));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_NE(cache.Get(large_expr)->get(), large->get());  // compiled afresh
  EXPECT_EQ(cache.Get("ab")->get(), small->get());
}

TEST(RegexpCache, ConcurrentUse) {
  RegexpCache cache(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 50; ++i) {
        // Seven patterns compete for four slots, so entries are evicted while other threads look
        // them up. For t = 3 and i = 5 the pattern is w1.*.
        const std::string expr = "w" + std::to_string((i + t) % 7) + ".*";
        auto r = cache.Get(expr);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE((*r)->automaton.MatchesRegex(expr.substr(0, 2) + "zz"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.Size(), 4u);
}

// Callers that ask for one new pattern at the same moment (the indexes of
// one search) share one compilation.
TEST(RegexpCache, SimultaneousCallersShareOneCompilation) {
  RegexpCache cache(4);
  const std::string expr = "(?i).*zebra[a-z]*crossing.*";
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<const ParsedRegexp>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Released together so that the lookups overlap; a thread that comes late finds the kept
      // pattern instead, and the count stays at one either way.
      start.arrive_and_wait();
      auto r = cache.Get(expr);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // Each thread writes only its own element, and the joins come before the reads, so no lock
      // is needed.
      got[t] = *r;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Compilations(), 1u);
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g.get(), got[0].get());
  }
  EXPECT_TRUE(got[0]->automaton.MatchesRegex("Big ZebrasCrossing!"));
}

}  // namespace
}  // namespace tormel::regexp
