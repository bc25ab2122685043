// A real `vesko listen` whose searches are bounded to one at a time
// (server.max_concurrent_searches): while one answer waits for a reader
// that takes nothing, further searches wait for a turn and are then refused
// with 503 and Retry-After, searches of connections that closed while
// waiting are dropped, and searching goes on once the stuck answer is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace raw = platform::httpd::testing;
using raw::RawConn;

const std::vector<std::string> kBoundNative = {"Origin: vesko://", "Content-Type: application/json"};
constexpr std::string_view kBoundDropped = "dropped a waiting search: its connection closed";

std::size_t BoundCount(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Polls the server's log until it holds `what` at least `times` times.
bool BoundLogShows(testcli::Sandbox& box, std::string_view what, std::size_t times) {
  return vesko::testing::Eventually(
      [&] { return BoundCount(testcli::ReadAll(box.dir() / "stderr"), what) >= times; },
      vesko::testing::kEventTimeout, std::chrono::milliseconds(100));
}

TEST(SearchBoundRoad, PastTheBoundSearchesAreRefusedAndThoseWhoseCallerLeftAreDropped) {
  testcli::Sandbox box;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  pid_t pid = testcli::StartListening(
      box, address, {}, {{"VESKO__SERVER__MAX_CONCURRENT_SEARCHES", "1"}, {"VESKO__APP__LOG_LEVEL", "debug"}});
  ASSERT_GT(pid, 0) << testcli::ReadAll(box.dir() / "stderr");

  // Pages with long titles: one search for all of them has an answer of
  // about 8 MiB, more than the two ends' socket buffers take and more than
  // the 4 MiB of answers one search may leave waiting.
  std::string title;
  while (title.size() < 80 * 1024) title += "quagga" + std::to_string(title.size()) + " ";
  for (int b = 0; b < 2; ++b) {
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < 50; ++i) {
      ops.push_back({{"op", "add"},
                     {"url", "http://bound.test/" + std::to_string(b * 50 + i)},
                     {"title", title},
                     {"text", "zebra page " + std::to_string(b * 50 + i)}});
    }
    auto r = raw::Do(address, "POST", "/api/batch", kBoundNative, nlohmann::json{{"ops", ops}}.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 400);
  }
  const std::string everything = "/search?format=json&q=zebra&query=%7B%22limit%22%3A100%7D";

  // A reader that takes nothing: its answer stays with the server.
  auto stuck = RawConn::Dial(address, 4096);
  ASSERT_TRUE(stuck) << stuck.error().text();
  ASSERT_TRUE(stuck->Send(raw::FormatRequest("GET", everything, {}, {})));

  // A search socket that sends a query and leaves at once, and a search
  // over HTTP whose client goes away: neither is run.
  {
    auto ws = RawConn::Dial(address);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->Send(raw::WebSocketUpgradeRequest("/search", {"Origin: http://" + address})));
    auto up = ws->Read(true);
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_EQ(up->status, 101);
    ASSERT_TRUE(ws->Send(raw::WebSocketClientFrame(R"({"text":"zebra"})")));
  }
  EXPECT_TRUE(BoundLogShows(box, kBoundDropped, 1)) << testcli::ReadAll(box.dir() / "stderr");
  {
    auto gone = RawConn::Dial(address);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->Send(raw::FormatRequest("GET", "/search?format=json&q=zebra", {}, {})));
  }
  EXPECT_TRUE(BoundLogShows(box, std::string(kBoundDropped) + " path=/search", 1)) << testcli::ReadAll(box.dir() / "stderr");

  // A caller that stays is refused after its wait, told when to try again.
  auto refused = raw::Do(address, "GET", "/search?format=json&q=zebra");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 503) << refused->body.substr(0, 400);
  EXPECT_EQ(refused->headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused->body.substr(0, 400), "too many searches at once; try again shortly\n");
  // A search socket's query gets the reason as its answer's error.
  {
    auto ws = RawConn::Dial(address);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->Send(raw::WebSocketUpgradeRequest("/search", {"Origin: http://" + address})));
    auto up = ws->Read(true);
    ASSERT_TRUE(up && up->status == 101);
    ASSERT_TRUE(ws->Send(raw::WebSocketClientFrame(R"({"text":"zebra"})")));
    auto head = ws->ReadBytes(4, std::chrono::seconds(60));
    ASSERT_TRUE(head && head->size() == 4);
    std::size_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
    std::string payload = head->substr(2);
    if (length == 126) {
      length = (static_cast<unsigned char>((*head)[2]) << 8) | static_cast<unsigned char>((*head)[3]);
      payload.clear();
    }
    auto rest = ws->ReadBytes(length - payload.size(), std::chrono::seconds(60));
    ASSERT_TRUE(rest);
    const nlohmann::json answer = nlohmann::json::parse(payload + *rest, nullptr, false);
    EXPECT_EQ(answer.value("error", ""), "too many searches at once; try again shortly") << payload + *rest;
    EXPECT_EQ(answer["query"].value("text", ""), "zebra");
  }

  // Once the stuck answer is gone, searching goes on.
  stuck->Reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto r = raw::Do(address, "GET", "/search?format=json&q=zebra");
    ASSERT_TRUE(r) << r.error().text();
    served = r->status == 200;
  }
  EXPECT_TRUE(served);
  const std::string log = testcli::ReadAll(box.dir() / "stderr");
  EXPECT_EQ(BoundCount(log, kBoundDropped), 2u) << log;
  const testcli::Outcome o = testcli::StopListening(box, pid);
  EXPECT_EQ(o.status, 0) << o.err.substr(o.err.size() > 4000 ? o.err.size() - 4000 : 0);
}

}  // namespace
}  // namespace vesko::cmd
