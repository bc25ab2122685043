#include "korvi/search/searcher/expansion_searcher.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/size.h"
#include "korvi/search/capability_cast.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/match_none_searcher.h"
#include "korvi/search/searcher/multi_term_searcher.h"
#include "korvi/search/searcher/synonym_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::searcher {
namespace {

using SearcherResult = vesko::Result<std::unique_ptr<Searcher>>;

// How many dictionary entries pass between two cancellation checks.
constexpr std::uint64_t kCancelCheckEvery = 256;

using korvi::CheckCancel;

// The terms collected from a dictionary, each once. Dictionaries yield their
// terms in order, so a repeat is normally caught by one comparison with the
// last term; out-of-order additions (synonym keys) fall back to a set.
class TermList {
 public:
  bool Contains(std::string_view term) {
    if (terms_.empty()) return false;
    if (use_set_) return set_.contains(std::string(term));
    if (term > terms_.back()) return false;
    return std::binary_search(terms_.begin(), terms_.end(), term,
                              [](std::string_view a, std::string_view b) { return a < b; });
  }
  void AddInOrder(std::string_view term) {
    if (!terms_.empty() && term < terms_.back()) SwitchToSet();
    terms_.emplace_back(term);
    if (use_set_) set_.emplace(term);
  }
  // For additions in no particular order.
  void AddUnordered(std::string_view term) {
    SwitchToSet();
    terms_.emplace_back(term);
    set_.emplace(term);
  }
  std::size_t size() const { return terms_.size(); }
  std::vector<std::string>& terms() { return terms_; }

  // Keeps the `keep` terms with the highest `counts` (one per term, in the
  // same order), equals in their present order; no-op when there are no
  // more than `keep`.
  void KeepMostFrequent(std::vector<std::uint64_t>& counts, std::size_t keep) {
    if (keep == 0 || terms_.size() <= keep || counts.size() != terms_.size()) return;
    std::vector<std::uint32_t> order(terms_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return counts[a] > counts[b]; });
    order.resize(keep);
    std::sort(order.begin(), order.end());
    std::vector<std::string> kept;
    kept.reserve(keep);
    for (std::uint32_t i : order) kept.push_back(std::move(terms_[i]));
    terms_ = std::move(kept);
    counts.clear();
    set_.clear();
    use_set_ = false;
    for (std::size_t i = 1; i < terms_.size(); ++i) {
      if (terms_[i] < terms_[i - 1]) {
        SwitchToSet();
        break;
      }
    }
  }

 private:
  void SwitchToSet() {
    if (use_set_) return;
    set_.insert(terms_.begin(), terms_.end());
    use_set_ = true;
  }
  std::vector<std::string> terms_;
  std::unordered_set<std::string> set_;
  bool use_set_ = false;
};

// Walks `dict` to its end (or the first failure), calling fn(entry) for
// every entry, checking cancellation as it goes, and closes it. A close
// failure is reported only when nothing else failed.
template <typename Fn>
vesko::Status WalkDict(const korvi::SearchContext* context, korvi::FieldDict& dict, Fn&& fn) {
  vesko::Status st = vesko::Ok();
  for (std::uint64_t n = 0;; ++n) {
    if (n % kCancelCheckEvery == 0) {
      st = CheckCancel(context);
      if (!st) break;
    }
    auto entry = dict.Next();
    if (!entry) {
      st = std::unexpected(std::move(entry).error());
      break;
    }
    if (*entry == nullptr) break;
    st = fn(**entry);
    if (!st) break;
  }
  auto closed = dict.Close();
  if (!st) return st;
  return closed;
}

const std::unordered_map<std::string, std::vector<std::string>>* SynonymsForField(
    const korvi::SearchContext* context, std::string_view field) {
  if (context == nullptr || !context->field_term_synonym_map) return nullptr;
  auto it = context->field_term_synonym_map->find(std::string(field));
  if (it == context->field_term_synonym_map->end()) return nullptr;
  return &it->second;
}

void ReportBytes(const korvi::SearchContext* context, std::uint64_t bytes) {
  if (context == nullptr) return;
  ReportIOStats(context, bytes);
  RecordSearchCost(context, korvi::SearchIncrementalCostCallbackMsg::kAdd, bytes);
}

vesko::Status ClauseCheck(std::string_view field, std::size_t count) {
  if (TooManyClauses(count)) return std::unexpected(TooManyClausesErr(field, count));
  return vesko::Ok();
}

// One constant-score searcher over the union of many terms' postings: the
// document numbers are gathered term by term (one cursor open at a time)
// and yielded in order.
class TermUnionSearcher final : public Searcher {
 public:
  TermUnionSearcher(std::vector<std::uint64_t> ids, scorer::ConstantScorer scorer)
      : ids_(std::move(ids)), scorer_(std::move(scorer)) {}

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (pos_ >= ids_.size()) return nullptr;
    return scorer_.Score(ctx, korvi::IndexInternalID(ids_[pos_++]));
  }
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    if (!id.empty()) {
      pos_ = static_cast<std::size_t>(std::lower_bound(ids_.begin() + static_cast<std::ptrdiff_t>(pos_), ids_.end(),
                                                       id.Value()) -
                                      ids_.begin());
    }
    return Next(ctx);
  }
  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t Count() const override { return ids_.size(); }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { scorer_.SetQueryNorm(norm); }
  double Weight() const override { return scorer_.Weight(); }
  std::size_t Size() const override {
    return sizeof(TermUnionSearcher) + ids_.capacity() * sizeof(std::uint64_t) + scorer_.Size();
  }

 private:
  std::vector<std::uint64_t> ids_;
  std::size_t pos_ = 0;
  scorer::ConstantScorer scorer_;
};

SearcherResult NewTermUnionSearcher(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                    std::span<const std::string> terms, std::string_view field, double boost,
                                    const SearcherOptions& options) {
  VESKO_RETURN_IF_ERROR(RecordTermSearcher(context));
  std::vector<std::uint64_t> ids;
  korvi::TermFieldDoc tfd;
  for (const std::string& term : terms) {
    VESKO_RETURN_IF_ERROR(CheckCancel(context));
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::TermFieldReader> tfr,
                           reader.TermFieldReader(context, term, field, false, false, false));
    vesko::Status st = vesko::Ok();
    for (;;) {
      auto next = tfr->Next(&tfd);
      if (!next) {
        st = std::unexpected(std::move(next).error());
        break;
      }
      if (*next == nullptr) break;
      ids.push_back((*next)->ID.Value());
    }
    auto closed = tfr->Close();
    VESKO_RETURN_IF_ERROR(st);
    VESKO_RETURN_IF_ERROR(closed);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::make_unique<TermUnionSearcher>(std::move(ids), scorer::ConstantScorer(1.0, boost, options));
}

// The postings of an expanded term list read term by term, for the scored
// union below; immutable once made, so searches of one snapshot may share
// it.
struct ScoredUnionData {
  struct Posting {
    std::uint64_t id = 0;
    std::uint32_t term = 0;          // index into terms
    std::uint32_t first_vector = 0;  // [first_vector, end_vector) of vectors
    std::uint32_t end_vector = 0;
    std::uint64_t freq = 0;
    double norm = 0;
  };
  struct Vector {
    std::uint32_t field = 0;        // index into fields
    std::uint32_t first_array = 0;  // [first_array, end_array) of arrays
    std::uint32_t end_array = 0;
    std::uint64_t pos = 0, start = 0, end = 0;
  };
  // False when a document holds more than one of the terms: their sum
  // would depend on the disjunction's order, so the union is not used.
  bool usable = false;
  // The terms, one after the other in term_text: term i ends at
  // term_ends[i] and starts where term i - 1 ends.
  std::string term_text;
  std::vector<std::uint32_t> term_ends;
  std::vector<std::uint64_t> doc_terms;  // each term's document count
  // The distinct document counts in first-seen order with the first term
  // of each, and for each term the index of its own: the terms of one count
  // share their scoring.
  std::vector<std::uint64_t> count_values;
  std::vector<std::uint32_t> count_first;
  std::vector<std::uint32_t> term_counts;
  std::vector<Posting> postings;         // ascending ids
  std::vector<Vector> vectors;
  std::vector<std::uint64_t> arrays;
  std::vector<std::string> fields;
  std::uint64_t count = 0;  // the members' summed counts

  std::size_t TermCount() const { return term_ends.size(); }
  std::string_view Term(std::size_t i) const {
    const std::uint32_t start = i == 0 ? 0 : term_ends[i - 1];
    return std::string_view(term_text).substr(start, term_ends[i] - start);
  }

  std::size_t Bytes() const {
    std::size_t n = sizeof(*this) + postings.capacity() * sizeof(Posting) + vectors.capacity() * sizeof(Vector) +
                    (arrays.capacity() + doc_terms.capacity() + count_values.capacity()) * sizeof(std::uint64_t) +
                    term_text.capacity() +
                    (term_ends.capacity() + term_counts.capacity() + count_first.capacity()) * sizeof(std::uint32_t);
    for (const auto& f : fields) n += vesko::size::SizeOfString + f.capacity();
    return n;
  }
};

// The scored disjunction of many terms' members when every document holds
// at most one of the terms (a keyword field: one address, one domain per
// document), computed from postings read one term at a time instead of one
// open cursor, scorer and heap entry per term. Each hit is what the
// disjunction of term searchers would hand out: the term's score times the
// coordination 1/terms, and that term's locations.
class ScoredTermUnionSearcher final : public Searcher {
 public:
  // One group of terms that share their scoring statistics.
  struct Group {
    double boost = 0;
    std::uint64_t doc_term = 0;
    scorer::TermQueryScorer scorer;
  };

  // `term_groups` (per term, index into `groups`) is `own_groups` or lives
  // in `data`.
  ScoredTermUnionSearcher(std::shared_ptr<const ScoredUnionData> data, std::vector<Group> groups,
                          std::vector<std::uint32_t> own_groups, std::span<const std::uint32_t> term_groups,
                          bool defer_locations)
      : data_(std::move(data)),
        vector_run_(data_.get()),
        groups_(std::move(groups)),
        own_groups_(std::move(own_groups)),
        term_groups_(term_groups.empty() ? std::span<const std::uint32_t>(own_groups_) : term_groups),
        coord_(1.0 / static_cast<double>(data_->TermCount())),
        defer_locations_(defer_locations) {
    // The members' squared weights summed in the members' order; a
    // weight does not change with the query norm.
    std::vector<double> weights;
    weights.reserve(groups_.size());
    for (const Group& g : groups_) weights.push_back(g.scorer.Weight());
    for (std::uint32_t g : term_groups_) weight_ += weights[g];
    // As the disjunction normalises its members when it is built.
    SetQueryNorm(QueryNormOf(weight_));
  }

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (pos_ >= data_->postings.size()) return nullptr;
    return Hit(ctx, data_->postings[pos_++]);
  }
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    if (!id.empty()) {
      const auto& postings = data_->postings;
      auto it = std::lower_bound(postings.begin() + static_cast<std::ptrdiff_t>(pos_), postings.end(), id.Value(),
                                 [](const ScoredUnionData::Posting& p, std::uint64_t v) { return p.id < v; });
      pos_ = static_cast<std::size_t>(it - postings.begin());
    }
    return Next(ctx);
  }
  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t Count() const override { return data_->count; }
  int DocumentMatchPoolSize() const override { return 2; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override {
    for (Group& g : groups_) g.scorer.SetQueryNorm(norm);
  }
  double Weight() const override { return weight_; }
  std::size_t Size() const override {
    std::size_t n = sizeof(*this) + data_->Bytes() + own_groups_.capacity() * sizeof(std::uint32_t);
    for (const auto& g : groups_) n += g.scorer.Size();
    return n;
  }

 private:
  DocumentMatch* Hit(SearchContext& ctx, const ScoredUnionData::Posting& p) {
    posting_.ID = korvi::IndexInternalID(p.id);
    posting_.Freq = p.freq;
    posting_.Norm = p.norm;
    DocumentMatch* hit = groups_[term_groups_[p.term]].scorer.Score(ctx, posting_, false);
    if (defer_locations_) {
      // The hit's run of records, read only if the hit is kept.
      const auto* first = data_->vectors.data() + p.first_vector;
      const std::size_t bytes = (p.end_vector - p.first_vector) * sizeof(ScoredUnionData::Vector);
      hit->AddPendingLocations({&vector_run_, std::string_view(reinterpret_cast<const char*>(first), bytes), true},
                               data_->Term(p.term));
    } else {
      for (std::uint32_t v = p.first_vector; v < p.end_vector; ++v) {
        const ScoredUnionData::Vector& tv = data_->vectors[v];
        FieldTermLocation& ftl = hit->FieldTermLocations.emplace_back();
        ftl.Field = data_->fields[tv.field];
        ftl.Term = data_->Term(p.term);
        ftl.Location.Pos = tv.pos;
        ftl.Location.Start = tv.start;
        ftl.Location.End = tv.end;
        ftl.Location.ArrayPositions.assign(data_->arrays.begin() + tv.first_array,
                                           data_->arrays.begin() + tv.end_array);
      }
    }
    // The disjunction's sum of one member's score, times its coordination.
    double sum = 0;
    sum += hit->Score;
    hit->Score = sum * coord_;
    hit->Expl.reset();
    return hit;
  }

  // Decodes a run of data_->vectors handed to a hit as its pending
  // locations (the bytes are the run's records).
  class VectorRun final : public korvi::TermVectorDecoder {
   public:
    explicit VectorRun(const ScoredUnionData* data) : data_(data) {}
    vesko::Status DecodeVectors(std::string_view bytes, std::vector<korvi::TermFieldVector>& out) const override {
      const auto* run = reinterpret_cast<const ScoredUnionData::Vector*>(bytes.data());
      out.resize(bytes.size() / sizeof(ScoredUnionData::Vector));
      for (std::size_t i = 0; i < out.size(); ++i) {
        const ScoredUnionData::Vector& tv = run[i];
        korvi::TermFieldVector& v = out[i];
        v.Field = data_->fields[tv.field];
        v.ArrayPositions.assign(data_->arrays.begin() + tv.first_array, data_->arrays.begin() + tv.end_array);
        v.Pos = tv.pos;
        v.Start = tv.start;
        v.End = tv.end;
      }
      return vesko::Ok();
    }

   private:
    const ScoredUnionData* data_;
  };

  std::shared_ptr<const ScoredUnionData> data_;
  VectorRun vector_run_;
  std::vector<Group> groups_;
  std::vector<std::uint32_t> own_groups_;
  std::span<const std::uint32_t> term_groups_;  // per term, index into groups_
  double weight_ = 0;
  double coord_;
  bool defer_locations_;
  std::size_t pos_ = 0;
  korvi::TermFieldDoc posting_;
};

// Whether an expansion to `n` terms may be searched as a scored union: it
// gives exactly what the disjunction of term searchers gives only without
// explanations, score breakdowns and synonyms for the field, with scores,
// and where the disjunction keeps its members in order (the heap form).
bool ScoredUnionMayApply(const korvi::SearchContext* context, std::string_view field,
                         const SearcherOptions& options) {
  if (MinScoredUnionTerms == 0 || options.Explain || options.ScoreNone()) return false;
  return context == nullptr || (!context->include_score_breakdown && SynonymsForField(context, field) == nullptr);
}
// A union kept with the snapshot (`kept`) pays for its reading once for
// every later search of the pattern, while members are opened, a cursor
// per term and segment, search after search: it is used from the heap
// form's size on.
bool ScoredUnionApplies(const korvi::SearchContext* context, std::size_t n, std::string_view field,
                        std::span<const std::uint8_t> distances, const SearcherOptions& options, bool kept) {
  if (MinScoredUnionTerms == 0 || (!kept && n < MinScoredUnionTerms) ||
      static_cast<int>(n) <= DisjunctionHeapThreshold || n > std::numeric_limits<std::uint32_t>::max() ||
      TooManyClauses(n) ||
      (!distances.empty() && distances.size() != n)) {
    return false;
  }
  return ScoredUnionMayApply(context, field, options);
}

// Whether an expansion to `n` terms is answered by the constant-score union.
bool BeyondExpansionCap(std::size_t n, const SearcherOptions& options) {
  return MaxExpansionTerms != 0 && n > MaxExpansionTerms && !options.IncludeTermVectors && !TooManyClauses(n);
}

// The context the members read with: they book their reads as term reads,
// as a term query does. `own` keeps a made copy alive.
const korvi::SearchContext* ScoredUnionTermContext(const korvi::SearchContext* context,
                                                   std::unique_ptr<korvi::SearchContext>& own) {
  if (context == nullptr || context->query_type) return context;
  own = std::make_unique<korvi::SearchContext>(*context);
  own->query_type = korvi::SearchQueryType::kTerm;
  return own.get();
}

// Reads the postings of `terms` one term at a time.
vesko::Result<std::shared_ptr<ScoredUnionData>> GatherScoredUnion(const korvi::SearchContext* context,
                                                                   korvi::IndexReader& reader,
                                                                   std::span<const std::string> terms,
                                                                   std::string_view field,
                                                                   const SearcherOptions& options) {
  std::unique_ptr<korvi::SearchContext> own;
  const korvi::SearchContext* term_context = ScoredUnionTermContext(context, own);
  auto data = std::make_shared<ScoredUnionData>();
  std::size_t text_size = 0;
  for (const auto& t : terms) text_size += t.size();
  if (text_size > std::numeric_limits<std::uint32_t>::max()) return data;  // not usable
  data->term_text.reserve(text_size);
  data->term_ends.reserve(terms.size());
  for (const auto& t : terms) {
    data->term_text += t;
    data->term_ends.push_back(static_cast<std::uint32_t>(data->term_text.size()));
  }
  // One posting read into the data.
  auto add = [&data](std::size_t i, const korvi::TermFieldDoc& d) {
    ScoredUnionData::Posting& p = data->postings.emplace_back();
    p.id = d.ID.Value();
    p.term = static_cast<std::uint32_t>(i);
    p.freq = d.Freq;
    p.norm = d.Norm;
    p.first_vector = static_cast<std::uint32_t>(data->vectors.size());
    for (const korvi::TermFieldVector& v : d.Vectors) {
      ScoredUnionData::Vector& out = data->vectors.emplace_back();
      std::uint32_t f = 0;
      while (f < data->fields.size() && data->fields[f] != v.Field) ++f;
      if (f == data->fields.size()) data->fields.push_back(v.Field);
      out.field = f;
      out.first_array = static_cast<std::uint32_t>(data->arrays.size());
      data->arrays.insert(data->arrays.end(), v.ArrayPositions.begin(), v.ArrayPositions.end());
      out.end_array = static_cast<std::uint32_t>(data->arrays.size());
      out.pos = v.Pos;
      out.start = v.Start;
      out.end = v.End;
    }
    p.end_vector = static_cast<std::uint32_t>(data->vectors.size());
  };
  if (auto* bulk = CapabilityCast<korvi::IndexReaderTermsPostings>(&reader); bulk != nullptr) {
    // All the terms segment by segment.
    data->doc_terms.assign(terms.size(), 0);
    VESKO_RETURN_IF_ERROR(bulk->VisitTermsPostings(
        term_context, terms, field, true, true, options.IncludeTermVectors, data->doc_terms,
        [&](std::size_t i, const korvi::TermFieldDoc& d) -> vesko::Status {
          add(i, d);
          return vesko::Ok();
        }));
    for (const std::uint64_t n : data->doc_terms) data->count += n;
  }
  data->doc_terms.reserve(terms.size());
  korvi::TermFieldDoc tfd;
  for (std::size_t i = data->doc_terms.size(); i < terms.size(); ++i) {
    VESKO_RETURN_IF_ERROR(CheckCancel(context));
    VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::TermFieldReader> tfr,
                           reader.TermFieldReader(term_context, terms[i], field, true, true,
                                                  options.IncludeTermVectors));
    data->doc_terms.push_back(tfr->Count());
    data->count += tfr->Count();
    vesko::Status st = vesko::Ok();
    for (;;) {
      tfd.Reset();
      auto next = tfr->Next(&tfd);
      if (!next) {
        st = std::unexpected(std::move(next).error());
        break;
      }
      if (*next == nullptr) break;
      add(i, **next);
    }
    auto closed = tfr->Close();
    VESKO_RETURN_IF_ERROR(st);
    VESKO_RETURN_IF_ERROR(closed);
  }
  data->term_counts.reserve(terms.size());
  {
    std::unordered_map<std::uint64_t, std::uint32_t> seen;
    for (std::size_t i = 0; i < data->doc_terms.size(); ++i) {
      const std::uint64_t count = data->doc_terms[i];
      auto [it, added] = seen.try_emplace(count, static_cast<std::uint32_t>(data->count_values.size()));
      if (added) {
        data->count_values.push_back(count);
        data->count_first.push_back(static_cast<std::uint32_t>(i));
      }
      data->term_counts.push_back(it->second);
    }
  }
  auto& postings = data->postings;
  std::sort(postings.begin(), postings.end(),
            [](const ScoredUnionData::Posting& a, const ScoredUnionData::Posting& b) { return a.id < b.id; });
  data->usable = true;
  for (std::size_t i = 1; i < postings.size(); ++i) {
    if (postings[i].id == postings[i - 1].id) {
      // Nothing else is needed of it.
      *data = ScoredUnionData();
      break;
    }
  }
  return data;
}

// The union searcher over usable gathered postings.
SearcherResult MakeScoredUnion(const korvi::SearchContext* context, korvi::IndexReader& reader,
                               std::shared_ptr<const ScoredUnionData> data, std::string_view field, double boost,
                               std::span<const std::uint8_t> distances, const SearcherOptions& options) {
  using Union = ScoredTermUnionSearcher;
  std::unique_ptr<korvi::SearchContext> own;
  const korvi::SearchContext* term_context = ScoredUnionTermContext(context, own);
  vesko::Result<ScoreMetrics> metrics = ScoreMetrics{};
  if (term_context != nullptr && term_context->get_scoring_model &&
      term_context->get_scoring_model() == korvi::kScoringModelBM25) {
    metrics = BM25ScoreMetrics(term_context, field, reader);
  } else {
    metrics = TFIDFScoreMetrics(reader);
  }
  if (!metrics) return std::unexpected(std::move(metrics).error());
  // Counted as the members would have been.
  for (std::size_t i = 0; i < data->TermCount(); ++i) VESKO_RETURN_IF_ERROR(RecordTermSearcher(term_context));
  std::vector<Union::Group> groups;
  std::vector<std::uint32_t> term_groups;
  if (distances.empty()) {
    // One boost for all: the groups are those of the terms' counts.
    groups.reserve(data->count_values.size());
    for (std::size_t g = 0; g < data->count_values.size(); ++g) {
      const std::uint64_t doc_term = data->count_values[g];
      // Each group's scorer is named after its first term, as below.
      groups.push_back({boost, doc_term,
                        scorer::TermQueryScorer(data->Term(data->count_first[g]), std::string(field), boost,
                                                metrics->doc_count, doc_term, metrics->avg_field_length, options)});
    }
    const std::span<const std::uint32_t> shared(data->term_counts);
    return std::unique_ptr<Searcher>(std::make_unique<Union>(std::move(data), std::move(groups),
                                                             std::vector<std::uint32_t>{}, shared,
                                                             options.IncludeTermVectors && options.DeferLocations));
  }
  term_groups.reserve(data->TermCount());
  for (std::size_t i = 0; i < data->TermCount(); ++i) {
    double b = boost;
    if (!distances.empty()) b = boost * (1.0 / (static_cast<double>(distances[i]) + 1.0));
    const std::uint64_t doc_term = data->doc_terms[i];
    std::uint32_t group = 0;
    while (group < groups.size() && !(groups[group].doc_term == doc_term && groups[group].boost == b)) ++group;
    if (group == groups.size()) {
      groups.push_back({b, doc_term,
                        scorer::TermQueryScorer(data->Term(i), std::string(field), b, metrics->doc_count, doc_term,
                                                metrics->avg_field_length, options)});
    }
    term_groups.push_back(group);
  }
  return std::unique_ptr<Searcher>(std::make_unique<Union>(std::move(data), std::move(groups), std::move(term_groups),
                                                           std::span<const std::uint32_t>{},
                                                           options.IncludeTermVectors && options.DeferLocations));
}

// The terms a pattern expands to, kept for later searches of the snapshot.
struct RegexpTermsData {
  std::vector<std::string> terms;
  std::size_t Bytes() const {
    std::size_t n = sizeof(*this);
    for (const auto& t : terms) n += sizeof(t) + t.capacity();
    return n;
  }
};

// The key under which a pattern's gathered postings are kept for later
// searches of the snapshot.
std::string ScoredUnionCacheKey(std::string_view kind, std::string_view field, std::string_view pattern,
                                const SearcherOptions& options) {
  std::string key = "scored-union";
  for (std::string_view part : {kind, field, std::string_view(options.IncludeTermVectors ? "v" : "-"), pattern}) {
    key.push_back('\x1f');
    key += part;
  }
  return key;
}

// The searcher for an expanded term list: one scored member per term, or
// beyond the expansion cap (and when no locations are needed) the union.
// With a `cache_key`, postings gathered for a scored union are offered to
// the reader's snapshot under it.
SearcherResult SearchExpansion(const korvi::SearchContext* context, korvi::IndexReader& reader,
                               std::span<const std::string> terms, std::span<const std::uint8_t> distances,
                               std::string_view field, double boost, const SearcherOptions& options,
                               std::string_view cache_key = {}, bool try_union = true) {
  if (BeyondExpansionCap(terms.size(), options)) {
    return NewTermUnionSearcher(context, reader, terms, field, boost, options);
  }
  if (try_union && ScoredUnionApplies(context, terms.size(), field, distances, options, !cache_key.empty())) {
    VESKO_ASSIGN_OR_RETURN(std::shared_ptr<ScoredUnionData> data,
                           GatherScoredUnion(context, reader, terms, field, options));
    if (auto* cache = CapabilityCast<korvi::IndexReaderSnapshotCache>(&reader); cache != nullptr && !cache_key.empty()) {
      cache->SnapshotCache(cache_key, data, data->Bytes());
    }
    if (data->usable) return MakeScoredUnion(context, reader, std::move(data), field, boost, distances, options);
  }
  if (!distances.empty()) {
    return NewMultiTermSearcherBoosted(context, reader, terms, field, boost, distances, options, true);
  }
  return NewMultiTermSearcher(context, reader, terms, field, boost, options, true);
}

// RE2 behind the Regexp interface.
class Re2Regexp final : public Regexp {
 public:
  Re2Regexp(std::unique_ptr<re2::RE2> re, std::string pattern, std::pair<std::string, bool> prefix)
      : re_(std::move(re)), pattern_(std::move(pattern)), prefix_(std::move(prefix)) {}

  std::optional<std::pair<std::size_t, std::size_t>> FindStringIndex(std::string_view text) const override {
    re2::StringPiece match;
    if (!re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) return std::nullopt;
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    return std::pair{start, start + match.size()};
  }
  std::pair<std::string, bool> LiteralPrefix() const override { return prefix_; }
  std::string String() const override { return pattern_; }

  // Whether the pattern matches the whole text at all: a cheap test that
  // rules most terms out before the leftmost-first match is asked for.
  bool MatchesWhole(std::string_view text) const {
    return re_->Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, nullptr, 0);
  }

 private:
  std::unique_ptr<re2::RE2> re_;
  std::string pattern_;
  std::pair<std::string, bool> prefix_;
};

std::size_t Utf8Len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The literal text every match of `pattern` begins with, found by reading
// plain characters up to the first operator; conservative (it may be
// shorter than the longest true prefix, never longer).
std::pair<std::string, bool> ComputeLiteralPrefix(std::string_view pattern) {
  // An alternation anywhere may make the leading text optional.
  if (pattern.find('|') != std::string_view::npos) return {"", false};
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string prefix;
  std::size_t last_start = 0;
  std::size_t i = 0;
  while (i < pattern.size() && kMeta.find(pattern[i]) == std::string_view::npos) {
    const std::size_t len = std::min(Utf8Len(static_cast<unsigned char>(pattern[i])), pattern.size() - i);
    last_start = prefix.size();
    prefix.append(pattern.substr(i, len));
    i += len;
  }
  if (i == pattern.size()) return {std::move(prefix), true};
  const char c = pattern[i];
  // A quantifier that allows zero repetitions applies to the last character.
  if (c == '*' || c == '?' || c == '{') prefix.resize(last_start);
  return {std::move(prefix), false};
}

SearcherResult TermSearcherAsSearcher(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                      std::string_view term, std::string_view field, double boost,
                                      const SearcherOptions& options) {
  return NewTermOrSynonymSearcher(context, reader, term, field, boost, options);
}

}  // namespace

bool IsOneCharacterPattern(std::string_view pattern) {
  if (pattern.starts_with("(?i)")) pattern.remove_prefix(4);
  constexpr std::string_view kAny = ".*";
  if (pattern.starts_with(kAny)) pattern.remove_prefix(kAny.size());
  while (pattern.ends_with(kAny)) pattern.remove_suffix(kAny.size());
  if (pattern.empty()) return false;
  if (pattern.front() == '\\') return pattern.size() == 2;
  constexpr std::string_view kMeta = ".+*?()|[]{}^$";
  if (kMeta.find(pattern.front()) != std::string_view::npos) return false;
  return Utf8Len(static_cast<unsigned char>(pattern.front())) == pattern.size();
}

vesko::Result<std::unique_ptr<Regexp>> CompileRegexp(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return vesko::Fail(re->error());
  return std::make_unique<Re2Regexp>(std::move(re), std::string(pattern), ComputeLiteralPrefix(pattern));
}

vesko::Result<std::unique_ptr<Searcher>> NewTermPrefixSearcher(const korvi::SearchContext* context,
                                                               korvi::IndexReader& reader, std::string_view prefix,
                                                               std::string_view field, double boost,
                                                               const SearcherOptions& options) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::FieldDict> dict, reader.FieldDictPrefix(field, prefix));
  TermList terms;
  // A one-letter prefix keeps only its most frequent terms: the clause
  // limit does not apply to what is cut away.
  const bool one = MaxOneCharacterExpansionTerms != 0 && IsOneCharacterPattern(prefix);
  std::vector<std::uint64_t> counts;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    if (terms.Contains(e.Term)) return vesko::Ok();
    terms.AddInOrder(e.Term);
    if (one) {
      counts.push_back(e.Count);
      return vesko::Ok();
    }
    return ClauseCheck(field, terms.size());
  }));
  if (context != nullptr) ReportBytes(context, dict->BytesRead());
  if (one) {
    terms.KeepMostFrequent(counts, MaxOneCharacterExpansionTerms);
    VESKO_RETURN_IF_ERROR(ClauseCheck(field, terms.size()));
  }
  if (const auto* syn = SynonymsForField(context, field)) {
    for (const auto& [key, _] : *syn) {
      if (!key.starts_with(prefix) || terms.Contains(key)) continue;
      terms.AddUnordered(key);
      VESKO_RETURN_IF_ERROR(ClauseCheck(field, terms.size()));
    }
  }
  if (terms.size() == 0 || (terms.size() == 1 && terms.terms()[0] == prefix)) {
    return TermSearcherAsSearcher(context, reader, prefix, field, boost, options);
  }
  return SearchExpansion(context, reader, terms.terms(), {}, field, boost, options);
}

vesko::Result<std::unique_ptr<Searcher>> NewTermRangeSearcher(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::optional<std::string_view> min,
    std::optional<std::string_view> max, std::optional<bool> min_inclusive, std::optional<bool> max_inclusive,
    std::string_view field, double boost, const SearcherOptions& options) {
  const std::string_view lo = min.value_or(std::string_view());
  // The reader's end bound admits every term that begins with it; a zero
  // byte after max keeps terms that merely begin with max out.
  std::string hi;
  if (max) {
    hi.assign(*max);
    hi.push_back('\0');
  }
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::FieldDict> dict, reader.FieldDictRange(field, lo, hi));
  std::vector<std::string> terms;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    if (!terms.empty() && e.Term <= terms.back()) {
      if (std::find(terms.begin(), terms.end(), e.Term) != terms.end()) return vesko::Ok();
    }
    terms.push_back(e.Term);
    return vesko::Ok();
  }));
  auto none = [&]() -> SearcherResult {
    VESKO_ASSIGN_OR_RETURN(auto s, NewMatchNoneSearcher(reader));
    return std::unique_ptr<Searcher>(std::move(s));
  };
  if (terms.empty()) return none();
  if (!min_inclusive.value_or(true) && terms.front() == lo) {
    terms.erase(terms.begin());
    if (terms.empty()) return none();
  }
  if (!max_inclusive.value_or(false) && max && terms.back() == *max) terms.pop_back();
  if (context != nullptr) ReportBytes(context, dict->BytesRead());
  return SearchExpansion(context, reader, terms, {}, field, boost, options);
}

vesko::Result<std::unique_ptr<Searcher>> NewRegexpStringSearcher(const korvi::SearchContext* context,
                                                                 korvi::IndexReader& reader, std::string_view pattern,
                                                                 std::string_view field, double boost,
                                                                 const SearcherOptions& options) {
  if (auto* rr = CapabilityCast<korvi::IndexReaderRegexp>(&reader)) {
    // A typed query repeats its patterns search after search (and a prefix
    // of an address matches most addresses): postings gathered for a
    // pattern are kept with the snapshot, which saves the dictionary walk
    // and the reads next time.
    std::string key;
    bool try_union = true;
    auto* cache = CapabilityCast<korvi::IndexReaderSnapshotCache>(&reader);
    if (cache != nullptr && ScoredUnionMayApply(context, field, options)) {
      key = ScoredUnionCacheKey("regexp", field, pattern, options);
      if (auto kept = std::static_pointer_cast<const ScoredUnionData>(cache->SnapshotCached(key))) {
        const std::size_t n = kept->TermCount();
        if (!kept->usable) {
          try_union = false;
        } else if (!BeyondExpansionCap(n, options) && ScoredUnionApplies(context, n, field, {}, options, true)) {
          return MakeScoredUnion(context, reader, std::move(kept), field, boost, {}, options);
        }
      }
    }
    // A pattern without a literal prefix walks the whole dictionary of the
    // field, and most typed patterns match few terms or none (an address
    // word found in one language's index only): the matching terms are
    // kept with the snapshot too, when they are few, so the walk is not
    // repeated. Synonyms are added per search and not kept.
    const auto* syn = SynonymsForField(context, field);
    std::string terms_key;
    if (cache != nullptr && syn == nullptr) {
      terms_key = ScoredUnionCacheKey("regexp-terms", field, pattern, SearcherOptions{});
      if (auto kept = std::static_pointer_cast<const RegexpTermsData>(cache->SnapshotCached(terms_key))) {
        return SearchExpansion(context, reader, kept->terms, {}, field, boost, options, key, try_union);
      }
    }
    VESKO_ASSIGN_OR_RETURN(auto pair,
                           rr->FieldDictRegexpAutomaton(field, pattern, context ? &context->cancel : nullptr));
    auto& [dict, automaton] = pair;
    TermList terms;
    const bool one = MaxOneCharacterExpansionTerms != 0 && IsOneCharacterPattern(pattern);
    std::vector<std::uint64_t> counts;
    VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
      if (terms.Contains(e.Term)) return vesko::Ok();
      terms.AddInOrder(e.Term);
      if (one) counts.push_back(e.Count);
      return vesko::Ok();
    }));
    // Walks that omit the counts leave them all 0: the first terms in
    // order are kept then.
    if (one) terms.KeepMostFrequent(counts, MaxOneCharacterExpansionTerms);
    if (syn != nullptr && automaton != nullptr) {
      for (const auto& [key, _] : *syn) {
        if (!terms.Contains(key) && automaton->MatchesRegex(key)) terms.AddUnordered(key);
      }
    }
    if (!terms_key.empty() && terms.size() < MinScoredUnionTerms) {
      auto kept = std::make_shared<RegexpTermsData>();
      kept->terms = terms.terms();
      cache->SnapshotCache(terms_key, kept, kept->Bytes());
    }
    return SearchExpansion(context, reader, terms.terms(), {}, field, boost, options, key, try_union);
  }
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Regexp> re, CompileRegexp(pattern));
  return NewRegexpSearcher(context, reader, *re, field, boost, options);
}

vesko::Result<RegexpCandidates> FindRegexpCandidateTerms(const korvi::SearchContext* context,
                                                         korvi::IndexReader& reader, const Regexp& pattern,
                                                         std::string_view field, std::string_view prefix) {
  std::unique_ptr<korvi::FieldDict> dict;
  if (!prefix.empty()) {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDictPrefix(field, prefix));
  } else {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDict(field));
  }
  const auto* re2 = dynamic_cast<const Re2Regexp*>(&pattern);
  TermList terms;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    const std::string& t = e.Term;
    if (re2 != nullptr && !re2->MatchesWhole(t)) return vesko::Ok();
    auto m = pattern.FindStringIndex(t);
    if (!m || m->first != 0 || m->second != t.size() || terms.Contains(t)) return vesko::Ok();
    terms.AddInOrder(t);
    return ClauseCheck(field, terms.size());
  }));
  RegexpCandidates rv;
  rv.candidates = std::move(terms.terms());
  rv.bytes_read = dict->BytesRead();
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewRegexpSearcher(const korvi::SearchContext* context,
                                                           korvi::IndexReader& reader, const Regexp& pattern,
                                                           std::string_view field, double boost,
                                                           const SearcherOptions& options) {
  auto [prefix, complete] = pattern.LiteralPrefix();
  RegexpCandidates found;
  if (complete) {
    found.candidates.push_back(std::move(prefix));
  } else {
    VESKO_ASSIGN_OR_RETURN(found, FindRegexpCandidateTerms(context, reader, pattern, field, prefix));
  }
  if (context != nullptr) ReportBytes(context, found.bytes_read);
  return SearchExpansion(context, reader, found.candidates, {}, field, boost, options);
}

int GetAutoFuzziness(std::string_view term) {
  if (term.size() > 5) return kMaxFuzziness;
  if (term.size() > 2) return kMaxFuzziness - 1;
  return 0;
}

std::string_view FuzzyPrefix(std::string_view term, int prefix_length) {
  if (prefix_length <= 0) return {};
  std::size_t i = static_cast<std::size_t>(prefix_length);
  if (i >= term.size()) return term;
  while (i < term.size() && (static_cast<unsigned char>(term[i]) & 0xC0) == 0x80) ++i;
  return term.substr(0, i);
}

vesko::Result<FuzzyCandidates> FindFuzzyCandidateTerms(const korvi::SearchContext* context,
                                                       korvi::IndexReader& reader, std::string_view term,
                                                       int fuzziness, std::string_view field,
                                                       std::string_view prefix) {
  FuzzyCandidates rv;
  TermList terms;
  if (auto* fr = dynamic_cast<korvi::IndexReaderFuzzy*>(&reader)) {
    VESKO_ASSIGN_OR_RETURN(auto pair, fr->FieldDictFuzzyAutomaton(field, term, fuzziness, prefix));
    auto& [dict, automaton] = pair;
    VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
      if (terms.Contains(e.Term)) return vesko::Ok();
      terms.AddInOrder(e.Term);
      rv.edit_distances.push_back(e.EditDistance);
      return ClauseCheck(field, terms.size());
    }));
    if (const auto* syn = SynonymsForField(context, field); syn != nullptr && automaton != nullptr) {
      for (const auto& [key, _] : *syn) {
        if (!key.starts_with(prefix) || terms.Contains(key)) continue;
        auto [match, distance] = automaton->MatchAndDistance(key);
        if (!match) continue;
        terms.AddUnordered(key);
        rv.edit_distances.push_back(distance);
        VESKO_RETURN_IF_ERROR(ClauseCheck(field, terms.size()));
      }
    }
    rv.bytes_read = dict->BytesRead();
    rv.candidates = std::move(terms.terms());
    return rv;
  }
  std::unique_ptr<korvi::FieldDict> dict;
  if (!prefix.empty()) {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDictPrefix(field, prefix));
  } else {
    VESKO_ASSIGN_OR_RETURN(dict, reader.FieldDict(field));
  }
  std::vector<int> row;
  VESKO_RETURN_IF_ERROR(WalkDict(context, *dict, [&](const korvi::DictEntry& e) -> vesko::Status {
    const LevenshteinResult d = LevenshteinDistanceMaxReuseSlice(term, e.Term, fuzziness, row);
    if (d.exceeded || d.distance > fuzziness || terms.Contains(e.Term)) return vesko::Ok();
    terms.AddInOrder(e.Term);
    rv.edit_distances.push_back(static_cast<std::uint8_t>(d.distance));
    return ClauseCheck(field, terms.size());
  }));
  rv.bytes_read = dict->BytesRead();
  rv.candidates = std::move(terms.terms());
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewFuzzySearcher(const korvi::SearchContext* context,
                                                          korvi::IndexReader& reader, std::string_view term,
                                                          int prefix_length, int fuzziness, std::string_view field,
                                                          double boost, const SearcherOptions& options) {
  if (fuzziness > kMaxFuzziness) return vesko::Fail(fmt::format("fuzziness exceeds max ({})", kMaxFuzziness));
  if (fuzziness < 0) return vesko::Fail("invalid fuzziness, negative");
  auto* phrase_map = context != nullptr ? context->fuzzy_match_phrase.get() : nullptr;
  if (fuzziness == 0) {
    if (phrase_map != nullptr) (*phrase_map)[std::string(term)] = {std::string(term)};
    return TermSearcherAsSearcher(context, reader, term, field, boost, options);
  }
  const std::string_view prefix = FuzzyPrefix(term, prefix_length);
  VESKO_ASSIGN_OR_RETURN(FuzzyCandidates found,
                         FindFuzzyCandidateTerms(context, reader, term, fuzziness, field, prefix));
  if (context != nullptr) {
    ReportBytes(context, found.bytes_read);
    if (phrase_map != nullptr) (*phrase_map)[std::string(term)] = found.candidates;
  }
  if (found.candidates.empty() || (found.candidates.size() == 1 && found.candidates[0] == term)) {
    if (phrase_map != nullptr) (*phrase_map)[std::string(term)] = {std::string(term)};
    return TermSearcherAsSearcher(context, reader, term, field, boost, options);
  }
  return SearchExpansion(context, reader, found.candidates, found.edit_distances, field, boost, options);
}

vesko::Result<std::unique_ptr<Searcher>> NewAutoFuzzySearcher(const korvi::SearchContext* context,
                                                              korvi::IndexReader& reader, std::string_view term,
                                                              int prefix_length, std::string_view field,
                                                              double boost, const SearcherOptions& options) {
  return NewFuzzySearcher(context, reader, term, prefix_length, GetAutoFuzziness(term), field, boost, options);
}

}  // namespace korvi::search::searcher
