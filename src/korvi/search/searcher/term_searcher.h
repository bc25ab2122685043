// The term searcher: the postings of one term in one field, scored.
#ifndef KORVI_SEARCH_SEARCHER_TERM_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_TERM_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Walks the postings of one term and scores each with a TermQueryScorer.
class TermSearcher final : public Searcher, public korvi::Optimizable {
 public:
  // Use the New* functions below.
  TermSearcher(korvi::IndexReader* index_reader, std::unique_ptr<korvi::TermFieldReader> reader,
               scorer::TermQueryScorer scorer, std::unique_ptr<korvi::SearchContext> own_context);
  ~TermSearcher() override;

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  vesko::Status Close() override;
  std::uint64_t Count() const override { return reader_->Count(); }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { scorer_.SetQueryNorm(norm); }
  std::size_t Size() const override;
  double Weight() const override { return scorer_.Weight(); }
  // From the largest Norm × √Freq among the term's postings, read once per
  // index snapshot; unknown for a reader folded from several terms.
  double MaxScore() override;
  void SetFloor(double floor, korvi::IndexInternalID until) override {
    floor_ = floor;
    until_ = until;
  }
  TermSearcher* SoleTerm() override { return this; }
  // Whether the term is on every live document of the snapshot, each time
  // scoring the same (read once per snapshot, as MaxScore); then that score.
  bool ScoresEveryDocumentAlike(double* score);
  // Whether any of the term's postings carries locations (read once per
  // snapshot); true when that cannot be told.
  bool AnyPostingLocated();
  // Lets MaxScore read the term's postings again (term and field name one
  // term of one field).
  void SetBoundReadable() { bound_readable_ = true; }

  // Passed to the postings reader when it can fold readers together;
  // otherwise no context and no error.
  vesko::Result<std::shared_ptr<korvi::OptimizableContext>> Optimize(
      std::string_view kind, std::shared_ptr<korvi::OptimizableContext> context) override;

  const scorer::TermQueryScorer& scorer() const { return scorer_; }
  korvi::TermFieldReader& reader() { return *reader_; }

  // Moving without scoring, for callers that score only the postings they
  // keep: NextUnscored/AdvanceUnscored position on the next posting (at or
  // after `id`) and tell whether there is one; CurrentID is its document and
  // ScoreCurrent scores it as Next/Advance would have, until the next move.
  // Forced inline: a conjunction takes one of these for each child at
  // every document it steps to.
  [[gnu::always_inline]] vesko::Result<bool> NextUnscored() {
    tfd_.Reset();
    VESKO_ASSIGN_OR_RETURN(korvi::TermFieldDoc * posting, reader_->Next(&tfd_));
    return Landed(posting);
  }
  [[gnu::always_inline]] vesko::Result<bool> AdvanceUnscored(korvi::IndexInternalID id) {
    tfd_.Reset();
    VESKO_ASSIGN_OR_RETURN(korvi::TermFieldDoc * posting, reader_->Advance(id, &tfd_));
    return Landed(posting);
  }
  // Asks the postings reader to leave term vectors undecoded while moving;
  // LoadVectors reads those of the current posting (Next and Advance still
  // score with them). A conjunction passes over most postings it lands on.
  void DeferVectors() { deferred_ = deferred_ || reader_->DeferVectors(true); }
  vesko::Status LoadVectors() {
    if (!vectors_pending_) return vesko::Ok();
    vectors_pending_ = false;
    // Hits of a searcher that defers locations get them undecoded.
    if (to_hits_ && PendingOf(&pending_)) {
      has_pending_ = true;
      return vesko::Ok();
    }
    return reader_->FillVectors(curr_);
  }
  // Leaves the locations of the postings scored undecoded in their hits
  // (see SearcherOptions::DeferLocations), when the postings reader can.
  void DeferLocationsToHits() {
    DeferVectors();
    to_hits_ = deferred_;
  }
  // In place of LoadVectors, the current posting's locations as plain
  // positions (see korvi::TermFieldReader::FillPositions); false when they
  // are not plain or were not deferred, and LoadVectors still reads them.
  vesko::Result<bool> LoadPositions(std::vector<korvi::TermPosition>& out, std::string_view* field) {
    if (!vectors_pending_) return false;
    return reader_->FillPositions(out, field);
  }
  // The current posting's locations undecoded (see
  // korvi::TermFieldReader::PendingVectors), for a caller that reads only
  // as many of them as it needs; false as for LoadPositions.
  bool PendingPositions(korvi::PendingTermVectors* out) {
    if (!vectors_pending_) return false;
    return PendingOf(out);
  }
  // The same when the reader handed them out with the posting, read in
  // place; null otherwise (PendingPositions may still have them).
  const korvi::PendingTermVectors* PendingAtHand() const {
    return vectors_pending_ ? curr_->Pending : nullptr;
  }
  const korvi::IndexInternalID& CurrentID() const { return curr_->ID; }
  const korvi::TermFieldDoc& CurrentDoc() const { return *curr_; }
  DocumentMatch* ScoreCurrent(SearchContext& ctx, bool with_locations = true) {
    if (!has_pending_) return scorer_.Score(ctx, *curr_, with_locations);
    DocumentMatch* hit = scorer_.Score(ctx, *curr_, false);
    if (with_locations) hit->AddPendingLocations(pending_, scorer_.term());
    return hit;
  }
  // The current posting's score and locations as ScoreCurrent would record
  // them, for a caller that folds them into a hit of its own.
  double CurrentScoreValue() const { return scorer_.ScoreValue(*curr_); }
  void AppendCurrentLocations(DocumentMatch* hit) const {
    if (has_pending_) {
      hit->AddPendingLocations(pending_, scorer_.term());
    } else {
      scorer_.AppendLocations(*curr_, hit->FieldTermLocations);
    }
  }

 private:
  // The current posting's undecoded locations: from the posting when the
  // reader handed them out with it, else from the reader.
  bool PendingOf(korvi::PendingTermVectors* out) {
    if (curr_->Pending != nullptr) {
      *out = *curr_->Pending;
      return true;
    }
    return reader_->PendingVectors(out);
  }
  // The unscored steps' end: on `posting`, or at the end when it is null.
  bool Landed(korvi::TermFieldDoc* posting) {
    vectors_pending_ = false;
    has_pending_ = false;
    if (posting == nullptr) return false;
    curr_ = posting;
    vectors_pending_ = deferred_;
    return true;
  }
  // Scores a posting that Next or Advance landed on, reading its locations
  // when they were deferred: into the hit undecoded with to_hits_ when the
  // reader can hand them out, decoded otherwise.
  vesko::Result<DocumentMatch*> ScoreLanded(SearchContext& ctx, korvi::TermFieldDoc* posting);
  // Whether a landed posting scores below the floor set by the parent.
  bool BelowParentFloor(const korvi::TermFieldDoc& posting) const {
    return floor_ > kNoScoreFloor && BeforeFloorLimit(posting.ID, until_) && !scorer_.explains() &&
           scorer_.ScoreValue(posting) < floor_;
  }
  // The largest Norm × √Freq over the term's postings, and how many live
  // documents it is on.
  struct PostingStats {
    double max_norm_tf = 0;
    std::uint64_t docs = 0;
    std::uint64_t live_docs = 0;  // of the whole snapshot
    // Whether every posting has the first one's frequency and norm, and so
    // scores exactly as it does.
    bool alike = true;
    std::uint64_t first_freq = 0;
    double first_norm = 0;
  };
  vesko::Result<PostingStats> ReadPostingStats();
  // The snapshot store's key for a fact of `kind` about this term.
  std::string SnapshotKey(std::string_view kind) const;
  const PostingStats* Stats();
  PostingStats stats_;
  bool stats_read_ = false;
  bool stats_ok_ = false;

  double floor_ = kNoScoreFloor;
  korvi::IndexInternalID until_;
  bool bound_readable_ = false;

  korvi::IndexReader* index_reader_;
  std::unique_ptr<korvi::TermFieldReader> reader_;
  scorer::TermQueryScorer scorer_;
  korvi::TermFieldDoc tfd_;
  korvi::TermFieldDoc* curr_ = &tfd_;
  bool deferred_ = false;
  bool vectors_pending_ = false;
  bool to_hits_ = false;
  // The current posting's undecoded locations, read by LoadVectors.
  korvi::PendingTermVectors pending_;
  bool has_pending_ = false;
  // The child context made to carry the term query type; the postings
  // reader may keep a pointer to it.
  std::unique_ptr<korvi::SearchContext> own_context_;
  bool closed_ = false;
};

// `context` may be null. The term as text.
vesko::Result<std::unique_ptr<TermSearcher>> NewTermSearcher(const korvi::SearchContext* context,
                                                             korvi::IndexReader& reader, std::string_view term,
                                                             std::string_view field, double boost,
                                                             const SearcherOptions& options);
// The term as bytes (numeric and address terms).
vesko::Result<std::unique_ptr<TermSearcher>> NewTermSearcherBytes(const korvi::SearchContext* context,
                                                                  korvi::IndexReader& reader,
                                                                  std::string_view term, std::string_view field,
                                                                  double boost, const SearcherOptions& options);
// Over a postings reader that is already open (e.g. one the index folded
// several readers into). The reader is closed when construction fails.
vesko::Result<std::unique_ptr<TermSearcher>> NewTermSearcherFromReader(
    const korvi::SearchContext* context, korvi::IndexReader& index_reader,
    std::unique_ptr<korvi::TermFieldReader> reader, std::string_view term, std::string_view field, double boost,
    const SearcherOptions& options);

// Corpus statistics for the term scorer.
struct ScoreMetrics {
  std::uint64_t doc_count = 0;
  double avg_field_length = 0;  // > 0 only under BM25
};
vesko::Result<ScoreMetrics> TFIDFScoreMetrics(korvi::IndexReader& reader);
vesko::Result<ScoreMetrics> BM25ScoreMetrics(const korvi::SearchContext* context, std::string_view field,
                                             korvi::IndexReader& reader);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_TERM_SEARCHER_H_
