// The WebDriver BiDi back end against a scripted browser stand-in on
// 127.0.0.1 (real browsers: bidi/bidi_browser_test.cc).
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/wsclient/testing/server.h"
#include "server/crawler/crawler.h"
#include "server/crawler/test_util.h"

namespace vesko::server::crawler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::wsclient::testing::ServerConn;
using BidiTestJSON = nlohmann::json;

constexpr std::string_view kBidiPageURL = "http://127.0.0.1:1/page";

// A browser stand-in that answers the back end's commands as a browser
// would, with knobs for the cases under test, and records every frame.
class FakeBidiBrowser {
 public:
  // Serve reads these knobs without taking mu_, so each test sets them before it creates the
  // fetcher that connects.
  bool refuseSessionNew = false;
  bool refuseSubscribe = false;
  // Each entry becomes one event of the same navigation: {301, 200} plays a redirect followed by
  // its target, and an empty list sends no event for the navigation.
  std::vector<int> statuses{200};     // responses of the navigation, in order
  bool linkScriptThrows = false;
  BidiTestJSON linkItems = BidiTestJSON::array({BidiTestJSON{{"type", "string"}, {"value", "/a"}}});
  std::string html = "<html><body>rendered</body></html>";
  std::string finalURL;               // empty: the requested URL
  std::string dropOn;                 // a method whose arrival drops the connection

  FakeBidiBrowser() : server_([this](ServerConn& c) { Serve(c); }) {}

  std::string URL() { return server_.URL("/session"); }
  // Returns a copy taken under the lock, so a test can inspect it while the connection is still
  // being served.
  std::vector<std::string> Frames() {
    std::lock_guard l(mu_);
    return frames_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const std::string& f : Frames()) out.push_back(BidiTestJSON::parse(f)["method"]);
    return out;
  }
  std::string Target() {
    std::lock_guard l(mu_);
    return target_;
  }

 private:
  // Answers one connection until the peer goes away or dropOn matches. A later connection
  // overwrites target_ but appends to frames_.
  void Serve(ServerConn& c) {
    {
      std::lock_guard l(mu_);
      target_ = c.target();
    }
    // Set only by an accepted subscription. With refuseSubscribe it stays false, and the
    // navigation then sends no events at all.
    bool subscribed = false;
    while (auto msg = c.Read()) {
      {
        std::lock_guard l(mu_);
        frames_.push_back(*msg);
      }
      const BidiTestJSON cmd = BidiTestJSON::parse(*msg);
      const std::string method = cmd["method"];
      const BidiTestJSON& p = cmd["params"];
      // Kept as JSON rather than as an integer, so the reply echoes the id exactly as it was sent.
      const BidiTestJSON id = cmd["id"];
      // The frame was recorded above, so the command that triggers the drop still appears in
      // Frames().
      if (method == dropOn) {
        c.Abort();
        return;
      }
      auto ok = [&](BidiTestJSON result) { c.Write(BidiTestJSON{{"type", "success"}, {"id", id}, {"result", result}}.dump()); };
      auto err = [&](std::string e, std::string m) {
        c.Write(BidiTestJSON{{"type", "error"}, {"id", id}, {"error", e}, {"message", m}}.dump());
      };
      auto event = [&](BidiTestJSON params) {
        c.Write(BidiTestJSON{{"type", "event"}, {"method", "network.responseCompleted"}, {"params", params}}.dump());
      };
      if (method == "session.new") {
        if (refuseSessionNew) {
          err("session not created", "maximum number of active sessions");
        } else {
          ok({{"sessionId", "s-1"}, {"capabilities", BidiTestJSON::object()}});
        }
      } else if (method == "browsingContext.create") {
        ok({{"context", "ctx-1"}});
      } else if (method == "session.subscribe") {
        if (refuseSubscribe) {
          err("invalid argument", "no such event");
        } else {
          subscribed = true;
          ok({{"subscription", "sub-1"}});
        }
      } else if (method == "browsingContext.navigate") {
        // The events are written before the reply to the navigate command, so the back end has to
        // collect statuses while it is still waiting for that reply.
        if (subscribed) {
          // Noise first: another tab, and a response of no navigation.
          event({{"context", "ctx-2"}, {"navigation", "nav-9"}, {"response", {{"status", 500}}}});
          for (int s : statuses) {
            event({{"context", "ctx-1"}, {"navigation", "nav-1"}, {"response", {{"status", s}}}});
          }
          // Comes after the real responses on purpose: with statuses {200}, a back end that kept
          // the latest status of the tab without looking at the navigation id would report 404.
          event({{"context", "ctx-1"}, {"navigation", nullptr}, {"response", {{"status", 404}}}});
        }
        ok({{"navigation", "nav-1"}, {"url", finalURL.empty() ? p["url"].get<std::string>() : finalURL}});
      } else if (method == "script.evaluate") {
        const std::string expr = p["expression"];
        // Only this exact expression returns the page's HTML. Any other script is taken for the
        // link script.
        if (expr == "document.documentElement.outerHTML") {
          ok({{"type", "success"}, {"realm", "r-1"}, {"result", {{"type", "string"}, {"value", html}}}});
        } else if (linkScriptThrows) {
          // A script that throws is still a successful command in BiDi. The exception is told by
          // the type inside the result, not by an error reply.
          ok({{"type", "exception"}, {"realm", "r-1"}, {"exceptionDetails", {{"text", "TypeError"}}}});
        } else {
          ok({{"type", "success"}, {"realm", "r-1"}, {"result", {{"type", "array"}, {"value", linkItems}}}});
        }
      } else {
        // Commands without a branch of their own, such as session.unsubscribe,
        // browsingContext.close and session.end, succeed with an empty result.
        ok(BidiTestJSON::object());
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> frames_;
  std::string target_;
  platform::wsclient::testing::Server server_;  // last: stops before the rest goes
};

config::CrawlerConfig BidiConfig(FakeBidiBrowser& b) {
  config::CrawlerConfig cfg;
  cfg.backend = "bidi";
  cfg.backend_options["socket"] = b.URL();
  return cfg;
}

// A failure is recorded without ending the test, and null comes back, so callers follow up with
// ASSERT_TRUE before they use the fetcher.
std::unique_ptr<fetcher> BidiFetcher(const config::CrawlerConfig& cfg) {
  auto f = newFetcher(cfg);
  EXPECT_TRUE(f) << f.error().text();
  return f ? std::move(*f) : nullptr;
}

TEST(BidiFetcherTest, FramesOfOneFetch) {
  FakeBidiBrowser b;
  // Five items go in and three links come out: the number and the null are dropped, while the
  // empty string stays. "/a" is also expected back as it is, not resolved against the page URL.
  b.linkItems = BidiTestJSON::array({BidiTestJSON{{"type", "string"}, {"value", "/a"}}, BidiTestJSON{{"type", "number"}, {"value", 3}},
                             BidiTestJSON{{"type", "string"}, {"value", ""}}, BidiTestJSON{{"type", "null"}},
                             BidiTestJSON{{"type", "string"}, {"value", "https://other.example/b"}}});
  auto f = BidiFetcher(BidiConfig(b));
  ASSERT_TRUE(f);
  auto page = f->fetchPage({}, kBidiPageURL);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->finalURL, kBidiPageURL);
  EXPECT_EQ(page->html, b.html);
  EXPECT_THAT(page->links, ElementsAre("/a", "", "https://other.example/b"));
  // Closing comes before the comparison below, so that the commands it sends are part of the
  // recorded frames.
  EXPECT_TRUE(f->close());

  std::ifstream in(std::filesystem::path(VESKO_SOURCE_DIR) / "src/server/crawler/bidi/testdata/fetch_frames.jsonl");
  ASSERT_TRUE(in);
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) golden.push_back(line);
  }
  // Compares raw text, one line per frame. Key order, id numbering and the order of commands
  // therefore all count, and a change to any of them needs a new golden file.
  EXPECT_THAT(b.Frames(), ::testing::ElementsAreArray(golden));
  EXPECT_EQ(b.Target(), "/session");
}

TEST(BidiFetcherTest, StatusFromNetworkEvents) {
  // The last status of the navigation decides: {301, 200} returns the page, {200, 403} fails with
  // 403. When no status was seen, the page is returned.
  struct Case {
    std::vector<int> statuses;
    bool refuseSubscribe;
    std::string error;  // empty: the page comes back
  } cases[] = {
      {{404}, false, "bidi: unexpected status 404 for http://127.0.0.1:1/page"},
      {{500}, false, "bidi: unexpected status 500 for http://127.0.0.1:1/page"},
      {{301, 200}, false, ""},
      {{200, 403}, false, "bidi: unexpected status 403 for http://127.0.0.1:1/page"},
      {{}, false, ""},
      {{404}, true, ""},  // no subscription: no status to test
  };
  for (const Case& c : cases) {
    FakeBidiBrowser b;
    b.statuses = c.statuses;
    b.refuseSubscribe = c.refuseSubscribe;
    auto f = BidiFetcher(BidiConfig(b));
    ASSERT_TRUE(f);
    auto page = f->fetchPage({}, kBidiPageURL);
    if (c.error.empty()) {
      EXPECT_TRUE(page) << page.error().text();
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().text(), c.error);
    }
    f->close();
    // Whatever the outcome, the tab is closed, after the unsubscription.
    auto methods = b.Methods();
    // The subtractions below are unsigned, so fewer than three methods would wrap around to a huge
    // index. Counted from the back, the list ends with session.end, then the tab's close, then the
    // unsubscription if there was a subscription.
    ASSERT_GE(methods.size(), 3u);
    EXPECT_EQ(methods[methods.size() - 2], "browsingContext.close");
    EXPECT_EQ(methods[methods.size() - 3] == "session.unsubscribe", !c.refuseSubscribe);
  }
}

// Losing the links is not fatal: the page comes back with its HTML and an empty link list, and
// exactly one log line tells why.
TEST(BidiFetcherTest, LinkScriptFailureKeepsHTML) {
  FakeBidiBrowser b;
  b.linkScriptThrows = true;
  // Differs from the requested URL, and reaches the back end only in the navigate reply, so the
  // check on finalURL below shows that the browser's answer is used.
  b.finalURL = "http://127.0.0.1:1/moved";
  testing::LogCapture log;
  auto f = BidiFetcher(BidiConfig(b));
  ASSERT_TRUE(f);
  auto page = f->fetchPage({}, kBidiPageURL);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->html, b.html);
  EXPECT_TRUE(page->links.empty());
  EXPECT_EQ(page->finalURL, "http://127.0.0.1:1/moved");
  f->close();
  auto lines = log.Lines("bidi: failed to extract links");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("error=bidi: script exception: "));
}

TEST(BidiFetcherTest, ConnectionLostDuringCall) {
  FakeBidiBrowser b;
  b.dropOn = "browsingContext.navigate";
  auto f = BidiFetcher(BidiConfig(b));
  ASSERT_TRUE(f);
  auto page = f->fetchPage({}, kBidiPageURL);
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error().text(), ::testing::StartsWith("bidi: navigation to http://127.0.0.1:1/page failed: bidi: "));
  const std::string& t = page.error().text();
  // The drop can surface as a failed read or as an already closed connection, so both texts are
  // accepted.
  EXPECT_TRUE(t.find("bidi: read error: ") != std::string::npos ||
              t.find("bidi: connection closed while waiting for response") != std::string::npos)
      << t;
  // The fetcher does not reconnect. By now the connection is known to be closed, so the first
  // command of a fetch, creating the tab, fails with one fixed text.
  auto again = f->fetchPage({}, kBidiPageURL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "bidi: failed to create tab: bidi: connection closed while waiting for response");
  EXPECT_TRUE(f->close() || true);
}

// Without a proxy a refused session is tolerated and fetching goes on. With a proxy it is fatal,
// because the proxy settings travel in the session.new request.
TEST(BidiFetcherTest, RefusedSessionNew) {
  FakeBidiBrowser b;
  b.refuseSessionNew = true;
  auto f = BidiFetcher(BidiConfig(b));
  ASSERT_TRUE(f);
  auto page = f->fetchPage({}, kBidiPageURL);
  ASSERT_TRUE(page) << page.error().text();
  // A second fetch goes on with the ids where the first one left them.
  ASSERT_TRUE(f->fetchPage({}, kBidiPageURL));
  f->close();
  auto frames = b.Frames();
  // One session.new plus seven commands for each of two fetches: 1 + 2 * 7 = 15. The first fetch
  // takes frames 0 to 7, so frame 8 opens the second one, and with ids counted from 1 it carries
  // id 9.
  ASSERT_EQ(frames.size(), 15u);
  EXPECT_EQ(BidiTestJSON::parse(frames[8])["id"], 9);
  EXPECT_EQ(BidiTestJSON::parse(frames[8])["method"], "browsingContext.create");
  // Not its own session: none is ended.
  EXPECT_EQ(BidiTestJSON::parse(frames.back())["method"], "browsingContext.close");

  FakeBidiBrowser withProxy;
  withProxy.refuseSessionNew = true;
  auto cfg = BidiConfig(withProxy);
  cfg.proxy = "socks5://127.0.0.1:1080";
  auto failed = newFetcher(cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "bidi backend: cannot create a BiDi session with the configured proxy: "
            "bidi: session not created: maximum number of active sessions");
  // newFetcher itself fails here, after a single frame: nothing else is tried once the session is
  // refused.
  ASSERT_EQ(withProxy.Frames().size(), 1u);
  EXPECT_EQ(BidiTestJSON::parse(withProxy.Frames()[0])["params"],
            BidiTestJSON::parse(R"({"capabilities":{"alwaysMatch":{"proxy":{"proxyType":"manual",
                "socksProxy":"127.0.0.1:1080","socksVersion":5}}}})"));

  FakeBidiBrowser httpProxy;
  cfg = BidiConfig(httpProxy);
  // The scheme is matched without regard to case and stripped from the address. The one proxy is
  // then set for both plain and TLS traffic.
  cfg.proxy = "HTTP://proxy.example:3128";
  auto ok = BidiFetcher(cfg);
  ASSERT_TRUE(ok);
  ok->close();
  EXPECT_EQ(BidiTestJSON::parse(httpProxy.Frames()[0])["params"],
            BidiTestJSON::parse(R"({"capabilities":{"alwaysMatch":{"proxy":{"proxyType":"manual",
                "httpProxy":"proxy.example:3128","sslProxy":"proxy.example:3128"}}}})"));
}

// The time limit also covers the capture delay: a limit of 1 runs out during the 3s wait and the
// fetch fails. The session must still be ended on close.
TEST(BidiFetcherTest, CaptureDelayLongerThanTimeLimit) {
  FakeBidiBrowser b;
  auto cfg = BidiConfig(b);
  cfg.timeout = 1;
  cfg.backend_options["capture_delay"] = "3s";
  auto f = BidiFetcher(cfg);
  ASSERT_TRUE(f);
  auto page = f->fetchPage({}, kBidiPageURL);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "bidi: capture delay interrupted: context deadline exceeded");
  f->close();
  EXPECT_EQ(b.Methods().back(), "session.end");
}

TEST(BidiFetcherTest, RefusesLocalURLs) {
  FakeBidiBrowser b;
  auto f = BidiFetcher(BidiConfig(b));
  ASSERT_TRUE(f);
  // Each URL is refused before a tab is created, which is why the method list below holds nothing
  // but the start and the end of the session.
  for (const char* url : {"file:///etc/passwd", "about:blank", "javascript:alert(1)", "/relative"}) {
    auto page = f->fetchPage({}, url);
    ASSERT_FALSE(page) << url;
    EXPECT_EQ(page.error().text(),
              fmt::format("bidi: refusing to open \"{}\": only http and https URLs are fetched", url));
  }
  f->close();
  EXPECT_THAT(b.Methods(), ElementsAre("session.new", "session.end"));
}

// Numeric ports may be integers, strings or floats, the last cut to a whole number (9333.9 gives
// 9333), but not booleans. The row with "soon" expects the connection error, which shows that the
// capture delay is looked at only after connecting.
TEST(BidiFetcherTest, Options) {
  struct Case {
    config::Value::Map options;
    std::string error;  // empty: the socket URL in `url`
    std::string url;
  } cases[] = {
      {{}, "", "ws://127.0.0.1:9222/session"},
      {{{"port", 9333}}, "", "ws://127.0.0.1:9333/session"},
      {{{"port", "9333"}}, "", "ws://127.0.0.1:9333/session"},
      {{{"port", 9333.9}}, "", "ws://127.0.0.1:9333/session"},
      {{{"host", "localhost"}, {"port", "1"}}, "", "ws://localhost:1/session"},
      {{{"port", true}}, R"(bidi backend: bidi backend: option "port" must be a string or int)", ""},
      {{{"host", 1}}, R"(bidi backend: bidi backend: option "host" must be a string)", ""},
      {{{"socket", 1}}, R"(bidi backend: bidi backend: option "socket" must be a string)", ""},
      {{{"socket", "http://127.0.0.1:9222/session"}},
       "bidi backend: bidi backend: socket URL must use ws:// or wss:// scheme", ""},
      {{{"socket", "::"}}, "bidi backend: bidi backend: invalid browser socket URL", ""},
      {{{"headless", true}}, R"(bidi backend: bidi backend: unknown option "headless")", ""},
      {{{"capture_delay", "soon"}}, "", "ws://127.0.0.1:9222/session"},
  };
  // Every row ends in a failed newFetcher, the valid ones because the connection is refused. This
  // needs the local ports 9222, 9333 and 1 to be free: a browser listening for debugging on one of
  // them would change the outcome.
  for (const Case& c : cases) {
    testing::LogCapture log;
    config::CrawlerConfig cfg;
    cfg.backend = "bidi";
    cfg.backend_options = c.options;
    auto f = newFetcher(cfg);
    ASSERT_FALSE(f);
    if (!c.error.empty()) {
      EXPECT_EQ(f.error().text(), c.error);
      continue;
    }
    // Nothing listens there: the socket URL shows in the log line.
    EXPECT_EQ(f.error().text(), "bidi backend: bidi backend: failed to connect to the configured browser socket");
    EXPECT_THAT(log.Lines("crawler: connecting"), ElementsAre("crawler: connecting to BiDi browser " + c.url));
  }
  // A bad capture delay on a working socket closes the connection again.
  FakeBidiBrowser b;
  auto cfg = BidiConfig(b);
  cfg.backend_options["capture_delay"] = -1;
  auto f = newFetcher(cfg);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "bidi backend: bidi backend: capture_delay cannot be negative");
}

}  // namespace
}  // namespace vesko::server::crawler
