/*
 * Searches a wildcard pattern by rewriting it as a regular expression and handing that to the
 * regexp searcher.
 */
#include "korvi/search/query/wildcard_query.h"

#include "korvi/search/searcher/expansion_searcher.h"

namespace korvi::search::query {

std::string WildcardToRegexp(std::string_view wildcard) {
  std::string out;
  // No input character adds more than one extra byte, so the 8 spare bytes cover eight stars or
  // escapes; beyond that the string simply grows.
  out.reserve(wildcard.size() + 8);
  for (const char c : wildcard) {
    switch (c) {
      case '*':
        out += ".*";
        break;
      case '?':
        out += '.';
        break;
      case '+': case '(': case ')': case '^': case '$': case '.': case '{': case '}':
      case '[': case ']': case '|': case '\\':
        // These characters have a meaning in regular expressions and are escaped to match
        // themselves: "f?o.b*" becomes "f.o\.b.*". The backslash is among them, so a backslash
        // before a star does not protect the star.
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

vesko::Result<std::unique_ptr<search::Searcher>> WildcardQuery::Searcher(const korvi::SearchContext* ctx,
                                                                         korvi::IndexReader& reader,
                                                                         const IndexMapping* mapping,
                                                                         const SearcherOptions& options) const {
  return searcher::NewRegexpStringSearcher(ctx, reader, WildcardToRegexp(Wildcard),
                                           FieldOrDefault(FieldVal, mapping), Boost(), options);
}

std::shared_ptr<WildcardQuery> NewWildcardQuery(std::string wildcard) {
  return std::make_shared<WildcardQuery>(std::move(wildcard));
}

}  // namespace korvi::search::query
