// Lowering ranges of Unicode scalar values to sequences of UTF-8 byte
// ranges, so that automata over characters can walk byte-labelled
// dictionaries.
#ifndef TORMEL_UTF8_UTF8_H_
#define TORMEL_UTF8_UTF8_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace tormel::utf8 {

// Characters as edit distances count them. A valid sequence is its scalar
// value; each byte that does not begin one (a stray continuation byte, a
// byte that never occurs in UTF-8, the lead of a sequence cut short, overlong
// or out of range) is one character of its own, InvalidByteChar(b), equal
// to no scalar value and to no other byte. The fuzzy automaton over a term
// dictionary and the direct distance of two terms both read text this way,
// so that they agree on terms that are not UTF-8.
inline constexpr char32_t InvalidByteChar(unsigned char b) { return 0x110000 + b; }
inline constexpr bool IsInvalidByteChar(char32_t c) { return c >= 0x110000 && c <= 0x1100FF; }
// The character at `*pos` by that rule, advancing `*pos` past it.
inline char32_t NextEditChar(std::string_view s, std::size_t* pos) {
  char32_t cp;
  const std::size_t n = vesko::DecodeUTF8(s, *pos, &cp);
  if (n == 0) return InvalidByteChar(static_cast<unsigned char>(s[(*pos)++]));
  *pos += n;
  return cp;
}

// An inclusive range of byte values.
struct Range {
  std::uint8_t start = 0;
  std::uint8_t end = 0;

  bool Matches(std::uint8_t b) const { return start <= b && b <= end; }
  bool operator==(const Range&) const = default;
};

// 1 to 4 byte ranges; matches a UTF-8 encoding of exactly its own length
// whose i-th byte lies in the i-th range. A value type: making one
// allocates nothing.
class Sequence {
 public:
  Sequence() = default;

  int size() const { return size_; }
  const Range& operator[](int i) const { return ranges_[static_cast<std::size_t>(i)]; }
  std::span<const Range> ranges() const { return {ranges_.data(), static_cast<std::size_t>(size_)}; }
  void Append(Range r) { ranges_[static_cast<std::size_t>(size_++)] = r; }

  bool Matches(std::span<const std::uint8_t> bytes) const;
  bool operator==(const Sequence& o) const;

 private:
  std::array<Range, 4> ranges_{};
  int size_ = 0;
};

// An inclusive range of scalar values; empty when end < start.
struct ScalarRange {
  std::int32_t start = 0;
  std::int32_t end = 0;
  bool operator==(const ScalarRange&) const = default;
};

// The value Pop gives for an empty stack.
inline constexpr ScalarRange kNoRange{0xFFFF, 0};

// Last in, first out.
class RangeStack {
 public:
  void Push(ScalarRange r) { items_.push_back(r); }
  ScalarRange Pop() {
    if (items_.empty()) return kNoRange;
    const ScalarRange r = items_.back();
    items_.pop_back();
    return r;
  }
  void Clear() { items_.clear(); }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<ScalarRange> items_;
};

// Pairs two encodings byte by byte into a sequence. Encodings of different
// lengths fail with "byte slices must be the same length"; lengths other
// than 2, 3 and 4 with "invalid encoded byte length".
vesko::Result<Sequence> SequenceFromEncodedRange(std::span<const std::uint8_t> start,
                                                 std::span<const std::uint8_t> end);

// Splits [start, end] into byte-range sequences in ascending order of the
// values they cover: the encoding of every scalar value in the range
// matches exactly one sequence, that of every other value none; the
// surrogates U+D800..U+DFFF are never covered. `sequences` and `stack` are
// storage that the caller keeps across calls: both are emptied first and
// `stack` is left empty. An empty range gives no sequences. Values are
// clamped to 0..0x10FFFF.
vesko::Status NewSequencesPrealloc(std::int32_t start, std::int32_t end, std::vector<Sequence>* sequences,
                                   RangeStack* stack);

// Convenience form with fresh storage.
vesko::Result<std::vector<Sequence>> NewSequences(std::int32_t start, std::int32_t end);

}  // namespace tormel::utf8

#endif  // TORMEL_UTF8_UTF8_H_
