/*
 * Exercises the web server over real local connections and, for pieces that need no socket, by
 * calling them directly. The socket tests build a config and sometimes an altered endpoint table,
 * then hand both to a helper that runs a server on its own thread until the test scope ends, and
 * check the raw responses. Endpoints that have no handler yet answer 501, so a 501 here shows that
 * a request got past the checks ahead of the handler. The log manager, the analysis limit and the
 * prepared static files are reached through free functions and not through a server object, so
 * what one test sets there can reach the next.
 */
#include "server/webserver/webserver.h"

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/webserver/extension.h"
#include "server/webserver/json_writer.h"
#include "server/webserver/reloader.h"
#include "server/webserver/router.h"

namespace vesko::server::webserver {
namespace {

using platform::httpd::testing::Do;
using platform::httpd::testing::RawConn;
using platform::httpd::testing::RawResponse;

// Returns a fresh config that a test may alter freely. The port in base_url is not the one Served
// listens on; what matters to the tests is the URL's path, which is empty here and so gives no
// prefix.
config::Config testConfig() {
  config::Config cfg = config::CreateDefaultConfig();
  cfg.server.base_url = "http://127.0.0.1:4433";
  return cfg;
}

// Reads the JSON log lines written since the capture began.
class LogCapture {
 public:
  // path_ is built from dir_, so dir_ has to stay declared first. The new log setup takes two
  // steps: Prepare can fail with an error text, and Apply then puts the prepared change into
  // force.
  LogCapture() : path_((dir_ / "log.json").string()) {
    auto change = logging::DefaultManager().Prepare({"info", "json", path_});
    EXPECT_TRUE(change) << change.error().text();
    EXPECT_TRUE(change->Apply());
  }
  // The destructor body runs before the members go, so the manager is closed while the directory
  // holding its log file still exists.
  ~LogCapture() { (void)logging::DefaultManager().Close(); }
  // Reads the file from the start on each call, so the result covers the whole capture so far. A
  // line that is not valid JSON makes parse throw, which fails the test.
  std::vector<nlohmann::json> Lines() const {
    std::ifstream in(path_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  vesko::testing::TempDir dir_;
  std::string path_;
};

// A generation's handler served on an ephemeral port of 127.0.0.1.
class Served {
 public:
  // Port 0 lets the system pick a free port, so the real address has to be read from the listener
  // before it is moved into the serving thread. server_ must also be set before that thread
  // starts, because the thread uses it through this.
  explicit Served(const config::Config& cfg, std::vector<Endpoint> table = NewEndpointTable()) {
    gen_ = registerEndpoints(cfg, nullptr, {}, table);
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(withLogging(gen_.handler, cfg.BasePathPrefix()),
                                                        platform::httpd::Options{});
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  // Close has to come before the wait: Serve runs until the server is closed, so waiting first
  // would block for good. After the wait no thread is using the members any longer.
  ~Served() {
    server_->Close();
    serving_.wait();
  }
  Result<RawResponse> Request(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                              std::string_view body = {}) {
    return Do(address_, method, target, headers, body);
  }
  const std::string& address() const { return address_; }
  ConfigReloader& reloader() { return *gen_.reloader; }

 private:
  // Declared first and so destroyed last: the server holding this generation's handler is gone
  // before the generation is.
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

// Replaces the handler of the entry whose method and path both match exactly. The pair should
// occur once in the table, since h is moved into the match. If nothing matches, the table stays as
// it was and no failure is reported.
void setHandler(std::vector<Endpoint>& table, std::string_view method, std::string_view path, EndpointHandler h) {
  for (Endpoint& e : table) {
    if (e.Method == method && e.Path == path) e.Handler = std::move(h);
  }
}

// The base URL carries a prefix, yet the requests go to /health without it: the health check
// answers at the root whatever the prefix. A refused POST has an empty body too.
TEST(Health, MethodsAndBasePath) {
  config::Config cfg = testConfig();
  cfg.server.base_url = "http://127.0.0.1:4433/search-app/";
  Served s(cfg);
  for (auto [method, status] : {std::pair{"GET", 200}, {"HEAD", 200}, {"POST", 405}}) {
    auto r = s.Request(method, "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << method;
    EXPECT_EQ(r->body, "") << method;
  }
}

TEST(BasePath, PrefixIsRequiredAndLoggedWhole) {
  // Created before the server and therefore destroyed after it, so the log stays open for as long
  // as requests can be served.
  LogCapture log;
  config::Config cfg = testConfig();
  cfg.server.base_url = "http://127.0.0.1:4433/search-app/";
  Served s(cfg);
  auto api = s.Request("GET", "/search-app/api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(api->headers.Get("Content-Type"), "application/json");
  auto other = s.Request("GET", "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "");
  // This path starts with the same characters as the prefix but goes on within the segment, so a
  // plain string comparison would let it in. The prefix has to end at a slash.
  auto near = s.Request("GET", "/search-appx/api");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->status, 404);
  // Without this flag the loop would pass when no matching line was logged at all.
  bool found = false;
  for (const auto& line : log.Lines()) {
    if (line.value("message", "") != "WEB") continue;
    if (line.value("URL", "") == "/search-app/api") {
      found = true;
      EXPECT_EQ(line["Method"], "GET");
      EXPECT_EQ(line["Status"], 200);
      EXPECT_TRUE(line["LoadTimeMS"].is_number());
    }
  }
  EXPECT_TRUE(found);
}

// The arguments are the URL as received, its path, and the base path prefix. On the callback path
// the values of code and state are replaced while provider stays readable. The prefix is taken
// into account when the path is recognised, and the same code parameter on another path is left
// alone.
TEST(RequestLog, OAuthCallbackValuesAreRedacted) {
  EXPECT_EQ(loggedURL("/api/oauth/callback?provider=github&code=abc&state=xyz", "/api/oauth/callback", ""),
            "/api/oauth/callback?provider=github&code=REDACTED&state=REDACTED");
  EXPECT_EQ(loggedURL("/p/api/oauth/callback?code=1", "/p/api/oauth/callback", "/p"), "/p/api/oauth/callback?code=REDACTED");
  EXPECT_EQ(loggedURL("/api/other?code=1", "/api/other", ""), "/api/other?code=1");
}

// Uses EXPECT and not ASSERT because the fatal gtest macros return without a value and so cannot
// be used in a function that returns one. The final newline comes from the JSON writer, and parse
// accepts it as trailing whitespace.
nlohmann::json getAPI(Served& s) {
  auto r = s.Request("GET", "/api");
  EXPECT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.back(), '\n');
  return nlohmann::json::parse(r->body);
}

// Returns the first match, or nullptr if there is none. An empty method matches any; give one
// where a name is listed twice, as MCP is for GET and POST. The pointer leads into list, so list
// must outlive it and stay unchanged.
const nlohmann::json* entryNamed(const nlohmann::json& list, std::string_view name, std::string_view method = "") {
  for (const auto& e : list) {
    if (e["name"] == name && (method.empty() || e["method"] == method)) return &e;
  }
  return nullptr;
}

TEST(API, ListsTheTable) {
  config::Config cfg = testConfig();
  {
    Served s(cfg);
    const nlohmann::json list = getAPI(s);
    ASSERT_EQ(list.size(), 51u);
    EXPECT_EQ(list[0]["name"], "Diagnostics");
    // The default of false makes a missing key fail the check, just as a wrong value would.
    EXPECT_EQ(entryNamed(list, "Search")->value("requires_auth", false), true);
    for (const char* open : {"Config", "Extractors", "Login", "TokenLogin", "OAuthRedirect", "OAuthCallback"}) {
      EXPECT_FALSE((*entryNamed(list, open))["requires_auth"].get<bool>()) << open;
    }
    EXPECT_FALSE((*entryNamed(list, "MCP", "GET"))["requires_auth"].get<bool>());
    EXPECT_TRUE((*entryNamed(list, "MCP", "POST"))["requires_auth"].get<bool>());
    // Ties the flag to the method for the whole table: a GET entry is listed as not mutating, and
    // an entry with another method as mutating. A new endpoint that breaks this pairing fails
    // here.
    for (const auto& e : list) {
      EXPECT_EQ(e["mutates"].get<bool>(), e["method"] != "GET") << e["name"];
    }
    // Empty lists are left out; "required" and "description" always there.
    EXPECT_FALSE(entryNamed(list, "Rules")->contains("args"));
    EXPECT_FALSE(entryNamed(list, "Rules")->contains("json_schema"));
    const auto& label = (*entryNamed(list, "Update label"))["json_schema"];
    EXPECT_FALSE(label[1].contains("fields"));
    EXPECT_FALSE(label[1]["required"].get<bool>());
    const auto& oauth = (*entryNamed(list, "OAuthRedirect"))["args"][0];
    EXPECT_EQ(oauth["description"], "OAuth provider name (github, google, oidc)");
    EXPECT_EQ((*entryNamed(list, "API"))["description"], "Return this API documentation as JSON");
  }
  // Turning metrics on adds one entry, 51 becoming 52, and puts it ahead of Diagnostics. Public
  // access lifts the login requirement from Search but leaves it on the History listing, so the
  // flag does not open everything.
  cfg.server.metrics = true;
  cfg.app.public_ = true;
  {
    Served s(cfg);
    const nlohmann::json list = getAPI(s);
    ASSERT_EQ(list.size(), 52u);
    EXPECT_EQ(list[0]["name"], "Metrics");
    EXPECT_FALSE((*entryNamed(list, "Search"))["requires_auth"].get<bool>());
    EXPECT_TRUE((*entryNamed(list, "History", "GET"))["requires_auth"].get<bool>());
  }
}

// Works on the raw text because nlohmann::json sorts its keys when parsing, which would hide the
// order. Search shows public true together with requires_auth true: the entry may be opened to the
// public, but this config does not do so.
TEST(API, EntryKeysInOrder) {
  config::Config cfg = testConfig();
  Served s(cfg);
  auto r = s.Request("GET", "/api");
  ASSERT_TRUE(r);
  // The record's fields come in declaration order.
  const std::string& body = r->body;
  const std::size_t search = body.find("{\"name\":\"Search\",\"path\":\"/search\",\"method\":\"GET\",\"csrf_required\":false,"
                                       "\"public\":true,\"requires_auth\":true,\"mutates\":false,\"description\":");
  EXPECT_NE(search, std::string::npos);
}

TEST(Router, MethodsAndUnbuiltEntries) {
  Served s(testConfig());
  // The path exists for POST alone, so another method gets 405 and an Allow header naming what
  // would work, not a 404.
  auto del = s.Request("DELETE", "/api/add");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->headers.Get("Allow"), "POST");
  auto stats = s.Request("GET", "/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 501);
  EXPECT_EQ(stats->body, "not implemented\n");
  EXPECT_EQ(stats->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(stats->headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, PatternsAndSpecificity) {
  Router router;
  std::string hit;
  // Gives each route a handler object of its own. The checks below compare the handler addresses
  // that Find returns, so equal pointers mean the same route was chosen.
  auto h = [&hit](std::string name) {
    return [&hit, name](platform::httpd::ResponseWriter&, platform::httpd::Request&) { hit = name; };
  };
  // The patterns cover the forms the router knows: a {id} that takes one segment, a trailing slash
  // that takes everything below it, and a pattern without a method that takes any method. "GET /"
  // therefore matches every path, but with the lowest precedence.
  router.Handle("GET /api/users/{id}", h("user"));
  router.Handle("GET /api/users/{id}/token", h("token"));
  router.Handle("POST /api/users/{id}/token", h("rotate"));
  router.Handle("GET /api/users", h("users"));
  router.Handle("GET /static/", h("static"));
  router.Handle("GET /", h("root"));
  router.Handle("/any", h("any"));

  auto m = router.Find("GET", "/api/users/42");
  ASSERT_NE(m.handler, nullptr);
  ASSERT_EQ(m.values.size(), 1u);
  EXPECT_EQ(m.values[0], (std::pair<std::string, std::string>{"id", "42"}));
  // HEAD is served by the GET route, and the longer pattern wins, with 7 still captured as the id.
  m = router.Find("HEAD", "/api/users/7/token");
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(m.values[0].second, "7");
  EXPECT_EQ(router.Find("GET", "/static/app.js").handler, router.Find("GET", "/static/").handler);
  EXPECT_NE(router.Find("GET", "/static/app.js").handler, router.Find("GET", "/elsewhere").handler);
  EXPECT_NE(router.Find("DELETE", "/any").handler, nullptr);
  // An empty segment is no id; the catch-all takes it.
  EXPECT_EQ(router.Find("GET", "/api/users//token").handler, router.Find("GET", "/x").handler);
  // With no route for the method, handler is null and allow collects the methods of the patterns
  // that match this path: GET, which brings HEAD with it, and POST from the rotate route.
  m = router.Find("DELETE", "/api/users/1/token");
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_EQ(m.allow, "GET, HEAD, POST");
  // No pattern names this path, but the catch-all matches it for GET. The result is therefore a
  // wrong method with an Allow list, not an unknown path.
  m = router.Find("POST", "/nothing");
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_EQ(m.allow, "GET, HEAD");
}

// The message uses the largest unit that divides the limit evenly. 2048 is exactly 2 KiB, while
// 1536 would be 1.5 KiB and so is given in bytes.
TEST(BodyLimit, Messages) {
  EXPECT_EQ(bodyLimitMessage(1048576), "request body exceeds the 1 MiB limit");
  EXPECT_EQ(bodyLimitMessage(40LL << 20), "request body exceeds the 40 MiB limit");
  EXPECT_EQ(bodyLimitMessage(2048), "request body exceeds the 2 KiB limit");
  EXPECT_EQ(bodyLimitMessage(1536), "request body exceeds the 1536 byte limit");
}

TEST(BodyLimit, The413Table) {
  std::vector<Endpoint> table = NewEndpointTable();
  // A false return means decodeRequestJSON has already written the error response, so the handler
  // must leave without writing anything more.
  const auto echoJSON = [](WebContext& ctx) {
    nlohmann::json body;
    if (!decodeRequestJSON(ctx, body)) return;
    ctx.JSON(body);
  };
  setHandler(table, "POST", "/api/label", echoJSON);
  // Two entries with small limits for the KiB and byte forms.
  for (auto [path, limit] : {std::pair{"/api/delete", 2048}, {"/api/update", 1536}}) {
    for (Endpoint& e : table) {
      // Entries are chosen by path alone here. The limit is captured by copy because the function
      // is called while requests are served, long after this loop has ended.
      if (e.Path == path) e.BodyLimit = [limit = limit](const config::Config&) { return std::int64_t{limit}; };
    }
  }
  Served s(testConfig(), table);

  struct Case {
    std::string path;
    std::uint64_t declared;
    std::string want;
  };
  // Each declared length is one byte over its endpoint's limit, for example 1048577 against
  // 1048576, so the edge itself is tested and not just some large value.
  const Case cases[] = {
      {"/api/label", 1048577,
       R"({"code":"request_too_large","error":"request body exceeds the 1 MiB limit","limit_bytes":1048576})"},
      {"/api/add", 41943041,
       R"({"code":"request_too_large","error":"request body exceeds the 40 MiB limit","limit_bytes":41943040})"},
      {"/api/delete", 2049,
       R"({"code":"request_too_large","error":"request body exceeds the 2 KiB limit","limit_bytes":2048})"},
      {"/api/update", 1537,
       R"({"code":"request_too_large","error":"request body exceeds the 1536 byte limit","limit_bytes":1536})"},
  };
  for (const Case& c : cases) {
    // Declared only: the body is never sent, no 100 Continue comes, and the
    // connection ends after the answer.
    auto conn = RawConn::Dial(s.address());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n"));
    auto r = conn->Read();
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 413) << c.path;
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->body, c.want + "\n") << c.path;
    EXPECT_TRUE(conn->PeerClosed()) << c.path;
  }
  // At the limit the body is read.
  auto ok = s.Request("POST", "/api/label", {"Origin: vesko://", "Content-Type: application/json"},
                      R"({"url":"x","pad":")" + std::string(1048576 - 20, 'a') + "\"}");
  // The JSON around the padding takes 20 bytes, 18 before it and 2 after, so with 1048576 - 20
  // fill characters the body is exactly 1048576 bytes long: the largest size that is still
  // accepted.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // A chunked body over the limit fails while decodeRequestJSON reads it.
  auto conn = RawConn::Dial(s.address());
  ASSERT_TRUE(conn->Send("POST /api/label HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vesko://\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = "{\"url\":\"" + std::string(64 * 1024, 'b');
  char size[16];
  // A chunk is 8 + 65536 = 65544 bytes, sent with the hex size 10008. Fifteen chunks make 983160
  // bytes, still under the limit, and the sixteenth takes the total to 1048704, past 1048576. From
  // the second chunk on the text is not valid JSON either, so the expected 413 also means that the
  // size error wins over a syntax error.
  std::snprintf(size, sizeof(size), "%zx", chunk.size());
  for (int i = 0; i < 17; ++i) {
    if (!conn->Send(std::string(size) + "\r\n" + chunk + "\r\n")) break;  // the server may stop reading
  }
  auto r = conn->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, std::string(cases[0].want) + "\n");
}

TEST(AnalysisAdmission, PastTheRoomSubmissionsWaitThenAreRefused) {
  // The handler below captures these locals by reference and runs on server threads, so they are
  // declared before the server and outlive it. That is also why the counter is atomic.
  std::vector<Endpoint> table = NewEndpointTable();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  setHandler(table, "POST", "/api/add", [&](WebContext& ctx) {
    ++running;
    if (ctx.Request->raw_query == "hold") released.wait();
    ctx.Response->WriteHeader(201);
  });
  // Leaves room for 1048576 bytes of submissions at a time and lets one that does not fit wait 300
  // ms before it is refused.
  SetAnalysisLimit(1 << 20, std::chrono::milliseconds(300));
  Served s(testConfig(), table);
  // However the test ends, the held handler returns (before the server
  // goes) and the bound is the default again.
  std::shared_ptr<void> restore(nullptr, [&](void*) {
    release.set_value();
    SetAnalysisLimit(std::int64_t{64} << 20);
  });
  const std::vector<std::string> native = {"Origin: vesko://", "Content-Type: application/json"};
  // Two such bodies need 1400000 bytes and do not fit in the room of 1048576, while one beside the
  // small body of 100000 needs 800000 and does. The replaced handler never parses the body, so
  // blanks are enough.
  const std::string body(700'000, ' ');
  // One submission holds most of the room.
  auto held = std::async(std::launch::async, [&] { return s.Request("POST", "/api/add?hold", native, body); });
  // Waits until the first submission is inside its handler. Sending the next one earlier could let
  // that one take the room instead.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return running.load() == 1; }));
  // Another does not fit beside it: refused after the wait, whether it
  // sends its whole body at once or waits for "100 Continue".
  for (const bool expect : {false, true}) {
    auto conn = RawConn::Dial(s.address());
    ASSERT_TRUE(conn);
    std::string req = "POST /api/add HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vesko://\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += expect ? "Expect: 100-continue\r\n\r\n" : "\r\n" + body;
    ASSERT_TRUE(conn->Send(req));
    auto r = conn->Read();
    ASSERT_TRUE(r) << "expect " << expect << ": " << r.error().text();
    EXPECT_EQ(r->status, 503) << "expect " << expect;
    EXPECT_EQ(r->headers.Get("Retry-After"), "5");
    EXPECT_EQ(r->body, "too many documents are being analysed; try again shortly\n");
  }
  // A small one fits beside it; once the first is done, a large one too.
  auto small = s.Request("POST", "/api/add", native, std::string(100'000, ' '));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 201);
  // Runs the deleter now, not at the end of the test: the held handler is let go, and the limit is
  // back at 64 MiB before the last large submission is sent.
  restore.reset();
  auto first = held.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  auto after = s.Request("POST", "/api/add", native, body);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 201);
  // Counts the held, the small and the last submission. The two that got 503 are missing from the
  // count because they were turned away before the handler ran.
  EXPECT_EQ(running.load(), 3);
}

TEST(BodyReaders, MalformedBodies) {
  std::vector<Endpoint> table = NewEndpointTable();
  setHandler(table, "POST", "/api/label", [](WebContext& ctx) {
    nlohmann::json body;
    if (decodeRequestJSON(ctx, body)) ctx.JSON(body);
  });
  setHandler(table, "POST", "/api/delete_alias", [](WebContext& ctx) {
    // As with the JSON reader, false means the error response has already been written.
    if (!parseRequestForm(ctx)) return;
    writePlainText(*ctx.Response, 200, std::string(ctx.FormValue("alias")) + "|" + std::string(ctx.FormValue("q")));
  });
  Served s(testConfig(), table);
  const std::vector<std::string> native = {"Origin: vesko://", "Content-Type: application/json"};
  auto bad = s.Request("POST", "/api/label", native, "{nope");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("invalid JSON: ")) << bad->body;
  // A body of length zero is an error of its own and is reported as EOF, not taken as an empty
  // value.
  auto empty = s.Request("POST", "/api/label", {"Origin: vesko://", "Content-Length: 0"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "invalid JSON: EOF\n");
  // One value; what follows is not looked at. Keys are sorted, "<" escaped.
  auto two = s.Request("POST", "/api/label", native, R"({"z":"<b>","a":1} trailing)");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, "{\"a\":1,\"z\":\"\\u003cb\\u003e\"}\n");

  // The form requests carry a different origin scheme from the JSON ones above, and it gets past
  // the CSRF check as well.
  const std::vector<std::string> form = {"Origin: marvik://", "Content-Type: application/x-www-form-urlencoded"};
  // The form value comes from the body and q from the query string, so FormValue looks in both.
  // Both ways of writing a blank are decoded: %20 in the body and the plus sign in the query.
  auto f = s.Request("POST", "/api/delete_alias?q=from+query", form, "alias=a%20b");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "a b|from query\n");
  auto badform = s.Request("POST", "/api/delete_alias", form, "alias=%zz");
  ASSERT_TRUE(badform);
  EXPECT_EQ(badform->status, 400);
  EXPECT_EQ(badform->body, "invalid form: invalid URL escape \"%zz\"\n");
}

TEST(CORS, ExtensionOrigins) {
  Served s(testConfig());
  // The preflight is answered before routing, with 204. The origin is repeated literally because
  // browsers do not accept a wildcard together with credentials, and Vary tells caches that the
  // answer depends on the origin.
  auto pre = s.Request("OPTIONS", "/api/add", {"Origin: moz-extension://abc"});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Origin"), "moz-extension://abc");
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Methods"), "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Headers"),
            "Content-Type, X-Access-Token, X-Vesko-Public, X-Marvik-Public, X-CSRF-Token, Authorization");
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre->headers.Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(pre->headers.Get("Vary"), "Origin");
  // When the browser names the headers it wants to send, that list is returned in place of the
  // fixed one checked above.
  auto echoed = s.Request("OPTIONS", "/api/add",
                          {"Origin: moz-extension://abc", "Access-Control-Request-Headers: X-Custom"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->headers.Get("Access-Control-Allow-Headers"), "X-Custom");
  // Not an extension path: no CORS headers, on to the router.
  auto search = s.Request("OPTIONS", "/search", {"Origin: moz-extension://abc"});
  ASSERT_TRUE(search);
  EXPECT_FALSE(search->headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(search->status, 405);

  // For Chrome the ID has to be the known one, whereas the Firefox origin above was accepted with
  // an arbitrary ID.
  EXPECT_TRUE(isExtensionOrigin("chrome-extension://" + std::string(kChromeExtensionID)));
  EXPECT_FALSE(isExtensionOrigin("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  auto chrome = s.Request("OPTIONS", "/api/add", {"Origin: chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
  ASSERT_TRUE(chrome);
  EXPECT_FALSE(chrome->headers.Has("Access-Control-Allow-Origin"));

  // A Referer under safari-web-extension:// alone passes the extension
  // test (and so the CSRF check) but gets no CORS headers.
  platform::httpd::Request r;
  r.path = "/api/add";
  r.headers.Set("Referer", "safari-web-extension://ABC-123/popup.html");
  EXPECT_TRUE(browserExtensionRequest(r));
  // A user part before the host makes the Referer invalid for this test, although scheme and host
  // are the same as before.
  r.headers.Set("Referer", "safari-web-extension://user@ABC-123/popup.html");
  EXPECT_FALSE(browserExtensionRequest(r));
  auto safari = s.Request("POST", "/api/add", {"Referer: safari-web-extension://ABC-123/popup.html"}, "url=x");
  ASSERT_TRUE(safari);
  EXPECT_EQ(safari->status, 501);  // reached the (unbuilt) handler
  EXPECT_FALSE(safari->headers.Has("Access-Control-Allow-Origin"));
  // An ordinary web origin is not an extension, and the request carries no CSRF token, so it stops
  // at 403 and does not reach the 501 of the handler.
  auto foreign = s.Request("POST", "/api/add", {"Origin: https://evil.example"}, "url=x");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "CSRF token mismatch\n");
}

// Read 501 as let through and 403 as refused: the endpoints used here have no handler yet. The
// first block covers a configured access token, the second user accounts combined with public
// access.
TEST(Auth, ModesFailClosed) {
  config::Config token = testConfig();
  token.app.access_token = "secret-token";
  {
    Served s(token);
    auto none = s.Request("GET", "/api/diagnostics");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 403);
    EXPECT_EQ(none->body, "");
    auto good = s.Request("GET", "/api/diagnostics", {"X-Access-Token: secret-token"});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 501);
    auto bearer = s.Request("GET", "/api/diagnostics", {"Authorization: Bearer secret-token"});
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->status, 501);
    // The scheme word has to be written exactly as Bearer; the same token after a lowercase word
    // is refused.
    auto lower = s.Request("GET", "/api/diagnostics", {"Authorization: bearer secret-token"});
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->status, 403);
    // Authentication comes before the body limit.
    auto big = s.Request("POST", "/api/add", {"Content-Length: 99999999"});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 403);
  }
  config::Config users = testConfig();
  users.app.user_handling = true;
  users.app.public_ = true;
  {
    Served s(users);
    auto search = s.Request("GET", "/search?q=x");
    ASSERT_TRUE(search);
    EXPECT_EQ(search->status, 501);  // public: reaches the handler
    // Public access opens the search but not the endpoints that belong to a user, so history and
    // settings still refuse a request without a login. The no-store header is set on the refusal
    // too.
    auto history = s.Request("GET", "/api/history");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->status, 403);
    auto settings = s.Request("GET", "/api/settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 403);
    EXPECT_EQ(settings->headers.Get("Cache-Control"), "no-store");
  }
}

TEST(Reloader, LockingRequestsSeeTheLiveRecord) {
  config::Config cfg = testConfig();
  cfg.rules = config::Rules{};
  cfg.rules->aliases = config::Aliases{{"g", "golang"}};
  cfg.rules->Skip = config::Rule({"skipped\\.example"});
  ConfigReloader holder(cfg, {});
  EXPECT_EQ(holder.revision().size(), 26u);

  // Reading requests share one published record, rules compiled.
  auto first = holder.beginRequest("GET", "/api/rules");
  auto second = holder.beginRequest("POST", "/api/rules/preview");
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(first->live(), nullptr);
  EXPECT_EQ(first->get(), holder.snapshot().get());
  EXPECT_TRUE(first->get()->rules->Skip->compiled());
  EXPECT_EQ(first->get()->rules->aliases->at("g"), "golang");
  first->Release();

  // The live record is locked for POST on exactly these paths. The preview path lies below
  // /api/rules but is not matched by it.
  for (const char* path : {"/api/rules", "/api/reload", "/api/add_alias", "/api/delete_alias"}) {
    EXPECT_TRUE(locksLiveConfig("POST", path)) << path;
    EXPECT_FALSE(locksLiveConfig("GET", path)) << path;
  }
  EXPECT_FALSE(locksLiveConfig("POST", "/api/rules/preview"));

  // An editing request works on the live record itself, so get() and live() are the same pointer.
  // The alias added next stays invisible to other requests until Release.
  auto live = holder.beginRequest("POST", "/api/add_alias");
  ASSERT_NE(live->live(), nullptr);
  EXPECT_EQ(live->get(), live->live());
  (*live->live()->rules->aliases)["n"] = "new";
  // Other editing requests wait until the live request releases; the rest
  // go on meanwhile with the record published before it.
  auto waiting = std::async(std::launch::async, [&] { return holder.beginRequest("POST", "/api/rules"); });
  // A timeout is the expected result: the second edit is still blocked in beginRequest after 100
  // ms because the first one holds the live record.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  auto during = holder.beginRequest("GET", "/search");
  EXPECT_EQ(during->get()->rules->aliases->count("n"), 0u);
  EXPECT_EQ(holder.snapshot()->rules->aliases->count("n"), 0u);
  // Publishes the edited record and lets the waiting edit continue, which then finds the alias n
  // already in place.
  live->Release();
  live->Release();  // a second release does nothing
  auto next_edit = waiting.get();
  EXPECT_EQ(next_edit->get()->rules->aliases->at("n"), "new");
  next_edit->Release();
  auto later = holder.beginRequest("GET", "/search");
  EXPECT_EQ(later->get()->rules->aliases->at("n"), "new");
  // A request that started before the edit keeps the record it began with.
  EXPECT_EQ(second->get()->rules->aliases->count("n"), 0u);
  // Release publishes a new record and leaves the old one as it was, so the early reader and the
  // late one hold different pointers.
  EXPECT_NE(second->get(), later->get());
}

TEST(JSONWriter, Form) {
  nlohmann::json m = {{"b", 1}, {"a", "x&y"}};
  EXPECT_EQ(*EncodeJSON(m), "{\"a\":\"x\\u0026y\",\"b\":1}\n");
  nlohmann::ordered_json rec;
  rec["z"] = true;
  rec["a"] = nullptr;
  EXPECT_EQ(*EncodeJSON(rec), "{\"z\":true,\"a\":null}\n");
  // The byte 0xff is never valid in UTF-8. It is replaced by U+FFFD, the bytes ef bf bd, and
  // encoding does not fail.
  EXPECT_EQ(*EncodeJSON(nlohmann::json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"\n");
  // Escapes side by side, at both ends of a string, and after a NUL, which
  // the encoder itself writes as an escape.
  EXPECT_EQ(*EncodeJSON(nlohmann::json(std::string("<&>x<<", 6))), "\"\\u003c\\u0026\\u003ex\\u003c\\u003c\"\n");
  // The length is given because a string built from the bare literal would end at the NUL and lose
  // the bracket after it.
  EXPECT_EQ(*EncodeJSON(nlohmann::json(std::string("a\0<", 3))), "\"a\\u0000\\u003c\"\n");
}

TEST(StaticFiles, CacheRuleAndPreparation) {
  // Files under the immutable directory may be cached for 31536000 seconds, which is 365 days, and
  // other assets for an hour. version.json shares the /_app/ prefix but has to be checked again on
  // each use, so the prefix alone does not decide. The start page is not stored at all.
  const std::pair<const char*, const char*> rules[] = {
      {"/_app/immutable/entry/app.js", "public, max-age=31536000, immutable"},
      {"/_app/version.json", "no-cache"},
      {"/logo.png", "public, max-age=3600"},
      {"/static/logo.png", "public, max-age=3600"},
      {"/", "no-store"},
      {"/index.html", "no-store"},
  };
  for (auto [path, want] : rules) EXPECT_EQ(webUICacheControl(path), want) << path;

  // A small file tree held in memory; the second value of an entry says whether it is a directory.
  // Read fails for any path it does not expect, so preparation succeeds only if the logo is listed
  // but never read.
  class Tree final : public FileTree {
   public:
    Result<std::vector<Entry>> List(std::string_view dir) const override {
      if (dir == "app") return std::vector<Entry>{{"index.html", false}, {"_app", true}, {"logo.png", false}};
      if (dir == "app/_app") return std::vector<Entry>{{"start.js", false}};
      return Fail("no such directory");
    }
    Result<std::string> Read(std::string_view path) const override {
      if (path == "app/index.html") return std::string(kBasePathPlaceholder) + "/_app/start.js";
      if (path == "app/_app/start.js") return "base='" + std::string(kBasePathPlaceholder) + "'";
      return Fail("unexpected read of " + std::string(path));
    }
  } tree;
  // Replaces the placeholder in the text files with the base path and stores the results under
  // paths relative to app. Images are left out of the map, as the count for the logo shows.
  ASSERT_TRUE(parseStaticFiles(tree, "/search"));
  EXPECT_EQ(staticFiles().at("index.html"), "/search/_app/start.js");
  EXPECT_EQ(staticFiles().at("_app/start.js"), "base='/search'");
  EXPECT_EQ(staticFiles().count("logo.png"), 0u);
  // A second run replaces the stored texts. With an empty base path the placeholder simply
  // disappears, so /search/_app/start.js becomes /_app/start.js.
  ASSERT_TRUE(parseStaticFiles(tree, ""));
  EXPECT_EQ(staticFiles().at("index.html"), "/_app/start.js");
}

}  // namespace
}  // namespace vesko::server::webserver
