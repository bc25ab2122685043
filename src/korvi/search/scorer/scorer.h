// The scorers that turn matches into scored hits: TF-IDF (or BM25) for one
// term's postings, a constant score, and the sum/coordination scorers of the
// conjunction and disjunction searchers. Each scorer is owned by one
// searcher; the hits it returns come from the search's pool.
//
// Query normalisation: a scorer reports a squared weight (Weight); a compound
// searcher sums its children's weights and hands 1/sqrt(sum) back down with
// SetQueryNorm. A scorer never given a norm keeps a query weight of 1.
#ifndef KORVI_SEARCH_SCORER_SCORER_H_
#define KORVI_SEARCH_SCORER_SCORER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvi/search/document_match.h"
#include "korvi/search/explanation.h"
#include "korvi/search/search.h"
#include "korvi_index_api/internal_id.h"
#include "korvi_index_api/records.h"

namespace korvi::search::scorer {

// √n: from a table for n < 64, computed above.
double SqrtFreq(std::uint64_t n);

// BM25 constants.
inline constexpr double kBM25K1 = 1.2;
inline constexpr double kBM25B = 0.75;

class TermQueryScorer {
 public:
  // `avg_doc_length` > 0 selects BM25; otherwise TF-IDF.
  TermQueryScorer(std::string_view term, std::string field, double boost, std::uint64_t doc_total,
                  std::uint64_t doc_term, double avg_doc_length, SearcherOptions options);

  // (boost × idf)².
  double Weight() const;
  void SetQueryNorm(double norm);
  // Takes a hit from the context's pool and fills it from the posting;
  // without `with_locations` the hit gets no term locations (a caller that
  // works out the locations to report itself).
  DocumentMatch* Score(SearchContext& ctx, const korvi::TermFieldDoc& posting, bool with_locations = true);
  // What Score would set as the hit's score (0 when scores are not wanted),
  // without taking a hit; no explanation.
  double ScoreValue(const korvi::TermFieldDoc& posting) const;
  // An upper bound of ScoreValue over the postings whose Norm × √Freq is at
  // most `max_norm_tf` (unused under BM25, whose field score stays below
  // k1 × idf); kNoScoreBound when no bound follows (a negative weight).
  double MaxScoreValue(double max_norm_tf) const;
  bool bm25() const { return avg_doc_length_ > 0; }
  bool scores() const { return include_score_; }
  // Norm × √Freq of a posting, as the TF-IDF field score multiplies them.
  static double NormTF(const korvi::TermFieldDoc& posting) { return posting.Norm * SqrtFreq(posting.Freq); }
  // Appends the posting's locations as Score records them in its hit.
  void AppendLocations(const korvi::TermFieldDoc& posting, std::vector<FieldTermLocation>& out) const;
  std::size_t Size() const;

  double idf() const { return idf_; }
  double query_weight() const { return query_weight_; }
  const std::string& term() const { return query_term_; }
  const std::string& field() const { return query_field_; }
  bool explains() const { return options_.Explain; }

 private:
  // The field's share of the score: BM25 or TF-IDF of the posting, before
  // the query weight.
  double FieldScore(const korvi::TermFieldDoc& posting, double tf) const;
  ExplanationPtr ScoreExplanation(const korvi::TermFieldDoc& posting, double tf) const;

  std::string query_term_;
  std::string query_field_;
  double query_boost_;
  std::uint64_t doc_term_;
  std::uint64_t doc_total_;
  double avg_doc_length_;
  double idf_ = 0;
  SearcherOptions options_;
  ExplanationPtr idf_explanation_;
  bool include_score_;
  double query_norm_ = 0;
  double query_weight_ = 1;
  ExplanationPtr query_weight_explanation_;
};

class ConstantScorer {
 public:
  ConstantScorer(double constant, double boost, SearcherOptions options);

  // boost².
  double Weight() const { return boost_ * boost_; }
  void SetQueryNorm(double norm);
  DocumentMatch* Score(SearchContext& ctx, korvi::IndexInternalID id);
  std::size_t Size() const;

  double query_weight() const { return query_weight_; }
  const ExplanationPtr& query_weight_explanation() const { return query_weight_explanation_; }

 private:
  double constant_;
  double boost_;
  SearcherOptions options_;
  double query_norm_ = 0;
  double query_weight_ = 1;
  ExplanationPtr query_weight_explanation_;
  bool include_score_;
};

// Sums the scores of the constituents of an AND. The first constituent is
// the hit returned; callers pass at least one and put back the others
// themselves.
class ConjunctionQueryScorer {
 public:
  explicit ConjunctionQueryScorer(SearcherOptions options) : options_(std::move(options)) {}
  DocumentMatch* Score(SearchContext& ctx, std::span<DocumentMatch* const> constituents);
  std::size_t Size() const;

 private:
  SearcherOptions options_;
};

// Sums the scores of the matching constituents of an OR scaled by the share
// of children that matched (matched / total).
class DisjunctionQueryScorer {
 public:
  explicit DisjunctionQueryScorer(SearcherOptions options) : options_(std::move(options)) {}
  DocumentMatch* Score(SearchContext& ctx, std::span<DocumentMatch* const> constituents, int matched, int total);
  // Records each constituent's score under its child's place in ScoreBreakdown
  // (and its explanation at that place, with Explain) and leaves the result's
  // Score unchanged. `slots[i]` is the slot of the child that produced
  // constituent i; `positions`, when not empty, maps a slot to the child's
  // place in the query's list of children. Places must be below `total`.
  DocumentMatch* ScoreAndExplBreakdown(SearchContext& ctx, std::span<DocumentMatch* const> constituents,
                                       std::span<const int> slots, std::span<const int> positions, int total);
  std::size_t Size() const;

 private:
  SearcherOptions options_;
};

}  // namespace korvi::search::scorer

#endif  // KORVI_SEARCH_SCORER_SCORER_H_
