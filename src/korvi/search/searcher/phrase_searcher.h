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
  vesko::Status Close() override { return must_->Close(); }
  std::uint64_t Count() const override { return must_->Count(); }
  int DocumentMatchPoolSize() const override { return must_->DocumentMatchPoolSize() + 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { must_->SetQueryNorm(norm); }
  std::size_t Size() const override;
  double Weight() const override { return must_->Weight(); }

 private:
  vesko::Status AdvanceNextMust(SearchContext& ctx);
  vesko::Status Init(SearchContext& ctx);
  DocumentMatch* CheckCurrMustMatch();
  void CheckCurrMustMatchField(std::string_view field, const TermLocationMap& tlm,
                               std::vector<FieldTermLocation>& out);
  template <typename Fn>
  void ForEachLocation(const TermLocationMap& tlm, const std::string& term, Fn&& fn);
  void FindPhrasePaths(std::uint64_t prev_pos, const ArrayPositions* ap, std::size_t phrase_idx,
                       const TermLocationMap& tlm, int remaining_slop);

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
  FieldTermLocationMap locations_;
  bool initialized_ = false;
  std::shared_ptr<Alternatives> alternatives_;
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
