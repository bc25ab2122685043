/*
 * Checks which Host header values a server answers, given its listen address and base URL. Each
 * table row becomes a default configuration with those two settings, a HostPolicy is built from
 * it, and the policy's verdict on the row's host is compared with the expected one. Rows bound to
 * loopback expect foreign names to be refused unless the base URL names them. Rows bound to a
 * wildcard, a LAN address or a Unix socket expect any name to pass.
 */
#include "server/webserver/host_check.h"

#include <gtest/gtest.h>

namespace vesko::server::webserver {
namespace {

// Starts from the defaults so that rows differ in address and base URL alone. UpdateBaseURL has to
// accept the empty base URL too, and a refusal is reported with the address while the test goes
// on.
config::Config configFor(std::string address, std::string base_url) {
  config::Config cfg = config::CreateDefaultConfig();
  cfg.server.address = std::move(address);
  cfg.server.base_url = std::move(base_url);
  EXPECT_TRUE(cfg.UpdateBaseURL(cfg.server.base_url)) << cfg.server.address;
  return cfg;
}

TEST(HostPolicyTest, LoopbackServersAnswerOnlyTheirOwnNames) {
  struct Case {
    std::string address;
    std::string base_url;
    std::string host;
    bool allowed;
  } const cases[] = {
      // Bound to loopback: loopback names and addresses, with or without a
      // port, and the base URL's host.
      {"127.0.0.1:4433", "", "127.0.0.1:4433", true},
      {"127.0.0.1:4433", "", "127.0.0.1", true},
      {"127.0.0.1:4433", "", "127.200.3.4:9", true},
      {"127.0.0.1:4433", "", "localhost:4433", true},
      {"127.0.0.1:4433", "", "LocalHost.", true},
      {"127.0.0.1:4433", "", "app.localhost:4433", true},
      {"127.0.0.1:4433", "", "[::1]:4433", true},
      {"127.0.0.1:4433", "", "[::ffff:127.0.0.1]:4433", true},
      {"127.0.0.1:4433", "", "", true},  // no Host at all: not a browser
      {"127.0.0.1:4433", "", "evil.test:4433", false},
      {"127.0.0.1:4433", "", "evil.test", false},
      {"127.0.0.1:4433", "", "127.0.0.1.evil.test", false},
      {"127.0.0.1:4433", "", "localhost.evil.test", false},
      {"127.0.0.1:4433", "", "128.0.0.1:4433", false},
      {"127.0.0.1:4433", "", "[::2]:4433", false},
      {"127.0.0.1:4433", "", "[::1", false},
      {"127.0.0.1:4433", "", "a:b:c", false},
      {"127.0.0.1:4433", "https://Search.Example.test/app", "search.example.test", true},
      {"127.0.0.1:4433", "https://search.example.test/app", "SEARCH.example.test:443", true},
      {"127.0.0.1:4433", "https://search.example.test/app", "example.test", false},
      {"[::1]:4433", "", "[::1]:4433", true},
      {"[::1]:4433", "", "evil.test", false},
      {"localhost:4433", "http://localhost:4433", "evil.test", false},
      {"localhost:4433", "http://localhost:4433", "localhost:4433", true},
      // Reached from other machines: every name they may use passes.
      {"0.0.0.0:4433", "http://nas.lan:4433", "evil.test", true},
      {"0.0.0.0:4433", "http://nas.lan:4433", "192.168.1.20:4433", true},
      {"[::]:4433", "http://nas.lan:4433", "evil.test", true},
      {":4433", "http://nas.lan:4433", "evil.test", true},
      {"192.168.1.20:4433", "", "nas:4433", true},
      {"unix:/run/vesko.sock", "https://search.example.test", "evil.test", true},
  };
  for (const auto& c : cases) {
    const HostPolicy policy = HostPolicy::For(configFor(c.address, c.base_url));
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed text
    // tells which row failed, since they all share this line.
    EXPECT_EQ(policy.Allows(c.host), c.allowed) << c.address << " " << c.base_url << " Host: " << c.host;
  }
}

}  // namespace
}  // namespace vesko::server::webserver
