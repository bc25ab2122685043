// The providers against the stand-in identity provider on 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>

#include "platform/http/testing/server.h"
#include "server/webserver/oauth/fake_provider_test.h"
#include "server/webserver/oauth/oauth.h"

namespace vesko::server::webserver::oauth {
namespace {

using testing::FakeIdentityProvider;
using testing::FakeURLQuery;
namespace httptest = ::vesko::platform::http::testing;

// Runs the providers against a fake identity provider held by the fixture. github and google find
// it through the service endpoints swapped in by SetUp, while oidc is pointed at it through its
// ProviderConfig. GoogleTest builds a new fixture for each test, so claims, overrides and
// discovery changes made on fake_ end with the test that made them.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override { SetServicesForTesting(fake_.Services()); }
  // The endpoints are set through a free function and outlive the fixture, so they are put back to
  // their defaults before fake_ is destroyed.
  void TearDown() override { SetServicesForTesting(ServiceEndpoints{}); }

  // The token answer of a full approval: authorize, then exchange.
  Result<std::string> Approve(Provider& p, bool pkce) {
    // One verifier serves both halves of the flow: the authorization request gets its challenge,
    // and the exchange has to present the verifier it was made from.
    const std::string verifier = pkce ? *NewCodeVerifier() : std::string();
    RedirectURIRequest req{std::string(FakeIdentityProvider::kClientID), "http://127.0.0.1:1/cb?provider=x", "st", {},
                           {}};
    req.WithPKCE(verifier);
    auto client = http::Client::New({});
    EXPECT_TRUE(client);
    http::Request get;
    get.url = p.GetRedirectURL(req);
    // The approval answers with a redirect to the callback address on port 1, which is not there
    // to be visited; the code is taken from the Location header instead.
    get.follow_redirects = false;
    auto resp = client->Do(CancelToken(), get);
    if (!resp) return Fail(resp.error());
    auto q = FakeURLQuery(resp->Header("Location"));
    // OAuth requires the exchange to repeat the redirect URI of the authorization request, hence
    // req.redirectURI and not a second literal.
    TokenRequest tr{std::string(FakeIdentityProvider::kClientID), std::string(FakeIdentityProvider::kClientSecret),
                    q["code"], req.redirectURI, {}};
    tr.WithPKCE(verifier);
    VESKO_ASSIGN_OR_RETURN(http::Response token, p.GetToken(CancelToken(), tr));
    // Gives the answer as unparsed text. Its format depends on the provider, and GetUserInfo of
    // the same provider parses it.
    return ReadTokenResponse(token);
  }

  // Sets the three endpoints by hand, so a provider made from this works without Prepare.
  // IdentityClaim stays empty, which selects the email claim.
  ProviderConfig OIDCConfig() const {
    ProviderConfig c;
    c.AuthURL = fake_.URL("/authorize");
    c.TokenURL = fake_.URL("/token");
    c.UserInfoURL = fake_.URL("/userinfo");
    return c;
  }

  FakeIdentityProvider fake_;
};

// Pins the provider names and the text of authorization URLs: parameter order, escaping, merged
// scopes and the PKCE parameters.
TEST_F(ProvidersTest, NamesScopesAndAuthorizationURLs) {
  EXPECT_EQ(ProviderNames(), (std::vector<std::string>{"github", "google", "oidc"}));
  // The configuration layer validates entries against the same names.
  EXPECT_EQ(ProviderNames(), config::ProviderNames());
  EXPECT_EQ(NewProvider("nope", {}), nullptr);

  auto oidc = NewProvider("oidc", OIDCConfig());
  // One scope entry may hold several scopes. "openid  groups" and "email" give openid, groups and
  // email; the defaults openid, email and profile come first and groups is the one addition, so
  // the merged text is "openid email profile groups".
  RedirectURIRequest req{"id", "http://h/api/oauth/callback?provider=oidc", "s t", {"openid  groups", "email"}, {}};
  const std::string url = oidc->GetRedirectURL(req);
  EXPECT_TRUE(url.starts_with(fake_.URL("/authorize") + "?client_id=id&redirect_uri=http%3A%2F%2Fh%2Fapi%2Foauth%2F"
                                                          "callback%3Fprovider%3Doidc&response_type=code&scope=openid+"
                                                          "email+profile+groups&state=s+t"))
      << url;
  // Unicode spaces separate scopes too; defaults are never removed.
  req.scopes = {"\u00a0groups\u3000openid"};
  EXPECT_EQ(FakeURLQuery(oidc->GetRedirectURL(req))["scope"], "openid email profile groups");

  auto github = NewProvider("github", {});
  req.scopes = {};
  const std::string plain = github->GetRedirectURL(req);
  EXPECT_TRUE(plain.starts_with(fake_.URL("/authorize") + "?")) << plain;
  EXPECT_EQ(plain.find("code_challenge"), std::string::npos) << plain;
  EXPECT_EQ(FakeURLQuery(plain)["scope"], "read:user");
  const std::string verifier = *NewCodeVerifier();
  // 43 characters is the shortest verifier PKCE allows, and letters, digits, "-" and "_" need no
  // escaping in a URL.
  EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_-]{43}"))) << verifier;
  req.WithPKCE(verifier);
  auto q = FakeURLQuery(github->GetRedirectURL(req));
  EXPECT_EQ(q["code_challenge"], CodeChallenge(verifier));
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // SHA-256, then unpadded URL-safe Base64 (worked out independently).
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mJ0kq5dWrCUdCZmbnH0U4fGkLqWbOI"), "wk8BfARZ0xlcHFJL9WzvmPOaSjVAc4PLXdXyT9QLwrI");

  auto google = NewProvider("google", {});
  EXPECT_EQ(google->GetScope().second,
            "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile");
  // A configured endpoint wins over the fixed one.
  auto custom = NewProvider("google", ProviderConfig{"http://127.0.0.1:9/a", "", "", "", {}, ""});
  EXPECT_TRUE(custom->GetRedirectURL(req).starts_with("http://127.0.0.1:9/a?"));
}

// Takes each provider from approval to identity and pins the UID texts: "github:" with the numeric
// id, "goog-" with the verified address, and for oidc a form that depends on the identity claim.
TEST_F(ProvidersTest, EachProviderShapeGivesItsIdentity) {
  fake_.SetClaims({{"id", 4242}, {"login", "octo"}, {"email", nullptr}});
  auto github = NewProvider("github", {});
  auto token = Approve(*github, true);
  ASSERT_TRUE(token) << token.error().text() << " " << fake_.LastTokenRefusal();
  auto gh = github->GetUserInfo(CancelToken(), {*token});
  ASSERT_TRUE(gh) << gh.error().text();
  EXPECT_EQ(gh->UID, "github:4242");
  EXPECT_EQ(gh->Username, "octo");
  EXPECT_EQ(gh->Email, "");
  EXPECT_FALSE(gh->IsAdmin);

  fake_.SetClaims({{"email", "g@example.test"}, {"email_verified", true}, {"name", "Gee"}});
  auto google = NewProvider("google", {});
  token = Approve(*google, false);
  ASSERT_TRUE(token) << token.error().text() << " " << fake_.LastTokenRefusal();
  auto g = google->GetUserInfo(CancelToken(), {*token});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->UID, "goog-g@example.test");
  EXPECT_EQ(g->Username, "Gee");
  // The token from the approval above is reused and email_verified is the one claim that changed,
  // so the failure below comes from that claim.
  fake_.SetClaims({{"email", "g@example.test"}, {"email_verified", false}, {"name", "Gee"}});
  g = google->GetUserInfo(CancelToken(), {*token});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "google: email address \"g@example.test\" is not verified");

  // One UserInfo answer and its outcome. claim is the configured identity claim; empty text means
  // the default, email.
  struct Case {
    std::string claim;
    nlohmann::json claims;
    std::string uid;  // empty: the call fails with `error`
    std::string error;
  };
  // An email identity gives "oidc-" and the address, and needs email_verified as true or the text
  // "true". Another claim gives "oidc:", the escaped claim name, ":" and the value: for "my
  // claim:x" the name becomes "my+claim%3Ax", so its own colon cannot be mistaken for the
  // separator. A value of blanks counts as empty, yet blanks around a real value stay in the UID.
  // A preferred_username of the wrong type fails the call although sub is good.
  const std::vector<Case> cases = {
      {"", {{"email", "a@x.test"}, {"email_verified", true}}, "oidc-a@x.test", ""},
      {"email", {{"email", "a@x.test"}, {"email_verified", "true"}}, "oidc-a@x.test", ""},
      {"", {{"email", "a@x.test"}, {"email_verified", false}}, "",
       "oidc: UserInfo claim \"email_verified\" must be true when the identity claim is \"email\""},
      {"", {{"email", "a@x.test"}}, "",
       "oidc: UserInfo claim \"email_verified\" must be true when the identity claim is \"email\""},
      {"sub", {{"sub", " id with spaces "}}, "oidc:sub: id with spaces ", ""},
      {"my claim:x", {{"my claim:x", "v"}}, "oidc:my+claim%3Ax:v", ""},
      {"sub", {{"sub", "  "}}, "", "oidc: UserInfo claim \"sub\" must be a nonempty string"},
      {"sub", {{"sub", 5}}, "", "oidc: UserInfo claim \"sub\" must be a string"},
      {"sub", {{"sub", "u"}, {"preferred_username", true}}, "",
       "oidc: UserInfo claim \"preferred_username\" must be a string"},
  };
  for (const Case& c : cases) {
    ProviderConfig cfg = OIDCConfig();
    cfg.IdentityClaim = c.claim;
    auto oidc = NewProvider("oidc", cfg);
    token = Approve(*oidc, true);
    ASSERT_TRUE(token) << token.error().text();
    fake_.SetClaims(c.claims);
    auto info = oidc->GetUserInfo(CancelToken(), {*token});
    if (c.uid.empty()) {
      ASSERT_FALSE(info) << c.claims.dump();
      EXPECT_EQ(info.error().text(), c.error);
    } else {
      ASSERT_TRUE(info) << c.claims.dump() << ": " << info.error().text();
      EXPECT_EQ(info->UID, c.uid);
      EXPECT_FALSE(info->IsAdmin);
    }
  }
}

// Pins how group membership decides IsAdmin: names compare with case, an absent claim means not an
// administrator, and a claim of the wrong shape fails the whole call instead of counting as no
// membership.
TEST_F(ProvidersTest, AdministratorGroups) {
  struct Case {
    nlohmann::json claims;
    std::string groups_claim;
    std::optional<bool> admin;  // none: fails with the array message
  };
  const nlohmann::json base = {{"sub", "u1"}};
  auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json c = base;
    c[key] = std::move(v);
    return c;
  };
  // In the last two rows a number beside a matching name, or a bare string in place of an array,
  // is refused even though "admins" is present.
  const std::vector<Case> cases = {
      {with("groups", {"users", "admins"}), "", true},
      {with("groups", {"users"}), "", false},
      {with("groups", {"Admins"}), "", false},
      {base, "", false},
      {with("roles", {"admins"}), "roles", true},
      {with("groups", {"admins", 5}), "", std::nullopt},
      {with("groups", "admins"), "", std::nullopt},
  };
  for (const Case& c : cases) {
    ProviderConfig cfg = OIDCConfig();
    cfg.IdentityClaim = "sub";
    cfg.AdminGroups = {"admins"};
    cfg.GroupsClaim = c.groups_claim;
    fake_.SetClaims(c.claims);
    auto oidc = NewProvider("oidc", cfg);
    auto info = oidc->GetUserInfo(CancelToken(), {nlohmann::json{{"access_token", "fake-access-token"}}.dump()});
    if (!c.admin) {
      ASSERT_FALSE(info) << c.claims.dump();
      EXPECT_EQ(info.error().text(), "oidc: UserInfo claim \"groups\" must be an array of strings");
    } else {
      ASSERT_TRUE(info) << info.error().text();
      EXPECT_EQ(info->IsAdmin, c.admin) << c.claims.dump();
    }
  }
}

TEST_F(ProvidersTest, FailuresOfTheExchange) {
  auto github = NewProvider("github", {});
  // github's token answer is form-encoded. This one parses well but has no access_token, which is
  // a different failure from the "%zz" below, where the decoding itself fails.
  auto info = github->GetUserInfo(CancelToken(), {"error=bad_verification_code"});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "github: no access token found");
  // An id of 0 is treated like a missing one. The next case has a good id and no login, so it gets
  // past this check to the one after it.
  fake_.SetClaims({{"id", 0}, {"login", "octo"}});
  info = github->GetUserInfo(CancelToken(), {"access_token=fake-access-token"});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "github: failed to get user id from UserInfo");
  fake_.SetClaims({{"id", 7}});
  info = github->GetUserInfo(CancelToken(), {"access_token=fake-access-token"});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "github: failed to get user login from UserInfo");
  info = github->GetUserInfo(CancelToken(), {"access_token=%zz"});
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with("github: failed to parse token response: ")) << info.error().text();

  auto oidc = NewProvider("oidc", OIDCConfig());
  EXPECT_EQ(oidc->GetUserInfo(CancelToken(), {"{}"}).error().text(), "oidc: failed to get access token");
  EXPECT_EQ(NewProvider("google", {})->GetUserInfo(CancelToken(), {"{}"}).error().text(),
            "google: access token not found");

  // Any status but 200 fails the exchange; the token answer's reader too.
  fake_.Override("/token", httptest::Reply(201, "application/json", R"({"access_token":"x"})"));
  TokenRequest tr{"vesko-client", "client-secret-1", "c", "http://h/cb", {}};
  auto token = oidc->GetToken(CancelToken(), tr);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "oidc: failed to exchange token: unexpected response status code: 201");
  // A bare 201 response, without a provider: the reader refuses it itself, and its text is what
  // GetToken's message ends with.
  http::Response created;
  created.status = 201;
  EXPECT_EQ(ReadTokenResponse(created).error().text(), "unexpected response status code: 201");
  // No redirect is followed.
  fake_.Override("/token", httptest::Redirect(302, fake_.URL("/elsewhere")));
  EXPECT_EQ(oidc->GetToken(CancelToken(), tr).error().text(),
            "oidc: failed to exchange token: unexpected response status code: 302");
  fake_.Override("/github/token", httptest::Reply(500, "text/plain", "down"));
  EXPECT_EQ(github->GetToken(CancelToken(), tr).error().text(),
            "github: failed to exchange token: unexpected response status code: 500");

  // The user-info body is read up to 1 MiB.
  const std::string access = nlohmann::json{{"access_token", "fake-access-token"}}.dump();
  ProviderConfig sub = OIDCConfig();
  sub.IdentityClaim = "sub";
  auto big = NewProvider("oidc", sub);
  std::string body = R"({"sub":"u1","pad":")";
  // The opening text has 19 bytes and the closing quote and brace 2, so 1048576 - 19 - 2 = 1048555
  // bytes of padding bring the body to the limit exactly.
  const std::size_t fill = kMaxResponseBody - body.size() - 2;
  body += std::string(fill, 'x') + "\"}";
  ASSERT_EQ(body.size(), 1048576u);
  fake_.Override("/userinfo", httptest::Reply(200, "application/json", body));
  auto fits = big->GetUserInfo(CancelToken(), {access});
  EXPECT_TRUE(fits) << fits.error().text();
  // Adds one byte before the closing quote, giving 1048577 bytes that are still valid JSON, so the
  // size is the one thing wrong.
  body.insert(body.size() - 2, "x");
  fake_.Override("/userinfo", httptest::Reply(200, "application/json", body));
  auto over = big->GetUserInfo(CancelToken(), {access});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "oidc: failed to read UserInfo response: response body exceeds 1048576 bytes");
  fake_.Override("/userinfo", httptest::Reply(200, "application/json", "[1]"));
  EXPECT_TRUE(big->GetUserInfo(CancelToken(), {access}).error().text().starts_with(
      "oidc: failed to parse UserInfo response: "));

  ProviderConfig none = OIDCConfig();
  none.UserInfoURL.clear();
  EXPECT_TRUE(NewProvider("oidc", none)->GetUserInfo(CancelToken(), {access}).error().text().starts_with(
      "oidc: userinfo endpoint is not configured"));
}

// Pins what Prepare takes from the discovery document and which documents it refuses. Prepare has
// to run before the provider's URLs are used, since it fills in the endpoints.
TEST_F(ProvidersTest, Discovery) {
  // The document's endpoints replace configured ones, except a configured
  // user-info URL.
  ProviderConfig cfg;
  cfg.AuthURL = "http://127.0.0.1:9/configured-auth";
  cfg.UserInfoURL = fake_.URL("/google/userinfo");
  auto oidc = NewProvider("oidc", cfg);
  ASSERT_TRUE(oidc->Prepare(CancelToken(), {fake_.DiscoveryURL()}));
  RedirectURIRequest req{"id", "cb", "s", {}, {}};
  EXPECT_TRUE(oidc->GetRedirectURL(req).starts_with(fake_.URL("/authorize") + "?"));
  fake_.SetClaims({{"email", "d@x.test"}, {"email_verified", true}});
  auto info = oidc->GetUserInfo(CancelToken(), {R"({"access_token":"fake-access-token"})"});
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(fake_.Requests().back().Path(), "/google/userinfo");

  EXPECT_EQ(NewProvider("oidc", {})->Prepare(CancelToken(), {""}).error().text(), "oidc: missing configuration URL");

  struct Case {
    const char* key;
    nlohmann::json value;  // null: the key is removed
    std::string error;
  };
  // A bare {} would make a null value, which here means removal, so the empty list is written as
  // nlohmann::json::array().
  const std::vector<Case> cases = {
      {"grant_types_supported", nullptr, "oidc: must have \"authorization_code\" in grant_types_supported"},
      {"grant_types_supported", {"implicit"}, "oidc: must have \"authorization_code\" in grant_types_supported"},
      {"scopes_supported", {"email"}, "oidc: must have \"openid\" in scopes_supported"},
      {"response_types_supported", nlohmann::json::array(), "oidc: must have \"code\" in response_types_supported"},
      {"token_endpoint", nullptr, "oidc: empty AuthURL or TokenURL"},
      {"userinfo_endpoint", nullptr,
       "oidc: userinfo_endpoint not found in discovery document; set userinfo_url in config to specify it manually"},
  };
  const nlohmann::json original = fake_.Discovery();
  for (const Case& c : cases) {
    // Starts from the unchanged document, so a row differs from a good one in a single key.
    nlohmann::json doc = original;
    if (c.value.is_null()) {
      doc.erase(c.key);
    } else {
      doc[c.key] = c.value;
    }
    fake_.SetDiscovery(doc);
    // A new provider with an empty config per row: no endpoint can come from an earlier Prepare or
    // from configuration, so a removed one stays missing.
    auto st = NewProvider("oidc", {})->Prepare(CancelToken(), {fake_.DiscoveryURL()});
    ASSERT_FALSE(st) << c.key;
    EXPECT_EQ(st.error().text(), c.error);
  }
  fake_.SetDiscovery(original);
  fake_.Override("/.well-known/openid-configuration", httptest::Reply(200, "application/json", "{\"scopes_supported\":7}"));
  EXPECT_TRUE(NewProvider("oidc", {})
                  ->Prepare(CancelToken(), {fake_.DiscoveryURL()})
                  .error()
                  .text()
                  .starts_with("oidc: failed to parse configuration: "));
  fake_.Override("/.well-known/openid-configuration", httptest::Reply(404, "text/plain", "no"));
  EXPECT_EQ(NewProvider("oidc", {})->Prepare(CancelToken(), {fake_.DiscoveryURL()}).error().text(),
            "oidc: failed to fetch configuration: unexpected response status code: 404");
}

}  // namespace
}  // namespace vesko::server::webserver::oauth
