#include <gtest/gtest.h>

#include "cmd/companion/internal.h"

namespace vesko::cmd::companion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(OptionsTest, RefusalsInTheirOrder) {
  const struct {
    std::function<void(Options&)> change;
    std::string want;
  } cases[] = {
      {[](Options& o) { o.devToolsURL = "http://192.168.1.5:9222"; },
       "the DevTools endpoint must use localhost or a loopback IP address"},
      {[](Options& o) { o.devToolsURL = "http://example.org:9222"; },
       "the DevTools endpoint must use localhost or a loopback IP address"},
      {[](Options& o) { o.devToolsURL = "ws://127.0.0.1:9222"; }, "invalid DevTools URL: must use HTTP or HTTPS"},
      {[](Options& o) { o.devToolsURL = "http://user:pw@127.0.0.1:9222"; },
       "invalid DevTools URL: must have a host and no user information"},
      {[](Options& o) { o.devToolsURL = "http://127.0.0.1:9222/%zz"; }, "invalid DevTools URL: "},
      {[](Options& o) { o.veskoURL = "ftp://127.0.0.1/"; }, "invalid Vesko URL: must use HTTP or HTTPS"},
      {[](Options& o) {
         o.initialDelay = -seconds(1);
         o.reconnectDelay = seconds(0);
       },
       "initial delay cannot be negative"},
      {[](Options& o) { o.debounce = -milliseconds(1); }, "debounce cannot be negative"},
      {[](Options& o) { o.maxWait = -milliseconds(1); }, "maximum wait cannot be negative"},
      {[](Options& o) { o.retryDelay = -milliseconds(1); }, "retry delay cannot be negative"},
      {[](Options& o) { o.reconnectDelay = seconds(0); }, "reconnect delay must be positive"},
      {[](Options& o) { o.commandTimeout = seconds(0); }, "command timeout must be positive"},
      {[](Options& o) { o.requestTimeout = -seconds(1); }, "request timeout must be positive"},
      {[](Options& o) { o.maxFaviconBytes = 0; }, "maximum favicon size must be positive"},
  };
  for (const auto& c : cases) {
    Options o = DefaultOptions();
    c.change(o);
    auto n = NormalizeOptions(o);
    ASSERT_FALSE(n) << c.want;
    EXPECT_TRUE(n.error().text().starts_with(c.want)) << n.error().text();
  }
}

TEST(OptionsTest, AcceptedValues) {
  for (const char* url : {"http://LOCALHOST:9222", "http://127.0.0.2:9222", "http://[::1]:9222",
                          "https://localhost", "http://[::ffff:127.0.0.1]:9222"}) {
    Options o = DefaultOptions();
    o.devToolsURL = url;
    o.maxWait = seconds(0);
    o.retryDelay = seconds(0);
    auto n = NormalizeOptions(o);
    EXPECT_TRUE(n) << url << ": " << n.error().text();
  }
}

TEST(OptionsTest, TheServerPathEndsInASlash) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"http://127.0.0.1:4433", "http://127.0.0.1:4433/"},
      {"http://127.0.0.1:4433/search", "http://127.0.0.1:4433/search/"},
      {"https://vesko.test/search/?q=1#x", "https://vesko.test/search/"},
  };
  for (const auto& c : cases) {
    Options o = DefaultOptions();
    o.veskoURL = c.in;
    auto n = NormalizeOptions(o);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(n->veskoURL.buffer()), c.want);
  }
}

TEST(OptionsTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"192.168.1.5", "10.0.0.1", "::", "::ffff:10.0.0.1", "localhost.example", "0.0.0.0", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(OptionsTest, RunWithoutSubmitterOrWithBadOptionsEndsAtOnce) {
  auto none = companion::Run({}, nullptr, DefaultOptions());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "document submitter is required");
  struct Nothing : DocumentSubmitter {
    Status AddDocumentJSON(client::Document&) override { return Ok(); }
  } nothing;
  Options o = DefaultOptions();
  o.reconnectDelay = seconds(0);
  auto bad = companion::Run({}, &nothing, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "reconnect delay must be positive");
}

}  // namespace
}  // namespace vesko::cmd::companion
