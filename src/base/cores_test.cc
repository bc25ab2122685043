#include "base/cores.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace vesko {
namespace {

// The count follows the affinity of the process, which a thread of its own
// narrows here and then restores.
TEST(UsableCoresTest, FollowsTheCPUAffinity) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const unsigned all = UsableCores();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&before)));
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCores(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(UsableCores(), all);
}

}  // namespace
}  // namespace vesko
