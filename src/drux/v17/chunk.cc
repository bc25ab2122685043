/*
 * Computes how many bytes numbers take as uvarints, and instantiates the chunk coders and the
 * decoder for `V17Traits` from the template bodies in `chunked_impl.h`.
 */
#include "drux/v17/chunk.h"

#include "drux/common/chunked_impl.h"

#include <cstring>

#include <fmt/format.h>
#include <snappy.h>

#include "base/bytes.h"

namespace drux::v17 {

// Each byte carries seven bits, so the loop counts the shifts until the rest fits in one: 300
// becomes 2 after one shift and takes 2 bytes. Zero takes one byte, the largest value ten.
int NumUvarintBytes(std::uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::uint64_t TotalUvarintBytes(std::uint64_t field_id, std::uint64_t pos, std::uint64_t start, std::uint64_t end,
                                std::uint64_t num_array_positions, std::span<const std::uint64_t> array_positions) {
  std::uint64_t n = NumUvarintBytes(field_id) + NumUvarintBytes(pos) + NumUvarintBytes(start) + NumUvarintBytes(end) +
                    NumUvarintBytes(num_array_positions);
  for (std::uint64_t ap : array_positions) n += NumUvarintBytes(ap);
  return n;
}

}  // namespace drux::v17

// Version 17 reads its chunks through the segment's payload processor.
template class drux::common::ChunkedIntCoder<drux::common::V17Traits>;
// Instantiating a class template does not instantiate its member templates, so `Write` and
// `WriteAt` are named separately with their writer type.
template vesko::Result<std::uint64_t> drux::common::ChunkedIntCoder<drux::common::V17Traits>::Write(
    drux::v17::FileWriter&);
template vesko::Result<std::pair<std::uint64_t, std::uint64_t>>
drux::common::ChunkedIntCoder<drux::common::V17Traits>::WriteAt(drux::v17::FileWriter&);
template class drux::common::ChunkedIntDecoder<drux::common::V17Traits>;
// Its doc values are written through the segment's payload processor.
template class drux::common::ChunkedContentCoder<drux::common::V17Traits>;
