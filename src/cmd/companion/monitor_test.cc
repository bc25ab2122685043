// The page monitor against the scripted browser, with short durations. The
// checks on times are lower bounds, or upper bounds with seconds to spare,
// so that a busy machine does not break them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "cmd/companion/fake_browser_test.h"

namespace vesko::cmd::companion {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

FakePage PageAt(const std::string& id, const std::string& url) {
  FakePage p;
  p.targetId = id;
  p.url = url;
  p.html = "<body>" + id + "</body>";
  return p;
}

void Sleep(milliseconds d) { std::this_thread::sleep_for(d); }

// Waits for the `n`th read of the page and returns its time.
Clock::time_point NthRead(const FakeBrowser& b, const std::string& target, std::size_t n) {
  EXPECT_TRUE(Eventually([&] { return b.Reads(target).size() >= n; })) << target << " read " << n;
  auto r = b.Reads(target);
  return r.size() >= n ? r[n - 1] : Clock::now();
}

class MonitorTest : public ::testing::Test {
 protected:
  void Start(Options o) { running_.emplace(o, &submitter_); }
  void WaitConnected() { ASSERT_TRUE(Eventually([&] { return browser_.Connected(); })); }

  FakeBrowser browser_;
  FakeSubmitter submitter_;
  LogCapture logs_;
  std::optional<Running> running_;
};

TEST_F(MonitorTest, ANewPageIsReadOnceAfterItsLastNavigation) {
  browser_.AddPage(PageAt("T1", "http://127.0.0.1:1/a"));
  Options o = FastOptions(browser_);
  o.initialDelay = milliseconds(800);
  Start(o);
  WaitConnected();
  NthRead(browser_, "T1", 1);
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 1; }));
  const std::string s = FakeBrowser::Session("T1");
  const auto nav = Clock::now();
  browser_.UpdatePage("T1", [](FakePage& p) { p.url = "http://127.0.0.1:1/b"; });
  ASSERT_TRUE(browser_.Send("Page.frameNavigated", {{"frame", {{"id", "f"}, {"url", "http://127.0.0.1:1/b"}}}}, s));
  Sleep(milliseconds(300));
  const auto load = Clock::now();
  ASSERT_TRUE(browser_.Send("Page.lifecycleEvent", {{"name", "load"}}, s));
  const auto read = NthRead(browser_, "T1", 2);
  EXPECT_GE(read - load, o.initialDelay);
  EXPECT_GE(read - nav, o.initialDelay + milliseconds(300));
  // A frame below the main one changes nothing; neither do other sessions.
  ASSERT_TRUE(browser_.Send("Page.frameNavigated",
                            {{"frame", {{"id", "g"}, {"parentId", "f"}, {"url", "http://127.0.0.1:1/c"}}}}, s));
  ASSERT_TRUE(browser_.Send("Page.loadEventFired", json::object(), "S-unknown"));
  Sleep(milliseconds(2000));
  EXPECT_EQ(browser_.Reads("T1").size(), 2u);
  ASSERT_EQ(submitter_.Count(), 2u);
  EXPECT_EQ(submitter_.Docs()[1].URL, "http://127.0.0.1:1/b");
  // Targets that are not pages are never attached.
  for (const json& c : browser_.Commands()) {
    if (c.value("method", "") == "Target.attachToTarget") {
      EXPECT_EQ(c["params"]["targetId"], "T1");
    }
  }
}

TEST_F(MonitorTest, AChangeDuringTheInitialDelayDoesNotPostponeTheRead) {
  browser_.AddPage(PageAt("T1", "http://127.0.0.1:1/a"));
  Options o = FastOptions(browser_);
  o.initialDelay = milliseconds(1000);
  o.debounce = seconds(6);
  o.maxWait = seconds(0);
  Start(o);
  WaitConnected();
  NthRead(browser_, "T1", 1);
  const std::string s = FakeBrowser::Session("T1");
  const auto nav = Clock::now();
  ASSERT_TRUE(browser_.Send("Page.navigatedWithinDocument", {{"url", "http://127.0.0.1:1/a#x"}}, s));
  Sleep(milliseconds(300));
  // The binding name is the connection's own: ask the browser what was installed.
  std::string binding;
  for (const json& c : browser_.Commands()) {
    if (c.value("method", "") == "Runtime.addBinding") binding = c["params"]["name"];
  }
  ASSERT_EQ(binding.size(), 40u);
  EXPECT_TRUE(binding.starts_with("__veskoCompanionChanged_"));
  ASSERT_TRUE(browser_.Send("Runtime.bindingCalled", {{"name", binding}, {"payload", "changed"}}, s));
  const auto read = NthRead(browser_, "T1", 2);
  EXPECT_GE(read - nav, o.initialDelay);
  EXPECT_LT(read - nav, o.debounce);
  Sleep(milliseconds(1500));
  EXPECT_EQ(browser_.Reads("T1").size(), 2u);
}

TEST_F(MonitorTest, ABurstOfChangesIsReadAtTheMaximumWaitAndASingleChangeAfterTheDebounce) {
  browser_.AddPage(PageAt("T1", "http://127.0.0.1:1/a"));
  Options o = FastOptions(browser_);
  o.debounce = milliseconds(1000);
  o.maxWait = milliseconds(2000);
  Start(o);
  WaitConnected();
  NthRead(browser_, "T1", 1);
  std::string binding;
  for (const json& c : browser_.Commands()) {
    if (c.value("method", "") == "Runtime.addBinding") binding = c["params"]["name"];
  }
  const std::string s = FakeBrowser::Session("T1");
  // A change every 300 ms for 6 s: without the limit no read would come
  // before the burst ends.
  const auto first = Clock::now();
  while (Clock::now() - first < seconds(6)) {
    ASSERT_TRUE(browser_.Send("Runtime.bindingCalled", {{"name", binding}}, s));
    Sleep(milliseconds(300));
  }
  auto reads = browser_.Reads("T1");
  ASSERT_GE(reads.size(), 2u);
  EXPECT_GE(reads[1] - first, o.maxWait);
  EXPECT_LT(reads[1] - first, seconds(5));
  const std::size_t before = browser_.Reads("T1").size();
  // The burst's last read is due within the debounce; the pause also lets
  // every read still pending from the burst end before the single change.
  Sleep(milliseconds(2500));
  ASSERT_TRUE(Eventually([&] { return browser_.Reads("T1").size() > before; })) << "no read after the burst";
  const std::size_t settled = browser_.Reads("T1").size();

  const auto single = Clock::now();
  ASSERT_TRUE(browser_.Send("Runtime.bindingCalled", {{"name", binding}}, s));
  const auto read = NthRead(browser_, "T1", settled + 1);
  EXPECT_GE(read - single, o.debounce);
  Sleep(milliseconds(1500));
  EXPECT_EQ(browser_.Reads("T1").size(), settled + 1);
}

TEST_F(MonitorTest, AChangeWhileReadingIsReadAgainAtOnce) {
  browser_.AddPage(PageAt("T1", "http://127.0.0.1:1/a"));
  std::atomic<bool> hold{true};
  std::atomic<std::int64_t> heldID{0};
  browser_.SetOverride([&](const json& req) -> std::optional<std::string> {
    if (req.value("method", "") == "Runtime.evaluate" && req["params"].value("expression", "") == kExtractionScript &&
        hold.exchange(false)) {
      heldID = req["id"].get<std::int64_t>();
      return std::string();  // answered by the test
    }
    return std::nullopt;
  });
  Options o = FastOptions(browser_);
  o.initialDelay = milliseconds(300);
  Start(o);
  WaitConnected();
  ASSERT_TRUE(Eventually([&] { return heldID.load() != 0; }));
  const std::string s = FakeBrowser::Session("T1");
  ASSERT_TRUE(browser_.Send("Page.loadEventFired", json::object(), s));
  Sleep(milliseconds(1000));  // its timer fires while the read still runs
  EXPECT_EQ(submitter_.Count(), 0u);
  const auto answered = Clock::now();
  json value = {{"title", "t"}, {"text", "x"}, {"url", "http://127.0.0.1:1/a"}, {"html", "<p>1</p>"}};
  ASSERT_TRUE(browser_.SendRaw(
      json({{"id", heldID.load()}, {"sessionId", s}, {"result", {{"result", {{"value", value}}}}}}).dump()));
  const auto again = NthRead(browser_, "T1", 1);  // the held one was not counted by the override
  EXPECT_GE(again, answered);
  EXPECT_LT(again - answered, seconds(5));
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 2; }));
}

TEST_F(MonitorTest, ClosingATabStopsItsTimer) {
  browser_.AddPage(PageAt("T1", "http://127.0.0.1:1/a"));
  browser_.AddPage(PageAt("T2", "http://127.0.0.1:1/b"));
  Options o = FastOptions(browser_);
  o.initialDelay = milliseconds(1500);
  Start(o);
  WaitConnected();
  browser_.ClosePage("T2");
  NthRead(browser_, "T1", 1);
  Sleep(milliseconds(2000));
  EXPECT_TRUE(browser_.Reads("T2").empty());
  // A tab opened later is attached and read.
  browser_.AddPage(PageAt("T3", "http://127.0.0.1:1/c"));
  ASSERT_TRUE(browser_.Send("Target.targetCreated",
                            {{"targetInfo", {{"targetId", "T3"}, {"type", "page"}, {"url", "http://127.0.0.1:1/c"}}}}));
  NthRead(browser_, "T3", 1);
}

TEST_F(MonitorTest, AMalformedMessageEndsTheConnectionAndANewOneFollows) {
  browser_.AddPage(PageAt("T1", "http://127.0.0.1:1/a"));
  Options o = FastOptions(browser_);
  o.reconnectDelay = milliseconds(700);
  Start(o);
  WaitConnected();
  NthRead(browser_, "T1", 1);
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 1; }));
  const auto broken = Clock::now();
  ASSERT_TRUE(browser_.SendRaw("{not json")) << "connections " << browser_.Connections() << "\n" << logs_.Dump();
  ASSERT_TRUE(logs_.WaitFor("DevTools connection ended, reconnecting"));
  const json warn = logs_.With("DevTools connection ended, reconnecting")[0];
  EXPECT_THAT(warn.value("error", ""), StartsWith("decode DevTools message: "));
  EXPECT_EQ(warn.value("reconnect_delay", ""), "700ms");
  EXPECT_EQ(warn.value("level", ""), "warn");
  ASSERT_TRUE(Eventually([&] { return browser_.Connections() == 2; }));
  EXPECT_GE(Clock::now() - broken, o.reconnectDelay);
  // Every open page is read and submitted once more.
  NthRead(browser_, "T1", 2);
  ASSERT_TRUE(Eventually([&] { return submitter_.Count() == 2; }));
  EXPECT_EQ(logs_.With("Connected to qutebrowser DevTools").size(), 2u);
}

TEST_F(MonitorTest, ABrowserThatIsNotThereIsTriedAgain) {
  Options o = FastOptions(browser_);
  browser_.SetVersionResponse(RawHTTP(500, "Internal Server Error", ""));
  o.reconnectDelay = milliseconds(300);
  Start(o);
  ASSERT_TRUE(logs_.WaitFor("DevTools connection ended, reconnecting", 2));
  EXPECT_EQ(logs_.With("DevTools connection ended, reconnecting")[0].value("error", ""),
            "read DevTools version: HTTP 500 Internal Server Error");
  auto s = running_->Stop();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
}

// Timers replaced or stopped after they were due never read.
TEST(MonitorUnitTest, AReplacedTimerNeverReads) {
  FakeBrowser b;
  b.AddPage(PageAt("T1", "http://127.0.0.1:1/a"));
  FakeSubmitter sub;
  Options o = FastOptions(b);
  o.initialDelay = seconds(60);
  auto n = NormalizeOptions(o);
  ASSERT_TRUE(n);
  Companion comp(*n, &sub);
  auto client = CDPClient::Dial({}, n->devToolsURL, seconds(20));
  ASSERT_TRUE(client) << client.error().text();
  CancelSource conn;
  {
    Monitor m(comp, *client, "__veskoCompanionChanged_0011223344556677", conn.token());
    ASSERT_TRUE(m.Initialize());
    PageState* p = m.Page(FakeBrowser::Session("T1"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->timer);
    EXPECT_TRUE(p->timerPriority);
    const std::uint64_t first = p->timerGeneration;
    // A second navigation replaces the timer.
    RPCMessage nav;
    nav.method = "Page.loadEventFired";
    nav.sessionId = FakeBrowser::Session("T1");
    nav.params = json::object();
    m.HandleEvent(nav);
    EXPECT_EQ(p->timerGeneration, first + 1);
    m.HandleExtractionDue(FakeBrowser::Session("T1"), first);
    EXPECT_FALSE(p->extracting);
    EXPECT_TRUE(p->timer);
    // An update never replaces a pending initial timer.
    RPCMessage change;
    change.method = "Runtime.bindingCalled";
    change.sessionId = FakeBrowser::Session("T1");
    change.params = {{"name", m.bindingName()}};
    m.HandleEvent(change);
    EXPECT_EQ(p->timerGeneration, first + 1);
    EXPECT_TRUE(p->timerPriority);
    // Another connection's binding is ignored.
    change.params = {{"name", "__veskoCompanionChanged_ffffffffffffffff"}};
    m.HandleEvent(change);
    EXPECT_EQ(p->timerGeneration, first + 1);
    m.HandleExtractionDue(FakeBrowser::Session("T1"), first + 1);
    EXPECT_TRUE(p->extracting);
    EXPECT_FALSE(p->timer);
    m.Stop();
    conn.Cancel();
    (*client)->Close();
  }
  EXPECT_TRUE(b.Reads("T1").size() <= 1u);
}

TEST(MonitorUnitTest, TheObserverScriptQuotesItsBindingName) {
  const std::string src = MutationObserverSource("a\"b\n");
  EXPECT_THAT(src, HasSubstr(R"(const name = "a\"b\n";)"));
  EXPECT_THAT(src, HasSubstr("MutationObserver"));
}

}  // namespace
}  // namespace vesko::cmd::companion
