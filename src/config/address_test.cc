/*
 * Exercises the address side of the configuration: listen address checks, base URL derivation, URL
 * joining, same-host comparison and path resolution. The error tables mark a case that must
 * succeed with an empty error string. WithAddress fills in fields without validating them, so a
 * test has to call UpdateBaseURL before it can rely on a checked base URL. One test leaves that
 * call out on purpose to reach the fallback that parses on demand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace vesko::config {
namespace {

// The fixed "/data" directory keeps expected paths independent of the machine. base_url is stored
// unchecked, which lets a test plant text that UpdateBaseURL would refuse.
Config WithAddress(const std::string& address, const std::string& base_url = "") {
  Config c = CreateDefaultConfig();
  c.app.directory = "/data";
  c.server.address = address;
  c.server.base_url = base_url;
  return c;
}

TEST(ListenEndpointTest, Table) {
  struct Case {
    std::string address, network, error;
  };
  // An empty port and the service name "http" are both accepted; the latter needs a services
  // database on the test machine. "::1:80" fails because an IPv6 host must be bracketed.
  const Case cases[] = {
      {"127.0.0.1:4433", "tcp", ""},
      {"[::1]:4433", "tcp", ""},
      {":4433", "tcp", ""},
      {"127.0.0.1:http", "tcp", ""},
      {"127.0.0.1:", "tcp", ""},
      {"unix:/run/vesko.sock", "unix", ""},
      {"unix:run/vesko.sock", "", "server.address: Unix sockets require an absolute path, such as unix:/run/vesko/vesko.sock"},
      {"unix:", "", "server.address: Unix sockets require an absolute path, such as unix:/run/vesko/vesko.sock"},
      {"localhost", "", "server.address: use a TCP host:port address"},
      {"::1:80", "", "server.address: use a TCP host:port address"},
      {"127.0.0.1:70000", "", "server.address: use a TCP port between 0 and 65535 or a known service name"},
      {"127.0.0.1:nosuchservice", "", "server.address: use a TCP port between 0 and 65535 or a known service name"},
  };
  for (const auto& tc : cases) {
    Server s;
    s.address = tc.address;
    auto r = s.ListenEndpoint();
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.address << ": " << r.error().text();
      EXPECT_EQ(r->network, tc.network);
      // A Unix address comes back without its five-character prefix, "unix:/run/vesko.sock" as
      // "/run/vesko.sock", while a TCP address is unchanged.
      EXPECT_EQ(r->address, tc.network == "unix" ? tc.address.substr(5) : tc.address);
    } else {
      ASSERT_FALSE(r.has_value()) << tc.address;
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
}

TEST(BaseURLTest, DerivedAndConfigured) {
  struct Case {
    std::string address, base_url, want, error;
  };
  const Case cases[] = {
      {"127.0.0.1:4433", "", "http://127.0.0.1:4433", ""},
      {"[::1]:4433", "", "http://[::1]:4433", ""},
      {"0.0.0.0:4433", "", "", "server: base_url must be specified when listening on 0.0.0.0"},
      {"[::]:4433", "", "", "server: base_url must be specified when listening on ::"},
      {":4433", "", "", "failed to parse listen address: "},
      {"localhost:4433", "", "", "failed to parse listen address: "},
      {"unix:/run/x.sock", "", "", "server.base_url must be specified when listening on a Unix socket"},
      {"unix:/run/x.sock", "https://search.example/", "https://search.example", ""},
      {"0.0.0.0:4433", "https://h.example/app/", "https://h.example/app", ""},
      {"127.0.0.1:4433", "https://h.example:0", "https://h.example:0", ""},
      {"127.0.0.1:4433", "https://h.example/?", "",
       "server.base_url must be an HTTP or HTTPS URL with a hostname and without credentials, a query, or a fragment"},
      {"127.0.0.1:4433", "https://u:p@h.example", "",
       "server.base_url must be an HTTP or HTTPS URL with a hostname and without credentials, a query, or a fragment"},
      {"127.0.0.1:4433", "https://h.example/#x", "",
       "server.base_url must be an HTTP or HTTPS URL with a hostname and without credentials, a query, or a fragment"},
      {"127.0.0.1:4433", "ftp://h.example", "",
       "server.base_url must be an HTTP or HTTPS URL with a hostname and without credentials, a query, or a fragment"},
      {"127.0.0.1:4433", "https://h.example:99999", "", "server.base_url must use a port between 0 and 65535"},
  };
  for (const auto& tc : cases) {
    Config c = WithAddress(tc.address, tc.base_url);
    auto st = c.UpdateBaseURL(tc.base_url);
    if (tc.error.empty()) {
      ASSERT_TRUE(st.has_value()) << tc.address << " " << tc.base_url << ": " << st.error().text();
      EXPECT_EQ(c.server.base_url, tc.want);
      // The flag has to mirror whether the URL was derived, because UpdateListenAddress reads it
      // later.
      EXPECT_EQ(c.uses_default_base_url, tc.base_url.empty());
    } else {
      ASSERT_FALSE(st.has_value()) << tc.address << " " << tc.base_url;
      // A prefix is compared because the listen address error goes on to quote the rejected
      // address.
      EXPECT_THAT(st.error().text(), ::testing::StartsWith(tc.error));
    }
  }
}

TEST(BaseURLTest, ListenAddressMovesDerivedURLOnly) {
  Config c = WithAddress("127.0.0.1:4433");
  ASSERT_TRUE(c.UpdateBaseURL(""));
  ASSERT_TRUE(c.UpdateListenAddress("127.0.0.1:8080"));
  EXPECT_EQ(c.server.base_url, "http://127.0.0.1:8080");
  // "nonsense" has no colon, so the check on the copied server fails and the address from the
  // previous update must survive.
  EXPECT_FALSE(c.UpdateListenAddress("nonsense").has_value());
  EXPECT_EQ(c.server.address, "127.0.0.1:8080");

  Config fixed = WithAddress("127.0.0.1:4433");
  ASSERT_TRUE(fixed.UpdateBaseURL("https://me.example"));
  ASSERT_TRUE(fixed.UpdateListenAddress("127.0.0.1:8080"));
  // A configured URL clears uses_default_base_url, so moving the listener leaves it alone.
  EXPECT_EQ(fixed.server.base_url, "https://me.example");
}

TEST(BaseURLTest, PathsAndWebSocket) {
  Config c = WithAddress("127.0.0.1:4433");
  // The trailing slash goes before the URL is stored, and the joins below must then give a single
  // slash whether or not the path brings its own.
  ASSERT_TRUE(c.UpdateBaseURL("https://h.example:8443/app/"));
  EXPECT_EQ(c.server.base_url, "https://h.example:8443/app");
  EXPECT_EQ(c.BaseURL("/api"), "https://h.example:8443/app/api");
  EXPECT_EQ(c.BaseURL("api"), "https://h.example:8443/app/api");
  EXPECT_EQ(c.BaseURL(""), "https://h.example:8443/app");
  EXPECT_EQ(c.WebSocketURL(), "wss://h.example:8443/app/search");
  EXPECT_EQ(c.BasePathPrefix(), "/app");
  // Host includes the port, since it returns the authority and not the bare host name.
  EXPECT_EQ(c.Host(), "h.example:8443");

  Config plain = WithAddress("127.0.0.1:4433");
  ASSERT_TRUE(plain.UpdateBaseURL(""));
  EXPECT_EQ(plain.WebSocketURL(), "ws://127.0.0.1:4433/search");
  // A root URL has an empty prefix, not "/", so it can be put before a path that starts with a
  // slash.
  EXPECT_EQ(plain.BasePathPrefix(), "");

  Config dots = WithAddress("127.0.0.1:4433");
  // One of the two final slashes is removed on storing and the other when the socket URL is built;
  // cleaning then resolves "a/..", which leaves "/b/search".
  ASSERT_TRUE(dots.UpdateBaseURL("http://h.example/a/../b//"));
  EXPECT_EQ(dots.WebSocketURL(), "ws://h.example/b/search");

  // Never validated: parsed afresh; unparsable gives empty answers.
  Config raw = WithAddress("127.0.0.1:4433", "not a url");
  EXPECT_EQ(raw.WebSocketURL(), "");
  EXPECT_EQ(raw.Host(), "");
  // Without a usable base nothing counts as the same host, not even the listen address itself.
  EXPECT_FALSE(raw.IsSameHost("http://127.0.0.1:4433/"));
}

TEST(IsSameHostTest, Table) {
  struct Case {
    std::string base, text;
    bool want;
  };
  // Loopback spellings are interchangeable only when scheme and port agree. An explicit 443
  // differs from an absent port, and "%%bad" is false because it does not parse.
  const Case cases[] = {
      {"http://localhost:4433", "http://127.0.0.1:4433", true},
      {"http://localhost:4433", "http://127.0.0.1", false},
      {"http://localhost:4433", "https://127.0.0.1:4433", false},
      {"http://localhost:4433", "http://LOCALHOST.:4433/x", true},
      {"http://127.0.0.1:4433", "http://127.1.2.3:4433", true},
      {"http://127.0.0.1:4433", "http://[::1]:4433", true},
      {"http://127.0.0.1:4433", "http://example.com:4433", false},
      {"https://Search.Example", "https://search.example./page", true},
      {"https://search.example", "https://search.example:443/", false},
      {"https://search.example", "https://other.example", false},
      {"https://search.example", "vesko://anything", true},
      {"https://search.example", "MARVIK://x", true},
      {"https://search.example", "%%bad", false},
  };
  for (const auto& tc : cases) {
    Config c = WithAddress("127.0.0.1:4433");
    // The bases must pass validation, so a false result below comes from the text or the
    // comparison, not from a missing base.
    ASSERT_TRUE(c.UpdateBaseURL(tc.base));
    EXPECT_EQ(c.IsSameHost(tc.text), tc.want) << tc.base << " vs " << tc.text;
  }
}

TEST(PathsTest, FullPathAndDatabase) {
  Config c = WithAddress("127.0.0.1:4433");
  EXPECT_EQ(c.FullPath("/abs/x"), "/abs/x");
  EXPECT_EQ(c.FullPath("rules.json"), "/data/rules.json");
  EXPECT_EQ(c.RulesPath(), "/data/rules.json");
  // Both the ".." and the trailing slash are resolved by text alone; no such directory has to
  // exist.
  EXPECT_EQ(c.FullPath("a/../b/"), "/data/b");
  // "./" resolves beside the test binary, whose directory varies, so just the start and the end of
  // the result are checked, plus that it is not under the data directory.
  const std::string beside = c.FullPath("./db.sqlite3");
  EXPECT_TRUE(beside.ends_with("/db.sqlite3"));
  EXPECT_TRUE(beside.starts_with("/"));
  EXPECT_NE(beside, "/data/db.sqlite3");

  auto sqlite = c.DatabaseConnection();
  EXPECT_EQ(sqlite.kind, DatabaseKind::kSQLite);
  // The default database name has no "=", so it is treated as a file under "/data".
  EXPECT_EQ(sqlite.target, "/data/db.sqlite3");
  c.server.database = "host=db user=vesko";
  auto pg = c.DatabaseConnection();
  EXPECT_EQ(pg.kind, DatabaseKind::kPostgreSQL);
  // Connection settings must pass through untouched, without being joined to the data directory.
  EXPECT_EQ(pg.target, "host=db user=vesko");
}

}  // namespace
}  // namespace vesko::config
