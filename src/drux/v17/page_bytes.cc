#include "drux/v17/page_bytes.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace drux::v17 {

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
  const std::size_t len = (want + kHugePage - 1) / kHugePage * kHugePage;
  void* target = MapHugePages(len);
  if (Mapped(cap_)) {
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
      ::munmap(data_, cap_);
    } else {
      ::operator delete(data_);
    }
  }
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

}  // namespace drux::v17
