/*
 * Carries a request through score fusion: prepare, collect, rescore, restore. saved_boosts_ ties
 * the steps together: preparation moves the query's boost into it, Rescore passes it on as the
 * weights, and restoration writes it back.
 */
#include "korvi/fusion/rescorer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvi/search/explanation.h"
#include "korvi/search/query/query.h"

namespace korvi {
namespace {

// Null when the request has no query or its query takes no boost.
search::query::BoostableQuery* Boostable(const SearchRequest& req) {
  return dynamic_cast<search::query::BoostableQuery*>(req.Query.get());
}

}  // namespace

void Rescorer::PrepareSearchRequest() {
  if (prepared_) return;
  prepared_ = true;
  // Must run before From and Size are overwritten, because the default window is computed from
  // them: From 20 and Size 5 give 25.
  if (!req_.Params) req_.Params = NewDefaultParams(req_.From, req_.Size);
  saved_from_ = req_.From;
  saved_size_ = req_.Size;
  req_.From = 0;
  req_.Size = req_.Params->ScoreWindowSize;
  // Slot 0 is the text weight; it stays 1.0 for a query without a boost.
  saved_boosts_.assign(1, 1.0);
  if (auto* q = Boostable(req_)) {
    saved_boosts_[0] = q->Boost();
    q->SetBoost(1.0);
  }
}

void Rescorer::RestoreSearchRequest() {
  if (!prepared_ || restored_) return;
  restored_ = true;
  req_.From = saved_from_;
  req_.Size = saved_size_;
  if (auto* q = Boostable(req_)) q->SetBoost(saved_boosts_[0]);
}

FusionResult Rescorer::Rescore(search::DocumentMatchList hits, search::DocumentMatchList knn_hits) {
  hits = MergeDocs(std::move(hits), std::move(knn_hits));
  // The fallbacks here and below serve a call made without preparation.
  const std::vector<double> weights = saved_boosts_.empty() ? std::vector<double>{1.0} : saved_boosts_;
  const RequestParams params = req_.Params ? *req_.Params : NewDefaultParams(req_.From, req_.Size);
  if (req_.Score == kScoreModeRRF) {
    return ReciprocalRankFusion(std::move(hits), weights, params.ScoreRankConstant, params.ScoreWindowSize, 0,
                                req_.Explain);
  }
  if (req_.Score == kScoreModeRSF) {
    return RelativeScoreFusion(std::move(hits), weights, params.ScoreWindowSize, 0, req_.Explain);
  }
  FusionResult out;
  out.Total = hits.size();
  for (const auto& h : hits) out.MaxScore = std::max(out.MaxScore, h->Score);
  out.Hits = std::move(hits);
  return out;
}

search::DocumentMatchList Rescorer::MergeDocs(search::DocumentMatchList hits,
                                              search::DocumentMatchList knn_hits) const {
  if (knn_hits.empty()) return hits;
  std::unordered_map<std::string, std::unique_ptr<search::DocumentMatch>> by_id;
  by_id.reserve(knn_hits.size());
  for (auto& k : knn_hits) {
    std::string id = k->ID;
    // If an ID occurs twice among the vector hits, the last one wins.
    by_id.insert_or_assign(std::move(id), std::move(k));
  }
  for (auto& hit : hits) {
    auto it = by_id.find(hit->ID);
    if (it == by_id.end()) continue;
    search::DocumentMatch& twin = *it->second;
    hit->ScoreBreakdown = twin.ScoreBreakdown;
    if (req_.Explain) {
      // Fusion finds explanations by position: text in slot 0, vector children after it.
      std::vector<search::ExplanationPtr> children{hit->Expl};
      if (twin.Expl) children.insert(children.end(), twin.Expl->Children.begin(), twin.Expl->Children.end());
      hit->Expl = search::NewExplanation(hit->Score, "sum of", std::move(children));
    }
    // What remains in the map afterwards matched no text hit.
    by_id.erase(it);
  }
  // Map order is unspecified, so the appended hits come in no fixed order.
  for (auto& [id, k] : by_id) {
    k->Score = 0;
    if (req_.Explain) {
      // The null holds the text slot, keeping vector children at their positions.
      std::vector<search::ExplanationPtr> children{nullptr};
      if (k->Expl) children.insert(children.end(), k->Expl->Children.begin(), k->Expl->Children.end());
      k->Expl = search::NewExplanation(0, "sum of", std::move(children));
    }
    hits.push_back(std::move(k));
  }
  return hits;
}

}  // namespace korvi
