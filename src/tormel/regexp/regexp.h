// Regular-expression automata for dictionary walks.
//
// A syntax tree is compiled into a small byte-level program (ranges over
// UTF-8 bytes, splits, jumps, a final match) and the program is turned,
// eagerly and in full, into a DFA with one row of 256 successors per state.
// A pattern matches whole keys only: it behaves as if anchored at both
// ends, and explicit anchors, word boundaries and lazy repetitions are
// refused.
#ifndef TORMEL_REGEXP_REGEXP_H_
#define TORMEL_REGEXP_REGEXP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "tormel/automaton.h"
#include "tormel/regexp/syntax.h"

namespace tormel::regexp {

// Refusals, made once so that callers may compare them by identity.
extern const vesko::Error ErrNoLazy;           // "lazy quantifiers are not allowed"
extern const vesko::Error ErrNoEmpty;          // "zero width assertions not allowed"
extern const vesko::Error ErrNoWordBoundary;   // "word boundaries are not allowed"
extern const vesko::Error ErrCompiledTooBig;   // "too many instructions"
extern const vesko::Error ErrTooManyStates;    // "dfa contains more than 10000 states"
extern const vesko::Error ErrDfaTooLarge;      // "dfa state sets hold more than 524288 instructions"

inline constexpr std::size_t kStateLimit = 10000;
// The instructions all DFA states may list together. A state is the set of
// instructions alive after the bytes that lead to it, and each distinct set
// is kept whole, so a pattern such as ".*bbb…b.*" keeps sets that grow by
// one position per state: its DFA costs the square of its length long
// before it reaches the state limit. The build stops once the sets reach
// this many entries (some 8 MB with their keys), whatever the pattern; a
// search compiles several patterns at once. Words and addresses, even
// long ones, need a small fraction of it.
inline constexpr std::size_t kStateSetEntriesLimit = std::size_t{1} << 19;
// Bytes one instruction is reckoned at against the size limit.
inline constexpr std::uint64_t kInstSize = 40;
// The size limit of dictionary lookups.
inline constexpr std::uint64_t kDefaultSizeLimit = 10485760;

enum class InstOp : std::uint8_t {
  kMatch = 0,
  kJump = 1,
  kSplit = 2,
  kRange = 3,
  // Matches nothing and consumes nothing: stands for a node that can never
  // match (an empty class, a surrogate, a no-match node) so that its branch
  // dies instead of matching the empty string in its place.
  kFail = 4,
};

struct Inst {
  InstOp op = InstOp::kMatch;
  std::uint8_t range_start = 0;
  std::uint8_t range_end = 0;
  std::uint32_t to = 0;
  std::uint32_t split_a = 0;
  std::uint32_t split_b = 0;

  // "MATCH", "JMP: 3", "SPLIT: 1 - 3", "RANGE: 61 - 7a", "FAIL".
  std::string String() const;
};

using Prog = std::vector<Inst>;

// "\n" then one "<index> <instruction>\n" line per instruction.
std::string ProgString(const Prog& prog);

// Compiles a tree into a program ending in one match instruction; fails
// with ErrCompiledTooBig when the instructions times 40 exceed `size_limit`.
vesko::Result<Prog> Compile(const Node& root, std::uint64_t size_limit);

class Regexp final : public Automaton {
 public:
  Regexp() = default;

  // Compiles `root` (parsed from `expr`) and builds its DFA. `cancel`, when
  // given, is checked between states and its error returned once done.
  static vesko::Result<Regexp> NewParsedWithLimit(std::string_view expr, const Node& root, std::uint64_t size_limit,
                                                  const vesko::CancelToken* cancel = nullptr);

  std::int64_t Start() const override { return 1; }
  bool IsMatch(std::int64_t s) const override {
    return s >= 0 && static_cast<std::uint64_t>(s) < match_.size() && match_[static_cast<std::size_t>(s)];
  }
  bool CanMatch(std::int64_t s) const override {
    return s > 0 && static_cast<std::uint64_t>(s) < match_.size();
  }
  bool WillAlwaysMatch(std::int64_t) const override { return false; }
  std::int64_t Accept(std::int64_t s, std::uint8_t b) const override {
    if (s < 0 || static_cast<std::uint64_t>(s) >= match_.size()) return 0;
    return next_[(static_cast<std::size_t>(s) << 8) | b];
  }

  // Whether the whole of `text` is accepted.
  bool MatchesRegex(std::string_view text) const;

  // The states, the dead state 0 included.
  std::size_t NumStates() const { return match_.size(); }
  const std::string& orig() const { return orig_; }
  const Prog& prog() const { return prog_; }

 private:
  std::string orig_;
  Prog prog_;
  std::vector<std::uint32_t> next_;  // 256 successors per state, state-major
  std::vector<std::uint8_t> match_;  // per state
};

// A compiled lookup pattern with the literal prefix every accepted key
// starts with: keys outside [prefix_start, prefix_end) cannot match.
struct ParsedRegexp {
  Regexp automaton;
  std::string prefix_start;               // empty without a prefix
  std::optional<std::string> prefix_end;  // none without a prefix, or when no key sorts after it
};

// Parses `expr` with the Perl flag set (a parse error is returned as the
// parser gives it), compiles it with the default size limit and derives the
// literal prefix.
vesko::Result<ParsedRegexp> ParseRegexp(std::string_view expr, const vesko::CancelToken* cancel = nullptr);

// The literal prefix of a tree: the first sub-node of every concatenation
// down from the root, when that is a literal without case folding.
std::string LiteralPrefix(const Node& root);

// The first key after every key that starts with `prefix`: the prefix with
// its last byte incremented, carrying towards the front; none when every
// byte is 0xFF.
std::optional<std::string> IncrementBytes(std::string_view prefix);

}  // namespace tormel::regexp

#endif  // TORMEL_REGEXP_REGEXP_H_
