// The per-search hit pool: an owning arena of hits with an intrusive free
// list, so that steady-state searching allocates nothing per hit.
#ifndef KORVI_SEARCH_POOL_H_
#define KORVI_SEARCH_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "korvi/search/document_match.h"

namespace korvi::search {

class DocumentMatchPool {
 public:
  // Called by Get when no hit is free; returns the hit to hand out. The
  // default is Allocate. A replacement must return a hit that outlives the
  // pool (normally one from Allocate).
  using TooSmallFn = std::function<DocumentMatch*(DocumentMatchPool&)>;

  // Room for `size` hits made up front (each built when first handed
  // out); every hit handed out has room for `sort_size` sort values.
  DocumentMatchPool(std::size_t size, std::size_t sort_size);
  DocumentMatchPool(const DocumentMatchPool&) = delete;
  DocumentMatchPool& operator=(const DocumentMatchPool&) = delete;

  // The most recently freed hit, or TooSmall's when none is free.
  DocumentMatch* Get();
  // Resets the hit and makes it free. Null and hits already free are ignored.
  void Put(DocumentMatch* hit);

  // A new hit from the arena, owned by the pool.
  DocumentMatch* Allocate();

  TooSmallFn TooSmall;

  std::size_t FreeCount() const { return free_count_ + unbuilt_; }
  // Hits the arena has made so far.
  std::size_t AllocatedCount() const { return allocated_; }
  // Estimated memory of the pool and its free hits.
  std::size_t Size() const;

 private:
  // Room for hits, built in place when first handed out: a search with few
  // hits builds (and later destroys) few of them.
  struct Block {
    DocumentMatch* hits = nullptr;
    std::size_t built = 0;
    explicit Block(std::size_t cap);
    Block(Block&& o) noexcept : hits(o.hits), built(o.built) { o.hits = nullptr; }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block& operator=(Block&&) = delete;
    ~Block();
  };
  // The next hit built in the last block's room.
  DocumentMatch* BuildNext();

  std::vector<Block> blocks_;
  std::size_t block_cap_ = 0;  // room in the last block
  // Hits of the size made up front that are not built yet: free, handed out
  // after the freed ones.
  std::size_t unbuilt_ = 0;
  std::size_t allocated_ = 0;
  std::size_t sort_size_ = 0;
  DocumentMatch* free_head_ = nullptr;
  std::size_t free_count_ = 0;
};

}  // namespace korvi::search

#endif  // KORVI_SEARCH_POOL_H_
