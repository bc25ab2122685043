// Immutable, reference-counted views of a segmented index: an IndexSnapshot
// is the index at one epoch, an ordered list of SegmentSnapshots, each one
// immutable segment with the set of its documents deleted as of that epoch.
//
// Documents are numbered across the snapshot: a segment's offset (the full
// document counts, deleted included, of the segments before it) plus the
// document's local number. Internal ids are that global number as 8
// big-endian bytes, so byte order equals document order.
#ifndef KORVI_INDEX_BRENIX_SNAPSHOT_H_
#define KORVI_INDEX_BRENIX_SNAPSHOT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/stats.h"
#include "korvi/index/brenix/term_cache.h"
#include "korvi_index_api/document_at.h"
#include "korvi_index_api/external_id.h"
#include "korvi_index_api/index.h"

namespace brenix {

class IndexSnapshot;

// Internal key -> value of one epoch. Never changed once published, so
// snapshots may share one map.
using InternalMap = std::map<std::string, std::string, std::less<>>;

// field -> how its mapping changed in place (a set flag: that aspect was
// removed). Records are shared and only ever gain flags.
using UpdatedFields = std::unordered_map<std::string, std::shared_ptr<korvi::UpdateFieldInfo>>;
// Folds `incoming` into `*target` by field: flags are OR-ed into an existing
// record in place, new fields are added; a null target takes `incoming`
// itself (shared, not copied).
void MergeUpdatedFields(std::shared_ptr<UpdatedFields>& target, const std::shared_ptr<UpdatedFields>& incoming);

// The part of an engine that snapshots report to. Snapshots hold it by
// shared pointer, so a snapshot released after its engine was destroyed
// still has somewhere safe to report to.
struct EngineShared {
  Stats stats;
  InternalStats istats;
  std::shared_ptr<segment::Stats> dru_stats = std::make_shared<segment::Stats>();

  // How many closed term field readers each field keeps for reuse on the
  // current root snapshot ("fieldTFRCacheThreshold"); 0 keeps none.
  std::atomic<std::int64_t> field_tfr_cache_threshold{0};
  // The "spatialPlugin" of the index, set at creation and never changed.
  std::shared_ptr<const korvi::SpatialAnalyzerPlugin> spatial_plugin;
  // Whether `s` is the engine's current root; false once the engine is gone.
  bool IsRoot(const IndexSnapshot* s);
  void SetRootCheck(std::function<bool(const IndexSnapshot*)> check);

  // Epochs of snapshots whose last reference went, waiting to be moved into
  // the engine's removal list. A plain lock of its own, so that releasing a
  // snapshot never needs the engine's root lock.
  void ReportReleased(std::uint64_t epoch);
  std::vector<std::uint64_t> TakeReleased();

 private:
  std::mutex released_mu_;
  std::vector<std::uint64_t> released_;
  std::shared_mutex root_check_mu_;
  std::function<bool(const IndexSnapshot*)> root_check_;
};

// The reusable state of a closed term field reader: the field's dictionary
// in every segment and the postings-list and iterator objects.
struct PooledTermFieldReader {
  std::vector<std::unique_ptr<segment::TermDictionary>> dicts;
  std::vector<std::unique_ptr<segment::PostingsList>> postings;
  std::vector<std::unique_ptr<segment::PostingsIterator>> iterators;
};

// Which batch deleted which documents of a segment: by the id of the
// segment that holds the batch's own documents now (a merge result takes
// over the entries of its inputs), the local numbers that batch deleted. A
// document that several batches deleted is under each of them, the
// batches that brought no documents included (all under
// kNoSegmentOrigin). Repair uses them to undo what the batches of a lost
// segment deleted and no other batch did.
using DeletionOrigins = std::map<std::uint64_t, std::shared_ptr<const segment::Bitmap>>;
// The origin of deletions by batches without documents: no segment has
// this id, so no repair undoes them.
inline constexpr std::uint64_t kNoSegmentOrigin = 0;

// `origins` (null: none) with `bits` added under `origin`.
std::shared_ptr<const DeletionOrigins> AddDeletionOrigin(const std::shared_ptr<const DeletionOrigins>& origins,
                                                         std::uint64_t origin, segment::Bitmap bits);
// `origins` with each key found in `renamed` replaced by its new id (the
// bitmaps of keys that meet are joined); `origins` itself when no key is
// renamed.
std::shared_ptr<const DeletionOrigins> RenameDeletionOrigins(const std::shared_ptr<const DeletionOrigins>& origins,
                                                             const std::map<std::uint64_t, std::uint64_t>& renamed);

class SegmentSnapshot;

// The deletions that a segment's batches made in other segments and that
// no file holds any more: a merge left the deleted documents out of its
// file, or their segment lost its last live document and left the index,
// while the deleting batch's own segment was separate. Should that segment
// be lost, those deletions cannot be undone. `ids` keeps the first few
// documents' ids.
struct PurgedDeletions {
  static constexpr std::size_t kIdsKept = 10;
  std::uint64_t count = 0;
  std::vector<std::string> ids;
  void Add(const PurgedDeletions& more);
  bool operator==(const PurgedDeletions&) const = default;
};
// What deleting batches (by the id of the segment that holds each now)
// had purged by one introduction.
using PurgedByBatch = std::map<std::uint64_t, PurgedDeletions>;
// Counts the `deleted` documents of `ss` under the batches their origins
// name (those of `self` excepted), keeping the first ids.
void CountPurged(const SegmentSnapshot& ss, const segment::Bitmap& deleted,
                 const std::map<std::uint64_t, std::uint64_t>& renamed, std::uint64_t self, PurgedByBatch& out);

class SegmentSnapshot {
 public:
  // `cached_docs` is the segment's term cache, shared by every snapshot of
  // the segment; null makes a new one (a segment's first snapshot).
  SegmentSnapshot(std::uint64_t id, SegmentPtr segment, std::shared_ptr<const segment::Bitmap> deleted,
                  std::string creator, std::shared_ptr<FieldStats> stats,
                  std::shared_ptr<CachedDocs> cached_docs = nullptr)
      : id_(id),
        segment_(std::move(segment)),
        deleted_(std::move(deleted)),
        creator_(std::move(creator)),
        stats_(std::move(stats)),
        cached_docs_(cached_docs ? std::move(cached_docs) : std::make_shared<CachedDocs>()),
        id_prefetcher_(dynamic_cast<const segment::DocIDPrefetcher*>(segment_.get())) {}
  SegmentSnapshot(const SegmentSnapshot&) = delete;
  SegmentSnapshot& operator=(const SegmentSnapshot&) = delete;

  std::uint64_t Id() const { return id_; }
  const SegmentPtr& Segment() const { return segment_; }
  // Null when no document is deleted.
  const segment::Bitmap* Deleted() const { return deleted_.get(); }
  const std::shared_ptr<const segment::Bitmap>& DeletedShared() const { return deleted_; }
  const std::string& Creator() const { return creator_; }
  const std::shared_ptr<FieldStats>& FieldStatistics() const { return stats_; }
  const std::shared_ptr<CachedDocs>& Cache() const { return cached_docs_; }
  // Null when no field was changed in place. Read without a lock: it only
  // changes while an index is being opened, before searches run.
  const std::shared_ptr<UpdatedFields>& GetUpdatedFields() const { return updated_fields_; }
  // Building: a later record of the same segment keeps the field updates.
  void CarryUpdatedFields(const SegmentSnapshot& from) { updated_fields_ = from.updated_fields_; }
  // Null when no origin of a deletion is known. Set only while building.
  const std::shared_ptr<const DeletionOrigins>& Origins() const { return origins_; }
  void SetOrigins(std::shared_ptr<const DeletionOrigins> origins) { origins_ = std::move(origins); }
  // Null when not known (a segment loaded from a record that did not keep
  // them, or a merge of one). Set only while building.
  const std::shared_ptr<const PurgedDeletions>& Purged() const { return purged_; }
  void SetPurged(std::shared_ptr<const PurgedDeletions> purged) { purged_ = std::move(purged); }
  // A new record of the same segment, sharing everything but with `more`
  // purged deletions (unknown stays unknown).
  std::shared_ptr<SegmentSnapshot> WithPurged(const PurgedDeletions& more) const;
  // Folds `fields` into this segment's map and hands the result to the
  // segment when it keeps field updates itself.
  void UpdateFieldsInfo(const std::shared_ptr<UpdatedFields>& fields);

  // Set to 1 by persist and merge introductions (a segment freshly opened
  // from its file); the first term reader over the segment claims it.
  std::atomic<std::uint32_t>& Mmaped() { return mmaped_; }

  // Live documents.
  std::uint64_t Count() const;
  // Live top-level documents (nested children excluded); computed once.
  std::uint64_t CountRoot() const;
  // All documents, deleted included.
  std::int64_t FullSize() const { return static_cast<std::int64_t>(segment_->Count()); }
  std::int64_t LiveSize() const { return static_cast<std::int64_t>(Count()); }
  // Bytes of the segment's file; 0 in memory or when the file cannot be
  // examined.
  std::int64_t FileSize() const;
  // FileSize scaled by the live share of the documents.
  std::int64_t LiveFileSize() const;
  bool HasVector() const;
  // Path of the segment's file, empty for a segment in memory.
  std::string FilePath() const;

  // The live local numbers of documents with any of `ids`.
  vesko::Result<segment::Bitmap> DocNumbers(std::span<const std::string> ids) const;
  segment::Bitmap DocNumbersLive() const;
  std::vector<std::string> Fields() const { return segment_->Fields(); }
  vesko::Status VisitDocument(std::uint64_t local, const segment::StoredFieldValueVisitor& visitor) const {
    return segment_->VisitStoredFields(local, visitor);
  }
  // From the kept ids once the segment's ids have been read often (see
  // CachedDocs::IDs), the first time making them.
  vesko::Result<std::string_view> DocID(std::uint64_t local) const;
  // See segment::DocIDPrefetcher; nothing for a segment without it or whose
  // ids are kept.
  void PrefetchDocID(std::uint64_t local, int stage) const {
    if (id_prefetcher_ != nullptr && cached_docs_->IDs() == nullptr) id_prefetcher_->PrefetchDocID(local, stage);
  }
  vesko::Status Close() const { return segment_->Close(); }
  // Memory estimate.
  std::size_t Size() const;

 private:
  std::atomic<std::uint32_t> mmaped_{0};
  std::uint64_t id_;
  SegmentPtr segment_;
  std::shared_ptr<const segment::Bitmap> deleted_;
  std::string creator_;
  std::shared_ptr<FieldStats> stats_;
  std::shared_ptr<UpdatedFields> updated_fields_;
  std::shared_ptr<const DeletionOrigins> origins_;
  std::shared_ptr<const PurgedDeletions> purged_;
  std::shared_ptr<CachedDocs> cached_docs_;
  const segment::DocIDPrefetcher* id_prefetcher_;
  mutable std::once_flag root_count_once_;
  mutable std::uint64_t root_count_ = 0;
};

using SegmentSnapshotPtr = std::shared_ptr<SegmentSnapshot>;

// The filled-in fields are set by the builder (the introducer or the loader)
// before the snapshot is published and never change afterwards; only the
// reference count moves.
class IndexSnapshot {
 public:
  IndexSnapshot(std::shared_ptr<EngineShared> parent, std::string creator)
      : parent_(std::move(parent)), creator_(std::move(creator)) {}
  IndexSnapshot(const IndexSnapshot&) = delete;
  IndexSnapshot& operator=(const IndexSnapshot&) = delete;
  ~IndexSnapshot();

  // --- building (before publication) ---
  void AppendSegment(SegmentSnapshotPtr ss, std::uint64_t offset) {
    segments_.push_back(std::move(ss));
    offsets_.push_back(offset);
  }
  void SetInternal(std::shared_ptr<const InternalMap> internal) { internal_ = std::move(internal); }
  void SetEpoch(std::uint64_t epoch) { epoch_ = epoch; }
  // A later snapshot keeps the field updates of the one it was built from.
  void CarryUpdatedFields(const IndexSnapshot& from) { updated_fields_ = from.updated_fields_; }
  // The fixed record size plus every segment snapshot's size.
  void ComputeSize();

  // --- reading ---
  const std::vector<SegmentSnapshotPtr>& Segments() const { return segments_; }
  const std::vector<std::uint64_t>& Offsets() const { return offsets_; }
  const InternalMap& Internal() const;
  const std::shared_ptr<const InternalMap>& InternalShared() const { return internal_; }
  std::uint64_t Epoch() const { return epoch_; }
  std::uint64_t Size() const { return size_; }
  const std::string& Creator() const { return creator_; }
  const std::shared_ptr<EngineShared>& Parent() const { return parent_; }

  void AddRef();
  // Drops one reference; the last one releases every segment (all of them,
  // the first failure is returned) and reports the epoch for removal when
  // the snapshot belongs to an engine.
  vesko::Status DecRef();
  std::int64_t RefsForTesting();

  // Folds `fields` into the snapshot's map, then hands the merged map to
  // every segment snapshot. Holds the reference lock throughout.
  void UpdateFieldsInfo(const std::shared_ptr<UpdatedFields>& fields);
  // Folds `fields` into the snapshot's map only, without locking (used while
  // a snapshot is being loaded, before publication).
  void MergeUpdateFieldsInfo(const std::shared_ptr<UpdatedFields>& fields);
  const std::shared_ptr<UpdatedFields>& GetUpdatedFields() const { return updated_fields_; }

  // The field's distinct-term count summed over the segments, computed once
  // per field (only successes are kept).
  vesko::Result<std::int64_t> FieldCardinality(std::string_view field);

  // Live top-level documents.
  std::uint64_t DocCount() const;
  // (segment index, local number) of a global number; among segments with
  // equal offsets the last one wins.
  std::pair<std::size_t, std::uint64_t> SegmentIndexAndLocalDocNumFromGlobal(std::uint64_t global) const;
  std::set<std::string> DiskSegmentsPaths() const;
  // Deleted share of the documents of file segments; 0 without any.
  double ReClaimableDocsRatio() const;
  // Adds bytes read by a search to the engine's counter.
  void UpdateIOStats(std::uint64_t bytes) const;
  // Adds searches that expanded synonyms to the engine's counter.
  void UpdateSynonymSearchCount(std::uint64_t count) const;

  // --- term field reader pool ---
  // The most recently pooled reader state of `field`, if any.
  std::optional<PooledTermFieldReader> TakePooledTermFieldReader(std::string_view field);
  // Offers a closed reader's state: kept only while this snapshot is the
  // engine's root and the field holds fewer than the threshold.
  void RecycleTermFieldReader(std::string_view field, PooledTermFieldReader state);
  std::size_t PooledTermFieldReadersForTesting(std::string_view field);

  // --- values searches derive from this snapshot (IndexReaderSnapshotCache) ---
  // The caches of all snapshots of all engines in the process share one
  // budget of bytes (SetSearchCacheLimit), so that many language indexes,
  // or old snapshots still read, cannot each keep a cache's worth; each
  // snapshot also keeps at most kMaxSearchCacheEntries. A snapshot makes
  // room by dropping its own values used least recently; a value above half
  // the budget is refused, and so is one the other snapshots leave no room
  // for. Most values are small (the few terms a typed pattern matches),
  // hence the many entries; the postings of a pattern that most addresses
  // match are large (about 2 MB for 20,000 pages), and a few dozen words
  // typed into the search box want some twenty of them. A snapshot no
  // longer referenced drops its values.
  static constexpr std::size_t kMaxSearchCacheEntries = 1024;
  std::shared_ptr<const void> SearchCached(std::string_view key);
  void SearchCache(std::string_view key, std::shared_ptr<const void> value, std::size_t bytes);

 private:
  std::shared_ptr<EngineShared> parent_;
  std::vector<SegmentSnapshotPtr> segments_;
  std::vector<std::uint64_t> offsets_;
  std::shared_ptr<const InternalMap> internal_;
  std::uint64_t epoch_ = 0;
  std::uint64_t size_ = 0;
  std::string creator_;
  std::mutex m_;
  std::int64_t refs_ = 1;
  std::shared_ptr<UpdatedFields> updated_fields_;
  std::shared_mutex m3_;
  std::unordered_map<std::string, std::int64_t> field_cardinality_;
  // m2: guards the reader pool.
  std::mutex m2_;
  std::map<std::string, std::vector<PooledTermFieldReader>, std::less<>> field_tfrs_;
  // m4: guards the search cache.
  struct SearchCacheEntry {
    std::shared_ptr<const void> value;
    std::size_t bytes = 0;
    std::list<std::string>::iterator used;  // its place in search_cache_order_
  };
  std::mutex m4_;
  std::map<std::string, SearchCacheEntry, std::less<>> search_cache_;
  std::list<std::string> search_cache_order_;  // least recently used first
  std::size_t search_cache_bytes_ = 0;
  // Drops every cached value and gives its bytes back to the budget.
  void DropSearchCacheLocked();
};

// The bytes the search caches of every snapshot in the process may hold
// together; 0 keeps nothing. A lower limit holds new values back until
// enough old ones are gone. 32 MiB until set.
void SetSearchCacheLimit(std::size_t bytes);
std::size_t SearchCacheLimit();
// The bytes the search caches hold now, all snapshots together.
std::size_t SearchCacheBytes();

using IndexSnapshotPtr = std::shared_ptr<IndexSnapshot>;

// Releases one reference of a snapshot when it goes out of scope.
class SnapshotRef {
 public:
  SnapshotRef() = default;
  explicit SnapshotRef(IndexSnapshotPtr s) : s_(std::move(s)) {}
  SnapshotRef(SnapshotRef&& o) noexcept : s_(std::move(o.s_)) {}
  SnapshotRef& operator=(SnapshotRef&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SnapshotRef() { Release(); }
  IndexSnapshot* operator->() const { return s_.get(); }
  IndexSnapshot& operator*() const { return *s_; }
  explicit operator bool() const { return s_ != nullptr; }
  const IndexSnapshotPtr& get() const { return s_; }
  vesko::Status Release() {
    if (!s_) return vesko::Ok();
    auto s = std::move(s_);
    s_.reset();
    return s->DecRef();
  }

 private:
  IndexSnapshotPtr s_;
};

// The index reader handed out by an engine: one snapshot reference, dropped
// by Close (or on destruction).
class SnapshotReader final : public korvi::IndexReader,
                             public korvi::IndexReaderRegexp,
                             public korvi::IndexReaderFuzzy,
                             public korvi::IndexReaderContains,
                             public korvi::BM25Reader,
                             public korvi::IndexReaderPrefetch,
                             public korvi::IndexReaderExternalIDInto,
                             public korvi::IndexReaderDocumentAt,
                             public korvi::IndexReaderSnapshotCache,
                             public korvi::IndexReaderValueColumns,
                             public korvi::IndexReaderTermsPostings,
                             public korvi::ThesaurusReader,
                             public korvi::NestedReader,
                             public korvi::GeoShapeV2IndexReader,
                             public korvi::SpatialIndexPlugin {
 public:
  // Takes over one reference of `snapshot`.
  explicit SnapshotReader(IndexSnapshotPtr snapshot,
                          std::shared_ptr<const korvi::SpatialAnalyzerPlugin> spatial_plugin = nullptr)
      : ref_(std::move(snapshot)), spatial_plugin_(std::move(spatial_plugin)) {}
  ~SnapshotReader() override = default;

  const IndexSnapshotPtr& Snapshot() const { return ref_.get(); }

  vesko::Status Close() override;
  // The index's spatial plugin whatever the name asked for.
  vesko::Result<std::shared_ptr<const korvi::SpatialAnalyzerPlugin>> GetSpatialAnalyzerPlugin(
      std::string_view type) override;
  vesko::Result<std::uint64_t> DocCount() override;
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderAll() override;
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderOnly(std::span<const std::string> ids) override;
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> fields) override;
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override;
  vesko::Result<std::unique_ptr<korvi::Document>> DocumentFieldsAt(korvi::IndexInternalID internal,
                                                                   std::string_view id, FieldFilter keep) override;
  vesko::Result<std::optional<std::uint64_t>> VisitDocumentFieldsAt(korvi::IndexInternalID internal,
                                                                    std::string_view id, FieldFilter keep,
                                                                    StoredFieldSink sink,
                                                                    vesko::FunctionRef<void()> restart) override;
  vesko::Result<std::string> ExternalID(korvi::IndexInternalID id) override;
  vesko::Status ExternalIDInto(korvi::IndexInternalID id, std::string& out) override;
  void PrefetchExternalIDs(std::span<const korvi::IndexInternalID> ids) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override;
  vesko::Status VisitTermsPostings(const korvi::SearchContext* context, std::span<const std::string> terms,
                                   std::string_view field, bool include_freq, bool include_norm,
                                   bool include_term_vectors, std::span<std::uint64_t> counts,
                                   vesko::FunctionRef<vesko::Status(std::size_t, const korvi::TermFieldDoc&)> fn)
      override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                   std::string_view prefix) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                                  std::string_view end) override;
  vesko::Result<std::vector<std::string>> Fields() override;
  vesko::Result<std::string> GetInternal(std::string_view key) override;
  vesko::Result<korvi::IndexInternalID> InternalID(std::string_view id) override;
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const korvi::SearchContext* context,
                                                                         std::string_view term,
                                                                         std::string_view field, bool includeFreq,
                                                                         bool includeNorm,
                                                                         bool includeTermVectors) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRegexp(std::string_view field,
                                                                    std::string_view pattern) override;
  vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::RegexAutomaton>>>
  FieldDictRegexpAutomaton(std::string_view field, std::string_view pattern) override;
  vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::RegexAutomaton>>>
  FieldDictRegexpAutomaton(std::string_view field, std::string_view pattern,
                           const vesko::CancelToken* cancel) override;
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictFuzzy(std::string_view field, std::string_view term,
                                                                   int fuzziness, std::string_view prefix) override;
  vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::FuzzyAutomaton>>>
  FieldDictFuzzyAutomaton(std::string_view field, std::string_view term, int fuzziness,
                          std::string_view prefix) override;
  vesko::Result<std::unique_ptr<korvi::FieldDictContains>> FieldDictContains(std::string_view field) override;
  vesko::Result<std::int64_t> FieldCardinality(std::string_view field) override;
  std::shared_ptr<const void> SnapshotCached(std::string_view key) override;
  void SnapshotCache(std::string_view key, std::shared_ptr<const void> value, std::size_t bytes) override;
  vesko::Result<std::unique_ptr<korvi::ValueColumn>> Column(std::string_view field, std::string_view chooser_key,
                                                            korvi::ValueChooser& chooser) override;
  bool ColumnMade(std::string_view field, std::string_view chooser_key) override;

  // korvi::ThesaurusReader: synonyms and keys of a thesaurus over every
  // segment.
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeys(std::string_view name) override;
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysFuzzy(std::string_view name, std::string_view term,
                                                                         int fuzziness,
                                                                         std::string_view prefix) override;
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysPrefix(std::string_view name,
                                                                          std::string_view prefix) override;
  vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysRegexp(std::string_view name,
                                                                          std::string_view pattern) override;
  vesko::Result<std::unique_ptr<korvi::ThesaurusTermReader>> ThesaurusTermReader(const korvi::SearchContext* context,
                                                                                 std::string_view name,
                                                                                 std::string_view term) override;
  // korvi::NestedReader.
  vesko::Result<std::vector<korvi::AncestorID>> Ancestors(korvi::IndexInternalID id,
                                                          std::vector<korvi::AncestorID> buffer) override;
  // korvi::GeoShapeV2IndexReader: never fails on an open reader; segments
  // without shapes in the field find nothing.
  vesko::Result<std::unique_ptr<korvi::GeoShapeV2FieldReader>> GeoShapeV2FieldReader(
      const korvi::SearchContext* context, std::string_view field) override;
  // The `limit` most (or least) frequent terms of `field`.
  vesko::Result<std::vector<korvi::TermFreq>> TermFrequencies(std::string_view field, int limit, bool descending);

 private:
  vesko::Status CheckOpen() const;
  SnapshotRef ref_;
  std::shared_ptr<const korvi::SpatialAnalyzerPlugin> spatial_plugin_;
};

// The engine's answer for an internal key no snapshot stores.
vesko::Result<std::optional<std::string>> EngineGetInternal(std::string_view key);

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_SNAPSHOT_H_
