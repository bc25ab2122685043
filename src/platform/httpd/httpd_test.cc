#include "base/testing/eventually.h"
#include "platform/httpd/httpd.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/socket.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::platform::httpd {
namespace {

using testing::RawConn;

// A server on an ephemeral port of 127.0.0.1, served by a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler h, Options o = {}, std::string network = "tcp", std::string address = "127.0.0.1:0") {
    auto l = Listener::Listen(network, address);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    address_ = (*l)->address();
    server_ = std::make_unique<Server>(std::move(h), std::move(o));
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  ~TestServer() {
    server_->Close();
    if (serving_.valid()) serving_.wait();
  }
  const std::string& address() const { return address_; }
  Server& server() { return *server_; }
  std::future<Status>& serving() { return serving_; }

 private:
  std::string address_;
  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
};

std::string readAll(Body& body) {
  std::string out;
  char buf[7];  // small on purpose: several reads per body
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(HttpdServer, AnswersAndKeepsTheConnectionAlive) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Path", r.path);
    w.Header().Set("X-Query", r.raw_query);
    (void)w.Write("hello " + r.method);
  });
  auto c = RawConn::Dial(srv.address());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send("GET /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello GET");
  EXPECT_EQ(r->headers.Get("x-path"), "/a b/c");
  EXPECT_EQ(r->headers.Get("X-Query"), "x=1&y=%20");
  EXPECT_EQ(r->headers.Get("Content-Length"), "9");
  EXPECT_FALSE(r->headers.Get("Date").empty());
  // The same connection serves a HEAD: the length, no body.
  ASSERT_TRUE(c->Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c->Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Content-Length"), "10");
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello GET");
  EXPECT_TRUE(c->PeerClosed());
}

// A body handed over whole is sent as it is, and one handed over after
// other writes is appended to them; HEAD still gets only the length.
TEST(HttpdServer, OwnedWritesAreTheBody) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/after") (void)w.Write("head ");
    (void)w.WriteOwned(std::string(3000, 'x') + r.method);
  });
  auto c = RawConn::Dial(srv.address());
  ASSERT_TRUE(c) << c.error().text();
  const struct {
    std::string request;
    bool head;
    std::string length;
    std::string body;
  } cases[] = {
      {"GET /whole HTTP/1.1\r\nHost: x\r\n\r\n", false, "3003", std::string(3000, 'x') + "GET"},
      {"GET /after HTTP/1.1\r\nHost: x\r\n\r\n", false, "3008", "head " + std::string(3000, 'x') + "GET"},
      {"HEAD /whole HTTP/1.1\r\nHost: x\r\n\r\n", true, "3004", ""},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->Send(tc.request));
    auto r = c->Read(tc.head);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200) << tc.request;
    EXPECT_EQ(r->headers.Get("Content-Length"), tc.length) << tc.request;
    EXPECT_EQ(r->body, tc.body) << tc.request;
  }
}

// A reply written in pieces must not wait 40 ms for the client's delayed
// acknowledgement of the first: the server's side of a TCP connection
// sends small writes at once.
TEST(HttpdServer, AcceptedConnectionsSendSmallWritesAtOnce) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  auto c = RawConn::Dial(srv.address());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r) << r.error().text();
  const int port = std::stoi(srv.address().substr(srv.address().rfind(':') + 1));
  int served = 0;
  for (const auto& conn : vesko::testing::OwnTCPConnections()) {
    if (conn.local_port != port) continue;
    ++served;
    EXPECT_TRUE(conn.no_delay);
  }
  EXPECT_EQ(served, 1);
}

TEST(HttpdServer, MalformedRequestsGet400) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("no"); });
  for (std::string_view bad : {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "NONSENSE\r\n\r\n"}) {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(bad));
    auto r = c->Read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST(HttpdServer, AnAbsoluteTargetNamesTheHost) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Host", r.headers.Get("Host"));
    w.Header().Set("X-Hosts", std::to_string(r.headers.Values("Host").size()));
    w.Header().Set("X-Path", r.path);
    w.Header().Set("X-Query", r.raw_query);
  });
  struct Case {
    std::string_view target, host, path, query;
  } const cases[] = {
      {"http://evil.example/search?q=x", "evil.example", "/search", "q=x"},
      {"HTTPS://Evil.Example:8443", "Evil.Example:8443", "/", ""},
      {"http://[::1]:4433?a=1", "[::1]:4433", "/", "a=1"},
      {"/plain", "127.0.0.1", "/plain", ""},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial(srv.address());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = conn->Read();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->headers.Get("X-Host"), c.host) << c.target;
    EXPECT_EQ(r->headers.Get("X-Hosts"), "1") << c.target;
    EXPECT_EQ(r->headers.Get("X-Path"), c.path) << c.target;
    EXPECT_EQ(r->headers.Get("X-Query"), c.query) << c.target;
  }
  // No host, or a host with user information, names nothing.
  for (std::string_view bad : {"http:///search", "http://user@evil.example/"}) {
    auto conn = RawConn::Dial(srv.address());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("GET " + std::string(bad) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = conn->Read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST(HttpdServer, BodyIsReadOnlyWhenTheHandlerAsks) {
  // The handler refuses bodies over 10 bytes by their declared length and
  // reads the others.
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.content_length && *r.content_length > 10) {
      w.WriteHeader(413);
      return;
    }
    (void)w.Write("got " + readAll(*r.body));
  });
  {
    // Refused before any body byte: no 100 Continue, the final answer, and
    // the connection ends.
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c->PeerClosed());
  }
  {
    // Accepted: 100 Continue comes when the handler reads.
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 100);
    ASSERT_TRUE(c->Send("abcde"));
    r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got abcde");
  }
  {
    // A chunked body has no declared length and is read in pieces.
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got abcdefg");
  }
}

TEST(HttpdServer, UnixSocket) {
  const std::string path = (std::filesystem::temp_directory_path() / ("httpd-test-" + std::to_string(::getpid()) + ".sock")).string();
  {
    TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write("unix " + r.remote_address); }, {}, "unix", path);
    EXPECT_EQ(srv.address(), path);
    auto r = testing::DoUnix(path, "GET", "/");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "unix ");
  }
  // Closing removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HttpdServer, ListenErrors) {
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto again = Listener::Listen("tcp", (*l)->address());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("address already in use"), std::string::npos) << again.error().text();
  EXPECT_FALSE(Listener::Listen("tcp", "no-port"));
}

TEST(HttpdServer, SilentPartialHeaderTimesOut) {
  Options o;
  o.read_header_timeout = std::chrono::milliseconds(200);
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, o);
  auto c = RawConn::Dial(srv.address());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(c->PeerClosed(std::chrono::seconds(10)));
}

TEST(HttpdServer, ShutdownFinishesRequestsAndClosesIdleConnections) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  TestServer srv([&, released](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    (void)w.Write("done " + r.path);
  });
  auto idle = RawConn::Dial(srv.address());
  ASSERT_TRUE(idle);
  auto slow = RawConn::Dial(srv.address());
  ASSERT_TRUE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return srv.server().Shutdown(std::chrono::seconds(20)); });
  EXPECT_TRUE(idle->PeerClosed());
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  auto r = slow->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  auto served = srv.serving().get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
}

TEST(HttpdServer, ShutdownDeadline) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  TestServer srv([&, released](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    (void)w.Write("late");
  });
  auto c = RawConn::Dial(srv.address());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  auto st = srv.server().Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  release.set_value();
}

// One masked client text frame.
std::string clientFrame(std::string_view text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | text.size()));  // short messages only
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return f;
}

TEST(HttpdServer, WebSocketTakeover) {
  std::promise<std::optional<Error>> closed;
  std::shared_ptr<WebSocket> kept;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("X-Extra", "1");
    auto ws = w.TakeOverWebSocket();
    if (!ws) {
      w.WriteHeader(400);
      (void)w.Write(ws.error().text());
      return;
    }
    kept = *ws;
    WebSocket* raw = ws->get();
    (*ws)->Start([raw](std::string msg) { (void)raw->Send("echo " + msg); },
                 [&](std::optional<Error> err) { closed.set_value(err); });
  });
  // A plain request to the same handler is refused.
  auto plain = testing::Do(srv.address(), "GET", "/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);

  auto c = RawConn::Dial(srv.address());
  ASSERT_TRUE(c->Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  auto r = c->Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_EQ(r->headers.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r->headers.Get("X-Extra"), "1");
  ASSERT_TRUE(c->Send(clientFrame("hi")));
  // The server's frame: 0x81, the length, the payload.
  auto head = c->ReadBytes(2);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*head)[0]), 0x81);
  auto payload = c->ReadBytes(static_cast<unsigned char>((*head)[1]));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "echo hi");
  // The peer going away ends the socket and reports once.
  c->CloseWrite();
  auto closed_future = closed.get_future();
  ASSERT_EQ(closed_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  kept->Close();
  kept.reset();
}

// A handler busy with a message learns that the peer has left (it closed
// its side, or sent its close frame) from Gone, without waiting to read;
// what it sends afterwards reports done though it is never written.
TEST(HttpdServer, AWebSocketPeerLeavingWhileAMessageIsHandledEndsGone) {
  for (bool close_frame : {false, true}) {
    std::promise<bool> gone;
    std::promise<void> sent;
    std::shared_ptr<WebSocket> kept;
    TestServer srv([&](ResponseWriter& w, Request&) {
      auto ws = w.TakeOverWebSocket();
      if (!ws) return;
      kept = *ws;
      WebSocket* raw = ws->get();
      (*ws)->Start(
          [&, raw](std::string) {
            gone.set_value(raw->Gone().WaitFor(std::chrono::seconds(60)));
            (void)raw->Send("late", [&] { sent.set_value(); });
          },
          [](std::optional<Error>) {});
    });
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c->Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto r = c->Read(true);
    ASSERT_TRUE(r && r->status == 101);
    ASSERT_TRUE(c->Send(clientFrame("work")));
    if (close_frame) {
      ASSERT_TRUE(c->Send(testing::WebSocketClientFrame(std::string("\x03\xe9", 2), 8)));
    } else {
      c->CloseWrite();
    }
    auto left = gone.get_future();
    ASSERT_EQ(left.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(left.get()) << close_frame;
    EXPECT_EQ(sent.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << close_frame;
    kept->Close();
    kept.reset();
  }
}

// The response's waiters hear of its end once it is written, and a reader
// that never takes it holds them until the connection ends.
TEST(HttpdServer, AfterWriteRunsWhenTheResponseIsDone) {
  std::atomic<int> done{0};
  Options o;
  o.write_timeout = std::chrono::milliseconds(300);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        w.AfterWrite([&] { ++done; });
        (void)w.Write(r.path == "/big" ? std::string(16 << 20, 'b') : std::string("small"));
      },
      o);
  auto small = testing::Do(srv.address(), "GET", "/small");
  ASSERT_TRUE(small && small->status == 200);
  vesko::testing::Eventually([&] { return done >= 1; });
  EXPECT_EQ(done, 1);
  auto stuck = RawConn::Dial(srv.address(), 4096);
  ASSERT_TRUE(stuck->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Ends with the write time-out, never by being written.
  vesko::testing::Eventually([&] { return done >= 2; });
  EXPECT_EQ(done, 2);
}

// An application session that holds its WebSocket, held in turn by the
// socket's callbacks, is let go when the server stops before the socket
// ends (its close callback then never runs): nothing is left behind.
TEST(HttpdServer, StoppingLetsGoOfOpenWebSocketSessions) {
  struct Session {
    std::shared_ptr<WebSocket> ws;
  };
  std::weak_ptr<Session> watched;
  std::promise<void> started;
  std::optional<RawConn> client;
  {
    auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request&) {
      auto ws = w.TakeOverWebSocket();
      if (!ws) return;
      auto session = std::make_shared<Session>();
      session->ws = *ws;
      watched = session;
      (*ws)->Start([session](std::string) {}, [session](std::optional<Error>) { session->ws.reset(); });
      started.set_value();
    });
    auto conn = RawConn::Dial(srv->address());
    ASSERT_TRUE(conn);
    client.emplace(std::move(*conn));
    ASSERT_TRUE(client->Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto r = client->Read(true);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 101);
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The server goes while the client still holds the connection open.
    srv.reset();
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vesko::platform::httpd

namespace vesko::platform::httpd {
namespace {

// A client that goes away while its request is handled cancels the
// request's context; one that waits for the answer (or sends its next
// request early) does not.
TEST(HttpdServer, ClientClosingCancelsTheRequestContext) {
  std::promise<void> entered;
  std::atomic<int> outcome{0};  // 1: cancelled, 2: released
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  TestServer srv([&, released](ResponseWriter& w, Request& r) {
    if (r.path == "/quick") {
      (void)w.Write(r.request_context.Done() ? "done" : "live");
      return;
    }
    entered.set_value();
    CancelRegistration wake = r.request_context.OnCancel([&] { release.set_value(); });
    released.wait();
    outcome = r.request_context.Done() ? 1 : 2;
    finished.set_value();
    (void)w.Write("late");
  });
  // The peer goes away mid-request.
  {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    entered.get_future().wait();
  }
  finished.get_future().wait();
  EXPECT_EQ(outcome, 1);

  // A pipelined second request leaves the first one's context alone, and
  // both are answered.
  auto c = RawConn::Dial(srv.address());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "live");
  }
}

}  // namespace
}  // namespace vesko::platform::httpd

namespace vesko::platform::httpd {
namespace {

// Polls `done` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Handlers that block (on a lock, a long search) each hold their own task:
// more of them than resting workers still leave the server answering.
TEST(HttpdServer, BlockedHandlersLeaveOthersAnswering) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  Options o;
  o.workers = 2;
  TestServer srv(
      [&, released](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          ++entered;
          released.wait();
        }
        (void)w.Write("ok");
      },
      o);
  std::vector<RawConn> blocked;
  for (int i = 0; i < 40; ++i) {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    blocked.push_back(std::move(*c));
  }
  EXPECT_TRUE(eventually([&] { return entered.load() == 40; })) << entered.load() << " of 40 handlers started";
  auto r = testing::Do(srv.address(), "GET", "/free");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  release.set_value();
  for (auto& c : blocked) {
    auto br = c.Read();
    ASSERT_TRUE(br);
    EXPECT_EQ(br->body, "ok");
  }
}

// Small bodies arrive before the handler runs, so a peer that sends its
// body a byte at a time costs no handler at all; a body that ends early
// or too late is never handed on.
TEST(HttpdServer, SmallBodiesAreReadBeforeTheHandler) {
  std::atomic<int> entered{0};
  Options o;
  o.read_timeout = std::chrono::milliseconds(300);
  o.buffered_body_bytes = 1 << 20;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++entered;
        (void)w.Write(r.path + " " + readAll(*r.body));
      },
      o);
  auto slow = RawConn::Dial(srv.address());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"));
  // Answered while the slow body is incomplete: the counter holds the
  // quick request only.
  auto quick = testing::Do(srv.address(), "POST", "/quick", {}, "xyz");
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(quick->body, "/quick xyz");
  EXPECT_EQ(entered.load(), 1);
  // The rest never comes: the read time-out ends the connection without
  // an answer.
  EXPECT_TRUE(slow->PeerClosed(std::chrono::seconds(30)));
  EXPECT_EQ(entered.load(), 1);

  // A chunked body in pieces, and one larger than the buffer: the handler
  // reads the rest itself.
  Options small;
  small.buffered_body_bytes = 4;
  TestServer srv2([](ResponseWriter& w, Request& r) { (void)w.Write(readAll(*r.body)); }, small);
  auto c = RawConn::Dial(srv2.address());
  ASSERT_TRUE(c->Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"));
  ASSERT_TRUE(c->Send("4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdefg");
  auto big = testing::Do(srv2.address(), "POST", "/x", {}, "0123456789");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, "0123456789");
}

// Peers that send bodies slowly and WebSocket peers that never read hold
// nothing the next request needs.
TEST(HttpdServer, SlowPeersDoNotStarveOtherRequests) {
  constexpr int kSlow = 24;
  constexpr int kStalled = 24;
  const std::string big(1 << 20, 'x');
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocket>> sockets;
  std::atomic<int> answered{0};
  std::atomic<int> reached_slow{0};
  Options buffered;
  buffered.buffered_body_bytes = 1 << 20;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/ws") {
      auto ws = w.TakeOverWebSocket();
      if (!ws) return;
      WebSocket* raw = ws->get();
      {
        std::lock_guard lock(mu);
        sockets.push_back(*ws);
      }
      auto first = std::make_shared<std::atomic<bool>>(true);
      (*ws)->Start(
          [&, raw, first](std::string) {
            if (first->exchange(false)) ++answered;
            (void)raw->Send(big);
          },
          [](std::optional<Error>) {});
      return;
    }
    if (r.path == "/slow") ++reached_slow;
    (void)w.Write("ok " + readAll(*r.body));
  }, buffered);
  std::vector<RawConn> peers;
  for (int i = 0; i < kSlow; ++i) {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\na"));
    peers.push_back(std::move(*c));
  }
  for (int i = 0; i < kStalled; ++i) {
    auto c = RawConn::Dial(srv.address(), 4096);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(testing::WebSocketUpgradeRequest("/ws")));
    auto up = c->Read(true);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 101);
    for (int m = 0; m < 16; ++m) ASSERT_TRUE(c->Send(testing::WebSocketClientFrame("q")));
    peers.push_back(std::move(*c));
  }
  EXPECT_TRUE(eventually([&] { return answered.load() == kStalled; }))
      << answered.load() << " of " << kStalled << " sockets got an answer";
  for (int i = 0; i < 3; ++i) {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->Read(false, std::chrono::seconds(30));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "ok ");
  }
  EXPECT_EQ(reached_slow.load(), 0);
  std::lock_guard lock(mu);
  for (auto& ws : sockets) ws->Close();
  sockets.clear();  // the sockets must not outlive their server
}

// A WebSocket peer that stops reading loses the connection once a message
// has waited for the write time-out; a response is cut off the same way.
TEST(HttpdServer, StalledWritesTimeOut) {
  Options o;
  o.write_timeout = std::chrono::milliseconds(300);
  const std::string big(8 << 20, 'x');
  std::promise<std::optional<Error>> closed;
  std::shared_ptr<WebSocket> kept;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/ws") {
          (void)w.Write(big);
          return;
        }
        auto ws = w.TakeOverWebSocket();
        ASSERT_TRUE(ws);
        kept = *ws;
        WebSocket* raw = ws->get();
        (*ws)->Start([&, raw](std::string) { (void)raw->Send(big); },
                     [&](std::optional<Error> err) { closed.set_value(err); });
      },
      o);
  auto c = RawConn::Dial(srv.address(), 4096);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(testing::WebSocketUpgradeRequest("/ws")));
  auto up = c->Read(true);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 101);
  ASSERT_TRUE(c->Send(testing::WebSocketClientFrame("q")));
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::optional<Error> err = f.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrWebSocketWrite)) << err->text();
  // A later Send fails at once.
  EXPECT_FALSE(kept->Send("late"));
  kept.reset();

  auto h = RawConn::Dial(srv.address(), 4096);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The stalled response ends its connection, so nothing is left to wait for.
  EXPECT_TRUE(srv.server().Shutdown(std::chrono::seconds(60)));
}

// A peer that sends a close frame and drops the connection at once (a
// browser leaving the page) ends the socket without a failure, whether it
// closes or resets.
TEST(HttpdServer, WebSocketPeerLeavingIsNoFailure) {
  for (const bool reset : {false, true}) {
    std::promise<std::optional<Error>> closed;
    std::shared_ptr<WebSocket> kept;
    TestServer srv([&](ResponseWriter& w, Request&) {
      auto ws = w.TakeOverWebSocket();
      ASSERT_TRUE(ws);
      kept = *ws;
      (*ws)->Start([](std::string) {}, [&](std::optional<Error> err) { closed.set_value(err); });
    });
    {
      auto c = RawConn::Dial(srv.address());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Send(testing::WebSocketUpgradeRequest("/ws")));
      auto r = c->Read(true);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 101);
      ASSERT_TRUE(c->Send(testing::WebSocketClientFrame(std::string("\x03\xe9", 2), 8)));  // 1001
      if (reset) c->Reset();
    }
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "reset " << reset;
    const std::optional<Error> err = f.get();
    EXPECT_FALSE(err.has_value()) << "reset " << reset << ": " << err->text();
    kept.reset();
  }
}


// A request whose header (request line, fields and the blank line) is
// exactly `total` bytes: one field "X-Big" when `fields` is 1, else
// `fields` fields of even size, padded in the last one.
std::string requestWithHeaderOf(std::size_t total, std::size_t fields, bool long_name = false) {
  std::string out = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::size_t end = 2;  // the blank line
  if (long_name) {
    // One field whose name takes all the room: "Xxxx…x: v\r\n".
    const std::size_t name = total - out.size() - end - 5;
    out += std::string(name, 'X') + ": v\r\n\r\n";
    return out;
  }
  std::size_t room = total - out.size() - end;
  for (std::size_t i = 0; i < fields; ++i) {
    const std::string name = "X-F" + std::to_string(i) + ": ";
    const std::size_t line = i + 1 == fields ? room : room / (fields - i);
    out += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    room -= line;
  }
  return out + "\r\n";
}

TEST(HttpdServer, HeaderFieldsAroundEveryLimit) {
  std::atomic<int> faults{0};
  Options plain;
  plain.on_fault = [&](std::string_view) { ++faults; };
  Options small = plain;
  small.max_header_bytes = 1024;
  Options no_budget = plain;
  no_budget.max_header_bytes_total = 0;
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.headers.fields().size())); }, plain);
  TestServer srv_small([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, small);
  TestServer srv_full([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, no_budget);
  struct Case {
    std::string name;
    TestServer* server;
    std::size_t total;
    std::size_t fields;
    bool long_name;
    int status;
  };
  const std::size_t limit = kMaxHeaderBytes;
  const std::vector<Case> cases = {
      {"one field at the limit", &srv, limit, 1, false, 200},
      {"one field past the limit", &srv, limit + 1, 1, false, 431},
      {"one field far past the limit", &srv, 200'000, 1, false, 431},
      {"a long name at the limit", &srv, limit, 1, true, 200},
      {"a long name past the limit", &srv, limit + 1, 1, true, 431},
      {"many fields at the limit", &srv, limit, 1000, false, 200},
      {"many fields past the limit", &srv, limit + 1, 1000, false, 431},
      {"at the allowance", &srv, kHeaderAllowance, 1, false, 200},
      {"past the allowance", &srv, kHeaderAllowance + 1, 8, false, 200},
      {"a small limit met", &srv_small, 1024, 1, false, 200},
      {"a small limit passed", &srv_small, 1025, 1, false, 431},
      {"many fields past a small limit", &srv_small, 1025, 20, false, 431},
      {"the allowance without a budget", &srv_full, kHeaderAllowance, 1, false, 200},
      {"past the allowance without a budget", &srv_full, kHeaderAllowance + 1, 1, false, 503},
      {"many fields past the allowance without a budget", &srv_full, 3 * kHeaderAllowance, 100, false, 503},
  };
  for (const Case& c : cases) {
    const std::string req = requestWithHeaderOf(c.total, c.fields, c.long_name);
    ASSERT_EQ(req.size(), c.total) << c.name;
    auto conn = RawConn::Dial(c.server->address());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->Send(req)) << c.name;
    auto r = conn->Read();
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200 && c.server == &srv) {
      EXPECT_EQ(r->body, std::to_string(c.fields + 1)) << c.name;
    }
    if (c.status == 503) {
      EXPECT_EQ(r->headers.Get("Retry-After"), "1") << c.name;
    }
    if (c.status != 200) {
      EXPECT_TRUE(conn->PeerClosed()) << c.name << ": a refused header ends its connection";
    }
    // Whatever the header, the server answers the next client.
    auto next = testing::Do(c.server->address(), "GET", "/");
    ASSERT_TRUE(next) << c.name << ": " << next.error().text();
    EXPECT_EQ(next->status, 200) << c.name;
  }
  // The sizes that once ended the process: a value just past what one
  // field of the transport may hold, and a 64 KB name.
  for (const std::string& field : {"X-Big: " + std::string(65'534, 'a'), std::string(65'536, 'N') + ": v",
                                   "Cookie: " + std::string(65'534, 'c')}) {
    auto r = testing::Do(srv.address(), "GET", "/", {field});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 431);
  }
  EXPECT_EQ(faults.load(), 0) << "a header refused is the caller's fault, not the server's";
}

TEST(HttpdServer, NoExceptionEndsTheProcess) {
  std::atomic<int> faults{0};
  Options o;
  o.on_fault = [&](std::string_view) { ++faults; };
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/throw") throw std::runtime_error("broken");
        if (r.path == "/big-header") w.Header().Set("X-Big", std::string(70'000, 'a'));
        (void)w.Write("ok");
      },
      o);
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {{"/throw", 500}, {"/big-header", 500}, {"/", 200}};
  int expected_faults = 0;
  for (const Case& c : cases) {
    auto r = testing::Do(srv.address(), "GET", c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.status == 500) ++expected_faults;
    EXPECT_EQ(faults.load(), expected_faults) << c.target << ": each fault is told once";
  }
}

TEST(HttpdServer, ConnectionCapsCloseTheLongestWaitingFirst) {
  Options o;
  o.max_connections = 3;
  o.max_connections_per_address = 100;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          released.wait();
        }
        (void)w.Write("ok");
      },
      o);
  // However the test ends, the held handlers return.
  std::shared_ptr<void> let_go(nullptr, [&](void*) { release.set_value(); });
  // Three idle connections fill the cap; a fourth is served and the
  // oldest idle one is closed to make room. A client has its answer before
  // the server has put the connection back to waiting for the next request,
  // so each is dialled only once the one before waits again: on a busy
  // machine the first could otherwise still count as busy, and the newcomer
  // would close the second.
  std::vector<RawConn> idle;
  for (int i = 0; i < 3; ++i) {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->Read());
    idle.push_back(std::move(*c));
    ASSERT_TRUE(vesko::testing::Eventually([&] {
      return srv.server().WaitingForHeaderForTesting() == static_cast<std::size_t>(i + 1);
    })) << "connection " << i << " waits for its next request";
  }
  auto r = testing::Do(srv.address(), "GET", "/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle[0].PeerClosed()) << "the longest waiting went";
  idle.clear();
  // With every connection busy with a request, a new one is refused. Each
  // busy connection is dialled only once the one before holds its handler:
  // one still waiting for its request to be read counts as idle, and a
  // busy machine could have the next dial close it to make room.
  std::vector<RawConn> busy;
  for (int i = 0; i < 3; ++i) {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    busy.push_back(std::move(*c));
    ASSERT_TRUE(vesko::testing::Eventually([&] { return holding.load() == i + 1; })) << "request " << i;
  }
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    auto c = RawConn::Dial(srv.address());
    return c && c->PeerClosed(std::chrono::seconds(5));
  })) << "a connection past the cap with none waiting is closed";
  let_go.reset();
  for (auto& c : busy) {
    auto got = c.Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << "busy connections keep their requests";
  }
}

TEST(HttpdServer, OneAddressClosesOnlyItsOwnConnections) {
  Options o;
  o.max_connections_per_address = 2;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  std::vector<RawConn> conns;
  for (int i = 0; i < 2; ++i) {
    auto c = RawConn::Dial(srv.address());
    ASSERT_TRUE(c);
    conns.push_back(std::move(*c));
  }
  // Both wait for their headers; a third from the same address closes the
  // first.
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    auto r = testing::Do(srv.address(), "GET", "/");
    return r && r->status == 200;
  }));
  EXPECT_TRUE(conns[0].PeerClosed());
  ASSERT_TRUE(conns[1].Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = conns[1].Read();
  ASSERT_TRUE(r) << "the younger one is served";
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace vesko::platform::httpd
