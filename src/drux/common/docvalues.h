// Reading the doc values of one field, one implementation for every format
// version, templated on the version's traits (codec.h).
//
// A field's doc values are chunks (1024 documents each; version 11: its
// chunk factor; version 17 may keep one document per chunk), each a header of
// (document, end offset) pairs and a Snappy block of the documents' terms,
// each term followed by 0xFF; then the chunk end offsets as uvarints, u64
// their byte length and u64 the chunk count.
#ifndef DRUX_COMMON_DOCVALUES_H_
#define DRUX_COMMON_DOCVALUES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/codec.h"
#include "korvi_index_api/index.h"
#include "korvi_index_api/options.h"

namespace drux::common {

inline constexpr std::uint64_t kNoDocValues = ~std::uint64_t{0};
inline constexpr std::uint32_t kChunkModeForDocValues = 1024;

// Largest size a Snappy block may claim for `compressed_len` bytes of input:
// a block cannot expand more than this, so a larger claim marks damage.
std::size_t MaxSnappyExpansion(std::size_t compressed_len);
// Decompresses a Snappy block into `out` (storage reused), refusing claimed
// lengths beyond what the input can hold.
vesko::Status SnappyUncompress(std::string_view in, std::string& out);

// The per-field doc-value options of versions that have none: always
// chunked and compressed, known at compile time.
struct NoDocValueOptions {
  constexpr bool SkipDVChunking() const { return false; }
  constexpr bool SkipDVCompression() const { return false; }
};
// Whether the version's fields may turn doc-value chunking or compression
// off (17).
template <class T>
inline constexpr bool kHasDocValueOptions = requires { requires T::kDocValueOptions; };
template <class T>
using DocValueOptions = std::conditional_t<kHasDocValueOptions<T>, korvi::FieldIndexingOptions, NoDocValueOptions>;
// Whether a reader checks the chunk table against the document count and
// every header entry against its chunk (up to 16, whose chunks always hold
// a fixed number of documents); version 17 bounds each offset alone.
template <class T>
inline constexpr bool kChecksDocValueChunks = T::kVersion <= 16;

// Reads the doc values of one field, chunk by chunk. The readers loaded
// when a segment opens are templates; users work on copies. The segment
// bytes (and in version 17 the file's chunk processor) are passed to each
// call that reads them.
template <class T>
class DocValueReader {
 public:
  using Options = DocValueOptions<T>;
  using Processor = typename T::ChunkProcessor;
  struct MetaData {
    std::uint64_t doc_num;
    std::uint64_t doc_dv_offset;
  };
  using ChunkVisitor = std::function<vesko::Status(std::uint64_t doc_num, std::string_view values)>;

  // Null (and no error) when dv_start is kNoDocValues. `num_docs` and
  // `chunk_size` (documents per chunk) bound the chunk table where
  // kChecksDocValueChunks. Adds the trailer and chunk-offset bytes read to
  // `*bytes_read`.
  static vesko::Result<std::unique_ptr<DocValueReader>> Load(std::string_view mem, std::string_view field,
                                                             Options options, std::uint64_t dv_start,
                                                             std::uint64_t dv_end, std::uint64_t num_docs,
                                                             std::uint64_t chunk_size, std::uint64_t* bytes_read);
  std::unique_ptr<DocValueReader> Clone() const;

  vesko::Status LoadChunk(std::string_view mem, const Processor& proc, std::uint64_t chunk);
  vesko::Status LoadChunk(std::string_view mem, std::uint64_t chunk)
    requires(!T::kHasChunkProcessor)
  {
    return LoadChunk(mem, Processor{}, chunk);
  }
  // Calls `visitor` with every term of `doc_num` in the loaded chunk.
  vesko::Status VisitDocValues(std::uint64_t doc_num, korvi::DocValueVisitor visitor);
  // Every document's value bytes, separators included, chunk by chunk
  // (merging).
  vesko::Status IterateAll(std::string_view mem, const Processor& proc, const ChunkVisitor& fn);
  vesko::Status IterateAll(std::string_view mem, const ChunkVisitor& fn)
    requires(!T::kHasChunkProcessor)
  {
    return IterateAll(mem, Processor{}, fn);
  }

  std::uint64_t ChunkFor(std::uint64_t doc_num) const {
    if constexpr (kUsesChunkFactor<T>) {
      return doc_num / chunk_size_;
    } else {
      return options_.SkipDVChunking() ? doc_num : doc_num / kChunkModeForDocValues;
    }
  }
  // The loaded chunk (merging): its header, its block as stored (after
  // the processor, still compressed unless the field skips compression),
  // and its values decompressed.
  std::span<const MetaData> chunk_header() const { return cur_chunk_header_; }
  std::string_view chunk_data() const { return cur_chunk_data_; }
  vesko::Result<std::string_view> ChunkValues() {
    VESKO_RETURN_IF_ERROR(Uncompress());
    return values_;
  }
  const Options& options() const { return options_; }
  std::uint64_t cur_chunk() const { return cur_chunk_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t num_chunks() const { return chunk_offsets_ ? chunk_offsets_->size() : 0; }
  const std::string& field() const { return field_; }
  std::size_t size() const;

 private:
  // Hits are visited in increasing document order: the entry after the
  // last one found is tried before the chunk header is searched.
  std::pair<std::uint64_t, std::uint64_t> DocValueLocs(std::uint64_t doc_num);
  vesko::Status Uncompress();
  // Forgets the loaded chunk, so that the next visit loads it again.
  [[gnu::cold, gnu::noinline]] vesko::Status FailChunk(vesko::Error e);
  [[gnu::cold, gnu::noinline]] vesko::Status FailChunk(const char* text) { return FailChunk(vesko::Error(text)); }

  std::string field_;
  [[no_unique_address]] Options options_;
  std::uint64_t chunk_size_ = kChunkModeForDocValues;
  std::uint64_t cur_chunk_ = ~std::uint64_t{0};
  std::shared_ptr<const std::vector<std::uint64_t>> chunk_offsets_;
  std::uint64_t dv_data_loc_ = 0;
  std::uint64_t dv_data_end_ = 0;  // end of the chunk bytes
  std::vector<MetaData> cur_chunk_header_;
  std::size_t next_entry_ = 0;  // where DocValueLocs looks first
  std::string_view cur_chunk_data_;
  std::string processed_;
  std::string uncompressed_;
  std::string_view values_;  // the loaded chunk's value data, decompressed
  bool uncompressed_ready_ = false;
  std::uint64_t bytes_read_ = 0;
};

// Whether a visit state makes its readers only on its first call with a
// segment, so that fields named first in a later call are not visited
// (17), rather than on the first call that names each field.
template <class T>
inline constexpr bool kVisitKeepsFirstFields = T::kVersion >= 17;
// Whether a visit of a document beyond the segment's count visits nothing
// (up to 16) rather than failing on its chunk (17).
template <class T>
inline constexpr bool kVisitIgnoresDocsBeyondCount = T::kVersion <= 16;

// What a caller keeps between doc-value visits: its copies of a segment's
// readers, for as long as it visits that segment.
template <class T>
class DocVisitState final : public segment::DocVisitState {
 public:
  std::uint64_t BytesRead() const override { return T::kCountsBytes ? bytes_read_ : 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override {
    if constexpr (T::kCountsBytes) bytes_read_ = v;
  }

  // By field number.
  std::vector<std::unique_ptr<DocValueReader<T>>> dvrs;
  bool initialized = false;
  const void* segment = nullptr;
  // The last field list visited and its field numbers + 1 (0 for a field
  // the segment lacks): a caller passes the same names for every document,
  // and comparing them costs less than looking each one up again.
  std::vector<std::string> fields_seen;
  std::vector<std::uint16_t> field_ids;
  std::uint64_t bytes_read_ = 0;
};

// VisitDocValues of segment `sb`: calls `visitor` with every doc-value term
// of `local_number` in `fields`, reusing `state` when it is this version's.
// S provides Mem(), file_reader() (where T has a chunk processor), NumDocs(),
// NumFields(), DocValueFieldNumber(name) (the field number + 1, 0 when the
// segment lacks the field) and DocValueTemplate(number) (null when the field
// has no doc values).
template <class T, class S>
vesko::Result<std::unique_ptr<segment::DocVisitState>> VisitDocValuesOf(
    const S& sb, std::uint64_t local_number, std::span<const std::string> fields, korvi::DocValueVisitor visitor,
    std::unique_ptr<segment::DocVisitState> state);

extern template class DocValueReader<V11Traits>;
extern template class DocValueReader<V12Traits>;
extern template class DocValueReader<V13Traits>;
extern template class DocValueReader<V14Traits>;
extern template class DocValueReader<V15Traits>;
extern template class DocValueReader<V16Traits>;

}  // namespace drux::common

#endif  // DRUX_COMMON_DOCVALUES_H_
