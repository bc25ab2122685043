/*
 * Matches URLs against lists of regular expressions, expands query keywords, and moves both
 * between memory and rules.json. A list becomes one RE2 expression, normally compiled ahead and
 * then shared by copies, so a lookup costs a single match. Text comes in through ParseRulesJSON;
 * Config::parseRules then fills what is absent and compiles, and LoadRules and ReadRules both end
 * there. SaveRules writes the file and loads it back. A missing list differs from an empty one
 * until Complete is called, and LayeredRules depends on that difference.
 */
#include "config/rules.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/json_text.h"
#include "config/text_util.h"
#include "logging/log.h"

namespace vesko::config {
namespace {

using Json = nlohmann::json;

// The length of the white space character (Unicode White_Space) at s[i], or
// 0 when there is none there.
std::size_t SpaceLength(std::string_view s, std::size_t i) {
  char32_t cp;
  const std::size_t n = DecodeUTF8(s, i, &cp);
  return n != 0 && IsUnicodeSpace(cp) ? n : 0;
}

Status DecodeRule(const Json& v, std::optional<Rule>& out) {
  // Null leaves out untouched, which keeps the list missing and not empty.
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into a rule list");
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return Fail("json: cannot unmarshal " + std::string(e.type_name()) + " into a rule expression");
    list.push_back(e.get<std::string>());
  }
  out = Rule(std::move(list));
  return Ok();
}

void AppendRule(std::string& out, std::string_view key, const std::optional<Rule>& rule) {
  out += "  ";
  AppendJSONString(out, key);
  out += ": ";
  if (!rule || rule->ReStrs.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < rule->ReStrs.size(); ++i) {
    out += "    ";
    AppendJSONString(out, rule->ReStrs[i]);
    out += i + 1 < rule->ReStrs.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

// The alternation of `patterns`, compiled; a failed expression is returned
// too, with its error.
std::shared_ptr<const RE2> CompileAlternation(const std::vector<std::string>& patterns) {
  // Two bytes for the outer parentheses and three per pattern for ")|(". For "a" and "bc" that
  // reserves 2 + 4 + 5 = 11 bytes, and "(a)|(bc)" takes 8.
  std::size_t size = 2;
  for (const std::string& p : patterns) size += p.size() + 3;
  std::string combined;
  combined.reserve(size);
  // The groups keep a pattern's own | inside it. An empty list gives "()", which matches any text,
  // so Match has to test for an empty list itself.
  combined += '(';
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) combined += ")|(";
    combined += patterns[i];
  }
  combined += ')';
  RE2::Options options;
  options.set_log_errors(false);
  // The default memory refuses alternations of a few thousand patterns as
  // too large; give the program room in proportion to the patterns (a
  // group holds at most kMaxRulePatterns of them).
  options.set_max_mem(std::max<std::int64_t>(options.max_mem(), static_cast<std::int64_t>(combined.size()) * 64));
  return std::make_shared<const RE2>(combined, options);
}

Error RuleCompileError(const RE2& re) { return Error("error parsing regexp: " + re.error()); }

}  // namespace

Status Rule::Compile() {
  // The outcome is kept even on failure, so Match does not compile a bad list again on each call.
  // A later change to the patterns in ReStrs is not noticed until Compile runs again.
  re_ = CompileAlternation(ReStrs);
  if (!re_->ok()) return Fail(RuleCompileError(*re_));
  return Ok();
}

bool Rule::compiled() const { return re_ != nullptr && re_->ok(); }

bool Rule::Match(std::string_view text) const {
  if (ReStrs.empty()) return false;
  std::shared_ptr<const RE2> local;
  const RE2* re = re_.get();
  if (re == nullptr) {
    // local owns the expression for the length of this call; storing it in re_ would write to a
    // record that other threads may be reading.
    local = CompileAlternation(ReStrs);
    re = local.get();
  }
  if (!re->ok()) {
    logging::Debug().Err(RuleCompileError(*re)).Msg("Failed to compile rule regexp");
    return false;
  }
  return RE2::PartialMatch(text, *re);
}

Status Rules::Compile() {
  for (auto* rule : {&Allow, &Skip, &Priority, &Versioning}) {
    if (*rule) VESKO_RETURN_IF_ERROR((*rule)->Compile());
  }
  return Ok();
}

Rules LayeredRules(const Rules& own, const Rules* global) {
  Rules out;
  // Each list is taken whole, never merged. An own list that is present but empty still wins: an
  // empty own Skip turns the global skip list off.
  for (auto member : {&Rules::Allow, &Rules::Skip, &Rules::Priority, &Rules::Versioning}) {
    if (own.*member) {
      out.*member = own.*member;
    } else if (global != nullptr) {
      out.*member = global->*member;
    }
  }
  if (own.aliases) {
    out.aliases = own.aliases;
  } else if (global != nullptr) {
    out.aliases = global->aliases;
  }
  // Filling must come after the choice. An own set completed beforehand has nothing missing, so
  // the global rules would never be used.
  out.Complete();
  return out;
}

void Rules::Complete() {
  // One compiled empty list, shared by every copy (the expression is
  // immutable), so that completing costs no compile.
  static const Rule* empty = [] {
    auto* r = new Rule();
    (void)r->Compile();
    return r;
  }();
  for (auto* rule : {&Allow, &Skip, &Priority, &Versioning}) {
    if (!*rule) *rule = *empty;
  }
  if (!aliases) aliases = Aliases();
}

std::size_t Rules::Count() const {
  std::size_t n = 0;
  for (const auto* rule : {&Allow, &Skip, &Priority, &Versioning}) {
    if (*rule) n += (*rule)->ReStrs.size();
  }
  return n;
}

// Splits at white space, looks each word up once and joins with single spaces; alias texts are not
// expanded again. With "k" standing for "big cat", "k  x" becomes "big cat x", while "z  x" comes
// back with both spaces.
std::string Rules::ResolveAliases(std::string_view query) const {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < query.size()) {
    if (std::size_t n = SpaceLength(query, i); n > 0) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < query.size() && SpaceLength(query, i) == 0) ++i;
    words.push_back(query.substr(start, i - start));
  }
  bool replaced = false;
  std::string out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w) out += ' ';
    if (aliases) {
      if (auto it = aliases->find(std::string(words[w])); it != aliases->end()) {
        out += it->second;
        replaced = true;
        continue;
      }
    }
    out += words[w];
  }
  return replaced ? out : std::string(query);
}

bool Rules::IsSkip(std::string_view url) const {
  // The allow list is asked first, so a URL outside it is skipped whatever the skip list says.
  // With Allow ["docs"], "/blog" is skipped and "/docs" goes on to the skip list. A non-empty
  // allow list that does not compile matches nothing, and so skips every URL.
  if (Allow && !Allow->ReStrs.empty() && !Allow->Match(url)) return true;
  return Skip && Skip->Match(url);
}
bool Rules::IsPriority(std::string_view url) const { return Priority && Priority->Match(url); }
bool Rules::IsVersioning(std::string_view url) const { return Versioning && Versioning->Match(url); }

bool IsSkip(const Rules* rules, std::string_view url) { return rules && rules->IsSkip(url); }
bool IsPriority(const Rules* rules, std::string_view url) { return rules && rules->IsPriority(url); }
bool IsVersioning(const Rules* rules, std::string_view url) { return rules && rules->IsVersioning(url); }

Result<std::optional<Rules>> ParseRulesJSON(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed) return Fail("invalid rules JSON: syntax error");
  const Json& doc = *parsed;
  if (doc.is_null()) return std::optional<Rules>();
  if (!doc.is_object()) return Fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into rules");
  Rules rules;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Keys that differ only in case meet in one member. Objects iterate in sorted order, capitals
    // first, so a non-null "allow" overrides "Allow".
    const std::string key = Lower(it.key());
    const Json& v = it.value();
    if (key == "allow") {
      VESKO_RETURN_IF_ERROR(DecodeRule(v, rules.Allow));
    } else if (key == "skip") {
      VESKO_RETURN_IF_ERROR(DecodeRule(v, rules.Skip));
    } else if (key == "priority") {
      VESKO_RETURN_IF_ERROR(DecodeRule(v, rules.Priority));
    } else if (key == "versioning") {
      VESKO_RETURN_IF_ERROR(DecodeRule(v, rules.Versioning));
    } else if (key == "aliases") {
      if (v.is_null()) continue;
      if (!v.is_object()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into aliases");
      Aliases aliases;
      for (auto a = v.begin(); a != v.end(); ++a) {
        if (!a.value().is_string()) return Fail("json: cannot unmarshal " + std::string(a.value().type_name()) +
                                                " into an alias text");
        aliases[a.key()] = a.value().get<std::string>();
      }
      rules.aliases = std::move(aliases);
    }
  }
  return std::optional<Rules>(std::move(rules));
}

std::string RulesToJSON(const Rules& rules) {
  std::string out = "{\n";
  AppendRule(out, "allow", rules.Allow);
  out += ",\n";
  AppendRule(out, "skip", rules.Skip);
  out += ",\n";
  AppendRule(out, "priority", rules.Priority);
  out += ",\n";
  AppendRule(out, "versioning", rules.Versioning);
  out += ",\n  \"aliases\": ";
  if (!rules.aliases || rules.aliases->empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [k, v] : *rules.aliases) {
      out += "    ";
      AppendJSONString(out, k);
      out += ": ";
      AppendJSONString(out, v);
      out += ++i < rules.aliases->size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n}\n";
  return out;
}

Status Config::parseRules(std::string_view bytes) {
  VESKO_ASSIGN_OR_RETURN(std::optional<Rules> parsed, ParseRulesJSON(bytes));
  // A syntax error has returned by now with the old rules in place. From here the new set is
  // stored before it compiles, so an error from Compile leaves it in the record; Reload calls this
  // on a record of its own.
  rules = std::move(parsed);
  if (!rules) rules = Rules();
  rules->Complete();
  return rules->Compile();
}

Status Config::SaveRules() {
  if (!rules) {
    rules = Rules();
    rules->Complete();
  }
  // Replaced whole: a crash leaves the old rules or the new, never a mix.
  VESKO_RETURN_IF_ERROR(WriteFileAtomic(RulesPath(), RulesToJSON(*rules), 0600));
  // Reading the file back compiles the rules and leaves in memory what the file holds.
  return LoadRules();
}

// Unlike LoadRules, it returns an error for a missing file and creates nothing.
Status Config::ReadRules() {
  VESKO_ASSIGN_OR_RETURN(const std::string bytes, ReadFile(RulesPath()));
  return parseRules(bytes);
}

Status Config::LoadRules() {
  const std::string path = RulesPath();
  auto bytes = ReadFile(path);
  if (!bytes) {
    // Only a missing file is answered with the current rules; any other
    // failure is returned, so the user's rules are never overwritten.
    if (!bytes.error().Is(ErrNotExist)) return Fail(bytes.error());
    Rules current = rules ? *rules : Rules();
    current.Complete();
    // Exclusive creation does not replace a file that another process made since the read failed.
    // That case is not an error: the read below picks up the other file's rules.
    if (auto st = WriteFileExclusive(path, RulesToJSON(current), 0600); !st && !st.error().Is(ErrFileExists)) {
      return st;
    }
    bytes = ReadFile(path);
    if (!bytes) return Fail(bytes.error());
  }
  return parseRules(*bytes);
}

}  // namespace vesko::config
