// Watched directories as their user meets them, with the built `vesko`: the
// first scan of a tree logs its progress and end, /api/stats shows the files
// still queued, an HTML page written in a legacy character set is found by
// search, a text file in a legacy 8-bit set is found by search while a file
// that is no text is named in the log with its reason, and an idle
// server's watcher keeps quiet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::server::runtime {
namespace {

namespace fs = std::filesystem;
namespace testcli = vesko::cmd::testcli;

bool roadEventually(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(300)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// `vesko listen` in its sandbox on a loopback port.
class RoadServer {
 public:
  explicit RoadServer(testcli::Sandbox& box) : box_(box) {
    address_ = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  }
  ~RoadServer() { Stop(); }
  bool Start() {
    pid_ = box_.Start({"listen", "--address", address_});
    return roadEventually([&] {
      if (Exited()) return true;
      auto r = platform::httpd::testing::Do(address_, "GET", "/health");
      return r && r->status == 200;
    }) && !Exited();
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    if (!roadEventually([&] { return Exited(); }, std::chrono::seconds(60))) {
      ::kill(pid_, SIGKILL);
      roadEventually([&] { return Exited(); });
    }
    return status_;
  }
  std::string Log() const { return testcli::ReadAll(box_.dir() / "stderr"); }
  const std::string& address() const { return address_; }
  std::string URL() const { return "http://" + address_; }
  // The file_queue_length of /api/stats; -1 when it cannot be read.
  long long QueueLength() const {
    auto r = platform::httpd::testing::Do(address_, "GET", "/api/stats");
    if (!r || r->status != 200) return -1;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("file_queue_length")) return -1;
    return j["file_queue_length"].get<long long>();
  }

 private:
  testcli::Sandbox& box_;
  std::string address_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The log line that carries `message`; empty when there is none.
std::string roadLogLine(const std::string& log, std::string_view message) {
  const std::size_t at = log.find(message);
  if (at == std::string::npos) return {};
  const std::size_t start = log.rfind('\n', at);
  const std::size_t end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? end : end - start - 1);
}

TEST(LocalFilesRoad, FirstScanShowsProgressQueueAndFindsLegacyCharsetHTML) {
  testcli::Sandbox box;
  const fs::path tree = box.dir() / "tree";
  constexpr int kText = 1500;
  fs::create_directories(tree / "sub");
  for (int i = 0; i < kText; ++i) {
    std::ofstream(tree / (i % 2 ? "sub" : "") / ("note" + std::to_string(i) + ".txt"))
        << "note number w" << i << " of the tree\n";
  }
  // A page in windows-1252 that says so, as many older pages do.
  std::ofstream(tree / "old.html", std::ios::binary)
      << "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"
         "<title>Caf\xE9 zebrafinch notes</title></head><body><p>The zebrafinch sings in the caf\xE9 "
         "\x93every morning\x94.</p></body></html>";
  box.Write("work/config.yml", "indexer:\n  directories:\n    - path: " + tree.string() + "\n");
  RoadServer server(box);
  ASSERT_TRUE(server.Start()) << server.Log();

  // The queue's length is visible while the scan works through the tree.
  long long most = 0;
  ASSERT_TRUE(roadEventually([&] {
    most = std::max(most, server.QueueLength());
    return server.Log().find("Local file scan complete") != std::string::npos;
  })) << server.Log();
  EXPECT_GT(most, 0) << "the queue was never seen holding files";
  EXPECT_EQ(server.QueueLength(), 0);
  const std::string log = server.Log();
  const std::string done = roadLogLine(log, "Local file scan complete");
  EXPECT_NE(done.find("INF"), std::string::npos) << done;
  for (const char* field : {"seen=1501", "indexed=1501", "unchanged=0", "failed=0", "files_per_second="}) {
    EXPECT_NE(done.find(field), std::string::npos) << field << " in " << done;
  }
  EXPECT_EQ(log.find("binary file"), std::string::npos) << log;

  // The page is found by a word of it, its title read in its own set.
  testcli::Sandbox cli;
  const testcli::Outcome found = cli.Run({"-u", server.URL(), "search", "--format", "json", "zebrafinch"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("file://" + (tree / "old.html").string()), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Caf\u00e9 zebrafinch notes"), std::string::npos) << found.out;
  EXPECT_EQ(server.Stop(), 0) << server.Log();

  // A restart finds every file unchanged and says so.
  RoadServer again(box);
  ASSERT_TRUE(again.Start()) << again.Log();
  ASSERT_TRUE(roadEventually([&] { return again.Log().find("Local file scan complete") != std::string::npos; }))
      << again.Log();
  const std::string rescan = roadLogLine(again.Log(), "Local file scan complete");
  EXPECT_NE(rescan.find("indexed=0"), std::string::npos) << rescan;
  EXPECT_NE(rescan.find("unchanged=1501"), std::string::npos) << rescan;
  EXPECT_EQ(again.Stop(), 0) << again.Log();
}

TEST(LocalFilesRoad, LegacyEncodedTextIsFoundAndAFailedFileIsNamed) {
  testcli::Sandbox box;
  const fs::path tree = box.dir() / "tree";
  fs::create_directories(tree);
  // ISO-8859-1, as READMEs of older software are: no declaration anywhere.
  std::ofstream(tree / "README.txt", std::ios::binary)
      << "GNU enscript converts ASCII files to PostScript, HTML or RTF and stores the output to a file.\n"
         "Written by Markku Rossi; bug reports and na\xEFve questions about the r\xE9sum\xE9 of the "
         "quetzalcoatl option are welcome. \xA9 1995.\n";
  // An HTML page in windows-1252 that declares nothing.
  std::ofstream(tree / "xslt.html", std::ios::binary)
      << "<html><head><title>The xsltproc tool</title></head><body><p>The \x93marmoset\x94 processor reads "
         "a style sheet and applies it to documents \x96 quickly and with care.</p></body></html>";
  // No text at all: NUL and other control bytes.
  std::ofstream(tree / "blob.txt", std::ios::binary) << std::string("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe", 12);
  box.Write("work/config.yml", "indexer:\n  directories:\n    - path: " + tree.string() + "\n");
  RoadServer server(box);
  ASSERT_TRUE(server.Start()) << server.Log();
  ASSERT_TRUE(roadEventually([&] { return server.Log().find("Local file scan complete") != std::string::npos; }))
      << server.Log();
  const std::string log = server.Log();
  const std::string done = roadLogLine(log, "Local file scan complete");
  EXPECT_NE(done.find("indexed=2"), std::string::npos) << done;
  EXPECT_NE(done.find("failed=1"), std::string::npos) << done;
  // The failed file by name, with its reason, at warning level.
  const std::string failed = roadLogLine(log, "Failed to index file");
  EXPECT_NE(failed.find("WARN"), std::string::npos) << log;
  EXPECT_NE(failed.find((tree / "blob.txt").string()), std::string::npos) << failed;
  EXPECT_NE(failed.find("binary file"), std::string::npos) << failed;

  testcli::Sandbox cli;
  const testcli::Outcome text = cli.Run({"-u", server.URL(), "search", "--format", "json", "quetzalcoatl"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("file://" + (tree / "README.txt").string()), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("na\u00efve questions about the r\u00e9sum\u00e9"), std::string::npos) << text.out;
  const testcli::Outcome page = cli.Run({"-u", server.URL(), "search", "--format", "json", "marmoset"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("file://" + (tree / "xslt.html").string()), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("\u201cmarmoset\u201d"), std::string::npos) << page.out;
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
}  // namespace vesko::server::runtime
