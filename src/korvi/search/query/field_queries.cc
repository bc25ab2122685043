/*
 * Builds the searchers for id, boolean-field, custom filter and custom score queries. The first
 * two delegate straight to a doc-id or term searcher. The custom ones open the child query's
 * searcher, resolve the requested fields into names, a doc-value reader and types, and then wrap
 * all of it with the callback in one searcher. The child moves into that wrapper only at the last
 * step, so a failure while opening doc values can still close it.
 */
#include "korvi/search/query/field_queries.h"

#include <utility>

#include "korvi/mapping/mapping.h"
#include "korvi/search/searcher/docid_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::query {
namespace {

using SearcherPtr = std::unique_ptr<search::Searcher>;

// What a custom searcher needs to show doc values to its callback. Both members stay empty when
// the query asks for no fields; `types` can also be empty beside an open reader, when there is no
// mapping or no name has a type.
struct DocValueSetup {
  std::unique_ptr<korvi::DocValueReader> reader;
  std::optional<searcher::FieldTypes> types;
};

// Opens the doc-value reader of the callback's fields (none without fields).
// On an error the child searcher is closed.
vesko::Result<DocValueSetup> OpenDocValues(const std::vector<std::string>& fields, korvi::IndexReader& reader,
                                           const IndexMapping* mapping, SearcherPtr& child) {
  DocValueSetup rv;
  if (fields.empty()) return rv;
  // Names are expanded first because the reader and the type lookup both work on real field names,
  // not on "*".
  auto names = ExpandFieldWildcard(fields, reader);
  // The child arrives by reference and still belongs to the caller, but the caller returns at once
  // on this error, so the child is closed here. The result of Close is dropped to keep the first
  // error.
  if (!names) {
    (void)child->Close();
    return std::unexpected(std::move(names).error());
  }
  auto dv = reader.DocValueReader(*names);
  if (!dv) {
    (void)child->Close();
    return std::unexpected(std::move(dv).error());
  }
  rv.reader = std::move(*dv);
  rv.types = ResolveFieldTypes(*names, mapping);
  return rv;
}

}  // namespace

vesko::Result<std::unique_ptr<search::Searcher>> DocIDQuery::Searcher(const korvi::SearchContext* ctx,
                                                                      korvi::IndexReader& reader,
                                                                      const IndexMapping* /*mapping*/,
                                                                      const SearcherOptions& options) const {
  return searcher::NewDocIDSearcher(ctx, reader, IDs, Boost(), options);
}

vesko::Result<std::unique_ptr<search::Searcher>> BoolFieldQuery::Searcher(const korvi::SearchContext* ctx,
                                                                          korvi::IndexReader& reader,
                                                                          const IndexMapping* mapping,
                                                                          const SearcherOptions& options) const {
  // Runs as a plain term search, so a document that has no term in the field matches neither true
  // nor false. For example, true on "done" looks up "T" in "done".
  return searcher::NewTermSearcher(ctx, reader, Bool ? "T" : "F", FieldOrDefault(FieldVal, mapping), Boost(),
                                   options);
}

vesko::Result<std::unique_ptr<search::Searcher>> CustomFilterQuery::Searcher(const korvi::SearchContext* ctx,
                                                                             korvi::IndexReader& reader,
                                                                             const IndexMapping* mapping,
                                                                             const SearcherOptions& options) const {
  // Both checks come before the child is opened, so these failures have nothing to close.
  if (query_ == nullptr) return vesko::Fail("custom filter query must have a query");
  if (!filter_) return vesko::Fail("custom filter query must have a filter callback");
  VESKO_ASSIGN_OR_RETURN(SearcherPtr child, query_->Searcher(ctx, reader, mapping, options));
  VESKO_ASSIGN_OR_RETURN(DocValueSetup dv, OpenDocValues(fields_, reader, mapping, child));
  // The callback is not moved out, since the method is const and the same query may build further
  // searchers. The index reader goes in as a plain pointer, without ownership.
  return std::make_unique<searcher::CustomFilterSearcher>(ctx, std::move(child), filter_, std::move(dv.reader),
                                                          &reader, std::move(dv.types));
}

vesko::Status CustomScoreQuery::Validate() const {
  if (Query == nullptr) return vesko::Fail("custom score query must have a query");
  if (!score_func_) return vesko::Fail("custom score query must have a score callback");
  // The child is checked last, so a missing callback is reported ahead of any fault inside the
  // child.
  return ValidateIfValidatable(*Query);
}

vesko::Result<std::unique_ptr<search::Searcher>> CustomScoreQuery::Searcher(const korvi::SearchContext* ctx,
                                                                            korvi::IndexReader& reader,
                                                                            const IndexMapping* mapping,
                                                                            const SearcherOptions& options) const {
  // Repeats the checks of Validate, as nothing forces a caller to validate before asking for a
  // searcher. The child itself is not validated here.
  if (Query == nullptr) return vesko::Fail("custom score query must have a query");
  if (!score_func_) return vesko::Fail("custom score query must have a score callback");
  VESKO_ASSIGN_OR_RETURN(SearcherPtr child, Query->Searcher(ctx, reader, mapping, options));
  VESKO_ASSIGN_OR_RETURN(DocValueSetup dv, OpenDocValues(Fields, reader, mapping, child));
  return std::make_unique<searcher::CustomScoreSearcher>(ctx, std::move(child), score_func_, std::move(dv.reader),
                                                         &reader, std::move(dv.types), options.Explain);
}

std::shared_ptr<DocIDQuery> NewDocIDQuery(std::vector<std::string> ids) {
  return std::make_shared<DocIDQuery>(std::move(ids));
}

std::shared_ptr<CustomFilterQuery> NewCustomFilterQueryWithFilter(QueryPtr query, std::vector<std::string> fields,
                                                                  searcher::CustomFilterFunc filter) {
  return std::make_shared<CustomFilterQuery>(std::move(query), std::move(fields), std::move(filter));
}

std::shared_ptr<CustomScoreQuery> NewCustomScoreQueryWithScorer(QueryPtr query, std::vector<std::string> fields,
                                                                searcher::CustomScoreFunc score) {
  return std::make_shared<CustomScoreQuery>(std::move(query), std::move(fields), std::move(score));
}

vesko::Result<std::vector<std::string>> ExpandFieldWildcard(const std::vector<std::string>& names,
                                                           korvi::IndexReader& reader) {
  bool wildcard = false;
  // Only a name equal to "*" counts: "ti*" is taken as an ordinary field name.
  for (const auto& n : names) wildcard = wildcard || n == "*";
  // Plain names are returned without asking the index, so a name it does not hold passes through
  // unchanged.
  if (!wildcard) return names;
  VESKO_ASSIGN_OR_RETURN(std::vector<std::string> all, reader.Fields());
  std::vector<std::string> rv;
  rv.reserve(all.size());
  for (auto& f : all) {
    if (f != "_all" && f != "_id") rv.push_back(std::move(f));
  }
  return rv;
}

std::optional<searcher::FieldTypes> ResolveFieldTypes(const std::vector<std::string>& names,
                                                      const IndexMapping* mapping) {
  if (mapping == nullptr || names.empty()) return std::nullopt;
  searcher::FieldTypes rv;
  for (const auto& n : names) {
    // Looked up per name, so {"when", "unknown"} with only "when" mapped as a date gives the
    // single entry "when" to "datetime".
    std::string type = mapping->FieldMappingForPath(n).Type;
    if (!type.empty()) rv.emplace(n, std::move(type));
  }
  // An empty map is turned into no value, so callers have one form to test for "no types known".
  if (rv.empty()) return std::nullopt;
  return rv;
}

}  // namespace korvi::search::query
