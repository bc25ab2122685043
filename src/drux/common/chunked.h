// The reader of chunked integer streams, one for every format version:
// uvarint N, N cumulative chunk end offsets, then the chunks back to back,
// each holding the uvarints of a run of consecutive documents.
#ifndef DRUX_COMMON_CHUNKED_H_
#define DRUX_COMMON_CHUNKED_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drux/common/codec.h"

namespace drux::common {

// Reads one chunked integer stream chunk by chunk, in place unless the
// version's chunk processor rewrites a chunk (then from its own buffer).
template <class T>
class ChunkedIntDecoder {
 public:
  using Processor = typename T::ChunkProcessor;

  // Offset 0 gives a decoder with no chunks. Checks the header, that the
  // chunk ends never decrease and that every chunk lies inside `data`.
  // `proc` may be null (no processing).
  vesko::Status Init(std::string_view data, std::uint64_t offset, const Processor* proc = nullptr);
  // "tried to load freq chunk that doesn't exist %d/(%d)".
  vesko::Status LoadChunk(std::uint64_t chunk);
  void Reset();
  bool IsNil() const { return cur_chunk_bytes_.empty(); }
  vesko::Result<std::uint64_t> ReadUvarint() { return r_.ReadUvarint(); }
  void SkipUvarint() { r_.SkipUvarint(); }
  void SkipBytes(std::size_t n) { r_.SkipBytes(n); }
  std::size_t Len() const { return r_.Len(); }
  MemUvarintReader& reader() { return r_; }
  std::string_view CurrentChunk() const { return cur_chunk_bytes_; }
  // Whether CurrentChunk lies in the data given to Init (and so lives as
  // long as it) rather than in a buffer the next chunk overwrites.
  bool ChunkInData() const { return processed_.empty() || cur_chunk_bytes_.data() != processed_.data(); }
  std::uint64_t NumChunks() const { return chunk_ends_.size(); }
  std::uint64_t BytesRead() const { return bytes_read_; }
  bool empty_stream() const { return start_offset_ == 0; }
  // End offsets of the chunks, as read (tests).
  const std::vector<std::uint64_t>& chunk_ends() const { return chunk_ends_; }

 private:
  std::uint64_t start_offset_ = 0;
  std::uint64_t data_start_offset_ = 0;
  std::vector<std::uint64_t> chunk_ends_;
  std::string_view cur_chunk_bytes_;
  std::string processed_;
  std::string_view data_;
  MemUvarintReader r_;
  const Processor* proc_ = nullptr;
  std::uint64_t bytes_read_ = 0;
};

extern template class ChunkedIntDecoder<V14Traits>;
extern template class ChunkedIntDecoder<V15Traits>;
extern template class ChunkedIntDecoder<V17Traits>;

}  // namespace drux::common

#endif  // DRUX_COMMON_CHUNKED_H_
