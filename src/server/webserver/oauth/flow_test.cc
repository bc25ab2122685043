// The OAuth login flow through the real request pipeline on 127.0.0.1,
// against the stand-in identity provider, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/model/web_session.h"
#include "server/session/session.h"
#include "server/webserver/oauth/fake_provider_test.h"
#include "server/webserver/oauth/oauth.h"

namespace vesko::server::webserver::oauth {
namespace {

using nlohmann::json;
using platform::httpd::testing::RawResponse;
using testing::FakeIdentityProvider;
using testing::FakeURLQuery;

// The public address in the configuration, not the one the test server listens on. Redirects are
// built from it, and the tests cut it off and send the rest to the real address.
constexpr std::string_view kFlowHost = "http://127.0.0.1:4433";

// The "marvik" token a reply sets, or none.
std::optional<std::string> flowCookie(const RawResponse& r) {
  // If several cookies match, the last one counts. The 7 is the length of "marvik=", and the value
  // ends at the first ";" or at the end of the header.
  std::optional<std::string> out;
  for (std::string_view v : r.headers.Values("Set-Cookie")) {
    if (!v.starts_with("marvik=")) continue;
    v.remove_prefix(7);
    out = std::string(v.substr(0, v.find(';')));
  }
  return out;
}

// The process log as JSON lines while it lives.
class FlowLogCapture {
 public:
  // path_ is built from dir_, so dir_ has to stay declared before it. The capture replaces the
  // output of the process-wide log manager, so lines from the server's threads land in the file as
  // well.
  FlowLogCapture() : path_(dir_ / "log.jsonl") {
    auto change = logging::DefaultManager().Prepare({"debug", "json", path_.string()});
    EXPECT_TRUE(change.has_value());
    if (change) {
      EXPECT_TRUE(change->Apply().has_value());
    }
  }
  // The body runs before the members are destroyed, so the log is closed before its directory goes
  // away. The level is set back because it is global and would carry over into later tests.
  ~FlowLogCapture() {
    (void)logging::DefaultManager().Close();
    logging::SetGlobalLevel(logging::Level::kInfo);
  }
  // The first line with `message`, or null.
  json Find(std::string_view message) const {
    // The file is read afresh on each call, so lines written since the last call are seen.
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions marks a bad line as discarded, and the search moves on to the
      // next.
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("message", "") == message) return j;
    }
    // Becomes a JSON null, which is why callers check is_object() before they look at fields.
    return nullptr;
  }

 private:
  vesko::testing::TempDir dir_;
  std::filesystem::path path_;
};

// Runs the endpoints of one configuration behind a real listener on the loopback interface. Two of
// these can live side by side in a test and accept each other's cookies, because the session store
// is set for the whole process.
class FlowServer {
 public:
  explicit FlowServer(const config::Config& cfg) {
    std::vector<Endpoint> table = NewEndpointTable();
    InstallOAuthEndpoints(table);
    gen_ = registerEndpoints(cfg, nullptr, {}, table);
    // Port 0 lets the system pick a free port. Listening begins before the constructor returns, so
    // a test can connect at once.
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    // The address is read here because the listener is moved into the serving thread below.
    address_ = (*l)->address();
    // Stands in for the runtime's admission, which names the generation
    // that serves each request.
    httpd::Handler admitted = [this, h = gen_.handler](httpd::ResponseWriter& w, httpd::Request& r) {
      std::string generation;
      {
        // The test changes the generation while server threads read it. The lock is held just for
        // the copy, so the handler runs without it and SetGeneration does not wait for a request
        // to finish.
        std::lock_guard lock(mu_);
        generation = generation_;
      }
      // With no generation set, the request stays unnamed and no configuration login is recorded;
      // the tests that do not call SetGeneration run this way.
      if (!generation.empty()) SetServingGeneration(r, std::make_shared<const std::string>(generation));
      h(w, r);
    };
    server_ = std::make_unique<platform::httpd::Server>(admitted, platform::httpd::Options{});
    // Serve does not return until the server is closed, so it gets a thread of its own, and its
    // future lets the destructor wait for the end.
    serving_ =
        std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  // Close makes Serve return; waiting first would hang. The wait also keeps the members alive
  // until the serving thread is done with them.
  ~FlowServer() {
    server_->Close();
    serving_.wait();
  }
  // Sends one GET and follows no redirect, so a test sees each 302 itself. A failed connection is
  // reported and gives an empty reply, on which the caller's own checks fail too.
  RawResponse Do(std::string_view target, std::string_view cookie = {}) {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie: marvik=" + std::string(cookie));
    auto r = platform::httpd::testing::Do(address_, "GET", target, headers);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }

  void SetGeneration(std::string id) {
    std::lock_guard lock(mu_);
    generation_ = std::move(id);
  }

 private:
  std::mutex mu_;
  std::string generation_;
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

// One login's steps.
struct FlowLogin {
  RawResponse start;     // GET /api/oauth
  std::string cookie;    // the session of the start
  std::string callback;  // the callback target the provider sent the browser to
  RawResponse finish;    // GET of the callback
  std::string loggedIn;  // the session cookie after the callback
};

class OAuthFlowTest : public model::testing::StoreTest {
 protected:
  // User handling is switched on twice: here for the model's settings and in SetUp for the
  // configuration, which is what the OAuth handlers read.
  void AdjustSettings(model::Settings& s) override { s.user_handling = true; }
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base class leaves just that function, so without this check the setup
    // would go on with no usable store.
    if (HasFatalFailure()) return;
    store_ = session::newSessionStore("instance-secret", kFlowHost, session::kMaxAgeSeconds);
    session::SetCurrentStore(store_);
    SetServicesForTesting(fake_.Services());
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.user_handling = true;
    SetBaseURL(std::string(kFlowHost));
    config::OAuthEntry entry;
    entry.client_id = FakeIdentityProvider::kClientID;
    entry.client_secret = FakeIdentityProvider::kClientSecret;
    cfg_.server.oauth["github"] = entry;
    cfg_.server.oauth["google"] = entry;
    // The first two entries were copied into the map before this line, so discovery applies to
    // "oidc" alone.
    entry.configuration_url = fake_.DiscoveryURL();
    cfg_.server.oauth["oidc"] = entry;
  }
  // The services and the session store are process-wide. They are reset before the base class
  // tears down the database the store works on.
  void TearDown() override {
    SetServicesForTesting(ServiceEndpoints{});
    session::SetCurrentStore(nullptr);
    StoreTest::TearDown();
  }
  // A URL with a path, such as one ending in "/find", moves the endpoints and the pages below that
  // path, so it has to be set before the FlowServer is built.
  void SetBaseURL(const std::string& url) {
    cfg_.server.base_url = url;
    ASSERT_TRUE(cfg_.UpdateBaseURL(url));
  }

  // Starts a login, lets the stand-in approve it, and follows the callback.
  FlowLogin Login(FlowServer& s, std::string_view start_target, std::string_view cookie = {}) {
    FlowLogin out;
    out.start = s.Do(start_target, cookie);
    // A start within an existing session may set no new cookie; the caller's cookie then stays in
    // use.
    out.cookie = flowCookie(out.start).value_or(std::string(cookie));
    Complete(s, out);
    return out;
  }
  // Lets the stand-in approve a started login and follows the callback.
  void Complete(FlowServer& s, FlowLogin& out) {
    // Separate from Login so that a test can change something between the start and the callback,
    // such as the serving generation.
    const std::string authorize(out.start.headers.Get("Location"));
    if (out.start.status != 302 || authorize.empty()) {
      ADD_FAILURE() << out.start.status << " " << out.start.body;
      return;
    }
    auto client = platform::http::Client::New({});
    platform::http::Request get;
    get.url = authorize;
    get.follow_redirects = false;
    auto approved = client->Do(CancelToken(), get);
    EXPECT_TRUE(approved && approved->status == 302) << authorize;
    if (!approved) return;
    std::string callback(approved->Header("Location"));
    EXPECT_TRUE(callback.starts_with(kFlowHost)) << callback;
    // Leaves the target alone, for example "/api/oauth/callback?provider=oidc&code=...", which is
    // then sent to the real address.
    out.callback = callback.substr(kFlowHost.size());
    out.finish = s.Do(out.callback, out.cookie);
    // Empty when the callback set no session cookie, so tests that go on to use it check the
    // status first.
    out.loggedIn = flowCookie(out.finish).value_or("");
  }
  json Profile(FlowServer& s, const std::string& cookie) {
    RawResponse r = s.Do("/api/profile", cookie);
    EXPECT_EQ(r.status, 200) << r.body;
    // A body that is not JSON gives a discarded value instead of an exception, and the comparisons
    // in the test then fail normally.
    return json::parse(r.body, nullptr, false);
  }

  FakeIdentityProvider fake_;
  std::shared_ptr<session::DatabaseSessionStore> store_;
  // Tests change this before they build a FlowServer from it; a test that needs other settings
  // later builds a second server.
  config::Config cfg_;
};

TEST_P(OAuthFlowTest, OpenIDConnectLoginReturnsToThePage) {
  FlowServer s(cfg_);
  FlowLogin login = Login(s, "/api/oauth?provider=oidc&return_to=/rules");
  ASSERT_EQ(login.start.status, 302);
  const std::string authorize(login.start.headers.Get("Location"));
  EXPECT_TRUE(authorize.starts_with(fake_.URL("/authorize") + "?")) << authorize;
  EXPECT_NE(authorize.find("code_challenge_method=S256"), std::string::npos) << authorize;
  // The entry names no scopes, so these are the defaults; "+" stands for a space in a query. The
  // closing "&" makes sure that nothing follows "profile".
  EXPECT_NE(authorize.find("scope=openid+email+profile&"), std::string::npos) << authorize;
  auto q = FakeURLQuery(authorize);
  // 32 hex digits for the 16 random bytes of generateOAuthState.
  EXPECT_TRUE(std::regex_match(q["state"], std::regex("[0-9a-f]{32}"))) << q["state"];
  EXPECT_EQ(q["redirect_uri"], std::string(kFlowHost) + "/api/oauth/callback?provider=oidc");
  EXPECT_EQ(q["client_id"], FakeIdentityProvider::kClientID);

  EXPECT_EQ(login.finish.status, 302) << login.finish.body << fake_.LastTokenRefusal();
  EXPECT_EQ(login.finish.headers.Get("Location"), std::string(kFlowHost) + "/rules");
  ASSERT_FALSE(login.loggedIn.empty());
  EXPECT_NE(login.loggedIn, login.cookie);  // a new session token after login
  const json profile = Profile(s, login.loggedIn);
  EXPECT_EQ(profile["username"], "alice");
  EXPECT_EQ(profile["is_admin"], false);
  // With no identity claim configured, the identity is "oidc-" followed by the e-mail address.
  EXPECT_EQ(model::GetUserByOAuthID("oidc-alice@example.test")->username, "alice");

  // The pending login is used up.
  RawResponse replay = s.Do(login.callback, login.loggedIn);
  // The replay carries the new cookie. Its session was rebuilt at login and holds no state, so the
  // callback is refused before the provider is asked anything.
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body, "invalid oauth state\n");
  // A second login finds the same account.
  FlowLogin again = Login(s, "/api/oauth?provider=oidc");
  // No return_to was given, so the browser lands on the home page. This login starts without a
  // cookie, so it is the UID and not the session that leads back to the account.
  EXPECT_EQ(again.finish.headers.Get("Location"), std::string(kFlowHost) + "/");
  EXPECT_EQ(Profile(s, again.loggedIn)["user_id"], profile["user_id"]);
}

TEST_P(OAuthFlowTest, RefusedStepsAndTheirMessages) {
  {
    config::Config off = cfg_;
    off.app.user_handling = false;
    FlowServer s(off);
    // Both targets name a configured provider, so the 403 comes from the switch and not from a
    // later check.
    for (const char* target : {"/api/oauth?provider=oidc", "/api/oauth/callback?provider=oidc&state=x&code=y"}) {
      RawResponse r = s.Do(target);
      EXPECT_EQ(r.status, 403) << target;
      EXPECT_EQ(r.body, "user handling is disabled\n");
    }
  }
  // "nope" has a filled entry but no provider of that name exists, while "empty" has an entry with
  // nothing set. They reach different refusals: "not available" for the first and "unknown" for
  // the second.
  cfg_.server.oauth["nope"] = cfg_.server.oauth["github"];
  cfg_.server.oauth["empty"] = config::OAuthEntry{};
  FlowServer s(cfg_);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/oauth?provider=missing", 400, "unknown oauth provider\n"},
      {"/api/oauth?provider=empty", 400, "unknown oauth provider\n"},
      {"/api/oauth", 400, "unknown oauth provider\n"},
      {"/api/oauth/callback?provider=missing&state=x&code=y", 400, "unknown oauth provider\n"},
      {"/api/oauth?provider=nope", 400, "oauth provider not available\n"},
      {"/api/oauth/callback?provider=oidc&state=x&code=y", 400, "invalid oauth state\n"},
  };
  // No cookie is sent, so the callback with state "x" meets a session without a pending login and
  // fails on its state.
  for (const Case& c : cases) {
    RawResponse r = s.Do(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }

  // Another provider in the callback is refused and the pending login stays.
  RawResponse start = s.Do("/api/oauth?provider=oidc");
  const std::string cookie = flowCookie(start).value_or("");
  const std::string state = FakeURLQuery(start.headers.Get("Location"))["state"];
  // The state is right and the provider is not, so the request passes the first comparison and
  // fails the second.
  RawResponse wrong = s.Do("/api/oauth/callback?provider=github&state=" + state + "&code=c", cookie);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "invalid oauth provider\n");
  // One digit changed (a state that already began with "0" stayed the same).
  const std::string other_state = (state.front() == '0' ? "1" : "0") + state.substr(1);
  RawResponse bad_state = s.Do("/api/oauth/callback?provider=oidc&state=" + other_state + "&code=c", cookie);
  EXPECT_EQ(bad_state.body, "invalid oauth state\n");
  // Login starts over in the same session and replaces the stored state, which shows that the two
  // refusals left the session usable.
  FlowLogin completes = Login(s, "/api/oauth?provider=oidc", cookie);
  EXPECT_EQ(completes.finish.status, 302) << completes.finish.body;

  // An error from the provider consumes the pending login.
  start = s.Do("/api/oauth?provider=oidc", completes.loggedIn);
  const std::string state2 = FakeURLQuery(start.headers.Get("Location"))["state"];
  // The state is correct and there is an error in place of a code, so the request gets past the
  // state check and consumes the pending login before it is refused.
  const std::string refused = "/api/oauth/callback?provider=oidc&state=" + state2 + "&error=access_denied";
  RawResponse denied = s.Do(refused, completes.loggedIn);
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.body, "oauth authorization failed; restart login\n");
  // The identical request now fails one step earlier, because its state was erased and saved the
  // first time.
  EXPECT_EQ(s.Do(refused, completes.loggedIn).body, "invalid oauth state\n");
  // The browser stays logged in as it was.
  EXPECT_EQ(Profile(s, completes.loggedIn)["username"], "alice");

  // A login started without PKCE cannot finish where PKCE is on.
  config::Config no_pkce = cfg_;
  no_pkce.server.oauth["github"].disable_pkce = true;
  // Both servers use the same session store, so a login started at this one can be finished at the
  // other, where "github" still requires PKCE.
  FlowServer without(no_pkce);
  start = without.Do("/api/oauth?provider=github");
  EXPECT_EQ(start.headers.Get("Location").find("code_challenge"), std::string::npos);
  const std::string cookie3 = flowCookie(start).value_or("");
  const std::string state3 = FakeURLQuery(start.headers.Get("Location"))["state"];
  // The stored verifier is empty, so the refusal comes before the made-up code "c" would be sent
  // to the provider.
  RawResponse verifier = s.Do("/api/oauth/callback?provider=github&state=" + state3 + "&code=c", cookie3);
  EXPECT_EQ(verifier.status, 400);
  EXPECT_EQ(verifier.body, "invalid oauth verifier; restart login\n");
}

TEST_P(OAuthFlowTest, ProviderShapesAndAccountNames) {
  // A password account holds the name the identity asks for.
  ASSERT_TRUE(model::CreateUser("alice", "password-1234", false));
  FlowServer s(cfg_);
  FlowLogin taken = Login(s, "/api/oauth?provider=oidc");
  ASSERT_EQ(taken.finish.status, 302) << taken.finish.body;
  const std::string uid = "oidc-alice@example.test";
  // The name is taken, so the last eight characters of the UID are added, which gives
  // "alice-ple.test".
  EXPECT_EQ(Profile(s, taken.loggedIn)["username"], "alice-" + uid.substr(uid.size() - 8));

  // GitHub: form-encoded token answer, the numeric id; PKCE off here.
  cfg_.server.oauth["github"].disable_pkce = true;
  // A second server is built after the entry was changed, so that PKCE is off for "github" from
  // its start.
  FlowServer s2(cfg_);
  // The numeric id becomes the identity "github:31337", and the login becomes the account name.
  fake_.SetClaims({{"id", 31337}, {"login", "octo"}, {"email", "o@example.test"}});
  FlowLogin github = Login(s2, "/api/oauth?provider=github&return_to=/history");
  EXPECT_EQ(github.start.headers.Get("Location").find("code_challenge"), std::string::npos);
  ASSERT_EQ(github.finish.status, 302) << github.finish.body << fake_.LastTokenRefusal();
  EXPECT_EQ(github.finish.headers.Get("Location"), std::string(kFlowHost) + "/history");
  EXPECT_EQ(Profile(s2, github.loggedIn)["username"], "octo");
  EXPECT_TRUE(model::GetUserByOAuthID("github:31337"));

  // Google: the e-mail address is the identity, and must be verified.
  fake_.SetClaims({{"email", "g@example.test"}, {"email_verified", true}, {"name", "Gee"}});
  FlowLogin google = Login(s2, "/api/oauth?provider=google");
  ASSERT_EQ(google.finish.status, 302) << google.finish.body;
  EXPECT_EQ(Profile(s2, google.loggedIn)["username"], "Gee");
  EXPECT_TRUE(model::GetUserByOAuthID("goog-g@example.test"));

  // Capturing starts right before the logins that must fail, so the line found below cannot come
  // from an earlier one.
  FlowLogCapture log;
  fake_.SetClaims({{"email", "h@example.test"}, {"email_verified", false}, {"name", "Aitch"}});
  FlowLogin unverified = Login(s2, "/api/oauth?provider=google");
  EXPECT_EQ(unverified.finish.status, 500);
  EXPECT_EQ(unverified.finish.body, "Internal Server Error\n");
  // User info is read before any account is looked up or created, so a refused identity leaves no
  // account behind.
  EXPECT_FALSE(model::GetUserByOAuthID("goog-h@example.test"));
  const json line = log.Find("oauth: failed to get user info");
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["provider"], "google");
  // The browser saw just "Internal Server Error"; the reason and the provider are in the log line.
  EXPECT_EQ(line["error"], "google: email address \"h@example.test\" is not verified");
  // OpenID Connect with the default identity claim likewise.
  fake_.SetClaims({{"email", "i@example.test"}, {"email_verified", false}});
  EXPECT_EQ(Login(s2, "/api/oauth?provider=oidc").finish.status, 500);
  EXPECT_FALSE(model::GetUserByOAuthID("oidc-i@example.test"));
}

TEST_P(OAuthFlowTest, AdministratorGroupsGrantAndRemove) {
  // A reference into cfg_, so the changes below take effect there before the server is built.
  config::OAuthEntry& oidc = cfg_.server.oauth["oidc"];
  // With "sub" as the claim, the identity is "oidc:sub:u-7" and no e-mail address is needed.
  oidc.identity_claim = "sub";
  oidc.admin_groups = {"admins"};
  FlowServer s(cfg_);
  fake_.SetClaims({{"sub", "u-7"}, {"preferred_username", "gina"}, {"groups", {"staff", "admins"}}});
  FlowLogin first = Login(s, "/api/oauth?provider=oidc");
  ASSERT_EQ(first.finish.status, 302) << first.finish.body;
  EXPECT_EQ(Profile(s, first.loggedIn)["is_admin"], true);
  EXPECT_TRUE(model::GetUserByOAuthID("oidc:sub:u-7")->is_admin);

  // The same "sub" without "admins" yields a present false, which takes the privilege away; an
  // absent value would have left it in place.
  fake_.SetClaims({{"sub", "u-7"}, {"preferred_username", "gina"}, {"groups", {"staff"}}});
  FlowLogin second = Login(s, "/api/oauth?provider=oidc");
  ASSERT_EQ(second.finish.status, 302) << second.finish.body;
  EXPECT_EQ(Profile(s, second.loggedIn)["is_admin"], false);

  FlowLogCapture log;
  // The 5 is not a string. The login is refused as a whole instead of judging the groups by the
  // entries that can be read.
  fake_.SetClaims({{"sub", "u-7"}, {"groups", json::array({"a", 5})}});
  FlowLogin bad = Login(s, "/api/oauth?provider=oidc");
  EXPECT_EQ(bad.finish.status, 500);
  const json line = log.Find("oauth: failed to get user info");
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["error"], "oidc: UserInfo claim \"groups\" must be an array of strings");
  EXPECT_EQ(line["provider"], "oidc");
  // The account keeps what the second login set, since the refused one ended before the privileges
  // were synchronized.
  EXPECT_FALSE(model::GetUserByOAuthID("oidc:sub:u-7")->is_admin);
}

TEST_P(OAuthFlowTest, ReturnPathsUnderABasePath) {
  SetBaseURL(std::string(kFlowHost) + "/find");
  FlowServer s(cfg_);
  // return_to decodes to "/find/rules?x=1"; it is escaped so that its own "?" and "=" stay inside
  // the parameter.
  FlowLogin login = Login(s, "/find/api/oauth?provider=oidc&return_to=%2Ffind%2Frules%3Fx%3D1");
  ASSERT_EQ(login.finish.status, 302) << login.finish.body;
  EXPECT_TRUE(login.callback.starts_with("/find/api/oauth/callback?provider=oidc&code=")) << login.callback;
  // "/find" appears once: the callback takes the prefix off the stored path before BaseURL puts it
  // back.
  EXPECT_EQ(login.finish.headers.Get("Location"), std::string(kFlowHost) + "/find/rules?x=1");
  // "/rules" is a page but lacks the prefix "/find", so the login falls back to the home page.
  FlowLogin home = Login(s, "/find/api/oauth?provider=oidc&return_to=/rules");
  EXPECT_EQ(home.finish.headers.Get("Location"), std::string(kFlowHost) + "/find/");
}

TEST_P(OAuthFlowTest, ConfigurationLoginOnlyWithinOneGeneration) {
  FlowServer s(cfg_);
  // Reads the session's row from the database by the hash of its token, so the checks see what was
  // saved and not what a handler held in memory.
  auto stored = [&](const std::string& cookie) {
    session::SessionValues v;
    auto row = model::FindWebSession(session::sessionTokenHash(cookie));
    // EXPECT is used because an ASSERT needs a function that returns nothing; on failure the
    // lambda gives back empty values.
    EXPECT_TRUE(row);
    if (row) {
      EXPECT_TRUE(session::decodeSessionValues(row->data, v));
    }
    return v;
  };
  s.SetGeneration("generation-1");
  FlowLogin same = Login(s, "/api/oauth?provider=oidc");
  ASSERT_EQ(same.finish.status, 302) << same.finish.body;
  session::SessionValues v = stored(same.loggedIn);
  ASSERT_NE(session::TextValue(v, session::kConfigurationLogin), nullptr);
  EXPECT_EQ(*session::TextValue(v, session::kConfigurationLogin), "generation-1");
  EXPECT_EQ(*session::TextValue(v, session::kConfigurationLoginMethod), "oauth:oidc");
  // The pending keys are gone from the stored row as well.
  EXPECT_EQ(v.count("oauth_state"), 0u);

  // Started before a reload, completed after it: logged in, no
  // configuration login.
  FlowLogin later;
  // The steps are taken one by one here, so that the generation can change between the start and
  // the callback.
  later.start = s.Do("/api/oauth?provider=oidc");
  later.cookie = flowCookie(later.start).value_or("");
  EXPECT_EQ(*session::TextValue(stored(later.cookie), "oauth_configuration"), "generation-1");
  s.SetGeneration("generation-2");
  Complete(s, later);
  ASSERT_EQ(later.finish.status, 302) << later.finish.body;
  v = stored(later.loggedIn);
  // The stored "generation-1" differs from the serving "generation-2", so nothing is recorded,
  // while the user id below shows that the login itself went through.
  EXPECT_EQ(session::TextValue(v, session::kConfigurationLogin), nullptr);
  EXPECT_TRUE(session::UintValue(v, session::kUserID));
}

// TEST_P cases run only once their suite is instantiated, which this does; the name has to match
// the fixture.
VESKO_STORE_TEST_SUITE(OAuthFlowTest);

// A plain TEST without the store fixture, since authReturnPath and generateOAuthState need neither
// a database nor a server.
TEST(OAuthReturnPathTest, OnlyPagesOfTheApplication) {
  struct Case {
    std::string return_to, prefix, want;
  };
  // Each wanted value that is just the prefix and "/" is a fallback or the home page. With an
  // empty prefix, "/etc/passwd" passes the prefix check and is stopped by the page list, and
  // "rules" fails for want of a leading slash.
  const std::vector<Case> cases = {
      {"/find/rules?x=1", "/find", "/find/rules?x=1"},
      {"/find/history/", "/find", "/find/history"},
      {"/find/history#top", "/find", "/find/history#top"},
      {"/find", "/find", "/find/"},
      {"/find/", "/find", "/find/"},
      {"/rules", "/find", "/find/"},
      {"/find/search", "/find", "/find/"},
      {"/findings/rules", "/find", "/find/"},
      {"//evil.test/find/rules", "/find", "/find/"},
      {"https://evil.test/find/rules", "/find", "/find/"},
      {"/find/rules\\x", "/find", "/find/"},
      {"/find/rules\r\nX: y", "/find", "/find/"},
      {"/find/%72ules", "/find", "/find/rules"},
      {"/find/rules%zz", "/find", "/find/"},
      {"", "/find", "/find/"},
      {"/settings", "", "/settings"},
      {"/", "", "/"},
      {"/api-docs/", "", "/api-docs"},
      {"/etc/passwd", "", "/"},
      {"rules", "", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(authReturnPath(c.return_to, c.prefix), c.want) << c.return_to;
  auto a = generateOAuthState();
  auto b = generateOAuthState();
  ASSERT_TRUE(a && b);
  // Two values of 128 random bits are practically never equal, so a match would point to a
  // constant or unfilled buffer.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vesko::server::webserver::oauth
