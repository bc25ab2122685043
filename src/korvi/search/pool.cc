#include "korvi/search/pool.h"

#include <algorithm>

#include "korvi/size/size.h"

namespace korvi::search {

namespace {
constexpr std::size_t kMinBlock = 16;
}  // namespace

DocumentMatchPool::DocumentMatchPool(std::size_t size, std::size_t sort_size)
    : TooSmall([](DocumentMatchPool& pool) { return pool.Allocate(); }), sort_size_(sort_size) {
  if (size == 0) return;
  blocks_.push_back(std::make_unique<DocumentMatch[]>(size));
  block_cap_ = size;
  block_used_ = size;
  allocated_ = size;
  DocumentMatch* block = blocks_.back().get();
  // Pushed in reverse so that Get hands them out in block order. Their sort
  // room is made when they are first handed out: a search with few hits
  // uses few of them.
  for (std::size_t i = size; i-- > 0;) {
    block[i].free_ = true;
    block[i].next_free_ = free_head_;
    free_head_ = &block[i];
  }
  free_count_ = size;
}

DocumentMatch* DocumentMatchPool::Allocate() {
  if (block_used_ == block_cap_) {
    const std::size_t cap = std::max(kMinBlock, allocated_ / 2);
    blocks_.push_back(std::make_unique<DocumentMatch[]>(cap));
    block_cap_ = cap;
    block_used_ = 0;
  }
  DocumentMatch* hit = &blocks_.back()[block_used_++];
  ++allocated_;
  return hit;
}

DocumentMatch* DocumentMatchPool::Get() {
  DocumentMatch* hit = free_head_;
  if (hit != nullptr) {
    free_head_ = hit->next_free_;
    hit->next_free_ = nullptr;
    --free_count_;
  } else {
    hit = TooSmall(*this);
    if (hit == nullptr) return nullptr;
  }
  hit->free_ = false;
  if (hit->Sort.capacity() < sort_size_) hit->Sort.reserve(sort_size_);
  return hit;
}

void DocumentMatchPool::Put(DocumentMatch* hit) {
  if (hit == nullptr || hit->free_) return;
  hit->Reset();
  hit->free_ = true;
  hit->next_free_ = free_head_;
  free_head_ = hit;
  ++free_count_;
}

std::size_t DocumentMatchPool::Size() const {
  std::size_t n = sizeof(DocumentMatchPool) + size::SizeOfPtr;
  for (const DocumentMatch* h = free_head_; h != nullptr; h = h->next_free_) n += h->Size();
  return n;
}

}  // namespace korvi::search
