// Counting a bitmap's values below a bound that only grows.
//
// A narrowed walk (a conjunction's shared documents, or postings less the
// deleted ones) lands on a term's documents with gaps; to find a document's
// frequency and norm the reader must know how many stored postings it passed
// over. A rank from the start of the bitmap costs the whole prefix every
// time, and reading the values one by one costs every value passed. This
// cursor counts container by container: whole containers by their
// cardinality, arrays by a search from where the last count ended, bitsets
// by counting the bits of the words in between, runs by their lengths.
#ifndef DRUX_V17_RANK_CURSOR_H_
#define DRUX_V17_RANK_CURSOR_H_

#include <cstdint>

#include <roaring/roaring.h>

namespace drux::v17 {

class RankCursor {
 public:
  // Starts over on `bitmap`, which must outlive the counting and not change.
  void Reset(const roaring_bitmap_t* bitmap);
  // The number of values below `x`. Each `x` must be at least the one before
  // it since Reset.
  std::uint64_t Below(std::uint32_t x) {
    // Most bounds fall in the array the cursor is in.
    if (array_ != nullptr && (x >> 16) == key_) return before_ + static_cast<std::uint64_t>(ArrayBelow(x & 0xFFFF));
    return BelowElsewhere(x);
  }

 private:
  void Enter(std::int32_t index);
  std::uint64_t BelowElsewhere(std::uint32_t x);
  std::uint64_t ContainerCardinality() const;
  // Moves pos_ to the first of array_'s values at or above `low`. Bounds
  // usually move by a few values: it gallops from the last index, then
  // searches the last stride.
  std::int32_t ArrayBelow(std::uint32_t low) {
    const std::uint16_t* v = array_;
    const std::int32_t n = array_size_;
    if (pos_ < n && v[pos_] < low) {
      std::int32_t below = pos_;  // v[below] < low
      std::int32_t step = 1;
      std::int32_t probe = pos_ + 1;
      while (probe < n && v[probe] < low) {
        below = probe;
        step <<= 1;
        probe = pos_ + step;
      }
      if (probe > n) probe = n;
      while (below + 1 < probe) {
        const std::int32_t mid = below + (probe - below) / 2;
        if (v[mid] < low) {
          below = mid;
        } else {
          probe = mid;
        }
      }
      pos_ = probe;
    }
    return pos_;
  }

  const roaring_array_t* ra_ = nullptr;
  std::int32_t index_ = 0;   // the container the cursor is in
  std::uint64_t before_ = 0;  // values of the containers before it
  // Inside the container: an array's index, a bitset's word or a run's
  // number, and (bitsets and runs) the values before that word or run.
  const void* container_ = nullptr;
  std::uint8_t type_ = 0;
  std::uint32_t key_ = 0;
  // The values when the container is an array, else null.
  const std::uint16_t* array_ = nullptr;
  std::int32_t array_size_ = 0;
  std::int32_t pos_ = 0;
  std::uint32_t counted_ = 0;
};

}  // namespace drux::v17

#endif  // DRUX_V17_RANK_CURSOR_H_
