// `vesko listen` under peers that take their time: clients that send their
// bodies a byte at a time and search WebSockets that never read leave
// /health and searches answering, and a browser leaving the search page
// leaves no error in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace raw = platform::httpd::testing;
using raw::RawConn;

constexpr const char* kToken = "road-token-6f1c";

// A listening server in token mode, in a sandbox of its own, stopped with
// SIGTERM; its log is its standard error.
class PeersRoadServer {
 public:
  PeersRoadServer() : port_(vesko::testing::FreeLoopbackPort()) {
    address_ = "127.0.0.1:" + std::to_string(port_);
    pid_ = box_.Start({"listen", "--address", address_}, {}, {{"VESKO__APP__ACCESS_TOKEN", kToken}});
    for (int i = 0; i < 300 && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto r = raw::Do(address_, "GET", "/health");
      up_ = r && r->status == 200;
    }
  }
  ~PeersRoadServer() { Stop(); }

  testcli::Outcome Stop() {
    testcli::Outcome o;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      o = box_.Wait(pid_);
      EXPECT_EQ(o.status, 0) << o.err;
      pid_ = -1;
    }
    return o;
  }
  // The sockets the server process holds open.
  int OpenSockets() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("socket:")) ++n;
    }
    return n;
  }

  bool up() const { return up_; }
  const std::string& address() const { return address_; }
  std::string Origin() const { return "http://" + address_; }

 private:
  testcli::Sandbox box_;
  int port_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// Lets this process (and the server it starts) keep a few hundred sockets.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Polls `done` until it holds or the deadline passes.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A search WebSocket client on a raw socket with a tiny receive buffer.
// It sends queries whose answers are large, for as long as the server
// takes them, and never reads a byte of the answers.
class NonReadingSocket {
 public:
  static int Open(const PeersRoadServer& server) {
    auto c = RawConn::Dial(server.address(), 4096);
    if (!c) return -1;
    if (!c->Send(raw::WebSocketUpgradeRequest(
            "/search", {"Origin: " + server.Origin(), std::string("X-Access-Token: ") + kToken}))) {
      return -1;
    }
    auto r = c->Read(true);
    if (!r || r->status != 101) return -1;
    return c->Release();
  }
};

// An invalid query is answered with itself: a large one gives a large
// answer.
std::string largeQueryFrame() {
  const std::string text = "a(" + std::string(60'000, 'q');
  return raw::WebSocketClientFrame(R"({"text":")" + text + R"("})");
}

TEST(ListenPeersRoad, SlowBodiesAndNonReadingSocketsLeaveTheServerAnswering) {
  raiseDescriptorLimit();
  PeersRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";

  // More of each kind than the server keeps handler threads.
  constexpr int kSlowBodies = 40;
  constexpr int kNonReaders = 40;
  std::vector<RawConn> slow;
  for (int i = 0; i < kSlowBodies; ++i) {
    auto c = RawConn::Dial(server.address());
    ASSERT_TRUE(c) << c.error().text();
    // A token login without a token whose body comes a byte at a time.
    ASSERT_TRUE(c->Send("POST /api/token-login HTTP/1.1\r\nHost: localhost\r\nOrigin: vesko://\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nt"));
    slow.push_back(std::move(*c));
  }
  std::vector<int> sockets;
  const std::string frame = largeQueryFrame();
  for (int i = 0; i < kNonReaders; ++i) {
    const int fd = NonReadingSocket::Open(server);
    ASSERT_GE(fd, 0) << "WebSocket " << i << " was not accepted";
    sockets.push_back(fd);
  }
  // The server stops reading a socket while an answer waits to be written:
  // a socket that takes nothing more has its answers stuck.
  raw::SendUntilStalled(sockets, frame, 8u << 20);

  // Generous bounds that still fail clearly when the peers hold the
  // server: then nothing answers before the body read time-out.
  for (int round = 0; round < 3; ++round) {
    auto c = RawConn::Dial(server.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    auto health = c->Read(false, std::chrono::seconds(20));
    ASSERT_TRUE(health) << "/health: " << health.error().text();
    EXPECT_EQ(health->status, 200);

    auto s = RawConn::Dial(server.address());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Send(raw::FormatRequest("GET", "/search?format=json&q=kiwi", {std::string("X-Access-Token: ") + kToken}, {})));
    auto found = s->Read(false, std::chrono::seconds(20));
    ASSERT_TRUE(found) << "search: " << found.error().text();
    EXPECT_EQ(found->status, 200) << found->body;
  }
  for (int fd : sockets) ::close(fd);
}

// A browser leaving the search page sends a close frame and drops the
// connection at once, closing or resetting it: no error in the log.
TEST(ListenPeersRoad, LeavingTheSearchPageLogsNoError) {
  PeersRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  ASSERT_TRUE(eventually([&] { return server.OpenSockets() <= 1; }));  // the listener
  const int before = server.OpenSockets();
  for (const bool reset : {false, true, false, true}) {
    auto c = RawConn::Dial(server.address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(raw::WebSocketUpgradeRequest(
        "/search", {"Origin: " + server.Origin(), std::string("X-Access-Token: ") + kToken})));
    auto r = c->Read(true);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 101);
    ASSERT_TRUE(c->Send(raw::WebSocketClientFrame(R"({"text":"kiwi"})")));
    // The whole answer, so that closing ends the connection in order.
    auto head = c->ReadBytes(2);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->size(), 2u);
    std::size_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
    ASSERT_NE(len, 127u);
    if (len == 126) {
      auto ext = c->ReadBytes(2);
      ASSERT_TRUE(ext);
      ASSERT_EQ(ext->size(), 2u);
      len = static_cast<std::size_t>(static_cast<unsigned char>((*ext)[0])) << 8 | static_cast<unsigned char>((*ext)[1]);
    }
    auto answer = c->ReadBytes(len);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), len);
    ASSERT_TRUE(c->Send(raw::WebSocketClientFrame(std::string("\x03\xe9", 2), 8)));  // 1001, going away
    if (reset) c->Reset();
  }
  // The server has seen every goodbye once it holds no more sockets than
  // before the first one.
  EXPECT_TRUE(eventually([&] { return server.OpenSockets() <= before; }))
      << server.OpenSockets() << " sockets open, " << before << " before";
  const std::string log = server.Stop().err;
  EXPECT_EQ(log.find("| ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("websocket"), std::string::npos) << log;
}

}  // namespace
}  // namespace vesko::cmd
