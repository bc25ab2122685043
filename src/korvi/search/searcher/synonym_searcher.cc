/*
 * Turns a term into a searcher, widened by synonyms when the request's context lists some.
 * NewTermOrSynonymSearcher asks SynonymsOf first: a non-empty list leads to NewSynonymSearcher,
 * which opens one term searcher per word and joins them in a disjunction, and otherwise a single
 * term searcher is built.
 */
#include "korvi/search/searcher/synonym_searcher.h"

#include <utility>
#include <vector>

#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::searcher {
namespace {

// Opens the postings of one word and hands the reader over to a term searcher. The two scoring
// flags are off when the options ask for no scores, while term vectors follow their own option, so
// locations can be had without scoring.
vesko::Result<std::unique_ptr<Searcher>> Member(const korvi::SearchContext* context, korvi::IndexReader& reader,
                                                std::string_view term, std::string_view field, double boost,
                                                const SearcherOptions& options) {
  const bool with_scores = !options.ScoreNone();
  VESKO_ASSIGN_OR_RETURN(
      std::unique_ptr<korvi::TermFieldReader> tfr,
      reader.TermFieldReader(context, term, field, with_scores, with_scores, options.IncludeTermVectors));
  VESKO_ASSIGN_OR_RETURN(auto s, NewTermSearcherFromReader(context, reader, std::move(tfr), term, field, boost,
                                                           options));
  return std::unique_ptr<Searcher>(std::move(s));
}

}  // namespace

vesko::Result<std::unique_ptr<Searcher>> NewSynonymSearcher(const korvi::SearchContext* context,
                                                            korvi::IndexReader& reader, std::string_view term,
                                                            std::span<const std::string> synonyms,
                                                            std::string_view field, double boost,
                                                            const SearcherOptions& options) {
  std::vector<std::unique_ptr<Searcher>> members;
  members.reserve(synonyms.size() + 1);
  // On failure the members opened so far are closed before the error is returned, since no
  // disjunction owns them yet. If the third word fails, the first two are closed here.
  auto add = [&](std::string_view t, double b) -> vesko::Status {
    auto s = Member(context, reader, t, field, b, options);
    if (!s) {
      CloseAll(members);
      return std::unexpected(std::move(s).error());
    }
    members.push_back(std::move(*s));
    return vesko::Ok();
  };
  // The term goes in first and the first failure ends the build. With boost 2 the term gets 2 and
  // each synonym 1. Words are not compared, so a synonym listed twice becomes two members.
  VESKO_RETURN_IF_ERROR(add(term, boost));
  for (const std::string& syn : synonyms) VESKO_RETURN_IF_ERROR(add(syn, boost * 0.5));
  // The clause limit names no field here: the members are one term and its
  // synonyms rather than an expansion over a field.
  return NewDisjunctionSearcher(context, reader, std::move(members), 0, options, true);
}

// The result points into the context's map, so it holds only while that map lives unchanged. Both
// lookups use find and add no entries.
const std::vector<std::string>* SynonymsOf(const korvi::SearchContext* context, std::string_view field,
                                           std::string_view term) {
  if (context == nullptr || !context->field_term_synonym_map) return nullptr;
  auto fit = context->field_term_synonym_map->find(std::string(field));
  if (fit == context->field_term_synonym_map->end()) return nullptr;
  auto tit = fit->second.find(std::string(term));
  // An entry with an empty list counts as no entry, which spares the caller a disjunction of one
  // member.
  if (tit == fit->second.end() || tit->second.empty()) return nullptr;
  return &tit->second;
}

vesko::Result<std::unique_ptr<Searcher>> NewTermOrSynonymSearcher(const korvi::SearchContext* context,
                                                                  korvi::IndexReader& reader, std::string_view term,
                                                                  std::string_view field, double boost,
                                                                  const SearcherOptions& options, bool bytes) {
  if (const auto* syn = SynonymsOf(context, field, term)) {
    return NewSynonymSearcher(context, reader, term, *syn, field, boost, options);
  }
  // `bytes` only picks how the plain searcher is built. Both calls yield the concrete searcher
  // type, so the result is unwrapped and wrapped again as a Searcher.
  auto s = bytes ? NewTermSearcherBytes(context, reader, term, field, boost, options)
                 : NewTermSearcher(context, reader, term, field, boost, options);
  if (!s) return std::unexpected(std::move(s).error());
  return std::unique_ptr<Searcher>(std::move(*s));
}

}  // namespace korvi::search::searcher
