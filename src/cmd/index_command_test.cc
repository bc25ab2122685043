// `index` and the `crawl` commands run in process through the command tree,
// against a static site and a scripted server on 127.0.0.1, with the crawl
// jobs in a SQLite file (one run on PostgreSQL); the single-page main road
// through the built program and a real `vesko listen`.
#include "cmd/index_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cmd/cli_run_test.h"
#include "cmd/import/env_test.h"
#include "cmd/root.h"
#include "cmd/scoped_env_test.h"
#include "base/testing/port.h"
#include "platform/http/testing/server.h"
#include "platform/httpd/testing/raw_client.h"
#include "platform/sql/testing/pg_server.h"
#include "server/document/document.h"
#include "server/extractor/registry.h"
#include "server/extractor/sdk/sdk.h"
#include "server/model/crawl.h"
#include "server/model/db.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using platform::http::testing::ClosedPort;
using platform::http::testing::Redirect;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;
using testenv::ScopedEnvVar;

// The title goes into the title tag, the heading and each of the four paragraphs, so a test can
// match a document by its title or by words such as "kiwi fruit". Links are raw HTML placed after
// the paragraphs inside the article, and nothing is escaped.
std::string IndexTestPage(std::string_view title, std::string_view links = "") {
  std::string body = "<html><head><title>" + std::string(title) + "</title></head><body><article><h1>" +
                     std::string(title) + "</h1>";
  for (int i = 0; i < 4; ++i) {
    body += "<p>The " + std::string(title) +
            " page talks about orchards, kiwi fruit and the long walk down to the river in the evening.</p>";
  }
  body += std::string(links) + "</article></body></html>";
  return body;
}

// A small site: "/" links five pages, robots.txt keeps /private out, and a
// redirect, a 404, a 500 and a slow page.
class IndexTestSite {
 public:
  // The handler captures this, so the object has to stay where it was built while the server runs.
  // Serve reads no member, which is why this class needs no lock although IndexTestSink does.
  IndexTestSite()
      : server_([this](const ServerRequest& r) { return Serve(r); }) {}

  std::string URL(std::string_view path) const { return server_.URL(path); }
  // The paths requested so far, robots.txt included.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const ServerRequest& r : server_.Requests()) out.push_back(r.Path());
    return out;
  }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

 private:
  // Exact paths are tried first, then anything ending in .html gets a generated page.
  // /private/p.html is therefore served with 200 like the rest; only the robots.txt rule keeps a
  // crawler out, which lets the --no-robots run succeed on it.
  ServerResponse Serve(const ServerRequest& r) {
    const std::string path = r.Path();
    if (path == "/robots.txt") return Reply(200, "text/plain", "User-agent: *\nDisallow: /private\n");
    // The order of these links matters: a job limited to three URLs must index "/", a.html and
    // b.html and leave c, d and e pending. The totals of six in other tests are this page plus its
    // five links.
    if (path == "/") {
      return Reply(200, "text/html",
                   IndexTestPage("Home", "<a href=\"/a.html\">a</a><a href=\"/b.html\">b</a><a href=\"/c.html\">c"
                                         "</a><a href=\"/d.html\">d</a><a href=\"/e.html\">e</a>"));
    }
    if (path == "/redirect") return Redirect(302, "/a.html");
    if (path == "/missing") return Reply(404, "text/plain", "not here");
    if (path == "/broken") return Reply(500, "text/plain", "boom");
    if (path == "/slow") {
      // Well past the 3 s time-out of the test that fetches it, so that a
      // late timer on a busy machine still finds no answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(6000));
      return Reply(200, "text/html", IndexTestPage("Slow"));
    }
    if (path.ends_with(".html")) {
      // Takes the last path segment without its five-character ".html" ending: "/private/p.html"
      // gives "p.html", then the title "Page p".
      const std::string name = path.substr(path.rfind('/') + 1);
      // Each page links back to "/". In a recursive job that is a duplicate which must not raise
      // the totals, and in an input job a request for "/" shows that a link was followed.
      return Reply(200, "text/html", IndexTestPage("Page " + name.substr(0, name.size() - 5),
                                                    "<a href=\"/\">home</a>"));
    }
    return Reply(404, "text/plain", "");
  }

  Server server_;
};

// A scripted Vesko server: answers the existence check from a set of held
// URLs and records every submitted document; a URL can be refused with a
// status of its own.
class IndexTestSink {
 public:
  IndexTestSink() : server_([this](const ServerRequest& r) { return Serve(r); }) {}

  std::string URL() const { return server_.URL(""); }
  // The URL must equal the unescaped url parameter of the check exactly. Holding a URL changes
  // only the answer to HEAD; a POST of the same URL is still accepted, as --force needs.
  void Hold(const std::string& url) {
    std::lock_guard lock(mu_);
    held_.insert(url);
  }
  // The status is the answer to a POST of this URL, and the refused document is not recorded in
  // added_. The existence check is unaffected and still says 404 unless the URL is also held.
  void Refuse(const std::string& url, int status) {
    std::lock_guard lock(mu_);
    refused_[url] = status;
  }
  // Returns a copy made under the lock, so a test can walk the list without holding mu_ against
  // the handler.
  std::vector<json> Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  // Leaves the locking to Added(); taking mu_ here as well would deadlock, since std::mutex is not
  // recursive. The order is that of submission, and a document without a URL shows up as an empty
  // string.
  std::vector<std::string> AddedURLs() const {
    std::vector<std::string> out;
    for (const json& d : Added()) out.push_back(d.value("url", ""));
    return out;
  }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }
  // Counts requests by method alone. HEAD is what the client uses for its existence check, so this
  // is the number of times it asked.
  int Checks() const {
    int n = 0;
    for (const ServerRequest& r : server_.Requests()) n += r.method == "HEAD";
    return n;
  }

 private:
  // The lock is held for the whole request, so the lookup in refused_ and the append to added_
  // cannot interleave with another request or with a test calling Hold or Refuse.
  ServerResponse Serve(const ServerRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "HEAD" && r.Path() == "/api/document") {
      // Everything after "url=" up to the end of the target is taken as the URL, so the parameter
      // has to come last.
      const std::string url = testcli::QueryUnescape(r.target.substr(r.target.find("url=") + 4));
      // 200 means the server already has the page and the client skips it; 404 makes the client go
      // on to index it.
      return Reply(held_.contains(url) ? 200 : 404, "text/plain", "");
    }
    if (r.method == "POST" && r.Path() == "/api/add") {
      // With exceptions turned off, a malformed body becomes a discarded value instead of throwing
      // in the handler. It is then no object, its URL counts as empty, and it is still recorded,
      // so a test would see it in Added().
      json doc = json::parse(r.body, nullptr, false);
      const std::string url = doc.is_object() ? doc.value("url", "") : "";
      if (auto it = refused_.find(url); it != refused_.end()) {
        return Reply(it->second, "text/plain", "url skipped by rules");
      }
      added_.push_back(std::move(doc));
      return Reply(201, "application/json", "{}");
    }
    return Reply(404, "text/plain", "");
  }

  mutable std::mutex mu_;
  std::set<std::string> held_;
  std::map<std::string, int> refused_;
  std::vector<json> added_;
  // Declared last so that the mutex and the containers exist before the server can call Serve, and
  // are destroyed only after the server is.
  Server server_;
};

using IndexTreeRun = importenv::TreeRun;

// The first type is the site to fetch from, the second the server that receives the documents; the
// tests reach them as site_ and sink_.
class IndexCommandTest : public importenv::TreeFixture<IndexTestSite, IndexTestSink> {};

TEST_F(IndexCommandTest, ArgumentRulesComeFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"index"}, "requires at least 1 arg(s), only received 0"},
      {{"index", "--job-id", "a", "--input", "f"}, "--job-id and --input cannot be used together"},
      {{"index", "--input", "f", "--url-list", "g"}, "--input and --url-list cannot be used together"},
      {{"index", "--format", "xml", "http://x.test/"}, "invalid --format \"xml\": expected text, json, jsonl, or csv"},
  };
  for (const Case& c : cases) {
    const IndexTreeRun r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testcli::Has(r.err, "Error: " + c.error + "\n")) << r.err;
    EXPECT_TRUE(testcli::Has(r.err, "Usage:")) << r.err;
  }
  // No database file and no request to the site: bad arguments are refused before the command has
  // any effect.
  EXPECT_FALSE(std::filesystem::exists(Database()));
  EXPECT_TRUE(site_.Paths().empty());

  dir_.Write("empty.txt", "\n  \r\n");
  // The file holds only blanks and line ends, one of them CRLF. Trimming leaves no line, and that
  // is an error rather than a run over zero URLs.
  const IndexTreeRun empty = Run({"index", "--input", Path("empty.txt").string()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(empty.err.starts_with("Error: input \"" + Path("empty.txt").string() + "\" contains no URLs\n"))
      << empty.err;
  const IndexTreeRun missing = Run({"index", "--url-list", Path("none.txt").string()});
  EXPECT_TRUE(testcli::Has(missing.err, "Error: failed to read input \"" + Path("none.txt").string() + "\": open "))
      << missing.err;
}

TEST_F(IndexCommandTest, SinglePagesSkipHeldAndDisallowedURLs) {
  const std::string a = site_.URL("/a.html");
  IndexTreeRun r = Run({"index", "--label", "fruit", a});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Indexed 1 URL(s); 0 skipped; 0 failed\n");
  ASSERT_EQ(sink_.Added().size(), 1u);
  const json doc = sink_.Added()[0];
  EXPECT_EQ(doc["url"], a);
  EXPECT_EQ(doc["title"], "Page a");
  EXPECT_EQ(doc["label"], "fruit");
  EXPECT_TRUE(testcli::Has(doc["text"].get<std::string>(), "kiwi fruit")) << doc.dump();
  EXPECT_EQ(sink_.Checks(), 1);
  // A single-page run keeps no state.
  EXPECT_FALSE(std::filesystem::exists(Database()));

  sink_.Hold(a);
  r = Run({"index", a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Indexed 0 URL(s); 1 skipped; 0 failed\n");
  // Still the one document from the first run, so the held page was not submitted again.
  EXPECT_EQ(sink_.Added().size(), 1u);
  r = Run({"index", "--force", a, site_.URL("/redirect")});
  EXPECT_EQ(r.out, "Indexed 2 URL(s); 0 skipped; 0 failed\n") << r.err;
  // One check came from each of the two runs before this one.
  EXPECT_EQ(sink_.Checks(), 2);  // --force asks nothing
  EXPECT_EQ(sink_.AddedURLs(), (std::vector<std::string>{a, a, a}));  // the redirect ends at a.html

  const std::string hidden = site_.URL("/private/p.html");
  // A URL that robots.txt forbids counts as skipped, not failed.
  r = Run({"index", "-f", "csv", hidden});
  EXPECT_EQ(r.out, "indexed,skipped,failed\n0,1,0\n") << r.err;
  r = Run({"index", "--no-robots", hidden});
  EXPECT_EQ(r.out, "Indexed 1 URL(s); 0 skipped; 0 failed\n") << r.err;
  EXPECT_EQ(sink_.AddedURLs().back(), hidden);
}

TEST_F(IndexCommandTest, UserAgentReachesPagesRobotsAndServer) {
  const IndexTreeRun r = Run({"index", "--user-agent", "OrchardBot/2", site_.URL("/b.html")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> seen;
  for (const ServerRequest& q : site_.Requests()) {
    EXPECT_EQ(q.Header("User-Agent"), "OrchardBot/2") << q.target;
    seen.insert(q.Path());
  }
  // The loop above would also pass if robots.txt had never been requested, so its presence is
  // checked separately. The same reason stands behind the non-empty check on the sink below.
  EXPECT_TRUE(seen.contains("/robots.txt"));
  EXPECT_TRUE(seen.contains("/b.html"));
  ASSERT_FALSE(sink_.Requests().empty());
  for (const ServerRequest& q : sink_.Requests()) EXPECT_EQ(q.Header("User-Agent"), "OrchardBot/2") << q.target;
}

TEST_F(IndexCommandTest, FailedURLsReportAndPartialFailure) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  const std::filesystem::path report = dir_.Write("failed.txt", "old content\nstays?\n");
  IndexTreeRun r = Run({"index", dead, "--failed-urls", report.string()});
  // Status 2 means the run finished but some URLs failed; status 1, further down, means the
  // command could not start or had to stop. Only the summary and the error line appear here,
  // without the usage text.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Indexed 0 URL(s); 0 skipped; 1 failed\n");
  EXPECT_TRUE(r.err.starts_with("Error: processing finished with 1 error(s)\n")) << r.err;
  EXPECT_FALSE(testcli::Has(r.err, "Usage:")) << r.err;
  // Equality with a single line shows that the old content was replaced and not appended to.
  EXPECT_EQ(testcli::ReadAll(report), dead + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = Run({"index", "--format", "json", site_.URL("/missing"), "--failed-urls", report.string()});
  EXPECT_EQ(r.status, 2);
  // The JSON form is an array with one object whose keys are in alphabetical order, while the CSV
  // form keeps the order indexed, skipped, failed.
  EXPECT_EQ(r.out, "[\n{\"failed\":1,\"indexed\":0,\"skipped\":0}\n]\n");
  EXPECT_EQ(testcli::ReadAll(report), site_.URL("/missing") + "\n");

  // The report is opened before anything is fetched.
  const std::size_t before = site_.Paths().size();
  r = Run({"index", site_.URL("/a.html"), "--failed-urls", Path("no/such/dir/f.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: open failed URL report: open ")) << r.err;
  // The count is unchanged even for robots.txt, so a report that cannot be opened costs no
  // request.
  EXPECT_EQ(site_.Paths().size(), before);

  // A URL that cannot be written stops the loop; the summary still comes.
  r = Run({"index", "http://127.0.0.1:1/a\nb", site_.URL("/a.html"), "--failed-urls", report.string()});
  // The report holds one URL a line, so a URL with a newline would read back as two entries. It is
  // refused with status 1, and a.html, next in the arguments, is never fetched. The report was
  // already emptied when it was opened and stays empty.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Indexed 0 URL(s); 0 skipped; 1 failed\n");
  EXPECT_TRUE(r.err.starts_with("Error: cannot save a failed URL containing a newline\n")) << r.err;
  EXPECT_EQ(testcli::ReadAll(report), "");
  EXPECT_EQ(site_.Paths().size(), before);
}

TEST_F(IndexCommandTest, RecursiveJobStopsAtItsLimitAndResumes) {
  IndexTreeRun r = Run({"index", "-r", "--max-links", "3", "--label", "site", site_.URL("/")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = StartedJob(r.err);
  EXPECT_EQ(id.size(), 8u) << r.err;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << r.err;
  // The home page and its five links make six known URLs; the limit lets three through and the
  // other three stay pending. Reaching the limit is no failure, so the status is 0, yet the job is
  // stored as interrupted because work is left.
  EXPECT_EQ(r.out, "Indexed 3 URL(s); 0 skipped; 0 failed; 3 pending (job " + id + ")\n");
  EXPECT_EQ(sink_.AddedURLs(), (std::vector<std::string>{site_.URL("/"), site_.URL("/a.html"), site_.URL("/b.html")}));
  EXPECT_EQ(sink_.Added()[0]["label"], "site");

  r = Run({"crawl", "show", id}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testcli::Has(r.out, "status: interrupted\n")) << r.out;
  EXPECT_TRUE(testcli::Has(r.out, "\"MaxLinks\": 3,\n")) << r.out;

  const std::size_t fetched = site_.Paths().size();
  // The limit is stored with the job and its three URLs are used up, so resuming fetches nothing,
  // robots.txt included. The printed totals are those of the whole job, not of this run.
  r = Run({"index", "--job-id", id, "-f", "jsonl"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Resuming crawl job: " + id + "\n");
  EXPECT_EQ(r.out, "{\"failed\":0,\"indexed\":3,\"job_id\":\"" + id + "\",\"pending\":3,\"skipped\":0}\n");
  EXPECT_EQ(site_.Paths().size(), fetched);

  // Without -r an unknown id is an error, since there is nothing to resume. With -r, as in the
  // next run, the same id would name a new job, so the complaint is about the missing start URL
  // instead.
  r = Run({"index", "--job-id", "nosuchjob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: crawl job not found: nosuchjob. Use --recursive to start a new job\n"))
      << r.err;
  r = Run({"index", "-r", "--job-id", "nosuchjob"});
  EXPECT_TRUE(r.err.starts_with("Error: at least one URL is required to start a new crawl job\n")) << r.err;

  // A rule that cannot compile stores nothing.
  r = Run({"index", "-r", "--allowed-pattern", "(", site_.URL("/")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid crawler rules: invalid allowed pattern \"(\": ")) << r.err;
  r = Run({"crawl", "list", "-f", "csv"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;  // header and the one job
}

TEST_F(IndexCommandTest, InputJobsFollowNoLinksAndKeepFailures) {
  sink_.Hold(site_.URL("/c.html"));
  sink_.Refuse(site_.URL("/d.html"), 406);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/gone";
  // The list mixes CRLF and LF, has a blank line and padded entries, and names a.html twice. Its
  // eight entries make seven distinct URLs, matching the summary below: one indexed, one skipped,
  // five failed.
  const std::filesystem::path list =
      dir_.Write("urls.txt", site_.URL("/a.html") + "\r\n\r\n  " + site_.URL("/c.html") + "  \r\n" +
                                 site_.URL("/d.html") + "\n" + site_.URL("/a.html") + "\n" + site_.URL("/missing") +
                                 "\n" + site_.URL("/broken") + "\n" + dead + "\n" + site_.URL("/slow") + "\n");
  const std::filesystem::path report = Path("report.txt");
  IndexTreeRun r = Run({"index", "--input", list.string(), "--timeout", "3", "--failed-urls", report.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  // The job takes its id from the file's name without the directory.
  EXPECT_EQ(StartedJob(r.err), "urls.txt") << r.err;
  EXPECT_EQ(r.out, "Indexed 1 URL(s); 1 skipped; 5 failed; 0 pending (job urls.txt)\n");
  EXPECT_TRUE(testcli::Has(r.err, "Error: processing finished with 1 error(s)\n")) << r.err;  // the 406 page
  // The report lists all five failures in the order of the input, although the error line above
  // counts just one.
  EXPECT_EQ(testcli::ReadAll(report), site_.URL("/d.html") + "\n" + site_.URL("/missing") + "\n" +
                                          site_.URL("/broken") + "\n" + dead + "\n" + site_.URL("/slow") + "\n");
  for (const std::string& p : site_.Paths()) EXPECT_NE(p, "/") << "a link was followed";

  r = Run({"crawl", "queue", "urls.txt"}, false);
  EXPECT_EQ(r.out, "done\t0\t" + site_.URL("/a.html") + "\nskipped\t0\t" + site_.URL("/c.html") + "\nfailed\t0\t" +
                       site_.URL("/d.html") + "\nfailed\t0\t" + site_.URL("/missing") + "\nfailed\t0\t" +
                       site_.URL("/broken") + "\nfailed\t0\t" + dead + "\nfailed\t0\t" + site_.URL("/slow") + "\n");
  r = Run({"crawl", "errors", "urls.txt"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  // The first column is the status the receiving server gave on submission, not that of the page:
  // /missing was answered with 404 by the site and still shows 0.
  EXPECT_TRUE(r.out.starts_with("406\t" + site_.URL("/d.html") +
                                "\tpage skipped: this URL was rejected by the server (usually due to allow or skip "
                                "rules) (url skipped by rules)\n0\t" +
                                site_.URL("/missing") + "\t"))
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
  r = Run({"crawl", "urls", "urls.txt", "--status", "failed", "-c"}, false);
  EXPECT_EQ(r.out, "5\n");
  // Reads the reason straight from the table. The assertion checks both that the query ran and
  // that it found a row.
  auto skip = server::model::DB()->QueryRow("SELECT error FROM crawl_urls WHERE status = 'skipped'");
  ASSERT_TRUE(skip && skip->has_value());
  EXPECT_EQ((*skip)->Text(0), "prefetch skip");

  // The finished job again: its totals, its failures in the report, status 2
  // with the job's count.
  const std::size_t fetched = site_.Paths().size();
  // Nothing is left to fetch, so the outcome comes from the stored job. The five failures are
  // written to the report again and all of them count in the error line, unlike in the first run.
  r = Run({"index", "--job-id", "urls.txt", "--failed-urls", report.string(), "-f", "csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "indexed,skipped,failed,job_id,pending\n1,1,5,urls.txt,0\n");
  EXPECT_TRUE(r.err.starts_with("Error: processing finished with 5 error(s)\n")) << r.err;
  const std::string listed = testcli::ReadAll(report);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 5) << listed;
  EXPECT_EQ(site_.Paths().size(), fetched);

  // The same file again makes a second job; --force fetches the held page.
  dir_.Write("urls.txt", site_.URL("/c.html") + "\n");
  r = Run({"index", "--input", list.string(), "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The id urls.txt is taken by the first job, so the new one gets a numbered suffix instead of
  // resuming it.
  EXPECT_EQ(StartedJob(r.err), "urls.txt-2");
  EXPECT_EQ(sink_.AddedURLs().back(), site_.URL("/c.html"));
}

// Splits each page into two posts, as the social-site extractors do.
class IndexPostSplitter : public server::extractor::sdk::ConfiguredExtractor {
 public:
  server::extractor::sdk::Capabilities Capabilities() const override { return {.Extract = true}; }
  std::string Description() const override { return "Splits test pages into posts."; }
  server::extractor::sdk::ExtractResult Extract(server::document::Document& doc) const override {
    doc.Title = "Thread";
    doc.Text = "thread";
    // Keeps the page itself from being submitted, so that only its child documents reach the
    // server.
    doc.SkipIndexing = true;
    for (int i = 1; i <= 2; ++i) {
      server::document::Document post;
      post.URL = doc.URL + "?post=" + std::to_string(i);
      post.Title = "Post " + std::to_string(i);
      post.Text = "post number " + std::to_string(i);
      // Children start as blank documents; whatever they should share with the page has to be
      // copied over by hand.
      post.UserID = doc.UserID;
      post.AddMetadata("type", "post");
      doc.ExtraDocuments.push_back(std::move(post));
    }
    // A child that cannot be processed is passed over.
    server::document::Document bad;
    bad.URL = "not a url";
    doc.ExtraDocuments.push_back(std::move(bad));
    return server::extractor::sdk::Extracted();
  }
  // Matches the URL's ending, so a child such as ".../e.html?post=1" does not match and is not
  // split again.
  bool Match(const server::document::Document& doc) const override { return doc.URL.ends_with("e.html"); }
  std::string Name() const override { return "PostSplitter"; }
  server::extractor::sdk::PreviewResult Preview(const server::document::Document&) const override {
    return server::extractor::sdk::PreviewFallback();
  }
};

TEST_F(IndexCommandTest, SplitPagesSubmitTheirPostsOnly) {
  std::vector<server::extractor::ExtractorPtr> chain = server::extractor::DefaultExtractors();
  // Goes in ahead of the default extractors, which would otherwise be in line first for this
  // ordinary HTML page.
  chain.insert(chain.begin(), std::make_shared<IndexPostSplitter>());
  auto registry = server::extractor::NewRegistry(std::move(chain));
  ASSERT_TRUE(registry) << registry.error().text();
  server::extractor::DefaultRegistry().Replace(**registry);
  // The default registry is shared by the whole process and the commands run inside it, so the
  // splitter would leak into later tests. A destructor restores the defaults even when an ASSERT
  // leaves the test early.
  struct Restore {
    ~Restore() { server::extractor::DefaultRegistry().Replace(*server::extractor::NewDefaultRegistry()); }
  } restore;

  const std::string e = site_.URL("/e.html");
  IndexTreeRun r = Run({"index", "--label", "posts", e});
  ASSERT_EQ(r.status, 0) << r.err;
  // The summary counts pages, not documents: one URL is reported although two posts were
  // submitted.
  EXPECT_EQ(r.out, "Indexed 1 URL(s); 0 skipped; 0 failed\n");
  EXPECT_EQ(sink_.AddedURLs(), (std::vector<std::string>{e + "?post=1", e + "?post=2"}));
  for (const json& d : sink_.Added()) {
    EXPECT_EQ(d["label"], "posts");
    EXPECT_EQ(d["metadata"]["type"], "post");
  }

  // The same in a persistent run.
  r = Run({"index", "-r", "--max-links", "1", "--label", "job", e});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testcli::Has(r.out, "Indexed 1 URL(s); 0 skipped; 0 failed; ")) << r.out;
  // Two posts from each run, so index 3 below is the last post of the persistent one.
  EXPECT_EQ(sink_.AddedURLs().size(), 4u);
  EXPECT_EQ(sink_.Added()[3]["url"], e + "?post=2");
  EXPECT_EQ(sink_.Added()[3]["label"], "job");
}

TEST_F(IndexCommandTest, CrawlCommandsOnAnEmptyAndAFilledStore) {
  // The store exists once a persistent run has opened it.
  IndexTreeRun r = Run({"index", "-r", "--allowed-pattern", "[", site_.URL("/")});
  // The pattern does not compile, so the run fails after opening the store and leaves it without a
  // job. That is the empty state the four listings below need, each format having its own way to
  // show nothing.
  ASSERT_EQ(r.status, 1);
  r = Run({"crawl", "list"}, false);
  EXPECT_EQ(r.out, "No crawl jobs found.\n") << r.err;
  r = Run({"crawl", "list", "-f", "json"}, false);
  EXPECT_EQ(r.out, "[]\n");
  r = Run({"crawl", "list", "--format", "csv"}, false);
  EXPECT_EQ(r.out, "id,status,start_url,label,created_at,updated_at,pending,in_progress,done,failed,skipped\n");
  r = Run({"crawl", "list", "-f", "jsonl"}, false);
  EXPECT_EQ(r.out, "");

  // No job is called "site" yet, so with -r the id names a new one. Depth 1 covers the home page
  // and its five links, and their links back home add nothing, hence six.
  r = Run({"index", "-r", "--max-depth", "1", "--job-id", "site", "--exclude-domain", "x.test", site_.URL("/")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Indexed 6 URL(s); 0 skipped; 0 failed; 0 pending (job site)\n");
  r = Run({"crawl", "list"}, false);
  EXPECT_TRUE(r.out.starts_with("site  completed     " + site_.URL("/") +
                                "\n  pending: 0  done: 6  failed: 0  skipped: 0  created: "))
      << r.out;
  r = Run({"crawl", "show", "-f", "json", "site"}, false);
  const json shown = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(shown.is_array()) << r.out;
  EXPECT_EQ(shown[0]["rules"]["MaxDepth"], 1);
  EXPECT_EQ(shown[0]["rules"]["ExcludeDomains"], json::array({"x.test"}));
  // A rule that was not set is stored as null, not as an empty list.
  EXPECT_TRUE(shown[0]["rules"]["AllowedDomains"].is_null());
  EXPECT_EQ(shown[0]["done"], 6);
  // RFC 3339 with the fraction's trailing zeros left out.
  const std::string created = shown[0]["created_at"].get<std::string>();
  EXPECT_EQ(created.substr(10, 1), "T") << created;
  EXPECT_TRUE(created.ends_with("Z")) << created;
  // Without a fraction a trailing zero is legitimate, as in "10:20:30Z", so the check applies only
  // when there is a point.
  if (created.find('.') != std::string::npos) {
    EXPECT_FALSE(created.ends_with("0Z")) << created;
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // prefix
  };
  // The order counts: the reading commands need the job, then it is deleted. The second delete
  // succeeds as well, since deleting an absent job is not an error, and the final list is empty.
  // An empty err accepts any error output, because it is compared as a prefix.
  const Case cases[] = {
      {{"crawl", "urls", "site", "--status", "in_progress"},
       1,
       "",
       "Error: invalid --status \"in_progress\": expected pending, failed, done, or skipped\n"},
      {{"crawl", "urls", "a", "b"}, 1, "", "Error: accepts 1 arg(s), received 2\n"},
      {{"crawl", "queue", "-c", "site"}, 0, "6\n", ""},
      {{"crawl", "urls", "site", "--status", "done", "--count", "-f", "json"}, 0, "[\n{\"count\":6}\n]\n", ""},
      {{"crawl", "urls", "site", "--status", "skipped"}, 0, "", ""},
      {{"crawl", "show", "nosuch"}, 1, "", "Error: crawl job not found: nosuch\n"},
      {{"crawl", "errors", "nosuch"}, 1, "", "Error: crawl job not found: nosuch\n"},
      {{"crawl", "delete", "site"}, 0, "✓ Crawl job deleted: site\n", ""},
      {{"crawl", "delete", "site"}, 0, "✓ Crawl job deleted: site\n", ""},
      {{"crawl", "list"}, 0, "No crawl jobs found.\n", ""},
  };
  for (const Case& c : cases) {
    r = Run(c.args, false);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args[1] << ": " << r.err;
  }
}

TEST_F(IndexCommandTest, PersistentRunOnPostgreSQL) {
  auto conninfo = platform::sql::testing::FreshSchemaConnInfo();
  if (!conninfo) GTEST_SKIP() << conninfo.error().text();
  ScopedEnvVar db("VESKO__SERVER__DATABASE", conninfo->c_str());
  IndexTreeRun r = Run({"index", "-r", "--max-links", "2", "--job-id", "pg", site_.URL("/")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two of the six known URLs are indexed and four stay pending; the resumed run must report the
  // same figures from the database.
  EXPECT_EQ(r.out, "Indexed 2 URL(s); 0 skipped; 0 failed; 4 pending (job pg)\n");
  r = Run({"index", "--job-id", "pg", "-f", "csv"});
  EXPECT_EQ(r.out, "indexed,skipped,failed,job_id,pending\n2,0,0,pg,4\n") << r.err;
  r = Run({"crawl", "urls", "pg", "--status", "pending"}, false);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
  // Shows that the setting took effect and the job did not go to the SQLite file.
  EXPECT_FALSE(std::filesystem::exists(Database()));
}

TEST(IndexInput, LinesAreTrimmedAndKept) {
  // Blank lines go and surrounding blanks are trimmed, but order and duplicates are kept. Dropping
  // the second "a" is left to the job that stores the URLs.
  EXPECT_EQ(ParseURLInput("a\r\n\r\n  b \n\ta\n\nc"), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_TRUE(ParseURLInput("\n \r\n\t").empty());
}

// The main road through the built program: a page indexed into a real
// server is found by `search`, and is skipped the next time.
TEST(IndexMainRoad, IndexedPageIsFound) {
  IndexTestSite site;
  testcli::Sandbox server_box;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  const pid_t pid = server_box.Start({"listen", "--address", address});
  bool up = false;
  // Polls up to 300 times at 100 ms, so a slow start gets at least 30 seconds. A refused
  // connection yields an empty result, which counts as not up yet.
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = platform::httpd::testing::Do(address, "GET", "/health");
    up = r && r->status == 200;
  }
  ASSERT_TRUE(up) << "the server never answered /health";
  // Stops the server and waits for it however the test ends from here on. It is declared after
  // server_box, so it runs while the sandbox it refers to still exists.
  struct Stop {
    testcli::Sandbox& box;
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      box.Wait(pid);
    }
  } stop{server_box, pid};

  // The client gets a sandbox of its own, so the two programs meet only over HTTP and the page can
  // be found only if it was really submitted.
  testcli::Sandbox box;
  const std::string server = "http://" + address;
  const std::string page = site.URL("/a.html");
  testcli::Outcome o = box.Run({"-u", server, "index", page});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Indexed 1 URL(s); 0 skipped; 0 failed\n");
  o = box.Run({"-u", server, "search", "orchards"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Page a\n" + page + "\n\n");
  // Here the real server answers the existence check that the scripted one stands in for in the
  // tests above.
  o = box.Run({"-u", server, "index", page});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Indexed 0 URL(s); 1 skipped; 0 failed\n");
}

}  // namespace
}  // namespace vesko::cmd
