// Per-document data of a term or a field is stored in chunks of consecutive
// document numbers, so that a reader positioned on one document decodes one
// chunk and not the whole list.
#ifndef DRUX_V17_CHUNK_H_
#define DRUX_V17_CHUNK_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "drux/common/chunked.h"
#include "drux/common/codec.h"
#include "drux/v17/writer.h"

namespace drux::v17 {

// The sentinel of unset 64-bit numbers: no document, no field, no offset.
inline constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Chunk mode of new segments: chunks sized by a term's cardinality.
inline constexpr std::uint32_t kDefaultChunkMode = 1026;
// Fixed chunks of 1024 documents (doc values).
inline constexpr std::uint32_t kFixedChunkMode = 1024;

// Documents per chunk for a postings list of `cardinality` documents in a
// segment of `num_docs` documents.
[[gnu::always_inline]] inline vesko::Result<std::uint64_t> GetChunkSize(std::uint32_t chunk_mode,
                                                                        std::uint64_t cardinality,
                                                                        std::uint64_t num_docs) {
  return common::GetChunkSize<common::V17Traits>(chunk_mode, cardinality, num_docs);
}

// Bytes of `v` as a uvarint.
int NumUvarintBytes(std::uint64_t v);
// Bytes of one location's values as uvarints.
std::uint64_t TotalUvarintBytes(std::uint64_t field_id, std::uint64_t pos, std::uint64_t start, std::uint64_t end,
                                std::uint64_t num_array_positions, std::span<const std::uint64_t> array_positions);

using common::AppendUvarints;
using ChunkedIntCoder = common::ChunkedIntCoder<common::V17Traits>;

using ChunkedContentCoder = common::ChunkedContentCoder<common::V17Traits>;

using common::MemUvarintReader;

using ChunkedIntDecoder = common::ChunkedIntDecoder<common::V17Traits>;

}  // namespace drux::v17

#endif  // DRUX_V17_CHUNK_H_
