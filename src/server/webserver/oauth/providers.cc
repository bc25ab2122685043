// The three identity providers: authorization URLs, the code exchange, and
// the identity read from the provider's user record or OpenID Connect
// claims.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "config/text_util.h"
#include "server/session/session.h"
#include "server/webserver/oauth/oauth.h"
#include "server/webserver/query_values.h"

namespace vesko::server::webserver::oauth {

namespace {

using nlohmann::json;

// Turns a provider name and its configuration into a login identity in two stages. First comes an
// authorization URL built from sorted parameters, then a code exchange followed by a bearer
// request for the user record. The three providers share the helpers for sending, parsing and form
// encoding, and differ in token format, scopes and how the UID is formed. GetUserInfo takes the
// body GetToken obtained, so the exchange comes first; an OpenID Connect provider without
// configured endpoints also needs Prepare before either stage. Failures travel back as Result or
// Status values, mostly prefixed with the provider's name. The fixed service endpoints are the
// state that can change between calls, and a mutex guards them.
constexpr std::string_view kGoogleScopeHost = "https://www.googleapis.com";

// Guards servicesValue(). As a function-local static it is built on first use, so it works even
// when called during another object's static initialization.
std::mutex& servicesMutex() {
  static std::mutex mu;
  return mu;
}
// Hands out a mutable reference without locking, so the caller must hold servicesMutex() for as
// long as it uses the reference.
ServiceEndpoints& servicesValue() {
  static ServiceEndpoints value;
  return value;
}

// The client every provider request goes through: 10 seconds for a whole
// exchange, and no redirects (a provider endpoint that redirects is
// misconfigured, and credentials must not travel on).
Result<http::Client> oauthHTTPClient() {
  // The initializer runs once, even when several threads arrive together. A failed
  // http::Client::New is kept as well, so every later request then returns that same error instead
  // of trying again.
  static const Result<http::Client> client = [] {
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    options.max_redirects = 0;
    return http::Client::New(options);
  }();
  return client;
}

// Sends `request`; only status 200 counts as success.
Result<http::Response> oauthDoRequest(const CancelToken& cancel, http::Request request) {
  VESKO_ASSIGN_OR_RETURN(http::Client client, oauthHTTPClient());
  request.follow_redirects = false;
  request.max_body = kMaxResponseBody;
  // An error answer is dropped unread beyond a little: nothing reads it.
  request.max_error_body = 4096;
  VESKO_ASSIGN_OR_RETURN(http::Response response, client.Do(cancel, request));
  // Other success codes such as 204 fail here too, and so does a redirect answer. Callers can
  // therefore go straight to the body without looking at the status.
  if (response.status != 200) return Fail("unexpected response status code: " + std::to_string(response.status));
  return response;
}

// An oversized body becomes an error and is never handed on for parsing, so a truncated document
// cannot be taken for a whole one.
Result<std::string> oauthReadBody(const http::Response& response) {
  if (response.body_too_large) return Fail("response body exceeds " + std::to_string(kMaxResponseBody) + " bytes");
  return response.body;
}

// The library's message without its "[json.exception.<kind>] " prefix.
std::string oauthJSONError(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The boundary between the throwing JSON library and the Result style used here. Empty input and
// trailing text after the value are parse errors. Success only means valid JSON: a bare number or
// a list passes too, so callers check is_object() themselves.
Result<json> oauthParseJSON(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    return Fail(oauthJSONError(e.what()));
  }
}

// Reads the text member `key` of `object` into `out`: absent or null
// leaves it, anything but text fails.
Status oauthTextMember(const json& object, std::string_view key, std::string& out) {
  // Expects an object. On a JSON list find() returns end(), and the member would look absent
  // instead of reporting a malformed answer.
  auto it = object.find(key);
  // Only absent and null leave `out` alone. An empty string is text and does overwrite it.
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Quote(key) + " is a JSON " + std::string(it->type_name()) + ", not a string");
  out = it->get<std::string>();
  return Ok();
}

// Fills `out` only after every element has proved to be text, so a failure leaves the old list in
// place. Absent or null keeps the old list as well, while an empty list replaces it.
Status oauthTextListMember(const json& object, std::string_view key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  const Error bad(Quote(key) + " must be a list of strings");
  if (!it->is_array()) return Fail(bad);
  std::vector<std::string> values;
  for (const json& v : *it) {
    if (!v.is_string()) return Fail(bad);
    values.push_back(v.get<std::string>());
  }
  out = std::move(values);
  return Ok();
}

// Whether a verification flag says yes: the JSON true, or the text "true"
// that some providers send.
bool oauthIsTrue(const json& object, std::string_view key) {
  // Anything else counts as no: an absent key, null, the number 1, or the text "True", since the
  // comparison is exact.
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && it->get<std::string>() == "true";
}

// application/x-www-form-urlencoded: keys in ascending byte order.
std::string oauthFormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    AppendQueryEscaped(out, k);
    out.push_back('=');
    AppendQueryEscaped(out, v);
  }
  return out;
}

// The pieces of `text` between runs of white space (ASCII or Unicode).
void oauthSplitFields(std::string_view text, std::vector<std::string>& out, std::set<std::string, std::less<>>& seen) {
  // Returns the byte length of the white space character at `i`, or 0 if there is none, so one
  // call both tests and gives the step width. The scan over a piece moves byte by byte and also
  // asks at positions inside a multi-byte character.
  auto spaceAt = [&](std::size_t i) -> std::size_t {
    char32_t cp;
    const std::size_t n = DecodeUTF8(text, i, &cp);
    return n != 0 && config::IsUnicodeSpace(cp) ? n : 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = spaceAt(i); n > 0) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && spaceAt(i) == 0) ++i;
    const std::string_view piece = text.substr(start, i - start);
    // `seen` belongs to the caller and lives across calls, so a scope repeated in a later text is
    // dropped as well. `out` keeps the order of first appearance, which the sorted set alone would
    // lose.
    if (seen.insert(std::string(piece)).second) out.emplace_back(piece);
  }
}

// The defaults first, then the configured scopes; each piece once.
void addScopes(std::map<std::string, std::string>& params, const std::string& name, std::string_view defaults,
               const std::vector<std::string>& extra) {
  // Each configured entry may itself hold several scopes. Defaults "openid email profile" with the
  // extras "groups email" and " offline_access" give "openid email profile groups offline_access".
  std::vector<std::string> pieces;
  std::set<std::string, std::less<>> seen;
  oauthSplitFields(defaults, pieces, seen);
  for (const std::string& s : extra) oauthSplitFields(s, pieces, seen);
  // With no scopes at all the parameter is left out rather than sent empty.
  if (pieces.empty()) return;
  std::string joined;
  for (const std::string& p : pieces) {
    if (!joined.empty()) joined.push_back(' ');
    joined += p;
  }
  params[name] = std::move(joined);
}

// The map sorts the parameters, so equal requests give identical URLs: client_id, code_challenge,
// code_challenge_method, redirect_uri, response_type, scope, state. The two challenge parameters
// appear together or not at all, since a method without a challenge means nothing to the provider.
std::string oauthRedirectURL(const std::string& auth_url, const std::pair<std::string, std::string>& scope,
                             const RedirectURIRequest& r) {
  std::map<std::string, std::string> params{
      {"client_id", r.clientID}, {"response_type", "code"}, {"redirect_uri", r.redirectURI}, {"state", r.state}};
  if (!r.codeChallenge.empty()) {
    params["code_challenge"] = r.codeChallenge;
    params["code_challenge_method"] = "S256";
  }
  addScopes(params, scope.first, scope.second, r.scopes);
  return auth_url + "?" + oauthFormEncode(params);
}

// The Accept header must stay last in the list: GitHubOAuth::GetToken removes it with pop_back(),
// and a header added after it would be removed in its place.
http::Request oauthFormPost(const std::string& url, const std::map<std::string, std::string>& form) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = oauthFormEncode(form);
  return req;
}

http::Request oauthBearerGet(const std::string& url, const std::string& access_token) {
  http::Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  return req;
}

// The token form of Google and OpenID Connect.
std::map<std::string, std::string> oauthCodeGrantForm(const TokenRequest& r) {
  // The redirect URI and the verifier must match what the authorization request used. The provider
  // compares the redirect URI and hashes the verifier to check it against the earlier challenge,
  // so a fresh verifier here would make the exchange fail.
  std::map<std::string, std::string> form{{"grant_type", "authorization_code"},
                                          {"code", r.code},
                                          {"redirect_uri", r.redirectURI},
                                          {"client_id", r.clientID},
                                          {"client_secret", r.clientSecret}};
  if (!r.codeVerifier.empty()) form["code_verifier"] = r.codeVerifier;
  return form;
}

// The first "access_token" of a form-encoded token answer.
Result<std::string> oauthFormAccessToken(std::string_view body) {
  // "access_token=abc&scope=x" gives "abc". A missing token gives an empty string rather than an
  // error, and the caller tests for that. The loop goes on after the token is found, so a
  // malformed pair further on still fails the whole answer.
  std::string token;
  bool found = false;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    // Without "=" the whole pair is the key and the value is empty. A bare "access_token" thus
    // counts as the first one, and a later "access_token=abc" is ignored.
    const std::size_t eq = pair.find('=');
    auto key = UnescapeQueryComponent(pair.substr(0, eq));
    auto value = UnescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return Fail("invalid URL escape in " + Quote(pair));
    if (!found && *key == "access_token") {
      token = std::move(*value);
      found = true;
    }
  }
  return token;
}

// "access_token" of a JSON token answer.
Result<std::string> oauthJSONAccessToken(std::string_view body) {
  // An absent or null token comes back as an empty string, which each caller turns into its own
  // error message.
  VESKO_ASSIGN_OR_RETURN(json doc, oauthParseJSON(body));
  if (!doc.is_object()) return Fail("expected a JSON object, found a JSON " + std::string(doc.type_name()));
  std::string token;
  VESKO_RETURN_IF_ERROR(oauthTextMember(doc, "access_token", token));
  return token;
}

// Identifies users by GitHub's numeric account id, so renaming the login does not change the UID.
// The configuration can replace the authorization and token URLs, but the user record URL comes
// from Services() alone.
class GitHubOAuth final : public Provider {
 public:
  explicit GitHubOAuth(const ProviderConfig& c) {
    // A copy taken at construction: replacing the endpoints later does not reach a provider that
    // already exists.
    const ServiceEndpoints s = Services();
    AuthURL = c.AuthURL.empty() ? s.GitHubAuthURL : c.AuthURL;
    TokenURL = c.TokenURL.empty() ? s.GitHubTokenURL : c.TokenURL;
    UserURL = s.GitHubUserURL;
  }
  std::string GetRedirectURL(const RedirectURIRequest& r) const override {
    return oauthRedirectURL(AuthURL, GetScope(), r);
  }
  std::pair<std::string, std::string> GetScope() const override { return {"scope", "read:user"}; }
  Result<http::Response> GetToken(const CancelToken& cancel, const TokenRequest& r) override {
    // Unlike oauthCodeGrantForm this sends no grant_type.
    std::map<std::string, std::string> form{
        {"client_id", r.clientID}, {"client_secret", r.clientSecret}, {"code", r.code}, {"redirect_uri", r.redirectURI}};
    if (!r.codeVerifier.empty()) form["code_verifier"] = r.codeVerifier;
    http::Request req = oauthFormPost(TokenURL, form);
    // GitHub answers in form encoding unless asked otherwise.
    req.headers.pop_back();
    auto resp = oauthDoRequest(cancel, std::move(req));
    if (!resp) return FailWrap("github: failed to exchange token", resp.error());
    return resp;
  }
  Result<UserInfoResponse> GetUserInfo(const CancelToken& cancel, const TokenResponse& token) override {
    auto access = oauthFormAccessToken(token.body);
    if (!access) return FailWrap("github: failed to parse token response", access.error());
    // GitHub can report a refused code with status 200 and error fields in the body. Such an
    // answer passes the status check and the form parser, and is stopped here.
    if (access->empty()) return Fail("github: no access token found");
    auto resp = oauthDoRequest(cancel, oauthBearerGet(UserURL, *access));
    if (!resp) return FailWrap("github: failed to execute UserInfo request", resp.error());
    auto body = oauthReadBody(*resp);
    if (!body) return FailWrap("github: failed to read UserInfo response", body.error());
    std::uint64_t id = 0;
    std::string login, email;
    // The lambda gives the early returns inside it a single exit, so every parsing error receives
    // the same prefix below.
    Status parsed = [&]() -> Status {
      VESKO_ASSIGN_OR_RETURN(json doc, oauthParseJSON(*body));
      if (!doc.is_object()) return Fail("expected a JSON object, found a JSON " + std::string(doc.type_name()));
      if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
        // The parser stores nonnegative integers as unsigned, so -5, 1.0 and "7" are all refused
        // instead of being converted to some id.
        if (!it->is_number_unsigned()) return Fail("\"id\" must be a nonnegative integer, found " + it->dump());
        id = it->get<std::uint64_t>();
      }
      VESKO_RETURN_IF_ERROR(oauthTextMember(doc, "login", login));
      return oauthTextMember(doc, "email", email);
    }();
    if (!parsed) return FailWrap("github: failed to parse UserInfo response", parsed.error());
    if (login.empty()) return Fail("github: failed to get user login from UserInfo");
    // Zero is the starting value, so this catches an absent or null id as well as a literal 0.
    // Without it all such users would share the UID "github:0".
    if (id == 0) return Fail("github: failed to get user id from UserInfo");
    // Id 42 gives "github:42". The email may be empty, because GitHub sends null for users who
    // keep theirs private. Accounts are stored under this UID, so changing the prefix would cut
    // existing users off from their accounts.
    return UserInfoResponse{"github:" + std::to_string(id), email, login, std::nullopt};
  }
  Status Prepare(const CancelToken&, const PrepareRequest&) override { return Ok(); }

  std::string AuthURL, TokenURL, UserURL;
};

// Identifies users by email address, so a user whose Google address changes arrives with a
// different UID. As with GitHub, the user record URL cannot be configured.
class GoogleOAuth final : public Provider {
 public:
  explicit GoogleOAuth(const ProviderConfig& c) {
    const ServiceEndpoints s = Services();
    AuthURL = c.AuthURL.empty() ? s.GoogleAuthURL : c.AuthURL;
    TokenURL = c.TokenURL.empty() ? s.GoogleTokenURL : c.TokenURL;
    UserInfoURL = s.GoogleUserInfoURL;
  }
  std::string GetRedirectURL(const RedirectURIRequest& r) const override {
    return oauthRedirectURL(AuthURL, GetScope(), r);
  }
  std::pair<std::string, std::string> GetScope() const override {
    // Two scopes in one space-separated string, which addScopes splits again. GetUserInfo cannot
    // succeed without the email scope, since the address becomes the UID.
    return {"scope", std::string(kGoogleScopeHost) + "/auth/userinfo.email " + std::string(kGoogleScopeHost) +
                         "/auth/userinfo.profile"};
  }
  Result<http::Response> GetToken(const CancelToken& cancel, const TokenRequest& r) override {
    auto resp = oauthDoRequest(cancel, oauthFormPost(TokenURL, oauthCodeGrantForm(r)));
    if (!resp) return FailWrap("google: failed to exchange token", resp.error());
    return resp;
  }
  Result<UserInfoResponse> GetUserInfo(const CancelToken& cancel, const TokenResponse& token) override {
    auto access = oauthJSONAccessToken(token.body);
    if (!access) return FailWrap("google: failed to parse token response", access.error());
    if (access->empty()) return Fail("google: access token not found");
    auto resp = oauthDoRequest(cancel, oauthBearerGet(UserInfoURL, *access));
    if (!resp) return FailWrap("google: failed to execute UserInfo request", resp.error());
    auto body = oauthReadBody(*resp);
    if (!body) return FailWrap("google: failed to read UserInfo response", body.error());
    std::string email, name;
    bool verified = false;
    Status parsed = [&]() -> Status {
      VESKO_ASSIGN_OR_RETURN(json doc, oauthParseJSON(*body));
      if (!doc.is_object()) return Fail("expected a JSON object, found a JSON " + std::string(doc.type_name()));
      VESKO_RETURN_IF_ERROR(oauthTextMember(doc, "email", email));
      // A missing flag reads as false, so an answer that says nothing about verification is
      // refused below.
      verified = oauthIsTrue(doc, "email_verified");
      return oauthTextMember(doc, "name", name);
    }();
    if (!parsed) return FailWrap("google: failed to parse UserInfo response", parsed.error());
    if (email.empty()) return Fail("google: failed to parse email from UserInfo response");
    // The address is the identity: an unverified one could be anybody's.
    if (!verified) return Fail("google: email address " + Quote(email) + " is not verified");
    // The name may be empty; only the address is required.
    return UserInfoResponse{"goog-" + email, email, name, std::nullopt};
  }
  Status Prepare(const CancelToken&, const PrepareRequest&) override { return Ok(); }

  std::string AuthURL, TokenURL, UserInfoURL;
};

// Starts from the configured values, and Prepare then fills or replaces the endpoints from the
// discovery document. Prepare and fetch write the fields without a lock, so one object must not be
// shared between concurrent logins.
class OIDCOAuth final : public Provider {
 public:
  explicit OIDCOAuth(const ProviderConfig& c)
      : AuthURL(c.AuthURL),
        TokenURL(c.TokenURL),
        UserInfoURL(c.UserInfoURL),
        IdentityClaim(c.IdentityClaim),
        AdminGroups(c.AdminGroups),
        GroupsClaim(c.GroupsClaim) {}

  std::string GetRedirectURL(const RedirectURIRequest& r) const override {
    return oauthRedirectURL(AuthURL, GetScope(), r);
  }
  std::pair<std::string, std::string> GetScope() const override { return {"scope", "openid email profile"}; }

  Result<http::Response> GetToken(const CancelToken& cancel, const TokenRequest& r) override {
    auto resp = oauthDoRequest(cancel, oauthFormPost(TokenURL, oauthCodeGrantForm(r)));
    if (!resp) return FailWrap("oidc: failed to exchange token", resp.error());
    return resp;
  }

  Result<UserInfoResponse> GetUserInfo(const CancelToken& cancel, const TokenResponse& token) override {
    VESKO_ASSIGN_OR_RETURN(std::string access, oauthJSONAccessToken(token.body));
    if (access.empty()) return Fail("oidc: failed to get access token");
    // Reached when userinfo_url is not configured and Prepare has not supplied one. Checking first
    // gives an error that names the setting instead of a failed request to an empty URL.
    if (UserInfoURL.empty()) {
      return Fail(
          "oidc: userinfo endpoint is not configured; set userinfo_url in config or provide a configuration_url that "
          "includes userinfo_endpoint");
    }
    auto resp = oauthDoRequest(cancel, oauthBearerGet(UserInfoURL, access));
    if (!resp) return FailWrap("oidc: failed to fetch UserInfo response", resp.error());
    auto body = oauthReadBody(*resp);
    if (!body) return FailWrap("oidc: failed to read UserInfo response", body.error());
    auto claims = oauthParseJSON(*body);
    // A valid document of the wrong kind is turned into a failed result, so the check below
    // reports it with the same prefix as a parse error.
    if (claims && !claims->is_object()) {
      claims = Fail("expected a JSON object, found a JSON " + std::string(claims->type_name()));
    }
    if (!claims) return FailWrap("oidc: failed to parse UserInfo response", claims.error());

    const std::string claim = IdentityClaim.empty() ? "email" : IdentityClaim;
    VESKO_ASSIGN_OR_RETURN(std::string identity, stringValue(*claims, claim));
    // Trimming serves only this test; the UID takes the identity exactly as the provider sent it.
    if (TrimSpace(identity).empty()) return Fail("oidc: UserInfo claim " + Quote(claim) + " must be a nonempty string");
    UserInfoResponse out;
    // Both claims may be absent and then stay empty. If either is present but not text the login
    // fails, even when another claim is the identity.
    VESKO_ASSIGN_OR_RETURN(out.Email, stringValue(*claims, "email"));
    VESKO_ASSIGN_OR_RETURN(out.Username, stringValue(*claims, "preferred_username"));
    if (claim == "email") {
      // The address is the identity: an unverified one could be anybody's.
      if (!oauthIsTrue(*claims, "email_verified")) {
        return Fail("oidc: UserInfo claim \"email_verified\" must be true when the identity claim is \"email\"");
      }
      out.UID = "oidc-" + identity;
    } else {
      // Claim "sub" with value "42" gives "oidc:sub:42". The claim name is part of the UID so that
      // equal values of different claims stay apart. Unescaped, claim "a:b" with value "c" and
      // claim "a" with value "b:c" would both give "oidc:a:b:c".
      std::string escaped;
      AppendQueryEscaped(escaped, claim);
      out.UID = "oidc:" + escaped + ":" + identity;
    }
    if (!AdminGroups.empty()) {
      const std::string groups_claim = GroupsClaim.empty() ? "groups" : GroupsClaim;
      // Set before the lookup, so a user without the groups claim is definitely not an
      // administrator. That differs from the unset value left when no administrator groups are
      // configured.
      out.IsAdmin = false;
      auto it = claims->find(groups_claim);
      if (it != claims->end() && !it->is_null()) {
        const Error bad("oidc: UserInfo claim " + Quote(groups_claim) + " must be an array of strings");
        if (!it->is_array()) return Fail(bad);
        // The whole list is checked before anything is matched, so a malformed list fails wherever
        // the bad element stands. It also protects the next loop, where get_ref would throw on an
        // element that is not a string.
        for (const json& g : *it) {
          if (!g.is_string()) return Fail(bad);
        }
        for (const json& g : *it) {
          for (const std::string& admin : AdminGroups) {
            // An exact, case-sensitive match: "Admins" does not match "admins". One common group
            // is enough.
            if (g.get_ref<const std::string&>() == admin) out.IsAdmin = true;
          }
        }
      }
    }
    return out;
  }

  Status Prepare(const CancelToken& cancel, const PrepareRequest& r) override {
    if (r.configurationURL.empty()) return Fail("oidc: missing configuration URL");
    ConfigurationURL = r.configurationURL;
    // fetch overwrites UserInfoURL, so the configured value is saved here and put back afterwards.
    // AuthURL and TokenURL get no such treatment: for them the discovery document wins, and the
    // configured value serves only where the document lacks the key.
    const std::string configured_userinfo = UserInfoURL;
    VESKO_RETURN_IF_ERROR(fetch(cancel));
    if (!configured_userinfo.empty()) UserInfoURL = configured_userinfo;
    if (AuthURL.empty() || TokenURL.empty()) return Fail("oidc: empty AuthURL or TokenURL");
    if (UserInfoURL.empty()) {
      return Fail(
          "oidc: userinfo_endpoint not found in discovery document; set userinfo_url in config to specify it "
          "manually");
    }
    auto has = [](const std::vector<std::string>& list, std::string_view v) {
      return std::find(list.begin(), list.end(), v) != list.end();
    };
    // The three lists start empty and are filled only by fetch, so a document that omits one of
    // them fails here just like one that lists other values.
    if (!has(Scopes, "openid")) return Fail("oidc: must have \"openid\" in scopes_supported");
    if (!has(ResponseType, "code")) return Fail("oidc: must have \"code\" in response_types_supported");
    if (!has(GrantType, "authorization_code")) {
      return Fail("oidc: must have \"authorization_code\" in grant_types_supported");
    }
    return Ok();
  }

  std::string AuthURL, TokenURL, UserInfoURL;
  std::string IdentityClaim;
  std::vector<std::string> AdminGroups;
  std::string GroupsClaim;
  std::vector<std::string> Scopes, ResponseType, GrantType;
  std::string ConfigurationURL;

 private:
  // Strips ASCII white space only. The result is a view into the argument, so that string must
  // outlive it. For "  ab " the first kept index is 2 and the last is 3, giving length 3 - 2 + 1 =
  // 2.
  static std::string_view TrimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const std::size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  }

  // The claim as text: empty when absent (or null), an error when present
  // but not text.
  static Result<std::string> stringValue(const json& claims, const std::string& name) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail("oidc: UserInfo claim " + Quote(name) + " must be a string");
    return it->get<std::string>();
  }

  // Reads the discovery document: every key present replaces the value
  // held, every absent key leaves it.
  Status fetch(const CancelToken& cancel) {
    http::Request req;
    req.url = ConfigurationURL;
    req.headers = {{"Accept", "application/json"}};
    auto resp = oauthDoRequest(cancel, std::move(req));
    if (!resp) return FailWrap("oidc: failed to fetch configuration", resp.error());
    auto body = oauthReadBody(*resp);
    if (!body) return FailWrap("oidc: failed to read configuration response", body.error());
    // Members are written one after another, straight into the fields. If a later one has the
    // wrong type, the earlier ones have already been replaced, so after an error the fields can
    // mix configured and discovered values.
    Status parsed = [&]() -> Status {
      VESKO_ASSIGN_OR_RETURN(json doc, oauthParseJSON(*body));
      if (!doc.is_object()) return Fail("expected a JSON object, found a JSON " + std::string(doc.type_name()));
      VESKO_RETURN_IF_ERROR(oauthTextMember(doc, "authorization_endpoint", AuthURL));
      VESKO_RETURN_IF_ERROR(oauthTextMember(doc, "token_endpoint", TokenURL));
      VESKO_RETURN_IF_ERROR(oauthTextMember(doc, "userinfo_endpoint", UserInfoURL));
      VESKO_RETURN_IF_ERROR(oauthTextListMember(doc, "scopes_supported", Scopes));
      VESKO_RETURN_IF_ERROR(oauthTextListMember(doc, "response_types_supported", ResponseType));
      return oauthTextListMember(doc, "grant_types_supported", GrantType);
    }();
    if (!parsed) return FailWrap("oidc: failed to parse configuration", parsed.error());
    return Ok();
  }
};

}  // namespace

// Stores only the hash, because this request passes through the user's browser; the verifier
// itself goes out later in the token request. An empty verifier also clears a challenge set
// before.
RedirectURIRequest& RedirectURIRequest::WithPKCE(std::string_view verifier) {
  codeChallenge = verifier.empty() ? std::string() : CodeChallenge(verifier);
  return *this;
}

// Keeps the verifier itself, not its hash. It must be the same text given to
// RedirectURIRequest::WithPKCE for this login.
TokenRequest& TokenRequest::WithPKCE(std::string_view verifier) {
  codeVerifier = std::string(verifier);
  return *this;
}

// Returns a copy made under the lock, so callers can read it without holding anything.
ServiceEndpoints Services() {
  std::lock_guard lock(servicesMutex());
  return servicesValue();
}

void SetServicesForTesting(ServiceEndpoints endpoints) {
  std::lock_guard lock(servicesMutex());
  servicesValue() = std::move(endpoints);
}

// Names match exactly, including case. A new provider needs a branch here and an entry in
// ProviderNames().
std::unique_ptr<Provider> NewProvider(std::string_view name, const ProviderConfig& config) {
  if (name == "github") return std::make_unique<GitHubOAuth>(config);
  if (name == "google") return std::make_unique<GoogleOAuth>(config);
  if (name == "oidc") return std::make_unique<OIDCOAuth>(config);
  return nullptr;
}

const std::vector<std::string>& ProviderNames() {
  static const std::vector<std::string> names = {"github", "google", "oidc"};
  return names;
}

Result<std::string> NewCodeVerifier() {
  unsigned char buf[32];
  // RAND_bytes returns 1 only on success. On any other result the buffer may not hold random data,
  // so no verifier is made from it.
  if (RAND_bytes(buf, sizeof(buf)) != 1) return Fail("read random bytes for a code verifier");
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof(buf)));
}

// Hashes the verifier's characters as sent, not the 32 bytes they encode, because the provider
// repeats the calculation on the text it receives. The 32-byte digest again encodes to 43
// characters.
std::string CodeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

Result<std::string> ReadTokenResponse(const http::Response& response) {
  // GetToken already guarantees status 200; the check here covers a response obtained in some
  // other way.
  if (response.status != 200) return Fail("unexpected response status code: " + std::to_string(response.status));
  return oauthReadBody(response);
}

}  // namespace vesko::server::webserver::oauth
