#include "server/webserver/rules/rules.h"

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <sstream>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "config/rules.h"
#include "config/text_util.h"
#include "logging/log.h"
#include "server/indexer/search.h"
#include "server/model/user_rules.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

namespace {

constexpr std::string_view kRulesDomainMessage = "enter a domain such as example.com or an HTTP page URL";
constexpr std::string_view kRulesValidDomainMessage = "enter a valid domain such as example.com";
constexpr std::string_view kRulesExactURLMessage = "enter a complete URL, including its scheme and host";

// The four groups in the order they are read from a form and answered.
struct RulesGroup {
  std::string_view name;
  std::optional<config::Rule> config::Rules::*member;
};
constexpr RulesGroup kRulesGroups[] = {
    {"allow", &config::Rules::Allow},
    {"skip", &config::Rules::Skip},
    {"priority", &config::Rules::Priority},
    {"versioning", &config::Rules::Versioning},
};

// The length of the white space character at s[i], or 0.
std::size_t rulesSpaceAt(std::string_view s, std::size_t i) {
  char32_t cp;
  const std::size_t n = DecodeUTF8(s, i, &cp);
  return n != 0 && config::IsUnicodeSpace(cp) ? n : 0;
}

bool rulesHasSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (rulesSpaceAt(s, i) != 0) return true;
  }
  return false;
}

// The words of `text` between runs of white space, each once, in the order
// of their first appearance.
std::vector<std::string> rulesSplitPatterns(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = rulesSpaceAt(text, i); n > 0) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && rulesSpaceAt(text, i) == 0) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (seen.insert(word).second) out.emplace_back(word);
  }
  return out;
}

// One pattern compiled on its own with the rules' syntax; the compiler's
// message on failure.
Status rulesCompileOne(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return Fail("error parsing regexp: " + re.error());
  return Ok();
}

nlohmann::ordered_json rulesGroupJSON(const std::optional<config::Rule>& rule) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (rule) {
    for (const std::string& p : rule->ReStrs) list.push_back(p);
  }
  return list;
}

// The rules a change starts from: a copy of the rules in force. With user
// handling on these are always the caller's own lists (those the account
// leaves out stay out, so the global ones keep applying), with the alias
// table in force when `aliases` is to be changed; when their stored rules
// cannot be read the change is refused (the global rules are never changed
// on one user's behalf), logged, and answered 500.
std::optional<config::Rules> rulesForChange(WebContext& ctx, bool aliases) {
  config::Rules rules;
  if (ctx.Config->app.user_handling) {
    if (ctx.ownRules) {
      rules = *ctx.ownRules;
    } else {
      auto stored = model::GetOwnUserRules(ctx.UserID);
      if (!stored) {
        logging::Error().Err(stored.error()).Msg("refusing to change rules: the caller's stored rules cannot be read");
        serve500(ctx);
        return std::nullopt;
      }
      rules = std::move(*stored);
    }
    // Lists the user has not set stay unset (the global ones apply to
    // them); an alias change starts from the table the user sees.
    if (aliases && !rules.aliases) {
      rules.aliases = ctx.Config->rules ? ctx.Config->rules->aliases : std::nullopt;
      if (!rules.aliases) rules.aliases = config::Aliases();
    }
    return rules;
  } else if (ctx.Config->rules) {
    rules = *ctx.Config->rules;
  }
  rules.Complete();
  return rules;
}

// Compiles and saves `rules` and only then puts them in force: the caller's
// account with user handling on, else rules.json and the configuration.
// A failure is logged and answered 500, and the rules in force stay.
bool rulesCommit(WebContext& ctx, config::Rules rules) {
  // Groups the request compiled already (and checked) are not compiled
  // again.
  for (const RulesGroup& g : kRulesGroups) {
    std::optional<config::Rule>& rule = rules.*(g.member);
    if (!rule || rule->compiled()) continue;
    if (Status st = rule->Compile(); !st) {
      logging::Error().Err(st.error()).Msg("failed to compile rules");
      serve500(ctx);
      return false;
    }
  }
  if (ctx.Config->app.user_handling) {
    if (Status st = model::SaveUserRules(ctx.UserID, rules); !st) {
      logging::Error().Err(st.error()).Msg("failed to save user rules");
      serve500(ctx);
      return false;
    }
    ctx.userRules = config::LayeredRules(rules, ctx.Config->rules ? &*ctx.Config->rules : nullptr);
    ctx.ownRules = std::move(rules);
    return true;
  }
  // Only the editing requests hold the live record; anything else has
  // nothing to put the rules in force in.
  if (ctx.liveConfig == nullptr) {
    logging::Error().Err(Error("no live configuration")).Msg("failed to save rules");
    serve500(ctx);
    return false;
  }
  // SaveRules writes the record's own rules and reads them back: a staged
  // record carries the new ones, so the configuration in force is replaced
  // only once the file is written and read.
  config::Config staged = *ctx.Config;
  staged.rules = std::move(rules);
  if (Status st = staged.SaveRules(); !st) {
    logging::Error().Err(st.error()).Msg("failed to save rules");
    serve500(ctx);
    return false;
  }
  ctx.liveConfig->rules = std::move(staged.rules);
  return true;
}

void serveRulesGet(WebContext& ctx) {
  const config::Rules* rules = rulesInForce(ctx);
  nlohmann::ordered_json body;
  for (const RulesGroup& g : kRulesGroups) {
    body[std::string(g.name)] = rules ? rulesGroupJSON(rules->*g.member) : nlohmann::ordered_json::array();
  }
  nlohmann::ordered_json aliases = nlohmann::ordered_json::object();
  if (rules && rules->aliases) {
    for (const auto& [k, v] : *rules->aliases) aliases[k] = v;
  }
  body["aliases"] = std::move(aliases);
  ctx.JSONStatus(200, body);
}

// Compiles one group as it is matched: all its patterns as one set, and
// for priority patterns also as searches match them against every hit.
// The reason a group cannot be taken, answered as 400.
Status rulesCompileGroup(const RulesGroup& g, config::Rule& rule) {
  if (Status st = rule.Compile(); !st) {
    return Fail(fmt::format("{}: the {} patterns are too large to compile together ({}); use fewer or simpler patterns",
                            g.name, rule.ReStrs.size(), st.error().text()));
  }
  if (&g == &kRulesGroups[2]) {
    if (Status st = indexer::CheckPriorityPatterns(rule.ReStrs); !st) {
      return Fail(fmt::format("{}: {}; use fewer or simpler patterns", g.name, st.error().text()));
    }
  }
  return Ok();
}

void serveRulesPost(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  // Every present group is checked and compiled before anything changes.
  // Saves come one at a time (they hold the live record, which holds up
  // no search: searches read the configuration published before).
  std::vector<std::pair<const RulesGroup*, config::Rule>> replaced;
  for (const RulesGroup& g : kRulesGroups) {
    // The first value of a present key, even an empty one.
    auto it = ctx.postForm.lower_bound(std::string(g.name));
    if (it == ctx.postForm.end() || it->first != g.name) continue;
    std::vector<std::string> patterns = rulesSplitPatterns(it->second);
    if (patterns.size() > config::kMaxRulePatterns) {
      const std::string limit = std::to_string(config::kMaxRulePatterns);
      writePlainText(*ctx.Response, 400,
                     std::string(g.name) + ": more than " + limit + " patterns; a rule group holds at most " + limit);
      return;
    }
    if (Status st = validatePatterns(patterns); !st) {
      writePlainText(*ctx.Response, 400, std::string(g.name) + ": " + st.error().text());
      return;
    }
    config::Rule rule(std::move(patterns));
    if (Status st = rulesCompileGroup(g, rule); !st) {
      writePlainText(*ctx.Response, 400, st.error().text());
      return;
    }
    replaced.emplace_back(&g, std::move(rule));
  }
  std::optional<config::Rules> rules = rulesForChange(ctx, /*aliases=*/false);
  if (!rules) return;
  for (auto& [g, rule] : replaced) (*rules).*(g->member) = std::move(rule);
  if (!rulesCommit(ctx, std::move(*rules))) return;
  ctx.Response->WriteHeader(200);
}

// The member named `name` regardless of case, an exact match first.
const nlohmann::json* rulesMember(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
      same = c == name[i];
    }
    if (same) return &*it;
  }
  return nullptr;
}

struct RulePreviewRequest {
  std::string pattern;
  std::string domain;
  std::string exact_url;
  bool include_subdomains = false;
  std::string url;
};

// Decodes one JSON object (what follows it is not read); none when the
// body is no such object or a member has the wrong type.
std::optional<RulePreviewRequest> rulesDecodePreview(std::string body) {
  if (!JsonDepthWithin(body)) return std::nullopt;
  nlohmann::json j;
  try {
    std::istringstream in(std::move(body));
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  RulePreviewRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return std::nullopt;
  for (auto [name, target] : {std::pair{"pattern", &req.pattern}, std::pair{"domain", &req.domain},
                              std::pair{"exact_url", &req.exact_url}, std::pair{"url", &req.url}}) {
    const nlohmann::json* v = rulesMember(j, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *target = v->get<std::string>();
  }
  if (const nlohmann::json* v = rulesMember(j, "include_subdomains"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    req.include_subdomains = v->get<bool>();
  }
  return req;
}

Result<std::string> rulesReadBody(httpd::Body& body) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(std::size_t n, body.Read(buf, sizeof(buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The lookup profile of internationalised domain names: non-transitional
// processing, the STD3 ASCII rules, the hyphen, joiner and bidi checks.
const icu::IDNA* rulesIDNA() {
  static const icu::IDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::IDNA* made = icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                                         UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI |
                                                         UIDNA_CHECK_CONTEXTJ,
                                                     status);
    if (U_FAILURE(status)) {
      delete made;
      return static_cast<icu::IDNA*>(nullptr);
    }
    return made;
  }();
  return idna;
}

// The conversion's result, or none on an error other than the DNS length
// limits (the labels are checked separately).
std::optional<std::string> rulesIDNAConvert(std::string_view name, bool to_ascii) {
  const icu::IDNA* idna = rulesIDNA();
  if (idna == nullptr) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(name.data(), static_cast<std::int32_t>(name.size()));
  if (to_ascii) {
    idna->nameToASCII_UTF8(piece, sink, info, status);
  } else {
    idna->nameToUnicodeUTF8(piece, sink, info, status);
  }
  constexpr std::uint32_t kLengthErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.getErrors() & ~kLengthErrors) != 0) return std::nullopt;
  return out;
}

bool rulesValidLabels(std::string_view ascii) {
  while (true) {
    const std::size_t dot = ascii.find('.');
    const std::string_view label = ascii.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    ascii.remove_prefix(dot + 1);
  }
}

std::string rulesPercentEncodeHigh(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int rulesHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host as a URL parser hands it out: percent escapes decoded.
std::string rulesDecodeHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size()) {
      const int hi = rulesHexDigit(host[i + 1]), lo = rulesHexDigit(host[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(host[i]);
  }
  return out;
}

bool rulesIsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string escapeRulePattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

Status validatePatterns(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (Status st = rulesCompileOne(p); !st) return Fail("invalid pattern " + Quote(p) + ": " + st.error().text());
  }
  return Ok();
}

Result<std::string> domainRulePattern(std::string_view input, bool include_subdomains) {
  std::string text(config::TrimSpace(input));
  if (text.find("://") == std::string::npos) text.insert(0, "https://");
  auto parts = config::ParseURLParts(text);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() || parts->has_userinfo) {
    return Fail(std::string(kRulesDomainMessage));
  }
  std::string host = rulesDecodeHost(parts->host);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return Fail(std::string(kRulesValidDomainMessage));

  std::string host_part;
  bool ip = false;
  if (rulesIsIPAddress(host)) {
    ip = true;
    host_part = escapeRulePattern(host.find(':') != std::string::npos ? "[" + host + "]" : host);
  } else {
    auto ascii = rulesIDNAConvert(host, true);
    if (!ascii || ascii->empty() || ascii->size() > 253 || !rulesValidLabels(*ascii)) {
      return Fail(std::string(kRulesValidDomainMessage));
    }
    host_part = escapeRulePattern(*ascii);
    if (auto unicode = rulesIDNAConvert(*ascii, false); unicode && *unicode != *ascii) {
      host_part = "(?:" + host_part + "|" + escapeRulePattern(*unicode) + "|" +
                  escapeRulePattern(rulesPercentEncodeHigh(*unicode)) + ")";
    }
  }
  std::string pattern = "(?i)^https?://(?:[^/?#@]*@)?";
  if (include_subdomains && !ip) pattern += "(?:[^./:?#@]+\\.)*";
  pattern += host_part;
  if (!ip) pattern += "\\.?";
  pattern += "(?::[0-9]+)?(?:[/?#]|$)";
  return pattern;
}

Result<std::string> exactURLRulePattern(std::string_view input) {
  const std::string_view text = config::TrimSpace(input);
  auto parts = config::ParseURLParts(text);
  if (!parts || parts->scheme.empty() ||
      (parts->host.empty() && !(parts->scheme == "file" && parts->path.starts_with('/')))) {
    return Fail(std::string(kRulesExactURLMessage));
  }
  if (rulesHasSpace(text)) return Fail("encode spaces in the URL as %20");
  return "^" + escapeRulePattern(text) + "$";
}

void serveRules(WebContext& ctx) {
  const std::string& method = ctx.Request->method;
  if (method == "GET") {
    serveRulesGet(ctx);
  } else if (method == "POST") {
    serveRulesPost(ctx);
  } else {
    serve500(ctx);
  }
}

void serveRulePreview(WebContext& ctx) {
  auto body = rulesReadBody(*ctx.Request->body);
  if (!body) {
    if (requestBodyTooLarge(ctx, body.error())) return;
    writePlainText(*ctx.Response, 400, "Invalid rule preview request");
    return;
  }
  std::optional<RulePreviewRequest> req = rulesDecodePreview(std::move(*body));
  if (!req) {
    writePlainText(*ctx.Response, 400, "Invalid rule preview request");
    return;
  }
  const std::string_view pattern_in = config::TrimSpace(req->pattern);
  const std::string_view domain = config::TrimSpace(req->domain);
  const std::string_view exact_url = config::TrimSpace(req->exact_url);
  if (int{!pattern_in.empty()} + int{!domain.empty()} + int{!exact_url.empty()} != 1) {
    writePlainText(*ctx.Response, 400, "Provide exactly one of domain, exact_url, or pattern");
    return;
  }
  std::string pattern;
  if (!domain.empty()) {
    auto built = domainRulePattern(domain, req->include_subdomains);
    if (!built) {
      writePlainText(*ctx.Response, 400, built.error().text());
      return;
    }
    pattern = std::move(*built);
  } else if (!exact_url.empty()) {
    auto built = exactURLRulePattern(exact_url);
    if (!built) {
      writePlainText(*ctx.Response, 400, built.error().text());
      return;
    }
    pattern = std::move(*built);
  } else {
    pattern = std::string(pattern_in);
  }
  if (rulesHasSpace(pattern)) {
    writePlainText(*ctx.Response, 400, "Enter one pattern without spaces. Use \\s to match whitespace.");
    return;
  }
  if (Status st = rulesCompileOne(pattern); !st) {
    writePlainText(*ctx.Response, 400, "Invalid pattern: " + st.error().text());
    return;
  }
  config::Rule rule(std::vector<std::string>{pattern});
  if (Status st = rule.Compile(); !st) {
    writePlainText(*ctx.Response, 400, "Invalid pattern: " + st.error().text());
    return;
  }
  nlohmann::ordered_json answer;
  answer["pattern"] = pattern;
  if (const std::string_view url = config::TrimSpace(req->url); !url.empty()) {
    auto parts = config::ParseURLParts(url);
    if (!parts || parts->scheme.empty()) {
      writePlainText(*ctx.Response, 400, "Enter a complete test URL, including its scheme");
      return;
    }
    answer["matches"] = rule.Match(url);
  }
  ctx.JSONStatus(200, answer);
}

namespace {

// Why an alias may not be kept, or empty text. An expansion may be any
// query text, a web address among it; but never a NUL byte, nor a
// "javascript:" address, which a browser would run where the expansion is
// opened. The scheme is read as a browser reads an address: after leading
// controls and spaces, with tabs and line breaks dropped.
std::string aliasRefusal(std::string_view keyword, std::string_view value) {
  if (keyword.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return "invalid alias: NUL characters are not allowed";
  }
  constexpr std::string_view kScript = "javascript";
  std::string scheme;
  bool colon = false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r' || (scheme.empty() && u <= 0x20)) continue;
    if (c == ':') {
      colon = true;
      break;
    }
    if (scheme.size() == kScript.size()) break;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (colon && scheme == kScript) return "invalid alias: javascript: URLs are not allowed";
  return {};
}

}  // namespace

void serveAddAlias(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  const std::string keyword(ctx.FormValue("alias-keyword"));
  const std::string value(ctx.FormValue("alias-value"));
  if (keyword.empty() || value.empty()) {
    ctx.Response->WriteHeader(200);
    return;
  }
  if (std::string refusal = aliasRefusal(keyword, value); !refusal.empty()) {
    writePlainText(*ctx.Response, 400, refusal);
    return;
  }
  std::optional<config::Rules> rules = rulesForChange(ctx, /*aliases=*/true);
  if (!rules) return;
  (*rules->aliases)[keyword] = value;
  if (!rulesCommit(ctx, std::move(*rules))) return;
  ctx.Response->WriteHeader(200);
}

void serveDeleteAlias(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  const std::string keyword(ctx.FormValue("alias"));
  std::optional<config::Rules> rules = rulesForChange(ctx, /*aliases=*/true);
  if (!rules) return;
  if (rules->aliases->erase(keyword) == 0) {
    writePlainText(*ctx.Response, 404, "alias not found");
    return;
  }
  if (!rulesCommit(ctx, std::move(*rules))) return;
  ctx.Response->WriteHeader(200);
}

void InstallRulesEndpoints(std::vector<Endpoint>& table) {
  SetHandler(table, "GET", "/api/rules", serveRules);
  SetHandler(table, "POST", "/api/rules", serveRules);
  SetHandler(table, "POST", "/api/rules/preview", serveRulePreview);
  SetHandler(table, "POST", "/api/add_alias", serveAddAlias);
  SetHandler(table, "POST", "/api/delete_alias", serveDeleteAlias);
}

}  // namespace vesko::server::webserver
