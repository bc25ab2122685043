// What one query may cost. Every word of a query becomes several engine
// queries (a bare word also becomes patterns over domains and addresses),
// so a query of tens of kilobytes could hold the search workers and
// gigabytes for seconds. The budget is checked on the tokens, before any
// pattern or engine query is built, and a query over it is refused with a
// QueryError that names the limit. Every limit is far above what a person
// types or pastes: a pasted paragraph of a few hundred words searches.
#ifndef VESKO_SERVER_INDEXER_QUERYBUILDER_BUDGET_H_
#define VESKO_SERVER_INDEXER_QUERYBUILDER_BUDGET_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "server/indexer/querybuilder/querybuilder.h"

namespace vesko::server::indexer::querybuilder {

// Words, phrases and field values of one query.
inline constexpr std::size_t kMaxQueryTerms = 256;
// Words over all of them (a word is a run of letters and digits; each
// ideograph counts as one).
inline constexpr std::size_t kMaxQueryWords = 1024;
// Words of one quoted phrase: each is a position the phrase search checks.
inline constexpr std::size_t kMaxPhraseWords = 512;
// Times one word may stand in a quoted phrase. Every position is checked in
// every document that holds all the phrase's distinct words, and a phrase
// of a few common words repeated is held by nearly every document; prose
// repeats even its commonest words far less within a paragraph.
inline constexpr std::size_t kMaxPhraseRepeats = 16;
// OR and | operators, and NOT and - operators: each operand of a
// disjunction (a negation too is searched as one) is merged document by
// document, so these cost the most per term.
inline constexpr std::size_t kMaxQueryOrs = 128;
inline constexpr std::size_t kMaxQueryNegations = 64;
// Characters of one word or field value. Far longer than any address a
// browser keeps, and well within the longest term the index holds.
inline constexpr std::size_t kMaxWordChars = 2048;
// Characters of a word with a * or ? of its own, which becomes a pattern
// wherever it is searched.
inline constexpr std::size_t kMaxWildcardChars = 256;
// Characters of the words of one query that become patterns over domains
// and addresses, together: the unquoted words without a field, and field
// values with a *. Each is matched against every address and domain term
// of every index, so the query's whole pattern work is bounded here, not
// only each word's; a pasted paragraph of a few hundred words stays well
// within it.
inline constexpr std::size_t kMaxPatternChars = 4096;
// Of those, the characters of words beyond plain ASCII: their patterns are
// compiled into automata (a plain word is found by a scan of the terms),
// which costs some half a millisecond of CPU a character. A pasted
// paragraph of a few hundred words of any script stays within it.
inline constexpr std::size_t kMaxCompiledPatternChars = 2048;
// sort: directives of one search text.
inline constexpr std::size_t kMaxSortDirectives = 16;
// Characters of a history filter (a substring of addresses and titles).
inline constexpr std::size_t kMaxFilterChars = kMaxWordChars;

// A query well beyond what a person types: more than kCostlyPatternChars
// characters of words that become patterns, more than kCostlyTerms terms,
// or a url_re: expression. Such a query searches within a smaller share of
// the turns the search bound admits, so that a flood of them leaves turns
// to ordinary searches.
inline constexpr std::size_t kCostlyPatternChars = 256;
inline constexpr std::size_t kCostlyTerms = 64;
bool IsCostlyQuery(std::string_view text);

// The first limit the tokens exceed, as a QueryError at the token that
// crosses it.
std::optional<QueryError> checkQueryBudget(const std::vector<Token>& tokens);

// The words of a text, as the budget counts them.
std::size_t countWords(std::string_view text);

struct expression;

// Whether children[i] of an AND or OR repeats an earlier child. A repeated
// operand matches nothing more and would only be searched again, once per
// copy over every document that holds it: the compiler leaves it out.
bool repeatsEarlierChild(const std::vector<expression>& children, std::size_t i);

// Whether `text` searched as one phrase stays within the budget of a quoted
// phrase: the ranking boost of several words is such a phrase.
bool phraseWithinBudget(std::string_view text);

// The sort directives of a search text beyond kMaxSortDirectives, as a
// QueryError at the first one past the limit.
std::optional<QueryError> CheckSortDirectives(const SearchText& parsed);

// A history filter longer than kMaxFilterChars, refused before any pattern
// is built from it.
std::optional<Error> CheckHistoryFilter(std::string_view filter);

}  // namespace vesko::server::indexer::querybuilder

#endif  // VESKO_SERVER_INDEXER_QUERYBUILDER_BUDGET_H_
