/*
 * Runs listenRuntime on a second thread, sends it real HTTP and WebSocket traffic over loopback
 * TCP or a Unix socket, and checks how it serves, pauses, fails and stops. The fixture keeps the
 * configuration's directory and the log in a temporary directory; its start helper opens store and
 * indexer, hands the indexer to the thread and waits until the runtime reports that it serves.
 * Tests then cancel the run or queue a failure and read the final Status from a future. The store
 * and the log manager are process-wide, so teardown resets them. The last test spawns the built
 * program and ends it with a signal.
 */
#include "server/runtime/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/socket.h"
#include "base/testing/temp_dir.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/db.h"
#include "server/model/web_session.h"
#include "server/session/session.h"

namespace vesko::server::runtime {
namespace {

using platform::httpd::testing::RawConn;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = dir_.path().string();
    cfg_.indexer.detect_languages = false;
    // Port 0 makes the system pick a free port, so tests have to connect to Running::address,
    // which holds the bound address, and not to this setting.
    cfg_.server.address = "127.0.0.1:0";
    cfg_.server.base_url = "http://127.0.0.1:4433";
    // The json format matters: logLines() parses the file line by line and would throw on plain
    // text.
    auto change = logging::DefaultManager().Prepare({"info", "json", (dir_ / "log.json").string()});
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->Apply());
  }
  void TearDown() override {
    (void)logging::DefaultManager().Close();
    // A test that ends before its server has stopped could otherwise leave its store to the next
    // test.
    model::ResetDB();
  }

  // Opens the store and the indexer as `vesko listen` does.
  std::unique_ptr<indexer::Indexer> open() {
    // The store is opened before the indexer. Both read cfg_, so a test has to change its settings
    // before it calls open() or start().
    auto st = model::Init(DatabaseSettings(cfg_));
    EXPECT_TRUE(st) << st.error().text();
    auto idx = indexer::Indexer::New(cfg_);
    EXPECT_TRUE(idx) << idx.error().text();
    return std::move(*idx);
  }

  // Expects one JSON document per line; a line that does not parse throws, which gtest reports as
  // a failure of the test.
  std::vector<nlohmann::json> logLines() {
    std::ifstream in(dir_ / "log.json");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Runs listenRuntime on a thread; `serving` is set once it serves.
  struct Running {
    CancelSource ctx;
    // Can be fulfilled once, so a Running serves for one start().
    std::promise<ServerRuntime*> started;
    // Comes from std::async, so its destructor waits for the thread. Members are destroyed in
    // reverse order, which means that wait ends before the promise and the cancel source above,
    // both used by the run, go away.
    std::future<Status> result;
    // Not owned: the address of the runtime that listenRuntime passes to the started callback.
    ServerRuntime* rt = nullptr;
    std::string address;
  };
  // Returns once the server accepts requests or 30 seconds have passed. The thread keeps a
  // reference to run, so run has to outlive the server; base is copied, but what its pointers
  // refer to has to live as long too.
  void start(Running& run, const ListenOptions& base = {}) {
    ListenOptions opts = base;
    opts.started = [&run](ServerRuntime& rt) { run.started.set_value(&rt); };
    auto started = run.started.get_future();
    // The open() in the capture list runs on the calling thread, so store and indexer exist before
    // the new thread starts. The lambda is mutable because it moves the indexer on into
    // listenRuntime.
    run.result = std::async(std::launch::async, [this, &run, opts, idx = open()]() mutable {
      return listenRuntime(run.ctx.token(), cfg_, std::move(idx), {}, opts);
    });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    run.rt = started.get();
    run.address = run.rt->listenAddress();
  }

  vesko::testing::TempDir dir_;
  config::Config cfg_;
};

TEST_F(RuntimeTest, ServesAndStopsOnCancellation) {
  SetVersion("v9.9.9");
  Running run;
  start(run);
  auto health = platform::httpd::testing::Do(run.address, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto api = platform::httpd::testing::Do(run.address, "GET", "/api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  // An exact count, so adding or removing an endpoint changes it. MetricsFollowTheSetting expects
  // one more, 52, with metrics on.
  EXPECT_EQ(nlohmann::json::parse(api->body).size(), 51u);
  run.ctx.Cancel();
  ASSERT_TRUE(run.result.get());
  // listenRuntime closes the store itself; this is checked before TearDown could do it.
  EXPECT_EQ(model::DB(), nullptr);

  bool started = false, web = false;
  for (const auto& line : logLines()) {
    if (line.value("message", "") == "Starting webserver") {
      started = true;
      // The log shows the configured address, still with port 0, and the base URL with a slash
      // added at its end.
      EXPECT_EQ(line["Address"], "127.0.0.1:0");
      EXPECT_EQ(line["Version"], "v9.9.9");
      EXPECT_EQ(line["URL"], "http://127.0.0.1:4433/");
    }
    if (line.value("message", "") == "WEB" && line.value("URL", "") == "/api") web = true;
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(web);
}

TEST_F(RuntimeTest, AnOpenSearchSocketDoesNotKeepTheServerFromStopping) {
  Running run;
  start(run);
  auto conn = RawConn::Dial(run.address);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /search HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Origin: vesko://\r\n\r\n"));
  auto upgraded = conn->Read(true);
  ASSERT_TRUE(upgraded);
  ASSERT_EQ(upgraded->status, 101);
  // One masked text frame (a zero mask leaves the payload as it is).
  const std::string query = R"({"text":"espresso"})";
  // The first byte 0x81 marks a final text frame. The second has the mask bit 0x80 plus the
  // length: the query is 19 bytes, so 0x80 | 19 gives 0x93. This short form holds up to 125 bytes;
  // a longer query would need the extended length field. The four zeros are the mask.
  std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | query.size()), 0, 0, 0, 0};
  frame += query;
  ASSERT_TRUE(conn->Send(frame));
  auto reply = conn->ReadBytes(1);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>((*reply)[0]), 0x81);  // the answer: one text frame
  // The socket is still open; stopping closes it and then the indexer.
  run.ctx.Cancel();
  // The wait is bounded so that a stop held up by the open socket fails here, where get() alone
  // would block.
  ASSERT_EQ(run.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(run.result.get());
  EXPECT_EQ(model::DB(), nullptr);
}

TEST_F(RuntimeTest, UnixSockets) {
  const std::string path = (dir_ / "vesko.sock").string();
  cfg_.server.address = "unix:" + path;
  Running run;
  start(run);
  auto health = platform::httpd::testing::DoUnix(path, "GET", "/health");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  run.ctx.Cancel();
  ASSERT_TRUE(run.result.get());
  // Stopping also removes the socket file from the file system.
  EXPECT_FALSE(std::filesystem::exists(path));

  // A relative path is refused before anything is built, and the indexer
  // and store are closed again.
  cfg_.server.address = "unix:rel.sock";
  auto idx = open();
  indexer::Indexer* raw = idx.get();
  (void)raw;
  CancelSource ctx;
  // No started callback is needed, as the call fails before it serves and returns on this thread.
  Status st = listenRuntime(ctx.token(), cfg_, std::move(idx), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server.address: Unix sockets require an absolute path, such as unix:/run/vesko/vesko.sock");
  EXPECT_EQ(model::DB(), nullptr);
  // The closed indexes open again.
  auto again = indexer::Indexer::New(cfg_);
  ASSERT_TRUE(again) << again.error().text();
  (*again)->Close();
}

TEST_F(RuntimeTest, PausedAdmissionAnswers503) {
  Running run;
  start(run);
  run.rt->pause();
  // A paused runtime still accepts connections; it answers the request itself instead of passing
  // it to the endpoint.
  auto r = platform::httpd::testing::Do(run.address, "GET", "/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "server is reloading\n");
  EXPECT_EQ(r->headers.Get("Retry-After"), "1");
  run.rt->resume();
  r = platform::httpd::testing::Do(run.address, "GET", "/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  run.ctx.Cancel();
  EXPECT_TRUE(run.result.get());
}

TEST_F(RuntimeTest, StoppingFinishesRequestsAndRefusesNewOnes) {
  std::vector<webserver::Endpoint> table = webserver::NewEndpointTable();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> recorded{false};
  for (auto& e : table) {
    if (e.Path == "/api/stats") {
      // The lambda holds its own copy of the shared future but refers to entered and recorded, so
      // these have to outlive the server. entered can be set once, so the test sends a single
      // request to this endpoint.
      e.Handler = [&, released](webserver::WebContext& ctx) {
        recorded = RuntimeRequestOf(*ctx.Request) != nullptr;
        entered.set_value();
        released.wait();
        webserver::writePlainText(*ctx.Response, 200, "slow done");
      };
    }
  }
  ListenOptions opts;
  // Passed by pointer; the table is declared before run and so is destroyed after it.
  opts.table = &table;
  Running run;
  start(run, opts);
  // Whatever happens below, the held handler is let go before the server is
  // stopped at the end of the test, so that a failed check ends the test
  // instead of leaving the stop waiting for that handler for ever.
  bool let_go = false;
  // A promise throws when it is set twice, and this runs both in the test body and at scope exit,
  // hence the flag.
  auto let_go_once = [&] {
    if (!let_go) release.set_value();
    let_go = true;
  };
  struct LetGo {
    std::function<void()> f;
    // Declared after run, so it is destroyed first and releases the handler before run's future
    // waits for the thread.
    ~LetGo() { f(); }
  } let_go_at_exit{let_go_once};

  auto slow = RawConn::Dial(run.address);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  entered.get_future().wait();
  EXPECT_TRUE(recorded);
  // A second request is under way (its header is not complete) when the
  // stop begins.
  auto late = RawConn::Dial(run.address);
  ASSERT_TRUE(late);
  // Without the blank line the header stays open, so the server cannot yet admit or refuse this
  // request.
  ASSERT_TRUE(late->Send("GET /api HTTP/1.1\r\n"));
  // The server has taken the second connection (its end of it is a socket
  // of this process) before the stop begins.
  const int port = std::stoi(run.address.substr(run.address.rfind(':') + 1));
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    const auto conns = vesko::testing::OwnTCPConnections();
    // Two connections are expected, slow and late. Matching on the local port counts the server's
    // ends; the client ends have the port as their remote one.
    return std::count_if(conns.begin(), conns.end(), [&](const auto& c) { return c.local_port == port; }) >= 2;
  }));
  run.ctx.Cancel();
  // The stop is under way when the header ends: the server has closed its
  // listening socket, so a new connection is refused.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return !RawConn::Dial(run.address).has_value(); }));
  ASSERT_TRUE(late->Send("Host: 127.0.0.1\r\n\r\n"));
  auto refused = late->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "server is reloading\n");
  // The stop has to wait for the held handler, so the result is not ready yet.
  EXPECT_EQ(run.result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  let_go_once();
  auto done = slow->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "slow done\n");
  EXPECT_TRUE(run.result.get());
}

TEST_F(RuntimeTest, FirstQueuedFailureEndsTheServer) {
  Running run;
  start(run);
  run.rt->offerFailure(Error("first"));
  // Two failures are queued to show that the later one does not replace the first. No cancellation
  // is needed: a queued failure ends the run by itself.
  run.rt->offerFailure(Error("second"));
  Status st = run.result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "webserver failed: first");
}

TEST_F(RuntimeTest, StartupFailuresCloseTheIndexer) {
  // The listener's address is taken.
  auto taken = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  cfg_.server.address = (*taken)->address();
  CancelSource ctx;
  Status st = listenRuntime(ctx.token(), cfg_, open(), {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("address already in use"), std::string::npos) << st.error().text();
  EXPECT_EQ(model::DB(), nullptr);
}

TEST_F(RuntimeTest, MetricsFollowTheSetting) {
  cfg_.server.metrics = true;
  Running run;
  start(run);
  auto api = platform::httpd::testing::Do(run.address, "GET", "/api");
  ASSERT_TRUE(api);
  const auto list = nlohmann::json::parse(api->body);
  ASSERT_EQ(list.size(), 52u);
  EXPECT_EQ(list[0]["name"], "Metrics");
  run.ctx.Cancel();
  EXPECT_TRUE(run.result.get());
}

TEST_F(RuntimeTest, LoginsRecordTheServingGeneration) {
  cfg_.app.access_token = "the-token";
  Running run;
  start(run);
  ASSERT_NE(session::CurrentStore(), nullptr);
  auto r = platform::httpd::testing::Do(run.address, "POST", "/api/token-login", {"Origin: vesko://"},
                                        R"({"token":"the-token"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::string cookie;
  for (std::string_view v : r->headers.Values("Set-Cookie")) {
    // The prefix is 7 characters long, so the value runs from 7 up to the first semicolon: in
    // "marvik=abc; Path=/" that is at 10, and 10 - 7 gives the 3 characters "abc".
    if (v.starts_with("marvik=")) cookie = std::string(v.substr(7, v.find(';') - 7));
  }
  ASSERT_EQ(cookie.size(), 43u);
  // Rows are found by the hash of the cookie, not by the cookie itself.
  auto row = model::FindWebSession(session::sessionTokenHash(cookie));
  ASSERT_TRUE(row);
  session::SessionValues values;
  ASSERT_TRUE(session::decodeSessionValues(row->data, values));
  const std::string* generation = session::TextValue(values, session::kConfigurationLogin);
  ASSERT_NE(generation, nullptr);
  EXPECT_EQ(generation->size(), 26u);
  const std::string* method = session::TextValue(values, session::kConfigurationLoginMethod);
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(*method, "token");
  // The cookie alone now passes the token check.
  auto profile = platform::httpd::testing::Do(run.address, "GET", "/api/profile", {"Cookie: marvik=" + cookie});
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  // The same request without the cookie shows that the session, and not the endpoint, lets the
  // caller in.
  EXPECT_EQ(platform::httpd::testing::Do(run.address, "GET", "/api/profile")->status, 403);
  run.ctx.Cancel();
  EXPECT_TRUE(run.result.get());
  EXPECT_EQ(session::CurrentStore(), nullptr);
}

// The real program: `vesko listen` on a Unix socket, stopped by SIGTERM.
TEST(ListenProgram, ServesUntilTerminated) {
  vesko::testing::TempDir dir;
  const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
  const std::string sock = (dir / "v.sock").string();
  const std::string err_path = (dir / "stderr.txt").string();
  const std::string home = "HOME=" + dir.path().string();
  const std::string data = "VESKO_DATA_DIR=" + (dir / "data").string();
  std::vector<std::string> args = {bin, "listen", "--address", "unix:" + sock, "--server-url", "http://localhost/app/"};
  std::vector<char*> argv;
  // argv and envp point into the strings of args and env_text, so neither vector may change before
  // the spawn. Both arrays need the closing null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This is the child's whole environment; nothing is inherited from the test process, and its
  // home and data lie in the temporary directory.
  std::vector<std::string> env_text = {home, data, "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  Result<platform::httpd::testing::RawResponse> r = Fail("not started");
  // Tries 300 times at 100 ms, about 30 seconds. r starts as a failure to enter the loop, and a
  // request that fails although the socket file exists is tried again.
  for (int i = 0; i < 300 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::filesystem::exists(sock)) r = platform::httpd::testing::DoUnix(sock, "GET", "/health");
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // The path of --server-url, /app/, prefixes the API, while /health above answers without it.
  auto api = platform::httpd::testing::DoUnix(sock, "GET", "/app/api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Fails if the signal itself killed the process; the program has to catch SIGTERM and exit on
  // its own. The exit status below has meaning only in that case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read after waitpid, when the child can write no more.
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Starting webserver"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("URL=/app/api"), std::string::npos) << text.str();
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace vesko::server::runtime
