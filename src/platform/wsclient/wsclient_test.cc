/*
 * Runs the WebSocket client against a server inside the test process: echoing, socket options, the
 * read limit, the ways a connection ends, failed dials and a declined upgrade. The lambda handed
 * to the server plays the peer, and the test body drives the client. Where a test starts reading,
 * the callbacks of an Inbox store what arrives and wake the test body, which waits on the same
 * condition variable. Messages are therefore checked after a successful wait.
 */
#include "platform/wsclient/wsclient.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/testing/socket.h"
#include "platform/wsclient/testing/server.h"

namespace vesko::platform::wsclient {
namespace {

using testing::Server;
using testing::ServerConn;

// Collects what the reading thread delivers.
struct Inbox {
  // Guards messages and closed, which the callbacks write while the test body waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::optional<std::string> closed;

  // The callback holds a pointer to this Inbox, so the Inbox has to live for as long as messages
  // can arrive.
  Conn::OnMessage OnMessage() {
    return [this](std::string m) {
      std::lock_guard l(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  Conn::OnClose OnClose() {
    return [this](const Error& e) {
      std::lock_guard l(mu);
      closed = e.text();
      cv.notify_all();
    };
  }
  bool WaitMessages(std::size_t n) {
    std::unique_lock l(mu);
    // The condition is tested before the first sleep, so messages that came earlier count. After
    // 30 seconds without enough of them the result is false and the test fails instead of hanging.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return messages.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return closed.has_value(); });
  }
};

TEST(WSClientTest, EchoTargetAndClose) {
  std::string target;
  Server srv([&](ServerConn& c) {
    // Set before the first Read, so the target is known by the time an echo has come back.
    target = c.target();
    while (auto m = c.Read()) c.Write("echo " + *m);
  });
  auto conn = Conn::Dial({}, srv.URL("/session?x=1"));
  ASSERT_TRUE(conn) << conn.error().text();
  Inbox in;
  (*conn)->Start(in.OnMessage(), in.OnClose());
  ASSERT_TRUE((*conn)->Write("one"));
  // Sent as one frame, a payload above 65535 bytes needs the 64-bit length field. The echo adds
  // the 5 bytes of "echo ", giving 100005.
  ASSERT_TRUE((*conn)->Write(std::string(100000, 'x')));
  ASSERT_TRUE(in.WaitMessages(2));
  EXPECT_EQ(in.messages[0], "echo one");
  EXPECT_EQ(in.messages[1].size(), 100005u);
  EXPECT_TRUE((*conn)->Close());
  ASSERT_TRUE(in.WaitClosed());
  EXPECT_EQ(target, "/session?x=1");
  auto again = (*conn)->Write("late");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "websocket: connection closed");
}

// A message goes out in more than one write; none may wait for the
// server's delayed acknowledgement of the one before.
TEST(WSClientTest, SendsSmallWritesAtOnce) {
  Server srv([](ServerConn& c) {
    while (auto m = c.Read()) c.Write(*m);
  });
  auto conn = Conn::Dial({}, srv.URL("/"));
  ASSERT_TRUE(conn) << conn.error().text();
  int dialed = 0;
  for (const auto& c : vesko::testing::OwnTCPConnections()) {
    // The server's accepted socket is in this process too, but its peer port is the client's.
    // Matching on the server's port leaves the dialing end, hence exactly one.
    if (c.peer_port != srv.port()) continue;
    ++dialed;
    EXPECT_TRUE(c.no_delay);
  }
  EXPECT_EQ(dialed, 1);
  EXPECT_TRUE((*conn)->Close());
}

TEST(WSClientTest, PeerEndsAndLimit) {
  Server srv([](ServerConn& c) {
    auto m = c.Read();
    if (m && *m == "abort") {
      c.Abort();
    } else if (m && *m == "big") {
      c.Write(std::string(2048, 'b'));
      // Keeps the handler in place after the 2048 bytes, so that the client's limit of 1024 ends
      // the connection and not the handler's return.
      c.Read();
    } else {
      c.Close();
    }
  });
  for (const char* what : {"abort", "big", "close"}) {
    auto conn = Conn::Dial({}, srv.URL("/"));
    ASSERT_TRUE(conn) << conn.error().text();
    (*conn)->SetReadLimit(1024);
    Inbox in;
    (*conn)->Start(in.OnMessage(), in.OnClose());
    ASSERT_TRUE((*conn)->Write(what));
    ASSERT_TRUE(in.WaitClosed()) << what;
    // The oversized message is not delivered in part either; it shows up as the reason for
    // closing.
    EXPECT_TRUE(in.messages.empty()) << what;
    EXPECT_FALSE(in.closed->empty()) << what;
    if (std::string_view(what) == "close") {
      EXPECT_EQ(*in.closed, "websocket: closed by peer (code 1000)");
    }
    (*conn)->Close();
  }
}

TEST(WSClientTest, DialErrors) {
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"http://127.0.0.1:1/", R"(websocket: unsupported scheme "http")"},
      {"not a url", R"(websocket: invalid URL "not a url": )"},
      {"ws://127.0.0.1:1/", "websocket: dial 127.0.0.1:1: connect: "},
  };
  for (const Case& c : cases) {
    auto conn = Conn::Dial({}, c.url);
    ASSERT_FALSE(conn) << c.url;
    // A prefix is compared because the rest is the wording of the URL parser or the system.
    EXPECT_TRUE(conn.error().text().starts_with(c.prefix)) << conn.error().text();
  }
  CancelSource src;
  src.Cancel();
  Server srv([](ServerConn&) {});
  auto conn = Conn::Dial(src.token(), srv.URL("/"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "websocket: dial 127.0.0.1:" + std::to_string(srv.port()) + ": context canceled");
}

TEST(WSClientTest, CloseReturnsWhenThePeerKeepsTheConnectionOpen) {
  // Declared before the server, so they outlive the handler that refers to them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Server srv([&](ServerConn& c) {
    while (c.Read()) {
    }
    // The close handshake is answered; the TCP connection stays open.
    std::unique_lock l(mu);
    // The wait of 60 seconds outlasts the 30 allowed below, so a Close that waited for the peer to
    // hang up would fail the check.
    cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
  });
  auto conn = Conn::Dial({}, srv.URL("/"));
  ASSERT_TRUE(conn) << conn.error().text();
  Inbox in;
  (*conn)->Start(in.OnMessage(), in.OnClose());
  ASSERT_TRUE((*conn)->Write("x"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*conn)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(WSClientTest, DeclinedUpgradeKeepsItsStatusLine) {
  Server srv([](ServerConn&) {},
             [](const std::string&, const std::string&, bool upgrade) -> std::optional<std::string> {
               if (!upgrade) return std::nullopt;
               return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
             });
  auto conn = Conn::Dial({}, srv.URL("/x"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(),
            "websocket: dial 127.0.0.1:" + std::to_string(srv.port()) + ": handshake: the server answered 403 Forbidden");
  EXPECT_EQ(RefusedStatus(conn.error()), 403);
  EXPECT_EQ(RefusedStatusLine(conn.error()), "403 Forbidden");
  // Codes written without a reason still read.
  EXPECT_EQ(RefusedStatus(Error("x", std::string(kRefusedCodePrefix) + "401")), 401);
  // Without a reason the code alone is the status line, and an error that carries no such code
  // gives an empty one.
  EXPECT_EQ(RefusedStatusLine(Error("x", std::string(kRefusedCodePrefix) + "401")), "401");
  EXPECT_EQ(RefusedStatusLine(Error("x")), "");
}

}  // namespace
}  // namespace vesko::platform::wsclient
