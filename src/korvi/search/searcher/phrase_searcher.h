// The phrase searcher: documents in which given terms stand at consecutive
// positions of one field, within one array element.
//
// A conjunction of one searcher per position (with term vectors) finds the
// documents holding every position's term; a path search over each hit's
// term locations keeps it only when the terms follow one another, and
// reports exactly the locations that form the phrase. A position may hold
// alternatives (multi-phrase), be an empty placeholder standing for any one
// term, or be fuzzy; fuzzy expansions and request synonyms are accepted in
// place of the phrase term.
#ifndef KORVI_SEARCH_SEARCHER_PHRASE_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_PHRASE_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "korvi/search/document_match.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

class ConjunctionSearcher;
class TermSearcher;

// One step of a phrase occurrence: the phrase term (not necessarily the
// indexed term that matched) and its location in the hit.
struct PhrasePart {
  std::string_view term;
  Location* loc = nullptr;
  // "[term &{Pos Start End [array positions]}]", for diagnostics.
  std::string String() const;
};

struct PhrasePath {
  std::vector<PhrasePart> parts;
  // "[part, part, ...]".
  std::string String() const;
  // Adds each part's location under its term.
  void MergeInto(TermLocationMap& map) const;
};

class PhraseSearcher final : public Searcher {
 public:
  using Alternatives = std::unordered_map<std::string, std::vector<std::string>>;

  // Use NewPhraseSearcher / NewMultiPhraseSearcher.
  PhraseSearcher(std::unique_ptr<Searcher> must, std::vector<std::vector<std::string>> terms,
                 std::shared_ptr<Alternatives> alternatives, std::unique_ptr<korvi::SearchContext> own_context);

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  // Plain-term phrases: the score of a match on `id` when its terms are
  // all there (a phrase scores as its terms do), without reading where.
  vesko::Result<double> BoundAt(SearchContext& ctx, korvi::IndexInternalID id, double need) override;
  // A match scores as the searcher of its terms scores the document.
  double MaxScore() override { return must_->MaxScore(); }
  vesko::Status Close() override { return must_->Close(); }
  std::uint64_t Count() const override { return must_->Count(); }
  int DocumentMatchPoolSize() const override { return must_->DocumentMatchPoolSize() + 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { must_->SetQueryNorm(norm); }
  std::size_t Size() const override;
  double Weight() const override { return must_->Weight(); }
  // Plain-term phrases checked on positions: a hit is handed out as soon
  // as the phrase is known to occur, its locations made only on request.
  bool DeferLocations() override;
  vesko::Status LoadDeferredLocations(DocumentMatch* hit) override;

 private:
  // The locations of one term in one field of the hit being checked, in
  // (array positions, position) order.
  struct TermLocations {
    std::string_view field;
    std::string_view term;
    Locations locs;
  };

  // Whether the term positions of the shared document of the term members
  // (lazy_) may hold the phrase; false only when they surely do not.
  bool MayMatch();
  // The phrase check on the members' own term vectors, for the common case
  // of one field, positions from 1 and each member's locations strictly
  // ascending: there every occurrence of the first term starts at most one
  // chain, found by walking the lists side by side. kYes leaves in `out` the
  // locations the path search would have reported, in its order; kUnsure
  // leaves the hit to the path search.
  enum class RawCheck { kNo, kYes, kUnsure };
  RawCheck MatchOnVectors(std::vector<FieldTermLocation>& out);
  // The same walk on the members' plain positions, read straight from the
  // postings without their term vectors; kUnsure when some member's
  // locations are not plain (the vectors are read then). After kYes,
  // ChainLocations makes the locations MatchOnVectors would have reported.
  vesko::Result<RawCheck> MatchOnPositions();
  // For two members: whether the phrase occurs, from their undecoded
  // locations read side by side only up to the first occurrence; kUnsure
  // leaves the hit to MatchOnPositions. After kYes the locations are still
  // to be made (MatchOnPositions, then ChainLocations). Inlined into the
  // walk, which asks it of every candidate.
  [[gnu::always_inline]] inline RawCheck ProbePositions();
  // The adjacency check of ProbePositions on the two lists at hand.
  [[gnu::always_inline]] inline RawCheck ProbeBoth(const korvi::PendingTermVectors& a,
                                                   const korvi::PendingTermVectors& b);
  // Whether the current candidate, a match, is one the collector would
  // drop: it is then only counted.
  bool CountedBelowFloor(SearchContext& ctx);
  // Walks the positions read by MatchOnPositions: whether the phrase occurs;
  // with `all`, every occurrence goes to chains_, else it stops at the
  // first.
  bool WalkPositions(bool all);
  void ChainLocations(std::vector<FieldTermLocation>& out);
  vesko::Result<DocumentMatch*> NextLazy(SearchContext& ctx);
  vesko::Status AdvanceNextMust(SearchContext& ctx);
  vesko::Status Init(SearchContext& ctx);
  DocumentMatch* CheckCurrMustMatch();
  // Sorts the gathered locations of the hit (moved to input_) into groups_,
  // one per field and term, and lists the fields in fields_.
  void GroupLocations();
  const Locations* FindLocations(std::string_view field, std::string_view term) const;
  void CheckCurrMustMatchField(std::string_view field, std::vector<FieldTermLocation>& out);
  template <typename Fn>
  void ForEachLocation(std::string_view field, const std::string& term, std::uint64_t prev_pos,
                       const ArrayPositions* ap, int remaining_slop, Fn&& fn);
  void FindPhrasePaths(std::uint64_t prev_pos, const ArrayPositions* ap, std::size_t phrase_idx,
                       std::string_view field, int remaining_slop);

  // The child context that carries the fuzzy alternatives to the members;
  // declared first so that it outlives them.
  std::unique_ptr<korvi::SearchContext> own_context_;
  std::unique_ptr<Searcher> must_;
  double query_norm_ = 1;
  DocumentMatch* curr_must_ = nullptr;
  std::vector<std::vector<std::string>> terms_;
  std::vector<PhrasePart> path_;
  std::vector<PhrasePath> paths_;
  std::size_t paths_used_ = 0;
  // The hit's gathered locations while it is checked; groups_ and the
  // phrase paths point into it.
  std::vector<FieldTermLocation> input_;
  // The first groups_used_ are in use; the rest keep their buffers.
  std::vector<TermLocations> groups_;
  std::size_t groups_used_ = 0;
  std::vector<std::string_view> fields_;
  bool initialized_ = false;
  std::shared_ptr<Alternatives> alternatives_;
  // Set when the phrase is plain terms over term searchers: candidates are
  // then checked on their positions before they are scored. lazy_[i] is the
  // member of phrase position i.
  ConjunctionSearcher* conj_ = nullptr;
  std::vector<TermSearcher*> lazy_;
  bool shared_ready_ = false;  // conj_ sits on a candidate not yet checked
  // MatchOnVectors applies (distinct terms); its cursors and chain, and the
  // phrase locations it hands to the hit.
  bool raw_check_ = false;
  std::vector<std::size_t> cursors_;
  std::vector<const korvi::TermFieldVector*> chain_;
  std::vector<std::vector<korvi::TermPosition>> positions_;
  std::vector<std::string_view> position_fields_;
  // One entry per phrase occurrence and member: the index of its position.
  std::vector<std::size_t> chains_;
  std::vector<FieldTermLocation> raw_out_;
  // Set by DeferLocations. What the hit last handed out still needs for
  // its locations while conj_ stays on it: the walk over the positions
  // already read (kChain), or the positions too (kFull, the probe alone
  // found the phrase).
  bool defer_ = false;
  enum class Deferred { kNone, kChain, kFull };
  Deferred deferred_ = Deferred::kNone;
  const DocumentMatch* deferred_hit_ = nullptr;
};

// Every term a position of its own. `fuzziness` > 0 or `auto_fuzzy` makes
// every term fuzzy (auto_fuzzy wins).
vesko::Result<std::unique_ptr<PhraseSearcher>> NewPhraseSearcher(const korvi::SearchContext* context,
                                                                 korvi::IndexReader& reader,
                                                                 std::span<const std::string> terms, int fuzziness,
                                                                 bool auto_fuzzy, std::string_view field,
                                                                 double boost, const SearcherOptions& options);

// Each position a list of alternative terms; a position with no term or one
// empty term is a placeholder for any one term.
vesko::Result<std::unique_ptr<PhraseSearcher>> NewMultiPhraseSearcher(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::vector<std::vector<std::string>> terms,
    int fuzziness, bool auto_fuzzy, std::string_view field, double boost, const SearcherOptions& options);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_PHRASE_SEARCHER_H_
