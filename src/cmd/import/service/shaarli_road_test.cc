// `vesko import shaarli` on its main roads: a Shaarli instance as a small
// server on 127.0.0.1 that checks the signed token of every request and
// looks for the secret in each, the linked pages on another, a real
// `vesko listen` as the destination, the built program in between.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/rfc3339.h"
#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/env_test.h"
#include "cmd/import/road_server_test.h"
#include "cmd/import/service/shaarli_fake_test.h"
#include "platform/http/client.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using shaarlifake::Event;
using shaarlifake::FakeShaarli;
using shaarlifake::Link;

// Searched for as plain text in requests and in the program's debug output, so it must not be a
// word that could turn up there by itself.
constexpr char kShaarliRoadSecret[] = "5ecret-Of-the-Shaarli";

// The API requests among the fake's (pages and favicons are asked for too).
std::vector<std::string> ShaarliAPITargets(const FakeShaarli& fake) {
  // The order of arrival is kept, which lets a test remember the count before a run and index the
  // new requests from there.
  std::vector<std::string> out;
  for (const std::string& t : fake.Targets()) {
    if (t.find("/api/v1/") != std::string::npos) out.push_back(t);
  }
  return out;
}

std::map<std::string, nlohmann::json> ShaarliExported(testcli::Sandbox& box, const std::string& server) {
  // The export is written to the sandbox's working directory and read back from there. A failed
  // run is reported but does not stop the helper, so callers assert the number of documents before
  // looking any up.
  const testcli::Outcome o = box.Run({"-u", server, "export", "out.json"});
  EXPECT_EQ(o.status, 0) << o.err;
  return ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
}

// The steps share one destination and build on each other: the second run takes its starting time
// from what the first one stored.
TEST(ShaarliRoad, LinksAndNotesThenTheHistory) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  // An instance below a path tells two kinds of relative address apart: notes belong under
  // "/links/", while a bare path starts at the origin.
  FakeShaarli fake(kShaarliRoadSecret, "/links");
  std::vector<nlohmann::json> links;
  // Links 1 to 3 point to the page site. Link 4 is a note because its URL is its own short URL as
  // a query, link 5 because it has only a short URL, and link 6 is an ordinary link whose bare
  // path the instance must complete.
  for (int i = 1; i <= 3; ++i) links.push_back(Link(i, site.URL("/s/" + std::to_string(i) + ".html"), "About pears"));
  links.push_back(Link(4, "?n4", "A note about damsons", "n4"));
  links.push_back(Link(5, "", "Another note about sloes", "n5"));
  links.push_back(Link(6, "/s/6.html", "A bare path"));
  // Tags are trimmed but not merged: " x" and "x" are expected back as two equal entries.
  links[0]["tags"] = {" x", "x"};
  fake.SetLinks(links);
  testcli::Sandbox box;
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_SHAARLI_SECRET", kShaarliRoadSecret}};

  // Debug logging widens the output in which the secret is searched for below.
  const testcli::Outcome first =
      box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/"), "--log-level", "debug"}, {}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "\xE2\x9C\x93 Imported 6 document(s)\n");
  // Six links do not fill a page of 100, so the walk has to end after one request.
  EXPECT_EQ(ShaarliAPITargets(fake), (std::vector<std::string>{"/links/api/v1/links?limit=100&offset=0&visibility=all"}));
  EXPECT_TRUE(fake.Problems().empty()) << fake.Problems().front();
  EXPECT_FALSE(testcli::Has(first.err, kShaarliRoadSecret));
  // Notes are not downloaded; links are, the bare path at the instance.
  std::vector<std::string> pages;
  for (const std::string& p : site.Paths()) {
    if (p.starts_with("/s/")) pages.push_back(p);
  }
  // "/s/6.html" is absent because that page is asked of the instance, not of this site.
  EXPECT_EQ(pages, (std::vector<std::string>{"/s/1.html", "/s/2.html", "/s/3.html"}));

  const auto docs = ShaarliExported(box, server.URL());
  ASSERT_EQ(docs.size(), 6u);
  const nlohmann::json& one = docs.at(site.URL("/s/1.html"));
  EXPECT_EQ(one["label"], "shaarli");
  EXPECT_EQ(one["metadata"]["shaarli_tags"], (nlohmann::json{"x", "x"}));
  EXPECT_EQ(one["metadata"]["shaarli_note"], false);
  EXPECT_TRUE(testcli::Has(one["text"].get<std::string>(), "Notes on medlars, quinces")) << one["text"];
  std::vector<std::string> notes;
  for (const auto& [url, d] : docs) {
    // A note's text must be its description alone. The map is sorted by URL, so "?n4" comes before
    // "?n5".
    if (d["metadata"]["shaarli_note"] == true) notes.push_back(url + " " + d["text"].get<std::string>());
  }
  EXPECT_EQ(notes, (std::vector<std::string>{fake.URL("/") + "?n4 A note about damsons",
                                             fake.URL("/") + "?n5 Another note about sloes"}));
  // The bare path resolves against the origin, without the "/links" prefix.
  EXPECT_TRUE(docs.count(fake.Origin() + "/s/6.html")) << docs.size();
  // Asks the destination directly, to show that the note was indexed for search and not only
  // stored.
  auto found = platform::httpd::testing::Do(server.address(), "GET", "/search?format=json&q=damsons",
                                            {"Origin: vesko://"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(testcli::Has(found->body, "?n4")) << found->body;

  // The next run walks the history since the newest import: a link created,
  // updated and deleted is not fetched, one created twice once.
  fake.SetHistory({Event("CREATED", 7), Event("UPDATED", 7), Event("DELETED", 7), Event("created", 2),
                   Event("CREATED", 2)});
  // The fake's list keeps growing over the runs, so the requests of the second run begin at this
  // index.
  const std::size_t before = ShaarliAPITargets(fake).size();
  const testcli::Outcome second = box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/")}, {}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "\xE2\x9C\x93 Imported 1 document(s)\n");
  const auto targets = ShaarliAPITargets(fake);
  // One history page and one link: the three events of link 7 cancel out, and the two of link 2
  // lead to a single fetch although their letter case differs.
  ASSERT_EQ(targets.size(), before + 2);
  // The time is the links' "updated" value, 10:00 at +02:00, turned into 08:00 UTC with its colons
  // escaped.
  EXPECT_TRUE(targets[before].starts_with("/links/api/v1/history?limit=100&offset=0&since=2024-05-02T08%3A00%3A00Z"))
      << targets[before];
  EXPECT_EQ(targets[before + 1], "/links/api/v1/links/2");
  EXPECT_TRUE(fake.Problems().empty()) << fake.Problems().front();

  // This run comes after the last look at Problems(), because its wrong signature adds an entry
  // there. The fake's 401 must reach the user as a message naming both ways to set the secret.
  const testcli::Outcome denied =
      box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/")}, {}, {{"VESKO_IMPORT_SHAARLI_SECRET", "wrong"}});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(testcli::Has(denied.err, "import from Shaarli failed: shaarli authentication failed with status 401; "
                                       "check VESKO_IMPORT_SHAARLI_SECRET or --api-token"))
      << denied.err;
  // With no secret given, the run must fail with advice of its own instead of the authentication
  // message.
  const testcli::Outcome missing = box.Run({"-u", server.URL(), "import", "shaarli", fake.URL("/")}, {}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(
      testcli::Has(missing.err, "missing Shaarli API secret; set VESKO_IMPORT_SHAARLI_SECRET or use --api-token"))
      << missing.err;
}

// The Shaarli of Debian's package served by PHP's own server on a free
// loopback port, with its REST API on and its data in a directory of its
// own. The package reads its configuration from a fixed system path; the
// router loads the package's configuration manager with that default
// replaced, so no system file is read or written.
class RealShaarli {
 public:
  // Writes the router and the configuration, starts PHP and waits until it answers. Failures do
  // not throw but leave up() false, so a test asserts up() before anything else and prints Log()
  // when it fails.
  explicit RealShaarli(std::string secret) : secret_(std::move(secret)), port_(vesko::testing::FreeLoopbackPort()) {
    const std::string d = dir_.path().string();
    for (const char* sub : {"data", "tmp", "cache", "pagecache"}) std::filesystem::create_directories(dir_ / sub);
    // The "?>" in front of the source leaves PHP mode, so the opening tag of the loaded file is
    // read as a tag. Once the class is defined this way, PHP has no need to autoload the packaged
    // one. The script variables name index.php, as otherwise the application would see the router
    // as its entry point.
    dir_.Write("router.php", R"(<?php
$src = file_get_contents('/usr/share/shaarli/application/config/ConfigManager.php');
$src = str_replace("'/var/lib/shaarli/data/config'", var_export(__DIR__ . '/data/config', true), $src);
eval('?>' . $src);
chdir('/usr/share/shaarli');
$_SERVER['SCRIPT_NAME'] = '/index.php';
$_SERVER['SCRIPT_FILENAME'] = '/usr/share/shaarli/index.php';
require '/usr/share/shaarli/index.php';
)");
    // The API secret is the one Call signs with, and each resource path lies in the temporary
    // directory.
    const nlohmann::json conf = {
        {"credentials", {{"login", "admin"}, {"hash", "unused"}, {"salt", "unused"}}},
        {"general", {{"timezone", "UTC"}, {"title", "Orchard links"}, {"retrieve_description", false}}},
        {"api", {{"enabled", true}, {"secret", secret_}}},
        {"thumbnails", {{"mode", "none"}}},
        {"updates", {{"check_updates", false}}},
        {"resource",
         {{"data_dir", d + "/data"}, {"datastore", d + "/data/datastore.php"}, {"ban_file", d + "/data/ipbans.php"},
          {"updates", d + "/data/updates.txt"}, {"log", d + "/data/log.txt"},
          {"update_check", d + "/data/lastupdatecheck.txt"}, {"history", d + "/data/history.php"},
          {"raintpl_tmp", d + "/tmp/"}, {"thumbnails_cache", d + "/cache"}, {"page_cache", d + "/pagecache"}}}};
    dir_.Write("data/config.json.php", "<?php /*" + conf.dump() + "*/ ?>");

    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"php", "-S", listen, "-t", d, d + "/router.php"};
    // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // closing null ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = d + "/php.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order they are added. Standard error is copied from
    // standard output only after that has been opened on the log; the other way round it would go
    // to the test's own output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The call returns an error number and may leave the pid undefined on failure; -1 makes the
    // wait loop and the destructor skip the process.
    if (posix_spawnp(&pid_, "php", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    auto http = platform::http::Client::New({});
    if (http) http_.emplace(std::move(*http));
    // Up to 300 tries with 100 ms before each, so about 30 seconds plus the time of the requests.
    // The loop ends at once if the process or the HTTP client could not be made.
    for (int i = 0; i < 300 && pid_ > 0 && http_ && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up_ = static_cast<bool>(http_->Get(CancelToken(), URL("/")));
    }
  }
  // The process is stopped and reaped here, before the members are destroyed, so PHP is no longer
  // writing when the temporary directory goes away.
  ~RealShaarli() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // A signal can interrupt the wait, in which case it is simply repeated; any other error ends
      // it.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  bool up() const { return up_; }
  std::string URL(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Log() const { return testcli::ReadAll(dir_ / "php.log"); }

  // One API call signed with a token of now; the answer's JSON.
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    // Needs the HTTP client, so it may be called only once up() has been seen true. A null body
    // sends neither a body nor a content type.
    platform::http::Request r;
    r.method = method;
    r.url = URL(path);
    // The token takes whole seconds, so the current time is rounded down.
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(Now()).time_since_epoch().count();
    r.headers = {{"Authorization", "Bearer " + GenerateShaarliJWT(secret_, now)}};
    if (!body.is_null()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body.dump();
    }
    auto resp = http_->Do(CancelToken(), r);
    EXPECT_TRUE(resp) << resp.error().text();
    // A failed request has already been reported above; the null lets the caller's own type check
    // stop the test.
    if (!resp) return nullptr;
    EXPECT_LT(resp->status, 300) << method << " " << path << ": " << resp->body;
    // An empty or non-JSON answer gives a discarded value instead of an exception, so calls whose
    // result is ignored, such as the deletions, need no special case.
    return nlohmann::json::parse(resp->body, nullptr, false);
  }

 private:
  vesko::testing::TempDir dir_;
  std::string secret_;
  int port_;
  pid_t pid_ = -1;
  bool up_ = false;
  std::optional<platform::http::Client> http_;
};

// Checks against a real instance what the fake can only imitate: that it accepts the tokens, what
// URL it gives a note, and which events it returns for a given time.
TEST(ShaarliRoad, RealShaarliLinkAndNoteThenTheHistory) {
  const std::string secret = "Real-shaarli-API-secret-1";
  RealShaarli shaarli(secret);
  ASSERT_TRUE(shaarli.up()) << shaarli.Log();
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  // A new instance starts with sample links to outside sites: they go first.
  const nlohmann::json samples = shaarli.Call("GET", "/api/v1/links?offset=0&limit=100&visibility=all");
  ASSERT_TRUE(samples.is_array()) << samples.dump();
  // Without this the samples would be imported too, which would break the document counts and send
  // the crawler to outside sites.
  for (const nlohmann::json& l : samples) shaarli.Call("DELETE", "/api/v1/links/" + std::to_string(l["id"].get<int>()));
  // History times are whole seconds and the instance answers what changed
  // after the start of the given second: each step gets a second of its own.
  const auto next_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  next_second();
  const nlohmann::json link = shaarli.Call("POST", "/api/v1/links",
                                           {{"url", site.URL("/real/1.html")},
                                            {"title", "Quince page"},
                                            {"description", "About quinces"},
                                            {"tags", {"fruit", "orchard"}}});
  next_second();
  // Sent without a URL, which makes the instance store a note and assign the address itself.
  const nlohmann::json note =
      shaarli.Call("POST", "/api/v1/links", {{"title", "Damson note"}, {"description", "Damsons ripen late"}});
  // The assigned address is the key for the lookups below, so the test cannot go on without it.
  ASSERT_TRUE(note.is_object() && note["url"].is_string()) << note.dump();

  testcli::Sandbox box;
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_SHAARLI_SECRET", secret}};
  const testcli::Outcome first = box.Run({"-u", server.URL(), "import", "shaarli", shaarli.URL("/")}, {}, env);
  ASSERT_EQ(first.status, 0) << first.err << shaarli.Log();
  EXPECT_EQ(first.out, "\xE2\x9C\x93 Imported 2 document(s)\n");
  std::vector<std::string> pages;
  for (const std::string& p : site.Paths()) {
    if (p.starts_with("/real/")) pages.push_back(p);
  }
  // The note's address must not show up as a download; only the linked page does.
  EXPECT_EQ(pages, (std::vector<std::string>{"/real/1.html"}));
  auto docs = ShaarliExported(box, server.URL());
  ASSERT_EQ(docs.size(), 2u);
  const nlohmann::json& page = docs.at(site.URL("/real/1.html"));
  EXPECT_EQ(page["metadata"]["shaarli_note"], false);
  EXPECT_EQ(page["metadata"]["shaarli_tags"], (nlohmann::json{"fruit", "orchard"}));
  // A link's text is its description, a blank line and then the text of the downloaded page.
  EXPECT_TRUE(page["text"].get<std::string>().starts_with("About quinces\n\n")) << page["text"];
  EXPECT_TRUE(testcli::Has(page["text"].get<std::string>(), "Notes on medlars, quinces")) << page["text"];
  // The document must be stored under exactly the address the instance reported, or a later run
  // would add a second copy of the note.
  ASSERT_TRUE(docs.count(note["url"].get<std::string>())) << note.dump();
  const nlohmann::json& kept = docs.at(note["url"].get<std::string>());
  EXPECT_EQ(kept["metadata"]["shaarli_note"], true);
  EXPECT_EQ(kept["text"], "Damsons ripen late");
  EXPECT_EQ(kept["title"], "Damson note");
  EXPECT_EQ(kept["metadata"]["shaarli_id"], note["id"]);
  auto found = platform::httpd::testing::Do(server.address(), "GET", "/search?format=json&q=damsons",
                                            {"Origin: vesko://"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(testcli::Has(found->body, note["url"].get<std::string>())) << found->body;

  // A second run reads the history since the newest import (the note's
  // second): the note again and the link added since, not the older link.
  next_second();
  shaarli.Call("POST", "/api/v1/links", {{"url", site.URL("/real/3.html")}, {"title", "Medlar page"}});
  // The older link was created a second before the note, so the time the history is read from lies
  // after it.
  const testcli::Outcome second = box.Run({"-u", server.URL(), "import", "shaarli", shaarli.URL("/")}, {}, env);
  ASSERT_EQ(second.status, 0) << second.err << shaarli.Log();
  EXPECT_EQ(second.out, "\xE2\x9C\x93 Imported 2 document(s)\n") << second.err;
  // The site remembers the requests of both runs, so the first page is still listed from the first
  // one.
  pages.clear();
  for (const std::string& p : site.Paths()) {
    if (p.starts_with("/real/")) pages.push_back(p);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"/real/1.html", "/real/3.html"}));
  docs = ShaarliExported(box, server.URL());
  // Two imports of two documents leave three, because the repeated note replaces its earlier copy
  // under the same URL.
  EXPECT_EQ(docs.size(), 3u);
  EXPECT_TRUE(docs.count(site.URL("/real/3.html")));
  // PHP's output holds the requests the instance received, and the secret must not appear in it
  // either.
  EXPECT_FALSE(testcli::Has(shaarli.Log(), secret));
}

}  // namespace
}  // namespace vesko::cmd
