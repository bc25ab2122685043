/*
 * Drives the client against in-process HTTP servers and compares both what arrives on the wire and
 * what the caller gets back. The first group covers headers, status messages, origins, redirects,
 * time-outs and cancellation. The endpoint tests use Fake, which answers by method and path, and
 * check the newest request after a call. The batch tests use BatchServer, which records the size
 * of the batches it receives, to pin down how documents are split, halved and matched to results.
 * Handlers share state with the test body through mutexes or atomics.
 */
#include "client/client.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/testing/eventually.h"
#include "platform/http/testing/server.h"

namespace vesko::client {
namespace {

using platform::http::testing::ClosedPort;
using platform::http::testing::Redirect;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;
using nlohmann::json;

ServerResponse JSONReply(int status, std::string body) { return Reply(status, "application/json", std::move(body)); }

// Tells an absent header from an empty one. ServerRequest::Header() cannot do that here, as it
// compares equal to "" for a header that was not sent.
bool HasHeader(const ServerRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

TEST(ClientTest, Headers) {
  Server srv([](const ServerRequest&) { return JSONReply(200, "{}"); });
  // The three trailing slashes have to vanish from the base URL, or the target below would not be
  // exactly "/api/config". User 0 is chosen to show that zero is still sent.
  Client with = Client::New(srv.URL("///"), {WithAccessToken("tok"), WithUserAgent("agent/1"), WithTargetUserID(0)});
  ASSERT_TRUE(with.FetchConfig());
  Client without = Client::New(srv.URL("/"));
  ASSERT_TRUE(without.FetchConfig());
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/config");
  EXPECT_EQ(reqs[0].Header("Origin"), "marvik://");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "agent/1");
  EXPECT_EQ(reqs[0].Header("X-Access-Token"), "tok");
  EXPECT_EQ(reqs[0].Header("X-Vesko-Target-User-ID"), "0");
  EXPECT_EQ(reqs[0].Header("X-Marvik-Target-User-ID"), "0");
  EXPECT_EQ(reqs[1].Header("Origin"), "marvik://");
  // The client adds no User-Agent when none is configured, so a value here comes from the
  // transport.
  EXPECT_FALSE(reqs[1].Header("User-Agent").empty());
  EXPECT_FALSE(HasHeader(reqs[1], "X-Access-Token"));
  EXPECT_FALSE(HasHeader(reqs[1], "X-Vesko-Target-User-ID"));
  EXPECT_FALSE(HasHeader(reqs[1], "X-Marvik-Target-User-ID"));
}

TEST(ClientTest, StatusMessages) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string detail;
  };
  // The first row shows the trimming: " bad token\n" is reported as "bad token". The rows for 501
  // and 429 have empty bodies and no message of their own, so the status line becomes the detail;
  // 413 keeps the body it was given.
  const std::vector<Case> cases = {
      {401, " bad token\n",
       "authentication required: the server requires an access token (bad token)\n"
       "Provide one with --token / -t or set access_token in your config file",
       "bad token"},
      {401, "",
       "authentication required: the server requires an access token\n"
       "Provide one with --token / -t or set access_token in your config file",
       ""},
      {403, "no",
       "access denied: the token is invalid or does not have permission for this operation (no)\n"
       "Check the token with --token / -t or verify the user's permissions on the server",
       "no"},
      {404, "gone", "resource not found (404): gone", "gone"},
      {404, "", "resource not found (404)", ""},
      {406, "rule", "page skipped: this URL was rejected by the server (usually due to allow or skip rules) (rule)",
       "rule"},
      {500, "boom", "server error (500): boom\nCheck the server logs for details", "boom"},
      {502, "", "server error (502)\nCheck the server logs for details", ""},
      {501, "", "unexpected response (501): 501 Not Implemented", "501 Not Implemented"},
      {413, "too big", "unexpected response (413): too big", "too big"},
      {429, "", "unexpected response (429): 429 Too Many Requests", "429 Too Many Requests"},
  };
  std::mutex mu;
  // The server's handler reads this pointer while the loop moves it from case to case, so both
  // sides take `mu`.
  const Case* current = nullptr;
  Server srv([&](const ServerRequest&) {
    std::lock_guard lock(mu);
    return Reply(current->status, "text/plain", current->body);
  });
  Client c = Client::New(srv.URL("/"));
  for (const Case& tc : cases) {
    {
      std::lock_guard lock(mu);
      current = &tc;
    }
    auto r = c.FetchConfig();
    ASSERT_FALSE(r) << tc.status;
    EXPECT_EQ(r.error().text(), tc.message);
    // The extra layer checks that FindHTTPError walks the chain and does not just look at the
    // outermost error.
    auto h = FindHTTPError(Error::Wrap("wrapped", r.error()));
    ASSERT_TRUE(h) << tc.status;
    EXPECT_EQ(h->HTTPStatusCode(), tc.status);
    EXPECT_EQ(h->Detail, tc.detail);
    EXPECT_EQ(h->Message, tc.message);
  }
}

TEST(ClientTest, SuccessStatusesAndErrorBodyLimit) {
  Server srv([](const ServerRequest& r) {
    if (r.Path() == "/created") return JSONReply(201, "{\"x\":1}");
    if (r.Path() == "/empty") return Reply(204, "", "");
    // Three MiB, well over the 1 MiB that requestWithClient allows for an error body.
    return Reply(500, "text/plain", std::string(3 << 20, 'x'));
  });
  Client c = Client::New(srv.URL("/"));
  EXPECT_TRUE(c.requestJSON({}, "GET", "/created", nullptr, nullptr));
  // Succeeds with an empty body because no decoder is passed; parsing nothing would be an error.
  EXPECT_TRUE(c.requestJSON({}, "GET", "/empty", nullptr, nullptr));
  auto r = c.requestJSON({}, "GET", "/huge", nullptr, nullptr);
  ASSERT_FALSE(r);
  auto h = FindHTTPError(r.error());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->StatusCode, 500);
  // Exactly 1048576 of the 3145728 bytes remain: the body is cut at the limit, and the status
  // still reaches the caller.
  EXPECT_EQ(h->Detail.size(), std::size_t{1} << 20);
}

TEST(ClientTest, SameOrigin) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://h/", "http://h:80/x", true},
      {"https://h/", "https://H:443/x", true},
      {"HTTP://h:8080/a", "http://h:8080/b?q", true},
      {"http://h/", "https://h/", false},
      {"http://h/", "http://g/", false},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://h/", "http://h:443/", false},
      {"http://u:p@h/", "http://h/", true},
      {"http://[::1]:80/", "http://[::1]/", true},
  };
  for (const Case& tc : cases) EXPECT_EQ(SameOrigin(tc.a, tc.b), tc.same) << tc.a << " " << tc.b;
}

TEST(ClientTest, RedirectsWithToken) {
  // Declared before `srv`, whose handler refers to it, so that it is destroyed later.
  Server other([](const ServerRequest&) { return JSONReply(200, "{}"); });
  Server srv([&](const ServerRequest& r) {
    if (r.Path() == "/api/config") return Redirect(302, other.URL("/api/config"));
    if (r.Path() == "/api/users") return Redirect(307, other.URL("/api/users"));
    if (r.Path() == "/same") return Redirect(307, "/ok");
    if (r.Path() == "/see") return Redirect(303, "/ok");
    // The next path is built from the length of the current one: "/loop" has 5 characters and
    // leads to "/loop5", which has 6 and leads to "/loop6", which leads to itself. The chain does
    // not end on its own.
    if (r.Path().starts_with("/loop")) return Redirect(302, "/loop" + std::to_string(r.Path().size()));
    return JSONReply(200, "{}");
  });
  Client token = Client::New(srv.URL("/"), {WithAccessToken("secret")});
  auto r = token.FetchConfig();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("refusing to send credentials to a different origin"), std::string::npos)
      << r.error().text();
  // The refusal has to come before the connection: an error alone would not show that the token
  // stayed at home.
  EXPECT_TRUE(other.Requests().empty());

  // A 307 on the same origin keeps the method, body and token; a 303 goes
  // on as GET without the body.
  const nlohmann::ordered_json body = {{"a", 1}};
  ASSERT_TRUE(token.requestJSON({}, "POST", "/same", &body, nullptr));
  EXPECT_EQ(srv.Requests().back().target, "/ok");
  EXPECT_EQ(srv.Requests().back().method, "POST");
  EXPECT_EQ(srv.Requests().back().body, R"({"a":1})");
  EXPECT_EQ(srv.Requests().back().Header("X-Access-Token"), "secret");
  ASSERT_TRUE(token.requestJSON({}, "POST", "/see", &body, nullptr));
  EXPECT_EQ(srv.Requests().back().target, "/ok");
  EXPECT_EQ(srv.Requests().back().method, "GET");
  EXPECT_EQ(srv.Requests().back().body, "");
  EXPECT_EQ(srv.Requests().back().Header("Content-Type"), "");

  auto loop = token.requestJSON({}, "GET", "/loop", nullptr, nullptr);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos) << loop.error().text();
  // Giving up on redirects is neither a deadline nor a cancellation, so transportError leaves the
  // general code in place.
  EXPECT_EQ(loop.error().code(), kCodeNoReply);

  // Without a token other origins are followed, except for user changes.
  Client plain = Client::New(srv.URL("/"));
  ASSERT_TRUE(plain.FetchConfig());
  EXPECT_EQ(other.Requests().size(), 1u);
  // CreateUser sends a password in its body, so its redirects are held to the same origin even
  // though this client has no token. The count of 1 below is the FetchConfig that was allowed to
  // follow.
  auto created = plain.CreateUser({}, "ann", "pw", false);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text().find("refusing to send credentials to a different origin"), std::string::npos);
  EXPECT_EQ(other.Requests().size(), 1u);
}

TEST(ClientTest, TransportFailures) {
  const int port = ClosedPort();
  // The user name and password are there to be redacted: the message must show "***" in their
  // place, and "pw" must not occur anywhere in it.
  Client c = Client::New("http://user:pw@127.0.0.1:" + std::to_string(port) + "/");
  auto r = c.FetchConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kCodeNoReply);
  EXPECT_TRUE(r.error().Is(ErrConnectionRefused)) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("GET http://***@127.0.0.1:" + std::to_string(port) + "/api/config: "))
      << r.error().text();
  EXPECT_EQ(r.error().text().find("pw"), std::string::npos);
  // The '@' in the path is left alone in both URLs; only one inside the authority marks a user
  // name.
  EXPECT_EQ(RedactURL("https://a:b@h:1/p@q"), "https://***@h:1/p@q");
  EXPECT_EQ(RedactURL("https://h/p@q"), "https://h/p@q");
}

// A server whose replies wait until released (or a minute passes, which
// only bounds a failing test).
class SlowServer {
 public:
  // The handler sets seen_ before it waits, so WaitSeen returns while the request is still
  // unanswered.
  SlowServer()
      : srv_([this](const ServerRequest&) {
          seen_ = true;
          vesko::testing::Eventually([this] { return release_.load(); });
          return JSONReply(200, "{}");
        }) {}
  // Runs before the members are destroyed, so a handler that is still waiting is let go before
  // srv_ shuts down.
  ~SlowServer() { release_ = true; }
  std::string URL() const { return srv_.URL("/"); }
  void Release() { release_ = true; }
  // Waits until a request has arrived.
  bool WaitSeen() const { return vesko::testing::Eventually([this] { return seen_.load(); }); }

 private:
  // The flags stand before srv_: they exist before the server can call the handler and are
  // destroyed after it.
  std::atomic<bool> seen_{false};
  std::atomic<bool> release_{false};
  Server srv_;
};

TEST(ClientTest, TimeoutAndCancellation) {
  {
    SlowServer slow;
    // No one releases this server during the call, so the 50 ms time-out is what ends the request.
    Client c = Client::New(slow.URL(), {WithTimeout(std::chrono::milliseconds(50))});
    auto r = c.FetchConfig();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kCodeDeadlinePassed) << r.error().text();
  }
  {
    SlowServer slow;
    // A later WithTimeout(0) removes the configured time-out.
    Client c = Client::New(slow.URL(), {WithTimeout(std::chrono::milliseconds(50)), WithTimeout({})});
    std::thread release([&] {
      // Answered well after the time-out that no longer applies.
      slow.WaitSeen();
      // 300 ms is six times the 50 ms set first; had that limit still applied, the call would have
      // failed by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      slow.Release();
    });
    auto r = c.FetchConfig();
    // Joined before the check, since destroying a std::thread that is still joinable terminates
    // the program.
    release.join();
    EXPECT_TRUE(r) << r.error().text();
  }
  {
    SlowServer slow;
    // With no time-out the cancellation from the other thread is what ends the call, so the code
    // cannot stem from a deadline.
    Client c = Client::New(slow.URL(), {WithTimeout({})});
    CancelSource source;
    std::thread cancel([&] {
      // Waiting for the request first makes this a cancellation in flight and not one that is
      // found before sending.
      slow.WaitSeen();
      source.Cancel();
    });
    auto r = c.FetchConfigContext(source.token());
    cancel.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kCodeCancelled) << r.error().text();
  }
}

// ---------------------------------------------------------------------------
// Endpoints

class Fake {
 public:
  // Replies are keyed by method and path without the query, as in "GET /api/users". A key that was
  // not set answers 200 with "{}", which is enough for operations that do not examine their reply.
  // The lock covers Set calls made while the server runs.
  Fake()
      : srv_([this](const ServerRequest& r) {
          std::lock_guard lock(mu_);
          auto it = replies_.find(r.method + " " + r.Path());
          if (it == replies_.end()) return JSONReply(200, "{}");
          return it->second;
        }) {}
  void Set(const std::string& key, ServerResponse resp) {
    std::lock_guard lock(mu_);
    replies_[key] = std::move(resp);
  }
  void Set(const std::string& key, std::string json_body) { Set(key, JSONReply(200, std::move(json_body))); }
  // Takes the newest request, so at least one must have been sent, and a check has to precede the
  // next call.
  ServerRequest Last() const { return srv_.Requests().back(); }
  std::size_t Count() const { return srv_.Requests().size(); }
  Client NewClient(std::vector<Option> opts = {}) const { return Client::New(srv_.URL("/"), opts); }
  Server& server() { return srv_; }

 private:
  std::mutex mu_;
  std::map<std::string, ServerResponse> replies_;
  // Stands last so that the map and the mutex used by its handler outlive it.
  Server srv_;
};

// Compares the body byte for byte, so the order of JSON members and form keys counts. An empty
// content_type expects that no type was sent.
void ExpectRequest(const Fake& f, std::string_view method, std::string_view target, std::string_view body,
                   std::string_view content_type = {}) {
  const ServerRequest r = f.Last();
  EXPECT_EQ(r.method, method);
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.body, body) << target;
  EXPECT_EQ(r.Header("Content-Type"), content_type) << target;
}

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

TEST(EndpointsTest, RequestsOfEveryOperation) {
  Fake f;
  // These replies have to pass the client's own checks, so they agree with the calls below: the
  // user names match, the new user is an administrator, and the purge reply repeats dry_run.
  f.Set("GET /api/users", R"({"users":[{"id":4,"username":"ann smith","is_admin":false,"revision":3}]})");
  f.Set("POST /api/users", R"({"id":5,"username":"bob","is_admin":true})");
  f.Set("PATCH /api/users/5", R"({"id":5,"username":"rob","is_admin":true,"revision":8})");
  f.Set("GET /api/users/5/token", R"({"token":"t0k"})");
  f.Set("DELETE /api/users/5", R"({"id":5,"username":"rob","deleted_documents":0})");
  f.Set("POST /api/update", R"({"matched":3,"updated":2,"unchanged":1,"conflicts":0})");
  f.Set("POST /api/purge", R"({"dry_run":true,"versions":1,"history_entries":2,"history_queries":3,"history_urls":4,"crawl_jobs":5,"crawl_urls":6})");
  f.Set("GET /api/diagnostics", R"([{"name":"db","status":"ok","message":"fine"}])");
  f.Set("GET /api/preview", R"({"title":"T","content":"<p>x</p>","template":"","added":7,"version_count":2,"meta":{"a":1}})");
  f.Set("GET /api/history", R"({"documents":[{"query":"q","title":"t","url":"u","updated_at":"x"}]})");
  f.Set("GET /api/rules", R"({"allow":["a"],"skip":["s"],"priority":[],"versioning":null,"aliases":{"g":"https://g/?q={}"}})");
  f.Set("POST /api/delete", R"({"matched":0})");
  Client c = f.NewClient();

  auto user = c.GetUser({}, "ann smith");
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->ID, 4u);
  ExpectRequest(f, "GET", "/api/users?limit=1&username=ann+smith", "");

  auto created = c.CreateUser({}, "bob", "pw", true);
  ASSERT_TRUE(created) << created.error().text();
  ExpectRequest(f, "POST", "/api/users", R"({"username":"bob","password":"pw","is_admin":true})", kJSON);

  UserUpdate upd;
  // Revision 7 is sent and the prepared reply carries 8, one more. Fields of the update that are
  // not set stay out of the body, which holds just the revision and the name.
  upd.Revision = 7;
  upd.Username = "rob";
  auto updated = c.UpdateUser({}, 5, upd);
  ASSERT_TRUE(updated) << updated.error().text();
  ExpectRequest(f, "PATCH", "/api/users/5", R"({"revision":7,"username":"rob"})", kJSON);

  auto token = c.GetUserToken({}, 5);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "t0k");
  ExpectRequest(f, "GET", "/api/users/5/token", "");

  ASSERT_TRUE(c.DeleteUser({}, 5, false));
  ExpectRequest(f, "DELETE", "/api/users/5", "");

  // Two fields are set, yet the whole record is sent: the others appear with their zero values and
  // unset metadata as null. OfOpSize further down depends on "text" being present when empty.
  Document doc;
  doc.URL = "https://e.org/a";
  doc.Title = "A";
  ASSERT_TRUE(c.AddDocumentJSON(doc));
  ExpectRequest(f, "POST", "/api/add",
                R"({"url":"https://e.org/a","domain":"","html":"","html_key":"","title":"A","text":"","favicon":"",)"
                R"("favicon_key":"","score":0.0,"added":0,"updated":0,"type":0,"language":"","user_id":0,"label":"",)"
                R"("add_count":0,"metadata":null,"skip_sensitive_check":false,"processed":false})",
                kJSON);

  // The arguments come as url, title, text, but the form lists text, title, url because EncodeForm
  // sorts by key. The '&' inside the text becomes "%26" and cannot start a new field.
  ASSERT_TRUE(c.AddPage("https://e.org/b", "B t", "x&y"));
  ExpectRequest(f, "POST", "/api/add", "text=x%26y&title=B+t&url=https%3A%2F%2Fe.org%2Fb", kForm);

  ASSERT_TRUE(c.DocumentExists("https://e.org/a b"));
  ExpectRequest(f, "HEAD", "/api/document?url=https%3A%2F%2Fe.org%2Fa+b", "");

  // The URL is escaped twice. The quoted query term puts a backslash before the quote and before
  // the backslash, and JSON then escapes those again; '|' and '(' pass unchanged.
  ASSERT_TRUE(c.DeleteDocument(R"(https://e.org/a|b"(\)"));
  ExpectRequest(f, "POST", "/api/delete", R"({"query":"url:\"https://e.org/a|b\\\"(\\\\\""})", kJSON);

  ASSERT_TRUE(c.DeleteDocuments("label:x"));
  ExpectRequest(f, "POST", "/api/delete", R"({"query":"label:x"})", kJSON);

  // The same endpoint as DeleteDocuments, with "dry_run" added. The prepared count of 0 has to
  // come back as a valid answer and not as a missing one.
  auto count = c.CountDocumentsForDeletion("label:x");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  ExpectRequest(f, "POST", "/api/delete", R"({"query":"label:x","dry_run":true})", kJSON);

  server::types::DocumentChanges ch;
  // An empty label that is set differs from one that is not: it is sent as "". The members keep
  // their fixed order, user_id before label, whatever the order of assignment.
  ch.Label = "";
  ch.UserID = 2;
  auto upres = c.UpdateDocuments("q", ch, true);
  ASSERT_TRUE(upres) << upres.error().text();
  EXPECT_EQ(upres->Matched, 3);
  ExpectRequest(f, "POST", "/api/update", R"({"query":"q","changes":{"user_id":2,"label":""},"dry_run":true})", kJSON);

  ASSERT_TRUE(c.UpdateLabel("u", "l"));
  ExpectRequest(f, "POST", "/api/label", R"({"url":"u","label":"l"})", kJSON);

  auto preview = c.FetchPreview("https://e.org/?a=1");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->VersionCount, 2);
  ExpectRequest(f, "GET", "/api/preview?url=https%3A%2F%2Fe.org%2F%3Fa%3D1", "");

  ASSERT_TRUE(c.Reindex(true, false));
  ExpectRequest(f, "POST", "/api/reindex", R"({"skipSensitive":true,"detectLanguages":false})", kJSON);

  CleanupResult cleanup;
  ASSERT_TRUE(c.Cleanup(cleanup));
  ExpectRequest(f, "POST", "/api/cleanup", "");

  const TimePoint before = Now() - std::chrono::hours(1);
  auto purge = c.Purge({}, before, true, false, true, true);
  ASSERT_TRUE(purge) << purge.error().text();
  EXPECT_EQ(purge->CrawlURLs, 6);
  // The time changes from run to run, so the body is parsed and not compared as text. It has four
  // members although a time and four flags were passed, so one of the five is left out.
  const json purge_body = json::parse(f.Last().body);
  EXPECT_EQ(f.Last().target, "/api/purge");
  EXPECT_EQ(purge_body["before"], FormatRFC3339Nano(before));
  EXPECT_EQ(purge_body.size(), 4u);
  EXPECT_TRUE(f.Last().body.starts_with("{\"before\":"));

  ASSERT_TRUE(c.Reload({}));
  ExpectRequest(f, "POST", "/api/reload", "");

  auto diag = c.FetchDiagnostics({});
  ASSERT_TRUE(diag);
  ASSERT_EQ(diag->size(), 1u);
  EXPECT_EQ((*diag)[0].Message, "fine");

  std::vector<HistoryItem> history;
  ASSERT_TRUE(c.FetchHistory(history));
  ASSERT_EQ(history.size(), 1u);
  ExpectRequest(f, "GET", "/api/history?opened=true", "");

  // An empty title is left out of the body; the next call shows where a title goes.
  ASSERT_TRUE(c.PostHistory("q", "u", ""));
  ExpectRequest(f, "POST", "/api/history", R"({"url":"u","query":"q"})", kJSON);
  ASSERT_TRUE(c.PostHistory("q", "u", "t"));
  ExpectRequest(f, "POST", "/api/history", R"({"url":"u","title":"t","query":"q"})", kJSON);
  ASSERT_TRUE(c.DeleteHistoryEntry("q", "u"));
  ExpectRequest(f, "POST", "/api/history", R"({"url":"u","query":"q","delete":true})", kJSON);

  RulesResponse rules;
  ASSERT_TRUE(c.FetchRules(rules));
  EXPECT_EQ(rules.Aliases["g"], "https://g/?q={}");
  ExpectRequest(f, "GET", "/api/rules", "");

  // The two optional lists differ when absent: versioning is still sent, as an empty value, while
  // allow is left out. The second call gives both.
  ASSERT_TRUE(c.SaveRules("a\nb", "p"));
  ExpectRequest(f, "POST", "/api/rules", "priority=p&skip=a%0Ab&versioning=", kForm);
  ASSERT_TRUE(c.SaveRules("s", "p", "v", "al"));
  ExpectRequest(f, "POST", "/api/rules", "allow=al&priority=p&skip=s&versioning=v", kForm);

  ASSERT_TRUE(c.AddAlias("g", "https://g/?q={}"));
  ExpectRequest(f, "POST", "/api/add_alias", "alias-keyword=g&alias-value=https%3A%2F%2Fg%2F%3Fq%3D%7B%7D", kForm);
  ASSERT_TRUE(c.DeleteAlias("g"));
  ExpectRequest(f, "POST", "/api/delete_alias", "alias=g", kForm);

  SearchQuery q;
  q.Text = "a b";
  q.Limit = 5;
  auto results = c.Search(q);
  ASSERT_TRUE(results) << results.error().text();
  const ServerRequest sr = f.Last();
  EXPECT_EQ(sr.method, "GET");
  EXPECT_EQ(sr.body, "");
  // The query travels as one JSON object, escaped as a single URL parameter. Unset fields are
  // included with their zero values.
  EXPECT_EQ(sr.target,
            "/search?query=" +
                QueryEscape(R"({"text":"a b","highlight":"","limit":5,"sort":"","date_from":0,"date_to":0,"user_id":0,)"
                            R"("semantic_enabled":false,"semantic_threshold":0.0,"semantic_weight":0.0,"page_key":"",)"
                            R"("include_html":false,"include_text":false})"));

  auto config = c.FetchConfig();
  ASSERT_TRUE(config);
  ExpectRequest(f, "GET", "/api/config", "");
}

TEST(EndpointsTest, SubmissionFlags) {
  Fake f;
  Client c = f.NewClient({WithAllowSensitive(), WithIgnoreRules()});
  Document doc;
  doc.URL = "u";
  ASSERT_TRUE(c.AddDocumentJSON(doc));
  // The flags are written into the caller's document, not into a copy. Metadata starts out unset
  // and has to be created to hold the rule flag.
  EXPECT_TRUE(doc.SkipSensitiveCheck);
  ASSERT_TRUE(doc.Metadata);
  EXPECT_EQ((*doc.Metadata)["ignore_skip_rules"], true);
  const json sent = json::parse(f.Last().body);
  EXPECT_EQ(sent["skip_sensitive_check"], true);
  EXPECT_EQ(sent["metadata"]["ignore_skip_rules"], true);
}

TEST(EndpointsTest, UserReplyChecks) {
  Fake f;
  Client c = f.NewClient();
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  // An empty list is the one reply that means "not found". A null or missing list, an ID of 0, two
  // users, or a name that differs in letter case ("Ann" for "ann") is a malformed answer.
  const std::vector<Case> lookups = {
      {R"({"users":[{"id":4,"username":"Ann"}]})", "invalid user lookup response"},
      {R"({"users":[]})", "user \"ann\" not found"},
      {R"({"users":null})", "invalid user lookup response"},
      {R"({})", "invalid user lookup response"},
      {R"({"users":[{"id":0,"username":"ann"}]})", "invalid user lookup response"},
      {R"({"users":[{"id":1,"username":"ann"},{"id":2,"username":"ann"}]})", "invalid user lookup response"},
      {R"({"users":[{"id":1,"username":"ann"}]})", ""},
  };
  for (const Case& tc : lookups) {
    f.Set("GET /api/users", tc.reply);
    auto r = c.GetUser({}, "ann");
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.reply;
    } else {
      ASSERT_FALSE(r) << tc.reply;
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
  // The calls up to the matching count below must be turned down before anything is sent.
  const std::size_t before = f.Count();
  EXPECT_EQ(c.GetUser({}, "  ").error().text(), "username must not be empty");
  UserUpdate upd;
  upd.Revision = 0;
  EXPECT_EQ(c.UpdateUser({}, 1, upd).error().text(), "a valid current user revision is required");
  // The largest signed 64-bit value: the next revision would not fit. One less is accepted further
  // down, where the reply carries this value as the new revision.
  upd.Revision = 9223372036854775807ull;
  EXPECT_EQ(c.UpdateUser({}, 1, upd).error().text(), "a valid current user revision is required");
  // A valid revision again, so that the next error can only be about the user ID.
  upd.Revision = 1;
  EXPECT_EQ(c.UpdateUser({}, 0, upd).error().text(), "user ID must be positive");
  EXPECT_EQ(c.GetUserToken({}, 0).error().text(), "user ID must be positive");
  EXPECT_EQ(c.DeleteUser({}, 0, true).error().text(), "user ID must be positive");
  EXPECT_EQ(f.Count(), before);

  upd.Revision = 9223372036854775806ull;
  f.Set("PATCH /api/users/1", R"({"id":1,"username":"x","revision":9223372036854775807})");
  EXPECT_TRUE(c.UpdateUser({}, 1, upd));
  // Once a new token is asked for, the same reply is no longer enough: it has to carry the token.
  upd.RegenerateToken = true;
  EXPECT_EQ(c.UpdateUser({}, 1, upd).error().text(), "invalid user update response");
  f.Set("PATCH /api/users/1", R"({"id":1,"username":"x","revision":9223372036854775807,"token":"n"})");
  EXPECT_TRUE(c.UpdateUser({}, 1, upd));

  // The reply says administrator while the call asked for an ordinary user, and that mismatch is
  // an error.
  f.Set("POST /api/users", R"({"id":3,"username":"bob","is_admin":true})");
  EXPECT_EQ(c.CreateUser({}, "bob", "pw", false).error().text(), "invalid user creation response");

  // Three deleted documents contradict a call without purge but fit one with it. With purge the
  // count must also be present, as the reply without it shows.
  f.Set("DELETE /api/users/3", R"({"id":3,"username":"bob","deleted_documents":3})");
  EXPECT_EQ(c.DeleteUser({}, 3, false).error().text(), "invalid user deletion response");
  EXPECT_TRUE(c.DeleteUser({}, 3, true));
  f.Set("DELETE /api/users/3", R"({"id":3,"username":"bob"})");
  EXPECT_EQ(c.DeleteUser({}, 3, true).error().text(), "invalid user deletion response");

  f.Set("GET /api/users/3/token", R"({"token":""})");
  EXPECT_EQ(c.GetUserToken({}, 3).error().text(), "invalid user token response");
}

TEST(EndpointsTest, DocumentExists) {
  Fake f;
  Client c = f.NewClient();
  // 404 is an answer and not an error. 204 is a success status, yet it does not count as existing;
  // 200 does.
  for (auto [status, want] : std::vector<std::pair<int, bool>>{{404, false}, {200, true}, {204, false}}) {
    f.Set("HEAD /api/document", Reply(status, "", ""));
    auto r = c.DocumentExists("u");
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(*r, want) << status;
  }
  f.Set("HEAD /api/document", Reply(500, "", ""));
  auto r = c.DocumentExists("u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server error (500)\nCheck the server logs for details");
  EXPECT_EQ(FindHTTPError(r.error())->StatusCode, 500);
}

TEST(EndpointsTest, TrailingValuesDeletionAndPurgeReplies) {
  Fake f;
  Client c = f.NewClient();
  // Both replies hold two JSON values. Search rejects the second one, while FetchConfig goes
  // through a decoder that stops after the first.
  f.Set("GET /search", R"({"total":1} {"total":2})");
  f.Set("GET /api/config", R"({"authMode":"token"} {"x":1})");
  EXPECT_FALSE(c.Search({}));
  auto config = c.FetchConfig();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->AuthMode, "token");
  f.Set("GET /search", R"({"total":2,"documents":[{"url":"u","type":1}],"facets":{"terms":{"l":{"terms":[{"term":"a","count":2}]}}}})");
  auto s = c.Search({});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Total, 2u);
  EXPECT_EQ(String(s->Documents[0].Type), "local");
  EXPECT_EQ(s->Facets->Terms["l"].Terms[0].Count, 2);

  // A null count is treated like a missing one, so the caller is not told that zero documents
  // would be deleted.
  f.Set("POST /api/delete", R"({"matched":null})");
  EXPECT_EQ(c.CountDocumentsForDeletion("x").error().text(),
            "deletion preview response is missing the matched count");

  const TimePoint before = Now() - std::chrono::hours(1);
  // The two purges that follow break a rule the client checks itself, so the request count must
  // not move.
  const std::size_t sent = f.Count();
  EXPECT_EQ(c.Purge({}, before, false, false, false, false).error().text(),
            "select versions, history, or crawl_jobs to purge");
  EXPECT_EQ(c.Purge({}, kZeroTime, true, false, false, false).error().text(),
            "before must be a nonzero timestamp in the past");
  EXPECT_EQ(f.Count(), sent);
  // The call asks for a dry run and the reply says it was none, so the reply is rejected.
  f.Set("POST /api/purge", R"({"dry_run":false})");
  EXPECT_EQ(c.Purge({}, before, true, false, false, true).error().text(), "invalid purge response");
  f.Set("POST /api/purge", "null");
  EXPECT_EQ(c.Purge({}, before, true, false, false, false).error().text(), "invalid purge response");
  f.Set("POST /api/purge", R"({"dry_run":false,"crawl_urls":-1})");
  EXPECT_EQ(c.Purge({}, before, true, false, false, false).error().text(), "invalid purge count");
}

// ---------------------------------------------------------------------------
// Batches

// A batch endpoint that records the number of operations of each request.
class BatchServer {
 public:
  using Batch = std::function<ServerResponse(const json& ops)>;
  // With the default arguments the configuration names no limit and the endpoint reports status
  // 201 for each operation. Sizes and body lengths are stored before `batch_` runs, so refused
  // batches are recorded too.
  explicit BatchServer(std::string config = "{}", Batch batch = nullptr)
      : config_(std::move(config)),
        batch_(std::move(batch)),
        srv_([this](const ServerRequest& r) {
          if (r.Path() == "/api/config") {
            ++configs_;
            return JSONReply(200, config_);
          }
          const json body = json::parse(r.body);
          const json& ops = body["ops"];
          {
            std::lock_guard lock(mu_);
            sizes_.push_back(ops.size());
            bodies_.push_back(r.body.size());
          }
          if (batch_) return batch_(ops);
          json results = json::array();
          for (std::size_t i = 0; i < ops.size(); ++i) results.push_back({{"status", 201}});
          return JSONReply(200, json{{"results", results}}.dump());
        }) {}
  std::vector<std::size_t> Sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<std::size_t> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int Configs() const { return configs_; }
  Client NewClient() const { return Client::New(srv_.URL("/")); }

 private:
  std::string config_;
  Batch batch_;
  mutable std::mutex mu_;
  std::vector<std::size_t> sizes_;
  std::vector<std::size_t> bodies_;
  std::atomic<int> configs_{0};
  // Stands last because its handler uses the members above, which must be ready before the first
  // request and outlive the last.
  Server srv_;
};

Document Small(int i) {
  Document d;
  d.URL = "https://e.org/" + std::to_string(i);
  return d;
}

TEST(BatchTest, EncodeBatch) {
  // The frame `{"ops":[` and `]}` takes 8 + 2 = 10 bytes, and further operations add a comma each.
  // The limit tests below count on these 10 bytes.
  EXPECT_EQ(Client::encodeBatch(std::vector<std::string>{}), R"({"ops":[]})");
  EXPECT_EQ(Client::encodeBatch(std::vector<std::string>{"{}", "{\"a\":1}"}), R"({"ops":[{},{"a":1}]})");
}

TEST(BatchTest, SplitsIntoHundreds) {
  BatchServer srv;
  Client c = srv.NewClient();
  std::vector<Document> docs;
  for (int i = 0; i < 250; ++i) docs.push_back(Small(i));
  auto out = c.AddDocumentsJSON(docs);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.results.size(), 250u);
  // At most kMaxBatchDocuments go into one request, so 250 documents make 100, 100 and 50. The
  // limit was asked for once, not per batch.
  EXPECT_EQ(srv.Sizes(), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(srv.Configs(), 1);

  std::vector<Document> none;
  auto empty = c.AddDocumentsJSON(none);
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(srv.Sizes().size(), 3u);
}

TEST(BatchTest, EmptyListSendsNothing) {
  BatchServer srv;
  Client c = srv.NewClient();
  std::vector<Document> none;
  auto out = c.AddDocumentsJSON(none);
  EXPECT_FALSE(out.error);
  // Even the question for the body limit is saved when there is nothing to submit.
  EXPECT_EQ(srv.Configs(), 0);
}

// A document whose add operation is exactly `size` bytes long.
Document OfOpSize(std::size_t size) {
  Document d;
  d.URL = "u";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["op"] = "add";
  AppendFields(j, d);
  // The length with an empty text. Each 'x' adds exactly one byte because JSON does not escape it,
  // so `size` must not be smaller than this base or the unsigned subtraction wraps around.
  const std::size_t base = j.dump().size();
  d.Text.assign(size - base, 'x');
  return d;
}

TEST(BatchTest, BodyLimitEdges) {
  BatchServer srv;
  Client c = srv.NewClient();
  // With the 10 bytes of the frame, 5242871 makes a body of 5242881, one over the limit, and
  // 5242870 makes exactly 5242880, which is still allowed.
  std::vector<Document> docs{Small(1), Small(2), Small(3), OfOpSize(5242871), Small(5), Small(6), OfOpSize(5242870)};
  auto out = c.AddDocumentsJSON(docs);
  ASSERT_FALSE(out.error) << out.error->text();
  ASSERT_EQ(out.results.size(), 7u);
  EXPECT_EQ(out.results[3].Status, 413);
  EXPECT_EQ(out.results[3].Error,
            "encoded document request is 5242881 bytes and exceeds the 5242880 byte server limit");
  EXPECT_EQ(out.results[6].Status, 201);
  // Six of the seven documents were sent. The oversized one gets its 413 from the client and
  // splits its neighbours into groups of 3 and 2; the last one fills a request alone. Its result
  // still stands at index 3, in input order.
  EXPECT_EQ(srv.Sizes(), (std::vector<std::size_t>{3, 2, 1}));
  EXPECT_EQ(srv.Bodies().back(), 5242880u);
}

TEST(BatchTest, HalvesOnTooLarge) {
  BatchServer srv("{}", [](const json&) {
    return JSONReply(413, R"({"error":"request body too large","limit_bytes":100})");
  });
  Client c = srv.NewClient();
  std::vector<Document> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(Small(i));
  auto out = c.AddDocumentsJSON(docs);
  ASSERT_FALSE(out.error) << out.error->text();
  // A refused batch is cut in half and the first half is finished before the second: 5 becomes 2
  // and 3, the 2 becomes 1 and 1, the 3 becomes 1 and 2, and that 2 again 1 and 1.
  EXPECT_EQ(srv.Sizes(), (std::vector<std::size_t>{5, 2, 1, 1, 3, 1, 2, 1, 1}));
  ASSERT_EQ(out.results.size(), 5u);
  const auto bodies = srv.Bodies();
  // The positions of the one-document requests in the list above. A single document cannot be
  // halved, so its refusal becomes its result, with the length of the whole request body in the
  // message.
  const std::vector<std::size_t> singles{bodies[2], bodies[3], bodies[5], bodies[7], bodies[8]};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out.results[i].Status, 413);
    EXPECT_EQ(out.results[i].Error,
              "request body too large; encoded document request is " + std::to_string(singles[i]) + " bytes");
  }
}

TEST(BatchTest, TooLargeWithoutJSONDetail) {
  BatchServer srv("{}", [](const json&) { return Reply(413, "text/plain", "nope"); });
  Client c = srv.NewClient();
  std::vector<Document> docs{Small(1)};
  auto out = c.AddDocumentsJSON(docs);
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.results.size(), 1u);
  // The reply is not JSON and has no error text to quote, so the client words the message itself.
  EXPECT_EQ(out.results[0].Error, "server rejected encoded document request of " +
                                      std::to_string(srv.Bodies()[0]) + " bytes as too large");
}

TEST(BatchTest, ResultCountMismatchAndFailures) {
  BatchServer srv("{}", [](const json& ops) {
    json results = json::array();
    // Leaves one result out. Writing i + 1 < size and not i < size - 1 avoids an unsigned wrap for
    // an empty list.
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) results.push_back({{"status", 201}});
    return JSONReply(200, json{{"results", results}}.dump());
  });
  Client c = srv.NewClient();
  std::vector<Document> docs;
  for (int i = 0; i < 100; ++i) docs.push_back(Small(i));
  auto out = c.AddDocumentsJSON(docs);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "batch response contained 99 results for 100 documents");
  // With 99 results for 100 documents nothing tells which one is missing, so none of them is
  // passed on.
  EXPECT_TRUE(out.results.empty());

  BatchServer failing("{}", [](const json& ops) {
    // Of 150 documents the second request holds 50, so exactly that one fails; the 100 outcomes of
    // the first must survive.
    if (ops.size() == 50) return JSONReply(500, "down");
    json results = json::array();
    for (std::size_t i = 0; i < ops.size(); ++i) results.push_back({{"status", 201}});
    return JSONReply(200, json{{"results", results}}.dump());
  });
  Client f = failing.NewClient();
  std::vector<Document> many;
  for (int i = 0; i < 150; ++i) many.push_back(Small(i));
  auto partial = f.AddDocumentsJSON(many);
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(FindHTTPError(*partial.error)->StatusCode, 500);
  EXPECT_EQ(partial.results.size(), 100u);
}

TEST(BatchTest, ServerLimit) {
  {
    BatchServer srv(R"({"maxBatchBodyBytes":1048576})");
    Client c = srv.NewClient();
    std::vector<std::thread> threads;
    // Eight threads ask at the same time, yet the server may see one configuration request, as the
    // count below checks.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(c.MaxBatchBodyBytes(), 1048576); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(srv.Configs(), 1);
    std::vector<Document> docs;
    for (int i = 0; i < 3; ++i) docs.push_back(OfOpSize(400000));
    auto out = c.AddDocumentsJSON(docs);
    ASSERT_FALSE(out.error);
    // Two operations make 10 + 800000 + 1 = 800011 bytes and fit into 1048576; a third would bring
    // the body to 1200012.
    EXPECT_EQ(srv.Sizes(), (std::vector<std::size_t>{2, 1}));
  }
  // Zero, a value of the wrong type and an unreadable reply fall back to the default of 5 MiB, as
  // does the server that cannot be reached.
  for (const std::string cfg : {R"({"maxBatchBodyBytes":0})", R"({"maxBatchBodyBytes":"x"})", "not json"}) {
    BatchServer srv(cfg);
    EXPECT_EQ(srv.NewClient().MaxBatchBodyBytes(), 5242880) << cfg;
  }
  Client unreachable = Client::New("http://127.0.0.1:" + std::to_string(ClosedPort()));
  EXPECT_EQ(unreachable.MaxBatchBodyBytes(), 5242880);
}

}  // namespace
}  // namespace vesko::client

namespace vesko::client {
namespace {

// A stop given to the client aborts the request in flight, and once it has
// been given no request leaves at all.
TEST(ClientTest, StopAbortsTheRequestInFlightAndSendsNoMore) {
  std::atomic<bool> arrived{false};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  platform::http::testing::Server srv([&](const platform::http::testing::ServerRequest& r) {
    ++calls;
    if (r.Path() == "/api/batch") {
      arrived = true;
      // Holds the batch request for up to 600 x 100 ms, one minute, unless released. Only this
      // path waits, so other requests are answered at once.
      for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return platform::http::testing::Reply(200, "application/json", "{}");
  });
  CancelSource stop;
  // No time-out is set, so the stop is what can end the waiting request early.
  Client c = Client::New(srv.URL(""), {WithTimeout(std::chrono::milliseconds(0)), WithStop(stop.token())});
  std::vector<Document> docs(1);
  docs[0].URL = "https://e.org/1";
  std::thread stopper([&] {
    EXPECT_TRUE(vesko::testing::Eventually([&] { return arrived.load(); }));
    stop.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = c.AddDocumentsJSON(docs);
  stopper.join();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), kCodeCancelled) << out.error->text();
  // Well under the minute the handler would wait, so the call was aborted and did not simply
  // outlast the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  // Taken after the abort; the second submission is compared with it, so the test need not know
  // how many requests the first one made.
  const int sent = calls;
  Status again = c.AddDocumentJSON(docs[0]);
  // Set before the checks that can leave the test early, so that the handler does not keep the
  // server waiting.
  release = true;
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), kCodeCancelled);
  EXPECT_EQ(calls, sent);
}

}  // namespace
}  // namespace vesko::client
