/*
 * Parses query text by recursive descent with one token of lookahead and collects the clauses in a
 * boolean query. Each clause is an optional sign, a body and an optional boost; FieldBody takes
 * over after a field's colon, and the builder methods turn token texts into query objects. A
 * method that returns false has stored a failure, and its caller must return at once. Finish then
 * gives either that failure or the finished query.
 */
#include "korvi/search/query/string/parser.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/quote.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/date_range_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/string/lexer.h"
#include "korvi/search/query/wildcard_query.h"

namespace korvi::search::query::querystring {
namespace {

enum class Occurrence { kShould, kMust, kMustNot };

enum class RangeOp { kGreater, kGreaterEqual, kLess, kLessEqual };

// A failure that ends the parse; the text is the whole error message.
struct Failure {
  std::string message;
};

// Good for one parse, since Finish moves the query or the message out. The text must outlive the
// parser because the lexer only views it.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text), query_(NewBooleanQueryForQueryString({}, {}, {})) {}

  vesko::Result<QueryPtr> Parse() {
    if (!Peek()) return Finish();
    // Reached by text without tokens, such as a few spaces. Wholly empty text is answered earlier,
    // by ParseQuerySyntax.
    if (la_ == kEndOfInput) {
      SyntaxError();
      return Finish();
    }
    for (;;) {
      // Clauses need no separator token: "foo bar" gives two should clauses.
      if (!ParseClause()) return Finish();
      if (!Peek()) return Finish();
      if (la_ == kEndOfInput) break;
    }
    return Finish();
  }

 private:
  // Reads the lookahead token unless one is held.
  bool Peek() {
    // kEndOfInput is 0 and so counts as held; only -1 means that a token must be read.
    if (la_ >= 0) return true;
    la_ = lex_.Lex(la_text_);
    // The lexer reports a failure as kEndOfInput, so without this check an open quote would pass
    // for the end of the query.
    if (lex_.failed()) return Fail("parse error: " + lex_.error());
    return true;
  }

  // Drops the lookahead token, handing its text to the caller.
  std::string Take() {
    la_ = -1;
    return std::move(la_text_);
  }

  bool Fail(std::string message) {
    // The first failure wins, so a later one cannot hide the original cause.
    if (!failure_) failure_ = Failure{std::move(message)};
    la_ = -1;
    return false;
  }
  bool SyntaxError() { return Fail("syntax error"); }
  bool ActionError(std::string message) { return Fail("parse error: " + message); }

  vesko::Result<QueryPtr> Finish() {
    la_ = -1;
    if (failure_) return vesko::Fail(std::move(failure_->message));
    return QueryPtr(std::move(query_));
  }

  bool ParseClause() {
    Occurrence occ = Occurrence::kShould;
    if (la_ == tPLUS) {
      occ = Occurrence::kMust;
      Take();
    } else if (la_ == tMINUS) {
      // A minus here is the must-not sign: "-5" excludes 5, whereas in "a:-5" it belongs to the
      // number.
      occ = Occurrence::kMustNot;
      Take();
    }
    if (!Peek()) return false;
    QueryPtr body;
    switch (la_) {
      case tSTRING: {
        std::string word = Take();
        if (!Peek()) return false;
        // The token after a word decides its role: '~' makes it fuzzy, ':' makes it a field name,
        // and otherwise it is the term itself.
        if (la_ == tTILDE) {
          std::string tilde = Take();
          if (!FuzzyMatch(std::move(word), std::move(tilde), {}, body)) return false;
        } else if (la_ == tCOLON) {
          Take();
          if (!FieldBody(std::move(word), body)) return false;
        } else if (!WordQuery(std::move(word), {}, body)) {
          return false;
        }
        break;
      }
      case tNUMBER: {
        std::string number = Take();
        // A number is not taken as a field name. In "5:x" the colon is left over and the next
        // clause rejects it as a syntax error.
        if (!NumberQuery(std::move(number), {}, false, body)) return false;
        break;
      }
      case tPHRASE: {
        std::string phrase = Take();
        if (!Peek()) return false;
        // A quoted phrase may name a field, which allows names with spaces.
        if (la_ == tCOLON) {
          Take();
          if (!FieldBody(std::move(phrase), body)) return false;
        } else {
          body = NewMatchPhraseQuery(std::move(phrase));
        }
        break;
      }
      default:
        return SyntaxError();
    }
    // If this is no boost, the token stays held and opens the next clause.
    if (!Peek()) return false;
    if (la_ == tBOOST) {
      const std::string text = Take();
      auto boost = ParseQueryNumber(text);
      if (!boost) return ActionError(fmt::format("invalid boost value: {}", boost.error().text()));
      // A body type without the boost interface is left as it is, though the number has already
      // been checked.
      if (auto* b = dynamic_cast<BoostableQuery*>(body.get())) b->SetBoost(*boost);
    }
    switch (occ) {
      case Occurrence::kShould: query_->AddShould({std::move(body)}); break;
      case Occurrence::kMust: query_->AddMust({std::move(body)}); break;
      case Occurrence::kMustNot: query_->AddMustNot({std::move(body)}); break;
    }
    return true;
  }

  // After "field:".
  bool FieldBody(std::string field, QueryPtr& body) {
    if (!Peek()) return false;
    switch (la_) {
      case tSTRING: {
        std::string word = Take();
        if (!Peek()) return false;
        if (la_ == tTILDE) {
          std::string tilde = Take();
          return FuzzyMatch(std::move(word), std::move(tilde), std::move(field), body);
        }
        return WordQuery(std::move(word), std::move(field), body);
      }
      case tNUMBER:
      case tMINUS: {
        std::string number;
        if (!SignedNumber(number)) return false;
        return NumberQuery(std::move(number), std::move(field), true, body);
      }
      case tPHRASE: {
        auto q = NewMatchPhraseQuery(Take());
        q->SetField(std::move(field));
        body = std::move(q);
        return true;
      }
      case tGREATER:
      case tLESS: {
        // Must be read before Take, which resets la_.
        const bool greater = la_ == tGREATER;
        Take();
        if (!Peek()) return false;
        bool inclusive = false;
        if (la_ == tEQUAL) {
          inclusive = true;
          Take();
          if (!Peek()) return false;
        }
        const RangeOp op = greater ? (inclusive ? RangeOp::kGreaterEqual : RangeOp::kGreater)
                                   : (inclusive ? RangeOp::kLessEqual : RangeOp::kLess);
        // The bound's token kind picks the range type: a quoted text is a date, a number is
        // numeric, and a bare word is a syntax error.
        if (la_ == tPHRASE) return DateRange(op, Take(), std::move(field), body);
        if (la_ == tNUMBER || la_ == tMINUS) {
          std::string number;
          if (!SignedNumber(number)) return false;
          return NumericRange(op, number, std::move(field), body);
        }
        return SyntaxError();
      }
      default:
        return SyntaxError();
    }
  }

  // tNUMBER, or tMINUS tNUMBER as "-" and the number's text.
  bool SignedNumber(std::string& out) {
    if (la_ == tNUMBER) {
      out = Take();
      return true;
    }
    Take();  // the minus
    if (!Peek()) return false;
    // Only one minus is accepted, so "a:--5" fails here.
    if (la_ != tNUMBER) return SyntaxError();
    out = "-" + Take();
    return true;
  }

  bool WordQuery(std::string word, std::string field, QueryPtr& body) {
    std::shared_ptr<FieldableQuery> q;
    QueryPtr as_query;
    if (!word.empty() && word.front() == '/' && word.back() == '/') {
      // In a lone "/" the same character is both first and last, and size() - 2 would wrap around.
      if (word.size() < 2) return ActionError("regular expression \"/\" has no pattern between its slashes");
      auto r = NewRegexpQuery(word.substr(1, word.size() - 2));
      // Both pointers share one object: q sets the field through its interface, and as_query
      // becomes the body.
      q = r;
      as_query = std::move(r);
    } else if (word.find_first_of("*?") != std::string::npos) {
      auto w = NewWildcardQuery(std::move(word));
      q = w;
      as_query = std::move(w);
    } else {
      auto m = NewMatchQuery(std::move(word));
      q = m;
      as_query = std::move(m);
    }
    if (!field.empty()) q->SetField(std::move(field));
    body = std::move(as_query);
    return true;
  }

  bool FuzzyMatch(std::string word, std::string tilde, std::string field, QueryPtr& body) {
    auto v = ParseQueryNumber(tilde);
    if (!v) return ActionError(fmt::format("invalid fuzziness value: {}", v.error().text()));
    // The fraction is dropped toward zero, so "foo~2.9" has fuzziness 2. Truncating first also
    // lets 2147483647.5 pass the range check.
    const double t = std::trunc(*v);
    // Edit distances are small; anything beyond an int is refused rather
    // than converted out of range.
    if (t < -2147483648.0 || t > 2147483647.0) {
      return ActionError(fmt::format("invalid fuzziness value: value out of range: {}", vesko::Quote(tilde)));
    }
    auto m = NewMatchQuery(std::move(word));
    m->SetFuzziness(static_cast<int>(t));
    if (!field.empty()) m->SetField(std::move(field));
    body = std::move(m);
    return true;
  }

  bool NumberQuery(std::string text, std::string field, bool with_field, QueryPtr& body) {
    // Must come before the text is moved into the match query.
    auto v = ParseQueryNumber(text);
    if (!v) return ActionError(fmt::format("error parsing number: {}", v.error().text()));
    auto match = NewMatchQuery(std::move(text));
    // For "5" this is the range from 5 to 5 with both ends included, so the disjunction covers the
    // text "5" and the numeric value 5.
    auto range = NewNumericRangeInclusiveQuery(*v, *v, true, true);
    if (with_field) {
      // Copied here and moved on the next line; the reverse order would hand over a moved-from
      // name.
      match->SetField(field);
      range->SetField(std::move(field));
    }
    auto dis = NewDisjunctionQuery({std::move(match), std::move(range)});
    dis->set_query_string_mode(true);
    body = std::move(dis);
    return true;
  }

  bool NumericRange(RangeOp op, const std::string& text, std::string field, QueryPtr& body) {
    auto v = ParseQueryNumber(text);
    if (!v) return ActionError(fmt::format("error parsing number: {}", v.error().text()));
    // Only the bound named by the operator is set: "a:>=5" sets Min to 5, inclusive, and leaves
    // Max as constructed.
    auto q = std::make_shared<NumericRangeQuery>();
    switch (op) {
      case RangeOp::kGreater: q->Min = *v, q->InclusiveMin = false; break;
      case RangeOp::kGreaterEqual: q->Min = *v, q->InclusiveMin = true; break;
      case RangeOp::kLess: q->Max = *v, q->InclusiveMax = false; break;
      case RangeOp::kLessEqual: q->Max = *v, q->InclusiveMax = true; break;
    }
    q->SetField(std::move(field));
    body = std::move(q);
    return true;
  }

  bool DateRange(RangeOp op, const std::string& text, std::string field, QueryPtr& body) {
    auto t = QueryTimeFromString(text);
    // The text must be a time that QueryTimeFromString accepts; otherwise the whole parse fails.
    if (!t) return ActionError(fmt::format("invalid time: {}", t.error().text()));
    auto q = std::make_shared<DateRangeQuery>();
    switch (op) {
      case RangeOp::kGreater: q->Start.time = *t, q->InclusiveStart = false; break;
      case RangeOp::kGreaterEqual: q->Start.time = *t, q->InclusiveStart = true; break;
      case RangeOp::kLess: q->End.time = *t, q->InclusiveEnd = false; break;
      case RangeOp::kLessEqual: q->End.time = *t, q->InclusiveEnd = true; break;
    }
    q->SetField(std::move(field));
    body = std::move(q);
    return true;
  }

  QueryStringLex lex_;
  int la_ = -1;  // the lookahead token's kind, -1 when none is held
  std::string la_text_;
  std::optional<Failure> failure_;
  std::shared_ptr<BooleanQuery> query_;
};

}  // namespace

// Accepts a whole text in plain or exponent form and returns only finite values. The lexer's
// non-ASCII digits are refused here as an invalid number.
vesko::Result<double> ParseQueryNumber(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so one is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes "inf" and "nan" too; only plain decimal forms are wanted.
  const bool plain = !digits.empty() && digits.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  double v = 0;
  const auto [end, ec] =
      plain ? std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general)
            : std::from_chars_result{digits.data(), std::errc::invalid_argument};
  if (ec == std::errc::result_out_of_range) {
    // An underflow reads as the nearest tiny value (or zero); only overflow
    // is out of range.
    const std::string copy(digits);
    // from_chars leaves v unset when out of range, so strtod tells the two cases apart: "1e-400"
    // gives a finite value, "1e400" infinity. It needs the terminated copy.
    const double u = std::strtod(copy.c_str(), nullptr);
    if (std::isfinite(u)) return u;
    return vesko::Fail(fmt::format("value out of range: {}", vesko::Quote(text)));
  }
  // The end check refuses leftovers, as in "1.2.3", and the last test refuses "+-5", which would
  // otherwise read as -5 once its plus is gone. An empty text fails on ec before digits[0] is
  // read.
  if (ec != std::errc() || end != digits.data() + digits.size() || (digits.size() < text.size() && digits[0] == '-')) {
    return vesko::Fail(fmt::format("invalid number: {}", vesko::Quote(text)));
  }
  if (!std::isfinite(v)) return vesko::Fail(fmt::format("value out of range: {}", vesko::Quote(text)));
  return v;
}

vesko::Result<QueryPtr> ParseQuerySyntax(std::string_view text) {
  // Empty text is a valid query that matches nothing, not an error.
  if (text.empty()) return QueryPtr(NewMatchNoneQuery());
  return Parser(text).Parse();
}

}  // namespace korvi::search::query::querystring
