/*
 * Measures search text and refuses what costs too much: the tokens of a query, its sort directives
 * and a history filter. checkQueryBudget walks the tokens once with running totals and stops at
 * the first limit crossed, while IsCostlyQuery tokenizes the raw text itself and only tells costly
 * from ordinary. Both take a word's length from countChars and its pattern role from
 * becomesPattern, so a change to either moves both verdicts. Words are split by forEachWord alone,
 * which keeps the word totals and the repeat check in agreement.
 */
#include "server/indexer/querybuilder/budget.h"

#include <unicode/uchar.h>

#include <unordered_map>

#include <fmt/format.h>

#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

// Skips UTF-8 continuation bytes (10xxxxxx) instead of decoding: the two bytes D0 B6 of one
// Cyrillic letter count as 1.
std::size_t countChars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

QueryError overBudget(const Token& tok, std::string message) { return diagnostic(tok, std::move(message)); }

// Calls `word` with each word of `text` in lower case.
template <class Fn>
void forEachWord(std::string_view text, Fn&& word) {
  std::u32string current;
  // The callback gets the buffer by reference and it is cleared right after, so a callback that
  // keeps the word must copy it.
  auto flush = [&] {
    if (!current.empty()) word(current);
    current.clear();
  };
  for (char32_t c : decodeText(text)) {
    const auto u = static_cast<UChar32>(c);
    // An ideograph ends the word before it and is a word itself: two ideographs followed by "abc"
    // give three words.
    if (u_hasBinaryProperty(u, UCHAR_IDEOGRAPHIC)) {
      flush();
      current.push_back(c);
      flush();
    } else if (u_isalnum(u)) {
      current.push_back(static_cast<char32_t>(u_tolower(u)));
    } else {
      flush();
    }
  }
  // Text that ends in a letter or digit still has its last word in the buffer.
  flush();
}

// Whether some word stands in `phrase` more than kMaxPhraseRepeats times.
bool phraseRepeatsTooOften(std::string_view phrase) {
  std::unordered_map<std::u32string, std::size_t> seen;
  bool over = false;
  // Words arrive in lower case, so "Tea tea" nine times is 18 of one word and the 17th sets the
  // flag; after that the map is left alone.
  forEachWord(phrase, [&](const std::u32string& w) { over = over || ++seen[w] > kMaxPhraseRepeats; });
  return over;
}

// Whether tokens[i], a word, is searched as a pattern over domains and
// addresses: a word without a field, or a field value with a *.
bool becomesPattern(const std::vector<Token>& tokens, std::size_t i) {
  const bool field_value = i > 0 && tokens[i - 1].Type == TokenField;
  return !field_value || tokens[i].Value.find('*') != std::string::npos;
}

bool urlRegexpValue(const std::vector<Token>& tokens, std::size_t i) {
  return i > 0 && tokens[i - 1].Type == TokenField && tokens[i - 1].Value == "url_re";
}

}  // namespace

bool IsCostlyQuery(std::string_view text) {
  auto tokens = Tokenize(text);
  if (!tokens) return false;
  std::size_t terms = 0, pattern_chars = 0;
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const Token& tok = (*tokens)[i];
    if (tok.Type != TokenWord && tok.Type != TokenQuoted) continue;
    // The limit itself is still ordinary: 64 terms pass and the 65th makes the query costly.
    if (urlRegexpValue(*tokens, i) || ++terms > kCostlyTerms) return true;
    if (tok.Type == TokenWord && becomesPattern(*tokens, i)) pattern_chars += countChars(tok.Value);
    if (pattern_chars > kCostlyPatternChars) return true;
  }
  return false;
}

std::size_t countWords(std::string_view text) {
  std::size_t words = 0;
  forEachWord(text, [&](const std::u32string&) { ++words; });
  return words;
}

namespace {

bool sameExpression(const expression& a, const expression& b) {
  if (a.kind != b.kind || a.value != b.value || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    // Children are compared in order, so groups with the same operands in another order count as
    // different.
    if (!sameExpression(a.children[i], b.children[i])) return false;
  }
  return true;
}

}  // namespace

bool repeatsEarlierChild(const std::vector<expression>& children, std::size_t i) {
  // Looks only backwards, so the first copy stays: for tea, cup, tea the answer is true only at
  // index 2.
  for (std::size_t k = 0; k < i; ++k) {
    if (sameExpression(children[k], children[i])) return true;
  }
  return false;
}

bool phraseWithinBudget(std::string_view text) {
  return countWords(text) <= kMaxPhraseWords && !phraseRepeatsTooOften(text);
}

std::optional<QueryError> checkQueryBudget(const std::vector<Token>& tokens) {
  std::size_t terms = 0, words = 0, ors = 0, negations = 0, pattern_chars = 0, compiled_chars = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& tok = tokens[i];
    if (tok.Type == TokenOr && ++ors > kMaxQueryOrs) {
      return overBudget(tok, fmt::format("query has more than {} OR operators", kMaxQueryOrs));
    }
    if (tok.Type == TokenNot && ++negations > kMaxQueryNegations) {
      return overBudget(tok, fmt::format("query has more than {} negations", kMaxQueryNegations));
    }
    if (tok.Type != TokenWord && tok.Type != TokenQuoted) continue;
    if (++terms > kMaxQueryTerms) return overBudget(tok, fmt::format("query has more than {} terms", kMaxQueryTerms));
    // A url_re: expression has a byte limit of its own.
    const bool url_regexp = urlRegexpValue(tokens, i);
    if (tok.Type == TokenWord && !url_regexp) {
      const std::size_t chars = countChars(tok.Value);
      if (chars > kMaxWordChars) {
        return overBudget(tok, fmt::format("search word has more than {} characters", kMaxWordChars));
      }
      if (chars > kMaxWildcardChars && tok.Value.find_first_of("*?") != std::string::npos) {
        return overBudget(tok, fmt::format("wildcard term has more than {} characters", kMaxWildcardChars));
      }
      if (becomesPattern(tokens, i)) {
        pattern_chars += chars;
        // The byte length differs from the character count only if some character takes several
        // bytes. Then the whole word counts: three ASCII letters and a Cyrillic one add 4.
        if (chars != tok.Value.size()) compiled_chars += chars;
      }
      // The sum runs over the whole query: two words of 2048 characters reach 4096 and pass, and a
      // "z" after them is refused, with the error placed at the "z".
      if (pattern_chars > kMaxPatternChars) {
        return overBudget(tok, fmt::format("query has more than {} characters of unquoted words", kMaxPatternChars));
      }
      if (compiled_chars > kMaxCompiledPatternChars) {
        return overBudget(tok, fmt::format("query has more than {} characters of unquoted words beyond ASCII",
                                           kMaxCompiledPatternChars));
      }
    }
    // Punctuation holds no word, so a lone * adds a term but no words.
    const std::size_t n = countWords(tok.Value);
    if (tok.Type == TokenQuoted && n > kMaxPhraseWords) {
      return overBudget(tok, fmt::format("quoted phrase has more than {} words", kMaxPhraseWords));
    }
    // A phrase of 16 words or fewer cannot hold one word 17 times, so the map is built only for
    // longer ones.
    if (tok.Type == TokenQuoted && n > kMaxPhraseRepeats && phraseRepeatsTooOften(tok.Value)) {
      return overBudget(tok, fmt::format("a word stands more than {} times in a quoted phrase", kMaxPhraseRepeats));
    }
    words += n;
    if (words > kMaxQueryWords) return overBudget(tok, fmt::format("query has more than {} words", kMaxQueryWords));
  }
  return std::nullopt;
}

std::optional<QueryError> CheckSortDirectives(const SearchText& parsed) {
  if (parsed.DirectiveStarts.size() <= kMaxSortDirectives) return std::nullopt;
  // The size test above makes this index valid; being zero-based, it is the 17th directive.
  const int at = parsed.DirectiveStarts[kMaxSortDirectives];
  return diagnostic(Token{TokenWord, "", at, at},
                    fmt::format("query has more than {} sort directives", kMaxSortDirectives));
}

std::optional<Error> CheckHistoryFilter(std::string_view filter) {
  if (countChars(filter) <= kMaxFilterChars) return std::nullopt;
  const std::string message = fmt::format("filter has more than {} characters", kMaxFilterChars);
  return Error::WithSentinel(message, ErrInvalidQuery, Error(message));
}

}  // namespace vesko::server::indexer::querybuilder
