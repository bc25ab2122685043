// Internal document numbers.
//
// Every index type numbers its documents with 8 big-endian bytes, so byte
// order equals numeric order. In memory an id is that number as a uint64_t,
// plus an "empty" state that cursors use to report their end; conversion to
// bytes happens only where ids are written or read as bytes.
#ifndef KORVI_INDEX_API_INTERNAL_ID_H_
#define KORVI_INDEX_API_INTERNAL_ID_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvi {

class IndexInternalID {
 public:
  // The empty id.
  constexpr IndexInternalID() = default;
  constexpr explicit IndexInternalID(std::uint64_t value) : value_(value), present_(true) {}

  constexpr bool empty() const { return !present_; }
  // The document number; 0 for the empty id.
  constexpr std::uint64_t Value() const { return value_; }
  constexpr void SetValue(std::uint64_t value) {
    value_ = value;
    present_ = true;
  }
  constexpr void Reset() {
    value_ = 0;
    present_ = false;
  }

  // Byte-wise order of the 8-byte forms; the empty id (no bytes) sorts first.
  constexpr int Compare(const IndexInternalID& other) const {
    if (present_ != other.present_) return present_ ? 1 : -1;
    if (value_ == other.value_) return 0;
    return value_ < other.value_ ? -1 : 1;
  }
  constexpr bool Equals(const IndexInternalID& other) const { return Compare(other) == 0; }
  friend constexpr bool operator==(const IndexInternalID& a, const IndexInternalID& b) { return a.Equals(b); }
  friend constexpr std::strong_ordering operator<=>(const IndexInternalID& a, const IndexInternalID& b) {
    const int c = a.Compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

  // The 8 big-endian bytes (all zero for the empty id).
  std::array<char, 8> ToBytes() const;
  void AppendTo(std::string& out) const;
  // Reads an id from exactly 8 big-endian bytes; an empty input is the empty
  // id; any other length fails.
  static vesko::Result<IndexInternalID> FromBytes(std::string_view bytes);

 private:
  std::uint64_t value_ = 0;
  bool present_ = false;
};

// The number of a document in a nested-document hierarchy.
class AncestorID {
 public:
  constexpr AncestorID() = default;
  constexpr explicit AncestorID(std::uint64_t value) : value_(value) {}

  constexpr std::uint64_t value() const { return value_; }
  constexpr int Compare(AncestorID other) const { return value_ < other.value_ ? -1 : value_ > other.value_ ? 1 : 0; }
  constexpr bool Equals(AncestorID other) const { return value_ == other.value_; }
  // The number plus n: turns a segment-local number into a global one.
  constexpr AncestorID Add(std::uint64_t n) const { return AncestorID(value_ + n); }
  constexpr IndexInternalID ToIndexInternalID() const { return IndexInternalID(value_); }

  friend constexpr bool operator==(AncestorID a, AncestorID b) = default;
  friend constexpr auto operator<=>(AncestorID a, AncestorID b) = default;

 private:
  std::uint64_t value_ = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_INTERNAL_ID_H_
