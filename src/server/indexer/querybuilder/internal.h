// Package-internal parts of the query language: the expression tree, the
// leaf builders and the two query types of its own. Included by the
// package's sources and tests only.
#ifndef VESKO_SERVER_INDEXER_QUERYBUILDER_INTERNAL_H_
#define VESKO_SERVER_INDEXER_QUERYBUILDER_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/search/query/query.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/searchschema/searchschema.h"

namespace re2 {
class RE2;
}

namespace vesko::server::indexer::querybuilder {

namespace q = korvi::search::query;
using Clock = std::chrono::system_clock;

inline constexpr int kMaxQueryDepth = 128;
inline constexpr std::size_t kMaxURLRegexpBytes = 4096;
inline constexpr int kMatchingTermLimit = 256;

// A QueryError at `tok` whose message is `message` and whose cause is
// `cause` (an error of its own text when absent).
QueryError diagnostic(const Token& tok, std::string message, std::optional<Error> cause = std::nullopt);

enum expressionKind : int {
  exprTerm = 0,
  exprPhrase = 1,
  exprField = 2,
  exprAnd = 3,
  exprOr = 4,
  exprNot = 5,
  exprMatchAll = 6,
  exprMatchNone = 7,
};

struct expression {
  expressionKind kind = exprMatchNone;
  std::string value;
  std::vector<expression> children;
};

QueryResult<expression> parseExpression(const std::vector<Token>& tokens);
expression simplifyExpression(const expression& node, std::string_view field);
std::string embeddingText(const expression& node);

// The compiler.
std::optional<QueryError> validateURLRegexps(const std::vector<Token>& tokens);
q::QueryPtr buildExpression(const expression& node, Clock::time_point now);
q::QueryPtr compileExpression(const expression& node, std::string_view field, Clock::time_point now);
std::optional<std::string> rankingText(const expression& node);
std::optional<std::string> sortDirective(const Token& token);

// Leaf builders.
q::QueryPtr buildValueQuery(std::string_view field, std::string_view value, bool quoted, Clock::time_point now);
q::QueryPtr buildFieldQuery(std::string_view field, std::string_view value);
q::QueryPtr buildQuotedFieldQuery(std::string_view field, std::string_view value);
q::QueryPtr createMatchQuery(std::string_view text, double boost);
q::QueryPtr createMatchPhraseQuery(std::string_view text, double boost);
q::QueryPtr createCombinedMatchQuery(std::string_view text, double boost);
std::string caseInsensitiveWildcardRegexp(std::string_view value);
q::QueryPtr buildLanguageQuery(std::string_view value, const searchschema::FieldDefinition& row);
q::QueryPtr buildNumericRangeQuery(std::string_view value, const searchschema::FieldDefinition& row);

struct timeFilter {
  std::string op;  // "<", "<=", ">" or ">="
  std::int64_t seconds = 0;
};
std::optional<timeFilter> parseRelativeTimeFilter(std::string_view value);
std::optional<timeFilter> parseAbsoluteDateFilter(std::string_view value);
q::QueryPtr buildTimeQuery(std::string_view field, std::string_view value, Clock::time_point now);
q::QueryPtr buildSiteQuery(std::string_view value, const searchschema::FieldDefinition& row);
q::QueryPtr buildPresenceQuery(std::string_view value);
q::QueryPtr buildURLRegexpQuery(std::string_view value, const searchschema::FieldDefinition& row);
std::string normalizeFileURL(std::string_view value);

// The text as code points (invalid bytes become U+FFFD), and back.
std::u32string decodeText(std::string_view text);
std::string encodeText(std::u32string_view text);
// Unicode White_Space.
bool isSpace(char32_t c);

// Regular-expression metacharacters escaped for the engine's regexp query.
std::string escapeRegexp(std::string_view text);
// Unicode simple lower case.
std::string lowerText(std::string_view text);

// The literal text every match of an anchored expression starts with.
std::string anchoredRegexpPrefix(std::string_view expression);

// Addresses matching a regular expression anywhere in them.
class urlRegexpQuery final : public q::Query {
 public:
  urlRegexpQuery(std::string field, std::shared_ptr<const re2::RE2> re, std::string prefix);

  const std::string& field() const { return field_; }
  const std::string& prefix() const { return prefix_; }
  const re2::RE2& re() const { return *re_; }

  vesko::Result<std::unique_ptr<korvi::search::Searcher>> Searcher(
      const korvi::SearchContext* ctx, korvi::IndexReader& reader, const q::IndexMapping* mapping,
      const korvi::search::SearcherOptions& options) const override;

  struct Terms {
    std::vector<std::string> terms;
    bool complete = false;
  };
  vesko::Result<Terms> matchingTerms(const korvi::SearchContext* ctx, korvi::IndexReader& reader) const;

  // {"url_regexp": source, "field": field}
  std::string MarshalJSON() const;

 private:
  std::string field_;
  std::shared_ptr<const re2::RE2> re_;
  std::string prefix_;
};

// The positive clauses of an AND, of which each index requires its own
// choice: a bare word whose title and text analysis in the index gives no
// token (a stop word of the index's language, a lone dash) restricts
// nothing there, while every other clause must match. When every clause is
// such a word, all are required, as in a plain conjunction.
class wordsConjunctionQuery final : public q::Query, public q::MarshalableQuery {
 public:
  struct Clause {
    q::QueryPtr query;
    // The bare word the clause searches; empty for any other clause.
    std::string word;
  };
  explicit wordsConjunctionQuery(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}

  const std::vector<Clause>& clauses() const { return clauses_; }

  vesko::Result<std::unique_ptr<korvi::search::Searcher>> Searcher(
      const korvi::SearchContext* ctx, korvi::IndexReader& reader, const q::IndexMapping* mapping,
      const korvi::search::SearcherOptions& options) const override;

  // {"word_conjuncts": [clauses], "words": [word or null per clause]}
  vesko::Result<std::string> MarshalJSON() const override;

 private:
  std::vector<Clause> clauses_;
};

// Whether the title and text analysis of `mapping` reduces `word` to no
// token at all; false without a mapping or when an analyzer is missing.
bool analysesToNothing(std::string_view word, const q::IndexMapping* mapping);

// A word searched in a field that keeps word positions (titles, text), as
// each index's analysis reads it. A word the analysis keeps as one token is
// the field's match query of any of its terms. A word it splits into
// several (at a hyphen, a dot between digits, a slash; a run of CJK
// characters into bigrams) is still one word to the person who typed it:
// every piece must occur in the field, and the pieces next to each other in
// their order score above the same pieces apart.
class wholeWordQuery final : public q::Query, public q::BoostableQuery, public q::FieldableQuery,
                             public q::MarshalableQuery {
 public:
  wholeWordQuery(std::string word, std::string field, double boost);

  const std::string& word() const { return word_; }

  double Boost() const override { return boost_; }
  void SetBoost(double boost) override { boost_ = boost; }
  std::string Field() const override { return field_; }
  void SetField(std::string field) override { field_ = std::move(field); }

  vesko::Result<std::unique_ptr<korvi::search::Searcher>> Searcher(
      const korvi::SearchContext* ctx, korvi::IndexReader& reader, const q::IndexMapping* mapping,
      const korvi::search::SearcherOptions& options) const override;

  // {"whole_word": word, "field": field, "boost": boost}
  vesko::Result<std::string> MarshalJSON() const override;

 private:
  std::string word_;
  std::string field_;
  double boost_;
};

// Documents whose field holds a non-blank value.
class presenceQuery final : public q::Query {
 public:
  explicit presenceQuery(std::string field) : Field(std::move(field)) {}

  std::string Field;

  vesko::Result<std::unique_ptr<korvi::search::Searcher>> Searcher(
      const korvi::SearchContext* ctx, korvi::IndexReader& reader, const q::IndexMapping* mapping,
      const korvi::search::SearcherOptions& options) const override;

  // {"has": field}
  std::string MarshalJSON() const;
};

}  // namespace vesko::server::indexer::querybuilder

#endif  // VESKO_SERVER_INDEXER_QUERYBUILDER_INTERNAL_H_
