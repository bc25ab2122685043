// The sitemap reader over real sitemaps (mkdocs-doc's, and a hugo site's
// index committed under testdata/imports) and hand-made documents at the
// edges of the rules; referenced sitemaps come from a site on 127.0.0.1;
// `import sitemap` runs in process through the command tree.
#include "cmd/import/sitemap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/import/env_test.h"
#include "config/config.h"
#include "server/crawler/robots.h"

namespace vesko::cmd {
namespace {

using importenv::Fixture;
using importenv::Gzip;
using importenv::Gunzip;
using importenv::ReplaceAll;
using platform::http::testing::Redirect;
using platform::http::testing::Reply;

constexpr std::string_view kSitemapTestMkdocs = "/usr/share/doc/mkdocs/html/";
constexpr std::string_view kSitemapTestNS = "http://www.sitemaps.org/schemas/sitemap/0.9";

std::string SitemapTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path << " (install mkdocs-doc)";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A URL set of `n` pages http://h.test/<i> in the protocol namespace.
std::string SitemapTestURLSet(int n) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"" + std::string(kSitemapTestNS) + "\">\n";
  doc.reserve(doc.size() + static_cast<std::size_t>(n) * 48);
  for (int i = 0; i < n; ++i) doc += "<url><loc>http://h.test/" + std::to_string(i) + "</loc></url>\n";
  return doc + "</urlset>\n";
}

std::string SitemapTestIndex(const std::vector<std::string>& locs) {
  std::string doc = "<sitemapindex xmlns=\"" + std::string(kSitemapTestNS) + "\">";
  for (const std::string& l : locs) doc += "<sitemap><loc>" + l + "</loc></sitemap>";
  return doc + "</sitemapindex>";
}

std::vector<std::string> SitemapTestMkdocsURLs(std::string_view origin) {
  const std::string text = SitemapTestRead(std::string(kSitemapTestMkdocs) + "sitemap.xml");
  std::vector<std::string> out;
  for (std::size_t at = text.find("<loc>"); at != std::string::npos; at = text.find("<loc>", at + 1)) {
    const std::size_t end = text.find("</loc>", at);
    out.push_back(ReplaceAll(text.substr(at + 5, end - at - 5), "https://www.mkdocs.org", origin));
  }
  return out;
}

TEST(SitemapParse, MkdocsSitemapPlainAndGzip) {
  const std::vector<std::string> want = SitemapTestMkdocsURLs("https://www.mkdocs.org");
  ASSERT_EQ(want.size(), 19u);
  for (const char* name : {"sitemap.xml", "sitemap.xml.gz"}) {
    std::ifstream in(std::string(kSitemapTestMkdocs) + name, std::ios::binary);
    auto parsed = ParseSitemap(in);
    ASSERT_TRUE(parsed) << name << ": " << parsed.error().text();
    EXPECT_FALSE(parsed->index);
    EXPECT_EQ(parsed->urls, want) << name;
  }
  EXPECT_EQ(want.front(), "https://www.mkdocs.org/index.html");
  // Gzip by signature in memory too, and concatenated members as one stream.
  const std::string text = SitemapTestRead(std::string(kSitemapTestMkdocs) + "sitemap.xml");
  for (int members : {1, 3}) {
    auto parsed = ParseSitemapBytes(Gzip(text, members));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->urls, want) << members;
  }
}

TEST(SitemapParse, DocumentRules) {
  const std::string ns = " xmlns=\"" + std::string(kSitemapTestNS) + "\"";
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted with `urls`
    std::vector<std::string> urls = {};
  };
  const Case cases[] = {
      {"<urlset" + ns + "></urlset>", "", {}},
      {"<urlset><url><loc>http://h.test/a</loc></url></urlset>", "", {"http://h.test/a"}},
      {"<urlset xmlns=\"http://example.com/other\"><url><loc>http://h.test/</loc></url></urlset>",
       "expected sitemap urlset or sitemapindex root, got \"urlset\""},
      {"<URLSET" + ns + "/>", "expected sitemap urlset or sitemapindex root, got \"URLSET\""},
      {"<urlset" + ns + "><url><loc>http://h.test/a</loc><loc>http://h.test/b</loc></url></urlset>",
       "sitemap url entry must contain exactly one loc"},
      {"<urlset" + ns + "><url><lastmod>2024-01-01</lastmod></url></urlset>",
       "sitemap url entry must contain exactly one loc"},
      {"<sitemapindex" + ns + "><sitemap></sitemap></sitemapindex>", "sitemap sitemap entry must contain exactly one loc"},
      {"<urlset" + ns + ">stray<url><loc>http://h.test/a</loc></url></urlset>", "unexpected text outside sitemap entry"},
      {"<urlset" + ns + "><url><loc>http://h.test/a</loc></url></urlset>trailing", "unexpected text outside sitemap entry"},
      {"lead<urlset" + ns + "/>", "unexpected text outside sitemap entry"},
      {"<urlset" + ns + "><![CDATA[x]]></urlset>", "unexpected text outside sitemap entry"},
      {"<urlset" + ns + "/><urlset" + ns + "/>", "unexpected element after sitemap root"},
      {"<!-- nothing but a comment -->\n", "missing sitemap root element"},
      {"", "missing sitemap root element"},
      {"<urlset" + ns + "><url><loc>http://h.test/a</loc></url>", "parse sitemap XML: "},
      {"<urlset" + ns + std::string(">\0</urlset>", 11), "parse sitemap XML: illegal NUL character"},
      // No DTD is read and no entity of its own expanded.
      {"<!DOCTYPE urlset [<!ENTITY e \"http://evil.test/\">]><urlset" + ns + "><url><loc>&e;</loc></url></urlset>",
       "parse sitemap entry: undefined entity \"&e;\""},
      {"<urlset" + ns + "><url><loc>http://h.test/?a=1&b=2</loc></url></urlset>",
       "parse sitemap entry: invalid character entity \"&b=2"},
      // Entries and children of other namespaces are skipped; prefixes and
      // character references resolve.
      {"<urlset" + ns + " xmlns:o=\"http://other.test/\" xmlns:x=\"http://www.w3.org/1999/xhtml\">"
       "<o:url><o:loc>http://skip.test/</o:loc></o:url>"
       "<url><o:loc>http://skip.test/2</o:loc><loc> http://h.test/a?x=1&amp;y=&#50; </loc><x:link href=\"x\"/></url>"
       "<image><loc>http://skip.test/3</loc></image>"
       "<url xmlns=\"http://other.test/\"><loc>http://skip.test/4</loc></url>"
       "<url><loc><![CDATA[http://h.test/b?x=1&y=2]]></loc></url></urlset>",
       "",
       {"http://h.test/a?x=1&y=2", "http://h.test/b?x=1&y=2"}},
      {"<s:sitemapindex xmlns:s=\"" + std::string(kSitemapTestNS) + "\"><s:sitemap><s:loc>http://h.test/s.xml</s:loc>"
       "</s:sitemap></s:sitemapindex>",
       "",
       {"http://h.test/s.xml"}},
      {"<u:urlset><u:url/></u:urlset>", "parse sitemap XML: unbound namespace prefix \"u\""},
      {"<urlset" + ns + "><url><loc>http://u:secret@h.test/</loc></url></urlset>",
       "sitemap URL must not contain embedded credentials; use crawler headers or cookies"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseSitemapBytes(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.doc << ": " << parsed.error().text();
      EXPECT_EQ(parsed->urls, c.urls) << c.doc;
      continue;
    }
    ASSERT_FALSE(parsed) << c.doc;
    EXPECT_TRUE(parsed.error().text().starts_with(c.error)) << c.doc << ": " << parsed.error().text();
    EXPECT_EQ(parsed.error().text().find("secret"), std::string::npos) << "the password is repeated";
  }
  auto index = ParseSitemapBytes(SitemapTestIndex({"http://h.test/1.xml"}));
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_TRUE(index->index);
}

TEST(SitemapParse, EntryAndSizeLimits) {
  auto full = ParseSitemapBytes(SitemapTestURLSet(50000));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->urls.size(), 50000u);
  EXPECT_EQ(full->urls.back(), "http://h.test/49999");
  auto over = ParseSitemapBytes(SitemapTestURLSet(50001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "sitemap exceeds 50000 entries");

  // Exactly 52,428,800 bytes of text pass, plain or inflated; one more fails.
  std::string text = "<urlset><url><loc>http://h.test/last</loc></url></urlset>";
  text.append(static_cast<std::size_t>(kSitemapMaxBytes) - text.size(), ' ');
  ASSERT_EQ(text.size(), 52428800u);
  const std::string gz = Gzip(text);
  for (const std::string* bytes : std::initializer_list<const std::string*>{&text, &gz}) {
    auto parsed = ParseSitemapBytes(*bytes);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->urls, std::vector<std::string>{"http://h.test/last"});
  }
  text += ' ';
  const std::string gz_over = Gzip(text, 2);
  std::istringstream stream(gz_over);
  const Result<ParsedSitemap> refused[] = {ParseSitemap(stream), ParseSitemapBytes(gz_over),
                                           ParseSitemapBytes(std::move(text))};
  for (const auto& parsed : refused) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), "sitemap exceeds the 50 MiB uncompressed size limit");
  }

  // Broken gzip: a bad header, a cut stream, garbage after a member.
  const std::string good = Gzip("<urlset><url><loc>http://h.test/</loc></url></urlset>");
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {std::string("\x1f\x8b\x07\x00", 4) + std::string(20, 'x'), "read gzip sitemap: "},
      {std::string("\x1f\x8b", 2), "read gzip sitemap: unexpected EOF"},
      {good.substr(0, good.size() - 6), "read sitemap: unexpected EOF"},
      {good + "junk", "read sitemap: "},
  };
  for (const Case& c : cases) {
    auto parsed = ParseSitemapBytes(c.bytes);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_TRUE(parsed.error().text().starts_with(c.error)) << parsed.error().text();
  }
}

TEST(SitemapParse, LocationRulesAndJobNames) {
  struct URLCase {
    std::string in;
    std::string out;  // empty: refused as invalid
  };
  const URLCase urls[] = {
      {" HTTPS://h.test/a#x ", "https://h.test/a"},
      {"\n\thttp://h.test/docs/?q=1\n", "http://h.test/docs/?q=1"},
      {"http://h.test/caf\xC3\xA9", "http://h.test/caf%C3%A9"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"ftp://h.test/a", ""},
      {"/relative/page.html", ""},
      {"page.html", ""},
      {"http:///no-host", ""},
      {"http:no-host", ""},
      {"http://h.test/a b", ""},
      {"http://h.test/a\xC2\xA0" "b", ""},
      {"http://h.test/%zz", ""},
      {"mailto:a@h.test", ""},
  };
  for (const URLCase& c : urls) {
    auto u = SitemapURL(c.in);
    if (!c.out.empty()) {
      ASSERT_TRUE(u) << c.in << ": " << u.error().text();
      EXPECT_EQ(*u, c.out);
      continue;
    }
    ASSERT_FALSE(u) << c.in;
    EXPECT_TRUE(u.error().text().starts_with("invalid sitemap URL \"")) << u.error().text();
    EXPECT_TRUE(u.error().text().ends_with("\": expected an absolute HTTP or HTTPS URL")) << u.error().text();
  }
  EXPECT_EQ(SitemapURL(" ftp://h.test/x ").error().text(),
            "invalid sitemap URL \"ftp://h.test/x\": expected an absolute HTTP or HTTPS URL");

  const std::pair<std::string, std::string> names[] = {
      {"http://127.0.0.1:8080/", "sitemap-127.0.0.1-/"},
      {"https://h.test", "sitemap-h.test-."},
      {"https://h.test:8443/docs/sitemap.xml", "sitemap-h.test-sitemap.xml"},
      {"http://h.test/docs/", "sitemap-h.test-docs"},
      {"-", "sitemap-stdin"},
      {"backup/sitemap.xml.gz", "sitemap-sitemap.xml.gz"},
      {"/srv/www/sitemap.xml", "sitemap-sitemap.xml"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(SitemapJobName(in), want) << in;
}

// A reader over a site on 127.0.0.1, pauses recorded instead of slept.
class SitemapReaderTest : public ::testing::Test {
 protected:
  SitemapReader NewReader(std::int64_t delay = 0, std::shared_ptr<server::crawler::RobotsCache> robots = nullptr) {
    config::CrawlerConfig cfg;
    cfg.delay = delay;
    auto r = SitemapReader::New(cfg, std::move(robots));
    EXPECT_TRUE(r) << r.error().text();
    r->set_wait([this](const CancelToken&, std::chrono::seconds pause) {
      pauses_.push_back({pause.count(), site_.Paths().size()});
      return true;
    });
    return std::move(*r);
  }

  importenv::Site site_;
  // (seconds, requests served before the pause)
  std::vector<std::pair<std::int64_t, std::size_t>> pauses_;
};

TEST_F(SitemapReaderTest, HugoIndexExpandsBreadthFirst) {
  const std::string origin = site_.Origin();
  for (const char* path : {"/sitemap.xml", "/en/sitemap.xml", "/de/sitemap.xml"}) {
    site_.Put(path, "application/xml", ReplaceAll(Fixture(std::string("hugo") + path), "https://hugo.example", origin));
  }
  SitemapReader reader = NewReader(1);
  auto urls = reader.Fetch(CancelToken(), site_.URL("/sitemap.xml"));
  ASSERT_TRUE(urls) << urls.error().text();
  const std::vector<std::string> want = {origin + "/en/",           origin + "/en/posts/", origin + "/en/posts/quince/",
                                         origin + "/en/posts/kiwi/", origin + "/en/posts/pruning/",
                                         origin + "/de/",           origin + "/de/posts/", origin + "/de/posts/quince/",
                                         origin + "/de/posts/pruning/"};
  EXPECT_EQ(*urls, want);
  EXPECT_EQ(site_.Paths(), (std::vector<std::string>{"/sitemap.xml", "/en/sitemap.xml", "/de/sitemap.xml"}));
  // No pause before the first fetch, one second before each later one.
  EXPECT_EQ(pauses_, (std::vector<std::pair<std::int64_t, std::size_t>>{{1, 1}, {1, 2}}));
}

TEST_F(SitemapReaderTest, EachSitemapIsFetchedOnceAndPagesListedOnce) {
  const auto set = [](std::vector<std::string> locs) {
    std::string doc = "<urlset xmlns=\"" + std::string(kSitemapTestNS) + "\">";
    for (const std::string& l : locs) doc += "<url><loc>" + l + "</loc></url>";
    return doc + "</urlset>";
  };
  // self.xml names itself; a.xml and b.xml name each other.
  site_.Put("/self.xml", "text/xml", SitemapTestIndex({site_.URL("/self.xml"), site_.URL("/a.xml")}));
  site_.Put("/a.xml", "text/xml", SitemapTestIndex({site_.URL("/b.xml"), site_.URL("/pages.xml")}));
  site_.Put("/b.xml", "text/xml", SitemapTestIndex({site_.URL("/a.xml#again"), site_.URL("/self.xml")}));
  site_.Put("/pages.xml", "text/xml",
            set({site_.URL("/1.html"), site_.URL("/2.html#top"), site_.URL("/more.bin")}));
  // A gzip body under any name and content type.
  site_.Put("/more.bin", "application/octet-stream",
            Gzip(set({site_.URL("/2.html"), site_.URL("/3.html"), site_.URL("/1.html#x")})));
  // more.bin is listed as a page by pages.xml and read as a sitemap here.
  site_.Put("/root.xml", "text/xml", SitemapTestIndex({site_.URL("/self.xml"), site_.URL("/more.bin")}));

  SitemapReader reader = NewReader();
  auto urls = reader.Fetch(CancelToken(), site_.URL("/root.xml"));
  ASSERT_TRUE(urls) << urls.error().text();
  EXPECT_EQ(*urls, (std::vector<std::string>{site_.URL("/2.html"), site_.URL("/3.html"), site_.URL("/1.html"),
                                              site_.URL("/more.bin")}));
  EXPECT_EQ(site_.Paths(), (std::vector<std::string>{"/root.xml", "/self.xml", "/more.bin", "/a.xml", "/b.xml",
                                                      "/pages.xml"}));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SitemapReaderTest, FetchFailuresNameTheSitemap) {
  site_.Put("/robots.txt", "text/plain", "User-agent: *\nDisallow: /private\n");
  site_.Put("/index.xml", "text/xml", SitemapTestIndex({site_.URL("/ok.xml"), site_.URL("/gone.xml")}));
  site_.Put("/ok.xml", "text/xml", SitemapTestURLSet(2));
  site_.Put("/bad.xml", "text/xml", "<urlset><url><loc>ftp://h.test/</loc></url></urlset>");
  site_.Put("/moved.xml", Redirect(301, "/ok.xml"));
  site_.Put("/private/s.xml", "text/xml", SitemapTestURLSet(1));
  site_.Put("/empty.xml", "text/xml", "<urlset/>");

  struct Case {
    std::string url;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {site_.URL("/index.xml"), "read sitemap \"" + site_.URL("/gone.xml") + "\": unexpected HTTP status 404"},
      {site_.URL("/bad.xml"),
       "read sitemap \"" + site_.URL("/bad.xml") +
           "\": invalid sitemap URL \"ftp://h.test/\": expected an absolute HTTP or HTTPS URL"},
      {site_.URL("/private/s.xml"), "read sitemap \"" + site_.URL("/private/s.xml") + "\": disallowed by robots.txt"},
      {site_.URL("/empty.xml"), "sitemap contains no page URLs"},
      {site_.URL("/moved.xml"), ""},
      {"http://u:p@127.0.0.1:1/s.xml", "sitemap URL must not contain embedded credentials; use crawler headers or cookies"},
  };
  auto robots = server::crawler::NewRobotsCacheWithProxy("SitemapTest/1", "");
  ASSERT_TRUE(robots) << robots.error().text();
  SitemapReader reader = NewReader(0, *robots);
  for (const Case& c : cases) {
    auto urls = reader.Fetch(CancelToken(), c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(urls) << c.url << ": " << urls.error().text();
      EXPECT_EQ(urls->size(), 2u);
      continue;
    }
    ASSERT_FALSE(urls) << c.url;
    EXPECT_EQ(urls.error().text(), c.error);
  }

  // The cap on sitemap documents: 50,000 queued, the first names one more.
  std::vector<std::string> many;
  for (int i = 0; i < 50000; ++i) many.push_back(site_.URL("/s/" + std::to_string(i) + ".xml"));
  site_.Put("/s/0.xml", "text/xml", SitemapTestIndex({site_.URL("/s/new.xml")}));
  auto capped = reader.Collect(CancelToken(), true, std::move(many));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text(), "sitemap import exceeds 50000 sitemap files");
}

// `import sitemap` through the command tree.
class ImportSitemapCommandTest : public importenv::TreeTest {};

TEST_F(ImportSitemapCommandTest, MkdocsSitemapFromURLStandardInputAndFile) {
  const std::string text =
      ReplaceAll(SitemapTestRead(std::string(kSitemapTestMkdocs) + "sitemap.xml"), "https://www.mkdocs.org",
                 site_.Origin());
  site_.Put("/sitemap.xml", "application/xml", text);
  const std::vector<std::string> pages = SitemapTestMkdocsURLs(site_.Origin());

  importenv::TreeRun r = Run({"import", "sitemap", site_.URL("/sitemap.xml")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StartedJob(r.err), "sitemap-127.0.0.1-sitemap.xml") << r.err;
  EXPECT_EQ(r.out, "Indexed 19 URL(s); 0 skipped; 0 failed; 0 pending (job sitemap-127.0.0.1-sitemap.xml)\n");
  EXPECT_EQ(sink_.AddedURLs(), pages);
  EXPECT_EQ(sink_.Added().front()["label"], "sitemap");
  // Only the listed pages (and the site's robots.txt and favicon).
  for (const std::string& p : site_.Paths()) {
    const bool listed = std::find(pages.begin(), pages.end(), site_.Origin() + p) != pages.end();
    EXPECT_TRUE(listed || p == "/sitemap.xml" || p == "/robots.txt" || p == "/favicon.ico") << p;
  }

  // The gzip file from standard input, then the same bytes from a file of
  // another name.
  const std::string gz = Gzip(text);
  r = RunWithInput({"import", "sitemap", "--label", "docs", "--no-robots", "-"}, gz);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StartedJob(r.err), "sitemap-stdin") << r.err;
  EXPECT_EQ(sink_.Added().back()["label"], "docs");
  EXPECT_EQ(sink_.AddedURLs().size(), 2 * pages.size());
  dir_.Write("work/pages.dat", gz);
  r = Run({"import", "sitemap", "-f", "csv", "--no-robots", "pages.dat"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "indexed,skipped,failed,job_id,pending\n19,0,0,sitemap-pages.dat,0\n");

  r = Run({"crawl", "queue", "sitemap-stdin"}, false);
  EXPECT_EQ(importenv::Lines(r.out).size(), pages.size());
  EXPECT_EQ(importenv::Lines(r.out).front(), "done\t0\t" + pages.front());
}

TEST_F(ImportSitemapCommandTest, RefusalsStoreNothing) {
  const std::string ns = " xmlns=\"" + std::string(kSitemapTestNS) + "\"";
  dir_.Write("work/e.xml", "<urlset" + ns + "></urlset>");
  dir_.Write("work/foreign.xml", "<urlset xmlns=\"http://example.com/ns\"><url><loc>http://h.test/</loc></url></urlset>");
  dir_.Write("work/creds.xml", "<urlset" + ns + "><url><loc>http://me:hunter2@h.test/</loc></url></urlset>");
  site_.Put("/index.xml", "text/xml", SitemapTestIndex({site_.URL("/missing.xml")}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"import", "sitemap", "e.xml"}, "Error: import sitemap \"e.xml\": sitemap contains no page URLs\n"},
      {{"import", "sitemap", "foreign.xml"},
       "Error: import sitemap \"foreign.xml\": expected sitemap urlset or sitemapindex root, got \"urlset\"\n"},
      {{"import", "sitemap", "creds.xml"},
       "Error: import sitemap \"creds.xml\": sitemap URL must not contain embedded credentials; use crawler headers "
       "or cookies\n"},
      {{"import", "sitemap", "--no-robots", site_.URL("/index.xml")},
       "Error: import sitemap \"" + site_.URL("/index.xml") + "\": read sitemap \"" + site_.URL("/missing.xml") +
           "\": unexpected HTTP status 404\n"},
      {{"import", "sitemap", "http://me:hunter2@127.0.0.1:1/s.xml"},
       "Error: import sitemap \"http://me:xxxxx@127.0.0.1:1/s.xml\": sitemap URL must not contain embedded "
       "credentials; use crawler headers or cookies\n"},
      {{"import", "sitemap", "none.xml"},
       "Error: import sitemap \"none.xml\": open none.xml: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    const importenv::TreeRun r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(Database())) << "a refused import opened the store";
  EXPECT_TRUE(sink_.Added().empty());
}

}  // namespace
}  // namespace vesko::cmd
