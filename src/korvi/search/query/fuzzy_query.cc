/*
 * Turns a fuzzy query into a searcher and converts it to and from JSON. The automatic flag takes
 * precedence over the numeric distance both when searching and when writing. Reading fills a
 * separate query object that replaces this one only after every key was accepted, so a failed
 * parse leaves the query as it was.
 */
#include "korvi/search/query/fuzzy_query.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "korvi/search/searcher/expansion_searcher.h"

namespace korvi::search::query {

std::shared_ptr<FuzzyQuery> NewFuzzyQuery(std::string term) {
  auto q = std::make_shared<FuzzyQuery>();
  q->Term = std::move(term);
  // A default-constructed query has distance 0, which matches just the term itself.
  q->Fuzziness = 1;
  return q;
}

vesko::Result<std::unique_ptr<search::Searcher>> FuzzyQuery::Searcher(const korvi::SearchContext* ctx,
                                                                      korvi::IndexReader& reader,
                                                                      const IndexMapping* mapping,
                                                                      const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  if (auto_fuzzy_) {
    return searcher::NewAutoFuzzySearcher(ctx, reader, Term, Prefix, field, BoostVal.Value(), options);
  }
  return searcher::NewFuzzySearcher(ctx, reader, Term, Prefix, Fuzziness, field, BoostVal.Value(), options);
}

std::string FuzzyQuery::MarshalJSON() const {
  nlohmann::ordered_json j;
  // The ordered JSON type keeps insertion order, so these statements fix the order of the keys in
  // the output.
  j["term"] = Term;
  j["prefix_length"] = Prefix;
  if (auto_fuzzy_) {
    j["fuzziness"] = "auto";
  } else {
    j["fuzziness"] = Fuzziness;
  }
  if (!FieldVal.empty()) j["field"] = FieldVal;
  // An unset boost is left out, though Value() would read as 1.0, so reading the text back leaves
  // it unset.
  if (BoostVal.IsSet()) j["boost"] = BoostVal.Value();
  // Writes compact text and replaces invalid UTF-8 in the term or field; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

vesko::Result<int> IntOf(const nlohmann::json& v, std::string_view key) {
  if (!v.is_number()) return vesko::Fail(fmt::format("fuzzy query: {} must be a number", key));
  const double d = v.get<double>();
  // The range is tested on the double, since casting a value that int can't hold is undefined
  // behaviour.
  if (!std::isfinite(d) || d > std::numeric_limits<int>::max() || d < std::numeric_limits<int>::min()) {
    return vesko::Fail(fmt::format("fuzzy query: {} out of range", key));
  }
  // Cuts toward zero: 1.9 becomes 1 and -1.9 becomes -1.
  return static_cast<int>(d);
}

}  // namespace

vesko::Status FuzzyQuery::UnmarshalJSON(std::string_view text) {
  auto parsed = vesko::ParseJson(text);
  if (!parsed) return vesko::Fail("fuzzy query: invalid JSON");
  const nlohmann::json j = *std::move(parsed);
  if (!j.is_object()) return vesko::Fail("fuzzy query: must be a JSON object");
  FuzzyQuery q;
  // Only the distance settings survive from this query. Reading {"term":"abc"} keeps a distance of
  // 1 but resets prefix, field and boost to their defaults.
  q.Fuzziness = Fuzziness;
  q.auto_fuzzy_ = auto_fuzzy_;
  // Keys that match no branch are ignored.
  for (const auto& [key, v] : j.items()) {
    if (key == "term") {
      if (!v.is_string()) return vesko::Fail("fuzzy query: term must be a string");
      q.Term = v.get<std::string>();
    } else if (key == "prefix_length") {
      VESKO_ASSIGN_OR_RETURN(q.Prefix, IntOf(v, key));
    } else if (key == "fuzziness") {
      if (v.is_number()) {
        VESKO_ASSIGN_OR_RETURN(q.Fuzziness, IntOf(v, key));
      } else if (v.is_string() && v.get<std::string>() == "auto") {
        q.auto_fuzzy_ = true;
      }
    } else if (key == "field") {
      if (!v.is_string()) return vesko::Fail("fuzzy query: field must be a string");
      q.FieldVal = v.get<std::string>();
    } else if (key == "boost") {
      if (!v.is_number()) return vesko::Fail("fuzzy query: boost must be a number");
      q.BoostVal = query::Boost(v.get<double>());
    }
  }
  *this = std::move(q);
  return vesko::Ok();
}

}  // namespace korvi::search::query
