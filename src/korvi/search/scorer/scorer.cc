/*
 * Computes scores and optional explanation trees for terms, constants and combinations of child
 * hits. The term and constant scorers take a DocumentMatch from the context's pool and fill it;
 * the conjunction and disjunction scorers take none, but turn the first constituent into the
 * result and merge the other hits' locations into it. A positive average document length selects
 * BM25, otherwise tf-idf is used. SetQueryNorm fixes the query weight, so it affects only the
 * scores computed after it.
 */
#include "korvi/search/scorer/scorer.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/size.h"
#include "korvi/search/pool.h"

namespace korvi::search::scorer {

namespace {

constexpr std::size_t kSqrtTableSize = 64;

// A function-local static is initialized once, even under concurrent calls, and is also ready for
// a static initializer elsewhere that runs earlier.
const std::array<double, kSqrtTableSize>& SqrtTable() {
  static const std::array<double, kSqrtTableSize> table = [] {
    std::array<double, kSqrtTableSize> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::sqrt(static_cast<double>(i));
    return t;
  }();
  return table;
}

// Built before any search runs rather than on the first scored posting.
[[maybe_unused]] const bool kSqrtTableReady = (SqrtTable(), true);

DocumentMatch* TakeHit(SearchContext& ctx) { return ctx.DocumentMatchPool->Get(); }

}  // namespace

// Both branches use std::sqrt, so results do not shift at the table's edge: 9 is looked up as 3,
// while 64 is computed as 8.
double SqrtFreq(std::uint64_t n) {
  if (n < kSqrtTableSize) return SqrtTable()[n];
  return std::sqrt(static_cast<double>(n));
}

// ---- TermQueryScorer ----

TermQueryScorer::TermQueryScorer(std::string_view term, std::string field, double boost, std::uint64_t doc_total,
                                 std::uint64_t doc_term, double avg_doc_length, SearcherOptions options)
    : query_term_(term),
      query_field_(std::move(field)),
      query_boost_(boost),
      doc_term_(doc_term),
      doc_total_(doc_total),
      avg_doc_length_(avg_doc_length),
      options_(std::move(options)),
      include_score_(!options_.ScoreNone()) {
  const double n = static_cast<double>(doc_total_);
  // With 3 documents and 1 holding the term, BM25 gives ln(1 + 2.5/1.5), about 0.98, and tf-idf
  // gives 1 + ln(3/2), about 1.41. The + 1 in the second form keeps the divisor above zero when no
  // document holds the term.
  if (avg_doc_length_ > 0) {
    const double df = static_cast<double>(doc_term_);
    idf_ = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  } else {
    idf_ = 1.0 + std::log(n / static_cast<double>(doc_term_ + 1));
  }
  if (options_.Explain) {
    idf_explanation_ = NewExplanation(idf_, fmt::format("idf(docFreq={}, maxDocs={})", doc_term_, doc_total_));
  }
}

// Boost 2 and idf 1.5 give 9. The norm is not part of it, so the value can be read before
// SetQueryNorm.
double TermQueryScorer::Weight() const {
  const double w = query_boost_ * idf_;
  return w * w;
}

void TermQueryScorer::SetQueryNorm(double norm) {
  query_norm_ = norm;
  // The weight is rebuilt from boost and idf each time, so a second call replaces the norm instead
  // of compounding it. idf is in FieldScore too, so it enters a weighted score twice.
  query_weight_ = query_boost_ * idf_ * query_norm_;
  if (options_.Explain) {
    query_weight_explanation_ = NewExplanation(
        query_weight_, fmt::format("queryWeight({}:{}^{:f}), product of:", query_field_, query_term_, query_boost_),
        {NewExplanation(query_boost_, "boost"), idf_explanation_, NewExplanation(query_norm_, "queryNorm")});
  }
}

// Returns a nameless carrier node of value 0; Score moves its children under the "fieldWeight"
// node and drops the carrier.
ExplanationPtr TermQueryScorer::ScoreExplanation(const korvi::TermFieldDoc& posting, double tf) const {
  const std::uint64_t id = posting.ID.Value();
  auto tf_node =
      NewExplanation(tf, fmt::format("tf(termFreq({}:{})={}", query_field_, query_term_, posting.Freq));
  if (avg_doc_length_ > 0) {
    // Recovers the field length from the stored norm: a norm of 0.5 gives length 4.
    const double field_length = 1.0 / (posting.Norm * posting.Norm);
    const double field_norm = 1.0 - kBM25B + kBM25B * field_length / avg_doc_length_;
    auto norm_node = NewExplanation(
        field_norm, fmt::format("fieldNorm(field={}), b={:f}, fieldLength={:f}, avgFieldLength={:f})", query_field_,
                                kBM25B, field_length, avg_doc_length_));
    // tf is left out of this numerator because it is a sibling node: tf, saturation and idf
    // multiply to the BM25 value of FieldScore.
    auto saturation = NewExplanation(
        kBM25K1 / (field_norm * kBM25K1 + tf),
        fmt::format("saturation(term:{}), k1={:f}/(tf={:f} + k1*fieldNorm={:f}))", posting.Term, kBM25K1, tf,
                    field_norm),
        {std::move(norm_node)});
    return NewExplanation(0, "", {std::move(tf_node), std::move(saturation), idf_explanation_});
  }
  auto norm_node = NewExplanation(posting.Norm, fmt::format("fieldNorm(field={}, doc={})", query_field_, id));
  return NewExplanation(0, "", {std::move(tf_node), std::move(norm_node), idf_explanation_});
}

double TermQueryScorer::FieldScore(const korvi::TermFieldDoc& posting, double tf) const {
  if (avg_doc_length_ > 0) {
    const double field_length = 1.0 / (posting.Norm * posting.Norm);
    // For a field of average length the bracket is 1, leaving k1 × tf × idf / (k1 + tf). Longer
    // fields raise the divisor and lower the score. tf is already the square root of the
    // frequency.
    return (kBM25K1 * tf * idf_) / ((1.0 - kBM25B + kBM25B * field_length / avg_doc_length_) * kBM25K1 + tf);
  }
  return posting.Norm * tf * idf_;
}

// Gives the number Score would store, without taking a hit from the pool or building an
// explanation.
double TermQueryScorer::ScoreValue(const korvi::TermFieldDoc& posting) const {
  if (!include_score_) return 0;
  const double field_score = FieldScore(posting, SqrtFreq(posting.Freq));
  // A NaN weight counts as different from 1.
  return query_weight_ == 1.0 ? field_score : field_score * query_weight_;
}

double TermQueryScorer::MaxScoreValue(double max_norm_tf) const {
  if (!include_score_) return 0;
  // The negated comparisons catch NaN as well as negative values. A negative factor would reverse
  // the order of scores, so no upper bound is claimed for it.
  if (!(idf_ >= 0) || !(query_weight_ >= 0)) return kNoScoreBound;
  double field_score;
  if (avg_doc_length_ > 0) {
    // tf / (norm × k1 + tf) < 1 for any tf, the norm being at least 1 - b;
    // the margin covers the rounding of the score's own arithmetic.
    field_score = kBM25K1 * idf_ * (1 + 1e-9);
  } else {
    // Only tf-idf depends on the caller's maximum; the BM25 branch ignores it.
    if (!(max_norm_tf >= 0)) return kNoScoreBound;
    // The same products as FieldScore, in the same order: rounding keeps
    // order when a factor is not negative, so this bounds every posting's.
    field_score = max_norm_tf * idf_;
  }
  // Weighted by the same rule as ScoreValue, so the bound is comparable with final scores.
  return query_weight_ == 1.0 ? field_score : field_score * query_weight_;
}

void TermQueryScorer::AppendLocations(const korvi::TermFieldDoc& posting, std::vector<FieldTermLocation>& out) const {
  if (posting.Vectors.empty()) return;
  const std::size_t need = out.size() + posting.Vectors.size();
  if (out.capacity() < need) out.reserve(need);
  for (const auto& v : posting.Vectors) {
    FieldTermLocation& ftl = out.emplace_back();
    ftl.Field = v.Field;
    // Locations carry the scorer's own query term, not the posting's.
    ftl.Term = query_term_;
    ftl.Location.Pos = v.Pos;
    ftl.Location.Start = v.Start;
    ftl.Location.End = v.End;
    ftl.Location.ArrayPositions.assign(v.ArrayPositions.begin(), v.ArrayPositions.end());
  }
}

DocumentMatch* TermQueryScorer::Score(SearchContext& ctx, const korvi::TermFieldDoc& posting, bool with_locations) {
  DocumentMatch* hit = TakeHit(ctx);
  // With Explain set the arithmetic runs even when scoring is off; the tree is then attached but
  // the hit's Score is left untouched.
  if (include_score_ || options_.Explain) {
    const double tf = SqrtFreq(posting.Freq);
    const double field_score = FieldScore(posting, tf);
    ExplanationPtr expl;
    if (options_.Explain) {
      const std::string_view model = avg_doc_length_ > 0 ? "bm25" : "tf-idf";
      ExplanationPtr children = ScoreExplanation(posting, tf);
      expl = NewExplanation(field_score,
                            fmt::format("fieldWeight({}:{} in {}), as per {} model, product of:", query_field_,
                                        query_term_, posting.ID.Value(), model),
                            std::move(children->Children));
    }
    double score = field_score;
    // A NaN weight counts as different from 1.
    if (!(query_weight_ == 1.0)) {
      score = field_score * query_weight_;
      if (options_.Explain) {
        // The "fieldWeight" tree becomes a child here. With a weight of exactly 1 this wrapper is
        // absent and "fieldWeight" stays the root.
        expl = NewExplanation(score,
                              fmt::format("weight({}:{}^{:f} in {}), product of:", query_field_, query_term_,
                                          query_boost_, posting.ID.Value()),
                              {query_weight_explanation_, std::move(expl)});
      }
    }
    if (include_score_) hit->Score = score;
    if (options_.Explain) hit->Expl = std::move(expl);
  }
  hit->IndexInternalID = posting.ID;

  if (with_locations) AppendLocations(posting, hit->FieldTermLocations);
  return hit;
}

std::size_t TermQueryScorer::Size() const {
  std::size_t n = sizeof(TermQueryScorer) + vesko::size::SizeOfPtr + query_term_.size() + query_field_.size();
  if (idf_explanation_) n += idf_explanation_->Size();
  if (query_weight_explanation_) n += query_weight_explanation_->Size();
  return n;
}

// ---- ConstantScorer ----

ConstantScorer::ConstantScorer(double constant, double boost, SearcherOptions options)
    : constant_(constant), boost_(boost), options_(std::move(options)), include_score_(!options_.ScoreNone()) {}

void ConstantScorer::SetQueryNorm(double norm) {
  query_norm_ = norm;
  // No idf is involved: boost 2 and norm 0.5 give weight 1, and the constant is then the score as
  // it stands.
  query_weight_ = boost_ * query_norm_;
  if (options_.Explain) {
    query_weight_explanation_ =
        NewExplanation(query_weight_, fmt::format("ConstantScore()^{:f}, product of:", boost_),
                       {NewExplanation(boost_, "boost"), NewExplanation(query_norm_, "queryNorm")});
  }
}

DocumentMatch* ConstantScorer::Score(SearchContext& ctx, korvi::IndexInternalID id) {
  DocumentMatch* hit = TakeHit(ctx);
  hit->IndexInternalID = id;
  // Unlike the term scorer, this returns without an explanation when scoring is off, even with
  // Explain set.
  if (!include_score_) return hit;
  double score = constant_;
  ExplanationPtr expl;
  if (options_.Explain) expl = NewExplanation(constant_, "ConstantScore()");
  // Written as a negation so that a NaN weight takes the multiplying branch and shows in the
  // score.
  if (!(query_weight_ == 1.0)) {
    score = constant_ * query_weight_;
    if (options_.Explain) {
      expl = NewExplanation(score, fmt::format("weight(^{:f}), product of:", boost_),
                            {query_weight_explanation_, std::move(expl)});
    }
  }
  hit->Score = score;
  if (options_.Explain) hit->Expl = std::move(expl);
  return hit;
}

std::size_t ConstantScorer::Size() const {
  std::size_t n = sizeof(ConstantScorer) + vesko::size::SizeOfPtr;
  if (query_weight_explanation_) n += query_weight_explanation_->Size();
  return n;
}

// ---- ConjunctionQueryScorer / DisjunctionQueryScorer ----

namespace {

// Sum of the constituents' scores, and the "sum of:" node with Explain.
double SumScores(std::span<DocumentMatch* const> constituents, bool explain, ExplanationPtr* node) {
  double sum = 0;
  // Each constituent is dereferenced, so none may be null here.
  for (const DocumentMatch* c : constituents) sum += c->Score;
  if (explain) {
    std::vector<ExplanationPtr> children;
    children.reserve(constituents.size());
    for (const DocumentMatch* c : constituents) children.push_back(c->Expl);
    *node = NewExplanation(sum, "sum of:", std::move(children));
  }
  return sum;
}

void MergeLocationsIntoFirst(std::span<DocumentMatch* const> constituents) {
  if (constituents.size() < 2) return;
  DocumentMatch* first = constituents.front();
  // Locations are counted first so that one reservation covers all the appends below.
  std::size_t total = first->FieldTermLocations.size();
  for (const DocumentMatch* c : constituents.subspan(1)) {
    if (c != nullptr) total += c->FieldTermLocations.size();
  }
  if (first->FieldTermLocations.capacity() < total) first->FieldTermLocations.reserve(total);
  for (const DocumentMatch* c : constituents.subspan(1)) {
    if (c != nullptr) first->AppendLocationsOf(*c);
  }
}

}  // namespace

DocumentMatch* ConjunctionQueryScorer::Score(SearchContext& /*ctx*/, std::span<DocumentMatch* const> constituents) {
  ExplanationPtr node;
  const double sum = SumScores(constituents, options_.Explain, &node);
  // The sum has to be taken before this, because writing the result overwrites the first
  // constituent's own score. The span must not be empty. The other constituents are not returned
  // to the pool here.
  DocumentMatch* result = constituents.front();
  result->Score = sum;
  result->Expl = std::move(node);
  MergeLocationsIntoFirst(constituents);
  return result;
}

std::size_t ConjunctionQueryScorer::Size() const { return sizeof(ConjunctionQueryScorer) + vesko::size::SizeOfPtr; }

DocumentMatch* DisjunctionQueryScorer::Score(SearchContext& /*ctx*/, std::span<DocumentMatch* const> constituents,
                                             int matched, int total) {
  ExplanationPtr sum_node;
  const double sum = SumScores(constituents, options_.Explain, &sum_node);
  // Scales the sum by the share of clauses matched: scores 1.5 and 0.5 with 2 of 4 matched give 2
  // × 0.5 = 1. The casts come before the division, which would otherwise truncate to 0.
  const double coord = static_cast<double>(matched) / static_cast<double>(total);
  const double score = sum * coord;
  ExplanationPtr expl;
  if (options_.Explain) {
    expl = NewExplanation(score, "product of:",
                          {std::move(sum_node), NewExplanation(coord, fmt::format("coord({}/{})", matched, total))});
    expl->PartialMatch = matched != total;
  }
  DocumentMatch* result = constituents.front();
  result->Score = score;
  result->Expl = std::move(expl);
  MergeLocationsIntoFirst(constituents);
  return result;
}

DocumentMatch* DisjunctionQueryScorer::ScoreAndExplBreakdown(SearchContext& /*ctx*/,
                                                             std::span<DocumentMatch* const> constituents,
                                                             std::span<const int> slots,
                                                             std::span<const int> positions, int total) {
  DocumentMatch* result = constituents.front();
  std::vector<ExplanationPtr> places;
  // One place per clause; those without a matching constituent stay null, so an index in the tree
  // identifies its clause.
  if (options_.Explain && total > 0) places.resize(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < constituents.size() && i < slots.size(); ++i) {
    // A slot is mapped through positions when it lies in range and is otherwise used as it is.
    // With slots {0, 2} and positions {3, 1, 0}, the first score goes under key 3 and the second
    // under key 0.
    int p = slots[i];
    if (!positions.empty() && p >= 0 && static_cast<std::size_t>(p) < positions.size()) {
      p = positions[static_cast<std::size_t>(p)];
    }
    result->ScoreBreakdown[p] = constituents[i]->Score;
    // A key outside 0 to total - 1 keeps its score in the breakdown but gets no place in the tree.
    if (options_.Explain && p >= 0 && p < total) places[static_cast<std::size_t>(p)] = constituents[i]->Expl;
  }
  if (options_.Explain) {
    result->Expl = NewExplanation(0, "", std::move(places));
  } else {
    result->Expl.reset();
  }
  // The result's Score is not set in this method, so it remains the first constituent's own.
  MergeLocationsIntoFirst(constituents);
  return result;
}

std::size_t DisjunctionQueryScorer::Size() const { return sizeof(DisjunctionQueryScorer) + vesko::size::SizeOfPtr; }

}  // namespace korvi::search::scorer
