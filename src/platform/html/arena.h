// Memory for parsing and for document trees; not part of the package's
// interface.
//
// A large page needs tens of megabytes for the parser's own tree and then for
// ours, and having the kernel map fresh pages for all of it on every parse
// took longer than the parse. Memory past the first small block is therefore
// taken in chunks from a process-wide cache, to which chunks go back when a
// parse ends or a document goes: the next parse writes to pages that are
// already mapped. A few chunks stay resident; the others are handed back
// lazily (the kernel takes their pages when it needs memory, and until then
// they are reused as they are), and past a limit they are unmapped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesko::platform::html::internal {

// The size of the cached chunks.
inline constexpr std::size_t kChunkBytes = std::size_t{2} << 20;

// Bump allocation; everything goes at once when the arena is reset or
// destroyed. Not thread-safe.
class Arena {
 public:
  // The first block holds about `first_bytes` (held by the arena itself up
  // to a chunk's size, so that small documents take no chunk).
  explicit Arena(std::size_t first_bytes);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { Reset(); }

  // Null when no memory is left.
  void* allocate(std::size_t size, std::size_t align) {
    const std::size_t pad = static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(next_)) & (align - 1);
    if (pad + size > static_cast<std::size_t>(end_ - next_)) return Grow(size, align);
    char* p = next_ + pad;
    next_ = p + size;
    return p;
  }

  // Frees every block and gives the chunks back.
  void Reset();

 private:
  struct Block;
  void* Grow(std::size_t size, std::size_t align);

  std::size_t first_bytes_;
  std::size_t owned_bytes_ = 0;  // of the blocks not taken from the cache
  Block* blocks_ = nullptr;      // the newest first
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace vesko::platform::html::internal
