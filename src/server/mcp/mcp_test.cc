// /mcp through the real request pipeline on 127.0.0.1: a real indexer in a
// temporary data directory and a real SQLite database.
#include "server/mcp/mcp.h"

#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "base/testing/temp_dir.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "platform/process/process.h"
#include "server/indexer/indexer.h"
#include "server/mcp/tools.h"
#include "server/model/history.h"
#include "server/model/test_support.h"

namespace vesko::server::mcp {
namespace {

using platform::httpd::testing::RawResponse;

// The transport wants both headers: another content type gives 415, and a missing Accept gives
// 406.
constexpr const char* kEndpointJSON = "Content-Type: application/json";
constexpr const char* kEndpointAccept = "Accept: application/json, text/event-stream";

// Unix seconds of a UTC date and time.
std::int64_t endpointUnix(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  // Dividing by seconds(1) turns the day count into a plain number of seconds. For 1970-01-02
  // 01:00:00 that is 86400 + 3600 = 90000.
  return (sys_days(year_month_day{year{y}, month{m}, day{d}}).time_since_epoch() / seconds(1)) + hh * 3600 + mm * 60 + ss;
}

// The process log as JSON lines for the life of the capture.
class EndpointLogCapture {
 public:
  // The path is built from dir_, so dir_ has to stay declared before path_: members are
  // initialized in declaration order.
  EndpointLogCapture() : path_((dir_ / "log.json").string()) {
    auto change = logging::DefaultManager().Prepare({"info", "json", path_});
    EXPECT_TRUE(change);
    if (change) {
      EXPECT_TRUE(change->Apply());
    }
  }
  ~EndpointLogCapture() { (void)logging::DefaultManager().Close(); }
  std::string Text() const {
    // The file is opened afresh for each call, so a test can look at the log, do something more
    // and look again.
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  vesko::testing::TempDir dir_;
  std::string path_;
};

// A served generation with the MCP handlers over one indexer.
class EndpointServed {
 public:
  // The indexer is borrowed, so it must stay open until this object is gone. In the tests the
  // served object is a local, which is destroyed before TearDown closes the indexer.
  EndpointServed(const config::Config& cfg, indexer::Indexer* idx) {
    auto table = webserver::NewEndpointTable();
    InstallMCPEndpoint(table);
    gen_ = webserver::registerEndpoints(cfg, idx, {}, table);
    // Port 0 lets the system pick a free port. The real address is taken from the listener before
    // the listener is moved into the serving task.
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    // Serve blocks, so it runs on its own thread; the lambda is mutable because it moves the
    // listener out of its capture.
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  ~EndpointServed() {
    // Close comes first because it is what makes Serve return; waiting before it would block
    // forever.
    server_->Close();
    serving_.wait();
  }
  // A failed exchange is recorded as a test failure and yields an empty response, so the test
  // carries on to its next check instead of reading a missing value.
  RawResponse Do(std::string_view method, std::vector<std::string> headers, std::string_view body = {}) {
    auto r = platform::httpd::testing::Do(address_, method, "/mcp", headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }
  RawResponse Post(std::string_view body, std::vector<std::string> extra = {}) {
    // The two standard headers go in front of the extra ones, so a test that needs one of them
    // absent or different calls Do directly.
    extra.insert(extra.begin(), {kEndpointJSON, kEndpointAccept});
    return Do("POST", std::move(extra), body);
  }
  // One call; the whole JSON-RPC response.
  Json RPC(std::string_view method, Json params = Json::object()) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    // Each call from this object carries a new id, starting at 1.
    msg["id"] = ++id_;
    msg["method"] = method;
    msg["params"] = std::move(params);
    RawResponse r = Post(msg.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing with exceptions off gives a discarded value for a body that is not JSON, so a bad
    // answer shows up as a failed expectation and not as an exception here.
    return Json::parse(r.body, nullptr, false);
  }
  // A tool call; the response's result or error member.
  Json Tool(std::string_view name, Json arguments = nullptr) {
    Json params = Json::object();
    params["name"] = name;
    // A null argument leaves the member out altogether, which is a different request from an empty
    // object. The error table of the search test sends both and expects the same refusal.
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    Json r = RPC("tools/call", std::move(params));
    return r.contains("error") ? r["error"] : r["result"];
  }
  // The structured content of a successful call (its text block checked).
  Json Structured(std::string_view name, Json arguments = nullptr) {
    Json result = Tool(name, std::move(arguments));
    EXPECT_TRUE(result.contains("structuredContent")) << result.dump();
    EXPECT_EQ(result["content"].size(), 1u);
    const std::string text = result["content"][0]["text"];
    EXPECT_TRUE(text.starts_with("SECURITY NOTICE: " + std::string(kMCPSecurityInstruction) + "\n")) << text;
    // The JSON begins after the first newline that a brace follows, which skips the line
    // announcing it. The text block and structuredContent must hold the same value, as the handler
    // makes both from one result.
    const std::size_t json_at = text.find("\n{");
    EXPECT_NE(json_at, std::string::npos);
    EXPECT_EQ(Json::parse(text.substr(json_at + 1), nullptr, false), result["structuredContent"]);
    return result["structuredContent"];
  }
  const std::string& address() const { return address_; }

 private:
  webserver::Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
  int id_ = 0;
};

// Each test gets its own database from StoreTest and its own indexer. Tests add documents first
// and then start an EndpointServed over cfg_, so changes to cfg_ have to be made before that
// object is built.
class MCPEndpointTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dir_ / "data").string();
    cfg_.indexer.detect_languages = false;
    // The server listens on a random port, yet Origin is compared with this configured address.
    // That is why the Origin test can use port 4433 for its accepted values.
    cfg_.server.base_url = "http://127.0.0.1:4433";
    ASSERT_TRUE(cfg_.UpdateBaseURL(cfg_.server.base_url));
    auto idx = indexer::Indexer::New(cfg_);
    ASSERT_TRUE(idx) << idx.error().text();
    idx_ = std::move(*idx);
    // Stored as given: the texts and pages of the tests are their own.
    idx_->SetExtractHook([](const CancelToken&, document::Document&) { return Ok(); });
  }
  void TearDown() override {
    // The pointer is null when an assertion in SetUp stopped it early, and TearDown still runs
    // then.
    if (idx_) idx_->Close();
    StoreTest::TearDown();
  }
  // An assertion in here ends only this helper, not the calling test. Zero for updated keeps the
  // time set while adding, and owner 0 is the default for pages the anonymous caller can see.
  void add(std::string url, std::string title, std::string text, std::int64_t updated = 0, std::uint64_t owner = 0) {
    document::Document d;
    d.URL = std::move(url);
    d.Title = std::move(title);
    d.Text = std::move(text);
    d.LanguageOverride = "en";
    d.UserID = owner;
    ASSERT_TRUE(idx_->Add(d));
    if (updated != 0) {
      // Processing stamps the update time; the stored copy gets the one
      // the test needs.
      d.Updated = updated;
      ASSERT_TRUE(idx_->Save(d));
    }
  }

  config::Config cfg_;
  std::unique_ptr<indexer::Indexer> idx_;
};

TEST_P(MCPEndpointTest, HandshakeToolListAndUnknownMethods) {
  EndpointServed s(cfg_, idx_.get());
  // Sent by hand, not through RPC, because the response headers are checked as well.
  RawResponse init = s.Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"8"}}})");
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.headers.Get("Content-Type"), "application/json");
  // Each POST is served by a new protocol server, so there is no session for a client to carry
  // along.
  EXPECT_FALSE(init.headers.Has("Mcp-Session-Id"));
  Json result = Json::parse(init.body)["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"]["name"], "vesko");
  // The test program has no version set, so newMCPServer falls back to this word.
  EXPECT_EQ(result["serverInfo"]["version"], "unknown");
  EXPECT_TRUE(result["capabilities"].contains("tools"));
  EXPECT_EQ(result["capabilities"].size(), 1u);
  // Any version asked for gets the one spoken.
  EXPECT_EQ(s.RPC("initialize", Json{{"protocolVersion", "2024-11-05"}})["result"]["protocolVersion"], "2025-06-18");

  Json tools = s.RPC("tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"search", "get_facets", "get_preview", "get_history"};
  // The order is checked too, not just the set of names. Each output schema must also admit its
  // own tool name and no other.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i]["outputSchema"]["properties"]["tool"]["enum"], Json::array({names[i]}));
  }
  // Semantic search is off in this configuration.
  EXPECT_NE(tools[0]["description"].get<std::string>().find("currently disabled"), std::string::npos);

  Json unknown = s.RPC("x/y");
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(unknown["error"]["message"], "unknown method: x/y");
  // Without an id this is a notification, so no error is sent back for the unknown method: the
  // answer is 202 with an empty body.
  RawResponse note = s.Post(R"({"jsonrpc":"2.0","method":"x/y"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  RawResponse initialized = s.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(s.RPC("ping")["result"], Json::object());

  // Transport refusals, each with a JSON-RPC error body.
  RawResponse wrong_type = s.Do("POST", {"Content-Type: text/plain", kEndpointAccept}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_TRUE(Json::parse(wrong_type.body)["error"]["message"].is_string());
  EXPECT_EQ(s.Do("POST", {kEndpointJSON}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 406);
  // The header is stricter than initialize: there another version is answered with the spoken one,
  // while here it is refused with 400.
  EXPECT_EQ(s.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"MCP-Protocol-Version: 2025-03-26"}).status, 400);
  EXPECT_EQ(s.Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"MCP-Protocol-Version: 2025-06-18"}).status, 200);
}

TEST_P(MCPEndpointTest, OriginsMethodsAndBodyLimit) {
  EndpointServed s(cfg_, idx_.get());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The configured host, localhost on the same port and the vesko scheme are all taken as the same
  // host. The loop below varies the host, then the port, then the number of headers.
  EXPECT_EQ(s.Post(ping, {"Origin: http://127.0.0.1:4433"}).status, 200);
  EXPECT_EQ(s.Post(ping, {"Origin: http://localhost:4433"}).status, 200);
  EXPECT_EQ(s.Post(ping, {"Origin: vesko://"}).status, 200);
  for (std::vector<std::string> origins : {std::vector<std::string>{"Origin: https://evil.example"},
                                           {"Origin: http://127.0.0.1:9999"},
                                           {"Origin: http://127.0.0.1:4433", "Origin: http://127.0.0.1:4433"}}) {
    RawResponse r = s.Post(ping, origins);
    EXPECT_EQ(r.status, 403) << origins[0];
    EXPECT_EQ(r.body, "invalid MCP origin\n");
  }
  // Refused before the body is read: the declared body never comes.
  {
    auto conn = platform::httpd::testing::RawConn::Dial(s.address());
    ASSERT_TRUE(conn);
    // The headers promise 100 bytes that are not sent. A server that read the body before checking
    // Origin would sit waiting for them, and no 403 would arrive.
    ASSERT_TRUE(conn->Send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\n"
                           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
    auto r = conn->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  RawResponse get = s.Do("GET", {});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");
  // The 405 carries no text; the Allow header alone tells the client what to use.
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(s.Do("GET", {"Origin: https://evil.example"}).status, 403);

  // The padding alone is 1 << 20 = 1048576 bytes, exactly the limit, so the JSON around it pushes
  // the body over.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(1 << 20, 'x') + "\"}}";
  RawResponse too_large = s.Post(big);
  EXPECT_EQ(too_large.status, 413);
  // This refusal comes from reading the body, before a protocol server exists, so it is the web
  // server's own record and not a JSON-RPC error.
  Json record = Json::parse(too_large.body);
  EXPECT_EQ(record["code"], "request_too_large");
  EXPECT_EQ(record["limit_bytes"], 1 << 20);
}

TEST_P(MCPEndpointTest, SearchEnvelopeLimitsAndPages) {
  // The counts suit the paging below: 25 espresso pages split into 10, 10 and 5, and 55 tea pages
  // are more than the largest limit of 50, so a page of 50 can be full.
  for (int i = 0; i < 25; ++i) add("https://cafe.example/e" + std::to_string(i), "Espresso " + std::to_string(i), "espresso shot number " + std::to_string(i));
  for (int i = 0; i < 55; ++i) add("https://tea.example/t" + std::to_string(i), "Tea " + std::to_string(i), "oolong leaf " + std::to_string(i));
  EndpointServed s(cfg_, idx_.get());

  Json found = s.Structured("search", Json{{"query", "espresso"}});
  EXPECT_EQ(found["schema_version"], "1.0");
  EXPECT_EQ(found["tool"], "search");
  EXPECT_EQ(found["request"], (Json{{"trust", "caller_supplied"}, {"query", "espresso"}}));
  EXPECT_EQ(found["untrusted_content"][0]["source_type"], "indexed_document");
  EXPECT_EQ(found["trusted"]["reported_total"], 25);
  EXPECT_EQ(found["trusted"]["semantic_enabled"], false);
  // No match must still give an empty array, not a null or a missing member.
  Json nothing = s.Structured("search", Json{{"query", "nonexistentword"}});
  EXPECT_TRUE(nothing["untrusted_content"].is_array());
  EXPECT_TRUE(nothing["untrusted_content"].empty());

  // A limit outside 1 to 50 falls back to the default of 10 and is not clamped: 51 gives 10
  // results, not 50.
  for (auto [limit, size] : {std::pair{0, 10}, {-5, 10}, {51, 10}, {50, 50}}) {
    Json page = s.Structured("search", Json{{"query", "oolong"}, {"limit", limit}});
    EXPECT_EQ(page["untrusted_content"].size(), static_cast<std::size_t>(size)) << limit;
    EXPECT_EQ(page["trusted"]["result_count"], size);
  }

  std::set<std::string> urls;
  std::vector<std::size_t> sizes;
  Json args = Json{{"query", "espresso"}, {"limit", 10}};
  // Five rounds are more than the three needed, which bounds the loop should the server keep
  // handing out page keys.
  for (int i = 0; i < 5; ++i) {
    Json page = s.Structured("search", args);
    sizes.push_back(page["untrusted_content"].size());
    // insert reports false for a URL already seen, so a hit repeated on a later page fails here.
    for (const Json& rec : page["untrusted_content"]) EXPECT_TRUE(urls.insert(rec["fields"]["url"]).second);
    if (!page["trusted"].contains("next_page_key")) break;
    if (i == 0) {
      EXPECT_EQ(page["trusted"]["next_page_key"], R"({"offset":10})");
    }
    // The key goes back exactly as received; the last page has none, which ends the loop.
    args["page_key"] = page["trusted"]["next_page_key"];
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(urls.size(), 25u);

  // An empty message marks the row whose text is checked by its beginning only, as the rest comes
  // from the query parser.
  const struct {
    Json args;
    int code;
    std::string message;
  } errors[] = {
      {Json{{"query", "espresso"}, {"fields", {"body"}}}, -32602, "unsupported search field \"body\""},
      {Json::object(), -32602, "query is required"},
      {nullptr, -32602, "query is required"},
      {Json{{"query", 5}}, -32602, "invalid search arguments: query must be a string"},
      {Json{{"query", "x"}, {"page_key", "[]"}}, -32602, "invalid search page_key"},
      {Json{{"query", "x"}, {"date_from", "2024-1-5"}}, -32602,
       "invalid date_from (expected YYYY-MM-DD): parsing time \"2024-1-5\": not in the form YYYY-MM-DD"},
      {Json{{"query", "(unclosed"}}, -32602, ""},
  };
  for (const auto& e : errors) {
    Json err = s.Tool("search", e.args);
    EXPECT_EQ(err["code"], e.code) << e.args.dump();
    if (!e.message.empty()) {
      EXPECT_EQ(err["message"], e.message);
    } else {
      EXPECT_TRUE(err["message"].get<std::string>().starts_with("invalid query at character")) << err.dump();
    }
  }
  // An unknown tool is an invalid parameter of a known method, hence -32602, whereas an unknown
  // method gives -32601.
  EXPECT_EQ(s.Tool("nope", Json::object())["code"], -32602);
}

TEST_P(MCPEndpointTest, SearchDatesAndFields) {
  // Three times on the edges of the range: the last second of 30 June belongs to it, midnight of 1
  // July does not, and midnight of the first day does. Both date bounds are thus inclusive as
  // whole days.
  add("https://dates.example/last-second", "Last second", "calendar edge", endpointUnix(2024, 6, 30, 23, 59, 59));
  add("https://dates.example/next-day", "Next day", "calendar edge", endpointUnix(2024, 7, 1));
  add("https://dates.example/first", "First", "calendar edge", endpointUnix(2024, 1, 15));
  EndpointServed s(cfg_, idx_.get());
  // The name asked for and the name returned can differ: "type" comes back as document_type. The
  // URL is present although it is not asked for.
  Json page = s.Structured("search", Json{{"query", "calendar"}, {"date_from", "2024-01-15"}, {"date_to", "2024-06-30"},
                                          {"fields", {"text", "domain", "type", "score"}}});
  std::set<std::string> urls;
  for (const Json& rec : page["untrusted_content"]) {
    urls.insert(rec["fields"]["url"]);
    EXPECT_EQ(rec["fields"]["text"], "calendar edge");
    EXPECT_EQ(rec["fields"]["domain"], "dates.example");
    EXPECT_EQ(rec["fields"]["document_type"], "web");
    EXPECT_TRUE(rec["fields"].contains("score"));
    EXPECT_FALSE(rec["fields"].contains("snippet"));
  }
  EXPECT_EQ(urls, (std::set<std::string>{"https://dates.example/last-second", "https://dates.example/first"}));

  // Without "text" every hit carries the plain snippet around the match
  // instead: enough to judge it, never the whole stored text.
  page = s.Structured("search", Json{{"query", "calendar"}});
  ASSERT_EQ(page["untrusted_content"].size(), 3u) << page.dump();
  for (const Json& rec : page["untrusted_content"]) {
    EXPECT_EQ(rec["fields"]["snippet"], "calendar edge") << rec.dump();
    EXPECT_FALSE(rec["fields"].contains("text")) << rec.dump();
  }
}

TEST_P(MCPEndpointTest, FacetsCountEverythingByDefault) {
  // Five pages on four domains, with site0 holding two, so that one domain leads the count.
  for (int i = 0; i < 4; ++i) add("https://site" + std::to_string(i) + ".example/a", "Page", "facet words");
  add("https://site0.example/b", "Page", "facet words");
  EndpointServed s(cfg_, idx_.get());
  Json all = s.Structured("get_facets");
  EXPECT_EQ(all["request"]["query"], "*");
  EXPECT_EQ(all["trusted"]["reported_total"], 5);
  EXPECT_EQ(all["trusted"]["result_count"], 1);
  ASSERT_EQ(all["untrusted_content"].size(), 1u);
  EXPECT_EQ(all["untrusted_content"][0]["source_type"], "search_facets");
  const Json& terms = all["untrusted_content"][0]["fields"]["terms"];
  EXPECT_EQ(terms["domains"]["terms"].size(), 4u);

  // A query of blanks counts as none and becomes "*".
  Json limited = s.Structured("get_facets", Json{{"limit", 1}, {"query", "  "}});
  EXPECT_EQ(limited["request"]["query"], "*");
  const Json& lt = limited["untrusted_content"][0]["fields"]["terms"];
  EXPECT_EQ(lt["domains"]["terms"].size(), 1u);
  EXPECT_EQ(lt["domains"]["terms"][0]["term"], "site0.example");
  // This counts pages, not domains: 5 in total minus the 2 of site0 leaves 3.
  EXPECT_EQ(lt["domains"]["other"], 3);
  // The visit buckets are the indexer's own, whatever the limit.
  EXPECT_EQ(lt["visits"], terms["visits"]);
  // The text has the right form, but February has no 30th day, so the form alone is not enough.
  EXPECT_EQ(s.Tool("get_facets", Json{{"date_to", "2024-02-30"}})["code"], -32602);
}

TEST_P(MCPEndpointTest, PreviewFieldsWindowsAndOwners) {
  // Declared before the server, so it is destroyed after it and the log stays open for as long as
  // requests are served.
  EndpointLogCapture log;
  {
    document::Document d;
    d.URL = "https://pages.example/article";
    d.Title = "An article";
    d.Text = "Plain text of the article.";
    d.HTML = "<html><head><title>An article</title></head><body><article><h1>An article</h1><p>Plain text of the "
             "article, long enough for the readable view to keep it as the article body.</p></article></body></html>";
    d.LanguageOverride = "en";
    // The zero-width space in the name must be gone from the preview, and the headline entry must
    // not appear in its metadata.
    d.AddMetadata("author", "Ann \u200BAuthor");
    d.AddMetadata("headline", "not copied");
    ASSERT_TRUE(idx_->Add(d));
  }
  // One character is one byte here, so the window sizes below can be checked with size(). The page
  // has no HTML, so its preview has no html field.
  add("https://pages.example/long", "Long", std::string(1000, 'x'));
  add("https://pages.example/multi", "Multi", "日本語のテキスト");
  // Owned by user 7, so the anonymous caller must be told that it does not exist.
  add("https://pages.example/mine", "Someone else's", "private words", 0, 7);
  {
    document::Document code;
    code.URL = "file:///srv/code/tool.py";
    code.Title = "tool.py";
    code.Text = "print('hello')";
    code.Type = document::DocType::Local;
    ASSERT_TRUE(idx_->Save(code));
  }
  EndpointServed s(cfg_, idx_.get());

  Json full = s.Structured("get_preview", Json{{"url", "https://pages.example/article"}});
  EXPECT_EQ(full["request"], (Json{{"trust", "caller_supplied"}, {"url", "https://pages.example/article"}}));
  EXPECT_EQ(full["trusted"]["result_count"], 1);
  const Json& f = full["untrusted_content"][0]["fields"];
  EXPECT_EQ(full["untrusted_content"][0]["source_type"], "indexed_document");
  EXPECT_EQ(f["text_format"], "plain_text");
  EXPECT_EQ(f["text"], "Plain text of the article.");
  EXPECT_EQ(f["html_format"], "rendered_html_fragment");
  EXPECT_FALSE(f["html"].get<std::string>().empty()) << f.dump();
  EXPECT_EQ(f["metadata"], (Json{{"author", "Ann Author"}}));
  EXPECT_TRUE(full["trusted"].contains("html_total_chars"));

  // An empty list of fields is not the same as none given: it leaves just these four members. The
  // comparison covers their order too.
  Json bare = s.Structured("get_preview", Json{{"url", "https://pages.example/article"}, {"fields", Json::array()},
                                               {"extractor", "NoSuchExtractor"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : bare["untrusted_content"][0]["fields"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "url", "added_unix", "updated_unix"}));
  // This has to run before the next request, which does write that line to the log.
  EXPECT_EQ(log.Text().find("MCP get_preview extractor failed"), std::string::npos);  // no extractor was asked
  // An extractor that fails does not fail the call: the result comes back without html, and the
  // reason goes to the log.
  Json failed = s.Structured("get_preview", Json{{"url", "https://pages.example/article"}, {"fields", {"html"}},
                                                 {"extractor", "NoSuchExtractor"}});
  EXPECT_FALSE(failed["untrusted_content"][0]["fields"].contains("html"));
  EXPECT_NE(log.Text().find("MCP get_preview extractor failed"), std::string::npos);

  struct Window {
    std::int64_t offset;
    std::size_t chars;
    bool truncated;
  };
  // With 1000 characters and a window of 400, offset 0 leaves more to read and names 400 as the
  // next offset. Offset 800 gives the last 200, and 5000 lies past the end, which yields empty
  // text and no error.
  for (const Window& w : {Window{0, 400, true}, Window{800, 200, false}, Window{5000, 0, false}}) {
    Json p = s.Structured("get_preview", Json{{"url", "https://pages.example/long"}, {"max_chars", 400}, {"text_offset", w.offset}});
    EXPECT_EQ(p["trusted"]["text_total_chars"], 1000);
    EXPECT_EQ(p["trusted"]["text_truncated"], w.truncated);
    EXPECT_EQ(p["untrusted_content"][0]["fields"]["text"].get<std::string>().size(), w.chars);
    if (w.truncated) {
      EXPECT_EQ(p["trusted"]["next_text_offset"], 400);
    } else {
      EXPECT_FALSE(p["trusted"].contains("next_text_offset"));
    }
    EXPECT_FALSE(p["untrusted_content"][0]["fields"].contains("html"));  // no page, not a file
  }
  // Offsets and sizes count characters, not bytes: the text has 8 characters in 24 bytes of UTF-8.
  // Skipping 2 and taking 3 gives the third to the fifth, and no character is cut in half.
  Json multi = s.Structured("get_preview", Json{{"url", "https://pages.example/multi"}, {"max_chars", 3}, {"text_offset", 2}});
  EXPECT_EQ(multi["untrusted_content"][0]["fields"]["text"], "語のテ");
  EXPECT_EQ(multi["trusted"]["text_total_chars"], 8);

  Json code = s.Structured("get_preview", Json{{"url", "file:///srv/code/tool.py"}});
  EXPECT_EQ(code["untrusted_content"][0]["fields"]["text"], "print('hello')");
  EXPECT_FALSE(code["untrusted_content"][0]["fields"].contains("html"));

  const struct {
    Json args;
    int code;
    std::string message;
  } errors[] = {
      {Json{{"url", "https://pages.example/mine"}}, -32601, "document not found: https://pages.example/mine"},
      {Json::object(), -32602, "url is required"},
      {Json{{"url", "u"}, {"max_chars", -1}}, -32602, "max_chars, text_offset, and html_offset must not be negative"},
      {Json{{"url", "u"}, {"fields", {"text", "body"}}}, -32602, "unsupported preview field \"body\""},
      {Json{{"url", 1}}, -32602, "invalid get_preview arguments: url must be a string"},
  };
  for (const auto& e : errors) {
    Json err = s.Tool("get_preview", e.args);
    EXPECT_EQ(err["code"], e.code) << e.args.dump();
    EXPECT_EQ(err["message"], e.message);
  }
}

TEST_P(MCPEndpointTest, HistoryIndexedAndOpened) {
  // The 25 pages are an hour apart from 1 March and have no title. The four May pages are newer,
  // so the list starts with those.
  for (int i = 0; i < 25; ++i) add("https://hist.example/" + std::to_string(i), "", "history item", endpointUnix(2024, 3, 1) + i * 3600);
  add("https://day.example/before", "Before", "edge", endpointUnix(2024, 5, 9, 23, 59, 59));
  add("https://day.example/start", "Start", "edge", endpointUnix(2024, 5, 10));
  add("https://day.example/end", "End", "edge", endpointUnix(2024, 5, 10, 23, 59, 59));
  add("https://day.example/after", "After", "edge", endpointUnix(2024, 5, 11));
  EndpointServed s(cfg_, idx_.get());

  Json latest = s.Structured("get_history");
  EXPECT_EQ(latest["trusted"]["mode"], "indexed");
  // The default limit is 20, fewer than the 29 pages stored.
  EXPECT_EQ(latest["trusted"]["result_count"], 20);
  EXPECT_FALSE(latest.contains("request"));
  ASSERT_EQ(latest["untrusted_content"].size(), 20u);
  EXPECT_EQ(latest["untrusted_content"][0]["source_type"], "indexed_history");
  EXPECT_EQ(latest["untrusted_content"][0]["fields"]["url"], "https://day.example/after");
  // Positions 0 to 3 are the May pages, so position 4 is the first page without a title. Its URL
  // stands in for the title.
  const Json& untitled = latest["untrusted_content"][4]["fields"];  // the newest of the untitled pages
  EXPECT_EQ(untitled["title"], untitled["url"]);
  EXPECT_EQ(untitled["indexed_versions"], 1);

  // The same date at both ends means that whole day: midnight and 23:59:59 are in, while the
  // seconds just outside are not.
  Json day = s.Structured("get_history", Json{{"date_from", "2024-05-10"}, {"date_to", "2024-05-10"}});
  std::set<std::string> day_urls;
  for (const Json& rec : day["untrusted_content"]) day_urls.insert(rec["fields"]["url"]);
  EXPECT_EQ(day_urls, (std::set<std::string>{"https://day.example/start", "https://day.example/end"}));

  // Opened links, newest first, paged by (time, id).
  const TimePoint base = TimePoint(std::chrono::seconds(endpointUnix(2024, 4, 1)));
  int tick = 0;
  // Each visit is 1.5 seconds after the one before, so the three fall at 1.5, 3 and 4.5 seconds
  // past the base. The fixed clock makes the times in the answers predictable.
  model::SetClockForTesting([&] { return base + std::chrono::milliseconds(1500) * tick; });
  for (const char* url : {"https://hist.example/1", "https://hist.example/2", "https://hist.example/3"}) {
    ++tick;
    ASSERT_TRUE(model::UpdateHistory(0, "history", url, std::string("Title ") + url));
  }
  Json first = s.Structured("get_history", Json{{"mode", "opened"}, {"limit", 2}});
  EXPECT_EQ(first["trusted"]["mode"], "opened");
  EXPECT_EQ(first["trusted"]["result_count"], 2);
  ASSERT_EQ(first["untrusted_content"].size(), 2u);
  EXPECT_EQ(first["untrusted_content"][0]["source_type"], "opened_history");
  EXPECT_EQ(first["untrusted_content"][0]["fields"]["url"], "https://hist.example/3");
  EXPECT_EQ(first["untrusted_content"][0]["fields"]["query"], "history");
  EXPECT_EQ(first["untrusted_content"][0]["fields"]["indexed_versions"], 1);
  // The third visit was at 4.5 seconds; whole seconds are returned and the fraction is dropped.
  EXPECT_EQ(first["untrusted_content"][0]["fields"]["opened_unix"], endpointUnix(2024, 4, 1) + 4);
  ASSERT_TRUE(first["trusted"].contains("next_last_id"));
  // The cursor names the last entry of the page, which is the second visit, at 3 seconds.
  EXPECT_EQ(first["trusted"]["next_last_updated_at"], "2024-04-01T00:00:03Z");
  // Both parts of the cursor are sent back. One entry is left, fewer than the limit, so this page
  // offers no further cursor.
  Json second = s.Structured("get_history", Json{{"mode", "opened"},
                                                 {"limit", 2},
                                                 {"last_id", first["trusted"]["next_last_id"]},
                                                 {"last_updated_at", first["trusted"]["next_last_updated_at"]}});
  ASSERT_EQ(second["untrusted_content"].size(), 1u);
  EXPECT_EQ(second["untrusted_content"][0]["fields"]["url"], "https://hist.example/1");
  EXPECT_FALSE(second["trusted"].contains("next_last_id"));

  const struct {
    Json args;
    std::string message;
  } errors[] = {
      {Json{{"mode", "both"}, {"date_from", "2024-5-1"}},
       "invalid date_from (expected YYYY-MM-DD): parsing time \"2024-5-1\": not in the form YYYY-MM-DD"},
      {Json{{"mode", "both"}}, "mode must be \"opened\" or \"indexed\""},
      {Json{{"date_from", "2024-05-11"}, {"date_to", "2024-05-10"}}, "date_from must be on or before date_to"},
      {Json{{"mode", "opened"}, {"last_updated_at", "yesterday"}}, ""},
      {Json{{"last_id", -1}}, "invalid get_history arguments: last_id must be a non-negative integer"},
  };
  for (const auto& e : errors) {
    Json err = s.Tool("get_history", e.args);
    EXPECT_EQ(err["code"], -32602) << e.args.dump();
    if (e.message.empty()) {
      EXPECT_TRUE(err["message"].get<std::string>().starts_with("invalid last_updated_at (expected RFC 3339): "));
    } else {
      EXPECT_EQ(err["message"], e.message);
    }
  }
}

TEST_P(MCPEndpointTest, PublicServerHidesHistoryFromAnonymousCallers) {
  add("https://public.example/a", "Public", "open words");
  // Set before the server is built, since the endpoints are registered from the configuration at
  // that point.
  cfg_.app.public_ = true;
  cfg_.app.access_token = "the-token";
  EndpointServed s(cfg_, idx_.get());
  Json err = s.Tool("get_history");
  // The refusal uses the code of an unknown method and applies to both modes, while search stays
  // open to the same caller.
  EXPECT_EQ(err["code"], -32601);
  EXPECT_EQ(err["message"], "history is disabled");
  EXPECT_EQ(s.Tool("get_history", Json{{"mode", "opened"}})["message"], "history is disabled");
  EXPECT_EQ(s.Structured("search", Json{{"query", "open"}})["trusted"]["result_count"], 1);
  // The token holder sees it.
  RawResponse r = s.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_history"}})",
                         {"X-Access-Token: the-token"});
  EXPECT_EQ(Json::parse(r.body)["result"]["structuredContent"]["trusted"]["result_count"], 1);
}

// The protocol's reference client (npm) over its Streamable HTTP transport;
// run by the server_mcp_client test, which installs the client first.
TEST_P(MCPEndpointTest, ReferenceClientPagesThroughSearch) {
  const char* client_dir = std::getenv("VESKO_MCP_CLIENT_DIR");
  if (client_dir == nullptr) GTEST_SKIP() << "needs the installed client (the server_mcp_client test)";
  // The 25 matches give pages of 10, 10 and 5. The tea page must not match, so a total of 26 would
  // show that the query was ignored.
  for (int i = 0; i < 25; ++i) add("https://cafe.example/e" + std::to_string(i), "Espresso " + std::to_string(i), "espresso shot");
  add("https://tea.example/t", "Tea", "oolong leaf");
  EndpointServed s(cfg_, idx_.get());
  platform::process::Command cmd;
  cmd.program = "node";
  cmd.args = {std::string(client_dir) + "/client.mjs", "http://" + s.address() + "/mcp", "espresso", "25"};
  // A client that hangs is stopped after two minutes, so the test cannot stall the run.
  CancelSource deadline = CancelSource::WithTimeout(CancelToken(), std::chrono::minutes(2));
  std::string out;
  Status st = platform::process::Run(deadline.token(), cmd, "", [&](std::string_view chunk) -> Status {
    // The output arrives in pieces and is gathered whole, both for the check and to be printed
    // when the client fails.
    out += chunk;
    return Ok();
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().text()) << "\n" << out;
  EXPECT_TRUE(out.starts_with("OK pages=10,10,5 results=25")) << out;
}

// The parameter is the database kind, and its name becomes part of each test's name; SQLite is the
// one kind run here.
INSTANTIATE_TEST_SUITE_P(Dialects, MCPEndpointTest, ::testing::Values(model::DatabaseKind::kSQLite),
                         [](const auto& info) { return model::testing::KindName(info.param); });

}  // namespace
}  // namespace vesko::server::mcp
