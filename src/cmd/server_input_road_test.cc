// A real `vesko listen` on 127.0.0.1 against input that an attacker or a
// careless client sends: deeply nested JSON, a foreign Host (a rebound DNS
// name), a stream of cookie-less requests, an oversized WebSocket frame,
// headers too large or never finished, a filter of invalid UTF-8, and many
// large submissions at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using platform::httpd::testing::RawConn;
using platform::httpd::testing::RawResponse;

// A listening server in a sandbox of its own, stopped with SIGTERM; it must
// end by itself with status 0 (a crash fails the test).
class InputRoadServer {
 public:
  explicit InputRoadServer(std::map<std::string, std::string> env = {})
      : port_(vesko::testing::FreeLoopbackPort()) {
    address_ = "127.0.0.1:" + std::to_string(port_);
    pid_ = box_.Start({"listen", "--address", address_}, {}, std::move(env));
    for (int i = 0; i < 600 && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto r = platform::httpd::testing::Do(address_, "GET", "/health");
      up_ = r && r->status == 200;
    }
  }
  ~InputRoadServer() { Stop(); }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const testcli::Outcome o = box_.Wait(pid_);
      EXPECT_EQ(o.status, 0) << o.err.substr(o.err.size() > 4000 ? o.err.size() - 4000 : 0);
      pid_ = -1;
    }
  }

  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  testcli::Sandbox& box() { return box_; }
  std::string Log() const { return testcli::ReadAll(box_.dir() / "stderr"); }

  // One request on a fresh connection with exactly this Host header.
  RawResponse DoHost(std::string_view host, std::string_view method, std::string_view target,
                     const std::vector<std::string>& headers = {}, std::string_view body = {}) {
    auto conn = RawConn::Dial(address_);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    if (!conn) return {};
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                      "\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    EXPECT_TRUE(conn->Send(req));
    auto r = conn->Read();
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }

  RawResponse Do(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                 std::string_view body = {}) {
    auto r = platform::httpd::testing::Do(address_, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }

 private:
  testcli::Sandbox box_;
  int port_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ServerInputRoad, DeeplyNestedJSONIsRefusedWithTheLimit) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  const std::vector<std::string> native = {"Origin: vesko://", "Content-Type: application/json"};
  const std::string deep = Nested(10000);
  const std::string doc = R"({"url":"http://deep.test/","text":"t","metadata":{"a":)" + deep + "}}";

  RawResponse add = server.Do("POST", "/api/add", native, doc);
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body, "invalid JSON: nesting depth exceeds the limit of 512\n");

  RawResponse batch = server.Do("POST", "/api/batch", native, R"({"ops":[{"op":"add","url":"http://deep.test/b",)"
                                                              R"("text":"t","metadata":{"a":)" + deep + "}}]}");
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(nlohmann::json::parse(batch.body, nullptr, false),
            (nlohmann::json{{"error", "invalid JSON: nesting depth exceeds the limit of 512"}}))
      << batch.body;

  RawResponse mcp = server.Do("POST", "/mcp", {"Content-Type: application/json", "Accept: application/json, text/event-stream"},
                              R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + deep + "}}");
  EXPECT_EQ(mcp.status, 400);
  EXPECT_NE(mcp.body.find("nesting depth exceeds the limit of 512"), std::string::npos) << mcp.body;

  // Nesting within the limit is indexed as before, and the server lives.
  const std::string fine = R"({"url":"http://deep.test/fine","text":"kumquat","metadata":{"a":)" + Nested(400) + "}}";
  EXPECT_EQ(server.Do("POST", "/api/add", native, fine).status, 201);
  RawResponse found = server.Do("GET", "/search?q=kumquat&format=json");
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find("http://deep.test/fine"), std::string::npos) << found.body;
}

TEST(ServerInputRoad, ForeignHostNamesAreMisdirected) {
  InputRoadServer server(std::map<std::string, std::string>{{"VESKO__SERVER__BASE_URL", "http://search.example.test:4433"}});
  ASSERT_TRUE(server.up()) << server.Log();
  const std::string port = ":" + std::to_string(server.port());
  struct Case {
    std::string host;
    std::string target;
    int status;
  } const cases[] = {
      {"127.0.0.1" + port, "/api/config", 200},
      {"localhost" + port, "/search?q=x&format=json", 200},
      {"LOCALHOST.", "/api/config", 200},
      {"[::1]" + port, "/api/config", 200},
      {"127.8.9.10" + port, "/api/config", 200},
      {"search.example.test:4433", "/api/config", 200},  // the base URL's host
      {"evil.test" + port, "/search?q=x&format=json", 421},
      {"evil.test" + port, "/api/config", 421},
      {"127.0.0.1.evil.test" + port, "/api/config", 421},
      {"evil.test", "/health", 200},  // the probe tells nothing
      {"evil.test" + port, "/api/stats", 421},
      {"other.test", "/", 421},
      // A target in absolute form names the host itself, whatever Host says.
      {"127.0.0.1" + port, "http://evil.example/search?q=x&format=json", 421},
      {"127.0.0.1" + port, "HTTP://evil.example" + port + "/api/config", 421},
      {"evil.test" + port, "http://127.0.0.1" + port + "/api/config", 200},
  };
  for (const auto& c : cases) {
    RawResponse r = server.DoHost(c.host, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.host << " " << c.target << ": " << r.body;
    if (c.status == 421) {
      EXPECT_EQ(r.body, "misdirected request\n");
    }
  }
  // A page that rebinds its name cannot add either.
  RawResponse add = server.DoHost("evil.test" + port, "POST", "/api/add",
                                  {"Sec-Fetch-Site: same-origin", "Content-Type: application/x-www-form-urlencoded"},
                                  "url=http%3A%2F%2Fx.test%2F&text=planted");
  EXPECT_EQ(add.status, 421);
  // Two Host headers, the first a loopback name, name no one host.
  RawResponse twice = server.DoHost("127.0.0.1" + port + "\r\nHost: evil.test", "GET", "/api/config");
  EXPECT_TRUE(twice.status == 421 || twice.status == 400) << twice.status;

  // Each refused name is logged once; the last one shows the log has
  // caught up with the requests before it.
  const std::string line = "refused a request for a host name that does not name this server";
  std::string log;
  for (int i = 0; i < 600 && log.find("other.test") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = server.Log();
  }
  std::size_t evil = 0;
  for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) {
    const std::size_t end = log.find('\n', at);
    if (log.substr(at, end - at).find(" Host=evil.test" + port) != std::string::npos) ++evil;
  }
  EXPECT_EQ(evil, 1u) << log;
}

std::int64_t SessionRows(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM web_sessions", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

TEST(ServerInputRoad, AnonymousRequestsLeaveNoSessions) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  const std::filesystem::path db = server.box().dir() / "data" / "db.sqlite3";
  // Cookie-less requests to the endpoint that hands out CSRF tokens, as a
  // script in a loop sends them, on one kept-alive connection.
  auto conn = RawConn::Dial(server.address());
  ASSERT_TRUE(conn) << conn.error().text();
  std::string token;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(conn->Send("GET /api/config HTTP/1.1\r\nHost: " + server.address() + "\r\n\r\n"));
    auto r = conn->Read();
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    ASSERT_EQ(r->status, 200) << i;
    token = std::string(r->headers.Get("X-CSRF-Token"));
    ASSERT_FALSE(token.empty()) << i;
  }
  EXPECT_EQ(SessionRows(db), 0);

  // A client that keeps its cookie still gets through the CSRF check with
  // the token of its first request, and only then holds a stored session.
  RawResponse first = server.Do("GET", "/api/config");
  const std::string set_cookie(first.headers.Get("Set-Cookie"));
  ASSERT_TRUE(set_cookie.starts_with("marvik=")) << set_cookie;
  const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
  const std::string first_token(first.headers.Get("X-CSRF-Token"));
  const std::string body = R"({"pattern":"kiwi\\.test"})";
  const std::vector<std::string> json = {"Content-Type: application/json", cookie};
  auto with = [&](std::string_view t) {
    std::vector<std::string> h = json;
    h.push_back("X-CSRF-Token: " + std::string(t));
    return h;
  };
  EXPECT_EQ(server.Do("POST", "/api/rules/preview", with("WRONG"), body).status, 403);
  EXPECT_EQ(server.Do("POST", "/api/rules/preview", json, body).status, 403);
  RawResponse ok = server.Do("POST", "/api/rules/preview", with(first_token), body);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(SessionRows(db), 1);
  // From now on the stored session's tokens rotate: the first one is spent.
  const std::string next(ok.headers.Get("X-CSRF-Token"));
  EXPECT_EQ(server.Do("POST", "/api/rules/preview", with(first_token), body).status, 403);
  RawResponse again = server.Do("GET", "/api/config", {cookie});
  const std::string latest(again.headers.Get("X-CSRF-Token"));
  EXPECT_NE(latest, next);
  EXPECT_EQ(server.Do("POST", "/api/rules/preview", with(latest), body).status, 200);
  EXPECT_EQ(SessionRows(db), 1);
}

TEST(ServerInputRoad, AddressesNoPageCouldHaveAreRefused) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  const std::vector<std::string> json = {"Origin: vesko://", "Content-Type: application/json"};
  const std::vector<std::string> form = {"Origin: vesko://", "Content-Type: application/x-www-form-urlencoded"};
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } const history[] = {
      {R"j({"url":"javascript:alert(1)","title":"t","query":"q"})j", 400,
       "invalid URL: missing scheme/host\n"},
      {R"j({"url":"JavaScript:alert(1)","title":"t","query":"q","pin":true})j", 400,
       "invalid URL: missing scheme/host\n"},
      {R"j({"url":"http://a.test/\u0000x","title":"t","query":"q"})j", 400, ""},
      {R"j({"url":"http://a.test/fine","title":"Fine","query":"q"})j", 200, ""},
      {R"j({"url":"file:///home/me/notes one.txt","title":"Notes","query":"q"})j", 200, ""},
  };
  for (const auto& c : history) {
    RawResponse r = server.Do("POST", "/api/history", json, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("invalid URL: ")) << c.body << ": " << r.body;
    }
  }
  RawResponse feed = server.Do("GET", "/api/history?opened=true&format=rss");
  EXPECT_EQ(feed.status, 200);
  EXPECT_NE(feed.body.find("<link>http://a.test/fine</link>"), std::string::npos) << feed.body;
  EXPECT_EQ(feed.body.find("javascript"), std::string::npos) << feed.body;

  struct AliasCase {
    std::string body;
    int status;
  } const aliases[] = {
      {"alias-keyword=js&alias-value=javascript%3Aalert(1)", 400},
      {"alias-keyword=js&alias-value=%20%09JAVA%0ASCRIPT%3Aalert(1)", 400},
      {"alias-keyword=nul&alias-value=a%00b", 400},
      {"alias-keyword=n%00l&alias-value=ab", 400},
      {"alias-keyword=gh&alias-value=https%3A%2F%2Fgithub.test%2F%3Fq%3D%7B%7D", 200},
      {"alias-keyword=js2&alias-value=javascripts+tutorial", 200},
  };
  for (const auto& c : aliases) {
    RawResponse r = server.Do("POST", "/api/add_alias", form, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("invalid alias: ")) << c.body << ": " << r.body;
    }
  }
  RawResponse rules = server.Do("GET", "/api/rules", {"Origin: vesko://"});
  EXPECT_EQ(rules.status, 200);
  const nlohmann::json kept = nlohmann::json::parse(rules.body, nullptr, false);
  EXPECT_EQ(kept.value("aliases", nlohmann::json::object()),
            (nlohmann::json{{"gh", "https://github.test/?q={}"}, {"js2", "javascripts tutorial"}}))
      << rules.body;
}

TEST(ServerInputRoad, OversizedWebSocketFrameIsRefusedAsItArrives) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  auto conn = RawConn::Dial(server.address());
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->Send("GET /search HTTP/1.1\r\nHost: " + server.address() +
                         "\r\nOrigin: http://" + server.address() +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto up = conn->Read(/*head=*/true);
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_EQ(up->status, 101);
  // A masked text frame that declares 8 MiB and brings 16 bytes of it: the
  // server must not wait for the rest.
  std::string frame = {'\x81', '\xff'};
  const std::uint64_t length = 8u << 20;
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame += std::string("\x01\x02\x03\x04", 4) + std::string(16, 'x');
  ASSERT_TRUE(conn->Send(frame));
  // The answer is a close frame with code 1009 ("message too big").
  auto close = conn->ReadBytes(4, std::chrono::seconds(60));
  ASSERT_TRUE(close) << close.error().text();
  ASSERT_EQ(close->size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>((*close)[0]), 0x88);
  EXPECT_EQ((static_cast<unsigned char>((*close)[2]) << 8) | static_cast<unsigned char>((*close)[3]), 1009);
}

// A page is stored whole, but only its first distinct words beyond the
// index's limit are searchable: the log says so, naming the page.
TEST(ServerInputRoad, APageWithTooManyDistinctWordsIsNamedInTheLog) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  std::string text;
  for (int i = 0; i < 210000; ++i) text += "v" + std::to_string(i) + "+";
  RawResponse add = server.Do("POST", "/api/add", {"Origin: vesko://", "Content-Type: application/x-www-form-urlencoded"},
                              "url=http%3A%2F%2Fwords.test%2Fmany&title=Words&text=" + text);
  EXPECT_EQ(add.status, 201) << add.body;
  server.Stop();
  const std::string log = server.Log();
  const std::size_t at = log.find("page has more distinct words than the index keeps");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("url=http://words.test/many"), std::string::npos) << line;
  EXPECT_NE(line.find("limit=200000"), std::string::npos) << line;
}

// Any client may send oversized messages on as many sockets as it likes:
// the log tells of them, but not in one line each.
TEST(ServerInputRoad, OversizedWebSocketMessagesAreLoggedSparingly) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  constexpr int kSockets = 30;
  for (int i = 0; i < kSockets; ++i) {
    auto conn = RawConn::Dial(server.address());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->Send(platform::httpd::testing::WebSocketUpgradeRequest(
        "/search", {"Origin: http://" + server.address()})));
    auto up = conn->Read(/*head=*/true);
    ASSERT_TRUE(up && up->status == 101);
    ASSERT_TRUE(conn->Send(platform::httpd::testing::WebSocketClientFrame(std::string(70000, 'x'))));
    // The server closes the socket for it.
    auto close = conn->ReadBytes(2, std::chrono::seconds(60));
    ASSERT_TRUE(close && close->size() == 2u);
    EXPECT_EQ(static_cast<unsigned char>((*close)[0]), 0x88);
  }
  server.Stop();
  const std::string log = server.Log();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("failed to read websocket message", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 1u) << log.substr(0, 4000);
  EXPECT_LT(lines, static_cast<std::size_t>(kSockets) / 3) << log.substr(0, 4000);
}

// The resident memory of a process, in KiB.
std::int64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

TEST(ServerInputRoad, AHeaderTooLargeIsAnswered431AndTheServerLives) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  struct Case {
    std::string name;
    std::string target;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"a value of 65,534 bytes", "/health", "X-Big: " + std::string(65'534, 'a')},
      {"a value of 200,000 bytes", "/health", "X-Big: " + std::string(200'000, 'a')},
      {"a name of 64 KB", "/health", std::string(65'536, 'N') + ": v"},
      {"a cookie of 65,534 bytes", "/", "Cookie: marvik=" + std::string(65'534, 'c')},
      {"a cookie on the API", "/api/stats", "Cookie: marvik=" + std::string(65'534, 'c')},
  };
  for (const Case& c : cases) {
    RawResponse r = server.Do("GET", c.target, {c.field});
    EXPECT_EQ(r.status, 431) << c.name;
    EXPECT_EQ(server.Do("GET", "/health").status, 200) << c.name << ": the server still answers";
  }
  // A header of ordinary size is served as before.
  EXPECT_EQ(server.Do("GET", "/health", {"X-Big: " + std::string(30'000, 'a')}).status, 200);
}

TEST(ServerInputRoad, UnfinishedHeadersHoldBoundedMemoryAndOthersAreServed) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  const std::int64_t before = ResidentKiB(server.pid());
  // Each connection sends a request line and 62 KB of header fields, just
  // under the header limit, and never ends its header: together more than
  // the budget that unfinished headers may hold.
  constexpr int kConns = 800;
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 16; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(3'850, 'p') + "\r\n";
  ASSERT_LT(head.size(), 64u * 1024);
  std::vector<RawConn> conns;
  for (int i = 0; i < kConns; ++i) {
    auto c = RawConn::Dial(server.address());
    ASSERT_TRUE(c) << i << ": " << c.error().text();
    conns.push_back(std::move(*c));
  }
  for (RawConn& c : conns) (void)c.Send(head);  // a refused one may be closed already
  // While they hang, other clients are served.
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RawResponse r = server.Do("GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  const std::int64_t during = ResidentKiB(server.pid());
  // Past the budget, headers are answered 503 and their connections end;
  // the rest wait until the header time-out ends them.
  int refused = 0, other = 0;
  for (RawConn& c : conns) {
    auto r = c.Read(false, std::chrono::milliseconds(200));
    if (r && r->status == 503) {
      ++refused;
    } else if (r) {
      ++other;
    }
  }
  EXPECT_GT(refused, 0) << "800 headers of 62 KB are more than unfinished headers may hold together";
  EXPECT_EQ(other, 0);
  EXPECT_LT(during - before, 200 * 1024) << "KiB grown: " << during - before;
  conns.clear();
  EXPECT_EQ(server.Do("GET", "/health").status, 200);
}

TEST(ServerInputRoad, AHistoryFilterOfInvalidUTF8Is400) {
  InputRoadServer server;
  ASSERT_TRUE(server.up()) << server.Log();
  for (const std::string target : {"/api/history?filter=%ff%fe", "/api/history/timeline?filter=%ff%fe",
                                   "/api/history?format=rss&filter=%ff%fe"}) {
    RawResponse r = server.Do("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "filter is not valid UTF-8\n") << target;
  }
  // The other routes treat the same bytes as before.
  EXPECT_EQ(server.Do("GET", "/search?q=%ff%fe&format=json").status, 200);
  EXPECT_EQ(server.Do("GET", "/api/history?filter=caf%c3%a9").status, 200);
  EXPECT_EQ(server.Log().find("failed to list indexed history"), std::string::npos) << server.Log();
}

TEST(ServerInputRoad, ConcurrentLargeSubmissionsAreAnalysedWithinTheBound) {
  InputRoadServer server({{"VESKO__SERVER__MAX_ANALYSIS_SIZE", "1"}, {"VESKO__APP__LOG_LEVEL", "debug"}});
  ASSERT_TRUE(server.up()) << server.Log();
  const std::vector<std::string> native = {"Origin: vesko://", "Content-Type: application/json"};
  // Six writers at once, each with about 600 KB: no two fit in 1 MiB
  // together, so they are analysed one after another.
  constexpr int kWriters = 6;
  std::string filler;
  while (filler.size() < 600'000) filler += "kiwano" + std::to_string(filler.size() % 977) + " ";
  std::vector<std::future<int>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      const std::string word = "zebu" + std::string(1, static_cast<char>('a' + i));
      nlohmann::json doc = {{"url", "http://large" + std::to_string(i) + ".test/"}, {"text", word + " " + filler}};
      std::string body = doc.dump();
      if (i % 2 == 1) {
        nlohmann::json op = doc;
        op["op"] = "add";
        body = nlohmann::json{{"ops", nlohmann::json::array({op})}}.dump();
      }
      // A submission refused for want of room is sent again.
      for (;;) {
        auto r = platform::httpd::testing::Do(server.address(), "POST", i % 2 == 1 ? "/api/batch" : "/api/add",
                                              native, body);
        if (!r) return 0;
        if (r->status != 503) return r->status;
        EXPECT_EQ(r->headers.Get("Retry-After"), "5");
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }));
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(writers[i].get(), i % 2 == 1 ? 200 : 201) << i;
  // Nothing acknowledged is lost.
  for (int i = 0; i < kWriters; ++i) {
    const std::string word = "zebu" + std::string(1, static_cast<char>('a' + i));
    RawResponse found = server.Do("GET", "/search?format=json&q=" + word);
    EXPECT_NE(found.body.find("http://large" + std::to_string(i) + ".test/"), std::string::npos) << word;
  }
  // What was analysed at once never passed the bound.
  const std::string log = server.Log();
  const std::regex admitted("submission admitted for analysis.*analysing=([0-9]+)");
  int seen = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), admitted), end; it != end; ++it) {
    ++seen;
    EXPECT_LE(std::stoll((*it)[1]), std::int64_t{1} << 20) << it->str();
  }
  EXPECT_GE(seen, kWriters) << log.substr(0, 4000);
}

}  // namespace
}  // namespace vesko::cmd
