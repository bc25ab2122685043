// The web application's routes through the real request pipeline and server
// on 127.0.0.1, over the application embedded in this program, a real index
// and a real SQLite database.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/testing/eventually.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/metrics/metrics.h"
#include "server/model/history.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/webserver/app/app.h"
#include "server/webserver/extension.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {
namespace {

using platform::httpd::testing::RawResponse;

constexpr std::string_view kAppTestSearchURL = "https://ws.test/?q={query}";

// Runs one server at a time for a test. The routes and files are set up from cfg_ in
// startServer(), so a test changes its options first and then starts; to try other options it
// calls stopServer() and starts again.
class AppServerTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dir_ / "data").string();
    cfg_.app.search_url = std::string(kAppTestSearchURL);
    // Most queries in these tests have no hits. With the redirect off they still get the shell;
    // RedirectWhenNothingIsFound turns it on for itself.
    cfg_.app.redirect_on_no_results = false;
    cfg_.indexer.detect_languages = false;
    setBaseURL("http://127.0.0.1:4433/");
  }
  void TearDown() override {
    // The server goes first, so that no request is being served while the metrics and the index
    // are taken down.
    stopServer();
    if (metrics_) metrics_->Stop();
    if (idx_) {
      // Detaches the metric set before it is destroyed below, so the index is not left with a
      // pointer to a dead object.
      idx_->SetMetrics(nullptr);
      idx_->Close();
    }
    // The metric set was created with a raw pointer to the index and therefore has to be destroyed
    // before it.
    metrics_.reset();
    idx_.reset();
    // Later tests of this program find the files prepared for the root.
    ASSERT_TRUE(parseStaticFiles(embeddedApp(), ""));
    StoreTest::TearDown();
  }

  // Call this before startServer(), which prepares the files for the base path in force at that
  // moment.
  void setBaseURL(std::string_view url) {
    cfg_.server.base_url = std::string(url);
    ASSERT_TRUE(cfg_.UpdateBaseURL(url));
  }

  indexer::Indexer& index() {
    // The index is opened with cfg_ as it stands at the first call; later calls return the same
    // index and ignore options changed since.
    if (!idx_) {
      auto idx = indexer::Indexer::New(cfg_);
      EXPECT_TRUE(idx) << idx.error().text();
      idx_ = std::move(*idx);
    }
    return *idx_;
  }

  // The index is opened only by the tests that search or count.
  void startServer() {
    // The metric set is built over an index, so turning metrics on opens one. A set left from an
    // earlier start in the same test is kept.
    if (cfg_.server.metrics && !metrics_) {
      index();
      metrics_ = metrics::Metrics::New(cancel_.token(), idx_.get());
      idx_->SetMetrics(metrics_.get());
    }
    // Prepared again at each start because the base path is written into the files: under
    // "/search/" the shell refers to "/search/_app/immutable/".
    ASSERT_TRUE(parseStaticFiles(embeddedApp(), cfg_.BasePathPrefix()));
    std::vector<Endpoint> table = NewEndpointTable();
    InstallSearchEndpoints(table);
    InstallAppEndpoints(table);
    // The index pointer is null here unless the test has called index() or turned metrics on.
    gen_ = registerEndpoints(cfg_, idx_.get(), {}, table);
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    // Port 0 lets the system pick a free port, so the real address is read back here, before the
    // listener is moved into the serving task.
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    // Serve() occupies its thread until the server is closed, hence the separate one. The lambda
    // is mutable because it moves the listener out of its own capture.
    serving_ = std::async(std::launch::async,
                          [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  void stopServer() {
    // Lets a test stop the server itself and TearDown() call this again without effect.
    if (!server_) return;
    server_->Close();
    // The serving task still uses the server object until Serve() returns, so it is waited for
    // before the object is destroyed.
    serving_.wait();
    server_.reset();
  }

  RawResponse request(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                      std::string_view body = {}) {
    auto r = platform::httpd::testing::Do(address_, method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // After a transport error the failure is already recorded; a default response lets the
    // caller's checks run on without touching the missing value.
    return r ? *r : RawResponse{};
  }
  RawResponse get(std::string_view target, const std::vector<std::string>& headers = {}) {
    return request("GET", target, headers);
  }

  // The name of one prepared module under _app/immutable/.
  static std::string anyModule() {
    // Looks up whatever module comes first, so no test depends on the name a build gave it. The
    // list is the one parseStaticFiles() filled last, so call this after startServer().
    for (const auto& [path, bytes] : staticFiles()) {
      if (path.starts_with("_app/immutable/") && path.ends_with(".js")) return path;
    }
    ADD_FAILURE() << "no module under _app/immutable/";
    return "missing.js";
  }
  static std::string stored(std::string_view path) {
    // Reads the bytes as embedded, before any preparation. Use staticFiles() instead for a file
    // that preparation rewrites, such as a module.
    auto bytes = embeddedApp().Read("app/" + std::string(path));
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : std::string();
  }

  // Checks that `r` is the shell with a nonce of its own and returns it.
  static std::string expectShell(const RawResponse& r, std::string_view what) {
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << what;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << what;
    const std::string_view csp = r.headers.Get("Content-Security-Policy");
    constexpr std::string_view kHead = "script-src 'strict-dynamic' 'nonce-";
    // The value is the fixed head, 26 characters from the base32 alphabet (A-Z, 2-7) and a closing
    // quote, which accounts for the 27. At 5 bits a character that is room for 130 bits. The size
    // check also rules out further directives after the nonce.
    const bool shaped = csp.starts_with(kHead) && csp.ends_with("'") && csp.size() == kHead.size() + 27 &&
                        csp.substr(kHead.size(), 26).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") ==
                            std::string_view::npos;
    // Without a well-formed nonce the tag checks below would mean nothing, so the helper gives up
    // with an empty string.
    if (!shaped) {
      ADD_FAILURE() << what << ": Content-Security-Policy " << csp;
      return {};
    }
    const std::string nonce(csp.substr(kHead.size(), 26));
    // Every script tag carries the header's nonce; there is at least one.
    std::size_t tags = 0;
    // Searches for the bare "<script" so that a tag with no nonce, or with other attributes, is
    // found too and then fails the comparison with the full tag. Going on from at + 1 keeps find()
    // from returning the same hit again.
    for (std::size_t at = r.body.find("<script"); at != std::string::npos; at = r.body.find("<script", at + 1)) {
      ++tags;
      const std::string tag = "<script nonce=\"" + nonce + "\">";
      EXPECT_EQ(r.body.compare(at, tag.size(), tag), 0) << what << ": " << r.body.substr(at, 60);
    }
    EXPECT_GE(tags, 1u) << what;
    // The built shell contains this placeholder for the base path; finding it in a response would
    // mean the file was served unprepared.
    EXPECT_EQ(r.body.find("magic-string-that-we-replace"), std::string::npos) << what;
    return nonce;
  }

  config::Config cfg_;
  // Null until index() first runs.
  std::unique_ptr<indexer::Indexer> idx_;
  CancelSource cancel_;
  std::unique_ptr<metrics::Metrics> metrics_;
  Generation gen_;
  // Host and port of the running server; set by startServer().
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  // Comes from std::async, so its destructor waits for the task. The server has to be closed
  // first, as stopServer() does, or that wait would not end.
  std::future<Status> serving_;
};

using AppShellTest = AppServerTest;

TEST_P(AppShellTest, ShellCarriesAFreshNonceOnEveryClientRoute) {
  startServer();
  std::set<std::string> nonces;
  // "/" is listed twice so that two requests for the same page must differ in their nonce. "/_app"
  // names a directory and not a file, the profiler is not turned on here, and a single "!" is no
  // search shortcut, so these too get the shell.
  for (std::string_view target : {"/", "/", "/index.html", "/history", "/rules?x=1", "/preview?id=1", "/_app",
                                  "/debug/pprof/", "/?q=!"}) {
    const std::string nonce = expectShell(get(target), target);
    // insert() reports false in second when the nonce was already in the set.
    EXPECT_TRUE(nonces.insert(nonce).second) << target << " reused a nonce";
  }
  // The shell boots the modules under the root.
  const RawResponse root = get("/");
  EXPECT_NE(root.body.find("/_app/immutable/"), std::string::npos) << root.body;
  // HEAD answers like GET without the body.
  RawResponse head = request("HEAD", "/", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Cache-Control"), "no-store");
}

TEST_P(AppShellTest, FilesCarryTheirTypeAndCacheRule) {
  startServer();
  const std::string module = anyModule();
  struct Case {
    std::string target;
    int status;
    std::string_view type, cache;
    std::string body;
  };
  // The module is compared with its prepared form, the other files with their embedded bytes,
  // which shows that those are served unchanged. A module may be cached for 31536000 seconds,
  // which is 365 days, while version.json has to be revalidated on each use. An unknown path under
  // "/api/" or "/static/" gets a plain 404 and not the shell.
  const std::vector<Case> cases = {
      {"/" + module, 200, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
       staticFiles().at(module)},
      {"/_app/version.json", 200, "application/json", "no-cache", stored("_app/version.json")},
      {"/logo.png", 200, "image/png", "public, max-age=3600", stored("logo.png")},
      {"/static/logo.png", 200, "image/png", "public, max-age=3600", stored("logo.png")},
      {"/favicon.ico", 200, "image/vnd.microsoft.icon", "public, max-age=3600", stored("favicon.ico")},
      {"/api/nothing", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/static/nothing.png", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    const RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << c.target;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not the binary content of
    // both files.
    EXPECT_TRUE(r.body == c.body) << c.target << ": " << r.body.size() << " bytes";
  }
  const std::string version = stored("_app/version.json");
  EXPECT_NE(version.find("\"version\""), std::string::npos) << version;
}

TEST_P(AppShellTest, StaticFilesAnswerRangesAndConditionalRequests) {
  startServer();
  const std::string logo = stored("logo.png");
  // The ranges below reach offset 10 and count 5 bytes back from the end; the size makes sure that
  // they all lie inside the file and that "10-" is not empty.
  ASSERT_GT(logo.size(), 20u);
  const std::string size = std::to_string(logo.size());
  const RawResponse full = get("/static/logo.png");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.headers.Get("Accept-Ranges"), "bytes");
  const std::string etag(full.headers.Get("ETag"));
  ASSERT_FALSE(etag.empty());

  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string content_range;
    std::string body;
  };
  // For a file of 1000 bytes, "-5" gives "bytes 995-999/1000", an end past the file is cut to 999,
  // and a start at 1000 overlaps nothing and gives 416. An unknown unit, several ranges at once,
  // or an If-Range that does not match all fall back to the whole file with 200. If-None-Match
  // compares weakly, so the W/ form of the tag still gives 304, while a failed If-Match gives 412.
  const std::vector<Case> cases = {
      {{"Range: bytes=0-9"}, 206, "bytes 0-9/" + size, logo.substr(0, 10)},
      {{"Range: bytes=10-"}, 206, "bytes 10-" + std::to_string(logo.size() - 1) + "/" + size, logo.substr(10)},
      {{"Range: bytes=-5"}, 206, fmt::format("bytes {}-{}/{}", logo.size() - 5, logo.size() - 1, size),
       logo.substr(logo.size() - 5)},
      {{"Range: bytes=0-999999999"}, 206, fmt::format("bytes 0-{}/{}", logo.size() - 1, size), logo},
      {{"Range: bytes=" + size + "-"}, 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {{"Range: lines=1-2"}, 200, "", logo},
      {{"Range: bytes=0-1,4-5"}, 200, "", logo},
      {{"Range: bytes=0-9", "If-Range: \"other\""}, 200, "", logo},
      {{"Range: bytes=0-9", "If-Range: " + etag}, 206, "bytes 0-9/" + size, logo.substr(0, 10)},
      {{"If-None-Match: " + etag}, 304, "", ""},
      {{"If-None-Match: W/" + etag + ", \"x\""}, 304, "", ""},
      {{"If-None-Match: \"x\""}, 200, "", logo},
      {{"If-Match: \"x\""}, 412, "", ""},
  };
  for (const Case& c : cases) {
    const RawResponse r = get("/static/logo.png", c.headers);
    // The label is the first header alone, so the three cases that begin with bytes=0-9 read the
    // same in a failure message; the status tells them apart.
    const std::string what = c.headers.empty() ? "" : c.headers.front();
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << what;
    EXPECT_TRUE(r.body == c.body) << what << ": " << r.body.size() << " bytes";
    // A client joins a part to, or keeps using, a copy it already has, so these answers must carry
    // the same tag as the full response.
    if (c.status == 206 || c.status == 304) {
      EXPECT_EQ(r.headers.Get("ETag"), etag) << what;
    }
  }
}

TEST_P(AppShellTest, BasePathPrefixesTheApplication) {
  setBaseURL("http://127.0.0.1:4433/search/");
  startServer();
  // The prefix is accepted with and without its closing slash.
  for (std::string_view target : {"/search/", "/search", "/search/history"}) {
    const RawResponse r = get(target);
    expectShell(r, target);
    EXPECT_NE(r.body.find("/search/_app/immutable/"), std::string::npos) << target;
  }
  const std::string module = anyModule();
  const RawResponse m = get("/search/" + module);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  // Modules hold the base path as well, so the placeholder must be gone from them and not just
  // from the shell.
  EXPECT_EQ(m.body.find("magic-string-that-we-replace"), std::string::npos);
  EXPECT_EQ(get("/search/static/logo.png").status, 200);
  EXPECT_EQ(get("/search/api/nothing").status, 404);
  // The same module without the prefix lies outside the application: the answer is a 404 with an
  // empty body, neither the shell nor the "404 page not found" text.
  const RawResponse outside = get("/" + module);
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "");
  // The health route stays at the root, whatever the base path.
  EXPECT_EQ(get("/health").status, 200);
}

TEST_P(AppShellTest, WebSearchShortcut) {
  // Two placeholders show that just the first one is filled in; the second comes back literally in
  // each Location below.
  cfg_.app.search_url = "https://ws.test/?q={query}&again={query}";
  startServer();
  struct Case {
    std::string_view target;
    std::string_view location;  // empty: the shell
  };
  // The marks count at either end of the query. In the third case the query decodes to "!!  café
  // !'()*~/"; the marks and the spaces after them are dropped, and encoding the rest gives
  // "caf%C3%A9%20!'()*~%2F". A "+" is read as a space and written as %20. The marks alone still
  // redirect, with an empty query.
  const Case cases[] = {
      {"/?q=!!espresso%20machines", "https://ws.test/?q=espresso%20machines&again={query}"},
      {"/?q=tea!!", "https://ws.test/?q=tea&again={query}"},
      {"/?q=!!%20%20caf%C3%A9%20!%27()*~%2F&x=1", "https://ws.test/?q=caf%C3%A9%20!'()*~%2F&again={query}"},
      {"/history?q=!!a+b", "https://ws.test/?q=a%20b&again={query}"},
      {"/?q=!!", "https://ws.test/?q=&again={query}"},
      {"/?q=!", ""},
      {"/?q=a!b", ""},
  };
  for (const Case& c : cases) {
    const RawResponse r = get(c.target);
    if (c.location.empty()) {
      expectShell(r, c.target);
    } else {
      EXPECT_EQ(r.status, 302) << c.target;
      EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
    }
  }
}

TEST_P(AppShellTest, RedirectWhenNothingIsFound) {
  cfg_.app.redirect_on_no_results = true;
  document::Document d;
  d.URL = "https://shop.example/espresso";
  d.Title = "Espresso machines";
  d.Text = "A guide to espresso machines and grinders.";
  d.LanguageOverride = "en";
  // Adding the document opens the index before startServer(), which then hands the handlers a real
  // index and not null.
  ASSERT_TRUE(index().Add(d));
  ASSERT_TRUE(model::UpdateHistory(0, "quokka facts", "https://zoo.example/quokka", "Quokkas"));
  startServer();
  struct Case {
    std::string_view target;
    std::string_view location;  // empty: the shell
  };
  // The spaces around the second query survive into the redirect, unlike those after the "!!"
  // marks. "quokka facts" is not in the indexed document, but the history entry added above counts
  // as a find, so no redirect follows.
  const Case cases[] = {
      {"/?q=nothingmatchesthis%20zzz", "https://ws.test/?q=nothingmatchesthis%20zzz"},
      {"/?q=%20nothingmatchesthis%20", "https://ws.test/?q=%20nothingmatchesthis%20"},
      {"/?q=espresso", ""},
      {"/?q=quokka%20facts", ""},
      {"/?q=a(", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    const RawResponse r = get(c.target);
    if (c.location.empty()) {
      expectShell(r, c.target);
    } else {
      EXPECT_EQ(r.status, 302) << c.target;
      EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
    }
  }
}

// Parses an exposition with the reference parser of python3-prometheus-client
// and returns the names of its metric families, one per line.
std::string appParseExposition(const std::filesystem::path& dir, const std::string& text, bool openmetrics) {
  const auto input = dir / "exposition.txt";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the parser opens it.
  std::ofstream(input, std::ios::binary) << text;
  const std::string parser =
      fmt::format("from prometheus_client.{}parser import text_string_to_metric_families",
                  openmetrics ? "openmetrics." : "");
  // The line breaks reach Python as they are, because the shell keeps them inside the single
  // quotes. Sending stderr to stdout puts a Python traceback into the returned text.
  const std::string cmd = fmt::format(
      "/usr/bin/python3 -c '{}\nimport sys\nfor f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    print(f.name)' {} 2>&1",
      parser, input.string());
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose() waits for the command and returns its exit status; it is nonzero when the parser
  // rejects the text and also when the Python module is not installed.
  const int rc = pclose(p);
  return rc == 0 ? out : "parser failed: " + out;
}

TEST_P(AppShellTest, MetricsParseWithTheReferenceParser) {
  cfg_.server.metrics = true;
  startServer();
  ASSERT_EQ(get("/?q=x").status, 200);
  const RawResponse text = get("/metrics");
  ASSERT_EQ(text.status, 200);
  EXPECT_TRUE(text.headers.Get("Content-Type").starts_with("text/plain")) << text.headers.Get("Content-Type");
  const std::string names = appParseExposition(dir_.path(), text.body, false);
  EXPECT_NE(names.find("marvik_queries"), std::string::npos) << names;
  // Both error results of appParseExposition() contain "failed", so this one search covers them. A
  // metric family with that word in its name would trip it too.
  EXPECT_EQ(names.find("failed"), std::string::npos) << names;

  // Asks for the other format by its Accept header. Its parser is the stricter one and also
  // insists on the closing "# EOF" line.
  const RawResponse om = get("/metrics", {"Accept: application/openmetrics-text; version=1.0.0"});
  ASSERT_EQ(om.status, 200);
  EXPECT_TRUE(om.headers.Get("Content-Type").starts_with("application/openmetrics-text"));
  const std::string om_names = appParseExposition(dir_.path(), om.body, true);
  EXPECT_EQ(om_names.find("failed"), std::string::npos) << om_names;
}

TEST_P(AppShellTest, MetricsOffAnswers404) {
  startServer();
  const RawResponse r = get("/metrics");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

TEST_P(AppShellTest, ProfilerReportsWithoutAuthentication) {
  cfg_.app.profiler = true;
  startServer();
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view contains;
  };
  // Neither user handling nor an access token is set in this test, so the routes answer anyone.
  // "server_webserver_app_test" is expected in the command line because the server runs inside
  // this test program.
  const Case cases[] = {
      {"GET", "/debug/pprof", 200, "cmdline"},
      {"GET", "/debug/pprof/", 200, "nothing in this program records an execution trace"},
      {"GET", "/debug/pprof/status", 200, "Threads:"},
      {"GET", "/debug/pprof/memory", 200, "Rss:"},
      {"GET", "/debug/pprof/cmdline", 200, "server_webserver_app_test"},
      {"GET", "/debug/pprof/trace", 501, "nothing in this program records an execution trace"},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"GET", "/debug/pprof/heapdump", 404, "Unknown profile"},
  };
  for (const Case& c : cases) {
    const RawResponse r = request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "") << c.target;
  }
  // The function itself in the C library, not a stub of this program.
  const auto address = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "dladdr"));
  ASSERT_NE(address, 0u);
  // Sends two addresses joined by "+", the second of which is not a hex number. The lookup still
  // has to succeed for the first, so one bad entry does not spoil the request.
  const RawResponse sym = request("POST", "/debug/pprof/symbol", {}, fmt::format("{:#x}+0xzz", address));
  EXPECT_EQ(sym.status, 200);
  EXPECT_NE(sym.body.find("dladdr"), std::string::npos) << sym.body;
}

// One CPU profile at a time: a second request is refused while one runs, a
// client that leaves ends its profile early, and the next one is taken.
TEST_P(AppShellTest, ProfilerTakesOneCPUProfileAtATime) {
  cfg_.app.profiler = true;
  startServer();
  // A long profile, then a probe. Should the probe reach the profiler first
  // (it then takes a short profile of its own, and the long one may have
  // been refused meanwhile), both are tried again.
  std::optional<platform::httpd::testing::RawConn> first;
  RawResponse busy;
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    // Drops the long profile of the previous attempt, which could otherwise hold the profiler
    // while a new one is asked for.
    if (first) first->Reset();
    auto conn = platform::httpd::testing::RawConn::Dial(address_);
    if (!conn) return false;
    first.emplace(std::move(*conn));
    // An hour is long enough that the profile is surely still running when the probe arrives; the
    // probe asks for one second, so little time is lost if it gets there first.
    if (!first->Send(platform::httpd::testing::FormatRequest("GET", "/debug/pprof/profile?seconds=3600", {}, {}))) {
      return false;
    }
    busy = get("/debug/pprof/profile?seconds=1");
    return busy.status == 409;
  }));
  EXPECT_EQ(busy.body, "a CPU profile is already being taken; ask again when it is done\n");
  // Closing the connection is what ends the hour-long profile. The server notices it a little
  // later, so the next request is repeated until it is taken.
  first->Reset();

  RawResponse next;
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    next = get("/debug/pprof/profile?seconds=1");
    return next.status == 200;
  })) << next.status << " " << next.body;
  EXPECT_EQ(next.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(next.headers.Get("Content-Disposition"), "attachment; filename=\"profile\"");
  // The profiler's file: a header of five machine words (0, 3, 0, the
  // sampling period, 0), the samples, the process's memory map.
  ASSERT_GE(next.body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t header[5];
  // Copied out because the bytes of a string need not be aligned for machine words.
  std::memcpy(header, next.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_GT(header[3], 0u);
  // The permission field of an executable mapping; finding it shows that the memory map was
  // written after the samples.
  EXPECT_NE(next.body.find(" r-xp "), std::string::npos);
}

TEST_P(AppShellTest, ProfilerIsGuarded) {
  cfg_.app.profiler = true;
  cfg_.app.user_handling = true;
  // Names the header that carries the user, so the requests below can act as a given user without
  // logging in.
  cfg_.server.proxy_auth_header = "X-Remote-User";
  ASSERT_TRUE(model::CreateUser("root", "password1", true));
  startServer();
  // Refused without a user and for bob, whom this test does not create; root, created above, gets
  // through.
  EXPECT_EQ(get("/debug/pprof/status").status, 403);
  EXPECT_EQ(get("/debug/pprof/status", {"X-Remote-User: bob"}).status, 403);
  EXPECT_EQ(request("POST", "/debug/pprof/symbol", {"X-Remote-User: bob"}, "0x1").status, 403);
  EXPECT_EQ(get("/debug/pprof/status", {"X-Remote-User: root"}).status, 200);
  // Each mode needs a server of its own, since the routes are registered from cfg_ in
  // startServer().
  stopServer();

  cfg_.app.user_handling = false;
  cfg_.app.access_token = "app-test-token";
  startServer();
  // The token is accepted from either header, X-Access-Token or Authorization with the Bearer
  // scheme; no token and a wrong one are both refused.
  EXPECT_EQ(get("/debug/pprof/cmdline").status, 403);
  EXPECT_EQ(get("/debug/pprof/cmdline", {"X-Access-Token: wrong"}).status, 403);
  EXPECT_EQ(get("/debug/pprof/cmdline", {"X-Access-Token: app-test-token"}).status, 200);
  EXPECT_EQ(get("/debug/pprof/cmdline", {"Authorization: Bearer app-test-token"}).status, 200);
  stopServer();

  // Off, the paths are client routes of the application.
  cfg_.app.profiler = false;
  startServer();
  // The access token is still set, yet the shell comes back without it: the guard belongs to the
  // profiler routes.
  expectShell(get("/debug/pprof/"), "/debug/pprof/ off");
  expectShell(get("/debug/pprof/cmdline"), "/debug/pprof/cmdline off");
  // The client routes answer GET, so a POST to such a path is refused by its method and not as
  // unknown.
  EXPECT_EQ(request("POST", "/debug/pprof/symbol", {}, "0x1").status, 405);
}

TEST(AppHelpersTest, EncodingAndMediaTypes) {
  EXPECT_EQ(encodeURIComponent("a b/c?d=e&f+g"), "a%20b%2Fc%3Fd%3De%26f%2Bg");
  EXPECT_EQ(encodeURIComponent("-_.!~*'()AZaz09"), "-_.!~*'()AZaz09");
  // Encoding works byte by byte: the two UTF-8 bytes of "é" become two escapes, and a value below
  // 16 is padded to two digits.
  EXPECT_EQ(encodeURIComponent("\xC3\xA9\x01"), "%C3%A9%01");
  EXPECT_EQ(webSearchURL("https://ws.test/?q={query}&b={query}", "x y"), "https://ws.test/?q=x%20y&b={query}");
  // A search address without a placeholder comes back unchanged and the query is dropped.
  EXPECT_EQ(webSearchURL("https://ws.test/", "x"), "https://ws.test/");
  // The extension is matched without regard to case, and a dot counts just in the last part of the
  // path: "dir.d/noext" has no extension, and a backslash separates parts like a slash.
  const std::pair<std::string_view, std::string_view> types[] = {
      {"_app/immutable/index-AbC.js", "text/javascript; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"logo.png", "image/png"},
      {"_app/version.json", "application/json"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"f.woff2", "font/woff2"},
      {"dir.d/noext", "application/octet-stream"},
      {"a\\b.c\\name", "application/octet-stream"},
      {"archive.xyz", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(appContentType(path), type) << path;
}

// The TEST_P cases above run through this list of databases; without it they would not run at all.
// AppHelpersTest is a plain TEST and does not depend on it.
INSTANTIATE_TEST_SUITE_P(SQLite, AppShellTest, ::testing::Values(model::DatabaseKind::kSQLite),
                         [](const auto& info) { return model::testing::KindName(info.param); });

}  // namespace
}  // namespace vesko::server::webserver
