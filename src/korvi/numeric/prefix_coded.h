// Prefix-coded 64-bit integers: the order-preserving byte form under which
// numbers and date-times are indexed and sorted.
//
// A term for integer v at shift s (0..63) is one byte 0x20+s followed by the
// value u = (v with its sign bit flipped) >> s in 7-bit groups, most
// significant first, each in the low bits of one byte. Among terms of one
// shift, byte order is signed numeric order; terms of different shifts differ
// in their first byte and never interleave.
#ifndef KORVI_NUMERIC_PREFIX_CODED_H_
#define KORVI_NUMERIC_PREFIX_CODED_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvi::numeric {

// "invalid prefix coded value"
extern const vesko::Error ErrInvalidPrefixCoded;

inline constexpr unsigned kShiftStartInt64 = 0x20;
inline constexpr std::size_t kMaxPrefixCodedLength = 11;

// Length in bytes of a term at `shift` (at most 63): 11 at shift 0, 2 at 63.
constexpr std::size_t PrefixCodedLength(unsigned shift) { return (63 - shift) / 7 + 2; }

// Writes the term of `value` at `shift` (at most 63, unchecked) to `out`,
// which has room for PrefixCodedLength(shift) bytes; returns that length.
// This is the allocation-free core that every other form uses.
inline std::size_t EncodePrefixCodedUnchecked(std::int64_t value, unsigned shift, char* out) {
  const std::size_t n = PrefixCodedLength(shift);
  out[0] = static_cast<char>(kShiftStartInt64 + shift);
  std::uint64_t u = (static_cast<std::uint64_t>(value) ^ 0x8000000000000000ULL) >> shift;
  for (std::size_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<char>(u & 0x7f);
    u >>= 7;
  }
  return n;
}

// One prefix-coded term. The bytes are held inline (at most 11), so making a
// term never allocates; callers that collect many terms copy bytes() into
// their own buffer.
class PrefixCoded {
 public:
  PrefixCoded() = default;

  std::string_view bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_; }

  // The shift of this term, or ErrInvalidPrefixCoded.
  vesko::Result<unsigned> Shift() const;
  // The integer this term stands for (low `shift` bits zero).
  vesko::Result<std::int64_t> Int64() const;

  void AppendTo(std::string& out) const { out.append(data_, size_); }

  friend bool operator==(const PrefixCoded& a, const PrefixCoded& b) { return a.bytes() == b.bytes(); }
  friend auto operator<=>(const PrefixCoded& a, const PrefixCoded& b) { return a.bytes() <=> b.bytes(); }

 private:
  friend vesko::Result<PrefixCoded> NewPrefixCodedInt64(std::int64_t value, unsigned shift);
  friend PrefixCoded MustNewPrefixCodedInt64(std::int64_t value, unsigned shift);

  char data_[kMaxPrefixCodedLength] = {};
  std::uint8_t size_ = 0;
};

// The term of `value` at `shift`; "cannot shift %d, must be between 0 and 63"
// for a shift above 63.
vesko::Result<PrefixCoded> NewPrefixCodedInt64(std::int64_t value, unsigned shift);
// As NewPrefixCodedInt64 for a constant shift; an out-of-range shift is a
// programming error and aborts.
PrefixCoded MustNewPrefixCodedInt64(std::int64_t value, unsigned shift);

// Writes the term into the front of `out` and returns the number of bytes
// written; `out` must hold PrefixCodedLength(shift) bytes. Fails on a shift
// above 63 or a short buffer, writing nothing.
vesko::Result<std::size_t> EncodePrefixCodedInt64(std::int64_t value, unsigned shift, char* out, std::size_t out_len);
// Appends the term to `out` (one buffer shared by many terms).
vesko::Status AppendPrefixCodedInt64(std::string& out, std::int64_t value, unsigned shift);

// Decoding of any byte string that claims to be a prefix-coded term. Shifts
// 0 to 62 are accepted; an empty term, a first byte below 0x20 or a shift of
// 63 or more fail with ErrInvalidPrefixCoded.
vesko::Result<unsigned> PrefixCodedShift(std::string_view term);
vesko::Result<std::int64_t> PrefixCodedInt64(std::string_view term);

// Whether `term` looks like a prefix-coded term: not empty, first byte in
// 0x20..0x5F and the exact length for that shift. Returns (valid, shift).
std::pair<bool, unsigned> ValidPrefixCodedTermBytes(std::string_view term);

// Order-preserving mapping of doubles onto signed integers: negative values
// get their 63 low bits flipped, so the signed order of the results is the
// numeric order of the floats (-0.0 just below +0.0). Self-inverse.
inline std::int64_t Float64ToInt64(double f) {
  std::int64_t i;
  std::memcpy(&i, &f, sizeof i);
  if (i < 0) i ^= 0x7FFFFFFFFFFFFFFFLL;
  return i;
}
inline double Int64ToFloat64(std::int64_t i) {
  if (i < 0) i ^= 0x7FFFFFFFFFFFFFFFLL;
  double f;
  std::memcpy(&f, &i, sizeof f);
  return f;
}

// Morton interleaving: bits of a (taken as 32 bits) to even positions, bits
// of b to odd positions.
std::uint64_t Interleave(std::uint64_t a, std::uint64_t b);
// The even bits of v gathered into the low 32 bits; odd bits via v >> 1.
std::uint64_t Deinterleave(std::uint64_t v);

}  // namespace korvi::numeric

#endif  // KORVI_NUMERIC_PREFIX_CODED_H_
