// /search, its WebSocket, /suggest and /opensearch.xml through the real
// request pipeline and server on 127.0.0.1, over a real index and store.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/history.h"
#include "server/model/test_support.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {
namespace {

using platform::httpd::testing::RawResponse;
using json = nlohmann::json;

// This is the address the configuration claims, not the one the tests connect to: startServer()
// listens on a port the system picks. Origins are judged against this value, so a page from port
// 4433 is accepted and one from 9999 is not, and the WebSocket client sends it as its Origin.
constexpr const char* kSearchBaseURL = "http://127.0.0.1:4433";

// Owner 0 makes a shared page, which the history test expects other users to find too; any other
// owner keeps the page to that user.
document::Document searchWebDoc(std::string url, std::string title, std::string text, std::uint64_t owner = 0) {
  document::Document d;
  d.URL = std::move(url);
  d.Title = std::move(title);
  d.Text = std::move(text);
  d.LanguageOverride = "en";
  d.UserID = owner;
  return d;
}

// Fixture that runs a real server beside the test. A test adjusts cfg_, adds pages, calls
// startServer() and then sends requests with get() or socketSession(); TearDown stops whatever is
// left. Tests change cfg_ before startServer(), because the endpoints are registered with it
// there.
class SearchServerTestBase : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    logPath_ = dir_ / "log.jsonl";
    // The process log goes to a file as one JSON object per line, which is what logMessages()
    // parses. The debug level lets less severe messages reach the file too, so logCount() can
    // count them.
    auto change = logging::DefaultManager().Prepare({"debug", "json", logPath_.string()});
    ASSERT_TRUE(change) << change.error().text();
    ASSERT_TRUE(change->Apply());
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dir_ / "data").string();
    cfg_.indexer.detect_languages = false;
    cfg_.server.base_url = kSearchBaseURL;
    // The URL is set twice on purpose: once as the plain field and once through UpdateBaseURL(),
    // which can fail. Tests that change the base address repeat both steps.
    ASSERT_TRUE(cfg_.UpdateBaseURL(kSearchBaseURL));
  }
  void TearDown() override {
    // The order matters: the handler was registered with a raw pointer to the index, so the server
    // has to be gone before the index is closed and freed. The log file and the data live under
    // dir_, so the base class is torn down last.
    stopServer();
    if (idx_) idx_->Close();
    idx_.reset();
    (void)logging::DefaultManager().Close();
    // The level is global to the process, so the debug level chosen in SetUp would otherwise carry
    // over into later tests.
    logging::SetGlobalLevel(logging::Level::kInfo);
    StoreTest::TearDown();
  }

  // The index is opened on first use, with cfg_ as it stands then. Later calls return the same
  // object, so a change to the indexer settings after the first add() does not open a new one.
  indexer::Indexer& index() {
    if (!idx_) {
      auto idx = indexer::Indexer::New(cfg_);
      EXPECT_TRUE(idx) << idx.error().text();
      idx_ = std::move(*idx);
    }
    return *idx_;
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but runs on.
  void add(document::Document d) {
    auto st = index().Add(d);
    ASSERT_TRUE(st) << d.URL << ": " << st.error().text();
  }

  // `sockets`, when given, is attached to every request as the context
  // that closes its WebSockets.
  void startServer(std::optional<CancelToken> sockets = std::nullopt) {
    // Called for its side effect: a test that adds no pages has no index yet, and idx_.get() below
    // would hand a null pointer to the endpoints.
    index();
    std::vector<Endpoint> table = NewEndpointTable();
    InstallSearchEndpoints(table);
    gen_ = registerEndpoints(cfg_, idx_.get(), {}, table);
    // Port 0 asks the system for a free port, so parallel runs do not collide. The real address is
    // read here because the listener is moved into the serving thread below.
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    address_ = (*l)->address();
    platform::httpd::Handler handler = gen_.handler;
    if (sockets) {
      // Both the real handler and the token are captured by value, since the parameter is gone
      // once startServer() returns while requests keep coming. The token is attached before the
      // inner handler runs, so the endpoint finds it in place.
      handler = [inner = gen_.handler, sockets = *sockets](platform::httpd::ResponseWriter& w,
                                                           platform::httpd::Request& r) {
        SetRequestSockets(r, sockets);
        inner(w, r);
      };
    }
    server_ = std::make_unique<platform::httpd::Server>(handler, platform::httpd::Options{});
    // Serve() blocks, so it gets its own thread and the test can act as the client. The future
    // must be kept in a member: a discarded std::async future waits in its destructor and would
    // hang here. The lambda is mutable because it moves the listener out of its capture.
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  void stopServer() {
    // Makes a second call, or a call without a server, do nothing. TearDown relies on this after a
    // test that has stopped the server itself.
    if (!server_) return;
    // Close() makes Serve() return, the wait lets its thread leave the server object, and only
    // then is the object destroyed. Resetting first would pull it away from under the running
    // thread.
    server_->Close();
    serving_.wait();
    server_.reset();
  }

  // The default Origin is one the server accepts. Passing an empty list sends no Origin at all,
  // which is a different case: a plain /search is then refused with 403.
  RawResponse get(std::string_view target, std::vector<std::string> headers = {"Origin: vesko://"}) {
    auto r = platform::httpd::testing::Do(address_, "GET", target, headers);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }

  // The messages of the process log so far.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a bad line into a discarded value, which is not an object
      // and is skipped. That covers a last line the server is still writing.
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j.value("message", ""));
    }
    return out;
  }
  std::size_t logCount(std::string_view message) {
    std::size_t n = 0;
    // Only whole messages count, not parts of them.
    for (const std::string& m : logMessages()) n += m == message ? 1 : 0;
    return n;
  }

  // Runs a WebSocket client (Debian's python3-websockets) through `steps`
  // and returns one JSON object per reported event.
  std::vector<json> socketSession(const json& steps) {
    // Steps are small arrays: "send" with a text, "send_bytes" with a number of characters, "recv"
    // for one message, "close" with a code. Sending reports nothing, so the number of events is
    // the number of "recv" and "close" steps reached: five and one make six in the long
    // conversation below.
    const std::filesystem::path script = dir_ / "ws_client.py";
    const std::filesystem::path out = dir_ / "ws_out.jsonl";
    const std::filesystem::path in = dir_ / "ws_steps.json";
    // The client lifts its own limit on message size and sends no keepalive pings, so what ends a
    // connection early is the server's doing. A connection closed during "recv" is reported as an
    // event and ends the script at once, leaving the remaining steps undone.
    std::ofstream(script) << R"PY(
import asyncio, json, sys
import websockets

async def main():
    url, origin, steps_file = sys.argv[1], sys.argv[2], sys.argv[3]
    steps = json.load(open(steps_file))
    async with websockets.connect(url, origin=origin, max_size=None, ping_interval=None) as ws:
        for step in steps:
            if step[0] == "send":
                await ws.send(step[1])
            elif step[0] == "send_bytes":
                await ws.send("x" * step[1])
            elif step[0] == "recv":
                try:
                    msg = await ws.recv()
                    print(json.dumps({"reply": json.loads(msg)}), flush=True)
                except websockets.ConnectionClosed as e:
                    print(json.dumps({"closed": e.rcvd.code if e.rcvd else None}), flush=True)
                    return
            elif step[0] == "close":
                await ws.close(code=step[1])
                print(json.dumps({"client_closed": step[1]}), flush=True)
                return

asyncio.run(main())
)PY";
    // The stream is a temporary, closed and flushed at the end of the statement, so the file is
    // complete before Python opens it.
    std::ofstream(in) << steps.dump();
    // Errors go to the same file as the events, so a Python traceback shows up below as a line
    // that is not JSON and is printed with the failed check.
    const std::string cmd = "/usr/bin/python3 " + script.string() + " ws://" + address_ + "/search " +
                            kSearchBaseURL + " " + in.string() + " > " + out.string() + " 2>&1";
    // This blocks until the client exits. The conversation can still proceed because the server
    // answers from its own threads.
    const int rc = std::system(cmd.c_str());
    std::vector<json> events;
    std::ifstream res(out);
    for (std::string line; std::getline(res, line);) {
      json j = json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      events.push_back(j);
    }
    // The exit code is nonzero when the script ends in an uncaught exception, such as a refused
    // handshake.
    EXPECT_EQ(rc, 0) << (events.empty() ? "" : events.back().dump());
    return events;
  }

  config::Config cfg_;
  // Owned here; the endpoints get only a raw pointer, so it has to outlive server_.
  std::unique_ptr<indexer::Indexer> idx_;
  std::filesystem::path logPath_;
  Generation gen_;
  // Host and real port, rewritten by each startServer().
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  // Ready once Serve() has returned; stopServer() waits on it before freeing the server.
  std::future<Status> serving_;
};

// Tests of the handlers: the dialect does not matter, SQLite is enough.
class SearchServerTest : public SearchServerTestBase {};
// Tests of the history merge: every dialect.
class SearchHistoryTest : public SearchServerTestBase {};

TEST_P(SearchServerTest, AddedPageIsFoundAsJSON) {
  add(searchWebDoc("https://ex.test/a", "Espresso", "espresso grinder notes"));
  startServer();
  RawResponse r = get("/search?q=espresso&format=json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(r.body.ends_with("}\n"));
  json j = json::parse(r.body);
  ASSERT_FALSE(j["documents"].empty());
  EXPECT_EQ(j["documents"][0]["url"], "https://ex.test/a");
  EXPECT_GE(j["total"].get<int>(), 1);
  EXPECT_TRUE(j["search_duration"].get<std::string>().ends_with(" seconds"));
  // Without history the field is still present as an empty array, not null or missing.
  EXPECT_EQ(j["history"], json::array());
}

TEST_P(SearchServerTest, RequestTable) {
  add(searchWebDoc("https://ex.test/a", "Espresso", "espresso grinder notes"));
  startServer();
  // The rows show two ways in. A plain /search needs an accepted Origin, and a missing one is
  // refused like a foreign one. A request for JSON, by format=json or by the Accept header, passes
  // without that check: with no Origin it gets 400 for its missing text rather than 403.
  struct Case {
    const char* target;
    std::vector<std::string> headers;
    int status;
    const char* body;  // exact body, or null: not checked
  } cases[] = {
      {"/search?q=espresso", {"Origin: http://evil.test"}, 403, ""},
      {"/search?q=espresso", {}, 403, ""},
      {"/search?q=espresso", {"Origin: http://127.0.0.1:9999"}, 403, ""},
      {"/search?q=espresso", {"Origin: http://localhost:4433"}, 200, nullptr},
      {"/search?q=espresso", {"Origin: marvik://"}, 200, nullptr},
      {"/search?q=espresso&format=json", {"Origin: http://evil.test"}, 200, nullptr},
      {"/search?q=espresso", {"Accept: application/json"}, 200, nullptr},
      {"/search?format=json&query=%7B%22match_all%22%3Atrue%7D", {}, 400,
       R"({"error":"text query required for format=json"})"},
      {"/search?format=json", {"Origin: vesko://"}, 400, R"({"error":"text query required for format=json"})"},
      {"/search?format=json&query=%7Bbroken", {"Origin: vesko://"}, 400, ""},
      {"/search?q=x&query=null", {"Origin: vesko://"}, 400, ""},
      // Same origin, no text, no upgrade headers: the upgrade refuses.
      {"/search", {"Origin: vesko://"}, 400, "Bad Request\n"},
  };
  for (const Case& c : cases) {
    RawResponse r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // One line for each of the three 403 rows; the JSON request from the foreign origin adds none.
  EXPECT_EQ(logCount("Invalid origin"), 3u);

  // The open parenthesis is a syntax error in the search text itself. It is answered in plain text
  // with the position, unlike a missing text, which is answered as JSON.
  RawResponse bad = get("/search?format=json&q=a(");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("invalid query at character ")) << bad.body;
  EXPECT_EQ(bad.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // The parameter decodes to {"limit":100000000}. Too large a limit is lowered, not refused, and
  // the reply's copy of the query shows the value used.
  RawResponse capped = get("/search?format=json&q=espresso&query=%7B%22limit%22%3A100000000%7D");
  ASSERT_EQ(capped.status, 200);
  EXPECT_EQ(json::parse(capped.body)["query"]["limit"], kMaxSearchLimit);
}

TEST_P(SearchServerTest, WebSocketConversation) {
  add(searchWebDoc("https://ex.test/a", "Espresso", "espresso grinder notes"));
  add(searchWebDoc("https://ex.test/b", "Grinder", "burr grinder"));
  startServer();
  auto events = socketSession(json::array({
      json::array({"send", R"({"text":"espresso"})"}),
      json::array({"recv"}),
      // Neither of these is answered; the socket goes on.
      json::array({"send", "null"}),
      json::array({"send", "{not json"}),
      json::array({"send", R"({"text":"a("})"}),
      json::array({"recv"}),
      // Replies come one after another, in order.
      json::array({"send", R"({"text":"espresso"})"}),
      json::array({"send", R"({"text":"burr"})"}),
      json::array({"send", R"({"text":"grinder"})"}),
      json::array({"recv"}),
      json::array({"recv"}),
      json::array({"recv"}),
      json::array({"close", 1001}),
  }));
  // Five replies and the client's own close. An answer to "null" or to the broken JSON would shift
  // every later event by one.
  ASSERT_EQ(events.size(), 6u);
  const json& first = events[0]["reply"];
  ASSERT_EQ(first["documents"].size(), 1u);
  EXPECT_EQ(first["documents"][0]["url"], "https://ex.test/a");
  const json& err = events[1]["reply"];
  EXPECT_TRUE(err["error"].get<std::string>().starts_with("invalid query at character ")) << err;
  // An error reply keeps the shape of a normal one, with empty arrays and the query it belongs to.
  EXPECT_EQ(err["documents"], json::array());
  EXPECT_EQ(err["history"], json::array());
  EXPECT_EQ(err["query"]["text"], "a(");
  // The query echoed in each reply is what proves the order, as the three were sent before any was
  // read.
  EXPECT_EQ(events[2]["reply"]["query"]["text"], "espresso");
  EXPECT_EQ(events[3]["reply"]["query"]["text"], "burr");
  EXPECT_EQ(events[4]["reply"]["query"]["text"], "grinder");
  // "grinder" occurs in both pages, in the text of the first and in the title and text of the
  // second.
  EXPECT_EQ(events[4]["reply"]["documents"].size(), 2u);
  EXPECT_EQ(events[5]["client_closed"], 1001);
  // These come from the two unanswered messages. The text "a(" arrived as valid JSON and failed
  // only in the search, so it is not counted here.
  EXPECT_EQ(logCount("failed to parse query"), 2u);

  // An oversized message ends the socket with a log line; the going-away
  // close above left none.
  auto big = socketSession(json::array({
      json::array({"send_bytes", 70000}),
      json::array({"recv"}),
  }));
  // The "recv" step saw the connection close instead of a message. The close code is not checked.
  ASSERT_EQ(big.size(), 1u);
  EXPECT_TRUE(big[0].contains("closed")) << big[0];
  EXPECT_EQ(logCount("failed to read websocket message"), 1u);

  // A message right at the limit is read (and, being no query, dropped).
  auto edge = socketSession(json::array({
      json::array({"send_bytes", static_cast<int>(kSearchSocketMessageLimit)}),
      json::array({"send", R"({"text":"burr"})"}),
      json::array({"recv"}),
      json::array({"close", 1000}),
  }));
  // Were the limit exclusive, the socket would close on the first message and "recv" would report
  // one "closed" event. Two events mean the long message was read and the next query answered.
  ASSERT_EQ(edge.size(), 2u);
  EXPECT_EQ(edge[0]["reply"]["query"]["text"], "burr");
}

TEST_P(SearchServerTest, WebSocketUsesTheRulesInForce) {
  add(searchWebDoc("https://ex.test/a", "Espresso", "espresso grinder notes"));
  // The rules are optional and absent by default here, so they are created before an alias is set,
  // and all of it before the server starts.
  cfg_.rules.emplace();
  cfg_.rules->aliases = config::Aliases{{"ex", "espresso"}};
  startServer();
  auto events = socketSession(json::array({
      json::array({"send", R"({"text":"ex"})"}),
      json::array({"recv"}),
      json::array({"close", 1000}),
  }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["reply"]["documents"].size(), 1u);
  // The reply carries the text that was searched: "ex" has become "espresso".
  EXPECT_EQ(events[0]["reply"]["query"]["text"], "espresso");
}

TEST_P(SearchServerTest, WebSocketClosesWithItsSocketsContext) {
  CancelSource sockets;
  // Cancelled before the server exists, so each socket starts with a token that has already fired.
  // The handshake still succeeds, otherwise the script would fail in connect(); the close comes
  // afterwards.
  sockets.Cancel();
  startServer(sockets.token());
  auto events = socketSession(json::array({json::array({"recv"})}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].contains("closed")) << events[0];
  // A plain search of the same server is unaffected.
  EXPECT_EQ(get("/search?q=anything&format=json").status, 200);
}

TEST_P(SearchServerTest, SuggestAndOpenSearch) {
  // The padded titles check that suggestions are trimmed, and the blank one of page 3 checks the
  // fallback to the URL.
  for (int i = 0; i < 10; ++i) {
    add(searchWebDoc(fmt::format("https://brew.test/{}", i), i == 3 ? "  \t" : fmt::format(" Brew {} ", i),
                     fmt::format("brew kettle number {}", i)));
  }
  // Opened links for "brew" whose pages do not match it (one has none).
  for (int i = 0; i < 4; ++i) {
    if (i > 0) add(searchWebDoc(fmt::format("https://link.test/{}", i), fmt::format("Link {}", i), "tea leaves"));
    for (int n = 0; n <= i; ++n) {
      ASSERT_TRUE(model::UpdateHistory(0, "brew", fmt::format("https://link.test/{}", i), fmt::format("Link {}", i)));
    }
  }
  startServer();

  // Only a request marked as cross-site is refused; the one below without the header is served.
  RawResponse cross = get("/suggest?q=brew", {"Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "");

  RawResponse empty = get("/suggest", {"Sec-Fetch-Site: same-origin"});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/x-suggestions+json");
  // Even without a text the reply has its four parts: the text, the titles, the descriptions and
  // the addresses.
  EXPECT_EQ(empty.body, "[\"\",[],[],[]]\n");

  RawResponse r = get("/suggest?q=brew", {});
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0], "brew");
  // All ten brew pages match, but the list ends at ten entries, so four links leave room for six
  // results.
  ASSERT_EQ(j[1].size(), 10u);
  ASSERT_EQ(j[2].size(), 10u);
  ASSERT_EQ(j[3].size(), 10u);
  // The links, most opened first, then the first six results.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(j[2][i], fmt::format("https://link.test/{}", 3 - i));
    EXPECT_EQ(j[1][i], fmt::format("Link {}", 3 - i));
    EXPECT_EQ(j[3][i], fmt::format("https://link.test/{}", 3 - i));
  }
  // The order among equally good results is not fixed, so each title is derived from the address
  // beside it.
  for (int i = 4; i < 10; ++i) EXPECT_TRUE(j[2][i].get<std::string>().starts_with("https://brew.test/")) << j[2][i];
  for (int i = 4; i < 10; ++i) {
    const std::string url = j[2][i];
    if (url == "https://brew.test/3") {
      EXPECT_EQ(j[1][i], url);  // blank title: the URL
    } else {
      // The page number is a single digit, so the last character is enough: an address ending in
      // /7 gives "Brew 7".
      EXPECT_EQ(j[1][i], "Brew " + url.substr(url.size() - 1));
    }
  }

  RawResponse os = get("/opensearch.xml", {});
  ASSERT_EQ(os.status, 200);
  EXPECT_EQ(os.headers.Get("Content-Type"), "application/opensearchdescription+xml");
  EXPECT_EQ(os.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
            "  <ShortName>Vesko</ShortName>\n"
            "  <Description>Search your history with Vesko</Description>\n"
            "  <Url type=\"text/html\" template=\"http://127.0.0.1:4433/?q={searchTerms}\"/>\n"
            "  <Url type=\"application/x-suggestions+json\" template=\"http://127.0.0.1:4433/suggest?q={searchTerms}\"/>\n"
            "</OpenSearchDescription>");
}

TEST_P(SearchServerTest, OpenSearchStaysWellFormedForAnyBaseURL) {
  // A trailing slash, a bare ampersand, and text that already looks like an entity beside quotes.
  // Each has to be escaped once inside the template attribute.
  for (const char* base : {"http://127.0.0.1:4433/", "http://127.0.0.1:4433/a&b/", "http://127.0.0.1:4433/a&amp;'b'"}) {
    cfg_.server.base_url = base;
    ASSERT_TRUE(cfg_.UpdateBaseURL(base)) << base;
    startServer();
    // The request path follows the path part of the base address, so the endpoint is asked for
    // under that prefix.
    RawResponse os = get(cfg_.BasePathPrefix() + "/opensearch.xml", {});
    // Stopped before the checks, so the next round never replaces a server that is still serving.
    stopServer();
    ASSERT_EQ(os.status, 200) << base;
    // The base ends in a slash and the templates add their own; only one may remain.
    EXPECT_EQ(os.body.find("4433//"), std::string::npos) << os.body;
    const std::filesystem::path file = dir_ / "opensearch.xml";
    std::ofstream(file) << os.body;
    const std::string cmd = "xmllint --noout " + file.string() + " 2>&1";
    // With --noout xmllint only parses, and exits nonzero when the document is not well formed.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << base << "\n" << os.body;
  }
}

TEST_P(SearchHistoryTest, OpenedLinksLeaveTheResults) {
  constexpr std::uint64_t kUser = 5;
  // For user 5 "kettle" matches four documents: both copies of page 1, page 2 and page 3. The
  // foreign page belongs to user 7, and "Other" does not contain the word.
  add(searchWebDoc("https://h.test/1", "One shared", "kettle shared copy"));
  add(searchWebDoc("https://h.test/1", "One own", "kettle own copy", kUser));
  add(searchWebDoc("https://h.test/2", "Two", "kettle two"));
  add(searchWebDoc("https://h.test/3", "Three", "kettle three"));
  add(searchWebDoc("https://h.test/other", "Other", "unrelated words", kUser));
  add(searchWebDoc("https://h.test/foreign", "Foreign", "kettle foreign", 7));
  // For "kettle" this leaves page 1 with two opens, "Other" with one, and a pinned link to a page
  // that was never indexed. The three opens of page 2 belong to "kettle brands", a different
  // query.
  ASSERT_TRUE(model::UpdateHistory(kUser, "kettle", "https://h.test/1", "One"));
  ASSERT_TRUE(model::UpdateHistory(kUser, "kettle", "https://h.test/1", "One"));
  ASSERT_TRUE(model::UpdateHistory(kUser, "kettle", "https://h.test/other", "Other"));
  ASSERT_TRUE(model::UpdateHistory(kUser, "kettle", "https://gone.test/", "Gone"));
  ASSERT_TRUE(model::SetHistoryPinned(kUser, "kettle", "https://gone.test/", "Gone", true));
  ASSERT_TRUE(model::UpdateHistory(kUser, "kettle brands", "https://h.test/2", "Two"));
  ASSERT_TRUE(model::UpdateHistory(kUser, "kettle brands", "https://h.test/2", "Two"));
  ASSERT_TRUE(model::UpdateHistory(kUser, "kettle brands", "https://h.test/2", "Two"));

  indexer::Query plain;
  plain.Text = "kettle";
  // The last argument turns the history merge off, giving the bare result to compare with.
  auto without = doSearch(index(), plain, nullptr, kUser, false);
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(without->Documents.size(), 4u);
  EXPECT_TRUE(without->History.empty());
  EXPECT_EQ(without->QuerySuggestion, "");

  indexer::Query q;
  q.Text = "kettle";
  q.Highlight = "text";
  auto res = doSearch(index(), q, nullptr, kUser, true);
  ASSERT_TRUE(res) << res.error().text();
  // Moving links out of the documents does not lower the total.
  EXPECT_EQ(res->Total, without->Total);
  // Both copies of page 1 leave, since the match is by address: four less two. Page 2 stays, as it
  // was opened for another query.
  ASSERT_EQ(res->Documents.size(), 2u);
  for (const auto& d : res->Documents) EXPECT_NE(d.URL, "https://h.test/1");
  ASSERT_EQ(res->History.size(), 3u);
  // Pinned first, then by count.
  const model::URLCount& gone = res->History[0];
  EXPECT_EQ(gone.url, "https://gone.test/");
  EXPECT_TRUE(gone.pinned);
  // No indexed page stands behind this link, so it has no document id, and its title comes from
  // history.
  EXPECT_EQ(gone.doc_id, "");
  EXPECT_EQ(gone.title, "Gone");
  // Pinning does not count as an open.
  EXPECT_EQ(gone.count, 1u);
  const model::URLCount& one = res->History[1];
  EXPECT_EQ(one.url, "https://h.test/1");
  EXPECT_EQ(one.count, 2u);
  EXPECT_FALSE(one.doc_id.empty());
  // Page 1 was among the hits, so its link takes over the text found there. "Other" was no hit,
  // and its text stays empty although its document is found.
  EXPECT_FALSE(one.text.empty());
  EXPECT_EQ(one.domain, "h.test");
  EXPECT_GT(one.updated, 0);
  const model::URLCount& other = res->History[2];
  // An owned document's id is its owner and address joined by a colon.
  EXPECT_EQ(other.doc_id, "5:https://h.test/other");
  EXPECT_EQ(other.text, "");
  EXPECT_GT(other.added, 0);
  EXPECT_EQ(res->QuerySuggestion, "kettle brands");
  EXPECT_TRUE(res->SearchDuration.ends_with(" seconds"));

  // Aliases change what is searched, not what history is looked up for.
  config::Rules rules;
  rules.aliases = config::Aliases{{"kt", "kettle"}};
  ASSERT_TRUE(model::UpdateHistory(kUser, "kt", "https://h.test/3", "Three"));
  indexer::Query aliased;
  aliased.Text = "kt";
  auto viaAlias = doSearch(index(), aliased, &rules, kUser, true);
  ASSERT_TRUE(viaAlias) << viaAlias.error().text();
  // The result holds the rewritten text, while the links below were recorded under "kt".
  EXPECT_EQ(viaAlias->Query.Text, "kettle");
  ASSERT_EQ(viaAlias->History.size(), 1u);
  EXPECT_EQ(viaAlias->History[0].url, "https://h.test/3");
  // Only page 3 was opened for "kt", so one of four documents leaves. Both copies of page 1 stay,
  // because their opens belong to "kettle".
  EXPECT_EQ(viaAlias->Documents.size(), 3u);
  EXPECT_EQ(viaAlias->QuerySuggestion, "kt");
}

// The lambda names each instance after its database kind in place of a running number.
INSTANTIATE_TEST_SUITE_P(SQLite, SearchServerTest, ::testing::Values(model::DatabaseKind::kSQLite),
                         [](const auto& info) { return model::testing::KindName(info.param); });
VESKO_STORE_TEST_SUITE(SearchHistoryTest);

}  // namespace
}  // namespace vesko::server::webserver
