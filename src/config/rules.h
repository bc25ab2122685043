// URL rules and query aliases: four lists of regular expressions over URLs
// (allow, skip, priority, versioning) and keyword shorthands for queries.
#ifndef VESKO_CONFIG_RULES_H_
#define VESKO_CONFIG_RULES_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace vesko::config {

// One pattern list. The expressions are matched as one alternation, built by
// Compile; one bad expression makes the list fail.
// The patterns one group may hold when it is changed through the API:
// far more than anyone writes by hand, and few enough that a group
// compiles in well under a second.
inline constexpr std::size_t kMaxRulePatterns = 20000;

class Rule {
 public:
  Rule() = default;
  explicit Rule(std::vector<std::string> re_strs) : ReStrs(std::move(re_strs)) {}

  std::vector<std::string> ReStrs;

  // Builds "(e1)|(e2)|..." with RE2 syntax, keeps the outcome (the compiled
  // expression, or the failure) and returns the compile error.
  Status Compile();
  // True when any expression matches somewhere in `text`. An empty list
  // matches nothing; a list that does not compile matches nothing (logged at
  // debug level). Matching never changes the record, so a compiled record
  // may be shared between threads; a list that was never compiled is
  // compiled for this one call and not kept.
  bool Match(std::string_view text) const;
  // True once Compile has succeeded.
  bool compiled() const;

 private:
  // What Compile made of the list: null before, else the expression (its
  // error kept when it did not compile). Immutable, shared by copies.
  std::shared_ptr<const re2::RE2> re_;
};

using Aliases = std::map<std::string, std::string>;

// One rule set: global (rules.json) or a user's own.
struct Rules {
  std::optional<Rule> Allow;
  std::optional<Rule> Skip;
  std::optional<Rule> Priority;
  std::optional<Rule> Versioning;
  std::optional<Aliases> aliases;

  // Compiles Allow, Skip, Priority and Versioning in that order; the first
  // error is returned.
  Status Compile();
  // Missing lists become empty (compiled) lists, missing aliases an empty
  // table.
  void Complete();
  // Number of expressions of the four lists together.
  std::size_t Count() const;
  // Replaces whole words that equal an alias keyword (case-sensitive) by
  // the alias text; without a replacement the query is returned unchanged.
  std::string ResolveAliases(std::string_view query) const;

  // A URL is skipped when a non-empty allow list does not match it, or when
  // the skip list matches it.
  bool IsSkip(std::string_view url) const;
  bool IsPriority(std::string_view url) const;
  bool IsVersioning(std::string_view url) const;
};

// The rules in force for a user: each list and the alias table of `own`
// where `own` has it, else the one of `global` (which may be null), and an
// empty one where neither has it. Compiled lists stay compiled.
Rules LayeredRules(const Rules& own, const Rules* global);

// A missing record answers false.
bool IsSkip(const Rules* rules, std::string_view url);
bool IsPriority(const Rules* rules, std::string_view url);
bool IsVersioning(const Rules* rules, std::string_view url);

// The JSON form: an object with "allow", "skip", "priority", "versioning"
// (arrays of expression texts) and "aliases" (keyword to text). Keys are
// matched without regard to case, unknown keys are ignored, a missing key or
// null leaves the member missing; a document that is only null gives nullopt.
Result<std::optional<Rules>> ParseRulesJSON(std::string_view json);
// rules.json text: two-space indentation, members in the order above, empty
// lists as [] and an empty alias table as {}, "<", ">" and "&" escaped, and a
// final line feed. Missing lists and aliases are written empty.
std::string RulesToJSON(const Rules& rules);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_RULES_H_
