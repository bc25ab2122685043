/*
 * Turns a list of raw-scored hits into a fused ranking. Both fusions take the same path: sort by
 * raw score, replace the raw scores in place with weighted text shares, re-sort once per vector
 * query to add that query's shares, then pass the list to Finish. The text pass must come first
 * because it overwrites Score, while the vector passes add to it. Breakdown entries and old
 * explanations have to stay in place until every component has read them.
 */
#include "korvi/fusion/fusion.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvi/search/explanation.h"

namespace korvi {
namespace {

using search::DocumentMatch;
using search::DocumentMatchList;
using search::ExplanationPtr;

// Index 0 is the text query, so vector query 0 asks for index 1; with weights {2.5} it gets 1.0.
double WeightAt(std::span<const double> weights, std::size_t i) { return i < weights.size() ? weights[i] : 1.0; }

// Child `i` of the hit's explanation, or null.
ExplanationPtr FusionExplAt(const DocumentMatch& hit, std::size_t i) {
  // The child itself may be null, as when MergeDocs fills slot 0 of a vector-only hit with null,
  // so callers have to test the result.
  if (!hit.Expl || i >= hit.Expl->Children.size()) return nullptr;
  return hit.Expl->Children[i];
}

// A component explanation over the hit's child explanation `child`.
ExplanationPtr ComponentExpl(const DocumentMatch& hit, std::size_t child, double value, std::string message) {
  std::vector<ExplanationPtr> children;
  // A null child is left out, which makes the component a leaf instead of a node holding a null.
  if (auto c = FusionExplAt(hit, child)) children.push_back(std::move(c));
  return search::NewExplanation(value, std::move(message), std::move(children));
}

// Component explanations per hit, in the order they were made. Only used
// with explanations on; keyed by the hit, whose address does not change
// while the list is sorted.
using ComponentExpls = std::unordered_map<const DocumentMatch*, std::vector<ExplanationPtr>>;

// The clamp comes before the cast, because a negative size cast to an unsigned type would become a
// huge window.
std::size_t Window(std::int64_t window_size) { return static_cast<std::size_t>(std::max<std::int64_t>(0, window_size)); }

// The breakdown value of vector query q, if the hit has one.
const double* BreakdownFor(const DocumentMatch& hit, int q) {
  // Absence is reported as null because 0 is a possible value. The pointer refers into the hit's
  // map and dies when the breakdown is cleared.
  auto it = hit.ScoreBreakdown.find(q);
  return it == hit.ScoreBreakdown.end() ? nullptr : &it->second;
}

// Steps shared by both fusions: the maximum score, the final explanations,
// the cleared breakdowns, the final order and the cut to the window.
FusionResult Finish(DocumentMatchList hits, std::size_t window, bool explain, ComponentExpls& expls) {
  double max_score = 0;
  for (auto& hit : hits) {
    max_score = std::max(max_score, hit->Score);
    if (explain) {
      std::vector<ExplanationPtr> children;
      // Hits that earned no share have no entry and get a node without children.
      if (auto it = expls.find(hit.get()); it != expls.end()) children = std::move(it->second);
      // A new node rather than a rewrite of the old one: explanation nodes
      // may be shared between hits.
      hit->Expl = search::NewExplanation(hit->Score, "sum of", std::move(children));
    }
    hit->ScoreBreakdown.clear();
  }
  // The list is still in the order of the last component's pass, so it is sorted again by the
  // fused scores.
  SortDocMatchesByScore(hits);
  // Only ever shrinks: resizing upwards would append null hits.
  if (hits.size() > window) hits.resize(window);
  FusionResult out;
  // Counted after the cut and before the list is moved away.
  out.Total = hits.size();
  out.MaxScore = max_score;
  out.Hits = std::move(hits);
  return out;
}

}  // namespace

// The rank is one-based. The text ends in "of" because the raw explanation, if there is one,
// follows as the child node.
std::string FormatRRFMessage(double weight, std::int64_t rank, std::int64_t rank_constant) {
  return fmt::format("rrf score (weight={:.3f}, rank={}, rank_constant={}), normalized score of", weight, rank,
                     rank_constant);
}

// min and max are the bounds of the component's range, so a reader can redo the normalisation from
// the message and the child's raw score.
std::string FormatRSFMessage(double weight, double normalized, double min, double max) {
  return fmt::format("rsf score (weight={:.3f}, normalized={:.6f}, min={:.6f}, max={:.6f}), normalized score of",
                     weight, normalized, min, max);
}

void SortDocMatchesByScore(DocumentMatchList& hits) {
  if (hits.size() < 2) return;
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a->Score != b->Score) return a->Score > b->Score;
    return a->HitNumber < b->HitNumber;
  });
}

void SortDocMatchesByBreakdown(DocumentMatchList& hits, int q) {
  if (hits.size() < 2) return;
  // Hits equal in both value and HitNumber keep the order they came in.
  std::stable_sort(hits.begin(), hits.end(), [q](const auto& a, const auto& b) {
    const double* va = BreakdownFor(*a, q);
    const double* vb = BreakdownFor(*b, q);
    // Puts all hits with an entry in one run at the front; both fusions rely on this to stop at
    // the first hit without one.
    if ((va != nullptr) != (vb != nullptr)) return va != nullptr;
    if (va != nullptr && *va != *vb) return *va > *vb;
    return a->HitNumber < b->HitNumber;
  });
}

FusionResult ReciprocalRankFusion(DocumentMatchList hits, std::span<const double> weights, std::int64_t rank_constant,
                                  std::int64_t window_size, int num_knn_queries, bool explain) {
  const std::size_t window = Window(window_size);
  if (hits.empty() || window == 0) return FusionResult{};

  // One table serves the text query and all vector queries, as a share depends only on the rank.
  // With rank constant 60, shares[0] is 1/61 and shares[1] is 1/62.
  const std::size_t n_shares = std::min(window, hits.size());
  std::vector<double> shares(n_shares);
  for (std::size_t i = 0; i < n_shares; ++i) {
    shares[i] = 1.0 / static_cast<double>(rank_constant + static_cast<std::int64_t>(i) + 1);
  }

  ComponentExpls expls;
  SortDocMatchesByScore(hits);
  const double w = WeightAt(weights, 0);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    DocumentMatch& hit = *hits[i];
    if (i >= window) {
      // Outside the window a hit has no text share; the walk goes on so
      // that no raw score survives next to the fused ones.
      hit.Score = 0;
      continue;
    }
    // Hits without a raw score (they sort last) keep 0.
    if (hit.Score == 0) break;
    hit.Score = shares[i] * w;
    if (explain) {
      expls[&hit].push_back(ComponentExpl(hit, 0, hit.Score,
                                          FormatRRFMessage(w, static_cast<std::int64_t>(i) + 1, rank_constant)));
    }
  }

  // A hit that the text walk set to 0 can still earn shares here, which is why the list is cut
  // only in Finish.
  for (int q = 0; q < num_knn_queries; ++q) {
    const double weight = WeightAt(weights, static_cast<std::size_t>(q) + 1);
    SortDocMatchesByBreakdown(hits, q);
    for (std::size_t j = 0; j < n_shares; ++j) {
      DocumentMatch& hit = *hits[j];
      if (BreakdownFor(hit, q) == nullptr) break;
      const double add = shares[j] * weight;
      // With weights {1, 2} and constant 60, a hit at text rank 3 and vector rank 1 ends at 1/63 +
      // 2/61.
      hit.Score += add;
      if (explain) {
        expls[&hit].push_back(ComponentExpl(hit, static_cast<std::size_t>(q) + 1, add,
                                            FormatRRFMessage(weight, static_cast<std::int64_t>(j) + 1,
                                                             rank_constant)));
      }
    }
  }
  return Finish(std::move(hits), window, explain, expls);
}

FusionResult RelativeScoreFusion(DocumentMatchList hits, std::span<const double> weights, std::int64_t window_size,
                                 int num_knn_queries, bool explain) {
  const std::size_t window = Window(window_size);
  if (hits.empty() || window == 0) return FusionResult{};

  ComponentExpls expls;
  SortDocMatchesByScore(hits);
  // Counts the leading hits with a nonzero raw score; zeros must not pull down the lower bound of
  // the range.
  std::size_t scored = 0;
  while (scored < hits.size() && hits[scored]->Score != 0) ++scored;
  const std::size_t limit = std::min(scored, window);
  if (limit > 0) {
    // Both bounds are read before the loop, which overwrites the scores they come from. Raw scores
    // 4, 2, 1 give top 4 and low 1, so the middle hit becomes (2 - 1) / 3.
    const double top = hits[0]->Score;
    const double low = hits[limit - 1]->Score;
    const double w = WeightAt(weights, 0);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      DocumentMatch& hit = *hits[i];
      if (i >= limit) {
        hit.Score = 0;
        continue;
      }
      // A single hit or equal scores give an empty range; each then counts as 1.0 instead of
      // dividing by zero.
      const double normalized = top - low > 0 ? (hit.Score - low) / (top - low) : 1.0;
      hit.Score = normalized * w;
      if (explain) {
        expls[&hit].push_back(ComponentExpl(hit, 0, normalized, FormatRSFMessage(w, normalized, low, top)));
      }
    }
  }

  for (int q = 0; q < num_knn_queries; ++q) {
    const double weight = WeightAt(weights, static_cast<std::size_t>(q) + 1);
    SortDocMatchesByBreakdown(hits, q);
    std::size_t k = 0;
    while (k < hits.size() && k < window && BreakdownFor(*hits[k], q) != nullptr) ++k;
    // Without any entry there are no bounds to read, and the dereferences below would hit null.
    if (k == 0) continue;
    const double top = *BreakdownFor(*hits[0], q);
    const double low = *BreakdownFor(*hits[k - 1], q);
    for (std::size_t i = 0; i < k; ++i) {
      DocumentMatch& hit = *hits[i];
      const double value = *BreakdownFor(hit, q);
      const double normalized = top - low > 0 ? (value - low) / (top - low) : 1.0;
      // Values 0.9, 0.5 and 0.1 with weight 2 add 2, 1 and 0: the lowest hit in the range gains
      // nothing.
      hit.Score += normalized * weight;
      if (explain) {
        expls[&hit].push_back(ComponentExpl(hit, static_cast<std::size_t>(q) + 1, normalized,
                                            FormatRSFMessage(weight, normalized, low, top)));
      }
    }
  }
  return Finish(std::move(hits), window, explain, expls);
}

}  // namespace korvi
