/*
 * Decides whether a crawl visits, skips or stops at a URL, and converts the rules behind that
 * decision to and from JSON. NewValidator compiles the patterns once; Validate then runs its
 * checks in a fixed order under a lock and counts what it admits. The JSON is written by hand,
 * which fixes key order and escaping, but read through nlohmann::json. Both directions keep an
 * unset list apart from an empty one.
 */
#include "server/crawler/validator.h"

#include <re2/re2.h>

#include <algorithm>

#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"

namespace vesko::server::crawler {

namespace {

using nlohmann::json;

// Stops at the first pattern that does not compile and names it in the error. An unset list gives
// an empty vector, the same as an empty list, so Validate has one case to test. RE2 objects can't
// be copied or moved, hence the pointers.
Result<std::vector<std::unique_ptr<re2::RE2>>> Compile(const std::optional<std::vector<std::string>>& patterns,
                                                       std::string_view kind) {
  std::vector<std::unique_ptr<re2::RE2>> out;
  if (!patterns) return out;
  re2::RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; here the error goes back to the caller instead.
  opts.set_log_errors(false);
  for (const std::string& p : *patterns) {
    auto re = std::make_unique<re2::RE2>(p, opts);
    if (!re->ok()) {
      return Fail(fmt::format("invalid {} pattern {}: error parsing regexp: {}", kind, Quote(p), re->error()));
    }
    out.push_back(std::move(re));
  }
  return out;
}

bool DomainMatches(std::string_view host, std::string_view entry) {
  if (host == entry) return true;
  // For the entry "b.c", the host "a.b.c" has '.' at index 5 - 3 - 1 = 1 and matches, while "ab.c"
  // has 'a' at index 0 and does not. The size test comes first because it keeps that index from
  // going below zero. Letter case counts.
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

bool AnyDomain(std::string_view host, const std::optional<std::vector<std::string>>& entries) {
  // Unset and empty lists both match nothing, so a caller for which an empty list means "no limit"
  // must test for that itself, as Validate does.
  if (!entries) return false;
  for (const std::string& e : *entries) {
    if (DomainMatches(host, e)) return true;
  }
  return false;
}

bool AnyMatch(std::string_view text, const std::vector<std::unique_ptr<re2::RE2>>& patterns) {
  for (const auto& re : patterns) {
    // PartialMatch finds the pattern anywhere in the text; a pattern that must cover the whole URL
    // needs its own ^ and $.
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

// JSON string escaping as the stored rules have always been written: the
// HTML-sensitive characters and the two Unicode line separators escaped too.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The bound on i keeps the
    // look-ahead inside the string, and the step of 2 plus the loop's own passes all three bytes.
    // Other UTF-8 bytes are copied unchanged.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void AppendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, (*list)[i]);
  }
  out += ']';
}

Status ReadInt(const json& v, std::string_view field, std::int64_t& dst) {
  // A null leaves dst as it was, so the default stands; in ReadList a null clears the list
  // instead.
  if (v.is_null()) return Ok();
  if (v.is_number_integer()) {
    dst = v.get<std::int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned()) {
    return Fail(fmt::format("{} is out of range", field));
  }
  return Fail(fmt::format("{} must be an integer, got {}", field, v.type_name()));
}

Status ReadList(const json& v, std::string_view field, std::optional<std::vector<std::string>>& dst) {
  if (v.is_null()) {
    dst.reset();
    return Ok();
  }
  if (!v.is_array()) return Fail(fmt::format("{} must be a list of strings, got {}", field, v.type_name()));
  // Collected aside, so dst keeps its old value when an element turns out not to be a string.
  std::vector<std::string> out;
  for (const json& e : v) {
    if (!e.is_string()) return Fail(fmt::format("{} must be a list of strings, got {} in it", field, e.type_name()));
    out.push_back(e.get<std::string>());
  }
  dst = std::move(out);
  return Ok();
}

}  // namespace

Validator::Validator(ValidatorRules rules) : rules_(std::move(rules)) {}
// Defined here and not in the header, where RE2 is only declared: destroying the unique_ptr
// members needs the complete type.
Validator::~Validator() = default;

Result<std::shared_ptr<Validator>> NewValidator(ValidatorRules rules) {
  std::shared_ptr<Validator> v(new Validator(std::move(rules)));
  // Compiled from the stored rules, since the parameter has been moved from. Both vectors are
  // filled before the pointer is handed out and only read afterwards. If both lists hold a bad
  // pattern, the allowed one is reported.
  VESKO_ASSIGN_OR_RETURN(v->allowedPatterns_, Compile(v->rules_.AllowedPatterns, "allowed"));
  VESKO_ASSIGN_OR_RETURN(v->excludePatterns_, Compile(v->rules_.ExcludePatterns, "exclude"));
  return v;
}

void Validator::SetVisited(std::int64_t count) {
  std::lock_guard lock(mu_);
  visited_ = count;
}

URLStatus Validator::Validate(const boost::urls::url_view& url, std::int64_t depth) {
  std::lock_guard lock(mu_);
  // Tested before anything else, so at the limit even a URL that would be skipped ends the walk.
  // With MaxLinks 3, three URLs are admitted and the next call finds visited_ at 3 and stops.
  if (rules_.MaxLinks > 0 && visited_ >= rules_.MaxLinks) return URLStatus::URLStop;
  if (rules_.MaxDepth > 0 && depth > rules_.MaxDepth) return URLStatus::URLSkip;
  const std::string host = url.host_address();  // no port, no IPv6 brackets
  if (AnyDomain(host, rules_.ExcludeDomains)) return URLStatus::URLSkip;
  // A URL without a host, such as a mailto link, has an empty host here and so fails a list of
  // ordinary domain names.
  if (rules_.AllowedDomains && !rules_.AllowedDomains->empty() && !AnyDomain(host, rules_.AllowedDomains)) {
    return URLStatus::URLSkip;
  }
  // The patterns see the URL in its standard form: the scheme, which is
  // case-insensitive, in lower case; everything else as the URL holds it
  // (its escapes are written back as they came). Copied only when the
  // scheme has an upper-case letter.
  std::string_view text(url.buffer().data(), url.buffer().size());
  // Declared outside the branch because text may point into it until the matching below is done.
  std::string standard;
  const std::string_view scheme = url.scheme();
  if (std::any_of(scheme.begin(), scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    standard.assign(text);
    // The scheme stands at the very start of the URL, so its indices are also those of the copy.
    for (std::size_t i = 0; i < scheme.size(); ++i) standard[i] = LowerASCII(standard[i]);
    text = standard;
  }
  // Exclusion is tested first and wins over an allowed pattern that matches the same URL.
  if (AnyMatch(text, excludePatterns_)) return URLStatus::URLSkip;
  if (!allowedPatterns_.empty() && !AnyMatch(text, allowedPatterns_)) return URLStatus::URLSkip;
  // Reached only when every check has passed, so skipped URLs don't use up MaxLinks.
  ++visited_;
  return URLStatus::URLVisit;
}

Result<std::string> MarshalValidatorRules(const ValidatorRules& rules) {
  std::string out;
  out.reserve(160);
  out += "{\"MaxDepth\":";
  out += std::to_string(rules.MaxDepth);
  out += ",\"MaxLinks\":";
  out += std::to_string(rules.MaxLinks);
  out += ",\"AllowedDomains\":";
  AppendList(out, rules.AllowedDomains);
  out += ",\"ExcludeDomains\":";
  AppendList(out, rules.ExcludeDomains);
  out += ",\"AllowedPatterns\":";
  AppendList(out, rules.AllowedPatterns);
  out += ",\"ExcludePatterns\":";
  AppendList(out, rules.ExcludePatterns);
  out += ",\"NoDepth\":";
  out += rules.NoDepth ? "true" : "false";
  out += '}';
  return out;
}

Result<ValidatorRules> UnmarshalValidatorRules(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return FailWrap("unmarshal validator rules", Error(e.what()));
  }
  if (!doc.is_object()) {
    // A document that is just null counts as rules never set and gives the defaults.
    if (doc.is_null()) return ValidatorRules{};
    return FailWrap("unmarshal validator rules", Error(fmt::format("expected an object, got {}", doc.type_name())));
  }
  ValidatorRules rules;
  // nlohmann::json holds its keys sorted, not in text order. If two spellings of one key are
  // present, the later in byte order is applied last: "maxdepth" overrides "MaxDepth".
  for (const auto& [key, value] : doc.items()) {
    Status st = Ok();
    if (EqualFoldASCII(key, "MaxDepth")) {
      st = ReadInt(value, "MaxDepth", rules.MaxDepth);
    } else if (EqualFoldASCII(key, "MaxLinks")) {
      st = ReadInt(value, "MaxLinks", rules.MaxLinks);
    } else if (EqualFoldASCII(key, "AllowedDomains")) {
      st = ReadList(value, "AllowedDomains", rules.AllowedDomains);
    } else if (EqualFoldASCII(key, "ExcludeDomains")) {
      st = ReadList(value, "ExcludeDomains", rules.ExcludeDomains);
    } else if (EqualFoldASCII(key, "AllowedPatterns")) {
      st = ReadList(value, "AllowedPatterns", rules.AllowedPatterns);
    } else if (EqualFoldASCII(key, "ExcludePatterns")) {
      st = ReadList(value, "ExcludePatterns", rules.ExcludePatterns);
    } else if (EqualFoldASCII(key, "NoDepth")) {
      if (value.is_boolean()) {
        rules.NoDepth = value.get<bool>();
      } else if (!value.is_null()) {
        st = Fail(fmt::format("NoDepth must be a boolean, got {}", value.type_name()));
      }
    }
    // The first bad field ends the reading, and the partly filled rules are dropped with it.
    if (!st) return FailWrap("unmarshal validator rules", st.error());
  }
  return rules;
}

}  // namespace vesko::server::crawler
