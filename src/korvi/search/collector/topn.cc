#include "korvi/search/collector/topn.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/rfc3339.h"
#include "base/size.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/capability_cast.h"

namespace korvi::search::collector {

namespace {

constexpr std::string_view kScoreValue = "_score";

std::size_t StoreCapacity(std::size_t size, std::size_t skip) {
  return std::min(kMaxStoreCapacity, size + skip) + 1;
}

// A float as a user writes it: an optional sign, digits, "inf" or "nan".
bool ParseFloat(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string PrefixCoded(std::int64_t v) {
  char buf[numeric::kMaxPrefixCodedLength];
  const std::size_t n = numeric::EncodePrefixCodedUnchecked(v, 0, buf);
  return std::string(buf, n);
}

}  // namespace

std::string EncodeSearchAfter(const SearchSort& key, std::string_view value) {
  // The values that stand for a missing field are given back undecoded, and
  // must page on as they are.
  if (value == kHighTerm || value == kLowTerm) return std::string(value);
  const auto* field = dynamic_cast<const SortField*>(&key);
  const bool number = (field != nullptr && field->Type == SortFieldType::kNumber) ||
                      dynamic_cast<const SortGeoDistance*>(&key) != nullptr;
  if (number) {
    double f = 0;
    if (!ParseFloat(value, f)) f = 0;
    return PrefixCoded(numeric::Float64ToInt64(f));
  }
  if (field != nullptr && field->Type == SortFieldType::kDate) {
    std::int64_t ns = 0;
    if (auto t = vesko::ParseRFC3339(value); t && !vesko::IsZeroTime(t->time)) {
      ns = t->time.time_since_epoch().count();
    }
    return PrefixCoded(ns);
  }
  return std::string(value);
}

// ---- nested documents ----

vesko::Status AddDescendant(DocumentMatch* root, DocumentMatch* child) {
  root->Score += child->Score;
  root->Expl = Explanation::MergeWith(root->Expl, child->Expl);
  MergeFieldTermLocationsFromMatch(root->FieldTermLocations, child);
  if (child->IndexInternalID != root->IndexInternalID) root->Descendants.push_back(child->IndexInternalID);
  return vesko::Ok();
}

vesko::Result<DocumentMatch*> CollectStoreNested::ProcessNestedDocument(SearchContext& ctx, DocumentMatch* hit) {
  auto ancestors = reader_->Ancestors(hit->IndexInternalID, std::move(ancestors_));
  if (!ancestors) return vesko::Fail(std::move(ancestors).error());
  ancestors_ = std::move(*ancestors);
  if (ancestors_.empty()) {
    ctx.DocumentMatchPool->Put(hit);
    return nullptr;
  }
  const korvi::AncestorID root = ancestors_.back();
  if (current_ != nullptr && current_root_ == root) {
    VESKO_RETURN_IF_ERROR(adder_(current_, hit));
    ctx.DocumentMatchPool->Put(hit);
    return nullptr;
  }
  DocumentMatch* completed = current_;
  if (ancestors_.size() == 1) {
    current_ = hit;
  } else {
    DocumentMatch* root_hit = ctx.DocumentMatchPool->Get();
    root_hit->IndexInternalID = root.ToIndexInternalID();
    current_ = root_hit;
    VESKO_RETURN_IF_ERROR(adder_(root_hit, hit));
    ctx.DocumentMatchPool->Put(hit);
  }
  current_root_ = root;
  return completed;
}

// ---- construction ----

TopNCollector::TopNCollector(std::size_t size, std::size_t skip, SortOrder sort, korvi::NestedReader* nested)
    : size_(size), skip_(skip), sort_(std::move(sort)), nested_reader_(nested) {
  needed_fields_ = sort_.RequiredFields();
  cached_scoring_ = sort_.CacheIsScore();
  cached_desc_ = sort_.CacheDescending();
  need_doc_ids_ = sort_.RequiresDocID();
  key_kinds_.reserve(sort_.size());
  for (std::size_t k = 0; k < sort_.size(); ++k) {
    const SearchSort& key = sort_[k];
    if (key.RequiresScoring()) {
      key_kinds_.push_back(KeyKind::kScore);
    } else if (key.RequiresDocID()) {
      key_kinds_.push_back(KeyKind::kDocID);
    } else if (!key.RequiresFields().empty()) {
      key_kinds_.push_back(KeyKind::kDocValues);
    } else {
      key_kinds_.push_back(KeyKind::kOther);
    }
  }
  single_score_key_ = sort_.size() == 1 && cached_scoring_[0];
  for (KeyKind kind : key_kinds_) cached_id_keys_.push_back(kind == KeyKind::kDocID);
  for (std::size_t k = 0; k < sort_.size(); ++k) field_keys_.push_back(dynamic_cast<SortField*>(&sort_[k]));
  if (single_score_key_ && cached_desc_[0]) {
    cmp_ = HitCompare::ScoreDescending();
  } else if (need_doc_ids_) {
    cmp_ = HitCompare(&sort_, &cached_scoring_, &cached_desc_, &cached_id_keys_, this);
  } else {
    cmp_ = HitCompare(&sort_, &cached_scoring_, &cached_desc_);
  }
  const std::size_t capacity = StoreCapacity(size, skip);
  if (size + skip <= 10) {
    store_ = std::make_unique<CollectStoreSlice>(capacity, cmp_);
  } else {
    store_ = std::make_unique<CollectStoreHeap>(capacity, cmp_);
  }
  if (nested != nullptr) nested_ = std::make_unique<CollectStoreNested>(nested, AddDescendant);
}

std::unique_ptr<TopNCollector> TopNCollector::After(std::size_t size, SortOrder sort,
                                                    std::span<const std::string> after,
                                                    korvi::NestedReader* nested) {
  auto c = std::make_unique<TopNCollector>(size, 0, std::move(sort), nested);
  auto doc = std::make_unique<DocumentMatch>();
  const std::size_t n = std::min(c->sort_.size(), after.size());
  for (std::size_t i = 0; i < n; ++i) {
    const SearchSort& key = c->sort_[i];
    doc->Sort.push_back(EncodeSearchAfter(key, after[i]));
    if (key.RequiresDocID()) doc->ID = after[i];
    if (key.RequiresScoring()) {
      double f = 0;
      doc->Score = ParseFloat(after[i], f) ? f : 0;
    }
  }
  c->search_after_ = std::move(doc);
  return c;
}

void TopNCollector::SetFacetsBuilder(std::shared_ptr<FacetsBuilder> builder) {
  facets_builder_ = std::move(builder);
  if (!facets_builder_) return;
  for (const auto& f : facets_builder_->RequiredFields()) {
    if (std::find(needed_fields_.begin(), needed_fields_.end(), f) == needed_fields_.end()) {
      needed_fields_.push_back(f);
    }
  }
}

void TopNCollector::SetKNNHits(std::span<DocumentMatch* const> hits, HybridMergeCallbackFn merge) {
  knn_hits_.clear();
  for (DocumentMatch* h : hits) {
    if (h != nullptr) knn_hits_[h->ID] = h;
  }
  hybrid_merge_ = std::move(merge);
}

std::optional<search::FacetResults> TopNCollector::FacetResults() const {
  if (!facets_builder_) return std::nullopt;
  return facets_builder_->Results();
}

std::size_t TopNCollector::Size() const {
  std::size_t n = sizeof(TopNCollector) + vesko::size::SizeOfPtr;
  if (facets_builder_) n += facets_builder_->Size();
  for (const auto& f : needed_fields_) n += vesko::size::SizeOfString + f.size();
  n += cached_scoring_.size() + cached_desc_.size();
  return n;
}

MadeDocumentMatchHandler TopNCollector::MakeTopNDocumentMatchHandler(SearchContext& ctx) {
  // The collector is final: its exact type tells what a cast would.
  if (ctx.Collector == nullptr || typeid(*ctx.Collector) != typeid(TopNCollector)) return {};
  auto* self = static_cast<TopNCollector*>(ctx.Collector);
  return {[self](DocumentMatch* hit) { return self->HandleHit(hit); }, false};
}

// ---- collection ----

vesko::Status TopNCollector::CheckCancel(const korvi::SearchContext& context) {
  if (auto err = context.cancel.Err()) {
    RecordSearchCost(&context, korvi::SearchIncrementalCostCallbackMsg::kAbort, 0);
    return vesko::Fail(*err);
  }
  return vesko::Ok();
}

vesko::Status TopNCollector::Collect(const korvi::SearchContext& context, Searcher& searcher,
                                     korvi::IndexReader& reader) {
  const auto start = std::chrono::steady_clock::now();

  const std::size_t pool_size =
      static_cast<std::size_t>(std::max(0, searcher.DocumentMatchPoolSize())) + StoreCapacity(size_, skip_);
  pool_ = std::make_unique<DocumentMatchPool>(pool_size, sort_.size());
  reader_ = &reader;
  search_ctx_.DocumentMatchPool = pool_.get();
  search_ctx_.Collector = this;
  search_ctx_.IndexReader = &reader;
  search_ctx_.Context = &context;

  if (make_handler_) {
    VESKO_ASSIGN_OR_RETURN(auto made, make_handler_(search_ctx_));
    custom_handler_ = std::move(made.handler);
    if (made.load_id) need_doc_ids_ = true;
  }

  fast_prepare_ = needed_fields_.empty() && !need_doc_ids_ && single_score_key_;
  // Without a facet builder (which sees every field of every hit at once)
  // each key reads its own doc values, so that a hit's value of a later key
  // is read only when the earlier keys leave it undecided.
  per_key_values_ = !facets_builder_ && !custom_handler_ && !single_score_key_;
  if (per_key_values_) {
    key_dv_readers_.clear();
    key_dv_readers_.resize(sort_.size());
    for (std::size_t k = 0; k < sort_.size(); ++k) {
      if (key_kinds_[k] != KeyKind::kDocValues) continue;
      auto dv = reader.DocValueReader(sort_[k].RequiresFields());
      if (!dv) return vesko::Fail(std::move(dv).error());
      key_dv_readers_[k] = std::move(*dv);
    }
    value_columns_ = CapabilityCast<korvi::IndexReaderValueColumns>(&reader);
    key_columns_.clear();
    key_columns_.resize(sort_.size());
    key_visits_.assign(sort_.size(), 0);
  } else {
    auto dv = reader.DocValueReader(needed_fields_);
    if (!dv) return vesko::Fail(std::move(dv).error());
    dv_reader_ = std::move(*dv);
  }
  // Once the store is full (or when paging after given values) a hit is
  // compared with the boundary key by key as its values are made: most hits
  // of a large result are dropped on the first key or two (the score, the
  // date), before the later ones (another doc value, the id) are read. A
  // handler must see every hit complete.
  staged_drop_ = staged_drop_allowed_ && !fast_prepare_ && !custom_handler_ && !single_score_key_;
  staged_.resize(sort_.size());
  // Ids are read only when an order needs them (when every earlier key
  // ties) and for the hits returned: in a large result with distinct
  // earlier values most hits that enter the page are pushed out again
  // before their id matters.
  lazy_ids_ = per_key_values_ && need_doc_ids_;
  id_status_ = vesko::Ok();
  id_prefetch_ = lazy_ids_ ? CapabilityCast<korvi::IndexReaderPrefetch>(&reader) : nullptr;
  id_wanted_ = false;
  id_into_ = CapabilityCast<korvi::IndexReaderExternalIDInto>(&reader);
  // Hits kept by score alone: once the store is full, a hit at or below
  // the best one left out is dropped on arrival (HandleHit), and the
  // searcher may count such hits without making them.
  const bool floor_allowed =
      cached_desc_[0] && !custom_handler_ && !nested_ && knn_hits_.empty() && early_stop_n_ == 0 && !facets_builder_;
  score_floor_ = fast_prepare_ && floor_allowed;
  // With later keys after a descending score a hit that ties with the best
  // one left out may still enter: only those strictly below are left out.
  search_ctx_.ScoreFloorStrict = false;
  if (!score_floor_ && floor_allowed && cached_scoring_[0] && ScoreBoundsEnabled()) {
    score_floor_ = true;
    search_ctx_.ScoreFloorStrict = true;
  }
  search_ctx_.FloorSearcher = nullptr;
  search_ctx_.HitsBelowFloor = 0;
  // The boundary shared with the other members of a fan-out applies where
  // hits are dropped key by key, and where the page alone is wanted.
  boundary_on_ = boundary_ != nullptr && staged_drop_ && knn_hits_.empty() && !nested_ && !facets_builder_ &&
                 !custom_handler_ && early_stop_n_ == 0;
  shared_ = nullptr;
  boundary_seen_ = 0;
  unoffered_ = 0;
  if (boundary_on_) RefreshBoundary(searcher);

  VESKO_RETURN_IF_ERROR(CheckCancel(context));
  VESKO_ASSIGN_OR_RETURN(DocumentMatch * hit, searcher.Next(search_ctx_));

  std::uint64_t received = 0;
  std::uint64_t next_cancel_check = 0;
  while (hit != nullptr) {
    if (search_ctx_.HitsBelowFloor > 0) {
      // They came before this hit: counted first, as HandleHit would have.
      received += search_ctx_.HitsBelowFloor;
      total_ += search_ctx_.HitsBelowFloor;
      search_ctx_.HitsBelowFloor = 0;
    }
    if (received >= next_cancel_check) {
      VESKO_RETURN_IF_ERROR(CheckCancel(context));
      next_cancel_check = received + kCancelCheckInterval;
    }
    ++received;
    if (boundary_on_ && received % kBoundaryCheckEvery == 0) RefreshBoundary(searcher);

    if (hit->BelowFloor) {
      // Below the floor the collector set: it only counts.
      ++total_;
      pool_->Put(hit);
      VESKO_ASSIGN_OR_RETURN(hit, searcher.Next(search_ctx_));
      continue;
    }
    if (nested_) {
      VESKO_ASSIGN_OR_RETURN(hit, nested_->ProcessNestedDocument(search_ctx_, hit));
    }
    if (hit != nullptr) {
      VESKO_RETURN_IF_ERROR(Deliver(hit));
      if (early_stop_n_ > 0 && total_ >= static_cast<std::uint64_t>(early_stop_n_)) {
        early_stopped_ = true;
        break;
      }
    }
    if (score_floor_ && lowest_outside_ != nullptr && search_ctx_.FloorSearcher == nullptr) {
      search_ctx_.FloorSearcher = &searcher;
    }
    VESKO_ASSIGN_OR_RETURN(hit, searcher.Next(search_ctx_));
  }
  total_ += search_ctx_.HitsBelowFloor;
  search_ctx_.HitsBelowFloor = 0;
  search_ctx_.FloorSearcher = nullptr;
  if (boundary_on_) OfferBoundary();

  if (nested_ && nested_->Current() != nullptr) {
    DocumentMatch* root = nested_->Current();
    nested_->ClearCurrent();
    VESKO_RETURN_IF_ERROR(Deliver(root));
  }

  if (!knn_hits_.empty()) {
    // The leftovers become hits of this collector's pool, so that the page
    // never points into another search's pool.
    std::vector<DocumentMatch*> left;
    left.reserve(knn_hits_.size());
    for (auto& [id, knn] : knn_hits_) left.push_back(knn);
    knn_hits_.clear();
    for (DocumentMatch* knn : left) {
      DocumentMatch* own = pool_->Get();
      *own = std::move(*knn);
      VESKO_RETURN_IF_ERROR(PrepareKNN(own));
      VESKO_RETURN_IF_ERROR(HandleHit(own));
    }
  }

  if (context.search_io_stats) {
    context.search_io_stats(bytes_read_);
    RecordSearchCost(&context, korvi::SearchIncrementalCostCallbackMsg::kAdd, bytes_read_);
  }

  if (custom_handler_) VESKO_RETURN_IF_ERROR(custom_handler_(nullptr));

  took_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return Finalize();
}

vesko::Status TopNCollector::Deliver(DocumentMatch* hit) {
  if (!knn_hits_.empty()) VESKO_RETURN_IF_ERROR(AdjustKNN(hit));
  BasicPrepare(hit);
  if (id_wanted_ && id_prefetch_ != nullptr && !hit->IndexInternalID.empty()) {
    // The last hit needed an id: when hits tie on the earlier keys this one
    // will likely need its own too, and its record is fetched from memory
    // while its other values are read.
    id_prefetch_->PrefetchExternalIDs(std::span<const korvi::IndexInternalID>(&hit->IndexInternalID, 1));
  }
  id_wanted_ = false;
  if (fast_prepare_) {
    UseSharedScoreSort(hit);
  } else if (staged_drop_ && (lowest_outside_ != nullptr || search_after_ != nullptr || shared_ != nullptr)) {
    VESKO_ASSIGN_OR_RETURN(const bool keep, StagedPrepare(hit));
    if (!keep) {
      pool_->Put(hit);
      return vesko::Ok();
    }
    // StagedPrepare has compared it with both boundaries already.
    Keep(hit);
    return id_status_;
  } else {
    VESKO_RETURN_IF_ERROR(Prepare(hit));
  }
  VESKO_RETURN_IF_ERROR(HandleHit(hit));
  return id_status_;
}

void TopNCollector::BasicPrepare(DocumentMatch* hit) {
  ++total_;
  hit->HitNumber = total_;
  if (hit->Score > max_score_) max_score_ = hit->Score;
}

int TopNCollector::KeyOrder(std::size_t k, const DocumentMatch& hit, std::string_view value,
                            const DocumentMatch& other) const {
  // As SortOrder::Compare on one key: scores compare as numbers (a NaN
  // ties), the other keys byte-wise, a missing value as the empty one.
  int c;
  if (cached_scoring_[k]) {
    c = hit.Score < other.Score ? -1 : (hit.Score > other.Score ? 1 : 0);
  } else {
    std::string_view b;
    if (cached_id_keys_[k]) {
      b = KeyID(other, k);
    } else if (k < other.Sort.size()) {
      b = other.Sort[k];
    }
    c = CompareSortValues(value, b);
  }
  return cached_desc_[k] ? -c : c;
}

vesko::Result<bool> TopNCollector::StagedPrepare(DocumentMatch* hit) {
  // A facet builder's visit feeds every key at once; without one each key
  // reads its doc values as it is reached.
  if (!per_key_values_) VESKO_RETURN_IF_ERROR(VisitFieldTerms(hit, true));
  const DocumentMatch* after = search_after_.get();
  const DocumentMatch* lowest = lowest_outside_;
  const DocumentMatch* shared = shared_;
  const std::size_t n = sort_.size();
  std::size_t made = 0;
  bool drop = false;
  while (made < n && (after != nullptr || lowest != nullptr || shared != nullptr)) {
    const std::size_t k = made;
    VESKO_RETURN_IF_ERROR(KeyValue(k, hit, staged_[k]));
    ++made;
    if (after != nullptr) {
      // Only hits after the search-after values are wanted.
      const int c = KeyOrder(k, *hit, staged_[k], *after);
      if (c < 0) {
        drop = true;
        break;
      }
      if (c > 0) after = nullptr;
    }
    // After a hit left out (here, or by another member of a fan-out):
    // dropped; before it: that boundary is passed.
    auto outdone = [&](const DocumentMatch*& boundary) {
      if (boundary == nullptr) return false;
      const int c = KeyOrder(k, *hit, staged_[k], *boundary);
      if (c < 0) boundary = nullptr;
      return c > 0;
    };
    // A tie on every key with the shared boundary is kept: the merge, not
    // arrival, orders those.
    if (outdone(lowest) || outdone(shared)) {
      drop = true;
      break;
    }
  }
  // Every key ties with a boundary still standing: equal to the
  // search-after values is excluded, and against the best hit left out the
  // earlier arrival wins.
  if (!drop && (after != nullptr || (lowest != nullptr && hit->HitNumber >= lowest->HitNumber))) drop = true;
  if (drop) {
    if (!per_key_values_) {
      for (std::size_t k = made; k < n; ++k) sort_[k].ForgetVisited();
    }
    return false;
  }
  hit->Sort.clear();
  hit->DecodedSort.clear();
  hit->Sort.resize(n);
  for (std::size_t k = 0; k < made; ++k) hit->Sort[k].swap(staged_[k]);
  for (std::size_t k = made; k < n; ++k) {
    if (!PendingID(k, *hit)) VESKO_RETURN_IF_ERROR(KeyValue(k, hit, hit->Sort[k]));
  }
  decode_on_finalize_ = true;
  return true;
}

std::string_view TopNCollector::KeyID(const DocumentMatch& hit, std::size_t key) const {
  if (key >= hit.Sort.size()) return {};
  if (!lazy_ids_ || !hit.Sort[key].empty() || hit.IndexInternalID.empty()) return hit.Sort[key];
  if (hit.ID.empty()) {
    id_wanted_ = true;
    // Only the id changes, never the hit's place in any order.
    auto& writable = const_cast<DocumentMatch&>(hit);
    if (auto st = ReadID(writable); !st) {
      writable.ID.clear();
      if (id_status_) id_status_ = std::move(st);
      return {};
    }
  }
  return hit.ID;
}

vesko::Status TopNCollector::ReadID(DocumentMatch& hit) const {
  if (id_into_ != nullptr) return id_into_->ExternalIDInto(hit.IndexInternalID, hit.ID);
  VESKO_ASSIGN_OR_RETURN(hit.ID, reader_->ExternalID(hit.IndexInternalID));
  return vesko::Ok();
}

vesko::Status TopNCollector::ResolveInternalID(DocumentMatch* hit) {
  if (!hit->ID.empty() && hit->IndexInternalID.empty()) {
    VESKO_ASSIGN_OR_RETURN(hit->IndexInternalID, reader_->InternalID(hit->ID));
  }
  return vesko::Ok();
}

vesko::Status TopNCollector::VisitKeyValues(std::size_t k, DocumentMatch* hit) {
  VESKO_RETURN_IF_ERROR(ResolveInternalID(hit));
  SearchSort* key = &sort_[k];
  korvi::DocValueReader& dv = *key_dv_readers_[k];
  // The reader visits the key's own field alone; a field key (the common
  // one) is called directly rather than through the key's interface.
  SortField* field_key = field_keys_[k];
  auto field_visit = [field_key](std::string_view, std::string_view term) { field_key->UpdateOwnTerm(term); };
  auto key_visit = [key](std::string_view field, std::string_view term) { key->UpdateVisitor(field, term); };
  const korvi::DocValueVisitor visitor = field_key != nullptr ? korvi::DocValueVisitor(field_visit)
                                                              : korvi::DocValueVisitor(key_visit);
  vesko::Status status = vesko::Ok();
  for (const auto& d : hit->Descendants) {
    status = dv.VisitDocValues(d, visitor);
    if (!status) break;
  }
  if (status) status = dv.VisitDocValues(hit->IndexInternalID, visitor);
  bytes_read_ += dv.BytesRead();
  if (!status) key->ForgetVisited();
  return status;
}

namespace {

// Feeds a sort field the terms of each document while its column is built.
class SortFieldChooser final : public korvi::ValueChooser {
 public:
  explicit SortFieldChooser(SortField& key) : key_(key) {}
  void Visit(std::string_view term) override { key_.UpdateOwnTerm(term); }
  bool Take(std::string& out) override { return key_.TakeChosen(out); }

 private:
  SortField& key_;
};

}  // namespace

bool TopNCollector::ColumnValue(std::size_t k, const DocumentMatch& hit, std::string& out) {
  SortField* field_key = field_keys_[k];
  if (field_key == nullptr || !hit.Descendants.empty() || hit.IndexInternalID.empty()) return false;
  if (key_columns_[k] == nullptr) {
    // A small result is cheaper visited hit by hit than through a column
    // that may still have to be made.
    // One that an earlier search made is taken at once.
    if (value_columns_ == nullptr || key_visits_[k] == kColumnNever) return false;
    if (++key_visits_[k] < kColumnAfterVisits &&
        !(key_visits_[k] == 1 && value_columns_->ColumnMade(field_key->Field, field_key->ChooserKey()))) {
      return false;
    }
    SortFieldChooser chooser(*field_key);
    auto column = value_columns_->Column(field_key->Field, field_key->ChooserKey(), chooser);
    // A failure to make it is left to the visits to report, if they fail;
    // terms of a document it stopped at must not count for the next hit.
    if (!column || *column == nullptr) {
      field_key->ForgetVisited();
      key_visits_[k] = kColumnNever;
      return false;
    }
    key_columns_[k] = std::move(*column);
  }
  std::string_view value;
  if (key_columns_[k]->Value(hit.IndexInternalID, value)) {
    out.assign(value);
  } else {
    field_key->MissingValue(out);
  }
  return true;
}

vesko::Status TopNCollector::KeyValue(std::size_t k, DocumentMatch* hit, std::string& out) {
  switch (key_kinds_[k]) {
    case KeyKind::kDocID:
      if (hit->ID.empty()) {
        id_wanted_ = true;
        VESKO_RETURN_IF_ERROR(ReadID(*hit));
      }
      break;
    case KeyKind::kDocValues:
      if (per_key_values_) {
        if (ColumnValue(k, *hit, out)) return vesko::Ok();
        VESKO_RETURN_IF_ERROR(VisitKeyValues(k, hit));
      }
      break;
    case KeyKind::kScore:
    case KeyKind::kOther:
      break;
  }
  sort_[k].Value(*hit, out);
  return vesko::Ok();
}

void TopNCollector::UseSharedScoreSort(DocumentMatch* hit) {
  hit->Sort.clear();
  hit->Sort.emplace_back(kScoreValue);
}

vesko::Status TopNCollector::Prepare(DocumentMatch* hit) {
  if (per_key_values_) {
    const std::size_t n = sort_.size();
    hit->Sort.clear();
    hit->DecodedSort.clear();
    hit->Sort.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      if (!PendingID(k, *hit)) VESKO_RETURN_IF_ERROR(KeyValue(k, hit, hit->Sort[k]));
    }
    decode_on_finalize_ = true;
    return vesko::Ok();
  }
  if (!needed_fields_.empty()) VESKO_RETURN_IF_ERROR(VisitFieldTerms(hit, true));
  if (need_doc_ids_ && hit->ID.empty()) {
    VESKO_ASSIGN_OR_RETURN(hit->ID, reader_->ExternalID(hit->IndexInternalID));
  }
  if (single_score_key_) {
    UseSharedScoreSort(hit);
  } else {
    hit->Sort.clear();
    hit->DecodedSort.clear();
    if (custom_handler_) {
      sort_.Value(*hit);
    } else {
      // The readable forms are made only for the hits kept (Finalize): they
      // depend on the encoded values alone.
      sort_.EncodedValue(*hit);
      decode_on_finalize_ = true;
    }
  }
  return vesko::Ok();
}

vesko::Status TopNCollector::PrepareKNN(DocumentMatch* hit) {
  if (facets_builder_) VESKO_RETURN_IF_ERROR(VisitFieldTerms(hit, false));
  BasicPrepare(hit);
  return vesko::Ok();
}

vesko::Status TopNCollector::VisitFieldTerms(DocumentMatch* hit, bool sort_too) {
  FacetsBuilder* facets = facets_builder_.get();
  if (facets != nullptr) facets->StartDoc();
  if (!hit->ID.empty() && hit->IndexInternalID.empty()) {
    VESKO_ASSIGN_OR_RETURN(hit->IndexInternalID, reader_->InternalID(hit->ID));
  }
  auto visitor = [this, facets, sort_too](std::string_view field, std::string_view term) {
    if (facets != nullptr) facets->UpdateVisitor(field, term);
    if (sort_too) sort_.UpdateVisitor(field, term);
  };
  for (const auto& d : hit->Descendants) VESKO_RETURN_IF_ERROR(dv_reader_->VisitDocValues(d, visitor));
  auto status = dv_reader_->VisitDocValues(hit->IndexInternalID, visitor);
  if (facets != nullptr) facets->EndDoc();
  bytes_read_ += dv_reader_->BytesRead();
  return status;
}

vesko::Status TopNCollector::AdjustKNN(DocumentMatch* hit) {
  if (hit->ID.empty()) {
    VESKO_ASSIGN_OR_RETURN(hit->ID, reader_->ExternalID(hit->IndexInternalID));
  }
  auto it = knn_hits_.find(hit->ID);
  if (it != knn_hits_.end()) {
    if (hybrid_merge_) hybrid_merge_(hit, it->second);
    knn_hits_.erase(it);
  }
  return vesko::Ok();
}

vesko::Status TopNCollector::HandleHit(DocumentMatch* hit) {
  if (custom_handler_) return custom_handler_(hit);
  if (hit == nullptr) return vesko::Ok();
  if (search_after_) {
    // Equal sort values then compare equal: the boundary itself is excluded.
    search_after_->HitNumber = hit->HitNumber;
    if (cmp_(*hit, *search_after_) <= 0) {
      pool_->Put(hit);
      return vesko::Ok();
    }
  }
  if (lowest_outside_ != nullptr && cmp_(*hit, *lowest_outside_) >= 0) {
    pool_->Put(hit);
    return vesko::Ok();
  }
  Keep(hit);
  return vesko::Ok();
}

void TopNCollector::Keep(DocumentMatch* hit) {
  DocumentMatch* removed = store_->AddNotExceedingSize(hit, size_ + skip_);
  if (removed != nullptr) {
    if (lowest_outside_ == nullptr) {
      lowest_outside_ = removed;
    } else if (cmp_(*removed, *lowest_outside_) < 0) {
      pool_->Put(lowest_outside_);
      lowest_outside_ = removed;
    } else {
      pool_->Put(removed);
    }
    if (boundary_on_ && lowest_outside_ == removed && ++unoffered_ >= kOfferEvery) OfferBoundary();
    RaiseScoreFloor();
  }
}

void TopNCollector::RaiseScoreFloor() {
  double floor = lowest_outside_ != nullptr ? lowest_outside_->Score : kNoScoreFloor;
  // Only a strict floor: a hit tying with the boundary's score may still
  // sort before it on a later key.
  if (shared_ != nullptr && search_ctx_.ScoreFloorStrict && cached_scoring_[0] && cached_desc_[0]) {
    floor = std::max(floor, shared_->Score);
  }
  search_ctx_.ScoreFloor = floor;
}

void TopNCollector::RefreshBoundary(Searcher& searcher) {
  const std::uint64_t version = boundary_->Version();
  if (version == boundary_seen_) return;
  if (!boundary_copy_) boundary_copy_ = std::make_unique<DocumentMatch>();
  boundary_seen_ = boundary_->Copy(*boundary_copy_);
  if (boundary_copy_->Sort.size() != sort_.size()) return;
  shared_ = boundary_copy_.get();
  if (score_floor_ && search_ctx_.ScoreFloorStrict && cached_scoring_[0] && cached_desc_[0]) {
    RaiseScoreFloor();
    if (search_ctx_.FloorSearcher == nullptr) search_ctx_.FloorSearcher = &searcher;
  }
}

void TopNCollector::OfferBoundary() {
  unoffered_ = 0;
  DocumentMatch* hit = lowest_outside_;
  if (hit == nullptr || hit->Sort.size() != sort_.size()) return;
  // Another index knows nothing of this one's internal ids: the id keys
  // travel as values.
  for (std::size_t k = 0; k < sort_.size(); ++k) {
    if (!cached_id_keys_[k] || !hit->Sort[k].empty()) continue;
    const std::string_view id = KeyID(*hit, k);
    if (id.empty()) return;
    hit->Sort[k] = std::string(id);
  }
  boundary_->Offer(*hit, [this](const DocumentMatch& offered, const DocumentMatch& kept) {
    for (std::size_t k = 0; k < sort_.size(); ++k) {
      const int c = KeyOrder(k, offered, offered.Sort[k], kept);
      if (c != 0) return c < 0;
    }
    return false;
  });
}

vesko::Status TopNCollector::Finalize() {
  // The ids of the hits kept are read one after the other below, each from
  // a place of its own in the index: asking for all of them first lets
  // those reads overlap.
  if (auto* prefetch = CapabilityCast<korvi::IndexReaderPrefetch>(reader_); prefetch != nullptr) {
    constexpr std::size_t kAtOnce = 64;
    korvi::IndexInternalID ids[kAtOnce];
    std::size_t n = 0;
    for (const DocumentMatch* hit : store_->Internal()) {
      if (!hit->ID.empty()) continue;
      ids[n++] = hit->IndexInternalID;
      if (n == kAtOnce) break;
    }
    if (n > 0) prefetch->PrefetchExternalIDs(std::span<const korvi::IndexInternalID>(ids, n));
  }
  auto fixup = [this](DocumentMatch* hit) -> vesko::Status {
    if (hit->ID.empty()) VESKO_RETURN_IF_ERROR(ReadID(*hit));
    if (lazy_ids_ && hit->Sort.size() == sort_.size()) {
      for (std::size_t k = 0; k < hit->Sort.size(); ++k) {
        if (cached_id_keys_[k] && hit->Sort[k].empty()) hit->Sort[k] = hit->ID;
      }
    }
    if (decode_on_finalize_ && hit->Sort.size() == sort_.size()) sort_.Decode(*hit);
    hit->Complete();
    return vesko::Ok();
  };
  VESKO_ASSIGN_OR_RETURN(results_, store_->Final(skip_, fixup));
  return id_status_;
}

}  // namespace korvi::search::collector
