/*
 * Tests cancellation through sources and tokens: spread down the tree, deadlines, waking a blocked
 * thread, and callbacks. Timed checks use wide margins, so a slow machine should not fail them.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesko {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, DefaultTokenNeverCancels) {
  CancelToken t;
  EXPECT_FALSE(t.Done());
  EXPECT_FALSE(t.Err().has_value());
  EXPECT_FALSE(t.Deadline().has_value());
  EXPECT_FALSE(t.WaitFor(1ms));
}

TEST(Cancel, CancelPropagatesToChildrenNotParents) {
  CancelSource root;
  CancelSource child(root.token());
  CancelSource grandchild(child.token());
  CancelSource sibling(root.token());

  child.Cancel();
  EXPECT_TRUE(child.token().Done());
  EXPECT_TRUE(grandchild.token().Done());
  // The reason passes through two links: root's child hands its own on to the grandchild.
  EXPECT_TRUE(grandchild.token().Err()->Is(ErrCanceled));
  EXPECT_FALSE(root.token().Done());
  EXPECT_FALSE(sibling.token().Done());

  root.Cancel(Error::Wrap("shutting down", ErrCanceled));
  EXPECT_TRUE(sibling.token().Done());
  EXPECT_EQ(sibling.token().Err()->text(), "shutting down: context canceled");
  // The first reason stays.
  child.Cancel(Error("later"));
  EXPECT_EQ(child.token().Err()->text(), "context canceled");
}

TEST(Cancel, ChildOfCancelledParentStartsCancelled) {
  CancelSource root;
  root.Cancel();
  // The link to the parent is made after the cancel, so the constructor itself has to pick it up.
  CancelSource child(root.token());
  EXPECT_TRUE(child.token().Done());
}

TEST(Cancel, DeadlinesAndInheritance) {
  CancelSource root;
  auto timed = CancelSource::WithTimeout(root.token(), 20ms);
  // One hour is asked for, but the parent's 20 ms deadline is the earlier one and is kept.
  CancelSource later(timed.token(), std::chrono::steady_clock::now() + 1h);
  EXPECT_EQ(later.token().Deadline(), timed.token().Deadline()) << "a child never outlives its parent's deadline";
  // Not done before its deadline (a stalled machine may already be past it).
  const bool done_early = timed.token().Done();
  EXPECT_TRUE(!done_early || std::chrono::steady_clock::now() >= *timed.token().Deadline());
  // Nothing calls Cancel here, so only the inherited deadline can end this wait before 60 s.
  EXPECT_TRUE(later.token().WaitFor(60s));
  EXPECT_TRUE(timed.token().Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(later.token().Err()->text(), "context deadline exceeded");
  EXPECT_FALSE(root.token().Done());
}

TEST(Cancel, WaitWakesOnCancelFromAnotherThread) {
  CancelSource src;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    src.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(src.token().WaitFor(10s));
  // 5 s lies well between the cancel at about 10 ms and the 10 s limit, so passing means the
  // cancel woke the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Cancel, CallbacksRunOnceAndUnregister) {
  CancelSource src;
  std::atomic<int> ran{0};
  auto kept = src.token().OnCancel([&] { ran.fetch_add(1); });
  {
    // Unregistered at the closing brace; had it stayed, the count would include its 100.
    auto dropped = src.token().OnCancel([&] { ran.fetch_add(100); });
  }
  src.Cancel();
  src.Cancel();
  EXPECT_EQ(ran.load(), 1);
  // Registering on a cancelled token runs at once.
  auto late = src.token().OnCancel([&] { ran.fetch_add(10); });
  // 1 from the kept callback plus 10 from the late one.
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
}  // namespace vesko
