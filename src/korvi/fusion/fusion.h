// Score fusion: ranks hits by a fused score instead of their raw score.
// Each scoring component (the text query, and every vector query of an
// engine that has them) adds a share computed from the hit's rank
// (reciprocal rank fusion) or from its normalised score (relative score
// fusion) within a window of top hits, weighted by the boost the request
// gave the component's query.
#ifndef KORVI_FUSION_FUSION_H_
#define KORVI_FUSION_FUSION_H_

#include <cstdint>
#include <span>
#include <string>

#include "korvi/search/document_match.h"
#include "korvi/search/document_match_json.h"

namespace korvi {

struct FusionResult {
  search::DocumentMatchList Hits;
  std::uint64_t Total = 0;  // hits returned, not hits matched
  double MaxScore = 0;
};

// `weights[0]` is the text query's weight, `weights[q + 1]` that of vector
// query q; a missing weight counts as 1. Hits keep no ScoreBreakdown after
// fusion. With `explain`, each hit's explanation becomes a "sum of" node
// over its component explanations.
FusionResult ReciprocalRankFusion(search::DocumentMatchList hits, std::span<const double> weights,
                                  std::int64_t rank_constant, std::int64_t window_size, int num_knn_queries,
                                  bool explain);
FusionResult RelativeScoreFusion(search::DocumentMatchList hits, std::span<const double> weights,
                                 std::int64_t window_size, int num_knn_queries, bool explain);

// Higher Score first, equal scores by HitNumber (lower first); unstable.
void SortDocMatchesByScore(search::DocumentMatchList& hits);
// Stable: hits with a breakdown entry for vector query `q` first, higher
// value first; equal values and hits without an entry by HitNumber.
void SortDocMatchesByBreakdown(search::DocumentMatchList& hits, int q);

// The component explanation messages.
std::string FormatRRFMessage(double weight, std::int64_t rank, std::int64_t rank_constant);
std::string FormatRSFMessage(double weight, double normalized, double min, double max);

}  // namespace korvi

#endif  // KORVI_FUSION_FUSION_H_
