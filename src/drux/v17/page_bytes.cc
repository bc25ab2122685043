#include "drux/v17/page_bytes.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace drux::v17 {
namespace {

// Mappings that segment outputs let go of, kept for the next ones. A batch
// writes its segment into megabytes of fresh memory, and the pages of the
// last one's are free again by the time the next is built: taking them over
// saves faulting in new ones. The pages are handed back to the kernel to
// reclaim whenever it needs them (MADV_FREE), so keeping them holds no
// memory that the system wants; until then they stay mapped and cost no
// fault when written again.
constexpr std::size_t kMaxSpareMappings = 2;
constexpr std::size_t kMaxSpareBytes = std::size_t{64} << 20;

struct SpareMappings {
  std::mutex mu;
  std::vector<std::pair<void*, std::size_t>> maps;
  std::size_t bytes = 0;
};

SpareMappings& Spares() {
  // Never destroyed: outputs may be let go of while the process exits.
  static auto* spares = new SpareMappings();
  return *spares;
}

// The largest spare mapping, or none.
std::pair<void*, std::size_t> TakeSpare() {
  SpareMappings& s = Spares();
  std::lock_guard lock(s.mu);
  if (s.maps.empty()) return {nullptr, 0};
  auto largest = std::max_element(s.maps.begin(), s.maps.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto taken = *largest;
  s.maps.erase(largest);
  s.bytes -= taken.second;
  return taken;
}

// Keeps `data` (`len` bytes, mapped by MapHugePages) as a spare, or unmaps it.
void GiveBack(void* data, std::size_t len) {
  SpareMappings& s = Spares();
  {
    std::lock_guard lock(s.mu);
    if (s.maps.size() < kMaxSpareMappings && s.bytes + len <= kMaxSpareBytes) {
      ::madvise(data, len, MADV_FREE);
      s.maps.emplace_back(data, len);
      s.bytes += len;
      return;
    }
  }
  ::munmap(data, len);
}

}  // namespace

void* MapHugePages(std::size_t bytes) {
  // An aligned range: map one huge page more and trim both ends.
  void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = start + bytes + kHugePage - (aligned + bytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* data = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the mapping works as well.
  ::madvise(data, bytes, MADV_HUGEPAGE);
  return data;
}

void PageBytes::Grow(std::size_t need) { Reallocate(std::max({need, cap_ * 2, std::size_t{4096}})); }

void PageBytes::Reallocate(std::size_t want) {
  if (!Mapped(want)) {
    char* fresh = static_cast<char*>(::operator new(want));
    const std::size_t size = size_;
    if (size > 0) std::memcpy(fresh, data_, size);
    Release();
    data_ = fresh;
    size_ = size;
    cap_ = want;
    return;
  }
  std::size_t len = (want + kHugePage - 1) / kHugePage * kHugePage;
  if (!Mapped(cap_)) {
    // A first mapping: a spare one, if there is one, with its pages; a
    // spare that is too small still brings its pages to the front of the
    // new one.
    auto [spare, spare_len] = TakeSpare();
    void* target = nullptr;
    if (spare != nullptr && spare_len >= len) {
      target = spare;
      len = spare_len;
    } else {
      target = MapHugePages(len);
      if (spare != nullptr &&
          ::mremap(spare, spare_len, spare_len, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
        ::munmap(spare, spare_len);
      }
    }
    const std::size_t size = size_;
    if (size > 0) std::memcpy(target, data_, size);
    Release();
    data_ = static_cast<char*>(target);
    size_ = size;
    cap_ = len;
    return;
  }
  void* target = MapHugePages(len);
  {
    // The pages written so far move into the new range; nothing is copied.
    void* moved = ::mremap(data_, cap_, len, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved != MAP_FAILED) {
      data_ = static_cast<char*>(moved);
      cap_ = len;
      return;
    }
  }
  if (size_ > 0) std::memcpy(target, data_, size_);
  const std::size_t size = size_;
  Release();
  data_ = static_cast<char*>(target);
  size_ = size;
  cap_ = len;
}

void PageBytes::Release() {
  if (data_ != nullptr) {
    if (Mapped(cap_)) {
      GiveBack(data_, cap_);
    } else {
      ::operator delete(data_);
    }
  }
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

}  // namespace drux::v17
