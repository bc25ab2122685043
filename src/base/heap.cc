#include "base/heap.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/cores.h"

namespace vesko {

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  // The C library sets up its heap on first use. When another allocator
  // serves malloc (the sanitizers', or one preloaded), that first use can be
  // a trim, and the set-up is not safe against a second trim at the same
  // time (a thread met half-initialised bins and crashed): the first trim
  // runs alone, the others wait for it.
  static std::once_flag first;
  bool ran = false;
  std::call_once(first, [&] {
    ::malloc_trim(0);
    ran = true;
  });
  if (!ran) ::malloc_trim(0);
#endif
}

bool ReleaseFreeHeapMemoryAtMostEvery(std::chrono::milliseconds every) {
  // Far enough in the past that the first call always runs.
  static std::atomic<std::int64_t> last{INT64_MIN / 2};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t seen = last.load(std::memory_order_relaxed);
  if (now - seen < every.count()) return false;
  // One thread trims; the others go on.
  if (!last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return false;
  ReleaseFreeHeapMemory();
  return true;
}

namespace {

std::mutex releases_mu;
std::vector<void (*)()>& Releases() {
  static auto* releases = new std::vector<void (*)()>();  // lives for the whole process
  return *releases;
}

}  // namespace

void AddReusableMemoryRelease(void (*release)()) {
  std::lock_guard lock(releases_mu);
  auto& releases = Releases();
  if (std::find(releases.begin(), releases.end(), release) == releases.end()) releases.push_back(release);
}

void ReleaseReusableMemory() {
  std::vector<void (*)()> releases;
  {
    std::lock_guard lock(releases_mu);
    releases = Releases();
  }
  for (void (*release)() : releases) release();
  ReleaseFreeHeapMemory();
}

void LimitHeapArenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const unsigned cores = UsableCores();
  ::mallopt(M_ARENA_MAX, cores <= 2 ? 2 : 4);
#endif
}

}  // namespace vesko
