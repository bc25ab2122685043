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
inline vesko::Result<std::uint64_t> GetChunkSize(std::uint32_t chunk_mode, std::uint64_t cardinality,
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

// Doc values of one field: chunks with (unless one document per chunk) their
// metadata, the chunk end offsets as uvarints, u64 the length of those
// uvarints, u64 the number of chunks.
class ChunkedContentCoder {
 public:
  ChunkedContentCoder(std::uint64_t chunk_size, std::uint64_t max_doc_num, FileWriter* w, bool progressive_write,
                      bool skip_compression);
  ChunkedContentCoder() : ChunkedContentCoder(1, 0, nullptr, false, true) {}
  // Starts over as if newly made with these arguments, keeping the storage:
  // one coder serves every field of a segment, and segment after segment.
  void Restart(std::uint64_t chunk_size, std::uint64_t max_doc_num, FileWriter* w, bool progressive_write,
               bool skip_compression);

  vesko::Status Add(std::uint64_t doc_num, std::string_view value);
  vesko::Status FlushContents();
  vesko::Status Close() { return FlushContents(); }
  vesko::Result<std::uint64_t> Write();
  void Reset();
  std::uint64_t BytesWritten() const { return bytes_written_; }

 private:
  struct MetaData {
    std::uint64_t doc_num;
    std::uint64_t doc_dv_offset;
  };

  std::uint64_t bytes_written_ = 0;
  std::string final_;
  std::uint64_t chunk_size_;
  std::uint64_t curr_chunk_ = 0;
  std::vector<std::uint64_t> chunk_lens_;
  ScratchChars compressed_;
  FileWriter* w_;
  bool progressive_write_;
  bool skip_compression_;
  std::vector<MetaData> chunk_meta_;
  std::string chunk_meta_buf_;
  std::string chunk_buf_;
};

using common::MemUvarintReader;

using ChunkedIntDecoder = common::ChunkedIntDecoder<common::V17Traits>;

}  // namespace drux::v17

#endif  // DRUX_V17_CHUNK_H_
