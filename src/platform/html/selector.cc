/*
 * Parses selector text into a tree and tests elements against that tree. Parser is a
 * recursive-descent reader with one moving position: a list holds complex selectors, those hold
 * compounds, compounds hold simple tests, and :not leads back to a list. The matching functions
 * walk the same tree, taking each complex selector from its rightmost compound towards the
 * ancestors. Selector joins the two halves: Parse stores the finished tree behind a shared pointer
 * to const, and Matches only reads it. Matching relies on shapes the parser guarantees, such as at
 * least one compound in every complex selector.
 */
#include "platform/html/selector.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"
#include "platform/html/dom.h"
#include "platform/html/internal.h"

namespace vesko::platform::html {

namespace internal {

enum class AttrOp : std::uint8_t { kExists, kEquals, kPrefix, kSuffix, kContains, kIncludes };

// Declared early because the types form a cycle: a Simple for :not holds Complex values, which
// hold Compounds, which hold Simples. std::vector may be a member while its element type is still
// incomplete.
struct Complex;

// One test on one element. `kind` decides which other fields count: `op`, `name`, `value` and
// `never` for attributes, `value` alone for ids and classes, `a` and `b` for :nth-child, `group`
// for :not.
struct Simple {
  enum class Kind : std::uint8_t { kId, kClass, kAttr, kNot, kFirstChild, kNthChild };
  Kind kind = Kind::kId;
  AttrOp op = AttrOp::kExists;
  // A test that can never hold (an empty "^=" value, a "~=" value with white
  // space); kept so that :not sees it as a plain non-match.
  bool never = false;
  std::string name;   // attribute name in lower case
  std::string value;  // id, class or attribute value
  std::int64_t a = 0, b = 0;
  std::vector<Complex> group;  // the argument of :not
};

// Tests that must all hold for the same element. With no type and no simples it matches every
// element, which is how "*" is stored; the parser refuses empty text, so that form comes only from
// an explicit "*".
struct Compound {
  std::string type;  // lower case; empty for "*" or none
  std::vector<Simple> simples;
};

enum class Combinator : std::uint8_t { kDescendant, kChild };

// compounds[i] and compounds[i + 1] are joined by combinators[i].
struct Complex {
  std::vector<Compound> compounds;
  std::vector<Combinator> combinators;
};

struct SelectorGroup {
  std::vector<Complex> list;
};

}  // namespace internal

namespace {

using internal::AttrOp;
using internal::Combinator;
using internal::Complex;
using internal::Compound;
using internal::SelectorGroup;
using internal::Simple;

// ---- matching ---------------------------------------------------------------

std::optional<std::string_view> AttrIgnoreCase(const Node& e, std::string_view lower_name) {
  for (const Attribute& a : e.attributes()) {
    if (internal::EqualsIgnoreCase(a.name, lower_name)) return a.value;
  }
  return std::nullopt;
}

// Compares whole words, so "btn" is found in "a btn" but not in "btn-big". An empty word is never
// found, since the j > i test skips the empty run left by trailing white space.
bool IncludesWord(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && internal::IsHTMLSpace(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !internal::IsHTMLSpace(list[j])) ++j;
    if (j > i && list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// Declared ahead because :not makes matching mutually recursive: MatchesSimple calls this, which
// comes back to MatchesSimple through MatchFrom and MatchesCompound.
bool MatchesGroup(const std::vector<Complex>& group, const Node& e);

// Position among the element siblings, counted from 1 as :nth-child needs. It is recounted on each
// call by walking back, so the cost grows with the number of siblings before `e`.
std::int64_t ChildIndex(const Node& e) {
  std::int64_t i = 1;
  for (const Node* s = e.prev_element_sibling(); s != nullptr; s = s->prev_element_sibling()) ++i;
  return i;
}

bool MatchesSimple(const Simple& s, const Node& e) {
  if (s.never) return false;
  switch (s.kind) {
    case Simple::Kind::kId: {
      auto id = e.Attr("id");
      return id && *id == s.value;
    }
    case Simple::Kind::kClass: {
      auto cls = e.Attr("class");
      return cls && IncludesWord(*cls, s.value);
    }
    case Simple::Kind::kAttr: {
      auto v = AttrIgnoreCase(e, s.name);
      if (!v) return false;
      switch (s.op) {
        case AttrOp::kExists:
          return true;
        case AttrOp::kEquals:
          return *v == s.value;
        case AttrOp::kPrefix:
          return v->starts_with(s.value);
        case AttrOp::kSuffix:
          return v->ends_with(s.value);
        case AttrOp::kContains:
          return v->find(s.value) != std::string_view::npos;
        case AttrOp::kIncludes:
          return IncludesWord(*v, s.value);
      }
      return false;
    }
    case Simple::Kind::kNot:
      return !MatchesGroup(s.group, e);
    case Simple::Kind::kFirstChild:
      return e.prev_element_sibling() == nullptr;
    case Simple::Kind::kNthChild: {
      const std::int64_t i = ChildIndex(e);
      // Handled apart because the remainder and division below would divide by zero.
      if (s.a == 0) return i == s.b;
      const std::int64_t d = i - s.b;
      // The element matches if i = a*n + b for some n >= 0. For 2n+1 and i = 3, d is 2 and n is 1,
      // a match. For -n+3, i = 2 gives d = -1 and n = 1, a match, while i = 4 gives d = 1 and n =
      // -1, which the sign test rejects.
      return d % s.a == 0 && d / s.a >= 0;
    }
  }
  return false;
}

bool MatchesCompound(const Compound& c, const Node& e) {
  if (!c.type.empty() && !internal::EqualsIgnoreCase(e.tag(), c.type)) return false;
  for (const Simple& s : c.simples) {
    if (!MatchesSimple(s, e)) return false;
  }
  return true;
}

// kFailLocally tells a caller looping over ancestors to try the next one up; kFailCompletely tells
// it to stop.
enum class Outcome { kMatch, kFailLocally, kFailCompletely };

// Matches compounds[0..i] with compounds[i] against `e`, right to left. A
// failure that ran out of ancestors is final: trying an ancestor further up
// for an outer descendant combinator cannot help, which keeps long selectors
// on deep pages from backtracking without end.
Outcome MatchFrom(const Complex& cx, std::size_t i, const Node& e) {
  if (!MatchesCompound(cx.compounds[i], e)) return Outcome::kFailLocally;
  if (i == 0) return Outcome::kMatch;
  const Combinator comb = cx.combinators[i - 1];
  const Node* p = e.parent_element();
  if (comb == Combinator::kChild) {
    if (p == nullptr) return Outcome::kFailCompletely;
    return MatchFrom(cx, i - 1, *p);
  }
  // Tries ancestors from the nearest up. For "div > p b" with b in p in p in div, the inner p
  // fails locally because its parent is no div, so the loop goes on to the outer p and matches
  // there.
  for (; p != nullptr; p = p->parent_element()) {
    const Outcome r = MatchFrom(cx, i - 1, *p);
    // Passes on a match and a final failure alike. Treating the latter as local would keep the
    // result but restart the whole search from every further ancestor.
    if (r != Outcome::kFailLocally) return r;
  }
  return Outcome::kFailCompletely;
}

bool MatchesGroup(const std::vector<Complex>& group, const Node& e) {
  for (const Complex& cx : group) {
    // The size is at least 1, as ParseComplex stores its first compound before it can return; with
    // an empty list the subtraction would wrap around.
    if (MatchFrom(cx, cx.compounds.size() - 1, e) == Outcome::kMatch) return true;
  }
  return false;
}

// ---- parsing ----------------------------------------------------------------

constexpr int kMaxNesting = 32;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as name characters, so multi-byte UTF-8 names pass through byte by
// byte. The cast matters where char is signed and such bytes are negative.
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }

std::string Lower(std::string s) {
  for (char& c : s) c = internal::AsciiLower(c);
  return s;
}

// Used for one parse only: after an error neither `pos_` nor `depth_` is put back in a usable
// state. It holds a view, so the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<SelectorGroup> Run() {
    SelectorGroup g;
    VESKO_ASSIGN_OR_RETURN(g.list, ParseList(false));
    return g;
  }

 private:
  // Reports the current `pos_`, so code that wants the error to point at the start of a construct
  // has to move `pos_` back first.
  std::unexpected<Error> Err(std::string_view detail) const {
    return Fail(fmt::format("invalid selector {}: {} at offset {}", Quote(s_), detail, pos_));
  }
  std::unexpected<Error> Unexpected() const {
    if (AtEnd()) return Err("unexpected end");
    return Err(fmt::format("unexpected character {}", Quote(s_.substr(pos_, 1))));
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives NUL past the end, which no character test here accepts, so callers can look ahead
  // without checking bounds. A NUL inside the text looks the same; AtEnd() tells the two apart.
  char Peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool SkipSpace() {
    const std::size_t start = pos_;
    while (!AtEnd() && internal::IsHTMLSpace(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  // A selector list; inside :not( ... ) it ends before the closing ")".
  Result<std::vector<Complex>> ParseList(bool nested) {
    std::vector<Complex> list;
    for (;;) {
      SkipSpace();
      Complex cx;
      VESKO_ASSIGN_OR_RETURN(cx, ParseComplex());
      list.push_back(std::move(cx));
      SkipSpace();
      if (AtEnd()) {
        if (nested) return Err("missing \")\"");
        return list;
      }
      if (Peek() == ',') {
        ++pos_;
        // Another selector must follow, so "a," fails in ParseCompound with "expected a selector".
        continue;
      }
      // ParseComplex stops at any ")"; only here is it decided whether one may stand there. At the
      // top level it is an unexpected character.
      if (nested && Peek() == ')') return list;
      return Unexpected();
    }
  }

  Result<Complex> ParseComplex() {
    Complex cx;
    Compound first;
    VESKO_ASSIGN_OR_RETURN(first, ParseCompound());
    cx.compounds.push_back(std::move(first));
    for (;;) {
      const bool space = SkipSpace();
      // Comes before the combinator is chosen, so that trailing white space, as in "a , b", is not
      // taken for a descendant combinator.
      if (AtEnd() || Peek() == ',' || Peek() == ')') return cx;
      Combinator comb = Combinator::kDescendant;
      // Tested before `space` counts, so "a > b" and "a>b" both give one child combinator.
      if (Peek() == '>') {
        ++pos_;
        SkipSpace();
        comb = Combinator::kChild;
      } else if (Peek() == '+' || Peek() == '~') {
        return Err(fmt::format("unsupported combinator {}", Quote(s_.substr(pos_, 1))));
      } else if (!space) {
        // Reached when two compounds touch without a separator, as in "[x]b".
        return Unexpected();
      }
      Compound next;
      VESKO_ASSIGN_OR_RETURN(next, ParseCompound());
      cx.combinators.push_back(comb);
      cx.compounds.push_back(std::move(next));
    }
  }

  Result<Compound> ParseCompound() {
    Compound c;
    bool any = false;
    if (Peek() == '*') {
      ++pos_;
      any = true;
    } else if (StartsIdent()) {
      // A type name can only come first; the loop below takes just "#", ".", "[" and ":" parts.
      VESKO_ASSIGN_OR_RETURN(c.type, ParseIdent());
      c.type = Lower(std::move(c.type));
      any = true;
    }
    if (Peek() == '|') return Err("namespace prefixes are not supported");
    for (;;) {
      const char ch = Peek();
      if (AtEnd()) break;
      if (ch == '#') {
        ++pos_;
        Simple s;
        s.kind = Simple::Kind::kId;
        VESKO_ASSIGN_OR_RETURN(s.value, ParseName("an id"));
        c.simples.push_back(std::move(s));
      } else if (ch == '.') {
        ++pos_;
        if (!StartsIdent()) return Err("expected a class name");
        Simple s;
        s.kind = Simple::Kind::kClass;
        VESKO_ASSIGN_OR_RETURN(s.value, ParseIdent());
        c.simples.push_back(std::move(s));
      } else if (ch == '[') {
        Simple s;
        VESKO_ASSIGN_OR_RETURN(s, ParseAttribute());
        c.simples.push_back(std::move(s));
      } else if (ch == ':') {
        Simple s;
        VESKO_ASSIGN_OR_RETURN(s, ParsePseudo());
        c.simples.push_back(std::move(s));
      } else {
        break;
      }
      any = true;
    }
    if (!any) {
      if (AtEnd() || Peek() == ',' || Peek() == ')') return Err("expected a selector");
      return Unexpected();
    }
    return c;
  }

  Result<Simple> ParseAttribute() {
    ++pos_;  // '['
    SkipSpace();
    Simple s;
    s.kind = Simple::Kind::kAttr;
    if (!StartsIdent()) return Err("expected an attribute name");
    VESKO_ASSIGN_OR_RETURN(s.name, ParseIdent());
    s.name = Lower(std::move(s.name));
    SkipSpace();
    // "|=" is let through so that the switch below can reject it with its own message.
    if (Peek() == '|' && Peek(1) != '=') return Err("namespace prefixes are not supported");
    if (Peek() == ']') {
      ++pos_;
      return s;
    }
    switch (Peek()) {
      case '=':
        s.op = AttrOp::kEquals;
        break;
      case '^':
        s.op = AttrOp::kPrefix;
        break;
      case '$':
        s.op = AttrOp::kSuffix;
        break;
      case '*':
        s.op = AttrOp::kContains;
        break;
      case '~':
        s.op = AttrOp::kIncludes;
        break;
      case '|':
        return Err("unsupported attribute operator \"|=\"");
      default:
        return Unexpected();
    }
    // The other operators have two characters: step over the first and insist on "=", which the
    // shared step below then consumes.
    if (s.op != AttrOp::kEquals) {
      ++pos_;
      if (Peek() != '=') return Unexpected();
    }
    ++pos_;
    SkipSpace();
    if (Peek() == '"' || Peek() == '\'') {
      VESKO_ASSIGN_OR_RETURN(s.value, ParseString());
    } else {
      VESKO_ASSIGN_OR_RETURN(s.value, ParseName("an attribute value"));
    }
    SkipSpace();
    if (Peek() != ']') {
      if (AtEnd()) return Err("missing \"]\"");
      if (StartsIdent()) return Err("attribute flags are not supported");
      return Unexpected();
    }
    ++pos_;
    switch (s.op) {
      case AttrOp::kPrefix:
      case AttrOp::kSuffix:
      case AttrOp::kContains:
        // Every string starts with, ends with and contains the empty string, so without this flag
        // "[a^='']" would match any element that has the attribute. "[a='']" is left alone, as it
        // rightly matches an empty value.
        s.never = s.value.empty();
        break;
      case AttrOp::kIncludes:
        s.never = s.value.empty();
        for (char c : s.value) s.never = s.never || internal::IsHTMLSpace(c);
        break;
      default:
        break;
    }
    return s;
  }

  Result<Simple> ParsePseudo() {
    ++pos_;  // ':'
    if (Peek() == ':') return Err("pseudo-elements are not supported");
    const std::size_t start = pos_;
    if (!StartsIdent()) return Err("expected a pseudo-class name");
    std::string name;
    VESKO_ASSIGN_OR_RETURN(name, ParseIdent());
    name = Lower(std::move(name));
    // The "(" must follow the name directly. It is part of what is recognised: "nth-child" without
    // it and "first-child" with it both end as unsupported.
    const bool call = Peek() == '(';
    Simple s;
    if (name == "first-child" && !call) {
      s.kind = Simple::Kind::kFirstChild;
      return s;
    }
    if (name == "nth-child" && call) {
      ++pos_;
      s.kind = Simple::Kind::kNthChild;
      VESKO_RETURN_IF_ERROR(ParseNth(s));
      return s;
    }
    if (name == "not" && call) {
      ++pos_;
      // Allows kMaxNesting levels of :not, which bounds the recursion here and later in
      // MatchesGroup. An error leaves `depth_` raised, which does no harm because it ends the
      // parse.
      if (++depth_ > kMaxNesting) return Err("selector nested too deeply");
      s.kind = Simple::Kind::kNot;
      VESKO_ASSIGN_OR_RETURN(s.group, ParseList(true));
      --depth_;
      // Needs no check: a nested ParseList succeeds only when it stands on ")".
      ++pos_;  // ')'
      return s;
    }
    pos_ = start;
    return Err(fmt::format("unsupported pseudo-class {}", Quote(":" + name + (call ? "()" : ""))));
  }

  // The argument of :nth-child: "odd", "even", "b", "an", "an+b" (signs,
  // white space around the sign of b), up to the closing ")".
  Status ParseNth(Simple& s) {
    SkipSpace();
    const std::size_t arg_start = pos_;
    auto bad = [&]() {
      pos_ = arg_start;
      return Err("invalid :nth-child argument");
    };
    auto number = [&](std::int64_t& v) -> bool {
      if (!IsDigit(Peek())) return false;
      v = 0;
      while (IsDigit(Peek())) {
        v = v * 10 + (Peek() - '0');
        // Checked after every digit, so `v` never passes about ten thousand million and cannot
        // overflow 64 bits.
        if (v > 1'000'000'000) return false;
        ++pos_;
      }
      return true;
    };
    std::string word;
    // Looks ahead without moving `pos_`, taking the whole run of name characters, so "oddly" is
    // not read as "odd" with something left over.
    for (std::size_t i = pos_; i < s_.size() && IsNameChar(s_[i]); ++i) word.push_back(internal::AsciiLower(s_[i]));
    if (word == "odd" || word == "even") {
      pos_ += word.size();
      s.a = 2;
      s.b = word == "odd" ? 1 : 0;
    } else {
      std::int64_t sign = 1;
      if (Peek() == '+' || Peek() == '-') {
        sign = Peek() == '-' ? -1 : 1;
        ++pos_;
      }
      std::int64_t v = 0;
      const bool has_digits = IsDigit(Peek());
      if (has_digits && !number(v)) return bad();
      if (Peek() == 'n' || Peek() == 'N') {
        ++pos_;
        // A bare "n" counts as 1n: "-n+3" gives a = -1 and b = 3, which selects the first three
        // children.
        s.a = sign * (has_digits ? v : 1);
        SkipSpace();
        if (Peek() == '+' || Peek() == '-') {
          const std::int64_t bsign = Peek() == '-' ? -1 : 1;
          ++pos_;
          SkipSpace();
          std::int64_t b = 0;
          if (!number(b)) return bad();
          s.b = bsign * b;
        }
      } else {
        if (!has_digits) return bad();
        s.a = 0;
        s.b = sign * v;
      }
    }
    SkipSpace();
    if (Peek() != ')') {
      if (AtEnd()) return Err("missing \")\"");
      return bad();
    }
    ++pos_;
    return Ok();
  }

  // Tells whether ParseIdent may be called here. A digit, alone or after one "-", does not start
  // an identifier, so ".1a" is refused while "#1a" passes through ParseName.
  bool StartsIdent() const {
    const char c = Peek();
    if (IsNameStart(c)) return true;
    if (c == '\\') return Peek(1) != '\n' && pos_ + 1 < s_.size();
    if (c == '-') {
      const char d = Peek(1);
      return IsNameStart(d) || d == '-' || (d == '\\' && pos_ + 2 < s_.size());
    }
    return false;
  }

  // Reads one escape after the backslash at pos_.
  Status ParseEscape(std::string& out) {
    ++pos_;
    if (AtEnd()) return Err("unexpected end after a backslash");
    if (IsHex(Peek())) {
      std::uint32_t cp = 0;
      // At most six hex digits belong to one escape; a seventh is read as an ordinary character.
      for (int n = 0; n < 6 && IsHex(Peek()); ++n) {
        const char c = Peek();
        cp = cp * 16 + static_cast<std::uint32_t>(IsDigit(c) ? c - '0' : internal::AsciiLower(c) - 'a' + 10);
        ++pos_;
      }
      // NUL is no character a selector can name.
      vesko::AppendUTF8(out, cp == 0 ? vesko::kReplacementChar : cp);
      // One white space after a hex escape ends it and is dropped, with CR LF counting as one. So
      // "\31 23" reads as "123": 0x31 is "1", the space goes, and "23" follows.
      if (Peek() == '\r' && Peek(1) == '\n') {
        pos_ += 2;
      } else if (internal::IsHTMLSpace(Peek())) {
        ++pos_;
      }
      return Ok();
    }
    if (Peek() == '\n' || Peek() == '\r' || Peek() == '\f') return Err("invalid escape");
    // Takes the next byte literally, so ".a\:b" names the class "a:b". For a multi-byte character
    // this is only its first byte; the callers' loops add the rest.
    out.push_back(s_[pos_++]);
    return Ok();
  }

  // Expects StartsIdent() to have held; it does not itself refuse a leading digit or an empty
  // name.
  Result<std::string> ParseIdent() {
    std::string out;
    if (Peek() == '-') {
      out.push_back('-');
      ++pos_;
    }
    return ParseNameChars(std::move(out));
  }

  // A run of name characters (which may start with a digit), as in ids and
  // unquoted attribute values.
  Result<std::string> ParseName(std::string_view what) {
    if (!IsNameChar(Peek()) && Peek() != '\\') return Err(fmt::format("expected {}", what));
    return ParseNameChars({});
  }

  Result<std::string> ParseNameChars(std::string out) {
    for (;;) {
      const char c = Peek();
      if (AtEnd()) break;
      if (c == '\\') {
        VESKO_RETURN_IF_ERROR(ParseEscape(out));
      } else if (IsNameChar(c)) {
        out.push_back(c);
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  Result<std::string> ParseString() {
    const char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (AtEnd()) return Err("unterminated string");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n') return Err("unterminated string");
      if (c == '\\') {
        // A backslash before a line feed continues the string on the next line, and both
        // characters are dropped.
        if (Peek(1) == '\n') {
          pos_ += 2;
          continue;
        }
        VESKO_RETURN_IF_ERROR(ParseEscape(out));
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<Selector> Selector::Parse(std::string_view text) {
  Parser p(text);
  SelectorGroup g;
  VESKO_ASSIGN_OR_RETURN(g, p.Run());
  Selector sel;
  sel.text_ = std::string(text);
  // Copies of a Selector share this one tree, which is const and so never changes after parsing.
  sel.group_ = std::make_shared<const SelectorGroup>(std::move(g));
  return sel;
}

bool Selector::Matches(const Node& node) const {
  // The document node and other non-elements never match, not even "*". The null check covers a
  // Selector that has been moved from.
  if (!node.IsElement() || group_ == nullptr) return false;
  return MatchesGroup(group_->list, node);
}

}  // namespace vesko::platform::html
