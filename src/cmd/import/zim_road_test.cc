// `vesko import zim` on its main roads: archives written by the archive
// library's writer, by zimwriterfs and by our own old-scheme writer, into a
// real `vesko listen` whose search finds every page under its original URL;
// the refusals of damaged, split and misnamed input; and an interrupt while
// the destination holds a batch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cli_run_test.h"
#include "cmd/import/road_server_test.h"
#include "cmd/import/zim_archive_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using zimtest::Page;

// Reads the result back through the CLI's own export, so the tests see what the server stored. The
// map is keyed by document URL.
std::map<std::string, nlohmann::json> ZIMExported(testcli::Sandbox& box, const std::string& server) {
  const testcli::Outcome o = box.Run({"-u", server, "export", "out.json"});
  EXPECT_EQ(o.status, 0) << o.err;
  return ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
}

// Returns the raw JSON body, in which callers look for a URL as a substring. The word is pasted
// into the query unescaped, so it must be free of spaces and ampersands.
std::string ZIMSearch(const std::string& address, const std::string& q) {
  auto r = platform::httpd::testing::Do(address, "GET", "/search?format=json&q=" + q, {"Origin: vesko://"});
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << r->body;
  return r->body;
}

// A missing URL gives a marker text instead of an exception, so the caller's check fails and
// prints which document was absent, and the remaining checks still run.
std::string HTMLOf(const std::map<std::string, nlohmann::json>& docs, const std::string& url) {
  auto it = docs.find(url);
  if (it == docs.end()) return "<missing " + url + ">";
  return it->second["html"].get<std::string>();
}

// The pages get their URLs in different ways: a canonical link, an absolute og:url, a relative
// one, an entry path that is itself a URL, and plain text through --base-url. The backslash path
// is there to be refused, the image and the stylesheet to be passed over.
TEST(ZIMRoad, ImportsPagesUnderTheirOriginalURLs) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  const std::string file = (box.work() / "site.zim").string();
  zimtest::WriteZIM(
      file,
      {{"guide/canonical.html", "text/html", "Canonical page",
        R"(<html><head><link rel="canonical" href="https://site.example/canonical"></head><body>)"
        R"(<p>quetzalcoatl lives here</p><a href="og.html#sec">og</a> <a href="red">redirected</a> )"
        R"(<a href="nowhere.html">nowhere</a> <a href="mailto:a@site.example">mail</a> <a href="#top">top</a>)"
        R"(</body></html>)"},
       {"guide/og.html", "text/html", "Open Graph page",
        R"(<html><head><meta property="og:url" content="https://site.example/og"><base href="../">)"
        R"(</head><body><p>axolotl habitat</p><a href="guide/canonical.html">back</a></body></html>)"},
       {"guide/relative.html", "text/html", "Relative page",
        R"(<html><head><meta property="og:url" content="relative-page"></head><body><p>capybara notes</p>)"
        R"(</body></html>)"},
       {"https://elsewhere.example/full", "text/html", "Full",
        R"(<html><body><p>okapi sighting</p><a href="/guide/og.html">og</a></body></html>)"},
       {"guide\\escape.html", "text/html", "Escape", "<html><body><p>pangolin</p></body></html>"},
       {"guide/notes.txt", "text/plain", "Notes", "narwhal plain notes"},
       {"guide/logo.png", "image/png", "", std::string("\x89PNG\r\n\x1a\n", 8) + "data"},
       {"guide/style.css", "text/css", "", "p { color: red }"}},
      {{"guide/red", "Red", "guide/og.html"}}, {{"Name", "Example Docs"}, {"Date", "2024-03-05"}});

  // Batches of two leave the fifth document alone in the buffer, so it arrives only if the import
  // sends the incomplete batch at its end.
  const testcli::Outcome run = box.Run({"-u", server.URL(), "import", "zim", "site.zim", "--base-url",
                                        "https://site.example/docs/", "--batch-size", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("\xE2\x9C\x93 Imported 5 document(s) (")) << run.out;
  // Even with --base-url this entry stays without a URL, because a backslash makes its path unfit
  // to be appended to the base. The path holds one backslash; the message quotes it as two, which
  // the C++ literal writes as four.
  EXPECT_TRUE(testcli::Has(run.err, "Warning: Skipping ZIM entry \"guide\\\\escape.html\": original URL could not be "
                                    "identified. Supply --base-url if archive paths match the original website.\n"))
      << run.err;

  const auto docs = ZIMExported(box, server.URL());
  const std::vector<std::string> urls = {"https://site.example/canonical", "https://site.example/og",
                                         "https://site.example/docs/guide/relative-page",
                                         "https://elsewhere.example/full",
                                         "https://site.example/docs/guide/notes.txt"};
  ASSERT_EQ(docs.size(), urls.size());
  for (const std::string& url : urls) {
    ASSERT_TRUE(docs.count(url)) << url;
    const nlohmann::json& d = docs.at(url);
    EXPECT_EQ(d["label"], "kiwix") << url;
    EXPECT_EQ(d["metadata"]["source"], "kiwix") << url;
    EXPECT_EQ(d["metadata"]["zim_collection"], "Example Docs") << url;
    // 1709596800 is midnight UTC of 2024-03-05, 19787 days of 86400 seconds after the start of
    // 1970, so the archive's Date entry dates its documents.
    EXPECT_EQ(d["added"], 1709596800) << url;
  }
  EXPECT_EQ(docs.at("https://site.example/og")["title"], "Open Graph page");
  const std::string canonical = HTMLOf(docs, "https://site.example/canonical");
  // On guide/canonical.html the link og.html means the entry guide/og.html. That page is stored
  // under its og:url, and the link's fragment is carried over to it.
  EXPECT_TRUE(testcli::Has(canonical, R"(<a href="https://site.example/og#sec">og</a>)")) << canonical;
  EXPECT_TRUE(testcli::Has(canonical, R"(<a href="https://site.example/og">redirected</a>)")) << canonical;
  // A target that is no page of the archive loses its href but keeps its text, although --base-url
  // could have produced an address for it.
  EXPECT_TRUE(testcli::Has(canonical, "<a>nowhere</a>")) << canonical;
  EXPECT_TRUE(testcli::Has(canonical, R"(<a href="mailto:a@site.example">mail</a>)")) << canonical;
  EXPECT_TRUE(testcli::Has(canonical, R"(<a href="#top">top</a>)")) << canonical;
  const std::string og = HTMLOf(docs, "https://site.example/og");
  // The base element pointed to the archive root, which is why guide/canonical.html resolves here
  // without a doubled guide/. It has to go afterwards, since ../ would mean something else under
  // the new web URL.
  EXPECT_FALSE(testcli::Has(og, "<base")) << og;
  EXPECT_TRUE(testcli::Has(og, R"(<a href="https://site.example/canonical">back</a>)")) << og;
  // A root-relative link is looked up from the root of the archive, even on a page whose entry
  // path is a full URL on another host.
  EXPECT_TRUE(testcli::Has(HTMLOf(docs, "https://elsewhere.example/full"), R"(href="https://site.example/og")"));

  const std::pair<std::string, std::string> words[] = {
      {"quetzalcoatl", "https://site.example/canonical"},
      {"axolotl", "https://site.example/og"},
      {"capybara", "https://site.example/docs/guide/relative-page"},
      {"okapi", "https://elsewhere.example/full"},
      {"narwhal", "https://site.example/docs/guide/notes.txt"},
  };
  for (const auto& [word, url] : words) {
    const std::string found = ZIMSearch(server.address(), word);
    EXPECT_TRUE(testcli::Has(found, url)) << word << ": " << found;
  }
  EXPECT_FALSE(testcli::Has(ZIMSearch(server.address(), "pangolin"), "escape"));

  // Without a Date entry every document has Added 0, so a start date
  // filters all of them out.
  zimtest::WriteZIM((box.work() / "undated.zim").string(),
                    {{"u.html", "text/html", "U", R"(<link rel="canonical" href="https://undated.example/u">)"}}, {},
                    {});
  const testcli::Outcome undated =
      box.Run({"-u", server.URL(), "import", "zim", "undated.zim", "--start-date", "2020-01-01"});
  EXPECT_EQ(undated.status, 0) << undated.err;
  EXPECT_TRUE(undated.out.starts_with("\xE2\x9C\x93 Imported 0 document(s) (")) << undated.out;
  EXPECT_EQ(ZIMExported(box, server.URL()).count("https://undated.example/u"), 0u);
}

TEST(ZIMRoad, OldSchemeArchiveLinksItsArticles) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  zimtest::WriteFile(
      (box.work() / "old.zim").string(),
      zimtest::OldZIM(
          {{'A', "Tapir", "Tapir", "text/html",
            R"(<html><body><p>tapir forest</p><a href="Manatee">sea cow</a> <img src="../I/t.png"> )"
            R"(<a href="../I/t.png">picture</a></body></html>)",
            ""},
           {'A', "Manatee", "Manatee", "text/html",
            R"(<html><body><p>manatee lagoon</p><a href="Tapir#range">tapir</a></body></html>)", ""},
           {'I', "t.png", "", "image/png", "PNG", ""},
           {'M', "Name", "", "text/plain", "Old wiki", ""},
           {'M', "Date", "", "text/plain", "2019-07-01", ""}},
          true));
  // This base has no trailing slash and still counts as a directory: the article becomes
  // /wiki/Tapir, without its namespace letter.
  const testcli::Outcome run =
      box.Run({"-u", server.URL(), "import", "zim", "old.zim", "--base-url", "https://wiki.example/wiki"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Of the five entries the two articles are imported; the image and both metadata entries are the
  // three skipped.
  EXPECT_EQ(run.out, "\xE2\x9C\x93 Imported 2 document(s) (3 skipped)\n");
  const auto docs = ZIMExported(box, server.URL());
  ASSERT_EQ(docs.size(), 2u);
  const std::string tapir = HTMLOf(docs, "https://wiki.example/wiki/Tapir");
  EXPECT_TRUE(testcli::Has(tapir, R"(<a href="https://wiki.example/wiki/Manatee">sea cow</a>)")) << tapir;
  EXPECT_TRUE(testcli::Has(tapir, "<a>picture</a>")) << tapir;
  EXPECT_TRUE(testcli::Has(HTMLOf(docs, "https://wiki.example/wiki/Manatee"),
                           R"(<a href="https://wiki.example/wiki/Tapir#range">tapir</a>)"));
  EXPECT_EQ(docs.at("https://wiki.example/wiki/Tapir")["metadata"]["zim_collection"], "Old wiki");
  EXPECT_TRUE(testcli::Has(ZIMSearch(server.address(), "lagoon"), "https://wiki.example/wiki/Manatee"));
}

// A 48x48 grey PNG, as zimwriterfs wants for an illustration.
std::string IllustrationPNG() {
  // Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the
  // CRC covers type and data. Both numbers are big-endian, so a length of 13 is written as 00 00
  // 00 0D.
  auto chunk = [](std::string& out, const std::string& type, const std::string& data) {
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    for (int i = 3; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    const std::string body = type + data;
    out += body;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  };
  std::string raw;
  // A row is a filter byte of 0 and 48 pixels of three bytes, 145 bytes in all, so the image has
  // 6960. The count form of std::string is needed because a plain literal holding a zero byte
  // would append nothing.
  for (int y = 0; y < 48; ++y) raw += std::string(1, '\0') + std::string(48 * 3, '\x80');
  std::string packed(compressBound(raw.size()), '\0');
  // Goes in as the capacity and comes back as the number of bytes written; the resize then cuts
  // the unused tail, which would otherwise end up in the IDAT chunk.
  uLongf packed_size = packed.size();
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Width and height are 0x30, that is 48, and must agree with the rows built above. The literal
  // starts with zero bytes, so its length has to be given.
  chunk(png, "IHDR", std::string("\0\0\0\x30\0\0\0\x30\x08\x02\0\0\0", 13));
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

// Imports an archive built by zimwriterfs, then derives the refused inputs from the same file.
// Both zimwriterfs and zimsplit must be on the PATH, or the ASSERT on the command's status ends
// the test.
TEST(ZIMRoad, ArchivesOfTheZIMToolsAndRefusals) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  box.Write("work/site/index.html",
            R"(<html><head><title>Index</title><link rel="canonical" href="https://tools.example/">)"
            R"(</head><body><p>wombat burrow</p><a href="sub/page.html">page</a></body></html>)");
  box.Write("work/site/sub/page.html",
            "<html><head><title>Page</title></head><body><p>echidna spines</p>" +
                std::string(R"(<a href="../index.html">home</a></body></html>)"));
  box.Write("work/site/illustration.png", IllustrationPNG());
  const std::string work = box.work().string();
  const std::string build = "cd " + work +
                            " && zimwriterfs -w index.html -I illustration.png -l eng -t Tools -d Tools "
                            "-c Tests -p Tests -n tools_test -J 1 -j site tools.zim >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0);
  const testcli::Outcome run =
      box.Run({"-u", server.URL(), "import", "zim", "tools.zim", "--base-url", "https://tools.example"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("\xE2\x9C\x93 Imported 2 document(s) (")) << run.out;
  const auto docs = ZIMExported(box, server.URL());
  EXPECT_TRUE(testcli::Has(HTMLOf(docs, "https://tools.example/"),
                           R"(<a href="https://tools.example/sub/page.html">page</a>)"));
  EXPECT_TRUE(testcli::Has(HTMLOf(docs, "https://tools.example/sub/page.html"),
                           R"(<a href="https://tools.example/">home</a>)"));
  EXPECT_TRUE(testcli::Has(ZIMSearch(server.address(), "echidna"), "https://tools.example/sub/page.html"));

  // The first part of a split archive, a directory, equal cluster pointers.
  ASSERT_EQ(std::system(("cd " + work + " && zimsplit --prefix=part --size=4096 --force tools.zim >/dev/null 2>&1").c_str()), 0);
  std::string equal = zimtest::ReadFile(work + "/tools.zim");
  // Reads an n-byte little-endian number. It starts at the last byte so that the first one ends up
  // lowest: the bytes 02 01 give 258. The cast to unsigned char keeps bytes from 0x80 up from
  // being sign-extended.
  auto load = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(equal[at + i]);
    return v;
  };
  // In the ZIM header the cluster count sits at offset 28 and the position of the cluster pointer
  // list at offset 48.
  const std::uint64_t clusters = load(28, 4);
  // With fewer than two clusters, clusters - 2 would wrap around and the offsets below would lie
  // far outside the string.
  ASSERT_GE(clusters, 2u);
  const std::uint64_t list = load(48, 8);
  const std::uint64_t previous = load(list + 8 * (clusters - 2), 8);
  for (int i = 0; i < 8; ++i) equal[list + 8 * (clusters - 1) + i] = static_cast<char>((previous >> (8 * i)) & 0xFF);
  zimtest::WriteFile(work + "/equal.zim", equal);
  std::filesystem::create_directories(box.work() / "folder.zim");

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The texts are matched as substrings, so the missing.zim case can stop before the system's
  // reason. The flag cases name the good tools.zim, which leaves the flag as the cause of the
  // refusal.
  const Case cases[] = {
      {{"partaa"}, "invalid ZIM archive: ZIM header points outside the file; split archives must be combined first"},
      {{"folder.zim"}, "invalid ZIM archive: ZIM input must be a regular file"},
      {{"equal.zim"}, "invalid ZIM archive: ZIM cluster pointers are not increasing"},
      {{"tools.zim", "--base-url", "https://x/?q"}, "--base-url must not contain a query or fragment"},
      {{"tools.zim", "--base-url", "x/"}, "--base-url must be an absolute HTTP or HTTPS URL without credentials"},
      {{"tools.zim", "--batch-size", "0"}, "--batch-size must be between 1 and 100"},
      {{"tools.zim", "--start-date", "May"}, "invalid --start-date"},
      {{"missing.zim"}, "invalid ZIM archive: open missing.zim: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-u", server.URL(), "import", "zim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testcli::Outcome o = box.Run(args);
    EXPECT_EQ(o.status, 1) << c.error << ": " << o.err;
    EXPECT_EQ(o.out, "Imported 0 document(s)\n") << c.error;
    EXPECT_TRUE(testcli::Has(o.err, c.error)) << c.error << ": " << o.err;
    EXPECT_FALSE(testcli::Has(o.err, "Usage:")) << o.err;
  }
}

// The configured limit is 1 MiB and big.html is declared with 2 << 20 bytes, twice that. The
// oversized entry counts as an error while small.html is still imported.
TEST(ZIMRoad, EntriesOverTheSizeLimitAreErrors) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  box.Write("work/config.yml", "indexer:\n  max_file_size_mb: 1\n");
  zimtest::WriteZIM((box.work() / "big.zim").string(),
                    {{"small.html", "text/html", "Small", "<p>small dugong</p>"}}, {}, {},
                    {std::make_shared<zimtest::RepeatItem>("big.html", "text/html", "<p>", 2 << 20)});
  const testcli::Outcome run =
      box.Run({"-u", server.URL(), "import", "zim", "big.zim", "--base-url", "https://big.example/"});
  // Status 2 sets a finished run with entry errors apart from a refused one, which ends with 1.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(run.out.starts_with("\xE2\x9C\x93 Imported 1 document(s) (")) << run.out;
  EXPECT_TRUE(testcli::Has(run.out, "(1 errors)")) << run.out;
  EXPECT_TRUE(testcli::Has(run.err, "ZIM entry \"big.html\": entry exceeds size limit of 1048576 bytes "
                                    "(indexer.max_file_size_mb for articles)\n"))
      << run.err;
  EXPECT_TRUE(testcli::Has(run.err, "processing finished with 1 error(s)")) << run.err;
}

// A destination that answers its configuration and holds every batch
// request open until the client goes away.
class StallingDestination {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back
  // for URL(). The socket already listens when the thread starts, so a client can connect as soon
  // as the constructor returns.
  StallingDestination() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // The shutdown wakes a thread blocked in accept, and join comes last. A held batch connection is
  // not woken by this: its client must have closed it, or join keeps waiting.
  ~StallingDestination() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The predicate runs with mu_ held, so it may read the counters but must not lock mu_ itself.
  // The result is false if it is still unmet after 120 seconds.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), done);
  }
  // Takes no lock: call it in a WaitFor predicate or while holding mu_.
  int batches() const { return batches_; }
  int closed() const { return closed_; }
  std::mutex mu_;

 private:
  // Serves one connection at a time. While a batch is held, further connections wait in the listen
  // queue and are counted after the held one has closed.
  void Loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[65536];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        req.append(buf, static_cast<std::size_t>(got));
      }
      if (req.starts_with("POST /api/batch")) {
        {
          std::lock_guard lock(mu_);
          ++batches_;
        }
        cv_.notify_all();
        // Hold it: read until the client closes the connection.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        {
          std::lock_guard lock(mu_);
          ++closed_;
        }
        cv_.notify_all();
      } else {
        // One request per connection, hence Connection: close. MSG_NOSIGNAL makes writing to a
        // client that has gone a failed send and not a SIGPIPE that would end the test program.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                  "Connection: close\r\n\r\n{}";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::condition_variable cv_;
  int batches_ = 0;
  int closed_ = 0;
  std::thread thread_;
};

TEST(ZIMRoad, InterruptAbortsTheBatchInFlightWithoutAFinalFlush) {
  StallingDestination dest;
  testcli::Sandbox box;
  std::vector<Page> pages;
  // Three pages in batches of two give one full batch, which the destination holds, and one page
  // left in the buffer.
  for (int i = 0; i < 3; ++i) {
    pages.push_back({"p" + std::to_string(i) + ".html", "text/html", "P", "<p>page " + std::to_string(i) + "</p>"});
  }
  zimtest::WriteZIM((box.work() / "stall.zim").string(), pages, {}, {});
  // A long client time-out: only the interrupt may end the held batch.
  const pid_t pid = box.Start({"-u", dest.URL(), "--client-timeout", "120", "import", "zim", "stall.zim",
                               "--base-url", "https://stall.example/", "--batch-size", "2"});
  // A signal sent before the batch has arrived could end the run at an earlier stage, with no
  // request in flight to abort.
  ASSERT_TRUE(dest.WaitFor([&] { return dest.batches() >= 1; }));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const testcli::Outcome o = box.Wait(pid);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(testcli::Has(o.err, "context canceled")) << o.err;
  // The process's end must also close its connection. That in turn frees the destination's thread
  // from its read, so it could accept and count a further batch.
  EXPECT_TRUE(dest.WaitFor([&] { return dest.closed() >= 1; }));
  // The third page, pending in the buffer, was never sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After the pause a stray flush would have been counted by now; batches() needs the lock held
  // here.
  std::lock_guard lock(dest.mu_);
  EXPECT_EQ(dest.batches(), 1);
}

}  // namespace
}  // namespace vesko::cmd
