#include "platform/html/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace vesko::platform::html::internal {

namespace {

// Chunks kept resident, and bytes kept at all, between parses.
constexpr std::size_t kArenaHotChunks = 8;
constexpr std::size_t kArenaCachedBytes = std::size_t{128} << 20;

struct ArenaCachedBlock {
  void* base;
  std::size_t bytes;
};

struct ArenaChunkCache {
  std::mutex mu;
  std::vector<void*> hot;               // single chunks, resident
  std::vector<ArenaCachedBlock> lazy;   // handed back to the kernel lazily
  std::size_t lazy_bytes = 0;
};

ArenaChunkCache& ChunkCache() {
  static auto* cache = new ArenaChunkCache;  // never destroyed: used until exit
  return *cache;
}

void* MapChunk(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

// A block of `bytes` (a multiple of kChunkBytes): a cached one of that size,
// or a new mapping.
void* TakeChunk(std::size_t bytes) {
  {
    ArenaChunkCache& c = ChunkCache();
    std::lock_guard lock(c.mu);
    if (bytes == kChunkBytes && !c.hot.empty()) {
      void* p = c.hot.back();
      c.hot.pop_back();
      return p;
    }
    for (std::size_t i = c.lazy.size(); i-- > 0;) {
      if (c.lazy[i].bytes != bytes) continue;
      void* p = c.lazy[i].base;
      c.lazy[i] = c.lazy.back();
      c.lazy.pop_back();
      c.lazy_bytes -= bytes;
      return p;
    }
  }
  return MapChunk(bytes);
}

void GiveChunk(void* p, std::size_t bytes) {
  ArenaChunkCache& c = ChunkCache();
  bool keep = false;
  {
    std::lock_guard lock(c.mu);
    if (bytes == kChunkBytes && c.hot.size() < kArenaHotChunks) {
      c.hot.push_back(p);
      return;
    }
    if (c.lazy_bytes + bytes <= kArenaCachedBytes - kArenaHotChunks * kChunkBytes) {
      c.lazy_bytes += bytes;  // its place is held while the pages go
      keep = true;
    }
  }
  if (keep) {
#ifdef MADV_FREE
    bool lazy = madvise(p, bytes, MADV_FREE) == 0;
#else
    bool lazy = false;
#endif
    if (!lazy) lazy = madvise(p, bytes, MADV_DONTNEED) == 0;
    std::lock_guard lock(c.mu);
    if (lazy) {
      c.lazy.push_back(ArenaCachedBlock{p, bytes});
      return;
    }
    c.lazy_bytes -= bytes;
  }
  munmap(p, bytes);
}

}  // namespace

struct Arena::Block {
  Block* next;
  std::size_t bytes;
  bool chunk;  // taken from the cache (or mapped for one large block)
};

Arena::Arena(std::size_t first_bytes) : first_bytes_(std::max<std::size_t>(first_bytes, 256)) {}

void* Arena::Grow(std::size_t size, std::size_t align) {
  const std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (size > (std::size_t{1} << 40)) return nullptr;
  const std::size_t needed = header + size + align;
  if (needed > kChunkBytes / 4) {
    // A large block of its own: the current block stays in use.
    const std::size_t bytes = (needed + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
    void* mem = TakeChunk(bytes);
    if (mem == nullptr) return nullptr;
    Block* b = new (mem) Block{nullptr, bytes, true};
    if (blocks_ == nullptr) {
      blocks_ = b;
    } else {
      b->next = blocks_->next;
      blocks_->next = b;
    }
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(mem) + header;
    return reinterpret_cast<void*>((at + align - 1) & ~(std::uintptr_t{align} - 1));
  }
  // Own blocks double in size up to a chunk; past that, chunks.
  std::size_t want = owned_bytes_ == 0 ? first_bytes_ : 2 * owned_bytes_;
  want = std::max(want, needed);
  void* mem = nullptr;
  bool chunk = false;
  if (want < kChunkBytes) {
    mem = std::malloc(want);
    if (mem != nullptr) owned_bytes_ += want;
  } else {
    want = (needed + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
    mem = TakeChunk(want);
    chunk = true;
  }
  if (mem == nullptr) return nullptr;
  Block* b = new (mem) Block{blocks_, want, chunk};
  blocks_ = b;
  next_ = static_cast<char*>(mem) + header;
  end_ = static_cast<char*>(mem) + want;
  return allocate(size, align);
}

void Arena::Reset() {
  while (blocks_ != nullptr) {
    Block* b = blocks_;
    blocks_ = b->next;
    if (b->chunk) {
      GiveChunk(b, b->bytes);
    } else {
      std::free(b);
    }
  }
  owned_bytes_ = 0;
  next_ = end_ = nullptr;
}

}  // namespace vesko::platform::html::internal
