/*
 * Checks a budget of 10 units from the caller's side, through immediate takes, timed takes and
 * cancellation. Units come back when a share is released, overwritten or destroyed. Threads
 * started with std::async play the waiting callers.
 */
#include "base/budget.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vesko {
namespace {

using std::chrono::milliseconds;

TEST(Budget, SharesNeverHoldMoreThanTheCapacityTogether) {
  Budget b(10);
  struct Case {
    std::size_t take;
    bool taken;
  };
  std::vector<Budget::Share> held;
  // 4 and 6 fill the 10 units, so 1 is refused. A take of 0 yields a share of zero units, which
  // counts as not taken here.
  for (const Case& c : std::vector<Case>{{4, true}, {6, true}, {1, false}, {0, false}}) {
    Budget::Share s = b.TryTake(c.take);
    EXPECT_EQ(s.units() > 0, c.taken) << c.take;
    held.push_back(std::move(s));
  }
  EXPECT_EQ(b.held(), 10u);
  held[0].Release();
  EXPECT_EQ(b.held(), 6u);
  Budget::Share grown = b.TryTake(2);
  // 6 held, 2 taken and 2 grown make 10, so one more unit cannot fit.
  EXPECT_TRUE(b.TryGrow(grown, 2));
  EXPECT_FALSE(b.TryGrow(grown, 1)) << "full again";
  EXPECT_EQ(grown.units(), 4u);
  held.clear();
  grown = Budget::Share();
  EXPECT_EQ(b.held(), 0u) << "every share gave its units back";
}

TEST(Budget, TakeWaitsInOrderAndGivesUpAfterItsWait) {
  Budget b(10, 1);
  auto first = b.Take(8, milliseconds(0), CancelToken());
  ASSERT_TRUE(first);
  // Past the wait: refused.
  auto late = b.Take(5, milliseconds(50), CancelToken());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrBudgetExhausted));
  // A waiter gets its room when the first share goes; a second waiter past
  // the waiting bound is refused at once.
  auto waiter = std::async(std::launch::async, [&] { return b.Take(5, std::chrono::seconds(60), CancelToken()); });
  // With 8 held a take of 1 would fit, so both probes failing shows that the waiter is queued. A
  // probe that succeeds gives its unit back at once, because its share is a temporary.
  while (b.TryTake(1).units() > 0 || b.Take(1, milliseconds(0), CancelToken()).has_value()) {
    // until the waiter queues, nobody may pass it
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto refused = b.Take(1, std::chrono::seconds(60), CancelToken());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBudgetExhausted));
  *first = Budget::Share();
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->units(), 5u);
}

TEST(Budget, ALargeRequestRunsAloneAndACancelledOneLeaves) {
  Budget b(10);
  auto alone = b.Take(25, milliseconds(0), CancelToken());
  ASSERT_TRUE(alone) << "more than the capacity runs when nothing else is held";
  CancelSource cancel;
  auto waiting = std::async(std::launch::async, [&] { return b.Take(1, std::chrono::seconds(60), cancel.token()); });
  cancel.Cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // The cancel may land before or after Take starts waiting; the error must differ from exhaustion
  // either way.
  EXPECT_FALSE(r.error().Is(ErrBudgetExhausted));
  *alone = Budget::Share();
  EXPECT_EQ(b.held(), 0u);
}

}  // namespace
}  // namespace vesko
