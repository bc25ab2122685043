// Merging segments of the pre-section layout (versions 11 to 15) into one
// new segment file: deleted documents are dropped, the others renumbered
// densely in input order, and every per-field structure is rebuilt for the
// new numbers. Versions 11 and 15 copy each posting's coded bytes when every
// input numbers its fields alike; the others always decode and re-encode.
#ifndef DRUX_COMMON_PRESECTION_MERGE_H_
#define DRUX_COMMON_PRESECTION_MERGE_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/common/chunked.h"
#include "drux/common/presection.h"

namespace drux::common {

// The new number of a document that a merge leaves out.
inline constexpr std::uint64_t kDroppedDoc = ~std::uint64_t{0};
// A term's only posting can live in its dictionary value only at a new
// document number that fits 31 bits.
inline constexpr std::uint64_t kOneHitDocLimit = 0x7FFFFFFF;

// The chunk word a merge writes, whatever its inputs carry: version 11 its
// chunk factor of 1024 documents, 12 and 13 one chunk for a term of at most
// 1024 live postings, the later versions the even split.
template <class T>
constexpr std::uint32_t MergeChunkWord() {
  if constexpr (kUsesChunkFactor<T>) {
    return 1024;
  } else if constexpr (kIsEarlyVersion<T>) {
    return 1025;
  } else {
    return kChunkModeForNewSegments;
  }
}
// Whether a merge copies the coded posting bytes of inputs whose field
// lists equal the merged one (versions 11 and 15).
template <class T>
inline constexpr bool kMergeCopiesPostings = T::kVersion >= 15 || kUsesChunkFactor<T>;

// Everything the merge writes passes through here: it counts the bytes
// (the offsets of the file), keeps the running CRC-32 of them, reports each
// write to the stats reporter and gathers writes into a buffer of `buffer`
// bytes before they reach the file. Without a file (fd < 0) every byte is
// kept in memory.
class MergeWriter {
 public:
  MergeWriter(int fd, segment::StatsReporter* reporter, std::size_t buffer = std::size_t{1} << 20);
  vesko::Status Write(std::string_view bytes);
  vesko::Status Flush();
  std::uint64_t Count() const { return count_; }
  std::uint32_t Sum32() const { return crc_; }
  // The bytes of a writer without a file.
  const std::string& buffered() const { return buf_; }

 private:
  int fd_;
  segment::StatsReporter* reporter_;
  std::size_t cap_;
  std::string buf_;
  std::uint64_t count_ = 0;
  std::uint32_t crc_ = 0;
};

// The last posting a per-term merge took: the one-hit rule looks at it.
struct LastPosting {
  std::uint64_t doc = 0;
  std::uint64_t freq = 0;
  std::uint64_t norm = 0;
};

// The stored postings of one term of one input segment, read in document
// order without seeking, leaving out the documents of `drops`. Each posting
// is given decoded and also as the coded bytes it is stored as.
template <class T>
class TermPostings {
 public:
  vesko::Status Reset(const SegmentBase<T>* sb, std::uint64_t dict_value, const segment::Bitmap* drops);
  // Postings not in the drops.
  std::uint64_t Count() const { return count_; }
  // Moves to the next posting not dropped; false at the end.
  vesko::Result<bool> Next();

  std::uint64_t doc() const { return doc_; }
  std::uint64_t freq() const { return freq_; }
  std::uint64_t norm() const { return norm_; }
  // The frequency/norm entry as coded.
  std::string_view freq_norm_bytes() const { return fn_bytes_; }
  // The location block as coded, its byte length first; empty without
  // locations.
  std::string_view loc_bytes() const { return loc_bytes_; }

 private:
  vesko::Status ReadEntry(std::uint64_t d);

  const SegmentBase<T>* sb_ = nullptr;
  const segment::Bitmap* drops_ = nullptr;
  segment::Bitmap postings_;
  roaring_uint32_iterator_t it_{};
  bool one_hit_ = false;
  bool done_ = true;
  std::uint64_t count_ = 0;
  std::uint64_t freq_offset_ = 0, loc_offset_ = 0;
  std::uint64_t chunk_size_ = 1;
  std::uint64_t cur_chunk_ = ~std::uint64_t{0};
  ChunkedIntDecoder<T> fn_dec_, loc_dec_;
  std::uint64_t doc_ = 0, freq_ = 0, norm_ = 0;
  std::string_view fn_bytes_, loc_bytes_;
  char one_hit_bytes_[2 * 10];
};

// Per-term merge by decoding: every posting is decoded and coded again
// under its new number, each location under its field's new number
// (`field_remap`: old field number -> new). A posting whose document the
// map drops is "see hit with dropped docNum".
template <class T>
vesko::Result<LastPosting> MergeTermByDecoding(TermPostings<T>& postings, std::span<const std::uint64_t> doc_map,
                                               std::span<const std::uint16_t> field_remap, segment::Bitmap& term_docs,
                                               ChunkedIntCoder<T>& freq_norm, ChunkedIntCoder<T>& locs,
                                               std::vector<std::uint64_t>& scratch);

// Per-term merge by copying each posting's coded bytes; right only when the
// input numbers its fields as the merged segment does. A posting whose
// document the map drops is "see hit with dropped doc num".
template <class T>
vesko::Result<LastPosting> MergeTermByCopying(TermPostings<T>& postings, std::span<const std::uint64_t> doc_map,
                                              segment::Bitmap& term_docs, ChunkedIntCoder<T>& freq_norm,
                                              ChunkedIntCoder<T>& locs);

// Writes a finished (closed) term and returns its dictionary value: 0 for
// a term without postings; a one-hit value, with nothing written, for a
// single posting of frequency 1 without locations at a new number of 31
// bits that is `last`'s (when `last` is given); otherwise the offset of the
// postings record written (streams, then the record).
template <class T>
vesko::Result<std::uint64_t> WritePostings(const segment::Bitmap& term_docs, ChunkedIntCoder<T>& freq_norm,
                                           ChunkedIntCoder<T>& locs, const LastPosting* last, MergeWriter& w);

// Whether every input lists the same fields in the same order.
template <class T>
bool FieldsSame(std::span<SegmentBase<T>* const> segments);
// "_id", then every other field name of the inputs in byte order.
template <class T>
std::vector<std::string> MergedFields(std::span<SegmentBase<T>* const> segments);

struct PreSectionMergeResult {
  // Per input segment, the new number of every old document (kDroppedDoc
  // for one left out); empty when no document survives.
  std::vector<std::vector<std::uint64_t>> new_doc_nums;
  // Size of the new file, footer included.
  std::uint64_t bytes_written = 0;
};

// Writes every region of the merged segment but the footer through `w`.
struct MergedRegions {
  std::vector<std::vector<std::uint64_t>> new_doc_nums;
  std::uint64_t num_docs = 0;
  std::uint64_t stored_index_offset = 0;
  std::uint64_t fields_index_offset = 0;
  std::uint64_t doc_value_offset = kNoDocValues;
  std::vector<std::string> fields;
  std::vector<std::uint64_t> dict_locs;
  bool fields_same = true;
  // Versions with sections (16): per field, the offset of its inverted
  // text header; 0 for none. Neither the doc-value index nor the fields
  // index is written for them.
  std::vector<std::uint64_t> field_addrs;
};

// A field number that the merged segment does not have: a location naming
// it is left out of the merged postings.
inline constexpr std::uint16_t kNoMergedField = 0xFFFF;

// The updated-field tables of the inputs that offer one
// (segment::UpdatableSegment), combined: a field's flags are OR-ed over
// every segment that lists it. Empty when none lists any field.
template <class T>
std::unordered_map<std::string, korvi::UpdateFieldInfo> MergedUpdatedFields(std::span<SegmentBase<T>* const> segments);
// `drops` has one entry per segment (null: none deleted), every number
// below its segment's document count.
template <class T>
vesko::Result<MergedRegions> MergeToWriter(std::span<SegmentBase<T>* const> segments,
                                           std::span<const segment::Bitmap* const> drops, MergeWriter& w,
                                           const vesko::CancelToken& close);

// Merges `segments` (in-memory or opened segments of this version) into a
// new file at `path`. `drops` must hold one entry per segment (null: none
// deleted); numbers beyond a segment's documents are ignored by versions 14
// and 15 and refused by 11 to 13, before anything is written. Every input
// file is verified whole first. The file is written under a name of its
// own, created exclusively, synced, and only then takes `path`'s place, so
// a failed or cancelled merge (segment::ErrIndexClosed when `close` fires)
// leaves nothing of its own and touches nothing that was there.
template <class T>
vesko::Result<PreSectionMergeResult> Merge(std::span<SegmentBase<T>* const> segments,
                                           std::span<const segment::Bitmap* const> drops, const std::string& path,
                                           const vesko::CancelToken& close, segment::StatsReporter* reporter);

// What follows the merged regions in a version with sections: the fields
// section and the footer, written through the same writer.
using MergeFinish = std::function<vesko::Status(const MergedRegions&, MergeWriter&)>;
// Merge with the version's own ending instead of the pre-section fields
// index and footer.
template <class T>
vesko::Result<PreSectionMergeResult> MergeWith(std::span<SegmentBase<T>* const> segments,
                                               std::span<const segment::Bitmap* const> drops, const std::string& path,
                                               const vesko::CancelToken& close, segment::StatsReporter* reporter,
                                               const MergeFinish& finish);

extern template class TermPostings<V14Traits>;
extern template class TermPostings<V15Traits>;
extern template class TermPostings<V11Traits>;
extern template class TermPostings<V12Traits>;
extern template class TermPostings<V13Traits>;

}  // namespace drux::common

#endif  // DRUX_COMMON_PRESECTION_MERGE_H_
