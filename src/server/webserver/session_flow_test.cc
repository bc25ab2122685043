// Sessions, callers, CSRF, logins and /api/config through a real server
// on 127.0.0.1, on SQLite and on PostgreSQL.
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/httpd/testing/raw_client.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/model/web_session.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {
namespace {

using platform::httpd::testing::RawResponse;

// The "marvik" token a reply sets ("" for a removal cookie), or none.
std::optional<std::string> setCookieToken(const RawResponse& r) {
  // There is no break in the loop, so if a reply sets the cookie more than once the last value
  // wins.
  std::optional<std::string> out;
  for (std::string_view v : r.headers.Values("Set-Cookie")) {
    if (!v.starts_with("marvik=")) continue;
    // Drops the 7 characters of "marvik=". From "marvik=abc; Path=/" this leaves "abc"; without a
    // semicolon the whole rest is the token.
    v.remove_prefix(7);
    out = std::string(v.substr(0, v.find(';')));
  }
  return out;
}

// Runs a server on its own thread for the lifetime of the object and sends requests to it over
// TCP. The configuration is handed over at construction, so a test that needs other settings
// builds another instance.
class FlowServer {
 public:
  explicit FlowServer(const config::Config& cfg) {
    // An administrators' entry with a stand-in handler.
    std::vector<Endpoint> table = NewEndpointTable();
    for (Endpoint& e : table) {
      if (e.Path == "/api/diagnostics") e.Handler = [](WebContext& ctx) { ctx.Response->WriteHeader(204); };
    }
    gen_ = registerEndpoints(cfg, nullptr, {}, table);
    // Port 0 lets the system pick a free port. The address has to be read here, before the
    // listener is moved into the serving thread.
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  // Close comes first because the wait lasts until Serve returns; waiting first would block
  // forever. The server must also outlive the thread that uses it.
  ~FlowServer() {
    server_->Close();
    serving_.wait();
  }
  // One request; `cookie` (when not empty) is sent as the session cookie.
  RawResponse Do(std::string_view method, std::string_view target, std::vector<std::string> headers = {},
                 std::string_view body = {}, std::string_view cookie = {}) {
    if (!cookie.empty()) headers.push_back("Cookie: marvik=" + std::string(cookie));
    auto r = platform::httpd::testing::Do(address_, method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // A transport failure is recorded as a test failure and an empty response is returned, so
    // callers can go on to read the status without touching an error result.
    return r ? *r : RawResponse{};
  }

 private:
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

class SessionFlowTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The tests reach the same store in two ways: the server through the current store, and the
    // test body through the member, for checks on stored values.
    store_ = session::newSessionStore("instance-secret", "http://127.0.0.1:4433", session::kMaxAgeSeconds);
    session::SetCurrentStore(store_);
  }
  void TearDown() override {
    // The current store is taken away before the base class tears down, so the global does not
    // keep a store from a finished test.
    session::SetCurrentStore(nullptr);
    StoreTest::TearDown();
  }
  static config::Config baseConfig() {
    // Port 4433 is not the port the server listens on. What is derived from the base URL, such as
    // the WebSocket address, is therefore expected with 4433 and not with the port picked at run
    // time.
    config::Config cfg = config::CreateDefaultConfig();
    cfg.server.base_url = "http://127.0.0.1:4433";
    EXPECT_TRUE(cfg.UpdateBaseURL(cfg.server.base_url));
    return cfg;
  }
  std::int64_t sessionRows(const std::string& token) {
    // Rows are looked up by the hash of the cookie token, so the raw token has to be hashed before
    // it can be matched.
    return QueryInt("SELECT count(*) FROM web_sessions WHERE token_hash = ?", {session::sessionTokenHash(token)});
  }
  session::SessionValues storedValues(const std::string& token) {
    // A missing row or undecodable data is recorded as a failure and yields empty values, so the
    // caller's own checks on them fail too instead of crashing.
    session::SessionValues v;
    auto row = model::FindWebSession(session::sessionTokenHash(token));
    EXPECT_TRUE(row);
    if (row) {
      EXPECT_TRUE(session::decodeSessionValues(row->data, v));
    }
    return v;
  }
  // GET /api/config with the cookie: the new cookie token (or the given
  // one) and the CSRF token.
  std::pair<std::string, std::string> configTokens(FlowServer& s, const std::string& cookie) {
    // This request has a side effect: it issues a new CSRF token and so ends the validity of the
    // one fetched before with the same cookie.
    RawResponse r = s.Do("GET", "/api/config", {}, {}, cookie);
    EXPECT_EQ(r.status, 200);
    return {setCookieToken(r).value_or(cookie), std::string(r.headers.Get("X-CSRF-Token"))};
  }

  std::shared_ptr<session::DatabaseSessionStore> store_;
};

TEST_P(SessionFlowTest, NativeClientsAndTheCookieFlow) {
  FlowServer s(baseConfig());
  // With neither a cookie, an origin nor a token there is nothing to vouch for the request. The
  // next one differs only in its Origin header, which is what lets a native client through.
  RawResponse bare = s.Do("POST", "/api/logout");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "CSRF token mismatch\n");
  RawResponse native = s.Do("POST", "/api/logout", {"Origin: vesko://"});
  EXPECT_EQ(native.status, 200);
  EXPECT_FALSE(native.headers.Has("X-CSRF-Token"));
  EXPECT_EQ(setCookieToken(native), "");  // removal cookie, also without a cookie

  RawResponse first = s.Do("GET", "/api/config");
  ASSERT_EQ(first.status, 200);
  const std::string cookie = setCookieToken(first).value_or("");
  ASSERT_EQ(cookie.size(), 43u);
  const auto set = first.headers.Values("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  // Pins the whole attribute list and its order. Max-Age is in seconds: 30 * 86400 = 2592000, that
  // is 30 days.
  EXPECT_TRUE(std::regex_match(std::string(set[0]),
                               std::regex("marvik=[A-Za-z0-9_-]{43}; Path=/; Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} "
                                          "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT; Max-Age=2592000; HttpOnly; SameSite=Lax")))
      << set[0];
  const std::string token1(first.headers.Get("X-CSRF-Token"));
  auto [cookie2, token2] = configTokens(s, cookie);
  EXPECT_EQ(cookie2, cookie);  // the same session, refreshed
  EXPECT_EQ(token1.size(), 26u);
  EXPECT_NE(token1, token2);

  // Only the latest token counts, and not from the query string.
  EXPECT_EQ(s.Do("POST", "/api/logout", {"X-CSRF-Token: " + token1}, {}, cookie).status, 403);
  // This token is the valid one, so the refusal is due to where it is sent. The refused requests
  // must come before the accepted one, which deletes the session they are tried against.
  EXPECT_EQ(s.Do("POST", "/api/logout?csrf_token=" + token2, {}, {}, cookie).status, 403);
  RawResponse form = s.Do("POST", "/api/logout", {"Content-Type: application/x-www-form-urlencoded"},
                          "csrf_token=" + token2, cookie);
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(setCookieToken(form), "");
  EXPECT_EQ(sessionRows(cookie), 0);

  // A multipart body may carry it too.
  RawResponse fresh = s.Do("GET", "/api/config");
  // The logout above removed the earlier session, so this part needs a cookie and token of its
  // own.
  const std::string c3 = setCookieToken(fresh).value_or("");
  const std::string t3(fresh.headers.Get("X-CSRF-Token"));
  // The token field stands ahead of a file part, so the body is a real mixed upload and not a lone
  // field. The final boundary carries the closing "--".
  const std::string mp = "--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + t3 +
                         "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                         "Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n";
  EXPECT_EQ(s.Do("POST", "/api/logout", {"Content-Type: multipart/form-data; boundary=XyZ"}, mp, c3).status, 200);
  RawResponse broken = s.Do("POST", "/api/logout", {"Content-Type: multipart/form-data"}, "x", c3);
  EXPECT_EQ(broken.status, 403);  // the row is gone: no token expected any more

  // Same-origin browser requests pass without a token.
  EXPECT_EQ(s.Do("POST", "/api/logout", {"Origin: http://localhost:4433"}).status, 200);
  EXPECT_EQ(s.Do("POST", "/api/logout", {"Sec-Fetch-Site: same-origin"}).status, 200);
}

TEST_P(SessionFlowTest, ConfigPerMode) {
  // The first four values after the name are the server's mode and the request's headers; the four
  // flags on the last line are what the configuration reply must then say.
  struct Case {
    const char* name;
    bool users, public_;
    std::string token;
    std::vector<std::string> headers;
    bool authenticated, canWrite, canConfigure, history;
  };
  // Both accounts exist before the table is built, because two of its rows present the access
  // tokens read from them.
  ASSERT_TRUE(model::CreateUser("admin", "password1", true));
  ASSERT_TRUE(model::CreateUser("carol", "password1", false));
  auto carol = model::GetUser("carol");
  auto admin = model::GetUser("admin");
  // The rows are best read in pairs. Without a token or users, making the server public takes away
  // writing and configuring but leaves history; with a token set, an anonymous caller on a public
  // server loses history as well. Presenting the token brings all four back, and a member differs
  // from an administrator only in canConfigure.
  const std::vector<Case> cases = {
      {"none", false, false, "", {}, true, true, true, true},
      {"none public", false, true, "", {}, true, false, false, true},
      {"token anonymous", false, false, "tok", {}, false, false, false, true},
      {"token public anonymous", false, true, "tok", {}, false, false, false, false},
      {"token presented", false, true, "tok", {"X-Access-Token: tok"}, true, true, true, true},
      {"user anonymous", true, true, "", {}, false, false, false, false},
      {"user member", true, true, "", {"X-Access-Token: " + carol->token}, true, true, false, true},
      {"user admin", true, false, "", {"X-Access-Token: " + admin->token}, true, true, true, true},
  };
  for (const Case& c : cases) {
    config::Config cfg = baseConfig();
    cfg.app.user_handling = c.users;
    cfg.app.public_ = c.public_;
    cfg.app.access_token = c.token;
    // Built inside the loop, so each case gets a server with its own configuration, and that
    // server is stopped before the next one starts.
    FlowServer s(cfg);
    RawResponse r = s.Do("GET", "/api/config", c.headers);
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << c.name;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["authMode"], c.users ? "user" : (c.token.empty() ? "none" : "token")) << c.name;
    EXPECT_EQ(j["authenticated"], c.authenticated) << c.name;
    EXPECT_EQ(j["canWrite"], c.canWrite) << c.name;
    EXPECT_EQ(j["canConfigure"], c.canConfigure) << c.name;
    EXPECT_EQ(j["historyEnabled"], c.history) << c.name;
    // The scheme follows the base URL: "http" gives "ws" here, and the "https" base further down
    // gives "wss" with its path kept.
    EXPECT_EQ(j["wsUrl"], "ws://127.0.0.1:4433/search") << c.name;
    // 40 * 1024 * 1024 = 41943040, so 40 MiB.
    EXPECT_EQ(j["maxBatchBodyBytes"], 41943040) << c.name;
    EXPECT_TRUE(j["search"].contains("fields")) << c.name;
    EXPECT_FALSE(j.contains("version")) << c.name;
    // Being authenticated is not enough: "token presented" is authenticated but belongs to no
    // account, so it has no username to show.
    EXPECT_EQ(j.contains("username"), c.users && c.authenticated) << c.name;
  }
  config::Config cfg = baseConfig();
  cfg.server.expose_version = true;
  cfg.server.oauth_only = true;
  // A base URL with a path moves the endpoints below it, which is why the request goes to
  // "/app/api/config". The reply gives the base path without the trailing slash.
  cfg.server.base_url = "https://example.org/app/";
  ASSERT_TRUE(cfg.UpdateBaseURL(cfg.server.base_url));
  FlowServer s(cfg);
  auto j = nlohmann::json::parse(s.Do("GET", "/app/api/config").body);
  EXPECT_EQ(j["version"], ProgramVersion());
  EXPECT_EQ(j["wsUrl"], "wss://example.org/app/search");
  EXPECT_EQ(j["basePath"], "/app");
  EXPECT_EQ(j["oauthOnly"], true);
  EXPECT_TRUE(j["hotkeys"].is_object());
}

TEST_P(SessionFlowTest, PasswordLoginLogoutAndProfile) {
  ASSERT_TRUE(model::CreateUser("alice", "correct horse", true));
  ASSERT_TRUE(model::CreateUser("bob", "battery staple", false));
  config::Config cfg = baseConfig();
  cfg.app.user_handling = true;
  FlowServer s(cfg);
  // The login itself is subject to the CSRF check, so an anonymous session is opened first to
  // obtain a cookie and a token.
  auto [cookie, csrf] = configTokens(s, "");
  ASSERT_EQ(cookie.size(), 43u);
  const std::vector<std::string> json = {"Content-Type: application/json"};
  // Copies the header list on each call, so tokens from earlier attempts do not pile up in it.
  auto withToken = [&](const std::string& t) {
    auto h = json;
    h.push_back("X-CSRF-Token: " + t);
    return h;
  };

  RawResponse wrong = s.Do("POST", "/api/login", withToken(csrf), R"({"username":"alice","password":"nope"})", cookie);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "invalid credentials\n");
  // The refusal hands out a CSRF token of its own, and the next attempt has to send that one.
  csrf = std::string(wrong.headers.Get("X-CSRF-Token"));
  // An unknown name must get the same status and body as a wrong password, so that the reply does
  // not tell which accounts exist.
  RawResponse unknown = s.Do("POST", "/api/login", withToken(csrf), R"({"username":"zed","password":"x"})", cookie);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "invalid credentials\n");
  csrf = std::string(unknown.headers.Get("X-CSRF-Token"));

  RawResponse ok =
      s.Do("POST", "/api/login", withToken(csrf), R"({"username":"alice","password":"correct horse"})", cookie);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body), nlohmann::json::parse(R"({"username":"alice"})"));
  const std::string logged = setCookieToken(ok).value_or("");
  ASSERT_EQ(logged.size(), 43u);
  // Logging in moves the browser to a new session token and deletes the old row. A token someone
  // knew before the login is thus worth nothing after it.
  EXPECT_NE(logged, cookie);
  EXPECT_EQ(sessionRows(cookie), 0);
  const std::string issued(ok.headers.Get("X-CSRF-Token"));
  auto values = storedValues(logged);
  ASSERT_TRUE(session::TextValue(values, "csrf_token"));
  // The token in the reply header must be the one stored with the new session, or the first write
  // after a login would be refused.
  EXPECT_EQ(*session::TextValue(values, "csrf_token"), issued);
  EXPECT_EQ(session::UintValue(values, "user_session_version"), 0u);

  RawResponse profile = s.Do("GET", "/api/profile", {}, {}, logged);
  ASSERT_EQ(profile.status, 200);
  EXPECT_EQ(profile.headers.Get("Cache-Control"), "no-store");
  // The ordered type keeps the keys as they were sent; the plain json type sorts them and could
  // not show the field order.
  auto p = nlohmann::ordered_json::parse(profile.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "username", "is_admin", "revision", "version"}));
  EXPECT_EQ(p["username"], "alice");
  EXPECT_EQ(p["version"], ProgramVersion());
  EXPECT_EQ(setCookieToken(profile), logged);  // the refresh re-sends the cookie

  // A non-administrator's profile carries no version.
  auto bob = model::GetUser("bob");
  auto bp = nlohmann::json::parse(s.Do("GET", "/api/profile", {"X-Access-Token: " + bob->token}).body);
  EXPECT_FALSE(bp.contains("version"));
  EXPECT_EQ(bp["is_admin"], false);

  // Uses the token from the login reply although a profile request came in between: unlike
  // /api/config, that request leaves the CSRF token in force.
  RawResponse out = s.Do("POST", "/api/logout", withToken(issued), {}, logged);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(setCookieToken(out), "");
  EXPECT_EQ(sessionRows(logged), 0);
  EXPECT_EQ(s.Do("GET", "/api/profile", {}, {}, logged).status, 403);
}

TEST_P(SessionFlowTest, SessionVersionsAndTokens) {
  ASSERT_TRUE(model::CreateUser("alice", "correct horse", true));
  ASSERT_TRUE(model::CreateUser("bob", "battery staple", false));
  config::Config cfg = baseConfig();
  cfg.app.user_handling = true;
  FlowServer s(cfg);
  // Goes through the full login each time and returns the token of the signed-in session, not that
  // of the anonymous one it started from.
  auto login = [&] {
    auto [cookie, csrf] = configTokens(s, "");
    RawResponse r = s.Do("POST", "/api/login", {"X-CSRF-Token: " + csrf},
                         R"({"username":"alice","password":"correct horse"})", cookie);
    EXPECT_EQ(r.status, 200);
    return setCookieToken(r).value_or("");
  };
  const std::string cookie = login();
  // Read after the login because the rotation takes the account's current revision as well as its
  // ID.
  auto alice = model::GetUser("alice");
  // A token rotation leaves the browser signed in.
  ASSERT_TRUE(model::RotateUserToken(alice->common.id, alice->common.id, alice->revision));
  EXPECT_EQ(s.Do("GET", "/api/profile", {}, {}, cookie).status, 200);
  // A password change ends it; another user's token in the same request
  // then wins.
  alice = model::GetUser("alice");
  model::UserChanges ch;
  // Only the password is set. The revision passed below comes from the fresh read above, since the
  // rotation has already changed the account.
  ch.password = "new password!";
  ASSERT_TRUE(model::UpdateUser(alice->common.id, alice->common.id, alice->revision, ch));
  EXPECT_EQ(s.Do("GET", "/api/profile", {}, {}, cookie).status, 403);
  auto bob = model::GetUser("bob");
  RawResponse as_bob = s.Do("GET", "/api/profile", {"X-Access-Token: " + bob->token}, {}, cookie);
  ASSERT_EQ(as_bob.status, 200);
  EXPECT_EQ(nlohmann::json::parse(as_bob.body)["username"], "bob");
  // The passed-over session is left as it was.
  EXPECT_EQ(sessionRows(cookie), 1);
}

TEST_P(SessionFlowTest, OAuthOnlyAndTokenMode) {
  ASSERT_TRUE(model::CreateUser("alice", "correct horse", true));
  config::Config cfg = baseConfig();
  cfg.app.access_token = "the-token";
  cfg.server.oauth_only = true;
  FlowServer s(cfg);
  const std::vector<std::string> native = {"Origin: vesko://"};
  // The credentials are correct, so the 403 comes from the OAuth-only setting and not from a
  // failed password check.
  RawResponse pw = s.Do("POST", "/api/login", native, R"({"username":"alice","password":"correct horse"})");
  EXPECT_EQ(pw.status, 403);
  EXPECT_EQ(pw.body, "password login disabled, use OAuth\n");

  EXPECT_EQ(s.Do("GET", "/api/diagnostics", {"X-Access-Token: the-token"}).status, 204);
  RawResponse none = s.Do("GET", "/api/diagnostics");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.body, "");
  // The token is the right one, so the refusal is down to how it is presented.
  EXPECT_EQ(s.Do("GET", "/api/diagnostics", {"Authorization: bearer the-token"}).status, 403);

  RawResponse bad = s.Do("POST", "/api/token-login", native, R"({"token":"x"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "invalid token\n");
  RawResponse good = s.Do("POST", "/api/token-login", native, R"({"token":"the-token"})");
  ASSERT_EQ(good.status, 200);
  EXPECT_EQ(nlohmann::json::parse(good.body), nlohmann::json::parse(R"({"status":"ok"})"));
  const std::string cookie = setCookieToken(good).value_or("");
  ASSERT_EQ(cookie.size(), 43u);
  // The session is put together by hand from the stored values alone, which shows that the
  // database row by itself carries the proof of the token login.
  EXPECT_TRUE(store_->tokenAuthenticated(
      session::Session{.name = {}, .id = {}, .deferred = {}, .values = storedValues(cookie), .options = {}},
      "the-token"));
  EXPECT_EQ(s.Do("GET", "/api/diagnostics", {}, {}, cookie).status, 204);
  auto j = nlohmann::json::parse(s.Do("GET", "/api/config", {}, {}, cookie).body);
  EXPECT_EQ(j["authenticated"], true);

  // With no token configured every body is refused.
  FlowServer open(baseConfig());
  // The empty token matters most here: compared naively it would equal the unset configured one
  // and let everybody in.
  for (const char* body : {R"({"token":""})", R"({"token":"the-token"})", "{}"}) {
    RawResponse r = open.Do("POST", "/api/token-login", native, body);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(r.body, "invalid token\n") << body;
  }
  // With user handling off the profile is empty.
  RawResponse profile = open.Do("GET", "/api/profile");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body, "");
}

TEST_P(SessionFlowTest, ProxyHeader) {
  config::Config cfg = baseConfig();
  cfg.app.user_handling = true;
  cfg.server.proxy_auth_header = "X-Remote-User";
  FlowServer s(cfg);
  // Two concurrent first requests make one account.
  auto a = std::async(std::launch::async, [&] { return s.Do("GET", "/api/profile", {"X-Remote-User:   bob  "}); });
  auto b = std::async(std::launch::async, [&] { return s.Do("GET", "/api/profile", {"X-Remote-User: bob"}); });
  // Both replies are collected before anything is checked. The spaces around the first name must
  // be trimmed, or the two requests would stand for different users.
  RawResponse ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM users WHERE username = 'bob'"), 1);
  auto j = nlohmann::json::parse(ra.body);
  EXPECT_EQ(j["username"], "bob");
  EXPECT_EQ(j["is_admin"], false);

  // From another peer the header is ignored.
  config::Config live = cfg;
  platform::httpd::Request r;
  r.method = "GET";
  r.path = "/api/profile";
  r.remote_address = "192.0.2.7:40000";
  r.headers.Set("X-Remote-User", "mallory");
  WebContext ctx;
  ctx.Request = &r;
  ctx.Config = &live;
  ctx.sessionStore = store_;
  populateUserContext(ctx);
  EXPECT_EQ(ctx.UserID, 0u);
  EXPECT_FALSE(ctx.Authenticated);
  // Has to be checked before the next call, which accepts the same header from a loopback peer and
  // signs the user in.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM users WHERE username = 'mallory'"), 0);
  r.remote_address = "[::1]:40000";
  populateUserContext(ctx);
  EXPECT_TRUE(ctx.Authenticated);
  EXPECT_TRUE(ctx.settingsActor.proxy);
}

// Parameterized tests need an instantiation; without this line their bodies would compile but not
// run.
VESKO_STORE_TEST_SUITE(SessionFlowTest);

TEST(CallerHelpers, PeersTokensAndActors) {
  platform::httpd::Request r;
  for (auto [addr, loopback] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                          {"127.0.0.1:1", true},
                                                                          {"127.3.4.5:1", true},
                                                                          {"[::1]:1", true},
                                                                          {"[::ffff:127.0.0.1]:1", true},
                                                                          {"10.0.0.1:1", false},
                                                                          {"[2001:db8::1]:1", false},
                                                                          {"garbage", false}}) {
    r.remote_address = addr;
    EXPECT_EQ(loopbackPeer(r), loopback) << addr;
  }
  EXPECT_TRUE(accessTokenMatches("abc", "abc"));
  EXPECT_FALSE(accessTokenMatches("abd", "abc"));
  // Two empty strings are equal but must not match, otherwise a server with no token set would
  // accept a request that sends none.
  EXPECT_FALSE(accessTokenMatches("", ""));
  EXPECT_FALSE(accessTokenMatches("abc", ""));
  ConfigurationActor a = configurationTokenActor(nullptr, "abc");
  EXPECT_EQ(a.userID, 0u);
  // The actor holds the raw digest bytes and not hex text: the first byte is 0xba, not the letter
  // "b".
  EXPECT_EQ(a.token[0], 0xba);  // SHA-256("abc") begins ba78
  EXPECT_EQ(a.token[1], 0x78);
}

}  // namespace
}  // namespace vesko::server::webserver
