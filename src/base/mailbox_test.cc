/*
 * Drives Mailbox from real threads in its unbounded, bounded and hand-over forms. Producers are
 * joined before the box is closed wherever nothing may be lost, because Close makes a waiting Push
 * fail. Results are read after the joins, which also make the threads' writes visible.
 */
#include "base/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace vesko {
namespace {

using namespace std::chrono_literals;

TEST(Mailbox, ManyProducersOneConsumerLoseNothing) {
  // Room for 16 against 16000 items keeps the producers running into a full box.
  Mailbox<int> box(16);
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // p * kEach + i is unique over 0 to 15999, so each value serves as its own index into seen.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(box.Push(p * kEach + i));
    });
  }
  std::vector<int> seen(kProducers * kEach, 0);
  std::thread consumer([&] {
    while (auto v = box.Pop()) ++seen[static_cast<std::size_t>(*v)];
  });
  for (auto& t : producers) t.join();
  // Ends the consumer's loop: Pop drains what is left and then returns nullopt. Without it the
  // join below would wait forever.
  box.Close();
  consumer.join();
  for (int c : seen) ASSERT_EQ(c, 1);
}

TEST(Mailbox, CloseDrainsThenEnds) {
  // A move-only item type, so the test compiles only if the box moves items all the way through.
  Mailbox<std::unique_ptr<int>> box;
  ASSERT_TRUE(box.Push(std::make_unique<int>(1)));
  ASSERT_TRUE(box.Push(std::make_unique<int>(2)));
  box.Close();
  EXPECT_FALSE(box.Push(std::make_unique<int>(3)));
  EXPECT_EQ(**box.Pop(), 1);
  EXPECT_EQ(**box.Pop(), 2);
  EXPECT_FALSE(box.Pop().has_value());
}

TEST(Mailbox, BoundedPushBlocksUntilRoom) {
  Mailbox<int> box(1);
  ASSERT_TRUE(box.Push(1));
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    box.Push(2);
    pushed = true;
  });
  // If the thread is slow to start, the flag is still false, so the sleep can hide a fault but
  // cannot cause a false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(box.Pop().value(), 1);
  t.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(box.Pop().value(), 2);
}

TEST(Mailbox, HandOverWaitsForTaker) {
  Mailbox<int> box(0);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_TRUE(box.Push(7));
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load()) << "a hand-over completes only when taken";
  EXPECT_EQ(box.Pop().value(), 7);
  t.join();
  EXPECT_TRUE(returned.load());
}

TEST(Mailbox, HandOverUntakenOnCloseIsNotDelivered) {
  Mailbox<int> box(0);
  std::atomic<int> result{-1};
  std::thread t([&] { result = box.Push(7) ? 1 : 0; });
  // Both orders end in 0: a Push already waiting withdraws its item on Close, and one that comes
  // later is refused at once.
  std::this_thread::sleep_for(10ms);
  box.Close();
  t.join();
  EXPECT_EQ(result.load(), 0);
  // A closed box still hands out queued items, so a 7 left behind would show up here.
  EXPECT_FALSE(box.Pop().has_value());
}

TEST(Mailbox, CancelAndDeadlinesStopWaiting) {
  Mailbox<int> box(1);
  CancelSource src;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    src.Cancel();
  });
  EXPECT_FALSE(box.Pop(src.token()).has_value());
  t.join();

  auto timed = CancelSource::WithTimeout({}, 10ms);
  EXPECT_FALSE(box.Pop(timed.token()).has_value());

  EXPECT_FALSE(box.PopUntil(std::chrono::steady_clock::now() + 5ms).has_value());
  ASSERT_TRUE(box.Push(1));
  CancelSource cancelled;
  cancelled.Cancel();
  // The box must be full for this: Push looks for room before it looks at the token, so with room
  // free even a cancelled token would let the item in.
  EXPECT_FALSE(box.Push(2, cancelled.token())) << "full box, cancelled push";
  EXPECT_EQ(box.PopUntil(std::chrono::steady_clock::now() + 1s).value(), 1);
}

// Producers and consumers of every kind at once: plain consumers, ones
// that give up after a moment and come back, and ones whose token is
// cancelled now and then. Each wake-up goes to one waiter of its kind, so a
// waiter that leaves must never strand an item or a place of room: every
// item arrives exactly once and every push returns (a stranded one would
// hang the test).
TEST(Mailbox, EveryKindOfWaiterTogetherLoseNothing) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}, Mailbox<int>::kUnbounded}) {
    SCOPED_TRACE(capacity);
    Mailbox<int> box(capacity);
    constexpr int kProducers = 6, kEach = 400;
    // Three consumers count at once, hence atomics.
    std::vector<std::atomic<int>> seen(kProducers * kEach);
    std::atomic<int> delivered{0};
    auto note = [&](int v) {
      seen[static_cast<std::size_t>(v)].fetch_add(1);
      delivered.fetch_add(1);
    };
    std::vector<std::thread> consumers;
    consumers.emplace_back([&] {
      while (auto v = box.Pop()) note(*v);
    });
    consumers.emplace_back([&] {
      // Closed alone is not enough to stop, since items queued before Close still have to be
      // drained.
      while (!box.closed() || box.size() > 0) {
        if (auto v = box.PopUntil(std::chrono::steady_clock::now() + 50us)) note(*v);
      }
    });
    consumers.emplace_back([&] {
      for (int round = 0; !box.closed() || box.size() > 0; ++round) {
        CancelSource src;
        // Even rounds pop with a token cancelled beforehand, which yields an item only if one is
        // already queued, and then with a 20us timeout. Odd rounds wait until an item or Close
        // arrives.
        if (round % 2 == 0) src.Cancel();
        if (auto v = box.Pop(src.token())) note(*v);
        if (round % 2 != 0) continue;
        auto timed = CancelSource::WithTimeout({}, 20us);
        if (auto v = box.Pop(timed.token())) note(*v);
      }
    });
    std::vector<std::thread> producers;
    std::atomic<int> refused{0};
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          if (!box.Push(p * kEach + i)) refused.fetch_add(1);
        }
      });
    }
    for (auto& t : producers) t.join();
    box.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(delivered.load(), kProducers * kEach);
    for (auto& c : seen) ASSERT_EQ(c.load(), 1);
  }
}

}  // namespace
}  // namespace vesko
