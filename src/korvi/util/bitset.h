// A fixed-size bit set whose bits in an exclusion set can never be set.
//
// The geo-shape queries make one per segment over its document numbers, with
// the segment's deleted documents as the exclusion set. One task fills and
// reads a set; it holds no lock.
#ifndef KORVI_UTIL_BITSET_H_
#define KORVI_UTIL_BITSET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/function_ref.h"

// CRoaring's C++ bitmap (declared in the global namespace).
class Roaring;

namespace korvi::util {

class Bitset {
 public:
  // numBits / 64 + 1 zero words (one spare word when numBits is a multiple
  // of 64). `exclude` may be null.
  Bitset(std::size_t numBits, std::shared_ptr<const ::Roaring> exclude);

  // Sets bit i unless the exclusion set holds i.
  void Add(std::uint64_t i);
  void Remove(std::uint64_t i) { data_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
  bool Contains(std::uint64_t i) const { return (data_[i >> 6] >> (i & 63)) & 1; }
  // Flips every meaningful bit (those below numBits) and clears the excluded
  // ones: the result holds the meaningful, non-excluded bits that were clear.
  void Invert();
  // Calls `visitor` for every set bit in ascending order.
  void Iterate(vesko::FunctionRef<void(std::uint64_t)> visitor) const;
  std::size_t Count() const;
  void Clear();

  std::size_t num_bits() const { return num_bits_; }
  const std::vector<std::uint64_t>& words() const { return data_; }

 private:
  std::vector<std::uint64_t> data_;
  std::size_t num_bits_;
  std::shared_ptr<const ::Roaring> exclude_;
};

// NewBitset, under the name the geo code uses.
inline Bitset NewBitset(std::size_t numBits, std::shared_ptr<const ::Roaring> exclude) {
  return Bitset(numBits, std::move(exclude));
}

}  // namespace korvi::util

#endif  // KORVI_UTIL_BITSET_H_
