// The contract between the segmented index and every segment file format.
// The index holds segments, dictionaries, postings and iterators only through
// these interfaces, so one index can hold segments of several formats.
#ifndef BRENIX_SEGMENT_API_SEGMENT_H_
#define BRENIX_SEGMENT_API_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "base/error.h"
#include "base/function_ref.h"
#include "korvi_index_api/index.h"
#include "korvi_index_api/records.h"

namespace segment {

// CRoaring of this vintage puts its C++ class in the global namespace.
using Bitmap = ::Roaring;

// "index closed": returned by a merge that noticed the index closing.
// Compared by identity (Error::Is).
extern const vesko::Error ErrIndexClosed;

// Called for every stored value: field name, type byte, value bytes, array
// positions. Returning false stops the visit. The value bytes are valid only
// during the call.
using StoredFieldValueVisitor = std::function<bool(std::string_view field, std::uint8_t type, std::string_view value,
                                                   std::span<const std::uint64_t> array_positions)>;

// Counters shared by the segmented index and the segment format. Only ever
// increased, each by an atomic add, from any thread.
struct Stats {
  std::atomic<std::uint64_t> TotNewRootDocsProcessed{0};
  std::atomic<std::uint64_t> TotNewDocsProcessed{0};
  std::atomic<std::uint64_t> TotNewDocsIndexed{0};
  std::atomic<std::uint64_t> TotNewDocsDropped{0};
  std::atomic<std::uint64_t> TotNewVectorsProcessed{0};
  std::atomic<std::uint64_t> TotPersistBeg{0};
  std::atomic<std::uint64_t> TotPersistEnd{0};
  std::atomic<std::uint64_t> TotPersistErr{0};
  std::atomic<std::uint64_t> TotMergesBeg{0};
  std::atomic<std::uint64_t> TotMergesEnd{0};
  std::atomic<std::uint64_t> TotMergesErrors{0};
  std::atomic<std::uint64_t> TotMergeInputSegments{0};
  std::atomic<std::uint64_t> TotMergeOutputDocs{0};
  std::atomic<std::uint64_t> TotMergeDroppedDocs{0};
  // Vector-section counters: no format of this system has a vector section,
  // so these stay 0, but they are still reported.
  std::atomic<std::uint64_t> TotVecSectionMergesBegin{0};
  std::atomic<std::uint64_t> TotVecSectionMergesEnd{0};
  std::atomic<std::uint64_t> TotVecSectionMergeErr{0};
  std::atomic<std::uint64_t> TotVecSectionMergeTime{0};
  std::atomic<std::uint64_t> TotVecSectionVecsReconstructed{0};
  std::atomic<std::uint64_t> TotVecSectionIVFIndexesCreated{0};
  std::atomic<std::uint64_t> TotVecSectionFlatIndexesCreated{0};
  std::atomic<std::uint64_t> TotVecSectionTrainingTime{0};
  std::atomic<std::uint64_t> TotVecSectionFastMerges{0};
  std::atomic<std::uint64_t> TotVecSectionFastMergeErrs{0};
  std::atomic<std::uint64_t> TotVecSectionNaiveMerges{0};
  std::atomic<std::uint64_t> TotVecSectionMetadataBytesWritten{0};
  std::atomic<std::uint64_t> TotVecSectionFloatIndexBytesWritten{0};
  std::atomic<std::uint64_t> TotVecSectionVecsDeleted{0};
  std::atomic<std::uint64_t> TotVecSectionFieldsIndexed{0};
  std::atomic<std::uint64_t> TotVecSectionTrainOps{0};
  std::atomic<std::uint64_t> TotVecSectionIndexWriteTime{0};
  std::atomic<std::uint64_t> TotVecSectionVecsProcessedTime{0};
  std::atomic<std::uint64_t> TotVecSectionTrainingPhaseVecsProcessedTime{0};
  std::atomic<std::uint64_t> TotVecSectionTrainingPhaseTrainingTime{0};
  std::atomic<std::uint64_t> TotOpenBeg{0};
  std::atomic<std::uint64_t> TotOpenEnd{0};
  std::atomic<std::uint64_t> TotOpenErrors{0};
  std::atomic<std::uint64_t> TotSegmentsClosed{0};

  // One entry per counter, keyed by its field name. Each counter is read
  // once without a lock.
  std::map<std::string, std::uint64_t> StatsMap() const;
};

// Bytes read and written through one object.
class DiskStatsReporter {
 public:
  virtual ~DiskStatsReporter() = default;
  virtual std::uint64_t BytesRead() const = 0;
  virtual std::uint64_t BytesWritten() const = 0;
  virtual void ResetBytesRead(std::uint64_t value) = 0;
};

// Implemented by the index: told the byte count of every write of a merge.
class StatsReporter {
 public:
  virtual ~StatsReporter() = default;
  virtual void ReportBytesWritten(std::uint64_t bytes) = 0;
};

// A deterministic byte automaton walked along a dictionary's terms.
class Automaton {
 public:
  virtual ~Automaton() = default;
  virtual int Start() const = 0;
  virtual int Accept(int state, std::uint8_t byte) const = 0;
  virtual bool IsMatch(int state) const = 0;
  virtual bool CanMatch(int state) const = 0;
  virtual bool WillAlwaysMatch(int state) const = 0;
};

class Location {
 public:
  virtual ~Location() = default;
  virtual std::span<const std::uint64_t> ArrayPositions() const = 0;
  virtual std::uint64_t End() const = 0;
  virtual std::string_view Field() const = 0;
  virtual std::uint64_t Pos() const = 0;
  virtual std::size_t Size() const = 0;
  virtual std::uint64_t Start() const = 0;
};

class Posting {
 public:
  virtual ~Posting() = default;
  virtual std::uint64_t Frequency() const = 0;
  virtual std::span<Location* const> Locations() const = 0;
  virtual double Norm() const = 0;
  virtual std::uint64_t Number() const = 0;
  virtual std::size_t Size() const = 0;
  // A posting read while its iterator defers locations holds them undecoded
  // and Locations() is empty until this reads them. Reading them again, or
  // for a posting that was decoded eagerly, does nothing.
  virtual vesko::Status DecodeLocations() { return vesko::Ok(); }
  // DecodeLocations, then CopyLocations; a posting whose locations are still
  // undecoded may go straight from its bytes to `out`.
  virtual vesko::Status DecodeLocationsInto(std::vector<korvi::TermFieldVector>& out) {
    VESKO_RETURN_IF_ERROR(DecodeLocations());
    CopyLocations(out);
    return vesko::Ok();
  }
  // The undecoded locations of a posting read while its iterator defers
  // them (see korvi::TermFieldReader::PendingVectors): true with empty bytes
  // for a posting without locations; false when they cannot be handed out.
  virtual bool PendingLocations(korvi::PendingTermVectors* out) const {
    (void)out;
    return false;
  }
  // The locations as plain positions when every one lies in one field (its
  // name in `field`), outside arrays, at strictly ascending positions from
  // 1; false, with `out` unspecified, when they do not.
  virtual vesko::Result<bool> PlainPositionsInto(std::vector<korvi::TermPosition>& out, std::string_view* field) {
    VESKO_RETURN_IF_ERROR(DecodeLocations());
    const auto locs = Locations();
    out.clear();
    std::uint64_t prev = 0;
    for (std::size_t i = 0; i < locs.size(); ++i) {
      const Location& l = *locs[i];
      if (i == 0) *field = l.Field();
      if (l.Pos() <= prev || !l.ArrayPositions().empty() || l.Field() != *field) return false;
      prev = l.Pos();
      out.push_back({l.Pos(), l.Start(), l.End()});
    }
    return true;
  }
  // The locations as term vectors, `out` resized to their number: for
  // readers that copy every location out, one call rather than several
  // per location.
  virtual void CopyLocations(std::vector<korvi::TermFieldVector>& out) const {
    const auto locs = Locations();
    out.resize(locs.size());
    for (std::size_t i = 0; i < locs.size(); ++i) {
      korvi::TermFieldVector& v = out[i];
      const Location& l = *locs[i];
      v.Field.assign(l.Field());
      v.ArrayPositions.assign(l.ArrayPositions().begin(), l.ArrayPositions().end());
      v.Pos = l.Pos();
      v.Start = l.Start();
      v.End = l.End();
    }
  }
};

// What a reader copies out of every posting it lands on.
struct PostingValues {
  std::uint64_t number = 0;
  std::uint64_t freq = 0;
  double norm = 0;
  // The iterator's BytesRead before and after the step.
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  // Posting::PendingLocations of the posting, when it answered true.
  bool has_pending = false;
  korvi::PendingTermVectors pending;

  void From(const Posting& p) {
    number = p.Number();
    freq = p.Frequency();
    norm = p.Norm();
    has_pending = p.PendingLocations(&pending);
  }
};

class PostingsIterator : public DiskStatsReporter {
 public:
  // When on, Next and Advance step over the locations of the posting they
  // land on, and Posting::DecodeLocations reads them when they are wanted:
  // a walk that looks at the locations of few of the postings it lands on
  // (a conjunction, a phrase) does not pay for the others. Iterators that
  // cannot defer keep decoding at once.
  virtual void DeferLocations(bool on) { (void)on; }
  // The first posting at or after `local_number`; null when there is none.
  virtual vesko::Result<Posting*> Advance(std::uint64_t local_number) = 0;
  // The next posting in ascending number; null after the last.
  virtual vesko::Result<Posting*> Next() = 0;
  virtual std::size_t Size() const = 0;
  // Next and Advance with the landed posting's values in `out` (untouched
  // at the end but for the bytes read): a reader that copies them out of
  // every posting makes one call per step instead of one per value.
  virtual vesko::Result<Posting*> NextValues(PostingValues* out) {
    out->bytes_before = BytesRead();
    VESKO_ASSIGN_OR_RETURN(Posting * p, Next());
    out->bytes_after = BytesRead();
    if (p != nullptr) out->From(*p);
    return p;
  }
  virtual vesko::Result<Posting*> AdvanceValues(std::uint64_t local_number, PostingValues* out) {
    out->bytes_before = BytesRead();
    VESKO_ASSIGN_OR_RETURN(Posting * p, Advance(local_number));
    out->bytes_after = BytesRead();
    if (p != nullptr) out->From(*p);
    return p;
  }
};

// Optional capability of a postings iterator, for the index's conjunction
// and disjunction shortcuts.
class OptimizablePostingsIterator {
 public:
  virtual ~OptimizablePostingsIterator() = default;
  virtual const Bitmap* ActualBitmap() const = 0;
  virtual std::pair<std::uint64_t, bool> DocNum1Hit() const = 0;
  virtual void ReplaceActual(const Bitmap* bitmap) = 0;
  // The same with a bitmap the caller hands to several iterators and never
  // changes again: an iterator may keep it instead of a copy.
  virtual void ReplaceActualShared(std::shared_ptr<const Bitmap> bitmap) { ReplaceActual(bitmap.get()); }
  // The same with a bitmap that lies within this iterator's ActualBitmap
  // (its intersection with others'): an iterator may keep it unchecked.
  virtual void ReplaceActualWithin(std::shared_ptr<const Bitmap> bitmap) { ReplaceActualShared(std::move(bitmap)); }
};

class PostingsList : public DiskStatsReporter {
 public:
  virtual std::uint64_t Count() const = 0;
  virtual std::unique_ptr<PostingsIterator> Iterator(bool include_freq, bool include_norm, bool include_locations,
                                                     std::unique_ptr<PostingsIterator> prealloc) = 0;
  virtual std::size_t Size() const = 0;
};

class DictionaryIterator {
 public:
  virtual ~DictionaryIterator() = default;
  // The next entry, overwritten by the following call; null after the last.
  virtual vesko::Result<const korvi::DictEntry*> Next() = 0;
};

class TermDictionary {
 public:
  virtual ~TermDictionary() = default;
  // Null arguments: every term, from the first, to the last.
  virtual std::unique_ptr<DictionaryIterator> AutomatonIterator(const Automaton* automaton,
                                                                const std::string* start_key_inclusive,
                                                                const std::string* end_key_exclusive) = 0;
  virtual int Cardinality() const = 0;
  virtual vesko::Result<bool> Contains(std::string_view term) = 0;
  virtual vesko::Result<std::unique_ptr<segment::PostingsList>> PostingsList(std::string_view term, const Bitmap* except,
                                                                    std::unique_ptr<segment::PostingsList> prealloc) = 0;
  // The dictionary's count of bytes read, when it keeps one. Asked for every
  // segment of every term searched, where a cast to the reporter would cost
  // more than the lookup it counts.
  virtual const DiskStatsReporter* DiskStats() const { return nullptr; }
};

// Optional capability of a dictionary: entries without their counts.
class OmitCountDictionary {
 public:
  virtual ~OmitCountDictionary() = default;
  virtual std::unique_ptr<DictionaryIterator> AutomatonIteratorOmitCount(const Automaton* automaton,
                                                                         const std::string* start_key_inclusive,
                                                                         const std::string* end_key_exclusive) = 0;
};

class DocVisitState : public DiskStatsReporter {};

class DocValueVisitable {
 public:
  virtual ~DocValueVisitable() = default;
  virtual vesko::Result<std::unique_ptr<DocVisitState>> VisitDocValues(std::uint64_t local_number,
                                                                       std::span<const std::string> fields,
                                                                       korvi::DocValueVisitor visitor,
                                                                       std::unique_ptr<DocVisitState> state) = 0;
  virtual vesko::Result<std::vector<std::string>> VisitableDocValueFields() = 0;
};

class Synonym {
 public:
  virtual ~Synonym() = default;
  virtual std::uint32_t Number() const = 0;
  virtual std::size_t Size() const = 0;
  virtual std::string_view Term() const = 0;
};

class SynonymsIterator {
 public:
  virtual ~SynonymsIterator() = default;
  virtual vesko::Result<const Synonym*> Next() = 0;
  virtual std::size_t Size() const = 0;
};

class SynonymsList {
 public:
  virtual ~SynonymsList() = default;
  virtual std::unique_ptr<SynonymsIterator> Iterator(std::unique_ptr<SynonymsIterator> prealloc) = 0;
  virtual std::size_t Size() const = 0;
};

class ThesaurusIterator {
 public:
  virtual ~ThesaurusIterator() = default;
  virtual vesko::Result<const korvi::ThesaurusEntry*> Next() = 0;
};

class Thesaurus {
 public:
  virtual ~Thesaurus() = default;
  virtual std::unique_ptr<ThesaurusIterator> AutomatonIterator(const Automaton* automaton,
                                                               const std::string* start_key_inclusive,
                                                               const std::string* end_key_exclusive) = 0;
  virtual vesko::Result<bool> Contains(std::string_view term) = 0;
  virtual vesko::Result<std::unique_ptr<segment::SynonymsList>> SynonymsList(std::string_view term, const Bitmap* except,
                                                                    std::unique_ptr<segment::SynonymsList> prealloc) = 0;
};

// Cached geo-shape index of one field of one segment.
class GeoShapeV2Data {
 public:
  virtual ~GeoShapeV2Data() = default;
  virtual vesko::Result<std::string_view> BoundingBox(std::uint32_t geo_doc_id) = 0;
  virtual void Close() = 0;
  virtual std::span<const std::uint64_t> CrossCells() const = 0;
  virtual std::span<const std::uint32_t> CrossDocIDs() const = 0;
  virtual std::span<const std::uint32_t> DocNums() const = 0;
  virtual std::pair<std::span<const std::uint64_t>, std::span<const std::uint64_t>> DocScores() const = 0;
  virtual const Bitmap& Excluded() const = 0;
  virtual std::unordered_map<std::uint32_t, std::uint64_t>* GetScoreMap() = 0;
  virtual std::span<const std::uint64_t> InnerCells() const = 0;
  virtual std::span<const std::uint32_t> InnerDocIDs() const = 0;
  virtual std::uint64_t NumDocs() const = 0;
  virtual void PutScoreMap(std::unordered_map<std::uint32_t, std::uint64_t>* map) = 0;
  virtual vesko::Result<std::string_view> Shape(std::uint32_t geo_doc_id) = 0;
};

// Per-field statistics, implemented by the index.
class FieldStats {
 public:
  virtual ~FieldStats() = default;
  virtual void Aggregate(const FieldStats& other) = 0;
  virtual std::map<std::string, std::map<std::string, std::uint64_t>> Fetch() const = 0;
  virtual void Store(std::string_view stat_name, std::string_view field_name, std::uint64_t value) = 0;
};
class FieldStatsReporter {
 public:
  virtual ~FieldStatsReporter() = default;
  virtual void UpdateFieldStats(FieldStats& stats) = 0;
};
class VectorFieldStatsReporter {
 public:
  virtual ~VectorFieldStatsReporter() = default;
  virtual void UpdateVectorFieldStats(FieldStats& stats) = 0;
};

// One immutable segment. Safe for concurrent use.
class Segment {
 public:
  virtual ~Segment() = default;
  virtual void AddRef() = 0;
  virtual std::uint64_t BytesRead() const = 0;
  virtual std::uint64_t BytesWritten() const = 0;
  virtual vesko::Status Close() = 0;
  virtual std::uint64_t Count() const = 0;
  virtual vesko::Status DecRef() = 0;
  // An empty dictionary (no error) for a field the segment does not hold.
  virtual vesko::Result<std::unique_ptr<TermDictionary>> Dictionary(std::string_view field) = 0;
  // Empty bytes and no error for a number >= Count; may alias segment memory
  // or a buffer of the calling thread that the thread's next call reuses:
  // copy the id before asking for another.
  virtual vesko::Result<std::string_view> DocID(std::uint64_t local_number) = 0;
  virtual vesko::Result<Bitmap> DocNumbers(std::span<const std::string> ids) = 0;
  virtual std::vector<std::string> Fields() const = 0;
  virtual void ResetBytesRead(std::uint64_t value) = 0;
  virtual std::size_t Size() const = 0;
  virtual vesko::Status VisitStoredFields(std::uint64_t local_number, const StoredFieldValueVisitor& visitor) = 0;
};

// Capabilities: a segment offers them by also deriving from these; the index
// asks with dynamic_cast and treats a segment without one as lacking it.
class PersistedSegment {
 public:
  virtual ~PersistedSegment() = default;
  virtual std::string Path() const = 0;
  // Reads the whole file and compares it with its stored checksum. Opening
  // a file checks only what it reads, so this is how damage anywhere in it
  // is found.
  virtual vesko::Status Verify() const = 0;
  // The checksum the file stores for itself and the file's size in bytes:
  // read from the file as opened, they tell one segment file from another
  // without reading it whole.
  virtual std::uint32_t StoredChecksum() const = 0;
  virtual std::uint64_t FileSize() const = 0;
};
class UnpersistedSegment {
 public:
  virtual ~UnpersistedSegment() = default;
  virtual vesko::Status Persist(const std::string& path) = 0;
};
// Asks for what DocID reads ahead of the call, so that the reads of the ids
// of a page of hits overlap rather than wait one after the other: stage 0
// for the document's entry in the stored index, stage 1 (once that entry has
// had time to arrive) for the record it points to. A hint: it reads no more
// than it must to find the record, and reports nothing.
class DocIDPrefetcher {
 public:
  virtual ~DocIDPrefetcher() = default;
  virtual void PrefetchDocID(std::uint64_t local_number, int stage) const = 0;
};
class UpdatableSegment {
 public:
  virtual ~UpdatableSegment() = default;
  virtual std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>> GetUpdatedFields() const = 0;
  virtual void SetUpdatedFields(std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>> fields) = 0;
};
using korvi::AncestorID;
class NestedSegment {
 public:
  virtual ~NestedSegment() = default;
  virtual Bitmap AddNestedDocuments(Bitmap docs) = 0;
  virtual std::vector<AncestorID> Ancestors(std::uint64_t local_number, std::vector<AncestorID> prealloc) = 0;
  virtual std::uint64_t CountRoot(const Bitmap* deleted) = 0;
};
class SegmentWithCallbacks {
 public:
  virtual ~SegmentWithCallbacks() = default;
  virtual std::string CallbackId() const = 0;
};
class ThesaurusSegment {
 public:
  virtual ~ThesaurusSegment() = default;
  virtual vesko::Result<std::unique_ptr<segment::Thesaurus>> Thesaurus(std::string_view name) = 0;
};
class GeoShapeV2Segment {
 public:
  virtual ~GeoShapeV2Segment() = default;
  virtual vesko::Result<std::shared_ptr<segment::GeoShapeV2Data>> GeoShapeV2Data(std::string_view field,
                                                                                  const Bitmap* excluded) = 0;
};

}  // namespace segment

#endif  // BRENIX_SEGMENT_API_SEGMENT_H_
