/*
 * Holds the slower paths of the uvarint reader and the chunk size error, and makes the chunked
 * coders and decoders for the format versions listed at the end. It includes chunked_impl.h
 * because an explicit instantiation needs the member definitions in view. The extern template
 * declarations in chunked.h let other sources link to these instances instead of making their own.
 */
#include "drux/common/codec.h"

#include "drux/common/chunked_impl.h"

#include <fmt/format.h>

namespace drux::common {

vesko::Error ChunkSizeError(std::uint32_t mode, bool zero) {
  if (zero) return vesko::Error("chunk size is zero");
  return vesko::Error(fmt::format("unknown chunk mode {}", mode));
}

vesko::Result<std::uint64_t> MemUvarintReader::ReadLongUvarint() {
  // With nothing left to read the result is 0, not an error; only a value that has begun and is
  // cut off fails below.
  if (c_ >= s_.size()) return std::uint64_t{0};
  std::uint64_t v = 0;
  unsigned shift = 0;
  while (c_ < s_.size()) {
    const auto b = static_cast<std::uint8_t>(s_[c_++]);
    if (b < 0x80) {
      // The tenth byte sits at shift 63, where a single bit still fits, so it may be only 0 or 1.
      if ((shift == 63 && b > 1) || shift > 63) return vesko::Fail("memUvarintReader overflow");
      return v | (static_cast<std::uint64_t>(b) << shift);
    }
    if (shift > 63) return vesko::Fail("memUvarintReader overflow");
    // Seven bits per byte, lowest first: AC 02 gives 44, then 2 << 7 = 256, together 300.
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return vesko::Fail("memUvarintReader: value cut off by the end of the data");
}

// Passes over bytes up to and including the first one below 0x80. It stops quietly at the end of
// the data and does not check for overflow.
void MemUvarintReader::SkipUvarint() {
  while (c_ < s_.size()) {
    if (static_cast<std::uint8_t>(s_[c_++]) < 0x80) return;
  }
}

}  // namespace drux::common

template class drux::common::ChunkedIntCoder<drux::common::V14Traits>;
template class drux::common::ChunkedIntCoder<drux::common::V15Traits>;
template class drux::common::ChunkedIntCoder<drux::common::V16Traits>;
template class drux::common::ChunkedIntDecoder<drux::common::V16Traits>;
template class drux::common::ChunkedIntDecoder<drux::common::V14Traits>;
template class drux::common::ChunkedIntDecoder<drux::common::V15Traits>;
template class drux::common::ChunkedIntCoder<drux::common::V11Traits>;
template class drux::common::ChunkedIntCoder<drux::common::V12Traits>;
template class drux::common::ChunkedIntCoder<drux::common::V13Traits>;
template class drux::common::ChunkedIntDecoder<drux::common::V11Traits>;
template class drux::common::ChunkedIntDecoder<drux::common::V12Traits>;
template class drux::common::ChunkedIntDecoder<drux::common::V13Traits>;
template class drux::common::ChunkedContentCoder<drux::common::V11Traits>;
template class drux::common::ChunkedContentCoder<drux::common::V12Traits>;
template class drux::common::ChunkedContentCoder<drux::common::V13Traits>;
template class drux::common::ChunkedContentCoder<drux::common::V14Traits>;
template class drux::common::ChunkedContentCoder<drux::common::V15Traits>;
template class drux::common::ChunkedContentCoder<drux::common::V16Traits>;
