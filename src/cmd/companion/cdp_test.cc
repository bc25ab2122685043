#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "cmd/companion/fake_browser_test.h"

namespace vesko::cmd::companion {
namespace {

using testing::FakeBrowser;
using testing::RawHTTP;
using ::testing::HasSubstr;
using ::testing::StartsWith;

boost::urls::url URL(std::string_view s) { return boost::urls::url(*boost::urls::parse_uri(s)); }

TEST(CDPDiscoveryTest, FailuresOfTheDiscoveryDocument) {
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "read DevTools version: HTTP 302 Found"},
      {RawHTTP(404, "Not Found", ""), "read DevTools version: HTTP 404 Not Found"},
      {RawHTTP(200, "OK", R"({"Browser":"x"})"), "devtools version response has no browser WebSocket URL"},
      {RawHTTP(200, "OK", R"({"webSocketDebuggerUrl":""})"), "devtools version response has no browser WebSocket URL"},
      {RawHTTP(200, "OK", R"({"webSocketDebuggerUrl":"http://127.0.0.1/x"})"),
       "devtools WebSocket URL must use WS or WSS"},
      {RawHTTP(200, "OK", "not json"), "decode DevTools version: "},
  };
  for (const auto& c : cases) {
    FakeBrowser b;
    b.SetVersionResponse(c.raw);
    auto got = BrowserWebSocketURL({}, URL(b.Endpoint()), std::chrono::seconds(20));
    ASSERT_FALSE(got) << c.want;
    EXPECT_THAT(got.error().text(), StartsWith(c.want));
  }
}

TEST(CDPDiscoveryTest, TheReportedAddressIsDialledAtTheConfiguredEndpoint) {
  const struct {
    std::string reported, endpoint, want;
  } cases[] = {
      {"ws://127.0.0.1:9333/devtools/browser/x", "https://localhost:9222", "wss://localhost:9222/devtools/browser/x"},
      {"ws://127.0.0.1:1/devtools/browser/id?a=1", "http://127.0.0.2:9222/ignored", "ws://127.0.0.2:9222/devtools/browser/id?a=1"},
      {"wss://example.test/devtools/browser/id", "http://[::1]:9000", "ws://[::1]:9000/devtools/browser/id"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeWebSocketURL(c.reported, URL(c.endpoint));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  FakeBrowser b;
  auto client = CDPClient::Dial({}, URL(b.Endpoint()), std::chrono::seconds(20));
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(b.WebSocketTargets(), std::vector<std::string>{"/devtools/browser/fake-id"});
}

TEST(CDPDiscoveryTest, ARefusedHandshakeNamesItsStatus) {
  platform::wsclient::testing::Server srv([](platform::wsclient::testing::ServerConn&) {},
                                          [&](const std::string&, const std::string& target, bool upgrade)
                                              -> std::optional<std::string> {
                                            if (upgrade) return RawHTTP(403, "Forbidden", "");
                                            return RawHTTP(200, "OK", R"({"webSocketDebuggerUrl":"ws://h/x"})");
                                          });
  auto client = CDPClient::Dial({}, URL("http://127.0.0.1:" + std::to_string(srv.port())), std::chrono::seconds(20));
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().text(), StartsWith("connect to DevTools WebSocket: HTTP 403 Forbidden: websocket: dial"));
}

TEST(CDPClientTest, CommandsAreNumberedAndCarryOnlyWhatTheyHave) {
  FakeBrowser b;
  auto client = CDPClient::Dial({}, URL(b.Endpoint()), std::chrono::seconds(20));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->Call({}, "Target.getTargets", nullptr, ""));
  nlohmann::json result;
  ASSERT_TRUE((*client)->Call({}, "Page.getFrameTree", {{"x", 1}}, "S-1", &result));
  EXPECT_EQ(result["frameTree"]["frame"]["id"], "frame-S-1");
  const auto cmds = b.Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].dump(), R"({"id":1,"method":"Target.getTargets"})");
  EXPECT_EQ(cmds[1].dump(), R"({"id":2,"method":"Page.getFrameTree","params":{"x":1},"sessionId":"S-1"})");
}

TEST(CDPClientTest, ErrorsLateAnswersAndEvents) {
  FakeBrowser b;
  b.SetOverride([](const nlohmann::json& req) -> std::optional<std::string> {
    const std::string method = req.value("method", "");
    if (method == "Bad.method") {
      return nlohmann::json({{"id", req["id"]}, {"error", {{"code", -32601}, {"message", "not found"}}}}).dump();
    }
    if (method == "Slow.method") return std::string();  // answered later by the test
    return std::nullopt;
  });
  auto client = CDPClient::Dial({}, URL(b.Endpoint()), std::chrono::seconds(20));
  ASSERT_TRUE(client) << client.error().text();
  CDPClient& c = **client;

  auto bad = c.Call({}, "Bad.method", nullptr, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "devtools error -32601: not found");

  auto shortCtx = CancelSource::WithTimeout({}, std::chrono::milliseconds(200));
  auto slow = c.Call(shortCtx.token(), "Slow.method", nullptr, "");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded));
  // Its answer arrives after all and is dropped; the connection goes on.
  ASSERT_TRUE(b.SendRaw(R"({"id":2,"result":{}})"));

  ASSERT_TRUE(b.Send("Network.requestWillBeSent", nlohmann::json::object()));
  ASSERT_TRUE(b.Send("Target.targetCreated", {{"n", 1}}));
  ASSERT_TRUE(b.Send("Target.targetDestroyed", {{"n", 2}}));
  ASSERT_TRUE(b.Send("Page.loadEventFired", {{"n", 3}}, "S-1"));
  // Answered after the events on the same connection: they are all in.
  ASSERT_TRUE(c.Call({}, "Ping.me", nullptr, ""));
  std::vector<std::string> got;
  while (auto e = c.events().TryPop()) got.push_back(e->method + ":" + e->params.dump() + ":" + e->sessionId);
  EXPECT_EQ(got, (std::vector<std::string>{"Target.targetCreated:{\"n\":1}:", "Target.targetDestroyed:{\"n\":2}:",
                                           "Page.loadEventFired:{\"n\":3}:S-1"}));
  EXPECT_FALSE(c.Done().Done());
}

TEST(CDPClientTest, AfterThePeerClosesEveryCallGetsTheFirstReadFailure) {
  FakeBrowser b;
  b.SetOverride([](const nlohmann::json& req) -> std::optional<std::string> {
    if (req.value("method", "") == "Slow.method") return std::string();
    return std::nullopt;
  });
  auto client = CDPClient::Dial({}, URL(b.Endpoint()), std::chrono::seconds(20));
  ASSERT_TRUE(client) << client.error().text();
  CDPClient& c = **client;
  std::optional<Status> waiting;
  std::thread caller([&] { waiting = c.Call({}, "Slow.method", nullptr, ""); });
  ASSERT_TRUE(vesko::testing::Eventually([&] { return !b.Commands().empty(); }));
  b.Drop();
  caller.join();
  ASSERT_TRUE(waiting.has_value());
  ASSERT_FALSE(*waiting);
  EXPECT_THAT(waiting->error().text(), StartsWith("read DevTools message: "));
  auto later = c.Call({}, "Target.getTargets", nullptr, "");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), waiting->error().text());
  c.Close();
  EXPECT_EQ(c.ConnectionError().text(), waiting->error().text());
}

TEST(CDPClientTest, AMalformedMessageEndsTheConnection) {
  const char* bad[] = {"not json", R"({"id":"seven"})", R"([1,2])"};
  for (const char* text : bad) {
    FakeBrowser b;
    auto client = CDPClient::Dial({}, URL(b.Endpoint()), std::chrono::seconds(20));
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_TRUE(vesko::testing::Eventually([&] { return b.SendRaw(text); }));
    ASSERT_TRUE((*client)->Done().WaitFor(vesko::testing::kEventTimeout)) << text;
    EXPECT_THAT((*client)->ConnectionError().text(), StartsWith("decode DevTools message: ")) << text;
  }
}

TEST(CDPClientTest, CloseEndsWithItsOwnCause) {
  FakeBrowser b;
  auto client = CDPClient::Dial({}, URL(b.Endpoint()), std::chrono::seconds(20));
  ASSERT_TRUE(client);
  (*client)->Close();
  EXPECT_TRUE((*client)->Done().Done());
  EXPECT_EQ((*client)->ConnectionError().text(), "devtools connection closed");
  auto call = (*client)->Call({}, "Target.getTargets", nullptr, "");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(), "devtools connection closed");
}

TEST(CDPEventQueueTest, EventsComeOutInArrivalOrder) {
  EventQueue q;
  int notified = 0;
  q.SetNotify([&] { ++notified; });
  for (int i = 1; i <= 3; ++i) {
    RPCMessage m;
    m.method = "Target.targetCreated";
    m.id = 0;
    m.sessionId = std::to_string(i);
    q.Push(std::move(m));
  }
  EXPECT_EQ(notified, 3);
  for (const char* want : {"1", "2", "3"}) {
    auto m = q.TryPop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sessionId, want);
  }
  EXPECT_FALSE(q.TryPop());
}

TEST(CDPEventQueueTest, OnlyTheTenHandledEventsAreKept) {
  for (const char* m : {"Page.frameNavigated", "Page.lifecycleEvent", "Page.loadEventFired",
                        "Page.navigatedWithinDocument", "Runtime.bindingCalled", "Target.targetCreated",
                        "Target.targetInfoChanged", "Target.targetCrashed", "Target.targetDestroyed",
                        "Target.detachedFromTarget"}) {
    EXPECT_TRUE(IsMonitoredEvent(m)) << m;
  }
  for (const char* m : {"Network.requestWillBeSent", "Runtime.consoleAPICalled", "Target.attachedToTarget", ""}) {
    EXPECT_FALSE(IsMonitoredEvent(m)) << m;
  }
}

}  // namespace
}  // namespace vesko::cmd::companion
