// The reader of chunked integer streams, one for every format version:
// uvarint N, N cumulative chunk end offsets, then the chunks back to back,
// each holding the uvarints of a run of consecutive documents.
#ifndef DRUX_COMMON_CHUNKED_H_
#define DRUX_COMMON_CHUNKED_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "drux/common/codec.h"

namespace drux::common {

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
template <class T>
class ChunkedIntCoder {
 public:
  ChunkedIntCoder() : ChunkedIntCoder(1, 0) {}
  ChunkedIntCoder(std::uint64_t chunk_size, std::uint64_t max_doc_num);

  // chunk_size > 0. After Reset (or on a new coder) only.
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
  // Inline: a merge adds the bytes of every run of every list.
  [[gnu::always_inline]] void AddBytes(std::uint64_t doc_num, std::string_view bytes) {
    SwitchTo(ChunkOf(doc_num));
    final_.append(bytes);
  }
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
  // Writes the stream through `w` (a counting file writer that may process
  // each chunk when the version has a chunk processor); returns its length.
  template <class Writer>
  vesko::Result<std::uint64_t> Write(Writer& w);
  // Writes nothing and reports the version's absent offset (0 unless its
  // traits say otherwise) when the coder holds no bytes; otherwise the
  // stream's offset and length. A version that writes empty streams writes
  // the chunk table all the same.
  template <class Writer>
  vesko::Result<std::pair<std::uint64_t, std::uint64_t>> WriteAt(Writer& w);
  // Appends the stream to `out` and returns where it starts; the absent
  // offset and nothing written when no chunk holds a byte (unless the
  // version writes empty streams). Chunks are not processed.
  std::uint64_t WriteAt(std::string& out);
  // Appends the stream to `out` as Write writes it without a processor,
  // the header encoded in place before the body; false, with nothing
  // appended, where WriteAt would record the absent offset. Not after
  // AddPlaced.
  bool AppendStream(std::string& out);
  std::uint64_t BytesWritten() const { return bytes_written_; }
  std::uint64_t num_chunks() const { return chunk_lens_.size(); }

 private:
  void SwitchTo(std::uint64_t chunk) {
    if (chunk != curr_chunk_) StartChunk(chunk);
  }
  void StartChunk(std::uint64_t chunk);
  // doc_num / chunk_size_. Documents come in ascending order, many to a
  // chunk, so the last quotient usually holds and the division, slow and
  // once per posting otherwise, is rarely made.
  std::uint64_t ChunkOf(std::uint64_t doc_num) {
    if (doc_num - last_chunk_first_ < chunk_size_) return last_chunk_;
    last_chunk_ = doc_num / chunk_size_;
    last_chunk_first_ = last_chunk_ * chunk_size_;
    return last_chunk_;
  }
  // Turns the chunk lengths into cumulative end offsets, in place, and
  // writes the header into header_, followed by `body` when `joined`.
  void BuildHeader(std::string_view body, bool joined);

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

// Reads one chunked integer stream chunk by chunk, in place unless the
// version's chunk processor rewrites a chunk (then from its own buffer).
template <class T>
class ChunkedIntDecoder {
 public:
  using Processor = typename T::ChunkProcessor;

  // The version's absent offset (0 unless its traits say otherwise; none
  // for a version that writes empty streams) gives a decoder with no chunks. Checks the header, that the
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
  bool empty_stream() const { return IsAbsentSection<T>(start_offset_); }
  // End offsets of the chunks, as read (tests).
  const std::vector<std::uint64_t>& chunk_ends() const { return chunk_ends_; }

 private:
  std::uint64_t start_offset_ = AbsentSectionOffset<T>();
  std::uint64_t data_start_offset_ = 0;
  std::vector<std::uint64_t> chunk_ends_;
  std::string_view cur_chunk_bytes_;
  std::string processed_;
  std::string_view data_;
  MemUvarintReader r_;
  const Processor* proc_ = nullptr;
  std::uint64_t bytes_read_ = 0;
};

// Doc values of one field: chunks with their headers of (document, end
// offset) pairs (none for a chunk of one document where the version says
// so), each chunk Snappy-compressed unless asked not to and passed through
// the writer's processor if it has one; then the chunk end offsets as
// uvarints, u64 the length of those uvarints, u64 the number of chunks.
// Documents come in ascending order.
template <class T>
class ChunkedContentCoder {
 public:
  using Writer = typename T::ContentWriter;

  ChunkedContentCoder(std::uint64_t chunk_size, std::uint64_t max_doc_num, Writer* w, bool progressive_write,
                      bool skip_compression);
  ChunkedContentCoder() : ChunkedContentCoder(1, 0, nullptr, false, true) {}
  // Starts over as if newly made with these arguments, keeping the storage:
  // one coder serves every field of a segment, and segment after segment.
  void Restart(std::uint64_t chunk_size, std::uint64_t max_doc_num, Writer* w, bool progressive_write,
               bool skip_compression);

  vesko::Status Add(std::uint64_t doc_num, std::string_view value);

  // A document and where its values end in its chunk's content.
  struct DocEnd {
    std::uint64_t doc_num;
    std::uint64_t end;
  };
  // Add for each of `docs` in turn, all of one chunk and ascending, whose
  // values lie back to back in `values`: the first's from `from` on, each
  // next one's from where the one before it ends.
  vesko::Status AddRun(std::span<const DocEnd> docs, std::uint64_t from, std::string_view values);
  vesko::Status FlushContents();
  vesko::Status Close() { return FlushContents(); }
  // Writes what is left and the chunk table; returns the bytes written by
  // this call.
  vesko::Result<std::uint64_t> Write();
  void Reset();
  // Bytes of the chunks' blocks (headers not counted).
  std::uint64_t BytesWritten() const { return bytes_written_; }

 private:
  // Flushes the current chunk and starts `chunk`, for a value of another
  // chunk than the current one.
  vesko::Status StartChunk(std::uint64_t chunk);
  struct MetaData {
    std::uint64_t doc_num;
    std::uint64_t doc_dv_offset;
  };
  // Room for the compressor's output: not filled when made, not kept when
  // it grows.
  char* CompressRoom(std::size_t n) {
    if (n > compressed_cap_) {
      compressed_.reset(new char[n]);
      compressed_cap_ = n;
    }
    return compressed_.get();
  }

  std::uint64_t bytes_written_ = 0;
  std::string final_;
  std::uint64_t chunk_size_;
  std::uint64_t curr_chunk_ = 0;
  std::vector<std::uint64_t> chunk_lens_;
  std::unique_ptr<char[]> compressed_;
  std::size_t compressed_cap_ = 0;
  Writer* w_;
  bool progressive_write_;
  bool skip_compression_;
  std::vector<MetaData> chunk_meta_;
  std::string chunk_meta_buf_;
  std::string chunk_buf_;
};

extern template class ChunkedIntCoder<V14Traits>;
extern template class ChunkedIntCoder<V15Traits>;
extern template class ChunkedIntCoder<V16Traits>;
extern template class ChunkedIntDecoder<V16Traits>;
extern template class ChunkedIntCoder<V17Traits>;
extern template class ChunkedIntDecoder<V14Traits>;
extern template class ChunkedIntDecoder<V15Traits>;
extern template class ChunkedIntDecoder<V17Traits>;
extern template class ChunkedIntCoder<V11Traits>;
extern template class ChunkedIntCoder<V12Traits>;
extern template class ChunkedIntCoder<V13Traits>;
extern template class ChunkedIntDecoder<V11Traits>;
extern template class ChunkedIntDecoder<V12Traits>;
extern template class ChunkedIntDecoder<V13Traits>;
extern template class ChunkedContentCoder<V11Traits>;
extern template class ChunkedContentCoder<V12Traits>;
extern template class ChunkedContentCoder<V13Traits>;
extern template class ChunkedContentCoder<V14Traits>;
extern template class ChunkedContentCoder<V15Traits>;
extern template class ChunkedContentCoder<V16Traits>;
extern template class ChunkedContentCoder<V17Traits>;

}  // namespace drux::common

#endif  // DRUX_COMMON_CHUNKED_H_
