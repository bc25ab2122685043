// The AND of search words as each language index reads it: a word that the
// index's analysis drops (a stop word, a lone punctuation mark) cannot be
// found in its titles and text, so requiring it would leave only pages whose
// address happens to contain the letters.
#include <nlohmann/json.hpp>

#include "korvi/analysis/analysis.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/json/query_json.h"
#include "korvi/search/query/match_query.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {

bool analysesToNothing(std::string_view word, const q::IndexMapping* mapping) {
  if (mapping == nullptr) return false;
  for (const searchschema::FieldDefinition& row : searchschema::FieldTable()) {
    if (!row.DefaultSearch) continue;
    auto analyzer = q::AnalyzerForQuery("", row.IndexField, mapping);
    if (!analyzer) return false;
    if (!(*analyzer)->Analyze(word).empty()) return false;
  }
  return true;
}

vesko::Result<std::unique_ptr<korvi::search::Searcher>> wordsConjunctionQuery::Searcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, const q::IndexMapping* mapping,
    const korvi::search::SearcherOptions& options) const {
  std::vector<q::QueryPtr> kept;
  kept.reserve(clauses_.size());
  for (const Clause& c : clauses_) {
    if (!c.word.empty() && analysesToNothing(c.word, mapping)) continue;
    kept.push_back(c.query);
  }
  if (kept.empty()) {
    // Only such words: the query means them, wherever they are found.
    for (const Clause& c : clauses_) kept.push_back(c.query);
  }
  q::ConjunctionQuery conjunction(std::move(kept));
  return conjunction.Searcher(ctx, reader, mapping, options);
}

vesko::Result<std::string> wordsConjunctionQuery::MarshalJSON() const {
  nlohmann::ordered_json clauses = nlohmann::ordered_json::array();
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (const Clause& c : clauses_) {
    VESKO_ASSIGN_OR_RETURN(std::string child, q::MarshalQuery(*c.query));
    clauses.push_back(nlohmann::ordered_json::parse(child));
    if (c.word.empty()) {
      words.push_back(nullptr);
    } else {
      words.push_back(c.word);
    }
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["word_conjuncts"] = std::move(clauses);
  j["words"] = std::move(words);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vesko::server::indexer::querybuilder
