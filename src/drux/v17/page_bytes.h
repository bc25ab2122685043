// Memory for the large buffers of a segment build.
//
// A build writes megabytes of fresh memory per segment: the segment itself,
// its doc values, the scratch of its postings. Fresh memory faults in one
// 4 KiB page at a time, and on a virtual machine each fault costs more than
// writing the page. Buffers of a huge page or more are therefore mappings of
// their own, aligned to and advised for huge pages, so that one fault brings
// in 2 MiB; without huge pages they work as well, in small pages.
#ifndef DRUX_V17_PAGE_BYTES_H_
#define DRUX_V17_PAGE_BYTES_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace drux::v17 {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Maps `bytes` (a multiple of kHugePage) of zeroed memory at an address
// aligned to kHugePage, advised for huge pages. Throws std::bad_alloc.
void* MapHugePages(std::size_t bytes);

// A growable run of bytes for large output, appended to like a string. Up
// to a huge page it lives on the heap; beyond, in a mapping of its own (see
// above), which grows by moving its pages rather than copying them. A
// mapping let go of is kept for the next output that needs one, with its
// pages already in, within a small bound.
class PageBytes {
 public:
  PageBytes() = default;
  PageBytes(PageBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)) {}
  PageBytes& operator=(PageBytes&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      cap_ = std::exchange(other.cap_, 0);
    }
    return *this;
  }
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;
  ~PageBytes() { Release(); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  operator std::string_view() const { return {data_, size_}; }  // NOLINT: used as bytes everywhere

  // Room for `n` bytes in all, kept.
  void reserve(std::size_t n) {
    if (n > cap_) Reallocate(n);
  }
  void clear() { size_ = 0; }
  void append(std::string_view bytes) {
    if (bytes.size() > cap_ - size_) Grow(size_ + bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

 private:
  static bool Mapped(std::size_t cap) { return cap >= kHugePage; }
  void Grow(std::size_t need);
  void Reallocate(std::size_t cap);
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;  // a mapping's length when at least kHugePage
};

// Scratch room for bytes that are written before they are read, such as a
// compressor's output: unlike a string's resize, making room does not fill
// it, and the contents are not kept when the room grows.
class ScratchChars {
 public:
  char* Room(std::size_t n) {
    if (n > cap_) {
      data_.reset(new char[n]);
      cap_ = n;
    }
    return data_.get();
  }
  void Release() {
    data_.reset();
    cap_ = 0;
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
};

}  // namespace drux::v17

#endif  // DRUX_V17_PAGE_BYTES_H_
