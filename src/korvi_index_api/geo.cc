/*
 * Keeps one reusable buffer per doubling of the minimum size and picks one by walking sizes and
 * buffers in step.
 */
#include "korvi_index_api/geo.h"

namespace korvi {

GeoBufferPool::GeoBufferPool(std::size_t max_size, std::size_t min_size) : max_size_(0), min_size_(min_size) {
  // Zero doubled stays zero, so the loop below would never end.
  if (min_size == 0) return;
  for (std::size_t size = min_size; size <= max_size; size *= 2) {
    buffers_.emplace_back();
    max_size_ = size;
    if (size > max_size / 2) break;  // the next doubling would pass the maximum
  }
}

std::string& GeoBufferPool::Get(std::size_t size) {
  std::size_t slot_size = min_size_;
  for (std::string& b : buffers_) {
    if (size <= slot_size) {
      b.clear();
      if (b.capacity() < slot_size) b.reserve(slot_size);
      return b;
    }
    slot_size *= 2;
  }
  // All requests beyond the largest class share this buffer, so each one empties the last.
  oversize_.clear();
  oversize_.reserve(size);
  return oversize_;
}

}  // namespace korvi
