/*
 * Counts the values of a roaring bitmap that lie below a given x, for queries that never go down
 * between resets. The cursor only moves forward: before_ sums the containers already passed, and
 * counted_ the part of the current one before pos_. Each query thus continues from the last
 * instead of starting over.
 */
#include "drux/v17/rank_cursor.h"

#include <bit>

#include <roaring/containers/containers.h>

namespace drux::v17 {

// Keeps a pointer into the bitmap, which must stay alive and unchanged until the next Reset.
void RankCursor::Reset(const roaring_bitmap_t* bitmap) {
  ra_ = &bitmap->high_low_container;
  before_ = 0;
  Enter(0);
}

// An index one past the last container is allowed and leaves container_ null.
void RankCursor::Enter(std::int32_t index) {
  index_ = index;
  pos_ = 0;
  counted_ = 0;
  container_ = nullptr;
  array_ = nullptr;
  array_size_ = 0;
  if (index < ra_->size) {
    type_ = ra_->typecodes[index];
    // A container shared by copy-on-write is wrapped; unwrapping also sets type_ to the inner
    // type, which the switches rely on.
    container_ = container_unwrap_shared(ra_->containers[index], &type_);
    key_ = ra_->keys[index];
    if (type_ == ARRAY_CONTAINER_TYPE_CODE) {
      const auto* a = static_cast<const array_container_t*>(container_);
      array_ = a->array;
      array_size_ = a->cardinality;
    }
  }
}

std::uint64_t RankCursor::ContainerCardinality() const {
  switch (type_) {
    case ARRAY_CONTAINER_TYPE_CODE:
      return static_cast<std::uint64_t>(static_cast<const array_container_t*>(container_)->cardinality);
    case BITSET_CONTAINER_TYPE_CODE: {
      const auto* b = static_cast<const bitset_container_t*>(container_);
      if (b->cardinality >= 0) return static_cast<std::uint64_t>(b->cardinality);
      // Not known after some lazy operations: count it.
      std::uint64_t n = 0;
      for (std::int32_t w = 0; w < BITSET_CONTAINER_SIZE_IN_WORDS; ++w) n += std::popcount(b->array[w]);
      return n;
    }
    case RUN_CONTAINER_TYPE_CODE: {
      const auto* r = static_cast<const run_container_t*>(container_);
      std::uint64_t n = 0;
      // A run stores its length less one: value 10 with length 4 is 10 to 14, five values.
      for (std::int32_t i = 0; i < r->n_runs; ++i) n += std::uint64_t{r->runs[i].length} + 1;
      return n;
    }
    default:
      return 0;
  }
}

std::uint64_t RankCursor::BelowElsewhere(std::uint32_t x) {
  const auto high = static_cast<std::uint16_t>(x >> 16);
  const auto low = static_cast<std::uint16_t>(x & 0xFFFF);
  while (index_ < ra_->size && ra_->keys[index_] < high) {
    before_ += ContainerCardinality();
    Enter(index_ + 1);
  }
  // With no container for `high`, the ones passed are the whole answer.
  if (index_ >= ra_->size || ra_->keys[index_] > high) return before_;
  switch (type_) {
    case ARRAY_CONTAINER_TYPE_CODE:
      return before_ + static_cast<std::uint64_t>(ArrayBelow(low));
    case BITSET_CONTAINER_TYPE_CODE: {
      const auto* b = static_cast<const bitset_container_t*>(container_);
      const std::int32_t word = low >> 6;
      for (; pos_ < word; ++pos_) counted_ += static_cast<std::uint32_t>(std::popcount(b->array[pos_]));
      const unsigned bits = low & 63;
      // The word holding `low` is counted afresh and kept out of counted_, since a later query may
      // fall in it again. For low = 70 that is word 1 with six bits, the values 64 to 69.
      const std::uint64_t partial = bits == 0 ? 0 : std::popcount(b->array[word] & ((std::uint64_t{1} << bits) - 1));
      return before_ + counted_ + partial;
    }
    case RUN_CONTAINER_TYPE_CODE: {
      // A run holds value .. value + length.
      const auto* r = static_cast<const run_container_t*>(container_);
      for (; pos_ < r->n_runs && std::uint32_t{r->runs[pos_].value} + r->runs[pos_].length < low; ++pos_) {
        counted_ += std::uint32_t{r->runs[pos_].length} + 1;
      }
      // For the run 10 to 14, low = 12 stays on it and adds 2; low = 15 passes it and adds 5 to
      // counted_.
      const std::uint32_t partial =
          pos_ < r->n_runs && r->runs[pos_].value < low ? std::uint32_t{low} - r->runs[pos_].value : 0;
      return before_ + counted_ + partial;
    }
    default:
      return before_;
  }
}

}  // namespace drux::v17
