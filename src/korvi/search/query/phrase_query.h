// Queries for terms at consecutive positions of a field: one term per
// position (PhraseQuery) or alternatives per position (MultiPhraseQuery).
// The field is used as stored, also when empty.
#ifndef KORVI_SEARCH_QUERY_PHRASE_QUERY_H_
#define KORVI_SEARCH_QUERY_PHRASE_QUERY_H_

#include <memory>
#include <string>
#include <vector>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

// Must stay final: SurelyMatchesNothing recognizes query kinds by exact type, and its cast helper
// refuses to compile for a class that could be derived from.
class PhraseQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  PhraseQuery() = default;
  PhraseQuery(std::vector<std::string> terms, std::string field)
      : Terms(std::move(terms)), FieldVal(std::move(field)) {}

  // The index is the position in the phrase, so order matters and a repeated word takes a place of
  // its own. SurelyMatchesNothing treats each entry as a position with one alternative and skips
  // an empty string as a placeholder.
  std::vector<std::string> Terms;
  std::string FieldVal;
  query::Boost BoostVal;
  // Above 0, SurelyMatchesNothing no longer rules the phrase out by its terms, since a word
  // missing from the dictionary may still match a near spelling.
  int Fuzziness = 0;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  void SetFuzziness(int f) { Fuzziness = f; }
  // Leaves Fuzziness untouched: after SetAutoFuzziness(true) it can still be 0, so code asking
  // whether the phrase is fuzzy has to test both.
  void SetAutoFuzziness(bool on) { auto_fuzzy_ = on; }
  bool AutoFuzziness() const { return auto_fuzzy_; }
  // "phrase query must contain at least one term" without terms.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

 private:
  bool auto_fuzzy_ = false;
};

// Also final for the exact-type test in SurelyMatchesNothing. It shares no base with PhraseQuery
// beyond the query interfaces, so code handling phrases must ask for each kind separately.
class MultiPhraseQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  MultiPhraseQuery() = default;
  // Takes both arguments by value and moves them in, so a caller passing temporaries avoids
  // copying the nested vectors.
  MultiPhraseQuery(std::vector<std::vector<std::string>> terms, std::string field)
      : Terms(std::move(terms)), FieldVal(std::move(field)) {}

  // An empty position is a gap that any term fills.
  std::vector<std::vector<std::string>> Terms;
  std::string FieldVal;
  query::Boost BoostVal;
  int Fuzziness = 0;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  void SetFuzziness(int f) { Fuzziness = f; }
  void SetAutoFuzziness(bool on) { auto_fuzzy_ = on; }
  bool AutoFuzziness() const { return auto_fuzzy_; }
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

 private:
  // Passed to the searcher factory beside Fuzziness, not merged into it.
  bool auto_fuzzy_ = false;
};

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_PHRASE_QUERY_H_
