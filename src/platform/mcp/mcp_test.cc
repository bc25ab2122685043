/*
 * Checks message decoding and the protocol server by direct calls, then the HTTP transport over
 * real loopback connections. newEchoServer supplies a server with two tools; MCPServed builds a
 * fresh one inside the handler's callback, serves it from a background thread and turns Post and
 * Send into raw requests. A request thus runs from the raw client through the HTTP worker and the
 * transport to the Server, and the tests compare status, headers and JSON text. The server pointer
 * is shared between requests, which is why the HTTP side has one worker.
 */
#include "platform/mcp/mcp.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "platform/httpd/testing/raw_client.h"

namespace vesko::platform::mcp {
namespace {

using httpd::testing::RawResponse;

// The transport wants both media types named, so a request with only one of them is refused with
// 406 whatever its body holds.
constexpr const char* kAccept = "Accept: application/json, text/event-stream";
constexpr const char* kJSONType = "Content-Type: application/json";

// MCPServed depends on this: with a second worker, one request could replace server_ while another
// still uses it.
httpd::Options oneWorker() {
  httpd::Options o;
  o.workers = 1;
  return o;
}

HTTPOptions bodyLimit(std::int64_t n) {
  HTTPOptions o;
  o.max_body_bytes = n;
  return o;
}

HTTPOptions allowedHosts(std::vector<std::string> hosts) {
  HTTPOptions o;
  o.allowed_hosts = std::move(hosts);
  return o;
}

// Uses EXPECT rather than ASSERT, because the ASSERT macros return void and do not compile in a
// function that returns a value.
std::unique_ptr<Server> newEchoServer() {
  // The single supported version drives two tests: a handshake asking for 2099-01-01 is answered
  // with 2025-06-18, and a 2024-11-05 version header is refused.
  auto s = std::make_unique<Server>(Implementation{"demo", "1.2.3"}, ServerOptions{{"2025-06-18"}});
  Tool echo;
  echo.name = "echo";
  echo.description = "Echoes its arguments.";
  echo.input_schema = Json{{"type", "object"}};
  echo.output_schema = Json{{"type", "object"}};
  EXPECT_TRUE(s->AddTool(echo, [](const ToolCall& call) -> std::expected<ToolResult, RPCError> {
    // Searches the raw JSON text, so "fail" as a key or inside a value both trigger the error;
    // {"fail":true} is what the tests send.
    if (call.arguments.find("fail") != std::string::npos) return std::unexpected(RPCError{-32602, "told to fail"});
    ToolResult r;
    r.content.push_back(ContentBlock{"text", call.arguments});
    r.structured_content = Json{{"raw", call.arguments}};
    return r;
  }));
  // Copies echo together with its schemas and changes just the name, so a listing must show it
  // second, after echo.
  Tool other = echo;
  other.name = "another";
  EXPECT_TRUE(s->AddTool(other, [](const ToolCall&) { return ToolResult{}; }));
  return s;
}

// The transport over a server built for each request, on 127.0.0.1.
class MCPServed {
 public:
  // The handler is a local of this constructor, so the HTTP server's lambda captures it by value;
  // a reference would dangle once construction ends.
  MCPServed() {
    StreamableHTTPHandler handler(
        [this](httpd::Request&) {
          // Replacing server_ destroys the server of the previous request, so nothing set up by
          // one request reaches the next. The returned pointer is not owned by the handler and
          // must stay valid until the answer is written.
          server_ = newEchoServer();
          return server_.get();
        },
        HTTPOptions{});
    // Port 0 lets the system pick a free port, so runs in parallel do not collide; the real
    // address is read back before the listener is moved away.
    auto l = httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_http_ = std::make_unique<httpd::Server>(
        [handler](httpd::ResponseWriter& w, httpd::Request& r) { handler.ServeHTTP(w, r); }, oneWorker());
    // Serve blocks for as long as the server runs, so it gets its own thread. The lambda is
    // mutable because a captured listener is const otherwise and could not be moved on.
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_http_->Serve(std::move(l)); });
  }
  // Close comes first because it is what ends Serve; waiting before it would hang the test. After
  // the wait no thread uses the members any more.
  ~MCPServed() {
    server_http_->Close();
    serving_.wait();
  }
  // Headers passed by a test replace the default list instead of adding to it, so a test can leave
  // out Content-Type or Accept.
  RawResponse Post(std::string_view body, std::vector<std::string> headers = {kJSONType, kAccept}) {
    auto r = httpd::testing::Do(address_, "POST", "/mcp", headers, body);
    EXPECT_TRUE(r);
    // A failed exchange is recorded by EXPECT and yields an empty response, so the test goes on to
    // its own comparisons instead of reading a missing value.
    return r ? *r : RawResponse{};
  }
  RawResponse Send(std::string_view method) {
    auto r = httpd::testing::Do(address_, method, "/mcp", {kJSONType, kAccept});
    EXPECT_TRUE(r);
    return r ? *r : RawResponse{};
  }

 private:
  std::unique_ptr<Server> server_;  // one worker: one request at a time
  std::string address_;
  std::unique_ptr<httpd::Server> server_http_;
  std::future<Status> serving_;
};

// With exceptions turned off, a body that is not JSON gives a discarded value here rather than a
// parse exception.
Json bodyJSON(const RawResponse& r) { return Json::parse(r.body, nullptr, false); }

// The kind follows from which fields are present: id and method make a call, a method without an
// id makes a notification, and an id with a result makes a response.
TEST(MCPMessages, DecodeTellsCallsNotificationsAndResponses) {
  auto call = DecodeMessage(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->IsCall());
  EXPECT_EQ(call->method, "ping");
  auto note = DecodeMessage(R"({"jsonrpc":"2.0","method":"x/y","params":{}})");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->IsNotification());
  auto resp = DecodeMessage(R"({"jsonrpc":"2.0","id":"a","result":{}})");
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->IsResponse());
  // Pairs of input and exact error text. For example, id 1.5 is a number but not an integer, and
  // an object with just an id is taken for a response that lacks its result.
  const std::pair<const char*, const char*> bad[] = {
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", "batches are not supported"},
      {"{\"id\":1,\"method\":\"ping\"}", "jsonrpc must be \"2.0\""},
      {"{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}", "id must be a string or an integer"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":[1]}", "params must be an object"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1}", "a response needs a result or an error"},
      {"{\"jsonrpc\":", "invalid JSON"},
  };
  for (const auto& [text, err] : bad) {
    auto m = DecodeMessage(text);
    // Must stop here on an unexpected success, since the error read on the next line exists only
    // when decoding failed.
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().text(), err) << text;
  }
}

TEST(MCPServer, CustomMethodsMayNotTakeProtocolNames) {
  auto s = newEchoServer();
  // "resources/list" is refused although this server does not implement it: the rule covers names
  // the protocol defines, not just those dispatch answers.
  for (const char* name : {"initialize", "ping", "tools/list", "tools/call", "notifications/initialized",
                           "resources/list"}) {
    EXPECT_FALSE(s->AddReceivingMethod(name, [](const Json&) { return Json::object(); })) << name;
  }
  // The handler returns an error on purpose, so the same method can show how Handle treats it for
  // a call and for a notification.
  EXPECT_TRUE(s->AddReceivingMethod("x/y", [](const Json&) -> std::expected<Json, RPCError> {
    return std::unexpected(RPCError{kMethodNotFound, "unknown method: x/y"});
  }));
  EXPECT_FALSE(s->AddReceivingMethod("x/y", [](const Json&) { return Json::object(); }));
  auto call = DecodeMessage(R"({"jsonrpc":"2.0","id":3,"method":"x/y"})");
  auto answer = s->Handle(*call);
  ASSERT_TRUE(answer);
  // Compares the serialized text, so the order of the keys is checked along with their values.
  EXPECT_EQ(answer->dump(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: x/y"}})");
  // Without an id the same handler still runs, but its error is dropped and there is no answer.
  EXPECT_FALSE(s->Handle(*DecodeMessage(R"({"jsonrpc":"2.0","method":"x/y"})")));
  EXPECT_FALSE(s->AddTool(Tool{"bad", "", Json{{"type", "array"}}, nullptr}, [](const ToolCall&) { return ToolResult{}; }));
}

TEST(MCPTransport, HandshakeListAndCall) {
  MCPServed s;
  RawResponse init = s.Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.headers.Get("Content-Type"), "application/json");
  // The transport keeps no sessions, so the handshake must not hand out a session id.
  EXPECT_FALSE(init.headers.Has("Mcp-Session-Id"));
  EXPECT_EQ(bodyJSON(init)["result"].dump(),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"demo","version":"1.2.3"}})");

  // A notification has no answer to carry, hence 202 with an empty body instead of 200 with JSON.
  RawResponse initialized = s.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(initialized.status, 202);
  EXPECT_EQ(initialized.body, "");

  RawResponse ping = s.Post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
                            {kJSONType, kAccept, "MCP-Protocol-Version: 2025-06-18"});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(bodyJSON(ping).dump(), R"({"jsonrpc":"2.0","id":"p","result":{}})");

  Json list = bodyJSON(s.Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_EQ(list["result"]["tools"].size(), 2u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "echo");  // the order of adding
  EXPECT_EQ(list["result"]["tools"][1]["name"], "another");
  EXPECT_EQ(list["result"]["tools"][0]["outputSchema"]["type"], "object");

  Json called = bodyJSON(s.Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"));
  // The text block holds the arguments as a JSON string, so their quotes appear escaped: {"a":1}
  // becomes "{\"a\":1}".
  EXPECT_EQ(called["result"].dump(), R"({"content":[{"type":"text","text":"{\"a\":1}"}],"structuredContent":{"raw":"{\"a\":1}"}})");
  // Leaving out the arguments reaches the handler as an empty string, not as "{}".
  Json bare = bodyJSON(s.Post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})"));
  EXPECT_EQ(bare["result"]["structuredContent"]["raw"], "");
  // The handler's own code and message must come through unchanged as a JSON-RPC error.
  Json failed = bodyJSON(s.Post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"fail":true}}})"));
  EXPECT_EQ(failed["error"].dump(), R"({"code":-32602,"message":"told to fail"})");
  // An unknown tool is a bad parameter of a known method, so the code differs from that of the
  // unknown method below.
  Json unknown = bodyJSON(s.Post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})"));
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
  Json missing = bodyJSON(s.Post(R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})"));
  EXPECT_EQ(missing["error"]["code"], kMethodNotFound);
  EXPECT_EQ(s.Post(R"({"jsonrpc":"2.0","id":8,"result":{}})").status, 202);
}

TEST(MCPTransport, Refusals) {
  MCPServed s;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Code 0 marks a request that should succeed; for it the loop checks the status alone.
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
    int code;
  };
  // Unless a row is about headers it sends good ones, so the refusal comes from the intended
  // check. The row with two Accept lines shows that they are read together and that a q parameter
  // does not hide the name.
  const Case cases[] = {
      {{"Content-Type: text/plain", kAccept}, ping, 415, kTransportError},
      {{kAccept}, ping, 415, kTransportError},
      {{"Content-Type: Application/JSON; charset=utf-8", kAccept}, ping, 200, 0},
      {{kJSONType}, ping, 406, kTransportError},
      {{kJSONType, "Accept: application/json"}, ping, 406, kTransportError},
      {{kJSONType, "Accept: */*"}, ping, 406, kTransportError},
      {{kJSONType, "Accept: text/event-stream", "Accept: application/json;q=0.9"}, ping, 200, 0},
      {{kJSONType, kAccept, "MCP-Protocol-Version: 2024-11-05"}, ping, 400, kTransportError},
      {{kJSONType, kAccept}, "{not json", 400, kParseError},
      {{kJSONType, kAccept}, "[" + ping + "]", 400, kInvalidRequest},
      {{kJSONType, kAccept}, R"({"jsonrpc":"1.0","id":9,"method":"ping"})", 400, kInvalidRequest},
  };
  for (const Case& c : cases) {
    RawResponse r = s.Post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.headers[0];
    if (c.code != 0) {
      Json j = bodyJSON(r);
      EXPECT_EQ(j["jsonrpc"], "2.0");
      EXPECT_EQ(j["error"]["code"], c.code) << r.body;
      EXPECT_TRUE(j["error"]["message"].is_string());
    }
  }
  // The message is invalid but its id is readable, so the error carries 9 rather than null and the
  // client can match it.
  EXPECT_EQ(bodyJSON(s.Post(R"({"jsonrpc":"1.0","id":9,"method":"ping"})"))["id"], 9);
  RawResponse get = s.Send("GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");
  EXPECT_EQ(s.Send("DELETE").status, 405);
}

TEST(MCPTransport, BodyLimitAndHostCheck) {
  // Owned by the test and shared by both handlers, which get a bare pointer; it is declared before
  // the HTTP server so that it outlives it.
  auto server = newEchoServer();
  // The ping body is 40 bytes and exceeds the limit of 10, giving 413. "{}" is 2 bytes, passes the
  // limit and fails later as an invalid message, giving 400.
  StreamableHTTPHandler limited([&](httpd::Request&) { return server.get(); }, bodyLimit(10));
  StreamableHTTPHandler hosts([&](httpd::Request&) { return server.get(); },
                              allowedHosts({"vesko.example"}));
  auto l = httpd::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string address = (*l)->address();
  httpd::Server http(
      [&](httpd::ResponseWriter& w, httpd::Request& r) {
        if (r.path == "/limited") {
          limited.ServeHTTP(w, r);
        } else {
          hosts.ServeHTTP(w, r);
        }
      },
      oneWorker());
  auto serving = std::async(std::launch::async, [&, l = std::move(*l)]() mutable { return http.Serve(std::move(l)); });
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto big = httpd::testing::Do(address, "POST", "/limited", {kJSONType, kAccept}, ping);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto small = httpd::testing::Do(address, "POST", "/limited", {kJSONType, kAccept}, "{}");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 400);
  auto foreign = httpd::testing::Do(address, "POST", "/hosts", {kJSONType, kAccept}, ping);  // Host: localhost
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // Ends Serve before the wait; the serving thread refers to locals of this test, so it has to
  // finish before they go away.
  http.Close();
  serving.wait();
}

}  // namespace
}  // namespace vesko::platform::mcp
