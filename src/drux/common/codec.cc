#include "drux/common/codec.h"

#include "drux/common/chunked_impl.h"

#include <fmt/format.h>

namespace drux::common {

template <class Traits>
vesko::Result<std::uint64_t> GetChunkSize(std::uint32_t chunk_mode, std::uint64_t cardinality,
                                          std::uint64_t num_docs) {
  std::uint64_t size = 0;
  if constexpr (kUsesChunkFactor<Traits>) return std::uint64_t{chunk_mode};
  if (chunk_mode == 0) {
    if constexpr (Traits::kZeroChunkSizeError) {
      return vesko::Fail("chunk size is zero");
    } else {
      return std::uint64_t{0};
    }
  }
  if (chunk_mode <= 1024) return std::uint64_t{chunk_mode};
  if (chunk_mode == 1025) {
    size = cardinality > 1024 ? 1024 : num_docs;
  } else if (chunk_mode == 1026 && !kIsEarlyVersion<Traits>) {
    size = num_docs / (cardinality / 1024 + 1);
  } else {
    return vesko::Fail(fmt::format("unknown chunk mode {}", chunk_mode));
  }
  if constexpr (Traits::kZeroChunkSizeError) {
    if (size == 0) return vesko::Fail("chunk size is zero");
  }
  return size;
}

template vesko::Result<std::uint64_t> GetChunkSize<V14Traits>(std::uint32_t, std::uint64_t, std::uint64_t);
template vesko::Result<std::uint64_t> GetChunkSize<V15Traits>(std::uint32_t, std::uint64_t, std::uint64_t);
template vesko::Result<std::uint64_t> GetChunkSize<V16Traits>(std::uint32_t, std::uint64_t, std::uint64_t);
template vesko::Result<std::uint64_t> GetChunkSize<V17Traits>(std::uint32_t, std::uint64_t, std::uint64_t);
template vesko::Result<std::uint64_t> GetChunkSize<V11Traits>(std::uint32_t, std::uint64_t, std::uint64_t);
template vesko::Result<std::uint64_t> GetChunkSize<V12Traits>(std::uint32_t, std::uint64_t, std::uint64_t);
template vesko::Result<std::uint64_t> GetChunkSize<V13Traits>(std::uint32_t, std::uint64_t, std::uint64_t);

vesko::Result<std::uint64_t> MemUvarintReader::ReadLongUvarint() {
  if (c_ >= s_.size()) return std::uint64_t{0};
  std::uint64_t v = 0;
  unsigned shift = 0;
  while (c_ < s_.size()) {
    const auto b = static_cast<std::uint8_t>(s_[c_++]);
    if (b < 0x80) {
      if ((shift == 63 && b > 1) || shift > 63) return vesko::Fail("memUvarintReader overflow");
      return v | (static_cast<std::uint64_t>(b) << shift);
    }
    if (shift > 63) return vesko::Fail("memUvarintReader overflow");
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return vesko::Fail("memUvarintReader: value cut off by the end of the data");
}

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
