// Watched directories as their user meets them, with the built `vesko`: the
// first scan of a tree logs its progress and end, /api/stats shows the files
// still queued, an HTML page written in a legacy character set is found by
// search, a text file in a legacy 8-bit set is found by search while a file
// that is no text is named in the log with its reason, an idle server's
// watcher keeps quiet, no edit of a watched file is lost however quickly the
// next one follows, and a restart reads again a file whose change its times
// do not show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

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
         "\x93" "every morning\x94.</p></body></html>";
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

// The stored texts of `urls`, asked in one batch; an empty text for a URL
// the server does not hold.
std::vector<std::string> roadStoredTexts(const RoadServer& server, const std::vector<std::string>& urls) {
  nlohmann::json ops = nlohmann::json::array();
  for (const std::string& u : urls) ops.push_back({{"op", "get"}, {"url", u}});
  std::vector<std::string> out(urls.size());
  auto r = platform::httpd::testing::Do(server.address(), "POST", "/api/batch",
                                        {"Content-Type: application/json", "Origin: vesko://"},
                                        nlohmann::json{{"ops", ops}}.dump());
  if (!r || r->status != 200) return out;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["results"].is_array()) return out;
  for (std::size_t i = 0; i < urls.size() && i < j["results"].size(); ++i) {
    const auto& doc = j["results"][i]["document"];
    if (doc.is_object() && doc["text"].is_string()) out[i] = doc["text"].get<std::string>();
  }
  return out;
}

// Sleeps until the wall clock is just past a whole second, so that what
// is written next falls within one second.
void roadStartOfSecond() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long wait_ns = (1000000000L - now.tv_nsec + 20000000L) % 1000000000L;
  std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
}

void roadAppend(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app) << text;
}

// Edits that follow each other within a second, while the watcher reports
// and the queue indexes the earlier ones: every file ends up indexed as it
// was last written. Twenty files written in four pieces 0.3 s apart, and
// twenty saved twice half a second apart, each within one second.
TEST(LocalFilesRoad, EditsInQuickSuccessionAreAllIndexed) {
  testcli::Sandbox box;
  const fs::path tree = box.dir() / "tree";
  fs::create_directories(tree);
  box.Write("work/config.yml", "indexer:\n  directories:\n    - path: " + tree.string() + "\n");
  RoadServer server(box);
  ASSERT_TRUE(server.Start()) << server.Log();

  // Each second one file gets its four pieces and another its two saves.
  constexpr int kRuns = 20;
  std::vector<std::string> urls, want;
  for (int run = 0; run < kRuns; ++run) {
    const fs::path pieces = tree / ("pieces" + std::to_string(run) + ".txt");
    const fs::path saved = tree / ("saved" + std::to_string(run) + ".txt");
    std::string text;
    const auto piece = [&](int n) {
      const std::string part = "piece" + std::to_string(n) + "x" + std::to_string(run) + "\n";
      roadAppend(pieces, part);
      text += part;
    };
    roadStartOfSecond();
    const auto start = std::chrono::steady_clock::now();
    const auto at = [&](int ms) { std::this_thread::sleep_until(start + std::chrono::milliseconds(ms)); };
    piece(0);
    std::ofstream(saved, std::ios::trunc) << "first save " << run << "\n";
    at(300);
    piece(1);
    at(500);
    {
      // The editor's way: a new file renamed over the old one.
      const fs::path tmp = tree / ("saved" + std::to_string(run) + ".txt.new");
      std::ofstream(tmp, std::ios::trunc) << "second save " << run << "\n";
    }
    fs::rename(tree / ("saved" + std::to_string(run) + ".txt.new"), saved);
    at(600);
    piece(2);
    at(900);
    piece(3);
    urls.push_back("file://" + pieces.string());
    want.push_back(text);
    urls.push_back("file://" + saved.string());
    want.push_back("second save " + std::to_string(run) + "\n");
  }
  std::vector<std::string> got;
  EXPECT_TRUE(roadEventually([&] { return (got = roadStoredTexts(server, urls)) == want; },
                             std::chrono::seconds(120)));
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << urls[i] << " lost its last edit";
  }
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// Sets the modification time of `p` to `ns` Unix nanoseconds.
void roadSetMtimeNs(const fs::path& p, std::int64_t ns) {
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Files changed while the server was down in ways their times hide (the
// same size, the same modification second or the very same nanosecond, as
// when an edit landed while the file was being indexed): the restart's scan
// reads them again instead of counting them unchanged.
TEST(LocalFilesRoad, ARestartReadsAgainAChangeTheTimesHide) {
  testcli::Sandbox box;
  const fs::path tree = box.dir() / "tree";
  fs::create_directories(tree);
  struct Case {
    const char* name;
    std::int64_t first_ns, second_ns;
  };
  const Case cases[] = {
      {"second", 1'700'000'000'100'000'000, 1'700'000'000'600'000'000},
      {"nanosecond", 1'700'000'000'100'000'000, 1'700'000'000'100'000'000},
  };
  std::vector<std::string> urls, first, second;
  for (const Case& c : cases) {
    const fs::path p = tree / (std::string(c.name) + ".txt");
    std::ofstream(p) << "early words\n";
    roadSetMtimeNs(p, c.first_ns);
    urls.push_back("file://" + p.string());
    first.push_back("early words\n");
    second.push_back("later words\n");
  }
  std::ofstream(tree / "steady.txt") << "steady words\n";
  box.Write("work/config.yml", "indexer:\n  directories:\n    - path: " + tree.string() + "\n");
  {
    RoadServer server(box);
    ASSERT_TRUE(server.Start()) << server.Log();
    std::vector<std::string> got;
    ASSERT_TRUE(roadEventually([&] { return (got = roadStoredTexts(server, urls)) == first; })) << server.Log();
    EXPECT_EQ(server.Stop(), 0) << server.Log();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path p = tree / (std::string(cases[i].name) + ".txt");
    std::ofstream(p, std::ios::trunc) << "later words\n";
    roadSetMtimeNs(p, cases[i].second_ns);
  }
  RoadServer again(box);
  ASSERT_TRUE(again.Start()) << again.Log();
  ASSERT_TRUE(roadEventually([&] { return again.Log().find("Local file scan complete") != std::string::npos; }))
      << again.Log();
  EXPECT_EQ(roadStoredTexts(again, urls), second);
  const std::string rescan = roadLogLine(again.Log(), "Local file scan complete");
  EXPECT_NE(rescan.find("indexed=2"), std::string::npos) << rescan;
  EXPECT_NE(rescan.find("unchanged=1"), std::string::npos) << rescan;
  EXPECT_EQ(again.Stop(), 0) << again.Log();
}

}  // namespace
}  // namespace vesko::server::runtime
