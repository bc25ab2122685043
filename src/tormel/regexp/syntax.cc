/*
 * Turns pattern text into the syntax tree that the automaton compiler reads, by recursive descent
 * over a single cursor. Alternations are made of concatenations, concatenations of items, and a
 * group recurses into a new alternation; a repetition operator wraps the item read just before it.
 * The flags in force are shared state that groups change and restore, and each new node takes a
 * copy. Character classes are gathered as code point ranges, widened by case folding, then negated
 * if asked, and at the end sorted and merged. The folding data comes from ICU and is built once,
 * on first use.
 */
#include "tormel/regexp/syntax.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>

#include "base/utf8.h"

namespace tormel::regexp {
namespace {

using NodeP = std::unique_ptr<Node>;
using RangeList = std::vector<std::pair<char32_t, char32_t>>;

// The range code computes `hi + 1` for this value too; 0x110000 fits in char32_t, so nothing wraps
// and the result simply lies past the last character.
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// `where` is the piece of the pattern to blame, quoted in backquotes after the reason. The text is
// copied into the message, so the error does not depend on the pattern staying alive.
vesko::Error SyntaxError(std::string_view what, std::string_view where) {
  return vesko::Error(fmt::format("error parsing regexp: {}: `{}`", what, where));
}

// Simple case-folding orbits: characters grouped by their simple case fold.
struct FoldTable {
  // Index into `orbits`. A character missing here has no case mates.
  std::unordered_map<char32_t, std::uint32_t> orbit_of;
  std::vector<std::vector<char32_t>> orbits;  // each ascending
  std::vector<char32_t> members;              // every character of any orbit, ascending

  // Groups characters by what they fold to, then adds the target itself. 'K' and U+212A both fold
  // to 'k', which gives the orbit 4B, 6B, 212A. Characters that fold to themselves and are the
  // target of no other are left out.
  FoldTable() {
    std::unordered_map<char32_t, std::vector<char32_t>> by_fold;
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      // Steps over the surrogates D800 to DFFF, which are not characters.
      if (c == 0xD800) c = 0xE000;
      const auto f = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
      if (f != c) by_fold[f].push_back(c);
    }
    for (auto& [f, list] : by_fold) {
      // The target folds to itself, so the first pass did not record it.
      list.push_back(f);
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      const auto idx = static_cast<std::uint32_t>(orbits.size());
      for (char32_t c : list) {
        orbit_of[c] = idx;
        members.push_back(c);
      }
      // The move comes last because the loop above still reads the list, and `idx` was taken from
      // the size before this push.
      orbits.push_back(std::move(list));
    }
    // The hash map hands out orbits in no particular order, while AddFolds does a binary search
    // over this list.
    std::sort(members.begin(), members.end());
  }
};

// The first call visits the whole code point range, so it costs far more than later ones.
// Initialization of a function-local static is thread-safe, and the table is never freed, which
// keeps it usable while other statics are destroyed.
const FoldTable& Folds() {
  static const FoldTable* table = new FoldTable();
  return *table;
}

bool HasFold(char32_t c) { return Folds().orbit_of.contains(c); }

// Leaves the ranges ascending, disjoint and with a gap between neighbours: a-c, g-g and b-f become
// a-g.
void SortAndMerge(RangeList* r) {
  std::sort(r->begin(), r->end());
  RangeList out;
  for (const auto& [lo, hi] : *r) {
    // The `+ 1` also joins ranges that merely touch, such as a-c and d-f.
    if (!out.empty() && lo <= out.back().second + 1) {
      // A range may lie inside the one before it: after a-z, b-c must not pull the end back to c.
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  *r = std::move(out);
}

// Replaces the set with its complement in 0 to 10FFFF: '0'-'9' becomes 0-2F and 3A-10FFFF. An
// empty list becomes the full range and the full range an empty list. Surrogates count as ordinary
// values here and are not cut out. The walk relies on the merged order set up first.
void Negate(RangeList* r) {
  SortAndMerge(r);
  RangeList out;
  // The lowest code point not yet covered or emitted.
  char32_t next = 0;
  for (const auto& [lo, hi] : *r) {
    // Also keeps `lo - 1` from wrapping when a range starts at 0.
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  *r = std::move(out);
}

// Adds the case-folding mates of every character in the ranges.
void AddFolds(RangeList* r) {
  const auto& members = Folds().members;
  // The size is fixed before anything is appended. One pass over the original ranges is enough,
  // because a whole orbit is added at once.
  const std::size_t n = r->size();
  for (std::size_t i = 0; i < n; ++i) {
    // Copied by value, since emplace_back below may reallocate the vector and leave references
    // dangling.
    const auto [lo, hi] = (*r)[i];
    // Visits just the characters in the range that have case mates. The additions are unsorted and
    // may repeat what is there; Negate and ClassNode merge them later.
    for (auto it = std::lower_bound(members.begin(), members.end(), lo); it != members.end() && *it <= hi; ++it) {
      for (char32_t m : Folds().orbits[Folds().orbit_of.at(*it)]) r->emplace_back(m, m);
    }
  }
}

struct NamedClass {
  std::string_view name;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// All ASCII. The ranges need not be in order, as with '_' in "word", because the lists are merged
// before they reach a node.
const std::vector<NamedClass>& PosixClasses() {
  static const auto* v = new std::vector<NamedClass>{
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  return *v;
}

// Expects the lower-case letter; anything but 'd' and 's' is taken as 'w'. Unlike [[:space:]],
// which runs from tab to carriage return, \s leaves out the vertical tab.
RangeList PerlClass(char c) {
  switch (c) {
    case 'd':
      return {{'0', '9'}};
    case 's':
      return {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
    default:  // 'w'
      return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  }
}

// A Unicode general category (one or two letters), script, or "Any".
bool UnicodeClass(const std::string& name, RangeList* out) {
  if (name == "Any") {
    out->emplace_back(0, kMaxCodePoint);
    return true;
  }
  icu::UnicodeSet set;
  UErrorCode st = U_ZERO_ERROR;
  // The length alone decides the kind: "Lu" is looked up as a general category, "Greek" as a
  // script.
  if (name.size() <= 2) {
    set.applyPropertyAlias(icu::UnicodeString("gc"), icu::UnicodeString::fromUTF8(name), st);
  } else {
    const int32_t v = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
    if (v == UCHAR_INVALID_CODE) return false;
    set.applyIntPropertyValue(UCHAR_SCRIPT, v, st);
  }
  // A category name that ICU does not know ends here, and the caller reports it as an invalid
  // range.
  if (U_FAILURE(st)) return false;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out->emplace_back(static_cast<char32_t>(set.getRangeStart(i)), static_cast<char32_t>(set.getRangeEnd(i)));
  }
  return true;
}

// Used both for group names and for escapes, where a backslash before a word character without a
// special meaning is an error.
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Whether nested repetitions stay within kMaxRepeat copies in total.
bool RepeatIsValid(const Node& n, int budget) {
  // The budget is divided on the way down. With 1000 to start from, (a{10}){100} leaves 1000 / 100
  // = 10 for the inner count and passes, while (a{11}){100} fails. Neighbours each get the full
  // remainder, so the bound holds per line of nesting.
  if (n.op == Op::kRepeat) {
    int m = n.max;
    // Zero copies are made of whatever is inside, so its counts do not matter.
    if (m == 0) return true;
    // An open upper end, as in {2,}, is counted by its minimum.
    if (m < 0) m = n.min;
    if (m > budget) return false;
    if (m > 0) budget /= m;
  }
  for (const auto& s : n.sub) {
    if (!RepeatIsValid(*s, budget)) return false;
  }
  return true;
}

// Serves for one pattern. The parsing methods start at the cursor and on success leave it just
// past what they read; after an error the parse is abandoned, so the cursor need not be put back.
class Parser {
 public:
  Parser(std::string_view whole, std::uint16_t flags) : whole_(whole), flags_(flags) {}

  vesko::Result<NodeP> Run() {
    // In literal mode no character is special, and the whole pattern becomes one node.
    if (flags_ & kLiteral) {
      auto n = Make(Op::kLiteral);
      while (!AtEnd()) {
        VESKO_ASSIGN_OR_RETURN(char32_t c, NextRune());
        n->runes.push_back(c);
      }
      return n;
    }
    VESKO_ASSIGN_OR_RETURN(NodeP root, ParseAlternation(0));
    // The alternation stops at the end or at a ')' that no group claimed, as in "a)b", so leftover
    // text can mean nothing else.
    if (!AtEnd()) return vesko::Fail(SyntaxError("unexpected )", whole_));
    return root;
  }

 private:
  bool AtEnd() const { return pos_ >= whole_.size(); }
  // Past the end this gives '\0', which a pattern may also contain. Where the two must be told
  // apart, AtEnd or Has is asked as well.
  char Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < whole_.size() ? whole_[pos_ + ahead] : '\0';
  }
  bool Has(std::size_t ahead) const { return pos_ + ahead < whole_.size(); }

  // Takes the flags in force at this moment, so the order of Make and a flag change matters. Nodes
  // that repeat nothing carry them as well.
  NodeP Make(Op op) {
    auto n = std::make_unique<Node>();
    n->op = op;
    n->flags = flags_;
    return n;
  }

  // Decodes one UTF-8 character of the pattern.
  vesko::Result<char32_t> NextRune() {
    char32_t c;
    const std::size_t len = vesko::DecodeUTF8(whole_, pos_, &c);
    if (len == 0) return vesko::Fail(SyntaxError("invalid UTF-8", whole_.substr(pos_)));
    pos_ += len;
    return c;
  }

  NodeP Literal(char32_t c) {
    auto n = Make(Op::kLiteral);
    n->runes.push_back(c);
    // A character without case mates drops the fold flag. Under (?i) a '1' is thus a plain
    // literal, which can serve as a key prefix but does not merge with a folded letter beside it.
    if (!HasFold(c)) n->flags &= static_cast<std::uint16_t>(~kFoldCase);
    return n;
  }

  // Everything up to an unmatched ')' or the end.
  vesko::Result<NodeP> ParseAlternation(int depth) {
    std::vector<NodeP> branches;
    while (true) {
      VESKO_ASSIGN_OR_RETURN(NodeP branch, ParseConcat(depth));
      branches.push_back(std::move(branch));
      if (Peek() == '|' && !AtEnd()) {
        ++pos_;
        continue;
      }
      break;
    }
    // A lone branch is returned as it is, so an alternation node has at least two branches. An
    // empty branch counts: "a|" has 'a' and an empty match.
    if (branches.size() == 1) return std::move(branches[0]);
    auto n = Make(Op::kAlternate);
    n->sub = std::move(branches);
    return n;
  }

  // Gathers items until '|', ')' or the end. An operator applies to the last item in the list, and
  // literals are pushed one character at a time, so in "ab*" the star takes the 'b' alone.
  vesko::Result<NodeP> ParseConcat(int depth) {
    std::vector<NodeP> items;
    bool last_repeat = false;
    std::size_t last_repeat_pos = 0;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '|' || c == ')') break;
      const std::size_t start = pos_;
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        Op op;
        int min = 0, max = 0;
        std::size_t after = pos_ + 1;
        if (c == '{') {
          auto rep = ParseRepeatBounds(&after);
          if (!rep) {  // not a repetition: a literal brace
            // Just the brace is consumed, and the rest is read as ordinary text: "a{,3}" matches
            // those five characters.
            ++pos_;
            items.push_back(Literal('{'));
            last_repeat = false;
            continue;
          }
          op = Op::kRepeat;
          std::tie(min, max) = *rep;
        } else {
          op = c == '*' ? Op::kStar : c == '+' ? Op::kPlus : Op::kQuest;
        }
        bool lazy = false;
        // The '?' has to be taken together with its operator; left for the next round it would be
        // refused as a nested repetition.
        if ((flags_ & kPerlX) && after < whole_.size() && whole_[after] == '?') {
          lazy = true;
          ++after;
        }
        const std::string_view op_text = whole_.substr(start, after - start);
        // Happens at the start of a pattern, group or branch, as in "*a" or "a|*".
        if (items.empty()) return vesko::Fail(SyntaxError("missing argument to repetition operator", op_text));
        // Two operators in a row are refused, and the message spans both: "a**" reports "**". A
        // group in between makes it legal, as in "(?:a*)*".
        if (last_repeat) {
          return vesko::Fail(
              SyntaxError("invalid nested repetition operator", whole_.substr(last_repeat_pos, after - last_repeat_pos)));
        }
        // A negative maximum means no upper end, so it is not compared with the minimum.
        if (op == Op::kRepeat && (min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && min > max))) {
          return vesko::Fail(SyntaxError("invalid repeat count", op_text));
        }
        auto n = Make(op);
        // Toggled and not set, so that under (?U) a trailing '?' makes the repetition greedy
        // again.
        if (lazy) n->flags ^= kNonGreedy;
        n->min = min;
        n->max = max;
        n->sub.push_back(std::move(items.back()));
        // Checked once the operand is attached, because counts nested inside it share the budget.
        if (op == Op::kRepeat && !RepeatIsValid(*n, kMaxRepeat)) {
          return vesko::Fail(SyntaxError("invalid repeat count", whole_.substr(start, after - start)));
        }
        items.back() = std::move(n);
        last_repeat_pos = start;
        pos_ = after;
        last_repeat = true;
        continue;
      }
      last_repeat = false;
      last_repeat_pos = start;
      switch (c) {
        case '(': {
          VESKO_ASSIGN_OR_RETURN(NodeP g, ParseGroup(depth));
          // A bare flag group such as "(?i)" gives null and adds no item.
          if (g) items.push_back(std::move(g));
          break;
        }
        case '^':
          ++pos_;
          items.push_back(Make((flags_ & kOneLine) ? Op::kBeginText : Op::kBeginLine));
          break;
        case '$':
          ++pos_;
          items.push_back(Make((flags_ & kOneLine) ? Op::kEndText : Op::kEndLine));
          break;
        case '.':
          ++pos_;
          items.push_back(Make((flags_ & kDotNL) ? Op::kAnyChar : Op::kAnyCharNotNL));
          break;
        case '[': {
          VESKO_ASSIGN_OR_RETURN(NodeP cls, ParseClass());
          items.push_back(std::move(cls));
          break;
        }
        case '\\': {
          VESKO_RETURN_IF_ERROR(ParseEscapeItem(&items));
          break;
        }
        default: {
          VESKO_ASSIGN_OR_RETURN(char32_t r, NextRune());
          items.push_back(Literal(r));
        }
      }
    }
    return FinishConcat(std::move(items));
  }

  // Joins neighbouring literals into one node when their flags agree. This has to wait until the
  // whole sequence is read, or an operator would repeat the joined run and not its last character.
  // A non-capturing group leaves no node of its own, so "x(?:yz)" ends up as the single literal
  // "xyz".
  NodeP FinishConcat(std::vector<NodeP> items) {
    std::vector<NodeP> merged;
    for (auto& it : items) {
      if (it->op == Op::kLiteral && !merged.empty() && merged.back()->op == Op::kLiteral &&
          merged.back()->flags == it->flags) {
        auto& runes = merged.back()->runes;
        runes.insert(runes.end(), it->runes.begin(), it->runes.end());
        continue;
      }
      merged.push_back(std::move(it));
    }
    if (merged.empty()) return Make(Op::kEmptyMatch);
    if (merged.size() == 1) return std::move(merged[0]);
    auto n = Make(Op::kConcat);
    n->sub = std::move(merged);
    return n;
  }

  // {n}, {n,} or {n,m} at pos_; nullopt when the text is not one. Moves
  // `after` past the closing brace.
  std::optional<std::pair<int, int>> ParseRepeatBounds(std::size_t* after) const {
    // Works on a copy of the cursor, so a failed attempt leaves the parser at the brace, ready to
    // read it as a literal.
    std::size_t p = pos_ + 1;
    auto number = [&](int* out) {
      const std::size_t s = p;
      long v = 0;
      while (p < whole_.size() && whole_[p] >= '0' && whole_[p] <= '9') {
        // Once above 100000 the value stops growing while the digits are still consumed, so a long
        // run of them cannot overflow.
        if (v <= 100000) v = v * 10 + (whole_[p] - '0');
        ++p;
      }
      if (p == s) return false;
      // Leading zeros are fine ("{01}"); absurd values are capped so that
      // the count check refuses them.
      *out = static_cast<int>(std::min<long>(v, 100001));
      return true;
    };
    int min = 0, max = 0;
    if (!number(&min)) return std::nullopt;
    if (p < whole_.size() && whole_[p] == ',') {
      ++p;
      if (p < whole_.size() && whole_[p] == '}') {
        max = -1;
      } else if (!number(&max)) {
        return std::nullopt;
      }
    } else {
      max = min;
    }
    if (p >= whole_.size() || whole_[p] != '}') return std::nullopt;
    *after = p + 1;
    return std::make_pair(min, max);
  }

  // A group at '('. Returns null for a bare flag group "(?i)".
  vesko::Result<NodeP> ParseGroup(int depth) {
    const std::size_t start = pos_;
    // Tested before recursing, which bounds the stack here and in the tree walks RepeatIsValid and
    // DumpTo.
    if (depth + 1 > kMaxDepth) return vesko::Fail(SyntaxError("expression nests too deeply", whole_));
    ++pos_;
    std::string name;
    bool capture = true;
    // Flags changed inside a group end with it: in "(a(?i)b)c" the 'c' is case-sensitive again.
    const std::uint16_t saved = flags_;
    if ((flags_ & kPerlX) && Peek() == '?') {
      std::string_view rest = whole_.substr(pos_);
      if (rest.starts_with("?P<") || rest.starts_with("?<")) {
        const std::size_t name_start = pos_ + (rest[1] == 'P' ? 3 : 2);
        const std::size_t close = whole_.find('>', name_start);
        // Has to be ruled out before the name is read, since "(?<=" also starts like a named
        // group.
        if (rest.starts_with("?<=") || rest.starts_with("?<!")) {
          return vesko::Fail(SyntaxError("invalid or unsupported Perl syntax", whole_.substr(start, 4)));
        }
        if (close == std::string_view::npos) {
          return vesko::Fail(SyntaxError("invalid named capture", whole_.substr(start)));
        }
        name = std::string(whole_.substr(name_start, close - name_start));
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsWordChar)) {
          return vesko::Fail(SyntaxError("invalid named capture", whole_.substr(start, close + 1 - start)));
        }
        // The set covers the whole pattern, so a name cannot return in another branch or at
        // another depth.
        if (!names_.insert(name).second) {
          return vesko::Fail(SyntaxError("duplicate capture group name", whole_.substr(start, close + 1 - start)));
        }
        pos_ = close + 1;
      } else {
        // Flags: (?flags) or (?flags:re), flags being [imsU] with one
        // optional '-' before those to clear.
        ++pos_;
        bool negated = false, any = false;
        // Changes collect in a copy and reach `flags_` once the group header is complete.
        std::uint16_t f = flags_;
        while (true) {
          if (AtEnd()) return vesko::Fail(SyntaxError("missing closing )", whole_.substr(start)));
          const char c = Peek();
          ++pos_;
          std::uint16_t bit = 0;
          switch (c) {
            case 'i': bit = kFoldCase; break;
            case 's': bit = kDotNL; break;
            case 'U': bit = kNonGreedy; break;
            case 'm': bit = kOneLine; break;  // multi-line clears one-line
            case '-':
              if (negated) return vesko::Fail(SyntaxError("invalid or unsupported Perl syntax", whole_.substr(start, pos_ - start)));
              negated = true;
              // Cleared so that a flag must follow the '-': "(?i-)" arrives at its ')' with none
              // seen and is refused.
              any = false;
              continue;
            case ':':
            case ')':
              if (negated && !any) {
                return vesko::Fail(SyntaxError("invalid or unsupported Perl syntax", whole_.substr(start, pos_ - start)));
              }
              break;
            default:
              return vesko::Fail(SyntaxError("invalid or unsupported Perl syntax", whole_.substr(start, pos_ - start)));
          }
          if (c == ':' || c == ')') {
            if (c == ')' && pos_ - start == 3) {  // "(?)" names no flag
              return vesko::Fail(SyntaxError("invalid or unsupported Perl syntax", whole_.substr(start, 3)));
            }
            flags_ = f;
            if (c == ')') return NodeP();  // flags stay until the enclosing group ends
            capture = false;
            // The switch is already closed here, so this leaves the loop and the group's body
            // follows.
            break;
          }
          any = true;
          // The stored bit means one-line, the opposite of what the letter asks for: "(?m)" clears
          // it and "(?-m)" sets it.
          const bool set = (c == 'm') ? negated : !negated;
          if (set) {
            f |= bit;
          } else {
            f &= static_cast<std::uint16_t>(~bit);
          }
        }
      }
    }
    VESKO_ASSIGN_OR_RETURN(NodeP inner, ParseAlternation(depth + 1));
    if (AtEnd() || Peek() != ')') return vesko::Fail(SyntaxError("missing closing )", whole_));
    ++pos_;
    // Restored before the capture node is made, which therefore carries the flags from outside the
    // group.
    flags_ = saved;
    if (!capture) return inner;
    auto n = Make(Op::kCapture);
    n->name = std::move(name);
    n->sub.push_back(std::move(inner));
    return n;
  }

  // A single-character escape at '\\' (pos_ at the backslash).
  vesko::Result<char32_t> ParseEscapeRune() {
    const std::size_t start = pos_;
    ++pos_;
    if (AtEnd()) return vesko::Fail(SyntaxError("trailing backslash at end of expression", ""));
    VESKO_ASSIGN_OR_RETURN(char32_t c, NextRune());
    // Quotes from the backslash up to the cursor, so the cursor must have passed the faulty
    // characters before this is called.
    auto bad = [&] { return vesko::Fail(SyntaxError("invalid escape sequence", whole_.substr(start, pos_ - start))); };
    switch (c) {
      case '1': case '2': case '3': case '4': case '5': case '6': case '7':
        // "\1" alone is refused; a second octal digit is needed to make it a character code, so
        // "\12" is 10. "\0" needs no further digit.
        if (!(Peek() >= '0' && Peek() <= '7') || AtEnd()) return bad();
        [[fallthrough]];
      case '0': {
        char32_t v = c - '0';
        // Takes at most two more digits: "\101" goes 1, 8, 65 and gives 'A'.
        for (int i = 0; i < 2 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++i) v = v * 8 + static_cast<char32_t>(Peek() - '0'), ++pos_;
        return v;
      }
      case 'x': {
        if (AtEnd()) return bad();
        if (Peek() == '{') {
          ++pos_;
          char32_t v = 0;
          int digits = 0;
          while (!AtEnd() && Peek() != '}') {
            const int h = HexValue(static_cast<unsigned char>(Peek()));
            ++pos_;
            if (h < 0) return bad();
            v = v * 16 + static_cast<char32_t>(h);
            // Tested after each digit, so the value cannot overflow however many digits follow,
            // and leading zeros do no harm. Surrogates pass and are left for the compiler.
            if (v > kMaxCodePoint) return bad();
            ++digits;
          }
          if (AtEnd() || digits == 0) return bad();
          ++pos_;
          return v;
        }
        const int h1 = HexValue(static_cast<unsigned char>(Peek()));
        const int h2 = Has(1) ? HexValue(static_cast<unsigned char>(Peek(1))) : -1;
        if (h1 < 0 || h2 < 0) {
          // Moves over the two expected digits, as far as the pattern has them, so that the
          // message shows them.
          pos_ = std::min(whole_.size(), pos_ + 2);
          return bad();
        }
        pos_ += 2;
        return static_cast<char32_t>(h1 * 16 + h2);
      }
      case 'a': return 7;
      case 'f': return 12;
      case 'n': return 10;
      case 'r': return 13;
      case 't': return 9;
      case 'v': return 11;
      default:
        // Escaped ASCII punctuation stands for itself, as in "\.". Letters and digits without a
        // meaning, '_' and non-ASCII characters are refused.
        if (c < 0x80 && !IsWordChar(static_cast<char>(c))) return c;
        return bad();
    }
  }

  // \p or \P at pos_ (backslash); appends the class's ranges.
  vesko::Status ParseUnicodeClass(RangeList* out) {
    const std::size_t start = pos_;
    const bool upper = Peek(1) == 'P';
    pos_ += 2;
    if (AtEnd()) return vesko::Fail(SyntaxError("invalid character class range", whole_.substr(start)));
    std::string name;
    if (Peek() == '{') {
      const std::size_t close = whole_.find('}', pos_);
      if (close == std::string_view::npos) {
        return vesko::Fail(SyntaxError("invalid character class range", whole_.substr(start)));
      }
      name = std::string(whole_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      VESKO_ASSIGN_OR_RETURN(char32_t c, NextRune());
      if (c >= 0x80) return vesko::Fail(SyntaxError("invalid character class range", whole_.substr(start, pos_ - start)));
      name = std::string(1, static_cast<char>(c));
    }
    bool negate = upper;
    // A '^' inside the braces reverses the sense, so "\P{^Greek}" is the same as "\p{Greek}".
    if (!name.empty() && name[0] == '^') {
      negate = !negate;
      name.erase(0, 1);
    }
    RangeList r;
    if (!UnicodeClass(name, &r)) {
      return vesko::Fail(SyntaxError("invalid character class range", whole_.substr(start, pos_ - start)));
    }
    // Folding has to come before negation. For (?i)\P{Lu} the set first gains the lower-case mates
    // and the complement then excludes both cases; the other way round, 'a' in the complement
    // would bring 'A' back in.
    if (flags_ & kFoldCase) AddFolds(&r);
    if (negate) Negate(&r);
    out->insert(out->end(), r.begin(), r.end());
    return vesko::Ok();
  }

  void AddPerlClass(char c, RangeList* out) {
    // Setting bit 0x20 lowers the letter, 'D' (44) to 'd' (64), so one table serves both senses;
    // the upper-case form is negated below.
    RangeList r = PerlClass(static_cast<char>(c | 0x20));
    if (flags_ & kFoldCase) AddFolds(&r);
    if (c >= 'A' && c <= 'Z') Negate(&r);
    out->insert(out->end(), r.begin(), r.end());
  }

  // Stores the ranges as a flat list of low and high ends: b-d and a-a give the two entries 'a',
  // 'd'. An empty set gives a node without entries, which matches nothing. The callers have
  // already applied folding.
  NodeP ClassNode(RangeList r) {
    SortAndMerge(&r);
    auto n = Make(Op::kCharClass);
    for (const auto& [lo, hi] : r) {
      n->runes.push_back(lo);
      n->runes.push_back(hi);
    }
    return n;
  }

  vesko::Status ParseEscapeItem(std::vector<NodeP>* items) {
    // A backslash at the very end gives '\0' here, matches no case and is reported by
    // ParseEscapeRune.
    const char c = Peek(1);
    if (flags_ & kPerlX) {
      switch (c) {
        case 'A': pos_ += 2; items->push_back(Make(Op::kBeginText)); return vesko::Ok();
        case 'z': pos_ += 2; items->push_back(Make(Op::kEndText)); return vesko::Ok();
        case 'b': pos_ += 2; items->push_back(Make(Op::kWordBoundary)); return vesko::Ok();
        case 'B': pos_ += 2; items->push_back(Make(Op::kNoWordBoundary)); return vesko::Ok();
        case 'd': case 'D': case 's': case 'S': case 'w': case 'W': {
          RangeList r;
          AddPerlClass(c, &r);
          pos_ += 2;
          items->push_back(ClassNode(std::move(r)));
          return vesko::Ok();
        }
        case 'Q': {
          pos_ += 2;
          std::size_t end = whole_.find("\\E", pos_);
          const std::size_t stop = end == std::string_view::npos ? whole_.size() : end;
          while (pos_ < stop) {
            VESKO_ASSIGN_OR_RETURN(char32_t r, NextRune());
            // One item per character, so in "\Qab\E*" the star repeats the 'b' alone. Without a
            // closing \E the quoted text runs to the end of the pattern.
            items->push_back(Literal(r));
          }
          if (end != std::string_view::npos) pos_ = end + 2;
          return vesko::Ok();
        }
        default:
          break;
      }
    }
    if ((flags_ & kUnicodeGroups) && (c == 'p' || c == 'P')) {
      RangeList r;
      VESKO_RETURN_IF_ERROR(ParseUnicodeClass(&r));
      items->push_back(ClassNode(std::move(r)));
      return vesko::Ok();
    }
    VESKO_ASSIGN_OR_RETURN(char32_t r, ParseEscapeRune());
    items->push_back(Literal(r));
    return vesko::Ok();
  }

  // Reads one end of a range. Assertions have no meaning inside brackets, so "[\b]" is refused as
  // an invalid escape.
  vesko::Result<char32_t> ClassRune() {
    if (Peek() == '\\') return ParseEscapeRune();
    return NextRune();
  }

  vesko::Result<NodeP> ParseClass() {
    const std::size_t start = pos_;
    ++pos_;
    bool negate = false;
    if (Peek() == '^' && !AtEnd()) {
      negate = true;
      ++pos_;
    }
    RangeList r;
    // A ']' in first place, also after '^', is an ordinary member: "[]a]" holds ']' and 'a'.
    bool first = true;
    while (true) {
      if (AtEnd()) return vesko::Fail(SyntaxError("missing closing ]", whole_.substr(start)));
      const char c = Peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && Peek(1) == ':') {
        const std::size_t close = whole_.find(":]", pos_ + 2);
        // Without a closing ":]" the '[' falls through and is read as an ordinary member.
        if (close != std::string_view::npos) {
          std::string_view name = whole_.substr(pos_ + 2, close - pos_ - 2);
          bool neg = false;
          if (name.starts_with('^')) {
            neg = true;
            name.remove_prefix(1);
          }
          const auto& table = PosixClasses();
          auto it = std::find_if(table.begin(), table.end(), [&](const NamedClass& nc) { return nc.name == name; });
          if (it == table.end()) {
            return vesko::Fail(SyntaxError("invalid character class range", whole_.substr(pos_, close + 2 - pos_)));
          }
          RangeList cls = it->ranges;
          // Same order as for the other named classes: fold, then negate.
          if (flags_ & kFoldCase) AddFolds(&cls);
          if (neg) Negate(&cls);
          r.insert(r.end(), cls.begin(), cls.end());
          pos_ = close + 2;
          continue;
        }
      }
      if (c == '\\' && (flags_ & kPerlX) && std::string_view("dDsSwW").find(Peek(1)) != std::string_view::npos &&
          Has(1)) {
        // Has to be caught before ClassRune, which would refuse these letters. A class cannot
        // begin a range, so in "[\d-z]" the '-' is a member of its own.
        AddPerlClass(Peek(1), &r);
        pos_ += 2;
        continue;
      }
      if (c == '\\' && (flags_ & kUnicodeGroups) && (Peek(1) == 'p' || Peek(1) == 'P') && Has(1)) {
        VESKO_RETURN_IF_ERROR(ParseUnicodeClass(&r));
        continue;
      }
      const std::size_t range_start = pos_;
      VESKO_ASSIGN_OR_RETURN(char32_t lo, ClassRune());
      char32_t hi = lo;
      // A '-' right before the closing bracket is literal, so "[a-]" holds 'a' and '-'.
      if (Peek() == '-' && Has(1) && Peek(1) != ']') {
        ++pos_;
        VESKO_ASSIGN_OR_RETURN(hi, ClassRune());
        if (hi < lo) {
          return vesko::Fail(SyntaxError("invalid character class range", whole_.substr(range_start, pos_ - range_start)));
        }
      }
      r.emplace_back(lo, hi);
    }
    if (flags_ & kFoldCase) AddFolds(&r);
    if (negate) {
      // Adding the newline before the complement is taken removes it from the result, so without
      // this flag a negated class does not match across lines.
      if (!(flags_ & kClassNL)) r.emplace_back('\n', '\n');
      Negate(&r);
    }
    return ClassNode(std::move(r));
  }

  // A view, so the pattern text must outlive the parser. The nodes copy what they need from it.
  std::string_view whole_;
  std::size_t pos_ = 0;
  // Flags in force at the cursor; ParseGroup is the one place that changes them.
  std::uint16_t flags_;
  std::set<std::string> names_;
};

// Writes the tree as nested names with braces, "a*b" giving cat{star{lit{a}}lit{b}}. The name
// table is indexed by the numeric value of the operator, so its order must follow the enum, and a
// new operator needs its name at the same index.
void DumpTo(const Node& n, std::string* out) {
  static constexpr std::string_view kNames[] = {"",     "no",    "emp",  "lit",  "cc",   "dnl", "dot",
                                                "bol",  "eol",   "bot",  "eot",  "wb",   "nwb", "cap",
                                                "star", "plus",  "que",  "rep",  "cat",  "alt"};
  *out += kNames[static_cast<int>(n.op)];
  if (n.flags & kFoldCase && (n.op == Op::kLiteral)) *out += "fold";
  if (n.op == Op::kRepeat) *out += fmt::format("{},{}", n.min, n.max);
  *out += '{';
  if (n.op == Op::kLiteral) {
    for (char32_t c : n.runes) {
      // Anything outside printable ASCII is written as a code in braces, U+00E9 as \x{e9}, which
      // keeps the output plain ASCII.
      if (c >= 0x20 && c < 0x7F) {
        *out += static_cast<char>(c);
      } else {
        *out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
      }
    }
  } else if (n.op == Op::kCharClass) {
    for (std::size_t i = 0; i + 1 < n.runes.size(); i += 2) {
      if (i) *out += ' ';
      *out += fmt::format("{:#x}-{:#x}", static_cast<std::uint32_t>(n.runes[i]), static_cast<std::uint32_t>(n.runes[i + 1]));
    }
  }
  for (const auto& s : n.sub) DumpTo(*s, out);
  *out += '}';
}

}  // namespace

vesko::Result<std::unique_ptr<Node>> Parse(std::string_view pattern, std::uint16_t flags) {
  Parser p(pattern, flags);
  return p.Run();
}

// Returns the case mates of `c` without `c` itself, starting with the next larger one and wrapping
// round: 'K' gives 'k', U+212A, and 'k' gives U+212A, 'K'. The result is empty for a character
// without mates.
std::vector<char32_t> FoldOrbit(char32_t c) {
  const auto& t = Folds();
  auto it = t.orbit_of.find(c);
  if (it == t.orbit_of.end()) return {};
  const auto& orbit = t.orbits[it->second];
  std::vector<char32_t> out;
  auto pos = std::upper_bound(orbit.begin(), orbit.end(), c);
  out.insert(out.end(), pos, orbit.end());
  for (auto i = orbit.begin(); i != orbit.end() && *i < c; ++i) out.push_back(*i);
  return out;
}

std::string Dump(const Node& n) {
  std::string out;
  DumpTo(n, &out);
  return out;
}

}  // namespace tormel::regexp
