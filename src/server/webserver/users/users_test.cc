// The user endpoints through the real request pipeline on 127.0.0.1, with a
// real indexer, on SQLite and on PostgreSQL.
#include "server/webserver/users/users.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/document/document.h"
#include "server/indexer/indexer.h"
#include "server/model/history.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/session/session.h"

namespace vesko::server::webserver {
namespace {

using nlohmann::json;
using platform::httpd::testing::RawResponse;

// Runs the whole request pipeline over a listening socket for one test. The server answers on a
// background thread from the end of the constructor until the destructor. Tests hold it as a local
// variable, so it is gone before the fixture's TearDown closes the index its handlers use.
class UsersServer {
 public:
  // The base path and the endpoints are taken from `cfg` here, so a test that needs other settings
  // has to change cfg_ before it constructs the server, as the token-mode test does.
  UsersServer(const config::Config& cfg, indexer::Indexer* idx) : prefix_(cfg.BasePathPrefix()) {
    std::vector<Endpoint> table = NewEndpointTable();
    InstallUserEndpoints(table);
    gen_ = registerEndpoints(cfg, idx, {}, table);
    // Port 0 lets the system pick a free port. The address is read back before the listener moves
    // into the serving thread, since Do and Raw need it to connect.
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    // The explicit async policy matters: a deferred task would not run until wait() is called, and
    // no request would be answered before then. The lambda is mutable so that it can move the
    // listener on into Serve.
    serving_ =
        std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  ~UsersServer() {
    // Close comes before the wait because Serve keeps the background thread busy while the server
    // runs. The wait must finish before the members go, since that thread reaches server_ through
    // `this`.
    server_->Close();
    serving_.wait();
  }
  // One request as a native client with `token` as the access token.
  RawResponse Do(std::string_view method, std::string_view target, std::string_view token,
                 std::string_view body = {}, std::vector<std::string> headers = {}) {
    // Header lines are built from what the call gives. An empty token sends no X-Access-Token,
    // which is how tests make anonymous or cookie-only requests, and an empty body sends no
    // Content-Type.
    headers.push_back("Origin: vesko://");
    if (!token.empty()) headers.push_back("X-Access-Token: " + std::string(token));
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    // Targets are written without the base path, which is put in front here: with the fixture's
    // base URL "/api/users" goes out as "/find/api/users". Raw adds nothing, so its callers spell
    // out the full path.
    auto r = platform::httpd::testing::Do(address_, method, prefix_ + std::string(target), headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // A transport failure is recorded above and yields an empty response, so the caller's own
    // checks fail as well instead of reading a missing value.
    return r ? *r : RawResponse{};
  }

  // Sends `bytes` as they are and reads one response.
  RawResponse Raw(std::string_view bytes) {
    auto conn = platform::httpd::testing::RawConn::Dial(address_);
    EXPECT_TRUE(conn);
    if (!conn || !conn->Send(bytes)) return {};
    auto r = conn->Read();
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }

 private:
  std::string prefix_;  // the base path
  // Declared before server_ and so destroyed after it: the handler and the reloader outlive the
  // server that was given them.
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

// Parses with exceptions turned off. Text that is not JSON gives a discarded value, which equals
// no expected object, so a comparison reports a failure instead of the test ending in an
// exception.
json usersBody(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// Checks a refusal's status, code and message.
void usersExpectError(const RawResponse& r, int status, std::string_view code, std::string_view message,
                      std::string_view what = {}) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  const json body = usersBody(r);
  // Compares the whole object, so an additional field in an error answer fails the check too.
  EXPECT_EQ(body, (json{{"code", code}, {"error", message}})) << what;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << what;
}

// Sets up user mode on a fresh store with one administrator, "root", plus an index and a session
// store. Tests rely on root being the first account, the sole administrator and at revision 1.
class UsersEndpointsTest : public model::testing::StoreTest {
 protected:
  // The store takes its mode from these settings and the web server from cfg_, so user handling is
  // switched on in both places.
  void AdjustSettings(model::Settings& s) override { s.user_handling = true; }
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so the failure has to be
    // looked for here before the store is used.
    if (HasFatalFailure()) return;
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dataDir_ / "data").string();
    cfg_.app.user_handling = true;
    cfg_.indexer.detect_languages = false;
    // The path makes each request pass through a base path. The port is not the one the test
    // server listens on, which lets the creation test show that Location is built from this
    // setting rather than from the connection.
    cfg_.server.base_url = "http://127.0.0.1:4433/find";
    ASSERT_TRUE(cfg_.UpdateBaseURL(cfg_.server.base_url));
    std::filesystem::create_directories(cfg_.app.directory);
    auto idx = indexer::Indexer::New(cfg_);
    ASSERT_TRUE(idx) << idx.error().text();
    idx_ = std::move(*idx);
    // The current session store is process-wide state. The login in the token rotation test needs
    // it, and TearDown clears it so that it does not reach the next test.
    session::SetCurrentStore(session::newSessionStore("instance-secret", cfg_.server.base_url, session::kMaxAgeSeconds));
    auto admin = model::CreateUser("root", "password-1234", true);
    ASSERT_TRUE(admin) << admin.error().text();
    admin_ = *admin;
  }
  void TearDown() override {
    // idx_ is still null when SetUp stopped early. Otherwise the index is closed here, while its
    // directory exists: dataDir_ is a member and is removed later, with the fixture.
    if (idx_) idx_->Close();
    idx_.reset();
    session::SetCurrentStore(nullptr);
    StoreTest::TearDown();
  }
  // Creates the account directly in the store, without the endpoint under test. The new account
  // starts at revision 1, which the tests send with their first change.
  model::User Create(std::string_view name, bool admin = false) {
    auto u = model::CreateUser(name, "password-1234", admin);
    EXPECT_TRUE(u) << u.error().text();
    return u ? *u : model::User{};
  }

  vesko::testing::TempDir dataDir_;  // the index needs a disk file system
  config::Config cfg_;
  std::unique_ptr<indexer::Indexer> idx_;
  // A copy taken in SetUp. It does not follow later changes to the account, so its token is good
  // for requests as long as no test rotates it.
  model::User admin_;
};

TEST_P(UsersEndpointsTest, TokenModeRefusesEveryEndpoint) {
  cfg_.app.user_handling = false;
  cfg_.app.access_token = "configured-token";
  UsersServer s(cfg_, idx_.get());
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/users"},       {"POST", "/api/users"},          {"GET", "/api/users/1"},
      {"PATCH", "/api/users/1"},   {"DELETE", "/api/users/1"},      {"GET", "/api/users/1/token"},
      {"POST", "/api/users/1/token"}};
  for (const auto& [method, path] : routes) {
    // The same "{}" goes to every route, though it is no valid creation or rotation request: the
    // mode has to be checked before the body is.
    usersExpectError(s.Do(method, path, "configured-token", "{}"), 400, "user_handling_disabled",
                     "user handling is not enabled on this server", method + " " + path);
  }
  // The token check in front of them still holds.
  EXPECT_EQ(s.Do("GET", "/api/users", "").status, 403);
}

TEST_P(UsersEndpointsTest, Create) {
  UsersServer s(cfg_, idx_.get());
  // 24 characters of two bytes each, 48 bytes in all and within the 8 to 72 allowed. Logging in
  // with it further down shows that a password outside ASCII is kept intact.
  const std::string two_byte_24 = [] {
    std::string out;
    for (int i = 0; i < 24; ++i) out += "\xc3\xa9";
    return out;
  }();
  struct Case {
    // Holding raw text as a JSON string lets one table carry both well-formed bodies and ones no
    // JSON value can express, such as two objects in a row or an empty body.
    json body;  // a string: sent as it is
    std::string error;
  };
  // The passwords have 5 and 73 bytes, just outside or well below the range, and then 9 bytes with
  // a NUL inside, which is refused although its length fits. That one needs the explicit length,
  // or the literal would end at the NUL. The names with control characters are split into two
  // literals because a hex escape would otherwise take in the following "b" as another digit.
  const std::vector<Case> cases = {
      {{{"username", "bob"}, {"password", "short"}}, "password must contain between 8 and 72 UTF-8 bytes"},
      {{{"username", "bob"}, {"password", std::string(73, 'p')}}, "password must contain between 8 and 72 UTF-8 bytes"},
      {{{"username", "bob"}, {"password", std::string("pass\0word", 9)}},
       "password must contain between 8 and 72 UTF-8 bytes"},
      {{{"username", "bob"}, {"password", "password-1"}, {"role", "admin"}}, "invalid user creation request"},
      {{{"username", "bob"}, {"password", "password-1"}, {"is_admin", "yes"}}, "invalid user creation request"},
      {{{"username", 5}, {"password", "password-1"}}, "invalid user creation request"},
      {json::array(), "invalid user creation request"},
      {"", "invalid user creation request"},
      {"{\"username\":\"bob\",\"password\":\"password-1\"}{\"username\":\"eve\"}",
       "request must contain a single JSON object"},
      {"{\"username\":\"bob\",\"password\":\"password-1\"} x", "request must contain a single JSON object"},
      {{{"username", "  \t"}, {"password", "password-1"}}, "username must not be blank or contain control characters"},
      {{{"username", "bo\x7f" "b"}, {"password", "password-1"}},
       "username must not be blank or contain control characters"},
      {{{"username", "bo\xc2\x85" "b"}, {"password", "password-1"}},
       "username must not be blank or contain control characters"},
      {{{"username", "bob"}, {"password", "password-1"}, {"is_admin", nullptr}}, "is_admin must be a boolean"},
  };
  for (const Case& c : cases) {
    const std::string body = c.body.is_string() ? c.body.get<std::string>() : c.body.dump();
    usersExpectError(s.Do("POST", "/api/users", admin_.token, body), 400, "invalid_request", c.error, body);
  }

  RawResponse ok = s.Do("POST", "/api/users", admin_.token,
                        json{{"username", " bob "}, {"password", two_byte_24}}.dump());
  ASSERT_EQ(ok.status, 201) << ok.body;
  const json created = usersBody(ok);
  EXPECT_EQ(created["username"], " bob ");  // stored as sent
  EXPECT_EQ(created["revision"], 1);
  EXPECT_EQ(created["is_admin"], false);
  const std::uint64_t id = created["id"].get<std::uint64_t>();
  EXPECT_EQ(ok.headers.Get("Location"), "http://127.0.0.1:4433/find/api/users/" + std::to_string(id));
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  std::vector<std::string> keys;
  // The parsed object keeps its keys sorted, so the expected list is alphabetical. Comparing the
  // full list shows that neither the token nor the password is part of the answer.
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "is_admin", "revision", "updated_at", "username"}));
  EXPECT_TRUE(model::AuthenticateUser(" bob ", two_byte_24));

  usersExpectError(
      s.Do("POST", "/api/users", admin_.token, json{{"username", " bob "}, {"password", "password-2"}}.dump()), 409,
      "username_exists", "username already exists");

  // Only administrators create accounts.
  const model::User carol = Create("carol");
  EXPECT_EQ(s.Do("POST", "/api/users", carol.token, json{{"username", "x"}, {"password", "password-2"}}.dump()).status,
            403);
  // A body over the limit is answered 413 before it is read.
  RawResponse too_large = s.Raw("POST /find/api/users HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vesko://\r\nX-Access-Token: " +
                                admin_.token + "\r\nContent-Length: 2000000\r\n\r\n");
  // The declared 2000000 bytes are over the default limit of 1048576, and no body is sent at all.
  // A server that tried to read the body first would leave this request without its answer.
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(usersBody(too_large).value("code", ""), "request_too_large");
}

TEST_P(UsersEndpointsTest, ListPagesAndRefusesBadParameters) {
  UsersServer s(cfg_, idx_.get());
  const model::User b = Create("bob");
  const model::User c = Create("carol");
  for (std::string q : {"limit=0", "limit=101", "limit=abc", "limit=", "limit=-1"}) {
    usersExpectError(s.Do("GET", "/api/users?" + q, admin_.token), 400, "invalid_request",
                     "limit must be between 1 and 100", q);
  }
  // Parameter names are matched by exact case, and one unknown or repeated name refuses the
  // request even when a valid limit stands beside it.
  for (std::string q : {"limit=2&limit=2", "page=2", "limit=2&page=1", "Limit=2"}) {
    usersExpectError(s.Do("GET", "/api/users?" + q, admin_.token), 400, "invalid_request",
                     "unknown or repeated query parameter", q);
  }
  usersExpectError(s.Do("GET", "/api/users?limit=%zz", admin_.token), 400, "invalid_request",
                   "invalid query parameters");
  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer. The account ids
  // further down are tested at the same bound.
  for (std::string q : {"after_id=-1", "after_id=9223372036854775808", "after_id=x"}) {
    usersExpectError(s.Do("GET", "/api/users?" + q, admin_.token), 400, "invalid_request",
                     "after_id must be a nonnegative integer within the supported ID range", q);
  }
  usersExpectError(s.Do("GET", "/api/users?username=%20%20", admin_.token), 400, "invalid_request",
                   "username must not be empty");

  // Three accounts at two a page: the first page holds root and bob, and next_after_id is bob's
  // id, the last one shown. after_id is exclusive, so the second page starts at carol, and having
  // nothing behind it leaves next_after_id out.
  RawResponse first = s.Do("GET", "/api/users?limit=2", admin_.token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-store");
  json page = usersBody(first);
  ASSERT_EQ(page["users"].size(), 2u);
  EXPECT_EQ(page["users"][0]["username"], "root");
  EXPECT_EQ(page["users"][1]["username"], "bob");
  EXPECT_EQ(page["next_after_id"], b.common.id);
  page = usersBody(s.Do("GET", "/api/users?limit=2&after_id=" + std::to_string(b.common.id), admin_.token));
  ASSERT_EQ(page["users"].size(), 1u);
  EXPECT_EQ(page["users"][0]["id"], c.common.id);
  EXPECT_FALSE(page.contains("next_after_id"));

  // The name filter matches case exactly, so "Bob" does not find "bob". No match is a 200 with an
  // empty list, not a 404.
  page = usersBody(s.Do("GET", "/api/users?username=Bob", admin_.token));
  EXPECT_EQ(page, (json{{"users", json::array()}}));
  page = usersBody(s.Do("GET", "/api/users?username=bob", admin_.token));
  ASSERT_EQ(page["users"].size(), 1u);
  EXPECT_FALSE(page["users"][0].contains("token"));
  EXPECT_FALSE(page["users"][0].contains("password"));

  // Reading one account and its token.
  json one = usersBody(s.Do("GET", "/api/users/" + std::to_string(b.common.id), admin_.token));
  EXPECT_EQ(one["username"], "bob");
  EXPECT_EQ(usersBody(s.Do("GET", "/api/users/" + std::to_string(b.common.id) + "/token", admin_.token)),
            (json{{"token", b.token}}));
  usersExpectError(s.Do("GET", "/api/users/999999", admin_.token), 404, "user_not_found", "user not found");
  for (std::string id : {"0", "-1", "9223372036854775808", "abc", "1.0"}) {
    usersExpectError(s.Do("GET", "/api/users/" + id, admin_.token), 400, "invalid_request",
                     "id must be a positive integer within the supported ID range", id);
  }
  EXPECT_EQ(s.Do("GET", "/api/users", b.token).status, 403);
}

TEST_P(UsersEndpointsTest, ChangeAccounts) {
  UsersServer s(cfg_, idx_.get());
  const model::User bob = Create("bob");
  const std::string path = "/api/users/" + std::to_string(bob.common.id);
  struct Case {
    std::string body;
    std::string error;
  };
  // The first five bodies are well formed but have no usable revision or change; a
  // regenerate_token of false counts as no change. The others fail while being decoded, among them
  // a repeated key, which a plain JSON parse would accept by keeping one of the two.
  const std::vector<Case> cases = {
      {R"({"revision":1})", "invalid account revision or changes"},
      {R"({"revision":1,"regenerate_token":false})", "invalid account revision or changes"},
      {R"({"username":"x"})", "invalid account revision or changes"},
      {R"({"revision":1,"password":"short"})", "invalid account revision or changes"},
      {R"({"revision":1,"username":" "})", "invalid account revision or changes"},
      {R"({"revision":1,"username":null})", "invalid user update request"},
      {R"({"revision":1,"nickname":"x"})", "invalid user update request"},
      {R"({"revision":1,"revision":1,"username":"x"})", "invalid user update request"},
      {R"({"revision":"1","username":"x"})", "invalid user update request"},
      {R"({"revision":1,"is_admin":"true"})", "invalid user update request"},
      {R"({"revision":1,"username":"x"} {})", "invalid user update request"},
      {R"([])", "invalid user update request"},
  };
  for (const Case& c : cases) {
    usersExpectError(s.Do("PATCH", path, admin_.token, c.body), 400, "invalid_request", c.error, c.body);
  }
  usersExpectError(s.Do("PATCH", "/api/users/999999", admin_.token, R"({"revision":1,"username":"x"})"), 404,
                   "user_not_found", "user not found");
  // This body has no change in it either, so the message shows that the id is checked first.
  usersExpectError(s.Do("PATCH", "/api/users/0", admin_.token, R"({"revision":1})"), 400, "invalid_request",
                   "id must be a positive integer within the supported ID range");

  // Revision 1 still being accepted shows that none of the refusals above touched the account. Two
  // fields changed in one request raise the revision by one, to 2.
  RawResponse renamed = s.Do("PATCH", path, admin_.token, R"({"revision":1,"username":"robert","is_admin":true})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  json body = usersBody(renamed);
  EXPECT_EQ(body["username"], "robert");
  EXPECT_EQ(body["is_admin"], true);
  EXPECT_EQ(body["revision"], 2);
  EXPECT_FALSE(body.contains("token"));
  // A change based on the earlier read is refused.
  usersExpectError(s.Do("PATCH", path, admin_.token, R"({"revision":1,"username":"bobby"})"), 409, "stale_revision",
                   "user has changed; fetch its current revision before updating");
  usersExpectError(s.Do("PATCH", path, admin_.token, R"({"revision":2,"username":"root"})"), 409, "username_exists",
                   "username already exists");
  // Revision 2 is still current because the refused rename to "root" did not count as a change.
  // With a new token issued, the answer carries it, unlike the answer to the rename.
  RawResponse regenerated = s.Do("PATCH", path, admin_.token, R"({"revision":2,"regenerate_token":true})");
  ASSERT_EQ(regenerated.status, 200) << regenerated.body;
  body = usersBody(regenerated);
  EXPECT_EQ(body["revision"], 3);
  ASSERT_TRUE(body.contains("token"));
  EXPECT_NE(body["token"], bob.token);
  EXPECT_EQ(model::GetUserByID(bob.common.id)->token, body["token"].get<std::string>());
  // Demote back: two administrators, so allowed.
  ASSERT_EQ(s.Do("PATCH", path, admin_.token, R"({"revision":3,"is_admin":false})").status, 200);

  // The only administrator can neither be demoted nor deleted.
  const std::string root = "/api/users/" + std::to_string(admin_.common.id);
  // Root's own revision is still 1, since changes to bob do not affect it. The revision therefore
  // matches, and the refusal comes from the administrator rule alone.
  usersExpectError(s.Do("PATCH", root, admin_.token, R"({"revision":1,"is_admin":false})"), 409, "last_admin",
                   "cannot remove the last administrator");
  usersExpectError(s.Do("DELETE", root, admin_.token), 409, "last_admin", "cannot remove the last administrator");
  EXPECT_TRUE(model::GetUserByID(admin_.common.id)->is_admin);
}

TEST_P(UsersEndpointsTest, RotateTokens) {
  UsersServer s(cfg_, idx_.get());
  const model::User bob = Create("bob");
  const model::User carol = Create("carol");
  const std::string bob_path = "/api/users/" + std::to_string(bob.common.id) + "/token";
  // The route itself is open to ordinary accounts, because they may rotate their own token; the
  // refusal depends on whose account the path names.
  usersExpectError(s.Do("POST", "/api/users/" + std::to_string(carol.common.id) + "/token", bob.token,
                        R"({"revision":1})"),
                   403, "admin_required", "administrator privileges required to rotate another user's token");
  usersExpectError(s.Do("POST", bob_path, bob.token, R"({"revision":1,"extra":1})"), 400, "invalid_request",
                   "invalid token rotation request");
  usersExpectError(s.Do("POST", bob_path, bob.token, R"({})"), 400, "invalid_request",
                   "invalid account revision or changes");
  // The revision has to be equal to the stored one, here 1; a number ahead of it is as stale as
  // one behind.
  usersExpectError(s.Do("POST", bob_path, bob.token, R"({"revision":5})"), 409, "stale_revision",
                   "user has changed; fetch its current revision before updating");

  RawResponse rotated = s.Do("POST", bob_path, bob.token, R"({"revision":1})");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const json body = usersBody(rotated);
  EXPECT_EQ(body["revision"], 2);
  const std::string fresh = body["token"].get<std::string>();
  EXPECT_NE(fresh, bob.token);
  EXPECT_EQ(body.size(), 2u);
  // The old token stops working, the new one works.
  EXPECT_EQ(s.Do("POST", bob_path, bob.token, R"({"revision":2})").status, 403);
  EXPECT_EQ(s.Do("POST", bob_path, fresh, R"({"revision":2})").status, 200);
  // Rotating a token keeps the account's browser sessions; a new password
  // ends them.
  RawResponse login = s.Do("POST", "/api/login", "", R"({"username":"carol","password":"password-1234"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie;
  for (std::string_view v : login.headers.Values("Set-Cookie")) {
    // The prefix is 7 characters long. For "marvik=abc; Path=/" the semicolon is at 10, so 3
    // characters are taken: "abc". Without a semicolon the count is huge and substr takes the
    // rest.
    if (v.starts_with("marvik=")) cookie = std::string(v.substr(7, v.find(';') - 7));
  }
  ASSERT_FALSE(cookie.empty());
  // Sends the cookie and no access token, so the status depends on the browser session alone.
  auto profileStatus = [&] { return s.Do("GET", "/api/profile", "", {}, {"Cookie: marvik=" + cookie}).status; };
  EXPECT_EQ(profileStatus(), 200);
  const std::string carol_path = "/api/users/" + std::to_string(carol.common.id);
  ASSERT_EQ(s.Do("POST", carol_path + "/token", "", R"({"revision":1})", {"Cookie: marvik=" + cookie}).status, 200);
  EXPECT_EQ(profileStatus(), 200);
  // The rotation just before moved carol from revision 1 to 2, and this change moves her to 3, the
  // number the administrator's rotation sends below.
  ASSERT_EQ(s.Do("PATCH", carol_path, admin_.token, R"({"revision":2,"password":"new-password-1"})").status, 200);
  EXPECT_EQ(profileStatus(), 403);

  // An administrator may rotate anyone's.
  EXPECT_EQ(s.Do("POST", carol_path + "/token", admin_.token, R"({"revision":3})").status, 200);
}

TEST_P(UsersEndpointsTest, DeleteWithPurge) {
  UsersServer s(cfg_, idx_.get());
  const model::User bob = Create("bob");
  document::Document doc;
  doc.URL = "https://example.test/bob-page";
  doc.Title = "Bob's page";
  doc.Text = "some text of bob";
  doc.UserID = bob.common.id;
  doc.LanguageOverride = "en";
  ASSERT_TRUE(idx_->Add(doc));
  // Same content under another URL and user 0, so it does not belong to bob. It must survive the
  // purge, along with the history link that points to it.
  document::Document shared = doc;
  shared.URL = "https://example.test/shared";
  shared.UserID = 0;
  ASSERT_TRUE(idx_->Add(shared));
  ASSERT_TRUE(model::UpdateHistory(bob.common.id, "bob query", doc.URL, doc.Title));
  ASSERT_TRUE(model::UpdateHistory(bob.common.id, "bob query", shared.URL, shared.Title));
  auto historyLinks = [&] {
    return QueryInt("SELECT count(*) FROM history_links hl JOIN histories h ON h.id = hl.history_id "
                    "WHERE h.user_id = ?",
                    {bob.common.id});
  };
  ASSERT_EQ(historyLinks(), 2);

  const std::string path = "/api/users/" + std::to_string(bob.common.id);
  usersExpectError(s.Do("DELETE", path, admin_.token), 409, "purge_required",
                   "user \"bob\" has 1 indexed document(s); enable purge to delete them along with the user");
  // Values are compared exactly, so "TRUE" is refused like "yes", and a parameter given twice is
  // refused even when both values agree.
  for (std::string q : {"purge=yes", "purge=true&purge=true", "force=true", "purge=TRUE"}) {
    usersExpectError(s.Do("DELETE", path + "?" + q, admin_.token), 400, "invalid_request",
                     "only one purge parameter is allowed, with value true or false", q);
  }
  usersExpectError(s.Do("DELETE", path + "?purge=%zz", admin_.token), 400, "invalid_request",
                   "invalid query parameters");
  // None of the refused requests removed the document. The fallback is chosen to differ from the
  // expected count, 0 against 1 here and 9 against 0 after the purge, so a failed count cannot
  // pass as a match.
  EXPECT_EQ(idx_->CountByQuery("*", bob.common.id).value_or(0), 1u);

  RawResponse deleted = s.Do("DELETE", path + "?purge=true", admin_.token);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(usersBody(deleted), (json{{"id", bob.common.id}, {"username", "bob"}, {"deleted_documents", 1}}));
  EXPECT_EQ(idx_->CountByQuery("*", bob.common.id).value_or(9), 0u);
  EXPECT_TRUE(idx_->GetByURLAndUser(shared.URL, 0));
  // The deleted document's history link went; the shared page's stays.
  EXPECT_EQ(historyLinks(), 1);
  EXPECT_FALSE(model::GetUserByID(bob.common.id));
  usersExpectError(s.Do("DELETE", path, admin_.token), 404, "user_not_found", "user not found");

  // An account without documents goes without purge; a new account never
  // takes a deleted one's id.
  const model::User carol = Create("carol");
  RawResponse plain = s.Do("DELETE", "/api/users/" + std::to_string(carol.common.id) + "?purge=false", admin_.token);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(usersBody(plain)["deleted_documents"], 0);
  const model::User dave = Create("dave");
  // Ids keep growing past deleted accounts. This matters because history rows still carry bob's id
  // after he is gone, and an account given the same id would take them over.
  EXPECT_GT(dave.common.id, carol.common.id);
  EXPECT_GT(carol.common.id, bob.common.id);
}

// Runs the tests above on each database of the suite; a parameterised fixture has no runs of its
// own until it is instantiated.
VESKO_STORE_TEST_SUITE(UsersEndpointsTest);

// With OpenID Connect administrator groups, one administrator without an
// outside identity must keep a local login.
class UsersRecoveryAdminTest : public UsersEndpointsTest {
 protected:
  // Replaces the base class's override rather than adding to it, so user handling has to be
  // switched on again here.
  void AdjustSettings(model::Settings& s) override {
    s.user_handling = true;
    s.oidc_admin_groups = true;
  }
};

TEST_P(UsersRecoveryAdminTest, LastLocalAdministratorStays) {
  UsersServer s(cfg_, idx_.get());
  ASSERT_TRUE(model::CreateOAuthUser("gina", "oidc:sub:g-1"));
  // Makes gina a second administrator. The plain last-administrator rule would now let root go, so
  // the refusals below can come only from the rule about local logins.
  ASSERT_TRUE(model::SyncOAuthAdmin("oidc:sub:g-1", true));
  const std::string root = "/api/users/" + std::to_string(admin_.common.id);
  const std::string message = "cannot remove the last independent local recovery administrator";
  usersExpectError(s.Do("DELETE", root, admin_.token), 409, "last_recovery_admin", message);
  usersExpectError(s.Do("PATCH", root, admin_.token, R"({"revision":1,"is_admin":false})"), 409,
                   "last_recovery_admin", message);
  EXPECT_TRUE(model::GetUserByID(admin_.common.id)->is_admin);
}

VESKO_STORE_TEST_SUITE(UsersRecoveryAdminTest);

}  // namespace
}  // namespace vesko::server::webserver
