/*
 * Turns typed search text into a query and, separately, splits sort directives off such text. The
 * build path has a fixed order, and each step runs only if the one before succeeded: tokenize,
 * check the budget, check URL regexps, parse, simplify, compile. Compilation walks the expression
 * tree recursively, handing the current field and one fixed time down to the leaves; ranking
 * clauses are added last, to the finished query. The sort splitter shares the tokenizer with that
 * path and reports no errors itself, handing back text for a build instead.
 */
#include <re2/re2.h>

#include <fmt/format.h>

#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/regexp_query.h"
#include "server/indexer/querybuilder/budget.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

// The boost of the root page of a site whose host name starts with the one
// search word.
constexpr double kSiteRootBoost = 100;
// The boost of the phrase-and-all-words match of several search words.
constexpr double kWordsBoost = 2;

std::u32string_view Trim(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Reports the first bad url_re value, or nullopt if there is none. The error points at the value,
// or at the field token when no value follows: position 8 for `url_re:""` but 1 for `url_re:`.
std::optional<QueryError> validateURLRegexps(const std::vector<Token>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].Type != TokenField || tokens[i].Value != "url_re") continue;
    const Token* at = &tokens[i];
    std::string_view expr;
    if (i + 1 < tokens.size() && (tokens[i + 1].Type == TokenWord || tokens[i + 1].Type == TokenQuoted)) {
      at = &tokens[i + 1];
      expr = at->Value;
    }
    if (expr.empty()) {
      return diagnostic(*at, fmt::format("{}: expression is empty", ErrInvalidURLRegexp.text()),
                        Error::WithCause(fmt::format("{}: expression is empty", ErrInvalidURLRegexp.text()),
                                         ErrInvalidURLRegexp));
    }
    // The length is in bytes and is checked before RE2 gets the expression, so an overlong one is
    // never compiled.
    if (expr.size() > kMaxURLRegexpBytes) {
      const std::string msg = fmt::format("{}: expression exceeds {} bytes", ErrInvalidURLRegexp.text(), kMaxURLRegexpBytes);
      return diagnostic(*at, msg, Error::WithCause(msg, ErrInvalidURLRegexp));
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(expr, opts);
    if (!re.ok()) {
      const std::string msg = fmt::format("{}: {}", ErrInvalidURLRegexp.text(), re.error());
      return diagnostic(*at, msg, Error::WithCause(msg, ErrInvalidURLRegexp));
    }
  }
  return std::nullopt;
}

// Joins words and phrases with single spaces. One negation, alternative or field in the tree makes
// the whole result nullopt, so `guitar tabs` gives that same text while `guitar -tabs` gets no
// ranking clause.
std::optional<std::string> rankingText(const expression& node) {
  switch (node.kind) {
    case exprTerm:
    case exprPhrase:
      return node.value;
    case exprAnd: {
      std::string out;
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        auto part = rankingText(node.children[i]);
        if (!part) return std::nullopt;
        if (i > 0) out.push_back(' ');
        out += *part;
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

q::QueryPtr compileExpression(const expression& node, std::string_view field, Clock::time_point now) {
  switch (node.kind) {
    case exprField:
      return compileExpression(node.children.front(), node.value, now);
    case exprAnd: {
      std::vector<q::QueryPtr> must, must_not;
      std::vector<wordsConjunctionQuery::Clause> clauses;
      bool bare_words = false;
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        // Skipped children never reach `must`, so the size check below counts distinct clauses.
        if (repeatsEarlierChild(node.children, i)) continue;
        const expression& c = node.children[i];
        if (c.kind == exprNot) {
          must_not.push_back(compileExpression(c.children.front(), field, now));
        } else {
          must.push_back(compileExpression(c, field, now));
          // A bare word searches analysed titles and text; each index
          // decides whether its analysis leaves anything of it.
          const bool bare = field.empty() && c.kind == exprTerm && c.value.find('*') == std::string::npos;
          clauses.push_back({must.back(), bare ? c.value : std::string()});
          bare_words = bare_words || bare;
        }
      }
      // A lone positive clause is required whatever it is.
      if (bare_words && must.size() > 1) must = {std::make_shared<wordsConjunctionQuery>(std::move(clauses))};
      return q::NewBooleanQuery(std::move(must), {}, std::move(must_not));
    }
    case exprOr: {
      std::vector<q::QueryPtr> parts;
      parts.reserve(node.children.size());
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (!repeatsEarlierChild(node.children, i)) parts.push_back(compileExpression(node.children[i], field, now));
      }
      return q::NewDisjunctionQuery(std::move(parts));
    }
    case exprNot:
      return q::NewBooleanQuery({}, {}, {compileExpression(node.children.front(), field, now)});
    case exprMatchAll:
      return q::NewMatchAllQuery();
    case exprMatchNone:
      return q::NewMatchNoneQuery();
    case exprTerm:
    case exprPhrase:
      return buildValueQuery(field, node.value, node.kind == exprPhrase, now);
  }
  return q::NewMatchNoneQuery();
}

q::QueryPtr buildExpression(const expression& parsed, Clock::time_point now) {
  const expression node = simplifyExpression(parsed, "");
  q::QueryPtr compiled = compileExpression(node, "", now);
  if (dynamic_cast<const q::MatchAllQuery*>(compiled.get()) != nullptr ||
      dynamic_cast<const q::MatchNoneQuery*>(compiled.get()) != nullptr) {
    return compiled;
  }
  auto boolean = std::dynamic_pointer_cast<q::BooleanQuery>(compiled);
  // A disjunction or a single filter has no place for should clauses, so it becomes the one must
  // clause of a new boolean query.
  if (boolean == nullptr) boolean = q::NewBooleanQuery({compiled}, {}, {});
  if (auto text = rankingText(node)) {
    if (node.kind == exprTerm) {
      auto root = q::NewRegexpQuery("https?://(www\\.)?" + escapeRegexp(lowerText(*text)) + "[^/]*/");
      root->FieldVal = "url";
      root->SetBoost(kSiteRootBoost);
      boolean->AddShould({root});
    } else if (node.kind == exprAnd && phraseWithinBudget(*text)) {
      boolean->AddShould({createCombinedMatchQuery(*text, kWordsBoost)});
    }
  }
  return boolean;
}

QueryResult<q::QueryPtr> BuildValidatedAt(std::string_view text, Clock::time_point now) {
  auto tokens = Tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  // The budget comes first, so regexps are compiled only for token lists that pass it.
  if (auto err = checkQueryBudget(*tokens)) return std::unexpected(*std::move(err));
  if (auto err = validateURLRegexps(*tokens)) return std::unexpected(*std::move(err));
  auto parsed = parseExpression(*tokens);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return buildExpression(*parsed, now);
}

QueryResult<q::QueryPtr> BuildValidated(std::string_view text) { return BuildValidatedAt(text, Clock::now()); }

// Nullopt means the token is no directive; an empty string means the default order, so callers
// must test the optional and not the string. A bare `sort:` picks the default row, while an
// unknown value such as `sort:bogus` stays ordinary text.
std::optional<std::string> sortDirective(const Token& token) {
  constexpr std::string_view kPrefix = "sort:";
  if (token.Type != TokenWord || !std::string_view(token.Value).starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(token.Value).substr(kPrefix.size());
  for (const searchschema::SortDefinition& row : searchschema::SortTable()) {
    if (rest.empty() ? row.Default : row.Value == rest) {
      if (row.Default) return std::string();
      return row.Value;
    }
  }
  return std::nullopt;
}

SearchText ParseSearch(std::string_view text) {
  SearchText out;
  auto tokens = Tokenize(text);
  if (!tokens) {
    out.Query = std::string(text);
    return out;
  }
  // Token offsets count code points, so the text is cut in decoded form: in `é sort:date` the
  // directive starts at 2, although é takes two bytes.
  const std::u32string input = decodeText(text);
  std::u32string blanked = input;
  // These views point into `input`, which is why the blanks are written to a separate copy.
  std::vector<std::u32string_view> kept;
  const std::u32string_view whole(input);
  int depth = 0;
  int last_end = 0;
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const Token& tok = (*tokens)[i];
    if (tok.Type == TokenLParen) ++depth;
    if (tok.Type == TokenRParen) --depth;
    // Inside parentheses a directive is plain text. An unmatched closing one makes the depth
    // negative, which rules out later directives too.
    if (depth != 0) continue;
    // In `-sort:date` and `title:sort:date` the word is an operand; removing it would leave the
    // operator with nothing to act on.
    if (i > 0 && ((*tokens)[i - 1].Type == TokenNot || (*tokens)[i - 1].Type == TokenField)) continue;
    auto sort = sortDirective(tok);
    if (!sort) continue;
    auto part = Trim(whole.substr(last_end, tok.start - last_end));
    if (!part.empty()) kept.push_back(part);
    // In `foo sort:date bar` the directive spans 4 to 13, so nine spaces replace it and `bar`
    // keeps its position for error reports.
    for (int k = tok.start; k < tok.end; ++k) blanked[k] = U' ';
    // A later directive overwrites an earlier one: `sort:date sort:-visits` sorts by `-visits`.
    out.Sort = *std::move(sort);
    out.Found = true;
    out.DirectiveStarts.push_back(tok.start);
    last_end = tok.end;
  }
  if (!out.Found) {
    out.Query = std::string(text);
    return out;
  }
  auto rest = Trim(whole.substr(last_end));
  if (!rest.empty()) kept.push_back(rest);
  std::u32string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back(U' ');
    joined += kept[i];
  }
  // Directives alone leave no text, so both results become `*` instead of an empty string.
  if (Trim(joined).empty()) {
    out.Query = "*";
    out.Blanked = "*";
  } else {
    out.Query = encodeText(joined);
    out.Blanked = encodeText(blanked);
  }
  return out;
}

}  // namespace vesko::server::indexer::querybuilder
