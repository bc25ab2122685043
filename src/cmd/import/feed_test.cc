// The feed reader over feeds made by hugo, pelican and jekyll-feed and a
// hand-written JSON Feed (testdata/imports; their expected links were read
// once with a reference feed parser), served from 127.0.0.1 with their hosts
// rewritten; the link rules over hand-made feeds; `import rss` in process.
#include "cmd/import/feed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/import/env_test.h"
#include "config/config.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "server/crawler/robots.h"

namespace vesko::cmd {
namespace {

using importenv::Fixture;
using importenv::Lines;
using importenv::ReplaceAll;
using platform::http::testing::Redirect;
using platform::http::testing::Reply;

// The process log as JSON lines in a file for the life of the object.
class FeedTestLog {
 public:
  // `path_` is built from `dir_`, which works because members are initialised in the order they
  // are declared. The log manager is shared by the process, so two of these objects must not
  // overlap.
  FeedTestLog() : path_(dir_ / "log.jsonl") {
    auto change = logging::DefaultManager().Prepare({"debug", "json", path_.string()});
    EXPECT_TRUE(change.has_value());
    if (change) {
      EXPECT_TRUE(change->Apply().has_value());
    }
  }
  // Closes the log before the members are destroyed, so the file is no longer in use when the
  // temporary directory goes away. The level is process-wide as well and is set to info for the
  // tests that follow.
  ~FeedTestLog() {
    (void)logging::DefaultManager().Close();
    logging::SetGlobalLevel(logging::Level::kInfo);
  }
  // The "item" fields of the events with message `msg`, in order.
  std::vector<std::int64_t> Items(std::string_view msg) const {
    std::vector<std::int64_t> out;
    auto text = ReadFile(path_);
    // An unreadable log looks the same as one without matching events, so a test that expects an
    // empty list would not notice it.
    if (!text) return out;
    for (const std::string& line : Lines(*text)) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // An event without an "item" field gives -1, which shows up as a mismatch instead of
      // vanishing.
      if (j.is_object() && j.value("message", "") == msg) out.push_back(j.value("item", std::int64_t{-1}));
    }
    return out;
  }

 private:
  // Must stay declared above `path_`, whose initialiser uses it.
  vesko::testing::TempDir dir_;
  std::filesystem::path path_;
};

// One sample feed under the test fixtures. The expected links lie beside it in a file of the same
// name with ".links" added.
struct FeedTestFixture {
  const char* file;
  const char* host;  // the generator's site address, rewritten to the test site
  const char* type;
};
constexpr FeedTestFixture kFeedTestFixtures[] = {
    {"hugo/en/index.xml", "https://hugo.example", "application/rss+xml"},
    {"pelican/all.atom.xml", "https://pelican.example", "application/atom+xml"},
    {"pelican/all.rss.xml", "https://pelican.example", "application/rss+xml"},
    {"jekyll/feed.xml", "https://jekyll.example", "application/atom+xml"},
    {"json/feed.json", "https://json.example", "application/feed+json"},
};

// Fetches with a default crawler configuration. Without `robots` the robots.txt check is skipped,
// as FetchFeedURLs accepts a null cache.
Result<std::vector<std::string>> FeedTestFetch(std::string_view url, server::crawler::RobotsCache* robots = nullptr) {
  config::CrawlerConfig cfg;
  return FetchFeedURLs(CancelToken(), url, cfg, robots);
}

TEST(FeedParse, GeneratedFeedsGiveTheirArticleLinks) {
  for (const FeedTestFixture& f : kFeedTestFixtures) {
    auto links = ParseFeedLinks(Fixture(f.file));
    ASSERT_TRUE(links) << f.file << ": " << links.error().text();
    std::vector<std::string> got;
    for (const std::string& l : *links) {
      // The parser keeps an empty string for an item without a link, but the expected lists hold
      // real links only.
      if (!l.empty()) got.push_back(l);
    }
    EXPECT_EQ(got, Lines(Fixture(std::string(f.file) + ".links"))) << f.file;
  }
}

// Covers the raw output of ParseFeedLinks, before trimming, resolving and filtering. That is why "
// /a " keeps its spaces and items without a link appear as "".
TEST(FeedParse, KindsAndLinkSelection) {
  struct Case {
    std::string body;
    std::vector<std::string> links;
    // Only a prefix, because the XML mismatch message ends in a byte offset that the table does
    // not repeat.
    std::string error = {};  // prefix; empty: parsed
  };
  // The JSON cases separate three outcomes: no "items" gives an empty list, "items" of the wrong
  // type is an error, and a single item with a missing or numeric url gives an empty string while
  // its neighbours are still read.
  const Case cases[] = {
      // RSS 2.0: the link element, not the guid nor an atom:link.
      {"\xEF\xBB\xBF  \n<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><item>"
       "<atom:link href=\"/x\"/><guid>/g</guid><link> /a </link></item><item><title>none</title></item>"
       "<item><link><![CDATA[/b?x=1&y=2]]></link></item></channel></rss>",
       {" /a ", "", "/b?x=1&y=2"}},
      // RSS 1.0: items beside the channel, in the RSS namespace.
      {"<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
       "<channel><link>/home</link></channel><item><link>/one</link></item><item><link>/two</link></item></rdf:RDF>",
       {"/one", "/two"}},
      // Atom: the first alternate link (no rel counts as alternate).
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\"><link href=\"/site\"/><entry><link rel=\"edit\" href=\"/e\"/>"
       "<link rel=\"enclosure\" href=\"/m.mp3\"/><link href=\"/first\"/><link rel=\"alternate\" href=\"/second\"/>"
       "</entry><entry><link rel=\"replies\" href=\"/r\"/></entry><entry><link rel=\"alternate\" href=\"/q?a=1&amp;b=2\"/>"
       "</entry></feed>",
       {"/first", "", "/q?a=1&b=2"}},
      {"{\"version\":\"https://jsonfeed.org/version/1.1\",\"items\":[{\"url\":\"/j1\"},{\"id\":\"2\"},{\"url\":7},"
       "{\"url\":\"/j2\"}]}",
       {"/j1", "", "", "/j2"}},
      {"{\"title\":\"no items\"}", {}},
      {"{\"items\":{}}", {}, "JSON feed items must be an array"},
      {"{\"items\":[", {}, "invalid JSON feed"},
      {"<html><body/></html>", {}, "unsupported feed root element \"html\""},
      {"<rss><channel><item><link>a</link></channel></rss>", {}, "start-end tags mismatch at byte "},
      {"hello", {}, "unrecognized feed format"},
      {"", {}, "unrecognized feed format"},
  };
  for (const Case& c : cases) {
    auto links = ParseFeedLinks(c.body);
    if (c.error.empty()) {
      // ASSERT stops here on a failed parse, since the next line reads the value.
      ASSERT_TRUE(links) << c.body << ": " << links.error().text();
      EXPECT_EQ(*links, c.links) << c.body;
      continue;
    }
    ASSERT_FALSE(links) << c.body;
    EXPECT_TRUE(links.error().text().starts_with(c.error)) << links.error().text();
  }
}

// The same feeds as in the parser test, now through HTTP, URL resolution and de-duplication. The
// comparison is exact, so order counts and a link that was dropped or merged would fail it.
TEST(FeedFetch, GeneratedFeedsServedLocally) {
  importenv::Site site;
  for (const FeedTestFixture& f : kFeedTestFixtures) {
    const std::string path = std::string("/") + f.file;
    // The feeds carry absolute links to the generator's site; the host is rewritten here and in
    // the expected list, so both name the local server.
    site.Put(path, f.type, ReplaceAll(Fixture(f.file), f.host, site.Origin()));
    auto urls = FeedTestFetch(site.URL(path));
    ASSERT_TRUE(urls) << f.file << ": " << urls.error().text();
    EXPECT_EQ(*urls, Lines(ReplaceAll(Fixture(std::string(f.file) + ".links"), f.host, site.Origin()))) << f.file;
  }
  // The local server's URL has a port, and the job name must leave it out.
  EXPECT_EQ(FeedJobName(site.URL("/feed.xml")), "rss-127.0.0.1");
  EXPECT_EQ(FeedJobName("https://h.test:8443/feed.xml"), "rss-h.test");
}

// One feed with a link of each kind, numbered as the warnings number them. Items 1 to 4 and 11
// survive, 10 repeats 1 once its fragment is gone, 9 is empty and passed over silently, and 5 to 8
// are logged and skipped.
TEST(FeedFetch, LinksResolveAgainstTheFinalURLAndAreFiltered) {
  importenv::Site site;
  const std::string feed =
      "<rss version=\"2.0\"><channel>"
      "<item><link>post-1.html</link></item>"               // 1
      "<item><link>../about.html#team</link></item>"        // 2
      "<item><link>/abs.html</link></item>"                 // 3
      "<item><link>//127.0.0.1:1/other.html</link></item>"  // 4
      "<item><link>mailto:me@h.test</link></item>"          // 5
      "<item><link>ftp://h.test/file</link></item>"         // 6
      "<item><link>http://u:p@h.test/secret</link></item>"  // 7
      "<item><link>/with space.html</link></item>"          // 8
      "<item></item>"                                       // 9
      "<item><link>post-1.html#comments</link></item>"      // 10
      "<item><link>HTTP://H.test/Up</link></item>"          // 11
      "</channel></rss>";
  // The redirect moves the feed to another directory. With the final URL as base, "post-1.html"
  // becomes /blog/2024/post-1.html; with the requested one it would become /old/post-1.html.
  site.Put("/old/feed.xml", Redirect(301, "/blog/2024/feed.xml"));
  site.Put("/blog/2024/feed.xml", "application/rss+xml", feed);
  // Has to exist before the fetch, or the warnings would not reach the file.
  FeedTestLog log;
  auto urls = FeedTestFetch(site.URL("/old/feed.xml"));
  ASSERT_TRUE(urls) << urls.error().text();
  EXPECT_EQ(*urls, (std::vector<std::string>{site.URL("/blog/2024/post-1.html"), site.URL("/blog/about.html"),
                                              site.URL("/abs.html"), "http://127.0.0.1:1/other.html",
                                              "http://H.test/Up"}));
  // Item 8 fails on the space inside the link, before it is parsed. Items 5 to 7 do parse and are
  // refused for their scheme or their user information, hence the other message.
  EXPECT_EQ(log.Items("Skipping invalid feed article URL"), std::vector<std::int64_t>{8});
  EXPECT_EQ(log.Items("Skipping feed article URL without HTTP or HTTPS or with embedded credentials"),
            (std::vector<std::int64_t>{5, 6, 7}));
}

TEST(FeedFetch, RefusalsAndLimits) {
  importenv::Site site;
  const std::string head = "<rss><channel><item><link>/a.html</link></item></channel></rss>";
  // Newlines after the root element are legal XML, so the padding brings the body to exactly
  // 16777216 bytes without changing its links. The next file is one byte longer and must be
  // refused.
  std::string exact = head + std::string(static_cast<std::size_t>(kFeedMaxBytes) - head.size(), '\n');
  site.Put("/exact.xml", "application/rss+xml", exact);
  site.Put("/over.xml", "application/rss+xml", exact + "\n");
  // This feed parses and has two items, but one has a mail address and the other no link. It shows
  // that the emptiness test looks at the filtered list, not at the item count.
  site.Put("/skipped.xml", "application/rss+xml",
           "<rss><channel><item><link>mailto:a@h.test</link></item><item/></channel></rss>");
  site.Put("/html", "text/html", "<html><body>not a feed</body></html>");
  site.Put("/robots.txt", "text/plain", "User-agent: *\nDisallow: /private/\n");
  // The body is a valid feed, so only the robots rule above can cause the refusal.
  site.Put("/private/feed.xml", "application/rss+xml", head);

  auto ok = FeedTestFetch(site.URL("/exact.xml"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, std::vector<std::string>{site.URL("/a.html")});

  auto robots = server::crawler::NewRobotsCacheWithProxy("FeedTest/1", "");
  ASSERT_TRUE(robots) << robots.error().text();
  const std::string creds = "http://u:p@" + site.URL("/exact.xml").substr(7);
  struct Case {
    std::string url;
    std::string error;
  };
  // The cache is passed in all of these cases, but only /private/ is disallowed; the other paths
  // must get past it and fail for their own reason.
  const Case cases[] = {
      {site.URL("/over.xml"), "feed exceeds the 16 MiB size limit"},
      {site.URL("/skipped.xml"), "feed contains no article URLs"},
      {site.URL("/html"), "parse feed: unsupported feed root element \"html\""},
      {site.URL("/missing.xml"), "unexpected HTTP status 404"},
      {site.URL("/private/feed.xml"), "feed disallowed by robots.txt"},
      {creds, "feed URL must not contain embedded credentials; use crawler headers or cookies"},
      {site.URL("/exact.xml") + " ", "feed requires an absolute HTTP or HTTPS URL"},
      {" " + site.URL("/exact.xml"), "feed requires an absolute HTTP or HTTPS URL"},
      {"/exact.xml", "feed requires an absolute HTTP or HTTPS URL"},
      {"http:///exact.xml", "feed requires an absolute HTTP or HTTPS URL"},
      {"ftp://127.0.0.1/feed", "feed requires an absolute HTTP or HTTPS URL"},
  };
  for (const Case& c : cases) {
    // The count is taken per case because the server keeps its requests across the loop.
    const std::size_t before = site.Requests().size();
    auto urls = FeedTestFetch(c.url, robots->get());
    ASSERT_FALSE(urls) << c.url;
    EXPECT_EQ(urls.error().text(), c.error) << c.url;
    // These addresses would reach the running server if they were let through, so the count proves
    // that they are refused before a request, even one for robots.txt.
    if (c.url.find(' ') != std::string::npos || c.url == creds) {
      EXPECT_EQ(site.Requests().size(), before) << "a request was sent for " << c.url;
    }
  }
}

// `import rss` through the command tree.
class ImportFeedCommandTest : public importenv::TreeTest {};

// Runs the command twice on the same feed. The first run shows the default label "rss" and the
// plain summary, the second the chosen label and the JSON summary.
TEST_F(ImportFeedCommandTest, HugoFeedBecomesAJob) {
  site_.Put("/en/index.xml", "application/rss+xml",
            ReplaceAll(Fixture("hugo/en/index.xml"), "https://hugo.example", site_.Origin()));
  const std::vector<std::string> articles =
      Lines(ReplaceAll(Fixture("hugo/en/index.xml.links"), "https://hugo.example", site_.Origin()));
  importenv::TreeRun r = Run({"import", "rss", site_.URL("/en/index.xml")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StartedJob(r.err), "rss-127.0.0.1") << r.err;
  EXPECT_EQ(r.out, "Indexed 3 URL(s); 0 skipped; 0 failed; 0 pending (job rss-127.0.0.1)\n");
  // The comparison includes order: the articles are added as the feed lists them.
  EXPECT_EQ(sink_.AddedURLs(), articles);
  for (const nlohmann::json& d : sink_.Added()) EXPECT_EQ(d["label"], "rss");

  r = Run({"import", "rss", "--label", "news", "-f", "jsonl", site_.URL("/en/index.xml")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The job name is taken after the first run, so the second gets the suffix "-2". The three
  // articles count as indexed again, not as skipped.
  EXPECT_EQ(r.out, "{\"failed\":0,\"indexed\":3,\"job_id\":\"rss-127.0.0.1-2\",\"pending\":0,\"skipped\":0}\n");
  // The sink still holds the additions of the first run, so only the last one is sure to belong to
  // this run.
  EXPECT_EQ(sink_.Added().back()["label"], "news");
}

// The command has to fail with status 1 and the wrapped message, and leave nothing behind, whether
// the feed is refused before the request or after it.
TEST_F(ImportFeedCommandTest, RefusedFeedsStoreNothing) {
  site_.Put("/empty.xml", "application/rss+xml", "<rss><channel></channel></rss>");
  const std::string creds = "http://u:p@" + site_.URL("/feed.xml").substr(7);
  struct Case {
    std::string url;
    std::string err;
  };
  const Case cases[] = {
      {creds,
       "Error: import RSS feed: feed URL must not contain embedded credentials; use crawler headers or cookies\n"},
      {site_.URL("/empty.xml"), "Error: import RSS feed: feed contains no article URLs\n"},
      {"feed.xml", "Error: import RSS feed: feed requires an absolute HTTP or HTTPS URL\n"},
  };
  for (const Case& c : cases) {
    const importenv::TreeRun r = Run({"import", "rss", c.url});
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_EQ(r.err, c.err);
  }
  // /feed.xml is named only by the address with credentials and by the relative one, and both must
  // be refused without a request.
  for (const std::string& p : site_.Paths()) EXPECT_NE(p, "/feed.xml") << "the credential URL was requested";
  // Holds because the handler opens the database only after the fetch has returned URLs.
  EXPECT_FALSE(std::filesystem::exists(Database()));
}

}  // namespace
}  // namespace vesko::cmd
