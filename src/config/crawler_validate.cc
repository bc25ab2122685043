// Checks of the settings that reach outside parties: the crawler section,
// the OAuth login providers and tables of HTTP headers.
#include <arpa/inet.h>

#include <charconv>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "config/config.h"
#include "config/text_util.h"

namespace vesko::config {

// The order here is also the order in which validateOAuth lists the valid providers in its error
// text.
const std::vector<std::string>& ProviderNames() {
  static const std::vector<std::string> kNames = {"github", "google", "oidc"};
  return kNames;
}

// Accepts ASCII letters, digits and the listed punctuation, so a space, a colon, a control
// character or a byte above 0x7e fails the whole string. Header names and cookie names both go
// through this check.
bool validHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Returns one fixed message for the first bad entry, or an empty string when all pass; an empty
// table passes.
std::string validateHTTPHeaders(const StringMap& headers) {
  std::set<std::string> seen;
  for (const auto& [name, value] : headers) {
    // Names are compared in lower case because HTTP header names ignore case: "X-A" and "x-a" are
    // two keys in the map but the second insert fails here. The token test comes first, so a
    // malformed name never enters the set.
    if (!validHTTPToken(name) || !seen.insert(Lower(name)).second || HasASCIIControlExceptTab(value)) {
      return "Use unique HTTP header names and values without control characters.";
    }
  }
  return "";
}

namespace {

constexpr char kUnsupportedOption[] = "An option is unsupported by the selected backend.";

// The plain text form of an option value: whole numbers print as digits.
std::string PlainText(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) return fmt::format("{}", v.as_double());
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return DebugString(v);
}

// The message for one back-end option, empty when it is acceptable.
std::string CheckBackendOption(std::string_view backend, const std::string& name, const Value& v) {
  // Each branch below pairs an option name with the back ends that accept it. A known name on
  // another back end falls through to the last return, exactly like an unknown name.
  const bool devtools = backend == kBackendDevTools;
  const bool bidi = backend == kBackendBiDi;
  if (name == "capture_delay" && (devtools || bidi)) {
    if (v.is_string()) {
      // A string is read as a duration, so "1500ms" passes, "-1s" fails on its sign and "soon"
      // fails to parse.
      auto d = ParseDuration(v.as_string());
      if (!d || d->count() < 0) return "Use a nonnegative capture delay in seconds or a duration string.";
      return "";
    }
    // Takes the schema of the first back-end property for the numeric form. The capture delay
    // therefore has to stay first in crawlerBackendSchema(), or another option's limits would be
    // applied here.
    const SettingSchema schema = crawlerBackendSchema().properties.front().schema;
    if (!schema.ValidateValue(SettingValue::From(v)).second.empty()) {
      return "Use a capture delay between 0 and 86400 seconds.";
    }
    return "";
  }
  if (name == "host" && bidi) {
    // The explicit length 10 covers the nine listed characters plus the literal's terminating NUL,
    // so a host with an embedded NUL is refused too.
    if (!v.is_string() || v.as_string().empty() ||
        v.as_string().find_first_of(std::string_view(" /\\?#@\r\n\t", 10)) != std::string::npos) {
      return "Use a browser hostname or IP address without a path or credentials.";
    }
    return "";
  }
  if (name == "port" && bidi) {
    // Going through text lets an integer, a string and a whole double share one parser: 9222,
    // "9222" and 9222.0 all become "9222".
    const std::string text = PlainText(v);
    int port = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, port, 10);
    // The p != end test demands that the whole text is a number: "9222.5" stops at the dot and
    // fails. Booleans and blanks give no digits, and a number too large for int sets ec.
    if (text.empty() || ec != std::errc() || p != end || port < 1 || port > 65535) {
      return "Use a browser port between 1 and 65535.";
    }
    return "";
  }
  if (name == "socket" && bidi) {
    std::optional<URLParts> u;
    // A value that is not a string leaves u empty, so it gets the same message as a URL that does
    // not parse.
    if (v.is_string()) u = ParseURLParts(v.as_string());
    if (!u || (u->scheme != "ws" && u->scheme != "wss") || u->host.empty() || u->has_fragment) {
      return "Use a ws:// or wss:// browser socket URL with a host and no fragment.";
    }
    return "";
  }
  if (name == "exec_path" && devtools) {
    return v.is_string() ? "" : "The file managed executable path must be a string.";
  }
  return kUnsupportedOption;
}

bool IsIPv4(const std::string& s) {
  // inet_pton needs somewhere to write the four address bytes; only its verdict is used.
  unsigned char buf[4];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

// A host name as cookies accept it: letters, digits, "-" and "." in labels
// of at most 63 characters, at least one letter, one leading "." allowed.
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if a dot had just been read makes the first label obey the same rules as later
  // ones: it may not begin with "-" or be empty.
  char last = '.';
  bool letter = false;
  std::size_t label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      // A dot closes a label. "a..b" fails because last is already a dot, "a-.b" because the label
      // ends in a hyphen.
      if (last == '.' || last == '-' || label == 0 || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && label <= 63 && letter;
}

bool ValidCookie(const CrawlerCookie& c) {
  if (!validHTTPToken(c.name)) return false;
  for (char ch : c.value) {
    const auto u = static_cast<unsigned char>(ch);
    // Leaves printable ASCII, space included, minus the quote, semicolon and backslash; the
    // semicolon would end the value inside a cookie header.
    if (u < 0x20 || u >= 0x7f || ch == '"' || ch == ';' || ch == '\\') return false;
  }
  for (char ch : c.path) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f || ch == ';') return false;
  }
  if (!IsCookieDomainName(c.domain) && !IsIPv4(c.domain)) return false;
  std::string_view domain = c.domain;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.empty() || domain.find_first_of(std::string_view(" /\\:@?#\r\n\t", 10)) != std::string_view::npos) {
    return false;
  }
  // An empty path is allowed and counts as "/" when ValidateFields compares scopes.
  return c.path.empty() || c.path.front() == '/';
}

bool HasSpaceOrControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    // Decodes whole code points and advances by the bytes consumed, so spaces and controls outside
    // ASCII are found as well, such as U+0085, which takes two bytes.
    i += DecodeUTF8Lossy(s, i, &cp);
    if (IsUnicodeSpace(cp) || IsUnicodeControl(cp)) return true;
  }
  return false;
}

bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += DecodeUTF8Lossy(s, i, &cp);
    if (IsUnicodeControl(cp)) return true;
  }
  return false;
}

bool ValidEndpointURL(const std::string& text) {
  if (text.find_first_of(" \t\r\n") != std::string::npos) return false;
  auto u = ParseURLParts(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_userinfo ||
      u->has_fragment) {
    return false;
  }
  // A bare colon with no digits after it is accepted; a port that is present must be a complete
  // number from 1 to 65535.
  if (u->has_port && !u->port.empty()) {
    int port = 0;
    auto [p, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), port, 10);
    if (ec != std::errc() || p != u->port.data() + u->port.size() || port < 1 || port > 65535) return false;
  }
  return true;
}

}  // namespace

// Gathers every problem instead of stopping at the first. The order is fixed: catalog fields,
// back-end options, user agent, proxy, headers, cookies.
std::vector<FieldError> CrawlerConfig::ValidateFields() const {
  std::vector<FieldError> out;
  const auto add = [&](std::string path, std::string message) {
    out.push_back(FieldError{std::move(path), kCodeInvalidValue, std::move(message)});
  };
  // settingValue looks values up by path in a whole Config, so this section is copied into an
  // otherwise default one.
  Config holder;
  holder.crawler = *this;
  for (const FieldMetadata& m : SharedFieldCatalog()) {
    // Only plain, editable crawler fields are checked by schema. Collections such as headers and
    // cookies get their own checks below.
    if (m.category != "crawler" || !m.read_only_reason.empty() || m.schema.sensitivity != "none" ||
        m.schema.collection != "none") {
      continue;
    }
    auto [value, msg] = m.schema.ValidateValue(settingValue(holder, m.path));
    if (!msg.empty()) add(m.path, msg);
  }
  for (const auto& [name, value] : backend_options) {
    std::string msg = CheckBackendOption(backend, name, value);
    if (!msg.empty()) add("crawler.backend_options", msg);
  }
  if (HasASCIIControlExceptTab(user_agent)) add("crawler.user_agent", "Use a user agent without control characters.");
  if (const std::string_view p = TrimSpace(proxy); !p.empty()) {
    auto u = ParseURLParts(p);
    if (!u || (u->scheme != "http" && u->scheme != "socks5") || u->host.empty() || u->has_userinfo ||
        !(u->path.empty() || u->path == "/") || u->has_query || u->has_fragment) {
      add("crawler.proxy",
          "Use an HTTP or SOCKS5 proxy URL with a host, without credentials, a path, query, or fragment.");
    }
  }
  if (std::string msg = validateHTTPHeaders(headers); !msg.empty()) add("crawler.headers", msg);
  std::set<std::tuple<std::string, std::string, std::string>> scopes;
  for (const CrawlerCookie& c : cookies) {
    std::string_view domain = c.domain;
    if (domain.starts_with('.')) domain.remove_prefix(1);
    // Two cookies clash when name, domain and path agree after normalizing: ".Example.COM" with an
    // empty path equals "example.com" with "/".
    auto scope = std::make_tuple(c.name, Lower(domain), c.path.empty() ? std::string("/") : c.path);
    // The scope is recorded before the cookie is validated, so even a malformed cookie occupies
    // its scope. Each offending cookie adds one error, whether it is repeated, invalid or both.
    const bool repeated = !scopes.insert(std::move(scope)).second;
    if (repeated || !ValidCookie(c)) {
      add("crawler.cookies",
          "Use valid cookies with unique names per domain and path. A domain is required and paths must start "
          "with /.");
    }
  }
  return out;
}

// Stops at the first failure, unlike ValidateFields, and an empty provider table passes. Endpoint
// failures carry a field path; the others are plain messages naming the provider.
Status Config::validateOAuth() const {
  const auto& names = ProviderNames();
  for (const auto& [name, e] : server.oauth) {
    const std::string q = Quote(name);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      return Fail(fmt::format("unknown oauth provider {}: valid providers are {}", q, list));
    }
    if (e.client_id.empty()) return Fail(fmt::format("oauth provider {}: client_id is required", q));
    if (e.client_secret.empty()) return Fail(fmt::format("oauth provider {}: client_secret is required", q));
    const bool oidc = name == "oidc";
    if (!e.identity_claim.empty()) {
      if (!oidc) return Fail(fmt::format("oauth provider {}: identity_claim is only supported for oidc", q));
      if (HasSpaceOrControl(e.identity_claim)) {
        return Fail(fmt::format("oauth provider {}: identity_claim must not contain whitespace or control characters",
                                q));
      }
    }
    // Past this point a provider other than oidc has empty group settings, so the next two checks
    // matter only for oidc.
    if (!oidc && (!e.admin_groups.empty() || !e.groups_claim.empty())) {
      return Fail(fmt::format("oauth provider {}: admin_groups and groups_claim are only supported for oidc", q));
    }
    if (HasSpaceOrControl(e.groups_claim)) {
      return Fail(
          fmt::format("oauth provider {}: groups_claim must not contain whitespace or control characters", q));
    }
    for (const std::string& g : e.admin_groups) {
      // Blanks inside a group name are allowed, as in "site admins"; only all-blank names and
      // control characters are refused.
      if (TrimSpace(g).empty() || HasControl(g)) {
        return Fail(fmt::format("oauth provider {}: admin_groups must contain nonblank names without control characters",
                                q));
      }
    }
    const std::pair<const char*, const std::string*> endpoints[] = {{"configuration_url", &e.configuration_url},
                                                                    {"auth_url", &e.auth_url},
                                                                    {"token_url", &e.token_url},
                                                                    {"userinfo_url", &e.userinfo_url}};
    // The array order decides which endpoint is reported when several are missing: auth_url, then
    // token_url, then userinfo_url.
    for (const auto& [key, value] : endpoints) {
      const std::string path = "server.oauth." + name + "." + key;
      if (!value->empty()) {
        if (!ValidEndpointURL(*value)) {
          return Fail(FieldError{path, kCodeInvalidConfiguration,
                                 "Use an HTTP or HTTPS URL with a hostname and valid port, without credentials, "
                                 "spaces, or a fragment."}
                          .AsError());
        }
      } else if (oidc && e.configuration_url.empty() && std::string_view(key) != "configuration_url") {
        return Fail(
            FieldError{path, kCodeInvalidConfiguration, "Provide this endpoint when OIDC discovery is not configured."}
                .AsError());
      }
    }
  }
  return Ok();
}

}  // namespace vesko::config
