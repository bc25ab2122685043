// The top-N collector: runs one searcher over one index snapshot and keeps
// the best `size` hits after the best `skip`, in the request's sort order.
// On the way it counts every hit, tracks the highest score, computes sort
// values from doc values, feeds the facet builders, pages by sort values
// (search after), folds nested child documents into their root, merges
// vector (KNN) hits into the text hits, can stop early, checks cancellation
// every 1024 hits and reports the bytes it read.
#ifndef KORVI_SEARCH_COLLECTOR_TOPN_H_
#define KORVI_SEARCH_COLLECTOR_TOPN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "korvi/search/collector/collector.h"
#include "korvi/search/collector/store.h"
#include "korvi/search/document_match.h"
#include "korvi/search/pool.h"
#include "korvi/search/search.h"
#include "korvi/search/shared_boundary.h"
#include "korvi/search/sort/sort.h"
#include "korvi_index_api/external_id.h"
#include "korvi_index_api/index.h"
#include "korvi_index_api/internal_id.h"

namespace korvi::search::collector {

// How often, in hits received, the search's cancellation is looked at.
inline constexpr std::uint64_t kCancelCheckInterval = 1024;
// The most hits the store reserves room for up front, however large the page.
inline constexpr std::size_t kMaxStoreCapacity = 1000;

// Folds nested child hits into the hit of their root document. Hits of one
// root arrive together, the root's own first (nested documents are numbered
// after their root and before the next root).
class CollectStoreNested {
 public:
  CollectStoreNested(korvi::NestedReader* reader, DescendantAdderCallbackFn adder)
      : reader_(reader), adder_(std::move(adder)) {}

  // Takes in one hit; returns the root hit completed by it (when the hit
  // starts another root), or null.
  vesko::Result<DocumentMatch*> ProcessNestedDocument(SearchContext& ctx, DocumentMatch* hit);
  // The root hit being assembled, or null.
  DocumentMatch* Current() const { return current_; }
  void ClearCurrent() { current_ = nullptr; }

 private:
  korvi::NestedReader* reader_;
  DescendantAdderCallbackFn adder_;
  DocumentMatch* current_ = nullptr;
  korvi::AncestorID current_root_;
  std::vector<korvi::AncestorID> ancestors_;
};

// The default descendant adder: adds the child's score to the root's,
// merges the explanations, copies the child's gathered term locations and
// records the child's internal id among the root's descendants.
vesko::Status AddDescendant(DocumentMatch* root, DocumentMatch* child);

class TopNCollector final : public Collector, private HitIDSource {
 public:
  TopNCollector(std::size_t size, std::size_t skip, SortOrder sort, korvi::NestedReader* nested = nullptr);
  // The order's comparison refers to members: never copied or moved.
  TopNCollector(const TopNCollector&) = delete;
  TopNCollector& operator=(const TopNCollector&) = delete;
  // Pages after the given sort values, one per key: the user-visible forms
  // (a hit's DecodedSort; for a score key the score written as a number),
  // encoded as the keys encode their values (EncodeSearchAfter).
  static std::unique_ptr<TopNCollector> After(std::size_t size, SortOrder sort, std::span<const std::string> after,
                                              korvi::NestedReader* nested = nullptr);

  vesko::Status Collect(const korvi::SearchContext& context, Searcher& searcher,
                        korvi::IndexReader& reader) override;
  std::optional<search::FacetResults> FacetResults() const override;
  double MaxScore() const override { return max_score_; }
  const DocumentMatchCollection& Results() const override { return results_; }
  // Also adds the builder's fields to the doc-value fields visited per hit.
  void SetFacetsBuilder(std::shared_ptr<FacetsBuilder> builder) override;
  std::chrono::nanoseconds Took() const override { return took_; }
  std::uint64_t Total() const override { return total_; }

  // Stop once `n` hits were received; 0 or less: never.
  void SetEarlyStop(std::int64_t n) { early_stop_n_ = n; }
  // For a member of a fan-out search: the boundary its collectors share.
  void ShareBoundary(std::shared_ptr<SharedBoundary> boundary) { boundary_ = std::move(boundary); }
  // True when the collection stopped early: Total is then a lower bound.
  bool EarlyStopped() const { return early_stopped_; }
  // Hits of a vector search to merge into the text hits of the same
  // document. Hits without a text hit are collected on their own; they are
  // moved into this collector's pool, so the given hits are left empty.
  void SetKNNHits(std::span<DocumentMatch* const> hits, HybridMergeCallbackFn merge);
  // Replaces the hit handler (which otherwise keeps the best hits).
  void SetMakeDocumentMatchHandler(MakeDocumentMatchHandler make) { make_handler_ = std::move(make); }
  // The handler that keeps the best hits in the store.
  MadeDocumentMatchHandler MakeTopNDocumentMatchHandler(SearchContext& ctx);

  std::size_t Size() const;

  // For tests: whether the small-page list store is used.
  bool UsesListStore() const { return dynamic_cast<const CollectStoreSlice*>(store_.get()) != nullptr; }
  // For tests: off, every hit gets all its sort values before it is
  // compared with the page (see Deliver); the pages are the same either way.
  void SetStagedDrop(bool on) { staged_drop_allowed_ = on; }

 private:
  vesko::Status HandleHit(DocumentMatch* hit);
  // The part of HandleHit after the comparisons with the boundaries.
  void Keep(DocumentMatch* hit);
  vesko::Status Prepare(DocumentMatch* hit);
  vesko::Status PrepareKNN(DocumentMatch* hit);
  void BasicPrepare(DocumentMatch* hit);
  vesko::Status VisitFieldTerms(DocumentMatch* hit, bool sort_too);
  vesko::Status AdjustKNN(DocumentMatch* hit);
  vesko::Status Deliver(DocumentMatch* hit);
  vesko::Status Finalize();
  vesko::Status CheckCancel(const korvi::SearchContext& context);
  void UseSharedScoreSort(DocumentMatch* hit);
  // Writes key `k`'s encoded value for `hit` to `out`, reading first what
  // that key alone needs (its doc values, the hit's id).
  vesko::Status KeyValue(std::size_t k, DocumentMatch* hit, std::string& out);
  vesko::Status VisitKeyValues(std::size_t k, DocumentMatch* hit);
  // The value of doc-value key `k` of `hit` from the key's value column;
  // false when there is none (yet) and the values are to be visited.
  bool ColumnValue(std::size_t k, const DocumentMatch& hit, std::string& out);
  // The shared boundary (see ShareBoundary): a newer one taken, this
  // collector's best hit left out offered.
  void RefreshBoundary(Searcher& searcher);
  void OfferBoundary();
  // The score floor of the hits the searcher may count without making:
  // the best one left out's, or the shared boundary's when higher.
  void RaiseScoreFloor();
  vesko::Status ResolveInternalID(DocumentMatch* hit);
  // Writes the hit's external id to its ID, reusing that string's storage
  // when the reader can.
  vesko::Status ReadID(DocumentMatch& hit) const;
  // Prepare for a hit that meets a boundary (the best hit left out, the
  // search-after values): false when the hit was found to sort after the
  // one or not after the other before all its values were made.
  vesko::Result<bool> StagedPrepare(DocumentMatch* hit);
  // -1, 0 or 1: `hit`, whose value of key `k` is `value`, against `other`
  // on that key alone, the key's direction applied.
  int KeyOrder(std::size_t k, const DocumentMatch& hit, std::string_view value, const DocumentMatch& other) const;

  // How a sort key's value is made.
  enum class KeyKind : std::uint8_t { kScore, kDocID, kDocValues, kOther };

  // The value of id key `key`: read, when lazy_ids_, the first time an
  // order needs it. A read that fails gives the empty id; the failure is
  // kept in id_status_.
  std::string_view KeyID(const DocumentMatch& hit, std::size_t key) const override;
  // Whether key `k` of a hit is an id not read yet.
  bool PendingID(std::size_t k, const DocumentMatch& hit) const {
    return lazy_ids_ && key_kinds_[k] == KeyKind::kDocID && hit.ID.empty();
  }

  std::size_t size_;
  std::size_t skip_;
  std::uint64_t total_ = 0;
  std::uint64_t bytes_read_ = 0;
  double max_score_ = 0;
  std::chrono::nanoseconds took_{0};
  SortOrder sort_;
  DocumentMatchCollection results_;
  std::shared_ptr<FacetsBuilder> facets_builder_;
  std::unique_ptr<CollectorStore> store_;
  HitCompare cmp_;
  bool need_doc_ids_ = false;
  std::vector<std::string> needed_fields_;
  std::vector<bool> cached_scoring_;
  std::vector<bool> cached_desc_;
  std::vector<bool> cached_id_keys_;
  DocumentMatch* lowest_outside_ = nullptr;
  std::unique_ptr<korvi::DocValueReader> dv_reader_;
  std::vector<KeyKind> key_kinds_;
  // Each key that is a SortField, else null.
  std::vector<SortField*> field_keys_;
  // One reader per key on doc values, when no facet builder needs them all
  // visited at once (per_key_values_).
  std::vector<std::unique_ptr<korvi::DocValueReader>> key_dv_readers_;
  // Per key on doc values: its value column, once this search has read
  // kColumnAfterVisits of the key's values (see ColumnValue), and how many
  // it read (kColumnNever: the reader has none to give). A value read on
  // its own may uncompress a chunk of many documents' values for it: a
  // dozen or so of those cost about what making a segment's part of the
  // column does, and the part then serves every later search.
  static constexpr std::uint32_t kColumnAfterVisits = 16;
  static constexpr std::uint32_t kColumnNever = ~std::uint32_t{0};
  korvi::IndexReaderValueColumns* value_columns_ = nullptr;
  // The shared boundary: whether this search uses it (see Collect), its
  // copy taken at version boundary_seen_ (shared_ points to it once taken),
  // and the changes of lowest_outside_ since it was last offered.
  std::shared_ptr<SharedBoundary> boundary_;
  bool boundary_on_ = false;
  std::unique_ptr<DocumentMatch> boundary_copy_;
  const DocumentMatch* shared_ = nullptr;
  std::uint64_t boundary_seen_ = 0;
  std::uint32_t unoffered_ = 0;
  static constexpr std::uint32_t kOfferEvery = 64;
  static constexpr std::uint64_t kBoundaryCheckEvery = 256;
  std::vector<std::unique_ptr<korvi::ValueColumn>> key_columns_;
  std::vector<std::uint32_t> key_visits_;
  // The values of a hit's keys compared so far (StagedPrepare); reused.
  std::vector<std::string> staged_;
  std::unique_ptr<DocumentMatch> search_after_;
  std::unordered_map<std::string, DocumentMatch*> knn_hits_;
  HybridMergeCallbackFn hybrid_merge_;
  std::unique_ptr<CollectStoreNested> nested_;
  korvi::NestedReader* nested_reader_ = nullptr;
  bool fast_prepare_ = false;
  bool score_floor_ = false;        // see Collect
  bool per_key_values_ = false;     // see Collect
  bool staged_drop_ = false;        // see Collect
  bool staged_drop_allowed_ = true;
  bool lazy_ids_ = false;           // see Collect
  mutable vesko::Status id_status_ = vesko::Ok();
  // With lazy ids: the reader's prefetch, and whether an id was read since
  // the last hit arrived (see Deliver).
  korvi::IndexReaderPrefetch* id_prefetch_ = nullptr;
  mutable bool id_wanted_ = false;
  // The reader's way of writing an id into a hit's own string, else null.
  korvi::IndexReaderExternalIDInto* id_into_ = nullptr;
  bool decode_on_finalize_ = false;
  bool single_score_key_ = false;
  std::int64_t early_stop_n_ = 0;
  bool early_stopped_ = false;

  // Valid during Collect.
  std::unique_ptr<DocumentMatchPool> pool_;
  korvi::IndexReader* reader_ = nullptr;
  SearchContext search_ctx_;
  MakeDocumentMatchHandler make_handler_;
  DocumentMatchHandler custom_handler_;
};

// Turns a user-visible sort value into the form `key` produces: numbers and
// geo distances as prefix-coded sortable integers (0 when the text is not a
// number), dates (RFC 3339) as prefix-coded nanoseconds (a date that does not
// parse as the epoch), everything else unchanged. The values that stand for
// a missing field (kHighTerm, kLowTerm) stay as they are for every key.
std::string EncodeSearchAfter(const SearchSort& key, std::string_view value);

}  // namespace korvi::search::collector

#endif  // KORVI_SEARCH_COLLECTOR_TOPN_H_
