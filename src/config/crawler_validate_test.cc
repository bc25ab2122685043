/*
 * Pins the exact messages, paths and order of errors from the crawler and OAuth checks. Small
 * helpers build a default record, change one part of it and return what validation reports, so
 * each table row states only an input and its expected text. The crawler tests go through
 * CrawlerConfig::ValidateFields, which returns a list, and the OAuth tests through
 * Config::validateOAuth, which returns a single failure. Because whole lists are compared, an
 * extra or reordered error fails a test just as a missing one does.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace vesko::config {
namespace {

constexpr char kUnsupported[] = "An option is unsupported by the selected backend.";

// Sets the back end and its options on a default CrawlerConfig and returns only the messages. The
// path and code are asserted inside the loop, so an error from any other field also fails the
// test.
std::vector<std::string> OptionMessages(std::string_view backend, Value::Map options) {
  CrawlerConfig c;
  c.backend = std::string(backend);
  c.backend_options = std::move(options);
  std::vector<std::string> out;
  for (const FieldError& e : c.ValidateFields()) {
    EXPECT_EQ(e.path, "crawler.backend_options");
    EXPECT_EQ(e.code, "invalid_value");
    out.push_back(e.message);
  }
  return out;
}

TEST(CrawlerValidateTest, BackendOptions) {
  using V = std::vector<std::string>;
  struct Case {
    std::string backend;
    std::string option;
    Value value;
    V want;
  };
  // The rows cover both sides of a limit where there is one: port 0 and 70000 fail while 9222
  // passes as a string and as a double, and a delay of 86401 is one second over. Options that
  // exist for one back end are also tried on another, where they must count as unsupported.
  const Case cases[] = {
      {"http", "capture_delay", Value(std::int64_t{1}), V{kUnsupported}},
      {"bidi", "port", Value(std::int64_t{0}), V{"Use a browser port between 1 and 65535."}},
      {"bidi", "port", Value("70000"), V{"Use a browser port between 1 and 65535."}},
      {"bidi", "port", Value("9222"), V{}},
      {"bidi", "port", Value(9222.0), V{}},
      {"chromedp", "capture_delay", Value(std::int64_t{86401}), V{"Use a capture delay between 0 and 86400 seconds."}},
      {"chromedp", "capture_delay", Value(0.5), V{}},
      {"bidi", "capture_delay", Value("1500ms"), V{}},
      {"bidi", "capture_delay", Value("-1s"), V{"Use a nonnegative capture delay in seconds or a duration string."}},
      {"bidi", "capture_delay", Value("soon"), V{"Use a nonnegative capture delay in seconds or a duration string."}},
      {"chromedp", "exec_path", Value(std::int64_t{3}), V{"The file managed executable path must be a string."}},
      {"chromedp", "exec_path", Value("/usr/bin/chromium"), V{}},
      {"bidi", "exec_path", Value("/usr/bin/firefox"), V{kUnsupported}},
      {"bidi", "host", Value("127.0.0.1"), V{}},
      {"bidi", "host", Value("user@host"), V{"Use a browser hostname or IP address without a path or credentials."}},
      {"bidi", "host", Value(""), V{"Use a browser hostname or IP address without a path or credentials."}},
      {"bidi", "socket", Value("ws://127.0.0.1:9222/session"), V{}},
      {"bidi", "socket", Value("http://127.0.0.1:9222/"),
       V{"Use a ws:// or wss:// browser socket URL with a host and no fragment."}},
      {"chromedp", "socket", Value("ws://127.0.0.1:9222/"), V{kUnsupported}},
      {"bidi", "color", Value("red"), V{kUnsupported}},
  };
  for (const auto& c : cases) {
    // Each row runs with a single option, so at most one message can come back.
    EXPECT_EQ(OptionMessages(c.backend, Value::Map{{c.option, c.value}}), c.want)
        << c.backend << " " << c.option << "=" << DebugString(c.value);
  }
}

// The defaults give a valid value and an empty path, so a test spells out only the part it is
// about.
CrawlerCookie Cookie(std::string name, std::string domain, std::string path = "", std::string value = "v") {
  CrawlerCookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = std::move(path);
  return c;
}

// Returns the full error list, which also shows that cookies disturb no other field.
std::vector<FieldError> CookieErrors(std::vector<CrawlerCookie> cookies) {
  CrawlerConfig c;
  c.cookies = std::move(cookies);
  return c.ValidateFields();
}

TEST(CrawlerValidateTest, Cookies) {
  const FieldError bad{"crawler.cookies", "invalid_value",
                       "Use valid cookies with unique names per domain and path. A domain is required and paths must "
                       "start with /."};
  // These three share a name but differ in path or domain, so none repeats another. The numeric
  // address passes as IPv4 although it has no letter.
  EXPECT_TRUE(CookieErrors({Cookie("sid", "example.com", "/app"), Cookie("sid", "example.com", "/other"),
                            Cookie("sid", "10.0.0.1")})
                  .empty());
  // Same name, same domain once the dot and case are dropped, "" counts as "/".
  EXPECT_EQ(CookieErrors({Cookie("sid", ".Example.COM"), Cookie("sid", "example.com", "/")}),
            std::vector<FieldError>{bad});
  // Each entry breaks one rule. "." becomes empty once its leading dot is dropped, "app" lacks the
  // leading slash, "a;b" has a semicolon in the value, and "example.com:8080" fails because a
  // colon cannot occur in a domain.
  const CrawlerCookie invalid[] = {
      Cookie("sid", "."),          Cookie("sid", ""),         Cookie("", "example.com"),
      Cookie("s id", "example.com"), Cookie("sid", "example.com", "app"), Cookie("sid", "exa mple.com"),
      Cookie("sid", "example.com", "/", "a;b"), Cookie("sid", "example.com:8080"),
  };
  for (const auto& c : invalid) {
    // Every cookie is validated alone, so the error cannot be due to a scope left by an earlier
    // one.
    EXPECT_EQ(CookieErrors({c}), std::vector<FieldError>{bad}) << c.name << "@" << c.domain << c.path;
  }
}

TEST(CrawlerValidateTest, ProxyUserAgentHeadersAndCatalog) {
  CrawlerConfig c;
  // The blanks around the URL are deliberate: the proxy is trimmed before it is parsed.
  c.proxy = " socks5://127.0.0.1:1080 ";
  c.headers = {{"X-A", "tab\tis fine"}};
  c.user_agent = "Mozilla/5.0";
  EXPECT_TRUE(c.ValidateFields().empty());

  const std::string proxy_msg =
      "Use an HTTP or SOCKS5 proxy URL with a host, without credentials, a path, query, or fragment.";
  // One URL for each refused part: an https scheme, credentials, a path, a query and an empty
  // host. The query case has the path "/", which is acceptable by itself, so the query alone
  // causes the error.
  for (const char* proxy : {"https://proxy:8080", "http://user:pw@proxy:8080", "http://proxy:8080/path",
                            "http://proxy:8080/?a=1", "http://:8080"}) {
    CrawlerConfig p;
    p.proxy = proxy;
    EXPECT_EQ(p.ValidateFields(), (std::vector<FieldError>{{"crawler.proxy", "invalid_value", proxy_msg}})) << proxy;
  }

  CrawlerConfig h;
  // The map keeps both keys because they differ in case; the clash appears only after lowering.
  h.headers = {{"X-A", "1"}, {"x-a", "2"}};
  h.user_agent = "bad\x01";
  h.timeout = -1;
  h.backend = "lynx";
  // The list is compared in order. The first two come from the schema pass and follow the catalog,
  // timeout before backend; the other two follow the order of the hand-written checks. The unknown
  // back end adds no options error because no options are set.
  const std::vector<FieldError> want = {
      {"crawler.timeout", "invalid_value", "Must be at least 0."},
      {"crawler.backend", "invalid_value", "Choose one of the listed values."},
      {"crawler.user_agent", "invalid_value", "Use a user agent without control characters."},
      {"crawler.headers", "invalid_value", "Use unique HTTP header names and values without control characters."},
  };
  EXPECT_EQ(h.ValidateFields(), want);
}

TEST(HTTPHeadersTest, Table) {
  EXPECT_EQ(validateHTTPHeaders({}), "");
  EXPECT_EQ(validateHTTPHeaders({{"Authorization", "Bearer x"}, {"X-Trace", "1\t2"}}), "");
  // The tables fail for a space in the name, an empty name, a line feed, the DEL character 0x7f
  // and two names equal but for case.
  for (const StringMap& bad : std::vector<StringMap>{{{"Bad Name", "v"}}, {{"", "v"}}, {{"X-A", "a\nb"}},
                                                      {{"X-A", "a\x7f"}}, {{"X-A", "1"}, {"x-a", "2"}}}) {
    EXPECT_EQ(validateHTTPHeaders(bad), "Use unique HTTP header names and values without control characters.");
  }
  // Holds every accepted punctuation character and the first and last of each alphanumeric range,
  // so a narrowed range or a dropped symbol shows up.
  EXPECT_TRUE(validHTTPToken("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(validHTTPToken("a:b"));
  EXPECT_FALSE(validHTTPToken(""));
}

// Validates a default configuration holding one provider and returns the error text, or an empty
// string on success. An expected "" in the table therefore means the entry must pass.
std::string OAuthText(std::string name, OAuthEntry e) {
  Config c = CreateDefaultConfig();
  c.server.oauth[name] = std::move(e);
  auto st = c.validateOAuth();
  return st ? "" : st.error().text();
}

// The least that github and google accept. For oidc it is not enough, since that provider also
// needs a configuration_url or the three separate endpoints.
OAuthEntry Entry() {
  OAuthEntry e;
  e.client_id = "id";
  e.client_secret = "secret";
  return e;
}

TEST(OAuthValidateTest, Texts) {
  struct Case {
    std::string name;
    std::string provider;
    void (*mutate)(OAuthEntry&);
    std::string want;
  };
  // Claim and group checks run before the endpoint checks, so those rows would fail the same way
  // without a configuration_url. In the row without discovery auth_url is set, which makes
  // token_url the first one missing.
  const Case cases[] = {
      {"valid github", "github", [](OAuthEntry&) {}, ""},
      {"unknown provider", "gitlab", [](OAuthEntry&) {},
       "unknown oauth provider \"gitlab\": valid providers are github, google, oidc"},
      {"no client id", "google", [](OAuthEntry& e) { e.client_id.clear(); },
       "oauth provider \"google\": client_id is required"},
      {"no secret", "google", [](OAuthEntry& e) { e.client_secret.clear(); },
       "oauth provider \"google\": client_secret is required"},
      {"identity claim outside oidc", "github", [](OAuthEntry& e) { e.identity_claim = "email"; },
       "oauth provider \"github\": identity_claim is only supported for oidc"},
      {"identity claim with space", "oidc",
       [](OAuthEntry& e) {
         e.configuration_url = "https://id.example/.well-known/openid-configuration";
         e.identity_claim = "preferred username";
       },
       "oauth provider \"oidc\": identity_claim must not contain whitespace or control characters"},
      {"groups outside oidc", "google", [](OAuthEntry& e) { e.admin_groups = {"admins"}; },
       "oauth provider \"google\": admin_groups and groups_claim are only supported for oidc"},
      {"groups claim with control", "oidc",
       [](OAuthEntry& e) {
         e.configuration_url = "https://id.example/";
         // U+0085 is a control character outside ASCII, so this row fails if the check looks only
         // at single bytes below 0x20.
         e.groups_claim = "groups\u0085";
       },
       "oauth provider \"oidc\": groups_claim must not contain whitespace or control characters"},
      {"blank admin group", "oidc",
       [](OAuthEntry& e) {
         e.configuration_url = "https://id.example/";
         e.admin_groups = {"  "};
       },
       "oauth provider \"oidc\": admin_groups must contain nonblank names without control characters"},
      {"oidc without discovery", "oidc", [](OAuthEntry& e) { e.auth_url = "https://id.example/auth"; },
       "server.oauth.oidc.token_url: Provide this endpoint when OIDC discovery is not configured."},
      {"oidc with all endpoints", "oidc",
       [](OAuthEntry& e) {
         e.auth_url = "https://id.example/auth";
         e.token_url = "https://id.example/token";
         e.userinfo_url = "https://id.example/userinfo";
       },
       ""},
      {"endpoint port 0", "github", [](OAuthEntry& e) { e.token_url = "https://id.example:0/token"; },
       "server.oauth.github.token_url: Use an HTTP or HTTPS URL with a hostname and valid port, without "
       "credentials, spaces, or a fragment."},
      {"endpoint with credentials", "oidc",
       [](OAuthEntry& e) { e.configuration_url = "https://u:p@id.example/"; },
       "server.oauth.oidc.configuration_url: Use an HTTP or HTTPS URL with a hostname and valid port, without "
       "credentials, spaces, or a fragment."},
  };
  for (const auto& c : cases) {
    // A fresh entry per row keeps one mutation from leaking into the next.
    OAuthEntry e = Entry();
    c.mutate(e);
    EXPECT_EQ(OAuthText(c.provider, e), c.want) << c.name;
  }
  // Endpoint failures carry their own field error.
  Config c = CreateDefaultConfig();
  // With no endpoint set at all, the first one reported is auth_url, following the order of the
  // endpoint array.
  c.server.oauth["oidc"] = Entry();
  auto st = c.validateOAuth();
  ASSERT_FALSE(st);
  // The structured error has to survive the conversion to a general error, so that callers can
  // still get at its path and code.
  auto field = FindFieldError(st.error());
  ASSERT_TRUE(field);
  EXPECT_EQ(field->path, "server.oauth.oidc.auth_url");
  EXPECT_EQ(field->code, "invalid_configuration");
  EXPECT_EQ(ProviderNames(), (std::vector<std::string>{"github", "google", "oidc"}));
}

}  // namespace
}  // namespace vesko::config
