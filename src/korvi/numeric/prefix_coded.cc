/*
 * Turns signed 64-bit integers into terms whose byte order is numeric order, reads them back, and
 * packs two 32-bit numbers into one by alternating their bits. The encoders share the header's
 * unchecked core and differ in where the bytes go and how a bad shift is reported. They test the
 * shift first, since 63 - shift is unsigned and would wrap in the length formula. Decoding takes
 * the shift from the first byte and the value from the rest.
 */
#include "korvi/numeric/prefix_coded.h"

#include <cstdlib>

#include <fmt/format.h>

namespace korvi::numeric {

using vesko::Error;
using vesko::Result;
using vesko::Status;

const Error ErrInvalidPrefixCoded = Error::Sentinel("invalid prefix coded value");

namespace {

Error ShiftError(unsigned shift) { return Error(fmt::format("cannot shift {}, must be between 0 and 63", shift)); }

}  // namespace

Result<PrefixCoded> NewPrefixCodedInt64(std::int64_t value, unsigned shift) {
  if (shift > 63) return vesko::Fail(ShiftError(shift));
  PrefixCoded p;
  p.size_ = static_cast<std::uint8_t>(EncodePrefixCodedUnchecked(value, shift, p.data_));
  return p;
}

PrefixCoded MustNewPrefixCodedInt64(std::int64_t value, unsigned shift) {
  if (shift > 63) {
    fmt::print(stderr, "korvi: {}\n", ShiftError(shift).text());
    std::abort();
  }
  PrefixCoded p;
  p.size_ = static_cast<std::uint8_t>(EncodePrefixCodedUnchecked(value, shift, p.data_));
  return p;
}

Result<std::size_t> EncodePrefixCodedInt64(std::int64_t value, unsigned shift, char* out, std::size_t out_len) {
  if (shift > 63) return vesko::Fail(ShiftError(shift));
  if (out_len < PrefixCodedLength(shift)) {
    return vesko::Fail(fmt::format("prefix coded term needs {} bytes, buffer has {}", PrefixCodedLength(shift), out_len));
  }
  return EncodePrefixCodedUnchecked(value, shift, out);
}

Status AppendPrefixCodedInt64(std::string& out, std::int64_t value, unsigned shift) {
  if (shift > 63) return vesko::Fail(ShiftError(shift));
  const std::size_t at = out.size();
  // Growing comes after the shift test, so a failure leaves the buffer as it was, and before
  // data() is taken, since resize may move the bytes.
  out.resize(at + PrefixCodedLength(shift));
  EncodePrefixCodedUnchecked(value, shift, out.data() + at);
  return vesko::Ok();
}

Result<unsigned> PrefixCodedShift(std::string_view term) {
  if (term.empty()) return vesko::Fail(ErrInvalidPrefixCoded);
  // The first byte minus 0x20, taken as an 8-bit value: bytes below 0x20
  // wrap around to large shifts and are refused with them.
  const auto shift = static_cast<std::uint8_t>(static_cast<std::uint8_t>(term[0]) - kShiftStartInt64);
  // Shift 63 (first byte 0x5F) is refused here, although the encoders write it and
  // ValidPrefixCodedTermBytes accepts it.
  if (shift > 62) return vesko::Fail(ErrInvalidPrefixCoded);
  return shift;
}

Result<std::int64_t> PrefixCodedInt64(std::string_view term) {
  VESKO_ASSIGN_OR_RETURN(const unsigned shift, PrefixCodedShift(term));
  std::uint64_t u = 0;
  for (std::size_t i = 1; i < term.size(); ++i) {
    u = (u << 7) | static_cast<std::uint8_t>(term[i]);
  }
  // Undoes the encoder's steps in reverse. For the bytes 0x5C 0x08 the shift is 60 and u is 8; 8
  // << 60 is the sign bit alone, and flipping it gives 0.
  return static_cast<std::int64_t>((u << shift) ^ 0x8000000000000000ULL);
}

Result<unsigned> PrefixCoded::Shift() const { return PrefixCodedShift(bytes()); }
Result<std::int64_t> PrefixCoded::Int64() const { return PrefixCodedInt64(bytes()); }

std::pair<bool, unsigned> ValidPrefixCodedTermBytes(std::string_view term) {
  if (term.empty()) return {false, 0};
  const auto first = static_cast<std::uint8_t>(term[0]);
  if (first < kShiftStartInt64 || first > kShiftStartInt64 + 63) return {false, 0};
  const unsigned shift = first - kShiftStartInt64;
  if (term.size() != PrefixCodedLength(shift)) return {false, 0};
  return {true, shift};
}

// The steps in spread halve the block size until a zero bit follows each data bit, so 3 becomes 5.
// Interleave(3, 3) is then 5 | 10 = 15.
std::uint64_t Interleave(std::uint64_t a, std::uint64_t b) {
  auto spread = [](std::uint64_t x) {
    x &= 0xFFFFFFFFULL;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x << 2)) & 0x3333333333333333ULL;
    x = (x | (x << 1)) & 0x5555555555555555ULL;
    return x;
  };
  return spread(a) | (spread(b) << 1);
}

std::uint64_t Deinterleave(std::uint64_t v) {
  // The odd bits must go first or they would mix into the folds. For 15 this leaves 5, and (5 ^ 2)
  // & 3 = 3.
  v &= 0x5555555555555555ULL;
  v = (v ^ (v >> 1)) & 0x3333333333333333ULL;
  v = (v ^ (v >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v ^ (v >> 4)) & 0x00FF00FF00FF00FFULL;
  v = (v ^ (v >> 8)) & 0x0000FFFF0000FFFFULL;
  v = (v ^ (v >> 16)) & 0x00000000FFFFFFFFULL;
  return v;
}

}  // namespace korvi::numeric
