/*
 * Hands out search hits from blocks of raw memory and takes them back for reuse. Get tries the
 * free list first, then the unbuilt room of the first block, and only then TooSmall, which by
 * default adds to the arena. Blocks own the hits, so the free list merely links them and a hit's
 * address stays fixed when the block vector grows.
 */
#include "korvi/search/pool.h"

#include <algorithm>
#include <new>

#include "base/size.h"

namespace korvi::search {

namespace {
constexpr std::size_t kMinBlock = 16;
}  // namespace

DocumentMatchPool::Block::Block(std::size_t cap)
    : hits(static_cast<DocumentMatch*>(::operator new(cap * sizeof(DocumentMatch)))) {}

DocumentMatchPool::Block::~Block() {
  // A moved-from block holds null and owns nothing.
  if (hits == nullptr) return;
  for (std::size_t i = 0; i < built; ++i) hits[i].~DocumentMatch();
  ::operator delete(hits);
}

DocumentMatchPool::DocumentMatchPool(std::size_t size, std::size_t sort_size)
    : TooSmall([](DocumentMatchPool& pool) { return pool.Allocate(); }), sort_size_(sort_size) {
  if (size == 0) return;
  blocks_.emplace_back(size);
  block_cap_ = size;
  allocated_ = size;
  unbuilt_ = size;
}

DocumentMatch* DocumentMatchPool::BuildNext() {
  Block& b = blocks_.back();
  DocumentMatch* hit = new (&b.hits[b.built]) DocumentMatch();
  // Counted only after construction succeeds, since the destructor destroys exactly the first
  // `built` hits.
  ++b.built;
  return hit;
}

DocumentMatch* DocumentMatchPool::Allocate() {
  if (blocks_.empty() || blocks_.back().built == block_cap_) {
    // With 10 hits made up front, the next blocks hold 16, 16 and 21 (half of 42).
    const std::size_t cap = std::max(kMinBlock, allocated_ / 2);
    blocks_.emplace_back(cap);
    block_cap_ = cap;
  } else if (unbuilt_ > 0) {
    // Asked for while hits made up front are left: the next of those,
    // already counted.
    --unbuilt_;
    return BuildNext();
  }
  ++allocated_;
  return BuildNext();
}

DocumentMatch* DocumentMatchPool::Get() {
  DocumentMatch* hit = free_head_;
  if (hit != nullptr) {
    free_head_ = hit->next_free_;
    hit->next_free_ = nullptr;
    --free_count_;
  } else if (unbuilt_ > 0) {
    --unbuilt_;
    hit = BuildNext();
  } else {
    hit = TooSmall(*this);
    if (hit == nullptr) return nullptr;
  }
  hit->free_ = false;
  if (hit->Sort.capacity() < sort_size_) hit->Sort.reserve(sort_size_);
  return hit;
}

void DocumentMatchPool::Put(DocumentMatch* hit) {
  // Linking a free hit a second time would corrupt the list.
  if (hit == nullptr || hit->free_) return;
  hit->Reset();
  hit->free_ = true;
  hit->next_free_ = free_head_;
  free_head_ = hit;
  ++free_count_;
}

std::size_t DocumentMatchPool::Size() const {
  std::size_t n = sizeof(DocumentMatchPool) + vesko::size::SizeOfPtr;
  for (const DocumentMatch* h = free_head_; h != nullptr; h = h->next_free_) n += h->Size();
  n += unbuilt_ * sizeof(DocumentMatch);
  return n;
}

}  // namespace korvi::search
