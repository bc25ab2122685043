// Live reload against the real server on loopback: the configuration file
// is edited and POST /api/reload replaces the generation, refuses, drains,
// restores or stops.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/rfc3339.h"
#include "base/testing/eventually.h"
#include "config/log_settings.h"
#include "config/test_env.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/extractor/registry.h"
#include "server/indexer/indexer.h"
#include "server/model/db.h"
#include "server/model/user.h"
#include "server/model/web_session.h"
#include "server/runtime/runtime.h"
#include "server/session/session.h"
#include "server/webserver/endpoints/endpoints.h"

namespace vesko::server::runtime {
namespace {

namespace fs = std::filesystem;
using platform::httpd::testing::Do;
using platform::httpd::testing::RawConn;
using platform::httpd::testing::RawResponse;

// The default headers for a reload: the token that writeConfig() puts in the file, and an origin.
// Dropping the token gives 403.
const std::vector<std::string> kReloadAuth = {"X-Access-Token: the-token", "Origin: vesko://"};

// What the configuration file says; the rest is fixed.
struct ReloadFile {
  // The defaults are the configuration the server starts with. A test names only the fields it
  // changes, and a changed level doubles as a sign of whether a reload took effect.
  std::string level = "info";
  // Port 0 lets the system choose. Because the text stays the same from one file to the next, a
  // reload keeps the listener and the chosen port.
  std::string address = "127.0.0.1:0";
  // Left empty, the database line is omitted from the file.
  std::string database{};
  bool users = false;
  std::string extra{};  // whole top-level sections
};

// Runs listenRuntime() on a second thread of the test process, so tests can use HTTP and also look
// at process-wide state such as the log level. SetUp writes and loads the file but does not start
// the server: a test may still change cfg_, set beforeStart or fill ListenOptions before it calls
// start().
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = env_.root() / "data";
    writeConfig({});
    auto st = config::Load(configPath().string(), {}, cfg_);
    ASSERT_TRUE(st) << st.error().text();
    // Logging is switched here with the same Prepare and Apply pair that a reload uses, so the
    // first messages already reach the file that logText() reads.
    auto change = logging::DefaultManager().Prepare(config::LogSettingsOf(cfg_.app));
    ASSERT_TRUE(change) << change.error().text();
    ASSERT_TRUE(change->Apply());
  }
  void TearDown() override {
    // The future is invalid if the test never started a server or has already taken its result.
    // Otherwise the server thread must end before the log manager is closed and the database
    // reset, since it uses both.
    if (run_.result.valid()) {
      run_.ctx.Cancel();
      run_.result.wait();
    }
    (void)logging::DefaultManager().Close();
    // The level belongs to the whole process; a test that ended at debug would otherwise pass it
    // on to the next one.
    logging::SetGlobalLevel(logging::Level::kInfo);
    model::ResetDB();
  }

  fs::path configPath() const { return env_.root() / "config.yml"; }
  fs::path logPath() const { return env_.root() / "log.json"; }

  // Builds the YAML as text, so order and indentation matter: the authentication line must come
  // while the app section is still open, and extra goes last because it holds sections of its own.
  // Users mode takes the place of the access token; the file never has both.
  void writeConfig(const ReloadFile& f) {
    std::string yaml = "app:\n  directory: " + data_.string() + "\n  log_level: " + f.level +
                       "\n  log_format: json\n  log_file: " + logPath().string() + "\n";
    if (f.users) {
      yaml += "  user_handling: true\n";
    } else {
      yaml += "  access_token: the-token\n";
    }
    yaml += "server:\n  address: \"" + f.address + "\"\n  base_url: http://127.0.0.1:4433\n";
    if (!f.database.empty()) yaml += "  database: " + f.database + "\n";
    yaml += "indexer:\n  detect_languages: false\n" + f.extra;
    ASSERT_TRUE(WriteFileAtomic(configPath(), yaml));
  }

  // What start() leaves for the test: the source that stops the server, its final status, the
  // runtime itself and the address it really bound.
  struct Running {
    CancelSource ctx;
    std::future<Status> result;
    ServerRuntime* rt = nullptr;
    std::string address;
  };
  // Opens the database and the index as a starting program would, hands the index to
  // listenRuntime() and returns once the runtime has reported itself started.
  void start(ListenOptions opts = {}) {
    auto st = model::Init(DatabaseSettings(cfg_));
    ASSERT_TRUE(st) << st.error().text();
    auto idx = indexer::Indexer::New(cfg_);
    ASSERT_TRUE(idx) << idx.error().text();
    // The last chance to alter the stored index before the server owns it.
    if (beforeStart) beforeStart(**idx);
    // Shared, because opts is copied into the task below and a std::promise cannot be copied.
    auto started = std::make_shared<std::promise<ServerRuntime*>>();
    opts.started = [started](ServerRuntime& rt) { started->set_value(&rt); };
    auto fut = started->get_future();
    // The lambda is mutable so that the index can be moved on into the server. The future becomes
    // ready only when the server has stopped.
    run_.result = std::async(std::launch::async, [this, opts, idx = std::move(*idx)]() mutable {
      return listenRuntime(run_.ctx.token(), cfg_, std::move(idx), {}, opts);
    });
    // A server that returns before it has started never fulfils the promise, so such a failure
    // shows up as this wait running out after 30 seconds.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    run_.rt = fut.get();
    // The address with the real port, not the configured port 0.
    run_.address = run_.rt->listenAddress();
  }

  // Blocks until the server answers, which includes the whole drain. Tests that need to act during
  // the drain call it from another thread.
  Result<RawResponse> reload(const std::vector<std::string>& headers = kReloadAuth) {
    return Do(run_.address, "POST", "/api/reload", headers);
  }
  // Gives -1 when no response came at all, so a refused connection differs from any HTTP status.
  int status(std::string_view path) {
    auto r = Do(run_.address, "GET", path, {"X-Access-Token: the-token"});
    return r ? r->status : -1;
  }
  std::string logText() {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Polls until `path` answers `want`.
  bool waitForStatus(std::string_view path, int want, std::optional<RawResponse>* last = nullptr) {
    // Asks every 25 ms. The matching response is handed out through last, because a second request
    // made afterwards might already meet another state.
    return vesko::testing::Eventually(
        [&] {
          auto r = Do(run_.address, "GET", path, {"X-Access-Token: the-token"});
          if (!r || r->status != want) return false;
          if (last) *last = *r;
          return true;
        },
        vesko::testing::kEventTimeout, std::chrono::milliseconds(25));
  }

  config::testing::IsolatedEnv env_;
  fs::path data_;
  config::Config cfg_;
  // The server's state sits here and not in the test body, so TearDown can stop the server even
  // when an assertion has left the test early.
  Running run_;
  std::function<void(indexer::Indexer&)> beforeStart;
};

// A table whose /api/stats handler waits until released: a request that
// keeps its generation busy.
struct ReloadHeldRequest {
  std::vector<webserver::Endpoint> table = webserver::NewServingTable();
  // A promise can be fulfilled only once, so one object serves a single held request. This is why
  // the tests poll /api and not /api/stats.
  std::promise<void> entered;
  std::promise<void> release;
  // Taken from release, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::shared_future<void> released = release.get_future().share();
  ReloadHeldRequest() {
    // The handler captures this object, which must therefore stay where it is for as long as the
    // table is used.
    webserver::SetHandler(table, "GET", "/api/stats", [this](webserver::WebContext& ctx) {
      entered.set_value();
      released.wait();
      webserver::writePlainText(*ctx.Response, 200, "held");
    });
  }
};

// Changes only the log level. The address text is the same, so apply() binds nothing and the
// runtime replaces the generation behind a listener that keeps running.
TEST_F(ReloadTest, LogLevelChangeInstallsANewGenerationOnTheSameListener) {
  start();
  // A kept-alive connection made before the reload is served after it.
  auto conn = RawConn::Dial(run_.address);
  // The first exchange makes sure the server has accepted this connection before the reload
  // begins.
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(conn->Read()->status, 200);

  EXPECT_EQ(logging::GlobalLevel(), logging::Level::kInfo);
  writeConfig({.level = "debug"});
  auto r = reload();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "");
  // Server and test share one process, so the level set by the applied logging change can be read
  // directly.
  EXPECT_EQ(logging::GlobalLevel(), logging::Level::kDebug);
  EXPECT_NE(logText().find("Server, database, and indexer reloaded"), std::string::npos);
  // Still the port chosen at the start, although the file says port 0.
  EXPECT_EQ(run_.rt->listenAddress(), run_.address);
  ASSERT_TRUE(conn->Send("GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Token: the-token\r\n\r\n"));
  auto again = conn->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // Without the token the endpoint is closed.
  auto anonymous = reload({"Origin: vesko://"});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);
}

// Walks through refusals that come before the pause. Each file also asks for level debug, so a
// level that is still info proves that nothing of the file was applied.
TEST_F(ReloadTest, RefusalsWhileServingKeepTheActiveConfiguration) {
  start();
  // Held open for the whole test, so that binding the same address in the last case fails.
  auto taken = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  struct Case {
    ReloadFile file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{.level = "debug", .extra = "extractors:\n  nosuch: {}\n"},
       "invalid extractor configuration; active configuration retained"},
      {{.level = "debug", .extra = "extractors:\n  ytdlp:\n"},
       "invalid extractor configuration; active configuration retained"},
      // The configuration layer refuses the pattern while reading the file.
      {{.level = "debug", .extra = "sensitive_content_patterns:\n  broken: \"(unclosed\"\n"},
       "invalid sensitive content pattern \"broken\""},
      {{.level = "debug", .address = (*taken)->address()},
       "cannot bind new server.address; active configuration retained"},
  };
  for (const auto& c : cases) {
    writeConfig(c.file);
    auto r = reload();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.message;
    // The plain-text answer ends with a line feed that the message itself does not have.
    EXPECT_EQ(r->body, c.message + "\n");
    EXPECT_EQ(logging::GlobalLevel(), logging::Level::kInfo) << c.message;
    // A refusal must leave the server admitting requests, not paused.
    EXPECT_EQ(status("/api"), 200) << c.message;
  }
  // The success message must be missing after all the cases together.
  EXPECT_EQ(logText().find("Server, database, and indexer reloaded"), std::string::npos);
}

// Covers the two checks that reload() makes after taking its lock: whether the request's
// generation is still current, and whether its actor is still an administrator. Handlers held open
// let the test change either one between admission and reload.
TEST_F(ReloadTest, StaleRequestsAndLostAuthorityAreRefused) {
  writeConfig({.users = true});
  ASSERT_TRUE(config::Load(configPath().string(), {}, cfg_));
  // Each held request marks itself finished, waits, then asks for a reload
  // on its own record, as the reload endpoint would.
  std::vector<webserver::Endpoint> table = webserver::NewServingTable();
  // One pair of promises per case: entered tells the test that the handler is waiting, release
  // lets it go on.
  struct Held {
    std::promise<void> entered;
    std::promise<void> release;
  };
  // The key is the status the case should end with. The handler takes it from the query:
  // "case=409" gives "409", the part after the equals sign.
  std::map<std::string, std::shared_ptr<Held>> held = {{"409", std::make_shared<Held>()},
                                                       {"403", std::make_shared<Held>()}};
  webserver::SetHandler(table, "GET", "/api/stats", [&](webserver::WebContext& ctx) {
    auto record = RuntimeRequestOf(*ctx.Request);
    auto h = held.at(ctx.Request->raw_query.substr(ctx.Request->raw_query.find('=') + 1));
    // The actor is recorded and the request finished before entered is signalled. The other reload
    // below then finds this request no longer counted and can drain without waiting for it.
    record->actor = ctx.settingsActor;
    record->finish();
    h->entered.set_value();
    h->release.get_future().wait();
    // Calls the runtime directly on the held record, with a candidate read from the configuration
    // file. reload() finishes the record a second time, which has to do no harm.
    ApplyResult result = record->runtime->reload(*ctx.Request, *record, ctx.Config->Reload({}).value());
    webserver::writePlainText(*ctx.Response, result.status, result.ok() ? "" : result.error->message);
  });
  ListenOptions opts;
  opts.table = &table;
  start(opts);
  auto admin = model::CreateUser("admin", "a-password-1", true);
  ASSERT_TRUE(admin) << admin.error().text();
  auto other = model::CreateUser("other", "a-password-2", true);
  ASSERT_TRUE(other);
  // In users mode the administrator's own token takes the place of the-token.
  const std::vector<std::string> as_admin = {"X-Access-Token: " + admin->token, "Origin: vesko://"};

  auto stale = std::async(std::launch::async, [&] { return Do(run_.address, "GET", "/api/stats?case=409", as_admin); });
  held["409"]->entered.get_future().wait();
  // Another reload replaces the generation that admitted the held request.
  auto r = reload(as_admin);
  // This reload must succeed, or the held request would still belong to the current generation and
  // the 409 below would prove nothing.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  held["409"]->release.set_value();
  auto refused = stale.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "server configuration changed; retry reload\n");

  // This request is admitted by the generation that the reload above installed, so the
  // current-generation check passes and only authority can fail.
  auto demoted = std::async(std::launch::async, [&] { return Do(run_.address, "GET", "/api/stats?case=403", as_admin); });
  held["403"]->entered.get_future().wait();
  // The second administrator removes the flag from the first. The revision passed is the one that
  // the account was created with.
  auto changed = model::UpdateUser(other->common.id, admin->common.id, admin->revision, {.username = {}, .password = {}, .is_admin = false});
  ASSERT_TRUE(changed) << changed.error().text();
  held["403"]->release.set_value();
  auto lost = demoted.get();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 403);
  EXPECT_EQ(lost->body, "administrative authority is no longer available\n");
}

// Keeps a drain from finishing with one held request, then moves the injected clock past the
// limit. Along the way it checks what other clients see during the pause and that a search socket
// is told to close.
TEST_F(ReloadTest, DrainPastTheLimitCancelsTheReloadAndClosesSearchSockets) {
  // Atomic, because the test thread changes it while the server thread reads the clock.
  std::atomic<std::int64_t> skew{0};
  ListenOptions opts;
  opts.drain.clock = [&skew] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew.load()); };
  ReloadHeldRequest held;
  opts.table = &held.table;
  start(opts);

  // The upgrade is written out by hand on a raw connection. Status 101 shows that the socket was
  // admitted before the reload starts, so the drain has to deal with it.
  auto ws = RawConn::Dial(run_.address);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Send("GET /search HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "X-Access-Token: the-token\r\nOrigin: vesko://\r\n\r\n"));
  auto upgraded = ws->Read(true);
  ASSERT_TRUE(upgraded);
  ASSERT_EQ(upgraded->status, 101);

  auto slow = std::async(std::launch::async, [&] { return Do(run_.address, "GET", "/api/stats", {"X-Access-Token: the-token"}); });
  // Waits until the handler is running, so the generation is certainly busy when the reload
  // arrives.
  held.entered.get_future().wait();
  writeConfig({.level = "debug"});
  // On its own thread, since the call returns only when the drain has ended.
  auto reloading = std::async(std::launch::async, [&] { return reload(); });

  std::optional<RawResponse> paused;
  // The first 503 shows that the drain has begun; the response is kept for the two checks below.
  ASSERT_TRUE(waitForStatus("/api", 503, &paused));
  EXPECT_EQ(paused->body, "server is reloading\n");
  EXPECT_EQ(paused->headers.Get("Retry-After"), "1");
  // The search socket is closed by the server: a close frame arrives.
  auto frame = ws->ReadBytes(1);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 1u);
  // The first byte of a WebSocket close frame: 0x80 marks the final fragment and 0x8 is the close
  // opcode, together 0x88.
  EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), 0x88);
  // Drops the client end, so that the held request alone keeps the drain waiting.
  ws = Fail("closed");  // our side goes too

  // No real waiting is needed: the drain looks at its clock at least every 50 ms and finds the
  // deadline passed.
  skew = 31;  // past the limit
  auto r = reloading.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "reload canceled while draining requests; active configuration retained\n");
  // Served again while the held request is still inside its handler, which shows that the old
  // generation was resumed and not reopened.
  EXPECT_EQ(status("/api"), 200);
  EXPECT_EQ(logging::GlobalLevel(), logging::Level::kInfo);
  // The held request outlives the cancelled reload and still gets its normal answer.
  held.release.set_value();
  EXPECT_EQ(slow.get()->status, 200);
}

// The second way to cancel a drain. The clock is left alone here, so it is the lost connection
// that ends the wait, through the request context that reload() passes to drain().
TEST_F(ReloadTest, ClientLeavingDuringTheDrainCancelsTheReload) {
  ReloadHeldRequest held;
  ListenOptions opts;
  opts.table = &held.table;
  start(opts);
  auto slow = std::async(std::launch::async, [&] { return Do(run_.address, "GET", "/api/stats", {"X-Access-Token: the-token"}); });
  held.entered.get_future().wait();
  writeConfig({.level = "debug"});
  {
    auto client = RawConn::Dial(run_.address);
    ASSERT_TRUE(client);
    // Sent on a raw connection so that it can be dropped without waiting for an answer.
    ASSERT_TRUE(client->Send(platform::httpd::testing::FormatRequest("POST", "/api/reload", kReloadAuth, "")));
    // Waiting for the pause makes sure that the hang-up falls inside the drain and not before it.
    ASSERT_TRUE(waitForStatus("/api", 503));
  }  // the client hangs up
  // The old generation serves on while the held request is still running.
  ASSERT_TRUE(waitForStatus("/api", 200));
  // The prepared logging change was closed and not applied.
  EXPECT_EQ(logging::GlobalLevel(), logging::Level::kInfo);
  held.release.set_value();
  EXPECT_EQ(slow.get()->status, 200);
  // A later reload goes through.
  auto r = reload();
  // The later reload shows that the cancelled one left neither the pause nor the reload lock
  // behind.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(logging::GlobalLevel(), logging::Level::kDebug);
}

// Makes the new database impossible to open, so the failure comes after the old generation has
// been closed and the restore has to open it again.
TEST_F(ReloadTest, AFailedOpenRestoresThePreviousConfiguration) {
  start();
  // The database path lies below config.yml, which is a regular file, so nothing can be created
  // there.
  writeConfig({.level = "debug", .database = (configPath() / "vesko.db").string()});
  auto r = reload();
  ASSERT_TRUE(r);
  // The caller gets an error even though the server works again, because the new configuration is
  // not in force.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "reload failed; previous configuration restored\n");
  EXPECT_EQ(status("/api"), 200);
  // A search reaches the index, so this checks that the restore brought back more than the HTTP
  // side.
  auto search = Do(run_.address, "GET", "/search?q=anything", kReloadAuth);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->status, 200) << search->body;
  // Logging is switched only after a successful open, so the level never moved.
  EXPECT_EQ(logging::GlobalLevel(), logging::Level::kInfo);
  EXPECT_NE(logText().find("Runtime reload failed; restoring previous configuration"), std::string::npos);
}

// Breaks both the new and the old database. open() then fails twice, and the runtime has to report
// the failure and end.
TEST_F(ReloadTest, WhenRestoringFailsTooTheServerStops) {
  start();
  // The running store's file is replaced by something that is no database:
  // reopening it fails.
  const fs::path db = cfg_.DatabaseConnection().target;
  ASSERT_TRUE(fs::exists(db)) << db;
  // Removed first and then written as a new file, so the running server's open handle is not what
  // changes; only reopening by path meets the new content.
  fs::remove(db);
  ASSERT_TRUE(WriteFileAtomic(db, std::string(8192, 'x')));
  // A different database setting also makes apply() skip the administrator query on the open
  // database, so the reload gets as far as closing the old generation.
  writeConfig({.level = "debug", .database = (configPath() / "vesko.db").string()});
  auto r = reload();
  ASSERT_TRUE(r);
  // The client still receives the reason before the server goes down.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "reload and recovery failed; restart the server\n");
  // Nobody cancels the server here: it must end on its own after the failure is offered.
  ASSERT_EQ(run_.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Taking the result leaves the future invalid, so TearDown does not wait for it again.
  Status st = run_.result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "webserver failed: reload and recovery failed; restart the server");
}

// Moves the server to another port. The new listener is bound before the drain and takes over
// afterwards, while the old one is shut down in the background.
TEST_F(ReloadTest, ANewAddressIsServedAndTheOldListenerStops) {
  start();
  // Finds a free port by binding port 0, noting the address and closing it again so that the
  // server can bind it.
  auto probe = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string next = (*probe)->address();
  (*probe)->Close();
  // An idle kept-alive connection to the old listener, with one finished exchange to be sure it
  // was accepted.
  auto idle = RawConn::Dial(run_.address);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle->Read()->status, 200);

  writeConfig({.address = next});
  // run_.address is set only by start(), so after the reload it still names the old listener.
  const std::string old = run_.address;
  auto r = reload();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(run_.rt->listenAddress(), next);
  auto served = Do(next, "GET", "/api", {"X-Access-Token: the-token"});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // The old connections get up to 5 seconds to finish; 6 seconds leave one to spare.
  EXPECT_TRUE(idle->PeerClosed(std::chrono::seconds(6)));
  // The request must fail outright, since nothing accepts on the old address any more.
  EXPECT_FALSE(Do(old, "GET", "/health"));
}

// --- diagnostics on the running server ---

std::map<std::string, nlohmann::json> ReloadChecksByName(const nlohmann::json& list) {
  // Lets a test look up a check by name and not by position. Two checks with one name would become
  // one entry, so comparing the size also notices duplicates.
  std::map<std::string, nlohmann::json> out;
  for (const auto& c : list) out[c["name"].get<std::string>()] = c;
  return out;
}

// The endpoint builds its findings from the running configuration. Comparing the default registry
// before and after shows that checking the extractors does not install anything.
TEST_F(ReloadTest, DiagnosticsReportIndexAndExtractorChecks) {
  start();
  const auto registry_before = extractor::ToJSON(extractor::DefaultRegistry().List());
  auto r = Do(run_.address, "GET", "/api/diagnostics", {"X-Access-Token: the-token"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto list = nlohmann::json::parse(r->body);
  // Semantic search is off and no extractor needs a program, so three checks remain. Their order
  // is part of what is tested.
  ASSERT_EQ(list.size(), 3u) << r->body;
  EXPECT_EQ(list[0]["name"], "index.version");
  EXPECT_EQ(list[0]["status"], "ok");
  EXPECT_EQ(list[0]["message"], "Index version " + std::to_string(indexer::IndexVersion) + " matches the server");
  EXPECT_EQ(list[1]["name"], "index.analyzer");
  EXPECT_EQ(list[1]["status"], "ok");
  EXPECT_EQ(list[2], nlohmann::json::parse(
                         R"({"name":"extractors","status":"ok","message":"Enabled extractors require no external executables"})"));
  EXPECT_EQ(status("/api/diagnostics"), 200);
  EXPECT_EQ(extractor::ToJSON(extractor::DefaultRegistry().List()), registry_before);
  // Without the token the endpoint is as closed as the reload endpoint.
  EXPECT_EQ(Do(run_.address, "GET", "/api/diagnostics")->status, 403);
}

// Prepares a server whose stored index version and extractor section both disagree with what it
// expects, and checks that it runs anyway and reports both as errors.
TEST_F(ReloadTest, DiagnosticsOfAnotherConfiguration) {
  // A stored version of another program and an extractor section in the
  // wrong case; semantic search stays off.
  beforeStart = [](indexer::Indexer& idx) {
    auto meta = idx.GetMetadata();
    ASSERT_TRUE(meta);
    // Only the version changes. The fingerprint is written back as it was, which is why the
    // analyzer check below still says ok.
    ASSERT_TRUE(idx.SetMetadata(3, meta->analyzer_fingerprint));
  };
  // Put straight into cfg_, which start() passes on, so the section does not go through the
  // loading of the file.
  cfg_.extractors["Ytdlp"] = config::Extractor{};
  start();
  const auto registry_before = extractor::ToJSON(extractor::DefaultRegistry().List());
  // Asked twice, to show that the first answer changed neither the findings nor the registry.
  for (int i = 0; i < 2; ++i) {
    auto r = Do(run_.address, "GET", "/api/diagnostics", {"X-Access-Token: the-token"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto checks = ReloadChecksByName(nlohmann::json::parse(r->body));
    EXPECT_EQ(checks.size(), 3u) << r->body;
    EXPECT_FALSE(checks.contains("index.embeddings"));
    EXPECT_EQ(checks["index.version"]["status"], "error");
    EXPECT_EQ(checks["index.version"]["message"],
              "Index version 3 differs from server version " + std::to_string(indexer::IndexVersion) +
                  "; run vesko reindex");
    EXPECT_EQ(checks["index.analyzer"]["status"], "ok");
    EXPECT_EQ(checks["extractors"],
              nlohmann::json::parse(R"({"name":"extractors","status":"error",)"
                                    R"("message":"Invalid extractor configuration; run vesko config validate on the server"})"));
  }
  EXPECT_EQ(extractor::ToJSON(extractor::DefaultRegistry().List()), registry_before);
}

// Checks that the program an enabled extractor needs is looked up in PATH when diagnostics are
// asked for, not once at the start.
TEST_F(ReloadTest, DiagnosticsLookForTheVideoProgram) {
  const fs::path bin = env_.root() / "bin";
  fs::create_directories(bin);
  // The content does not matter; the file only has to exist under this name and be executable,
  // which the mode below takes care of.
  ASSERT_TRUE(WriteFileAtomic(bin / "yt-dlp", "#!/bin/sh\n"));
  ::chmod((bin / "yt-dlp").c_str(), 0755);
  config::Extractor ytdlp;
  ytdlp.enable = true;
  cfg_.extractors["ytdlp"] = ytdlp;
  start();
  struct Case {
    std::string path;
    std::string status;
  };
  // Both cases use the same running server. The first directory holds the program; the second is
  // never created, so the lookup finds nothing.
  for (const Case& c : {Case{bin.string(), "ok"}, Case{(env_.root() / "empty").string(), "error"}}) {
    // Server and test share one process environment, so the new PATH reaches the next request.
    env_.Set("PATH", c.path);
    auto r = Do(run_.address, "GET", "/api/diagnostics", {"X-Access-Token: the-token"});
    ASSERT_TRUE(r);
    auto checks = ReloadChecksByName(nlohmann::json::parse(r->body));
    ASSERT_TRUE(checks.contains("extractor.ytdlp")) << r->body;
    EXPECT_EQ(checks["extractor.ytdlp"]["status"], c.status) << c.path;
    // The summary entry is absent once an extractor has a check of its own.
    EXPECT_FALSE(checks.contains("extractors"));
  }
}

// --- authority ---

class ReloadAuthorityTest : public ::testing::Test {
 protected:
  // No server here: the tests call authorized() and the administrator check directly, with a
  // configuration made in code and a database in a temporary directory.
  void SetUp() override {
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = dir_.path().string();
    cfg_.secret_key = "a-secret-key-of-this-instance";
    ASSERT_TRUE(model::Init(DatabaseSettings(cfg_)));
  }
  void TearDown() override { model::ResetDB(); }

  // A stored session with `values`; its token hash.
  std::string session(const session::SessionValues& values, bool expired = false) {
    // The actor carries the hash and not the token, because authorized() looks the row up by it.
    // An expired session is stored with an end one hour in the past, so the row exists and only
    // its time is wrong.
    auto token = session::newSessionToken();
    EXPECT_TRUE(token);
    model::WebSession s;
    s.token_hash = session::sessionTokenHash(*token);
    s.data = session::encodeSessionValues(values).value();
    s.created_at = s.updated_at = Now();
    s.expires_at = Now() + (expired ? -std::chrono::hours(1) : std::chrono::hours(1));
    EXPECT_TRUE(model::CreateWebSession(s));
    return s.token_hash;
  }

  vesko::testing::TempDir dir_;
  config::Config cfg_;
};

// Takes the digest from the code that builds real actors, so a test with it also shows that this
// digest and the one in authorized() agree.
std::array<std::uint8_t, 32> ReloadDigest(std::string_view text) {
  webserver::ConfigurationActor a = webserver::configurationTokenActor(nullptr, text);
  return a.token;
}

// Starts from three accounts and gives each actor one kind of proof, right or spoiled in a single
// point. A wrong answer therefore points at one check in authorized().
TEST_F(ReloadAuthorityTest, ActorsKeepOrLoseAuthority) {
  cfg_.app.user_handling = true;
  cfg_.server.proxy_auth_header = "X-Remote-User";
  auto admin = model::CreateUser("admin", "a-password-1", true);
  ASSERT_TRUE(admin);
  auto other = model::CreateUser("other", "a-password-2", true);
  ASSERT_TRUE(other);
  auto plain = model::CreateUser("plain", "a-password-3", false);
  ASSERT_TRUE(plain);

  // An actor with the right user and revision but no proof yet; each case adds its own.
  const auto user_actor = [](const model::User& u) {
    webserver::ConfigurationActor a;
    a.userID = u.common.id;
    a.userRevision = u.revision;
    return a;
  };
  webserver::ConfigurationActor by_session = user_actor(*admin);
  // No version is stored, which counts as 0 and matches the new account. The old_version actor
  // stores 7 and fails on that alone.
  by_session.session = session({{std::string(session::kUserID), admin->common.id}});
  webserver::ConfigurationActor expired = user_actor(*admin);
  expired.session = session({{std::string(session::kUserID), admin->common.id}}, true);
  webserver::ConfigurationActor old_version = user_actor(*admin);
  old_version.session = session({{std::string(session::kUserID), admin->common.id},
                                 {std::string(session::kUserSessionVersion), std::uint64_t{7}}});
  webserver::ConfigurationActor by_proxy = user_actor(*admin);
  by_proxy.proxy = true;
  webserver::ConfigurationActor by_token = webserver::configurationTokenActor(&*admin, admin->token);
  webserver::ConfigurationActor wrong_token = webserver::configurationTokenActor(&*admin, "not-the-token");
  webserver::ConfigurationActor not_admin = webserver::configurationTokenActor(&*plain, plain->token);
  // The token is still right; only the revision is one ahead of the account's.
  webserver::ConfigurationActor stale_revision = by_token;
  stale_revision.userRevision += 1;

  struct Case {
    const char* name;
    webserver::ConfigurationActor actor;
    bool want;
  };
  for (const Case& c : {Case{"session", by_session, true}, Case{"expired session", expired, false},
                        Case{"session version changed", old_version, false}, Case{"proxy", by_proxy, true},
                        Case{"token", by_token, true}, Case{"wrong token", wrong_token, false},
                        Case{"not an administrator", not_admin, false},
                        Case{"revision changed", stale_revision, false}}) {
    EXPECT_EQ(authorized(c.actor, cfg_), c.want) << c.name;
  }
  // Without the proxy header configured, the proxy's word counts no more.
  config::Config no_proxy = cfg_;
  no_proxy.server.proxy_auth_header.clear();
  EXPECT_FALSE(authorized(by_proxy, no_proxy));
  // A demoted administrator (the revision changes with it).
  ASSERT_TRUE(model::UpdateUser(other->common.id, admin->common.id, admin->revision, {.username = {}, .password = {}, .is_admin = false}));
  // The actor recorded before the demotion fails, since both the flag and the revision have
  // changed.
  EXPECT_FALSE(authorized(by_token, cfg_));
  auto demoted = model::GetUserByID(admin->common.id);
  ASSERT_TRUE(demoted);
  // An actor built from the account as it is now has a matching revision and token, so only the
  // missing administrator flag can refuse it.
  EXPECT_FALSE(authorized(webserver::configurationTokenActor(&*demoted, demoted->token), cfg_));
}

// Covers the two modes without user accounts: a shared access token, proved by digest or by a
// login session, and no authentication at all.
TEST_F(ReloadAuthorityTest, TokenModeAndNoAuthentication) {
  cfg_.app.access_token = "first-token";
  // Built from the same key, base URL and age as the store in authorized(), so that the proof
  // written here can be checked there.
  session::DatabaseSessionStore store(cfg_.SecretKey(), cfg_.BaseURL(""), session::kMaxAgeSeconds);
  session::Session proved;
  store.authenticateToken(proved, "first-token");
  webserver::ConfigurationActor token_login;
  token_login.session = session(proved.values);
  webserver::ConfigurationActor by_token;
  by_token.token = ReloadDigest("first-token");
  EXPECT_TRUE(authorized(token_login, cfg_));
  EXPECT_TRUE(authorized(by_token, cfg_));
  // With a token configured, an actor without any proof is refused.
  EXPECT_FALSE(authorized(webserver::ConfigurationActor{}, cfg_));

  // The token changed: neither the old token nor its login proves anything.
  config::Config changed = cfg_;
  changed.app.access_token = "second-token";
  // The session row is still there and unexpired; what fails is its proof against the new token.
  EXPECT_FALSE(authorized(token_login, changed));
  EXPECT_FALSE(authorized(by_token, changed));

  // No authentication at all: anyone but a proxy-named or token caller, and
  // a named session must still exist.
  config::Config open = cfg_;
  open.app.access_token.clear();
  EXPECT_TRUE(authorized(webserver::ConfigurationActor{}, open));
  // With no token configured, an actor that carries a token digest does not match the
  // configuration and is refused.
  EXPECT_FALSE(authorized(by_token, open));
  webserver::ConfigurationActor proxy;
  proxy.proxy = true;
  EXPECT_FALSE(authorized(proxy, open));
  webserver::ConfigurationActor gone;
  // Names a session that was never stored. The row lookup comes before any mode is considered, so
  // it fails although nothing else is required.
  gone.session = "0000000000000000000000000000000000000000000000000000000000000000";
  EXPECT_FALSE(authorized(gone, open));
}

// Follows one database from no users to one administrator. With user handling off the check passes
// without asking; switched on, it fails until an account exists.
TEST_F(ReloadAuthorityTest, ReviewNeedsAUsableAdministrator) {
  EXPECT_TRUE(checkConfigurationReviewAdministrator(cfg_));
  cfg_.app.user_handling = true;
  Status none = checkConfigurationReviewAdministrator(cfg_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "a usable administrator is required, including an independent local administrator when OIDC manages "
            "roles; stop the server and use vesko user create --offline --admin USERNAME to create a recovery "
            "administrator");
  ASSERT_TRUE(model::CreateUser("admin", "a-password-1", true));
  EXPECT_TRUE(checkConfigurationReviewAdministrator(cfg_));
}

// The real program: a reload whose recovery fails ends `vesko listen` with
// a non-zero status and the reason.
TEST(ReloadProgram, FailedRecoveryEndsTheProcess) {
  vesko::testing::TempDir dir;
  const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
  const fs::path data = dir / "data";
  const std::string sock = (dir / "v.sock").string();
  const fs::path config_file = dir / "config.yml";
  // Listens on a Unix socket in the temporary directory, so no port has to be chosen or found out
  // from the other process.
  const auto write_config = [&](const std::string& database) {
    std::string yaml = "app:\n  directory: " + data.string() + "\n  access_token: the-token\nserver:\n  address: \"unix:" +
                       sock + "\"\n  base_url: http://localhost/\n";
    if (!database.empty()) yaml += "  database: " + database + "\n";
    ASSERT_TRUE(WriteFileAtomic(config_file, yaml));
  };
  write_config("");
  const std::string err_path = (dir / "stderr.txt").string();
  std::vector<std::string> args = {bin, "listen", "--config", config_file.string()};
  std::vector<char*> argv;
  // argv and envp point into the strings above, so those vectors must stay alive and unchanged
  // until the spawn. Both arrays have to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets only these variables and inherits none from the test run.
  std::vector<std::string> env_text = {"HOME=" + dir.path().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard error goes to a file that is read after the process has ended; standard output is
  // dropped.
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  Result<RawResponse> up = Fail("not started");
  // Up to 300 rounds of 100 ms, about 30 seconds, and it stops at the first answer. The socket
  // file is looked for first, so no connection is tried before it exists.
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(sock)) up = platform::httpd::testing::DoUnix(sock, "GET", "/health");
  }
  ASSERT_TRUE(up) << up.error().text();
  // Neither the new store nor the old one (now no database) can be opened.
  const fs::path db = data / "db.sqlite3";
  // Makes sure that the file about to be replaced is really the one the server opened.
  ASSERT_TRUE(fs::exists(db));
  fs::remove(db);
  ASSERT_TRUE(WriteFileAtomic(db, std::string(8192, 'x')));
  // A path below a regular file again, so opening the new store fails as well.
  write_config((config_file / "vesko.db").string());
  auto r = platform::httpd::testing::DoUnix(sock, "POST", "/api/reload", kReloadAuth);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "reload and recovery failed; restart the server\n");

  int status = 0;
  // Blocks until the process ends. The test sends it no signal, so it has to stop by itself.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Ending through a signal would also be a failure, but not the orderly exit that is wanted here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  // Read after waitpid(), when the process can write no more, so the file is complete.
  EXPECT_NE(text.str().find("webserver failed: reload and recovery failed; restart the server"), std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace vesko::server::runtime
