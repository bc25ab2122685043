// A search word that the field's analysis splits ("x-www-form-urlencoded",
// "utf-8", "apt-get", a run of CJK characters) matches where all its pieces
// occur, and best where they stand together: any one piece alone ("form",
// "8", "get") says nothing about the page the word was typed for.
#include <nlohmann/json.hpp>

#include "korvi/analysis/analysis.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/query/term_query.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

// The pieces next to each other in their order weigh this many times more
// than the same pieces anywhere in the field, as the phrase of several
// search words does against the words apart.
constexpr double kAdjacentPiecesBoost = 10;

}  // namespace

wholeWordQuery::wholeWordQuery(std::string word, std::string field, double boost)
    : word_(std::move(word)), field_(std::move(field)), boost_(boost) {}

vesko::Result<std::unique_ptr<korvi::search::Searcher>> wholeWordQuery::Searcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, const q::IndexMapping* mapping,
    const korvi::search::SearcherOptions& options) const {
  const std::string field = q::FieldOrDefault(field_, mapping);
  korvi::analysis::TokenStream tokens;
  if (auto analyzer = q::AnalyzerForQuery("", field, mapping)) tokens = (*analyzer)->Analyze(word_);
  std::vector<std::vector<std::string>> positions;
  if (!tokens.empty()) positions = q::TokenStreamToPhrase(tokens);
  if (positions.size() < 2) {
    // One token (or none, or no analyzer to tell): the field's match query,
    // which also reports a missing analyzer.
    auto match = q::NewMatchQuery(word_);
    match->FieldVal = field_;
    match->SetOperator(q::MatchQueryOperator::kOr);
    match->SetBoost(boost_);
    return match->Searcher(ctx, reader, mapping, options);
  }
  std::vector<q::QueryPtr> pieces;
  pieces.reserve(tokens.size());
  for (korvi::analysis::Token& token : tokens) {
    auto term = std::make_shared<q::TermQuery>(std::move(token.Term));
    term->FieldVal = field;
    term->SetBoost(boost_);
    pieces.push_back(std::move(term));
  }
  auto together = std::make_shared<q::MultiPhraseQuery>(std::move(positions), field);
  together->SetBoost(boost_ * kAdjacentPiecesBoost);
  return q::NewBooleanQuery(std::move(pieces), {std::move(together)}, {})->Searcher(ctx, reader, mapping, options);
}

vesko::Result<std::string> wholeWordQuery::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["whole_word"] = word_;
  j["field"] = field_;
  j["boost"] = boost_;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vesko::server::indexer::querybuilder
