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

// Appends `values` as uvarints to `out`, growing it at most once.
inline void AppendUvarints(std::string& out, std::span<const std::uint64_t> values) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + values.size() * vesko::kMaxVarintLen64, [&](char* p, std::size_t) {
    std::size_t n = old;
    for (std::uint64_t v : values) n += vesko::EncodeUvarint(reinterpret_cast<std::uint8_t*>(p + n), v);
    return n;
  });
}
inline void AppendUvarints(std::string& out, std::initializer_list<std::uint64_t> values) {
  AppendUvarints(out, std::span<const std::uint64_t>(values.begin(), values.size()));
}

// Writes uvarints per document into chunks: uvarint N, N cumulative chunk
// end offsets, then the chunks back to back.
class ChunkedIntCoder {
 public:
  ChunkedIntCoder(std::uint64_t chunk_size, std::uint64_t max_doc_num);

  void SetChunkSize(std::uint64_t chunk_size, std::uint64_t max_doc_num);
  // Document numbers must come in ascending order.
  // Inline: a segment's build adds one or two numbers per posting.
  void Add(std::uint64_t doc_num, std::initializer_list<std::uint64_t> values) {
    Add(doc_num, std::span<const std::uint64_t>(values.begin(), values.size()));
  }
  void Add(std::uint64_t doc_num, std::span<const std::uint64_t> values) {
    SwitchTo(ChunkOf(doc_num));
    AppendUvarints(final_, values);
  }
  void AddBytes(std::uint64_t doc_num, std::string_view bytes);
  // The length of `bytes` as a uvarint, then the bytes: Add and AddBytes in
  // one step.
  void AddSized(std::uint64_t doc_num, std::string_view bytes);
  // For a caller whose postings' bytes already lie together, in order of
  // their documents, in one buffer: `len` bytes of it are the posting of
  // `doc_num`. The buffer itself is handed over once, by PlaceBody, before
  // Write; the coder copies nothing. Not to be mixed with the Add calls
  // between two Resets.
  void AddPlaced(std::uint64_t doc_num, std::size_t len) {
    SwitchTo(ChunkOf(doc_num));
    placed_size_ += len;
  }
  // The bytes that the AddPlaced calls counted, exactly as many.
  void PlaceBody(std::string_view body) { placed_ = body; }
  void Close();
  void Reset();
  vesko::Result<std::uint64_t> Write(FileWriter& w);
  // Writes nothing and reports offset 0 when the coder holds no bytes.
  vesko::Result<std::pair<std::uint64_t, std::uint64_t>> WriteAt(FileWriter& w);
  std::uint64_t BytesWritten() const { return bytes_written_; }
  std::uint64_t num_chunks() const { return chunk_lens_.size(); }

 private:
  void SwitchTo(std::uint64_t chunk);
  // doc_num / chunk_size_. Documents come in ascending order, many to a
  // chunk, so the last quotient usually holds and the division, slow and
  // once per posting otherwise, is rarely made.
  std::uint64_t ChunkOf(std::uint64_t doc_num) {
    if (doc_num - last_chunk_first_ < chunk_size_) return last_chunk_;
    last_chunk_ = doc_num / chunk_size_;
    last_chunk_first_ = last_chunk_ * chunk_size_;
    return last_chunk_;
  }

  std::size_t Size() const { return final_.size() + placed_size_; }

  // The chunks back to back; the current one starts at chunk_start_.
  std::string final_;
  // Or, after AddPlaced, the caller's buffer and how much of it is counted.
  std::string_view placed_;
  std::size_t placed_size_ = 0;
  std::uint64_t chunk_size_;
  std::size_t chunk_start_ = 0;
  std::vector<std::uint64_t> chunk_lens_;
  std::uint64_t curr_chunk_ = 0;
  // The last quotient of ChunkOf and the first document of its chunk.
  std::uint64_t last_chunk_ = 0;
  std::uint64_t last_chunk_first_ = 0;
  std::string header_;
  std::string rebuilt_;
  std::uint64_t bytes_written_ = 0;
};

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
