// Stored documents, id lookups through the "_id" postings, and doc-value
// visiting of a snapshot; fields a segment keeps no doc values for are
// served from the segment's term cache.
#ifndef KORVI_INDEX_BRENIX_SNAPSHOT_DOCVALUES_H_
#define KORVI_INDEX_BRENIX_SNAPSHOT_DOCVALUES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi_index_api/document_at.h"
#include "korvi_index_api/index.h"

namespace brenix {

class IndexSnapshot;

// The live document with `id`, its stored fields in stored order; null when
// no live document has the id.
vesko::Result<std::unique_ptr<korvi::Document>> SnapshotDocument(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                 std::string_view id);
// The same document read at `internal`, when that is the live document
// with `id`; otherwise looked up as SnapshotDocument does. Only the stored
// fields `keep` accepts are rebuilt; the bytes of all of them are counted.
vesko::Result<std::unique_ptr<korvi::Document>> SnapshotDocumentAt(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                                   korvi::IndexInternalID internal,
                                                                   std::string_view id,
                                                                   korvi::IndexReaderDocumentAt::FieldFilter keep);
// The fields SnapshotDocumentAt rebuilds, handed to `sink` as stored (see
// IndexReaderDocumentAt::VisitDocumentFieldsAt).
vesko::Result<std::optional<std::uint64_t>> SnapshotVisitDocumentAt(
    const std::shared_ptr<IndexSnapshot>& snapshot, korvi::IndexInternalID internal, std::string_view id,
    korvi::IndexReaderDocumentAt::FieldFilter keep, korvi::IndexReaderDocumentAt::StoredFieldSink sink,
    vesko::FunctionRef<void()> restart);
// The internal id of the live document with `id`; the empty id when none.
vesko::Result<korvi::IndexInternalID> SnapshotInternalID(const std::shared_ptr<IndexSnapshot>& snapshot,
                                                         std::string_view id);

class SnapshotDocValueReader final : public korvi::DocValueReader {
 public:
  SnapshotDocValueReader(std::shared_ptr<IndexSnapshot> snapshot, std::span<const std::string> fields)
      : snapshot_(std::move(snapshot)), fields_(fields.begin(), fields.end()) {}

  vesko::Status VisitDocValues(korvi::IndexInternalID id, korvi::DocValueVisitor visitor) override;
  std::uint64_t BytesRead() const override { return total_bytes_read_ + bytes_read_; }

 private:
  // Works out, once per segment, where the segment's values of fields_ come
  // from.
  vesko::Status EnterSegment(std::size_t seg);

  std::shared_ptr<IndexSnapshot> snapshot_;
  std::vector<std::string> fields_;
  std::unique_ptr<segment::DocVisitState> dvs_;
  std::int64_t curr_segment_ = -1;
  // Of the current segment: its doc-value side (null without one), whether
  // it keeps doc values of a requested field, and the requested fields
  // served from its term cache instead.
  segment::DocValueVisitable* curr_dvv_ = nullptr;
  bool curr_has_dv_fields_ = false;
  // The fields asked of the segment's doc values: fields_ without those
  // whose doc values an update hides (the segment itself still holds them).
  std::vector<std::string> curr_dv_request_;
  std::optional<std::vector<std::string>> curr_cached_fields_;
  std::uint64_t total_bytes_read_ = 0;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SNAPSHOT_DOCVALUES_H_
