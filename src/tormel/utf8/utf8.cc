/*
 * Turns a range of scalar values into UTF-8 byte-range sequences by cutting it until the encodings
 * of both ends can be paired byte by byte. The loop works on one range, pushes the upper part of
 * each cut on the caller's stack and keeps the lower part, which yields the sequences in ascending
 * order.
 */
#include "tormel/utf8/utf8.h"

#include <algorithm>

#include "base/utf8.h"

namespace tormel::utf8 {
namespace {

constexpr std::int32_t kMaxScalar = 0x10FFFF;

// Largest scalar value whose encoding takes n bytes (n = 1..3).
constexpr std::int32_t MaxScalarValue(int n) {
  switch (n) {
    case 1: return 0x7F;
    case 2: return 0x7FF;
    case 3: return 0xFFFF;
    default: return kMaxScalar;
  }
}

// Standard UTF-8 encoding; values that are no scalar value (negative ones
// included) give U+FFFD.
int Encode(std::int32_t v, std::uint8_t* out) {
  return static_cast<int>(vesko::EncodeUTF8(static_cast<char32_t>(v), reinterpret_cast<char*>(out)));
}

}  // namespace

bool Sequence::Matches(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() != static_cast<std::size_t>(size_)) return false;
  for (int i = 0; i < size_; ++i) {
    if (!ranges_[static_cast<std::size_t>(i)].Matches(bytes[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

bool Sequence::operator==(const Sequence& o) const {
  // Sizes are compared first, so only slots in use on both sides are read.
  return size_ == o.size_ && std::equal(ranges_.begin(), ranges_.begin() + size_, o.ranges_.begin());
}

vesko::Result<Sequence> SequenceFromEncodedRange(std::span<const std::uint8_t> start,
                                                 std::span<const std::uint8_t> end) {
  if (start.size() != end.size()) return vesko::Fail("byte slices must be the same length");
  // One-byte encodings are refused here because NewSequencesPrealloc builds their sequences
  // itself.
  if (start.size() < 2 || start.size() > 4) return vesko::Fail("invalid encoded byte length");
  Sequence s;
  for (std::size_t i = 0; i < start.size(); ++i) s.Append(Range{start[i], end[i]});
  return s;
}

vesko::Status NewSequencesPrealloc(std::int32_t start, std::int32_t end, std::vector<Sequence>* sequences,
                                   RangeStack* stack) {
  sequences->clear();
  stack->Clear();
  // Clamping may leave the range empty, as with a start above kMaxScalar; the loop then drops it
  // and no sequence results.
  ScalarRange r{std::max(start, 0), std::min(end, kMaxScalar)};
  std::uint8_t sbuf[4];
  std::uint8_t ebuf[4];
  // kNoRange is itself an empty range, so ending on it loses no values.
  while (!(r == kNoRange)) {
    // Cut out the surrogates; either half may come out empty.
    if (r.start < 0xE000 && r.end > 0xD7FF) {
      // For 0xD800..0xDFFF this pushes {0xE000, 0xDFFF} and keeps {0xD800, 0xD7FF}; both are empty
      // and are dropped below.
      stack->Push({0xE000, r.end});
      r.end = 0xD7FF;
      continue;
    }
    if (r.end < r.start) {
      r = stack->Pop();
      continue;
    }
    // Keep every range within one encoded length.
    bool cut = false;
    for (int n = 1; n <= 3 && !cut; ++n) {
      const std::int32_t m = MaxScalarValue(n);
      if (r.start <= m && m < r.end) {
        stack->Push({m + 1, r.end});
        r.end = m;
        cut = true;
      }
    }
    if (cut) continue;
    if (r.end <= 0x7F) {
      Sequence s;
      s.Append(Range{static_cast<std::uint8_t>(r.start), static_cast<std::uint8_t>(r.end)});
      sequences->push_back(s);
      r = stack->Pop();
      continue;
    }
    // Align the ends on continuation-byte boundaries, so that where the
    // encodings first differ the start continues with 0x80s and the end
    // with 0xBFs.
    for (int i = 1; i <= 3 && !cut; ++i) {
      // m covers the bits held by the last i continuation bytes: 0x3F, 0xFFF, 0x3FFFF. Ends that
      // agree above those bits need no cut at this level.
      const std::int32_t m = (1 << (6 * i)) - 1;
      if ((r.start & ~m) == (r.end & ~m)) continue;
      if ((r.start & m) != 0) {
        // Take 0x81..0x7FF, encoded C2 81 to DF BF. Pairing those directly would give
        // [C2-DF][81-BF] and miss 0xC0, which is C3 80. The cut leaves 0x81..0xBF and pushes
        // 0xC0..0x7FF, giving [C2][81-BF] and [C3-DF][80-BF].
        stack->Push({(r.start | m) + 1, r.end});
        r.end = r.start | m;
        cut = true;
      } else if ((r.end & m) != m) {
        // The mirror case: 0x80..0xC5 keeps 0x80..0xBF and pushes 0xC0..0xC5.
        stack->Push({r.end & ~m, r.end});
        r.end = (r.end & ~m) - 1;
        cut = true;
      }
    }
    if (cut) continue;
    // Both ends now share one encoded length of two to four bytes, as SequenceFromEncodedRange
    // requires.
    const int n = Encode(r.start, sbuf);
    const int m = Encode(r.end, ebuf);
    auto s = SequenceFromEncodedRange({sbuf, static_cast<std::size_t>(n)}, {ebuf, static_cast<std::size_t>(m)});
    if (!s) {
      // Clearing keeps the promise that the stack is left empty on failure too; sequences already
      // appended stay in the caller's vector.
      stack->Clear();
      return vesko::Fail(s.error());
    }
    sequences->push_back(*s);
    r = stack->Pop();
  }
  return vesko::Ok();
}

vesko::Result<std::vector<Sequence>> NewSequences(std::int32_t start, std::int32_t end) {
  std::vector<Sequence> seqs;
  RangeStack stack;
  if (auto st = NewSequencesPrealloc(start, end, &seqs, &stack); !st) return vesko::Fail(st.error());
  return seqs;
}

}  // namespace tormel::utf8
