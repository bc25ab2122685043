// The AND of several searchers: yields the documents on which all children
// agree, in increasing internal-id order, scored as the sum of the children's
// scores.
#ifndef KORVI_SEARCH_SEARCHER_CONJUNCTION_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_CONJUNCTION_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

class TermSearcher;

class ConjunctionSearcher final : public Searcher {
 public:
  // The children sorted by Count, their query norm already applied.
  ConjunctionSearcher(IndexReader* reader, std::vector<std::unique_ptr<Searcher>> searchers, double query_norm,
                      const SearcherOptions& options);

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, IndexInternalID id) override;
  vesko::Status Close() override;
  std::uint64_t Count() const override;
  int DocumentMatchPoolSize() const override;
  int Min() const override { return 0; }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override;
  std::size_t Size() const override;
  double Weight() const override;
  double MaxScore() override;
  // Each child gets the floor less the other children's bounds.
  void SetFloor(double floor, korvi::IndexInternalID until) override;
  // Over term children: the shared document's score when the children meet
  // on `id`, else 0 (the document is then kept for Next and Advance).
  vesko::Result<double> BoundAt(SearchContext& ctx, IndexInternalID id, double need) override;

  // Walking the shared documents without scoring them, when every child is
  // a term searcher (TermChildren non-empty; child order is by Count). Next
  // and Advance are these plus ScoreShared. NextShared moves past the current
  // shared document, if any, to the next one; AdvanceShared to the first at
  // or after `id` (or stays); both tell whether there is one. ScoreShared
  // scores the current one (it stays current).
  const std::vector<TermSearcher*>& TermChildren() const { return terms_; }
  vesko::Result<bool> NextShared();
  vesko::Result<bool> AdvanceShared(IndexInternalID id);
  bool OnShared() const { return on_shared_; }
  const IndexInternalID& SharedID() const { return ids_[max_id_idx_]; }
  DocumentMatch* ScoreShared(SearchContext& ctx, bool with_locations = true);
  // The term locations ScoreShared(ctx, true) would have given `hit`, for a
  // hit it scored without them (no explanations).
  void AppendSharedLocations(DocumentMatch* hit) const;
  // The score ScoreShared gives the current one without explanations.
  double SharedScoreValue() const;
  bool Explains() const { return options_.Explain; }
  // On (the default), Next and Advance read the children's term vectors of
  // each document they hand out. Off, they read none, and a caller walking
  // the shared documents itself reads them (LoadSharedVectors) only where
  // it needs them.
  void SetLoadSharedVectors(bool on) { load_shared_vectors_ = on; }
  vesko::Status LoadSharedVectors();

 private:
  vesko::Status InitSearchers(SearchContext& ctx);
  vesko::Status AdvanceChild(SearchContext& ctx, std::size_t i, IndexInternalID id);
  // Moves child i to its next match (at or after `target` when given).
  vesko::Status StepChild(SearchContext& ctx, std::size_t i, const IndexInternalID* target);
  // The score of the document all children sit on, without scoring the
  // lazy children.
  double AlignedScoreValue() const;
  // The aligned hit scored when covering children were left off it.
  DocumentMatch* ScoreWithUnplaced();
  bool Covering(std::size_t i) const { return !covering_.empty() && covering_[i] != 0; }
  // When every child is a term searcher the children are walked by document
  // id alone and only the documents they agree on are scored.
  // Forced inline (on the declaration, where the compiler takes it from):
  // a phrase's walk takes two of these per candidate, and the call with its
  // frame and returned status cost about as much as the step's own work.
  [[gnu::always_inline]] inline vesko::Status StepTerm(std::size_t i, const IndexInternalID* target);
  vesko::Status InitTerms();
  // ScoreShared, after reading the children's term vectors when they are
  // wanted.
  vesko::Result<DocumentMatch*> LoadAndScoreShared(SearchContext& ctx);
  // Moves the children until all sit on one document; false at the end.
  vesko::Result<bool> AlignTerms();

  // ScoreShared's hit, or one below the floor when the shared document's
  // score is.
  vesko::Result<DocumentMatch*> LoadAndScoreSharedOrBelow(SearchContext& ctx);

  double floor_ = kNoScoreFloor;
  korvi::IndexInternalID until_;
  double top_floor_ = kNoScoreFloor;
  std::vector<double> bounds_;  // the children's MaxScore, once asked

  bool on_shared_ = false;  // the children sit on a shared document
  // The shared document was reached by BoundAt and not handed out yet.
  bool shared_kept_ = false;
  bool load_shared_vectors_ = true;
  // The child with the fewest postings: past a shared document only it
  // steps on, and the others skip forward to it, so that the postings they
  // pass over are never decoded.
  std::size_t lead_ = 0;

  std::vector<TermSearcher*> terms_;
  std::vector<IndexInternalID> ids_;  // empty: that child is exhausted
  // Without explanations, when not every child is a term searcher: the
  // term children (null for the others), stepped unscored.
  std::vector<TermSearcher*> lazy_;
  // Lazy children on every live document, each scoring alike (the owner
  // condition of a one-owner index): never stepped, their score added as
  // is; placed on a document only when it becomes a hit.
  std::vector<char> covering_;
  std::vector<double> covering_score_;
  // Covering children whose postings carry locations: placed on each hit
  // for them. The others only add their score.
  std::vector<char> covering_placed_;

  IndexReader* index_reader_;
  std::vector<std::unique_ptr<Searcher>> searchers_;
  double query_norm_ = 1;
  std::vector<DocumentMatch*> currs_;
  std::size_t max_id_idx_ = 0;
  scorer::ConjunctionQueryScorer scorer_;
  bool initialized_ = false;
  SearcherOptions options_;
};

// Builds the conjunction of `searchers`, or the searcher the index answers
// the composite with. Takes ownership of the children.
vesko::Result<std::unique_ptr<Searcher>> NewConjunctionSearcher(const korvi::SearchContext* ctx,
                                                                korvi::IndexReader& reader,
                                                                std::vector<std::unique_ptr<Searcher>> searchers,
                                                                const SearcherOptions& options);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_CONJUNCTION_SEARCHER_H_
