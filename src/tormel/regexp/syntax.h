// Parsing regular expressions into syntax trees.
//
// The accepted syntax is the RE2 dialect: Perl character classes (\d \s \w),
// Unicode classes (\pL, \p{Greek}), POSIX classes inside brackets
// ([[:alpha:]]), flag groups ((?i) (?m) (?s) (?U)), named captures, \Q...\E
// quoting and counted repetition up to 1000. Back-references and
// look-around are not part of the dialect and are refused.
#ifndef TORMEL_REGEXP_SYNTAX_H_
#define TORMEL_REGEXP_SYNTAX_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tormel::regexp {

enum class Op : std::uint8_t {
  kNoMatch = 1,     // matches nothing
  kEmptyMatch,      // matches the empty string
  kLiteral,         // runes in order
  kCharClass,       // runes hold sorted, disjoint lo/hi pairs
  kAnyCharNotNL,    // any character but U+000A
  kAnyChar,         // any character
  kBeginLine,       // ^ in multi-line mode
  kEndLine,         // $ in multi-line mode
  kBeginText,       // \A, or ^ in one-line mode
  kEndText,         // \z, or $ in one-line mode
  kWordBoundary,    // \b
  kNoWordBoundary,  // \B
  kCapture,         // (sub)
  kStar,            // sub*
  kPlus,            // sub+
  kQuest,           // sub?
  kRepeat,          // sub{min,max}; max -1 means no upper bound
  kConcat,          // sub...
  kAlternate,       // sub|sub|...
};

// Parse flags; some of them also mark nodes.
enum Flags : std::uint16_t {
  kFoldCase = 1 << 0,       // case-insensitive match
  kLiteral = 1 << 1,        // the whole pattern is literal text
  kClassNL = 1 << 2,        // negated classes may match a newline
  kDotNL = 1 << 3,          // . matches a newline
  kOneLine = 1 << 4,        // ^ and $ match only at the ends of the text
  kNonGreedy = 1 << 5,      // repetition prefers fewer
  kPerlX = 1 << 6,          // Perl extensions: \d \A \z (?flags) lazy ops \Q..\E
  kUnicodeGroups = 1 << 7,  // \p{Name}
  // The set used for dictionary lookups.
  kPerl = kClassNL | kOneLine | kPerlX | kUnicodeGroups,
};

struct Node {
  Op op = Op::kEmptyMatch;
  std::uint16_t flags = 0;
  std::vector<char32_t> runes;
  std::vector<std::unique_ptr<Node>> sub;
  int min = 0;
  int max = 0;
  std::string name;  // of a named capture
};

// The largest count a repetition may carry, alone or multiplied through
// nested repetitions.
inline constexpr int kMaxRepeat = 1000;
// The deepest nesting of groups accepted. Parsing, compiling and freeing a
// tree recurse once per level, so this bounds the stack a pattern can take
// on any thread.
inline constexpr int kMaxDepth = 200;

// Parses `pattern` (UTF-8) under `flags`. Errors read
// "error parsing regexp: <what>: `<where>`".
vesko::Result<std::unique_ptr<Node>> Parse(std::string_view pattern, std::uint16_t flags);

// The further characters of c's simple case-folding orbit, in orbit order
// (ascending from c, wrapping around); empty when c has no other case.
std::vector<char32_t> FoldOrbit(char32_t c);

// A compact printed form of a tree, for tests and diagnostics, e.g.
// "cat{lit{ab}star{cc{0x61-0x7a}}}".
std::string Dump(const Node& n);

}  // namespace tormel::regexp

#endif  // TORMEL_REGEXP_SYNTAX_H_
