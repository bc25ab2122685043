// A stand-in identity provider on 127.0.0.1 that plays GitHub, Google and
// an OpenID Connect provider: discovery, an authorization endpoint that
// approves at once, a token endpoint that checks the client, the redirect
// URI and the PKCE verifier, and user-info endpoints with chosen claims.
#ifndef VESKO_SERVER_WEBSERVER_OAUTH_FAKE_PROVIDER_TEST_H_
#define VESKO_SERVER_WEBSERVER_OAUTH_FAKE_PROVIDER_TEST_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/testing/server.h"
#include "server/webserver/oauth/oauth.h"
#include "server/webserver/query_values.h"

namespace vesko::server::webserver::oauth::testing {

namespace httptest = ::vesko::platform::http::testing;

// The decoded pairs of a query or form text (later pairs do not replace
// earlier ones).
inline std::map<std::string, std::string> FakeParseForm(std::string_view text) {
  // "a=1&b&a=2" gives a=1 and an empty b: emplace keeps the first value of a key, and a pair
  // without "=" has an empty value. A pair whose key or value does not unescape is left out.
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    auto k = UnescapeQueryComponent(pair.substr(0, eq));
    auto v = UnescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (k && v) out.emplace(*k, *v);
  }
  return out;
}

// The query of a URL, decoded.
inline std::map<std::string, std::string> FakeURLQuery(std::string_view url) {
  const std::size_t q = url.find('?');
  return q == std::string_view::npos ? std::map<std::string, std::string>() : FakeParseForm(url.substr(q + 1));
}

// Plays the whole code flow from one server. Authorize stores a grant under a fresh code, Token
// redeems that code after checking the client and the grant, and the user-info paths return the
// claims to whoever presents kAccessToken. Tests steer it through the setters and Override, which
// may run while the server is answering because the shared state is guarded by mu_.
class FakeIdentityProvider {
 public:
  static constexpr std::string_view kClientID = "vesko-client";
  static constexpr std::string_view kClientSecret = "client-secret-1";
  static constexpr std::string_view kAccessToken = "fake-access-token";

  FakeIdentityProvider()
      : server_(std::make_unique<httptest::Server>(
            [this](const httptest::ServerRequest& r) { return Serve(r); })) {
    // Filled after the server has started, because the endpoints contain its address, which no
    // client has yet.
    discovery_ = {{"issuer", URL("")},
                  {"authorization_endpoint", URL("/authorize")},
                  {"token_endpoint", URL("/token")},
                  {"userinfo_endpoint", URL("/userinfo")},
                  {"scopes_supported", {"openid", "email", "profile", "groups"}},
                  {"response_types_supported", {"code"}},
                  {"grant_types_supported", {"authorization_code", "refresh_token"}}};
    // One set of claims serves the OpenID Connect, Google and GitHub user-info paths alike, so a
    // test for GitHub has to set the fields that service would return.
    claims_ = {{"sub", "user-1"},
               {"email", "alice@example.test"},
               {"email_verified", true},
               {"preferred_username", "alice"}};
  }
  // Stops the server while the mutex and maps its handler uses still exist.
  ~FakeIdentityProvider() { server_->Stop(); }

  // Drops the leading slash because the "/" passed to the server already stands for it; the empty
  // path used for the issuer gives just the server's root URL.
  std::string URL(std::string_view path) const { return server_->URL("/") + std::string(path.substr(path.empty() ? 0 : 1)); }
  std::string DiscoveryURL() const { return URL("/.well-known/openid-configuration"); }

  // GitHub's and Google's fixed endpoints, all on this server.
  ServiceEndpoints Services() const {
    ServiceEndpoints s;
    s.GitHubAuthURL = URL("/authorize");
    s.GitHubTokenURL = URL("/github/token");
    s.GitHubUserURL = URL("/github/user");
    s.GoogleAuthURL = URL("/authorize");
    s.GoogleTokenURL = URL("/token");
    s.GoogleUserInfoURL = URL("/google/userinfo");
    return s;
  }

  void SetClaims(nlohmann::json claims) {
    std::lock_guard lock(mu_);
    claims_ = std::move(claims);
  }
  void SetDiscovery(nlohmann::json doc) {
    std::lock_guard lock(mu_);
    discovery_ = std::move(doc);
  }
  nlohmann::json Discovery() const {
    std::lock_guard lock(mu_);
    return discovery_;
  }
  // Replaces every answer of `path` (a path without query).
  void Override(std::string path, httptest::ServerResponse response) {
    // An override wins over the built-in answer whatever the method. Overriding "/token" also
    // bypasses Token, so grants and the last refusal stay as they were.
    std::lock_guard lock(mu_);
    overrides_[std::move(path)] = std::move(response);
  }
  std::vector<httptest::ServerRequest> Requests() const { return server_->Requests(); }
  // Why the token endpoint last refused, or empty.
  std::string LastTokenRefusal() const {
    std::lock_guard lock(mu_);
    return refusal_;
  }

 private:
  // What the authorization request stated, kept until the code is redeemed so that Token can
  // compare. An empty challenge means the client did not use PKCE.
  struct Grant {
    std::string redirect_uri;
    std::string challenge;
  };

  httptest::ServerResponse Serve(const httptest::ServerRequest& r) {
    // Held for the whole answer, so Authorize and Token run under it and must not call the public
    // getters or setters: std::mutex is not recursive, and locking it again would hang or worse.
    std::lock_guard lock(mu_);
    const std::string path = r.Path();
    if (auto it = overrides_.find(path); it != overrides_.end()) return it->second;
    if (path == "/.well-known/openid-configuration") return httptest::Reply(200, "application/json", discovery_.dump());
    if (path == "/authorize") return Authorize(r);
    if (path == "/token" || path == "/github/token") return Token(r, path == "/github/token");
    if (path == "/userinfo" || path == "/google/userinfo" || path == "/github/user") {
      if (r.Header("Authorization") != "Bearer " + std::string(kAccessToken)) {
        return httptest::Reply(401, "text/plain", "bad token");
      }
      return httptest::Reply(200, "application/json", claims_.dump());
    }
    return httptest::Reply(404, "text/plain", "not found");
  }

  // Approves at once: back to the redirect URI with a fresh code.
  httptest::ServerResponse Authorize(const httptest::ServerRequest& r) {
    // Indexing the map with [] yields an empty string for a missing parameter, so absent and empty
    // are treated alike in the checks here.
    auto q = FakeURLQuery(r.target);
    if (q["client_id"] != kClientID || q["response_type"] != "code") {
      return httptest::Reply(400, "text/plain", "bad authorization request");
    }
    Grant g{q["redirect_uri"], q["code_challenge"]};
    if (!g.challenge.empty() && q["code_challenge_method"] != "S256") {
      return httptest::Reply(400, "text/plain", "bad challenge method");
    }
    const std::string code = "code-" + std::to_string(++codes_);
    grants_[code] = g;
    std::string location = g.redirect_uri;
    // A redirect URI that already has a query is extended: "/cb?x=1" becomes
    // "/cb?x=1&code=code-1&state=", while "/cb" gets "?code=code-1&state=".
    location += location.find('?') == std::string::npos ? '?' : '&';
    location += "code=" + code + "&state=";
    // The state was decoded when the query was parsed and has to be escaped again, or a "&" in it
    // would split the redirect's query. The code holds only letters, digits and a hyphen.
    AppendQueryEscaped(location, q["state"]);
    return httptest::Redirect(302, location);
  }

  httptest::ServerResponse Token(const httptest::ServerRequest& r, bool github) {
    auto form = FakeParseForm(r.body);
    // Records the reason for LastTokenRefusal as well as sending it. The checks below run in
    // order, so a request with several mistakes reports the first.
    auto refuse = [&](std::string why) {
      refusal_ = why;
      return httptest::Reply(400, "application/json", nlohmann::json{{"error", why}}.dump());
    };
    if (r.method != "POST") return refuse("method");
    if (form["client_id"] != kClientID || form["client_secret"] != kClientSecret) return refuse("client");
    if (!github && form["grant_type"] != "authorization_code") return refuse("grant_type");
    auto it = grants_.find(form["code"]);
    if (it == grants_.end()) return refuse("code");
    const Grant g = it->second;
    // Erased before the remaining checks, so a code works for one attempt: after a wrong redirect
    // URI or verifier, a second try with the same code is refused with "code". The grant is copied
    // first because erasing invalidates the iterator.
    grants_.erase(it);
    if (form["redirect_uri"] != g.redirect_uri) return refuse("redirect_uri");
    if (!g.challenge.empty() && CodeChallenge(form["code_verifier"]) != g.challenge) return refuse("code_verifier");
    // A verifier without an earlier challenge shows a client that left the challenge out of its
    // authorization request, so it is refused instead of ignored.
    if (g.challenge.empty() && form.contains("code_verifier")) return refuse("unexpected code_verifier");
    refusal_.clear();
    // The GitHub path answers form-encoded and the other path JSON, so a client has to cope with
    // both formats.
    if (github) {
      return httptest::Reply(200, "application/x-www-form-urlencoded",
                             "access_token=" + std::string(kAccessToken) + "&scope=read%3Auser&token_type=bearer");
    }
    return httptest::Reply(200, "application/json",
                           nlohmann::json{{"access_token", kAccessToken}, {"token_type", "Bearer"}}.dump());
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  nlohmann::json discovery_;
  nlohmann::json claims_;
  std::map<std::string, httptest::ServerResponse> overrides_;
  std::map<std::string, Grant> grants_;
  int codes_ = 0;
  std::string refusal_;
  // Declared last so that it is built after, and destroyed before, the members its handler reads.
  std::unique_ptr<httptest::Server> server_;
};

}  // namespace vesko::server::webserver::oauth::testing

#endif  // VESKO_SERVER_WEBSERVER_OAUTH_FAKE_PROVIDER_TEST_H_
