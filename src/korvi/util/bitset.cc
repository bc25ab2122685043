/*
 * Packs bits into 64-bit words, bit i sitting in word i / 64 at position i % 64. Add consults the
 * exclusion set before writing and Invert strips it afterwards. Iterate and Count read the words
 * as they stand, so they rely on Invert zeroing whatever it flips past num_bits_.
 */
#include "korvi/util/bitset.h"

#include <bit>

#include <roaring/roaring.hh>

namespace korvi::util {

Bitset::Bitset(std::size_t numBits, std::shared_ptr<const ::Roaring> exclude)
    : data_(numBits / 64 + 1, 0), num_bits_(numBits), exclude_(std::move(exclude)) {}

void Bitset::Add(std::uint64_t i) {
  // The bitmap holds 32-bit values; without the range test, 2^32 + 1 would be narrowed and looked
  // up as 1.
  if (exclude_ && i <= UINT32_MAX && exclude_->contains(static_cast<std::uint32_t>(i))) return;
  data_[i >> 6] |= std::uint64_t{1} << (i & 63);
}

void Bitset::Invert() {
  for (auto& w : data_) w = ~w;
  const std::size_t last = num_bits_ >> 6;
  const unsigned low = num_bits_ & 63;
  if (last < data_.size()) {
    // With 70 bits, last is 1 and low is 6, so the mask is 0x3F. Zero is split off because
    // shifting a 64-bit value by 64 is undefined.
    data_[last] &= low == 0 ? 0 : (~std::uint64_t{0} >> (64 - low));
    for (std::size_t w = last + 1; w < data_.size(); ++w) data_[w] = 0;
  }
  if (exclude_) {
    const std::uint64_t limit = static_cast<std::uint64_t>(data_.size()) * 64;
    for (std::uint32_t bit : *exclude_) {
      // The bitmap iterates in ascending order, so the first value past the words ends the loop.
      if (bit >= limit) break;
      data_[bit >> 6] &= ~(std::uint64_t{1} << (bit & 63));
    }
  }
}

void Bitset::Iterate(vesko::FunctionRef<void(std::uint64_t)> visitor) const {
  for (std::size_t w = 0; w < data_.size(); ++w) {
    std::uint64_t word = data_[w];
    while (word != 0) {
      const int bit = std::countr_zero(word);
      visitor(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(bit));
      // Drops the lowest set bit, as 0b1100 becomes 0b1000.
      word &= word - 1;
    }
  }
}

std::size_t Bitset::Count() const {
  std::size_t n = 0;
  for (std::uint64_t w : data_) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

void Bitset::Clear() {
  for (auto& w : data_) w = 0;
}

}  // namespace korvi::util
