// The searcher interface, its options, the per-Collect search context and
// the small per-search services (term-searcher limit, search cost, field
// sets, synonym-map merge).
//
// Two contexts appear in searching:
// - korvi::SearchContext (korvi_index_api/context.h): the per-search values
//   and cancellation the engine hands to query->searcher construction;
//   constructors take it as `const korvi::SearchContext*` (may be null).
// - korvi::search::SearchContext (here): made once per Collect; holds the hit
//   pool, the running collector, the snapshot and a pointer to the
//   per-search values. Next/Advance take it.
#ifndef KORVI_SEARCH_SEARCH_H_
#define KORVI_SEARCH_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "korvi/search/document_match.h"
#include "korvi/search/explanation.h"
#include "korvi/search/pool.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"
#include "korvi_index_api/internal_id.h"

namespace korvi::search {

// Defined in korvi/search/collector/collector.h.
class Collector;
class Searcher;
namespace searcher {
class TermSearcher;
}  // namespace searcher

// The score mode that switches scoring off.
inline constexpr std::string_view kScoreNone = "none";

struct SearcherOptions {
  bool Explain = false;             // build Expl for every hit
  bool IncludeTermVectors = false;  // scorers record FieldTermLocations
  // With IncludeTermVectors: term searchers leave the locations undecoded
  // in their hits (DocumentMatch::AddPendingLocations) for the collector to
  // decode in the hits it keeps. For a caller whose hits' locations are read
  // only after DocumentMatch::Complete; searchers that read their children's
  // locations while searching turn it off for them.
  bool DeferLocations = false;
  std::string Score;                // "none" switches scoring off

  bool ScoreNone() const { return Score == kScoreNone; }
};

// One per call of Collect.
struct SearchContext {
  search::DocumentMatchPool* DocumentMatchPool = nullptr;
  search::Collector* Collector = nullptr;
  korvi::IndexReader* IndexReader = nullptr;
  // The per-search values of the search; may be null.
  const korvi::SearchContext* Context = nullptr;

  // Set by a collector that keeps the best hits by score alone (score
  // descending, ties in arrival order), for the one searcher it collects
  // from: a hit of FloorSearcher scoring at or below ScoreFloor would be
  // dropped on arrival. That searcher may count such a hit in
  // HitsBelowFloor instead of making it, and the collector counts it as
  // received; at most kMaxHitsBelowFloor in a row, so that the collector
  // still looks at cancellation. Children of that searcher never do: their
  // hits are not the collector's.
  //
  // With ScoreFloorStrict (an order whose first key is the score, descending,
  // and later keys that may still put a tie first) only a hit scoring
  // strictly below ScoreFloor may be left out. FloorSearcher may also hand
  // such hits out unscored, marked DocumentMatch::BelowFloor (see
  // Searcher::SetFloor); the collector only counts those.
  const Searcher* FloorSearcher = nullptr;
  double ScoreFloor = 0;
  bool ScoreFloorStrict = false;
  std::uint64_t HitsBelowFloor = 0;
  static constexpr std::uint64_t kMaxHitsBelowFloor = 1024;

  // For FloorSearcher (the caller checks, before it works out the score):
  // whether a hit scoring `score` may be counted below the floor instead of
  // handed out (and now has been).
  bool CountBelowFloor(double score) {
    const bool below = ScoreFloorStrict ? score < ScoreFloor : score <= ScoreFloor;
    if (!below || HitsBelowFloor >= kMaxHitsBelowFloor) return false;
    ++HitsBelowFloor;
    return true;
  }

  // Estimated memory, including the pool's free hits.
  std::size_t Size() const;
};

// No floor: every hit is wanted.
inline constexpr double kNoScoreFloor = -std::numeric_limits<double>::infinity();
// No known bound of a searcher's scores.
inline constexpr double kNoScoreBound = std::numeric_limits<double>::infinity();

// Runs one query over one IndexReader. Hits come in strictly ascending
// internal-id order; the end is reported by a null hit and no error. Every
// hit returned comes from the context's pool; a searcher puts back every hit
// it consumes without returning it.
class Searcher {
 public:
  virtual ~Searcher() = default;
  // The first match whose internal id is not below `id`.
  virtual vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) = 0;
  // Releases the readers.
  virtual vesko::Status Close() = 0;
  // Estimate of the documents read (postings count, summed over children).
  virtual std::uint64_t Count() const = 0;
  // Hits the searcher may hold at once, its own plus its children's.
  virtual int DocumentMatchPoolSize() const = 0;
  // Minimum children that must match (disjunctions); 0 elsewhere.
  virtual int Min() const = 0;
  virtual vesko::Result<DocumentMatch*> Next(SearchContext& ctx) = 0;
  // Passes the query normalisation factor down to the scorers.
  virtual void SetQueryNorm(double norm) = 0;
  virtual std::size_t Size() const = 0;
  // Sum of squared query weights.
  virtual double Weight() const = 0;

  // An upper bound of the score of any hit (kNoScoreBound when none is
  // known). May read the index the first time; after SetQueryNorm only.
  virtual double MaxScore() { return kNoScoreBound; }
  // From the parent that combines this searcher's scores: a hit on a
  // document before `until` (the empty id: any document) that would score
  // strictly below `floor` cannot matter to the search. The searcher may
  // hand it out unscored instead (only its id set, BelowFloor marked, no
  // locations). Floors only rise, and `until` only moves forward, during a
  // search. Searchers that ignore it hand out every hit scored.
  virtual void SetFloor(double /*floor*/, korvi::IndexInternalID /*until*/) {}
  // An upper bound of the score of a hit on document `id`, cheaper than
  // finding out whether there is one: no locations are read, no hit is made.
  // A parent that only needs to know whether its hit there can reach its
  // floor asks this instead of advancing; `need` is the score that would
  // matter, and the searcher may stop narrowing its bound once it is below.
  // The searcher may move its readers up to `id` but hands out nothing: the
  // next call must be Advance to `id` or beyond, which then finds the hits
  // it would have found without this call. Without a cheaper answer:
  // MaxScore, moving nothing.
  virtual vesko::Result<double> BoundAt(SearchContext& /*ctx*/, korvi::IndexInternalID /*id*/, double /*need*/) {
    return MaxScore();
  }
  // The term searcher whose hits this searcher's hits are, the same in
  // every respect (itself, or the only child of a wrapper), or null. A
  // parent may then step that term searcher in its place.
  virtual searcher::TermSearcher* SoleTerm() { return nullptr; }
  // For a parent that sees its children's scores before it decides to keep
  // their hits (and drops most of them under the collector's floor): asks
  // the searcher to hand out its hits scored but without their locations;
  // whether it will. The parent then calls LoadDeferredLocations on each
  // hit it keeps, before it moves the searcher again, which gives the hit
  // the locations it would have had.
  virtual bool DeferLocations() { return false; }
  virtual vesko::Status LoadDeferredLocations(DocumentMatch* /*hit*/) { return vesko::Ok(); }
};

// Whether `id` lies before the floor's limit `until` (empty: no limit).
inline bool BeforeFloorLimit(const korvi::IndexInternalID& id, const korvi::IndexInternalID& until) {
  return until.empty() || id.Value() < until.Value();
}

// For a searcher that hands floors to its children when it is the one the
// collector collects from: whether the collector's floor changed since
// `seen`, which then takes the new value.
inline bool TopFloorChanged(const SearchContext& ctx, const Searcher* self, double& seen) {
  if (ctx.FloorSearcher != self || ctx.ScoreFloor == seen) return false;
  seen = ctx.ScoreFloor;
  return true;
}
// Searchers that let the index fold their postings readers together also
// implement korvi::Optimizable (korvi_index_api/index.h).

// Callback kinds.
// Given a hit; a call with null marks the end of the hits.
using DocumentMatchHandler = std::function<vesko::Status(DocumentMatch* hit)>;
struct MadeDocumentMatchHandler {
  DocumentMatchHandler handler;
  bool load_id = false;  // whether the handler needs external ids
};
using MakeDocumentMatchHandler = std::function<vesko::Result<MadeDocumentMatchHandler>(SearchContext& ctx)>;
// Folds a nested child hit into its root hit.
using DescendantAdderCallbackFn = std::function<vesko::Status(DocumentMatch* root, DocumentMatch* child)>;
// Merges the KNN hit of the same document into a hit.
using HybridMergeCallbackFn = std::function<void(DocumentMatch* hit, DocumentMatch* knn_hit)>;

// A set of field names.
class FieldSet {
 public:
  void AddField(std::string_view name) { fields_.emplace(name); }
  bool Has(std::string_view name) const { return fields_.contains(std::string(name)); }
  bool HasID() const { return fields_.contains("_id"); }
  bool HasAll() const { return fields_.contains("_all"); }
  std::size_t size() const { return fields_.size(); }
  const std::unordered_set<std::string>& fields() const { return fields_; }

 private:
  std::unordered_set<std::string> fields_;
};

// For every field of `other`, `dest` gets an entry; the other's synonyms of
// each term are appended to dest's list (duplicates kept).
void MergeFieldTermSynonymMaps(korvi::FieldTermSynonymMap& dest, const korvi::FieldTermSynonymMap& other);

// A copy of `context` that holds a fresh term-searcher counter when the
// context sets a positive max_term_searchers; otherwise `context` unchanged.
korvi::SearchContext ContextWithTermSearchersCounter(korvi::SearchContext context);

// Counts one term searcher against the per-search limit. Fails with
// "TooManyTermSearchers [<count> > korviMaxTerms, which is set to <limit>]"
// once the count exceeds the limit. No counter (or no context): no limit.
vesko::Status RecordTermSearcher(const korvi::SearchContext* context);

// Reports search cost to the context's incremental-cost callback, under the
// context's query type (generic when unset). No context or no callback:
// nothing happens.
void RecordSearchCost(const korvi::SearchContext* context, korvi::SearchIncrementalCostCallbackMsg message,
                      std::uint64_t bytes);

// Edit distance of `a` and `b` counted in characters, as the index's fuzzy
// automaton counts it (tormel::utf8::NextEditChar: a byte that begins no valid
// UTF-8 sequence is one character of its own), that gives
// up once it must exceed `max`. Insertions, deletions and substitutions only.
// `buffer` is the scratch storage, reused across calls.
struct LevenshteinResult {
  int distance = 0;
  bool exceeded = false;
};
LevenshteinResult LevenshteinDistanceMaxReuseSlice(std::string_view a, std::string_view b, int max,
                                                   std::vector<int>& buffer);

// Whether index searches that gather term locations defer them
// (SearcherOptions::DeferLocations), and whether disjunctions have their
// phrase members make locations only for the hits they keep
// (Searcher::DeferLocations); on unless switched off, which tests do to
// compare with locations decoded at once.
void SetDeferLocations(bool on);
bool DeferLocationsEnabled();

// Whether searches with a score-first order leave out hits that score
// bounds show cannot reach the page (counting them, unscored); on unless
// switched off, which tests do to compare with every hit scored.
void SetScoreBounds(bool on);
bool ScoreBoundsEnabled();

}  // namespace korvi::search

#endif  // KORVI_SEARCH_SEARCH_H_
