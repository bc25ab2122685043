// Sets of 64-bit numbers as roaring bitmaps: an ordered map from the upper 32
// bits of the values to a 32-bit roaring bitmap of their lower halves, with
// the portable byte form that segment files keep them in (a little-endian
// 64-bit bucket count, then per bucket in ascending order its little-endian
// 32-bit upper half and the portable form of its 32-bit bitmap).
//
// Reading trusts nothing of the bytes: counts are checked against the bytes
// left, every 32-bit bitmap is decoded by the bounded decoder and then
// walked once to make sure its containers hold strictly ascending values
// that add up to the count they claim.
#ifndef DRUX_COMMON_BITMAP64_H_
#define DRUX_COMMON_BITMAP64_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <roaring/roaring.hh>

#include "base/error.h"

namespace drux::common {

class Bitmap64 {
 public:
  using Buckets = std::map<std::uint32_t, ::Roaring>;

  void Add(std::uint64_t v) { buckets_[static_cast<std::uint32_t>(v >> 32)].add(static_cast<std::uint32_t>(v)); }
  bool Contains(std::uint64_t v) const;
  std::uint64_t Cardinality() const;
  bool IsEmpty() const { return buckets_.empty(); }
  // Drops every value; the map's nodes go too (the buckets of one thesaurus
  // term are few).
  void Clear() { buckets_.clear(); }
  const Buckets& buckets() const { return buckets_; }

  // Bytes of the portable form.
  std::size_t SerializedSize() const;
  // Appends the portable form to `out`.
  void AppendTo(std::string& out) const;
  // Replaces the contents with the set that `bytes` hold, which must be
  // exactly one portable form. On failure the set is left empty and the
  // error says what was wrong with the bytes.
  vesko::Status ReadFrom(std::string_view bytes);

  // Memory estimate in bytes.
  std::size_t SizeInMemory() const;

  // Walks the values in ascending order. Valid while the set is unchanged.
  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(const Bitmap64* set) { Reset(set); }
    void Reset(const Bitmap64* set);
    bool HasNext() const { return has_; }
    // The next value without moving on; HasNext must be true.
    std::uint64_t Peek() const { return (std::uint64_t{bucket_->first} << 32) | it_.current_value; }
    std::uint64_t Next();

   private:
    // Moves to the first value of the current or a later bucket.
    void Settle();
    const Bitmap64* set_ = nullptr;
    Buckets::const_iterator bucket_;
    roaring_uint32_iterator_t it_{};
    bool has_ = false;
  };

 private:
  Buckets buckets_;
};

}  // namespace drux::common

#endif  // DRUX_COMMON_BITMAP64_H_
