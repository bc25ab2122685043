// Running a server as its user does, with the built `vesko`: a stop during
// the first scan of a large watched tree, a data directory that runs out of
// space, a configuration file created after start-up and reloaded, a
// configuration file that is not valid YAML, and the terminal screen of a
// user without the server's token.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/tui/screen/tmux_testing.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;

// Polls `ok` until it holds; the limit only bounds a failure.
bool OpsEventually(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

std::size_t OpsLines(const std::string& s, std::string_view prefix) {
  std::size_t n = 0, at = 0;
  while (at < s.size()) {
    const std::size_t nl = std::min(s.find('\n', at), s.size());
    if (std::string_view(s).substr(at, nl - at).starts_with(prefix)) ++n;
    at = nl + 1;
  }
  return n;
}

// `vesko listen` in a sandbox of its own on a loopback port.
class OpsServer {
 public:
  explicit OpsServer(testcli::Sandbox& box, std::map<std::string, std::string> env = {})
      : box_(box), env_(std::move(env)) {
    address_ = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  }
  ~OpsServer() {
    if (pid_ > 0) Stop(SIGKILL);
  }

  // Starts the server and waits until it answers /health.
  bool Start() {
    pid_ = box_.Start({"listen", "--address", address_}, {}, env_);
    return OpsEventually([&] {
      if (Exited()) return true;
      auto r = platform::httpd::testing::Do(address_, "GET", "/health");
      return r && r->status == 200;
    }) && !Exited();
  }
  // Whether the process has ended (reaped here).
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }
  // Sends `sig` and waits for the end: the exit status, or -1 when the
  // process outlived `limit` (it is then killed).
  int Stop(int sig = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    if (!OpsEventually([&] { return Exited(); }, limit)) {
      ::kill(pid_, SIGKILL);
      OpsEventually([&] { return Exited(); });
      return -1;
    }
    return status_;
  }
  std::string Log() const { return testcli::ReadAll(box_.dir() / "stderr"); }
  const std::string& address() const { return address_; }
  std::string URL() const { return "http://" + address_; }

 private:
  testcli::Sandbox& box_;
  std::map<std::string, std::string> env_;
  std::string address_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The file URLs the server at `url` holds, asked as a user would.
std::size_t OpsIndexedFiles(const std::string& url) {
  testcli::Sandbox cli;
  const testcli::Outcome o = cli.Run({"-u", url, "list-urls"});
  return o.status == 0 ? OpsLines(o.out, "file://") : 0;
}

// A tree of `n` small text files, each with words of its own.
void OpsWriteTree(const fs::path& root, int n, std::size_t bytes_each) {
  fs::create_directories(root);
  for (int i = 0; i < n; ++i) {
    std::string text;
    for (int w = 0; text.size() < bytes_each; ++w) text += "w" + std::to_string(i) + "x" + std::to_string(w) + " ";
    std::ofstream(root / ("f" + std::to_string(10000 + i) + ".txt")) << text;
  }
}

TEST(OperationsRoad, StopDuringFirstScanEndsSoonAndTheNextStartResumes) {
  testcli::Sandbox box;
  const fs::path tree = box.dir() / "tree";
  constexpr int kFiles = 1500;
  OpsWriteTree(tree, kFiles, 200);
  box.Write("work/config.yml", "indexer:\n  directories:\n    - path: " + tree.string() + "\n");
  // Debug logging shows each write as it is made.
  OpsServer server(box, {{"VESKO__APP__LOG_LEVEL", "debug"}});
  ASSERT_TRUE(server.Start()) << server.Log();
  ASSERT_TRUE(OpsEventually([&] { return server.Log().find("item added to index") != std::string::npos; }))
      << server.Log();
  // A stop while the scan's files are being indexed ends the process
  // without working through the rest of the queue.
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
  const testcli::Outcome after_stop = box.Run({"list-urls", "--offline"});
  ASSERT_EQ(after_stop.status, 0) << after_stop.err;
  const std::size_t kept = OpsLines(after_stop.out, "file://");
  EXPECT_GE(kept, 1u) << "an acknowledged write was lost";
  EXPECT_LT(kept, static_cast<std::size_t>(kFiles) / 2) << "the stop did not end the scan early";

  // The next start picks the scan up again and indexes the rest.
  OpsServer again(box);
  ASSERT_TRUE(again.Start()) << again.Log();
  EXPECT_TRUE(OpsEventually([&] { return OpsIndexedFiles(again.URL()) == kFiles; }, std::chrono::seconds(300)))
      << OpsIndexedFiles(again.URL()) << " of " << kFiles;
  EXPECT_EQ(again.Stop(), 0) << again.Log();
}

// A tmpfs mounted for one test, unmounted whatever happens.
class OpsTmpfs {
 public:
  explicit OpsTmpfs(const fs::path& at, std::string_view size) : at_(at) {
    fs::create_directories(at_);
    const std::string options = "size=" + std::string(size) + ",mode=0750";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~OpsTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool Grow(std::string_view size) {
    const std::string options = "size=" + std::string(size) + ",mode=0750";
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST(OperationsRoad, FullDataDirectoryDefersFilesUntilSpaceReturns) {
  testcli::Sandbox box;
  const fs::path data = box.dir() / "data";
  OpsTmpfs disk(data, "4m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << disk.why();
  const fs::path tree = box.dir() / "tree";
  constexpr int kFiles = 120;
  // About 2 MB of text, whose index needs several times what the data
  // directory holds.
  OpsWriteTree(tree, kFiles, 16 * 1024);
  box.Write("work/config.yml", "indexer:\n  directories:\n    - path: " + tree.string() + "\n");
  OpsServer server(box);
  ASSERT_TRUE(server.Start()) << server.Log();
  ASSERT_TRUE(OpsEventually([&] {
    return server.Log().find("File indexing deferred until disk space is available") != std::string::npos;
  })) << server.Log();
  // The files that failed are named in the log.
  const std::string log = server.Log();
  EXPECT_NE(log.find(tree.string() + "/f1"), std::string::npos) << log;

  // A page submitted while the disk is full is either stored and
  // acknowledged (202 while it is not yet on disk), or refused without
  // being stored; never stored behind a server error.
  auto added = platform::httpd::testing::Do(
      server.address(), "POST", "/api/add", {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
      "url=http%3A%2F%2Fx.test%2Ffull&title=Full&text=" + std::string(200 * 1024, 'z'));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_NE(added->status, 500) << added->body;
  testcli::Sandbox cli;
  const testcli::Outcome listed = cli.Run({"-u", server.URL(), "list-urls"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const bool stored = listed.out.find("http://x.test/full\n") != std::string::npos;
  EXPECT_EQ(stored, added->status == 201 || added->status == 202) << added->status << " " << added->body;

  // Space returns: every file of the tree is indexed, without a restart.
  ASSERT_TRUE(disk.Grow("256m"));
  EXPECT_TRUE(OpsEventually([&] { return OpsIndexedFiles(server.URL()) == kFiles; }, std::chrono::seconds(300)))
      << OpsIndexedFiles(server.URL()) << " of " << kFiles << "\n"
      << server.Log();
  // The stop saves what the index holds but has not saved yet, which may
  // take a while on a slow machine.
  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(300)), 0) << server.Log();
  // All of it on disk: nothing was held only in memory.
  const testcli::Outcome offline = box.Run({"list-urls", "--offline"});
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(OpsLines(offline.out, "file://"), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(offline.out.find("http://x.test/full\n") != std::string::npos, stored);
}

TEST(OperationsRoad, ReloadFindsAFileCreatedAfterStartUp) {
  testcli::Sandbox box;
  OpsServer server(box);
  ASSERT_TRUE(server.Start()) << server.Log();
  auto metrics = platform::httpd::testing::Do(server.address(), "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 404);

  // The file goes where the command line looks for it; both share HOME.
  const fs::path file = box.home() / ".config/vesko/config.yml";
  box.Write("home/.config/vesko/config.yml", "server:\n  metrics: true\n");
  testcli::Sandbox cli;
  const std::map<std::string, std::string> env = {{"HOME", box.home().string()}};
  const testcli::Outcome reloaded = cli.Run({"-u", server.URL(), "reload"}, {}, env);
  ASSERT_EQ(reloaded.status, 0) << reloaded.err;
  EXPECT_EQ(reloaded.out, "Server, database, and indexer reloaded.\n");
  metrics = platform::httpd::testing::Do(server.address(), "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200) << "the new file was not applied";

  // Nothing new: reload says so, and that the server reloaded all the
  // same, as its log does.
  const auto reloads = [&] {
    const std::string log = server.Log();
    std::size_t n = 0;
    for (std::size_t at = log.find("Server, database, and indexer reloaded"); at != std::string::npos;
         at = log.find("Server, database, and indexer reloaded", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(reloads(), 1u) << server.Log();
  const testcli::Outcome again = cli.Run({"-u", server.URL(), "reload"}, {}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Server, database, and indexer reloaded; the server's configuration (" + file.string() +
                           ") is unchanged.\n");
  EXPECT_EQ(reloads(), 2u) << server.Log();

  // A file the server does not read is named as such.
  cli.Write("other.yml", "server:\n  metrics: false\n");
  const testcli::Outcome other =
      cli.Run({"-u", server.URL(), "--config", (cli.dir() / "other.yml").string(), "reload"}, {}, env);
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "Server, database, and indexer reloaded; the server's configuration (" + file.string() +
                           ") is unchanged; this command read " + (cli.dir() / "other.yml").string() +
                           ", which the server does not use.\n");
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

TEST(OperationsRoad, MalformedYAMLNamesFileLineAndColumn) {
  testcli::Sandbox box;
  const fs::path file = box.Write("work/config.yml", "server:\n  address: 127.0.0.1:1\n  metrics: [yes\n");
  const std::string where = "invalid configuration YAML in " + file.string() + ": line 4, column 1: ";

  const testcli::Outcome validate = box.Run({"config", "validate"});
  EXPECT_EQ(validate.status, 1);
  EXPECT_TRUE(validate.err.starts_with("Error: " + where)) << validate.err;
  EXPECT_EQ(validate.err.find("Usage:"), std::string::npos) << validate.err;
  EXPECT_EQ(OpsLines(validate.err, ""), 1u) << validate.err;

  const testcli::Outcome listen = box.Run({"listen"});
  EXPECT_EQ(listen.status, 1);
  EXPECT_TRUE(listen.err.starts_with("Error! Failed to initialize config: " + where)) << listen.err;
  EXPECT_EQ(listen.err.find("Usage:"), std::string::npos) << listen.err;
}

TEST(OperationsRoad, TerminalScreenWithoutTheTokenSaysAccessIsDenied) {
  testcli::Sandbox box;
  box.Write("work/config.yml", "app:\n  access_token: s3cret\n");
  OpsServer server(box);
  ASSERT_TRUE(server.Start()) << server.Log();
  {
    tui::screen::testing::TmuxScreen tm({"-u", server.URL(), "search"}, 140, 30);
    ASSERT_TRUE(tm.WaitFor("access denied · pass a token with -t or app.access_token", 60));
    EXPECT_TRUE(tm.WaitFor("Access denied"));
    EXPECT_EQ(tm.Screen().find("offline"), std::string::npos) << tm.Screen();
  }
  {
    tui::screen::testing::TmuxScreen tm({"-u", server.URL(), "-t", "s3cret", "search"}, 140, 30);
    ASSERT_TRUE(tm.WaitFor("Search your history", 60));
    EXPECT_EQ(tm.Screen().find("denied"), std::string::npos) << tm.Screen();
  }
  // Unreachable is offline, not denied.
  EXPECT_EQ(server.Stop(), 0) << server.Log();
  tui::screen::testing::TmuxScreen tm({"-u", server.URL(), "search"}, 140, 30);
  EXPECT_TRUE(tm.WaitFor("offline · retrying…", 60));
}

}  // namespace
}  // namespace vesko::cmd
