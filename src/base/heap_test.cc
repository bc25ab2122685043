#include "base/heap.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesko {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(HeapTest, ReleaseAtMostEveryRunsOncePerWindowAcrossThreads) {
  // The first call runs whatever the window; a second within it does not.
  EXPECT_TRUE(ReleaseFreeHeapMemoryAtMostEvery(hours(1)));
  EXPECT_FALSE(ReleaseFreeHeapMemoryAtMostEvery(hours(1)));
  // A call with no window runs and opens a new one for the others: of
  // many threads asking within an hour of it, none trims again.
  EXPECT_TRUE(ReleaseFreeHeapMemoryAtMostEvery(milliseconds(0)));
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ran += ReleaseFreeHeapMemoryAtMostEvery(hours(1)) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 0);
  LimitHeapArenas();  // harmless when called again, or under a sanitizer's allocator
  ReleaseFreeHeapMemory();
}

// A process's first trim, from many threads at once. When another allocator
// serves malloc (the sanitizers', or one preloaded), the C library's own heap
// is set up by that first trim, and its set-up must not run in two threads.
// Each round is a new process (this program again, running only the child's
// part), so that its trims are the first.
TEST(HeapTest, FirstReleaseFromManyThreadsAtOnce) {
  if (std::getenv("VESKO_HEAP_FIRST_TRIM") != nullptr) {
    constexpr int kThreads = 16;
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        ReleaseFreeHeapMemory();
      });
    }
    for (auto& t : threads) t.join();
    return;
  }
  std::vector<std::string> env_s = {"VESKO_HEAP_FIRST_TRIM=1", "ASAN_OPTIONS=detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
    env_s.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=HeapTest.FirstReleaseFromManyThreadsAtOnce";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;  // the child's own test report
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
    if (spawned != 0) posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
  }
  posix_spawn_file_actions_destroy(&quiet);
}

// Every registered release runs, each once per call however often it was
// registered.
std::atomic<int> first_releases{0};
std::atomic<int> second_releases{0};
void ReleaseFirst() { ++first_releases; }
void ReleaseSecond() { ++second_releases; }

TEST(HeapTest, ReusableMemoryReleasesRunOncePerCall) {
  AddReusableMemoryRelease(&ReleaseFirst);
  AddReusableMemoryRelease(&ReleaseSecond);
  AddReusableMemoryRelease(&ReleaseFirst);
  ReleaseReusableMemory();
  EXPECT_EQ(first_releases.load(), 1);
  EXPECT_EQ(second_releases.load(), 1);
  ReleaseReusableMemory();
  EXPECT_EQ(first_releases.load(), 2);
  EXPECT_EQ(second_releases.load(), 2);
}

}  // namespace
}  // namespace vesko
