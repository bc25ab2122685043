// The browser imports' sources, queries, bookmark stores and crawl jobs over
// fixture trees (HOME, LOCALAPPDATA and APPDATA pointed at them) and a
// SQLite store.
#include "cmd/import/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "cmd/root.h"
#include "cmd/scoped_env_test.h"
#include "platform/sql/sql.h"
#include "server/model/crawl.h"
#include "server/model/db.h"

namespace vesko::cmd {
namespace {

namespace model = ::vesko::server::model;
namespace sql = ::vesko::platform::sql;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A SQLite file at `path` built by `statements`.
void BrowserFixtureDB(const std::filesystem::path& path, const std::vector<std::string>& statements,
                      bool wal = false) {
  std::filesystem::create_directories(path.parent_path());
  sql::OpenOptions o;
  o.target = path.string();
  auto db = sql::Database::Open(o);
  ASSERT_TRUE(db) << db.error().text();
  if (wal) {
    ASSERT_TRUE((*db)->Exec("PRAGMA journal_mode=WAL"));
  }
  for (const std::string& s : statements) ASSERT_TRUE((*db)->Exec(s)) << s;
}

std::vector<std::string> BrowserQueryURLs(const std::string& path, const std::string& query) {
  auto db = BrowserDatabase::Open(path);
  EXPECT_TRUE(db) << db.error().text();
  std::vector<std::string> out;
  if (!db) return out;
  EXPECT_TRUE((*db)->db().Query(query, {}, [&](const sql::Row& r) -> Status {
    out.emplace_back(r.Text(0));
    return Ok();
  }));
  return out;
}

constexpr std::int64_t kDay20240101 = 1704067200;

TEST(BrowserHistoryQueryTest, Table) {
  struct Case {
    std::string table;
    std::int64_t min_visits;
    std::optional<std::int64_t> start;
    std::string want;  // the query's tail after the scheme condition, or the error
  };
  const std::string head = "SELECT DISTINCT url FROM ";
  const std::string web = " WHERE (url LIKE 'http://%' OR url LIKE 'https://%')";
  const Case cases[] = {
      {"moz_places", 1, std::nullopt, "\"moz_places\"" + web},
      {"moz_places", 0, std::nullopt, "\"moz_places\"" + web},
      {"urls", 3, std::nullopt, "\"urls\"" + web + " AND visit_count >= 3"},
      {"History", 1, kDay20240101, "\"History\"" + web + " AND last_visited_time >= 1704067200000"},
      {"moz_places", 1, kDay20240101, "\"moz_places\"" + web + " AND last_visit_date >= 1704067200000000"},
      {"urls", 1, kDay20240101, "\"urls\"" + web + " AND last_visit_time >= 13348540800000000"},
      {"my\"t", 1, std::nullopt, "\"my\"\"t\"" + web},
  };
  for (const Case& c : cases) {
    auto q = BrowserImportURLQuery(c.table, c.min_visits, c.start);
    ASSERT_TRUE(q) << c.table << ": " << q.error().text();
    EXPECT_EQ(*q, head + c.want) << c.table;
  }
  auto safari = BrowserImportURLQuery("safari", 1, kDay20240101);
  ASSERT_TRUE(safari);
  EXPECT_THAT(*safari, HasSubstr("GROUP BY history_items.id) AS safari_history WHERE"));
  EXPECT_THAT(*safari, ::testing::EndsWith(" AND last_visit_time >= 725760000"));
  auto unknown = BrowserImportURLQuery("visits", 1, kDay20240101);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "start date filtering is not supported for browser history table \"visits\"");
}

TEST(BrowserHistorySourceTest, NamesAndTypes) {
  EXPECT_EQ(BrowserTableName("Firefox"), "moz_places");
  EXPECT_EQ(BrowserTableName("opera"), "urls");
  EXPECT_EQ(BrowserTableName("safari"), "safari");
  EXPECT_EQ(BrowserTableName("ladybird"), "History");
  EXPECT_EQ(BrowserTableName("chrom"), "");
  EXPECT_EQ(BrowserTypeOf("/h/.config/Chromium/Default/History"), "chromium");
  EXPECT_EQ(BrowserTypeOf("/h/Google/Chrome/chromium-copy/History"), "chrome");  // "chrome" is tried first
  EXPECT_EQ(BrowserTypeOf("/h/.mozilla/firefox/x.default/places.sqlite"), "firefox");
  EXPECT_EQ(BrowserTypeOf("/data/h.db"), "unknown");
}

TEST(BrowserHistorySourceTest, DetectsTablesInAnyCase) {
  vesko::testing::TempDir dir;
  struct Case {
    std::string file;
    std::vector<std::string> tables;
    std::string want;
  };
  const Case cases[] = {
      {"a.db", {"CREATE TABLE URLS (url TEXT)"}, "urls"},
      {"b.db", {"CREATE TABLE moz_places (url TEXT)", "CREATE TABLE urls (url TEXT)"}, "moz_places"},
      {"c.db", {"CREATE TABLE History (url TEXT)"}, "History"},
      {"d.db", {"CREATE TABLE history_items (id INTEGER)", "CREATE TABLE history_visits (id INTEGER)"}, "safari"},
  };
  for (const Case& c : cases) {
    BrowserFixtureDB(dir / c.file, c.tables);
    auto t = DetectHistoryTable((dir / c.file).string());
    ASSERT_TRUE(t) << c.file << ": " << t.error().text();
    EXPECT_EQ(*t, c.want) << c.file;
  }
  BrowserFixtureDB(dir / "e.db", {"CREATE TABLE other (x)"});
  auto none = DetectHistoryTable((dir / "e.db").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no recognised browser history table found");
  EXPECT_FALSE(DetectHistoryTable((dir / "missing.db").string()));
}

// A Safari History.db read through its derived table and the 2001 epoch.
TEST(BrowserHistorySourceTest, SafariDerivedTable) {
  vesko::testing::TempDir dir;
  const std::string path = (dir / "History.db").string();
  // 2024-01-02 and 2023-12-30 in seconds since 2001-01-01.
  const std::int64_t jan2 = kDay20240101 + 86400 - 978307200;
  const std::int64_t dec30 = kDay20240101 - 2 * 86400 - 978307200;
  BrowserFixtureDB(dir / "History.db",
                   {"CREATE TABLE history_items (id INTEGER PRIMARY KEY, url TEXT, visit_count INTEGER)",
                    "CREATE TABLE history_visits (id INTEGER PRIMARY KEY, history_item INTEGER, visit_time REAL)",
                    "INSERT INTO history_items VALUES (1, 'https://new.test/', 2), (2, 'https://old.test/', 9), "
                    "(3, 'ftp://x.test/', 1)",
                    "INSERT INTO history_visits (history_item, visit_time) VALUES (1, " + std::to_string(dec30) +
                        "), (1, " + std::to_string(jan2) + "), (2, " + std::to_string(dec30) + "), (3, " +
                        std::to_string(jan2) + ")"});
  auto table = DetectHistoryTable(path);
  ASSERT_TRUE(table);
  auto q = BrowserImportURLQuery(*table, 1, kDay20240101);
  ASSERT_TRUE(q);
  EXPECT_THAT(BrowserQueryURLs(path, *q), ElementsAre("https://new.test/"));
  auto all = BrowserImportURLQuery(*table, 1, std::nullopt);
  EXPECT_THAT(BrowserQueryURLs(path, *all + " ORDER BY visit_count DESC"),
              ElementsAre("https://old.test/", "https://new.test/"));
}

// A file the browser still writes: what sits in its write-ahead log is read
// too, and the private copy is gone afterwards. Its name holds characters
// that a URI would take apart.
TEST(BrowserHistorySourceTest, ReadsCopyWithLogFromOddPath) {
  vesko::testing::TempDir dir;
  vesko::testing::TempDir tmp;
  testenv::ScopedEnvVar tmpdir("TMPDIR", tmp.path().c_str());
  const std::filesystem::path path = dir / "we?ird #dir %41" / "places.sqlite";
  std::filesystem::create_directories(path.parent_path());
  sql::OpenOptions o;
  o.target = path.string();
  auto writer = sql::Database::Open(o);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE((*writer)->Exec("PRAGMA wal_autocheckpoint=0"));
  ASSERT_TRUE((*writer)->Exec("CREATE TABLE moz_places (url TEXT, visit_count INTEGER, last_visit_date INTEGER)"));
  ASSERT_TRUE((*writer)->Exec("INSERT INTO moz_places VALUES ('http://a.test/', 1, 0)"));
  ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
  auto table = DetectHistoryTable(path.string());
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(*table, "moz_places");
  auto q = BrowserImportURLQuery("moz_places", 1, std::nullopt);
  EXPECT_THAT(BrowserQueryURLs(path.string(), *q), ElementsAre("http://a.test/"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  {
    auto db = BrowserDatabase::Open(path.string());
    ASSERT_TRUE(db);
    auto it = std::filesystem::directory_iterator(tmp.path());
    ASSERT_NE(it, std::filesystem::directory_iterator());
    struct stat st{};
    ASSERT_EQ(::stat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(BrowserHistorySourceTest, CountsAndPreparation) {
  vesko::testing::TempDir dir;
  const std::string places = (dir / "places.sqlite").string();
  BrowserFixtureDB(dir / "places.sqlite",
                   {"CREATE TABLE moz_places (url TEXT, visit_count INTEGER, last_visit_date INTEGER)",
                    "INSERT INTO moz_places VALUES ('http://a.test/', 5, 0), ('https://skip.test/x', 1, 0), "
                    "('about:config', 7, 0), ('http://b.test/', 2, 0)"});
  BrowserFixtureDB(dir / "empty.sqlite",
                   {"CREATE TABLE moz_places (url TEXT, visit_count INTEGER, last_visit_date INTEGER)"});
  const BrowserSkip skip = [](std::string_view u) { return u.find("skip.test") != std::string_view::npos; };
  std::vector<BrowserHistoryPrompt> prompts;
  std::vector<BrowserPreparationIssue> issues;
  PrepareBrowserImports({{"moz_places", places},
                         {"moz_places", (dir / "empty.sqlite").string()},
                         {"moz_places", (dir / "gone.sqlite").string()},
                         {"visits", places}},
                        1, std::nullopt, skip, prompts, issues);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].choice, places);
  EXPECT_EQ(prompts[0].urls, 2);
  EXPECT_EQ(prompts[0].skipped, 1);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_TRUE(issues[0].err.Is(kErrNoBrowserURLs));
  EXPECT_FALSE(issues[0].query.empty());
  EXPECT_THAT(issues[1].err.text(), HasSubstr("open database: open "));
  EXPECT_THAT(issues[2].err.text(), HasSubstr("execute counting query: "));

  prompts.clear();
  issues.clear();
  PrepareBrowserImports({{"moz_places", places}}, 3, kDay20240101, nullptr, prompts, issues);
  EXPECT_TRUE(prompts.empty());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_TRUE(issues[0].err.Is(kErrNoBrowserURLs));
}

TEST(BrowserChoiceTest, Exclusions) {
  const std::vector<std::string> names = {"chrome", "chromium", "chrome", "firefox"};
  struct Case {
    std::string answer;
    bool single;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {"", true, {0, 1, 2, 3}},
      {"\n", true, {0, 1, 2, 3}},
      {"0 chrome\n", true, {1, 3}},
      {"1  2", true, {0, 3}},  // the empty piece excludes nothing
      {"3\r\n", true, {0, 1, 2}},
      {"chrom", true, {0, 1, 2, 3}},
      {" 1\t 3 ", false, {0, 2}},
      {"chrome", false, {1, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExcludeChoices(names, c.answer, c.single), c.kept) << c.answer;
}

// The profile table over fixture trees: Windows folders only with
// LOCALAPPDATA, the Linux folders always.
class BrowserTreeTest : public ::testing::Test {
 protected:
  BrowserTreeTest()
      : home_("HOME", (dir_ / "home").c_str()),
        local_("LOCALAPPDATA", (dir_ / "local").c_str()),
        roaming_("APPDATA", (dir_ / "roaming").c_str()) {}
  std::string Put(const std::string& name, std::string_view data = "x") { return dir_.Write(name, data).string(); }
  vesko::testing::TempDir dir_;
  testenv::ScopedEnvVar home_, local_, roaming_;
};

TEST_F(BrowserTreeTest, ProfileTable) {
  const std::string ff = Put("roaming/Mozilla/Firefox/Profiles/ab.default-release/places.sqlite");
  const std::string chrome = Put("local/Google/Chrome/User Data/Default/History");
  const std::string chromium = Put("home/.config/chromium/Default/History");
  const std::string ffl = Put("home/.mozilla/firefox/q1.default-esr/places.sqlite");
  auto dbs = GetBrowserDBPaths();
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(dbs[0].name, "firefox");
  EXPECT_THAT(dbs[0].paths, ElementsAre(ff, ff, ffl));  // both Windows patterns match
  EXPECT_EQ(dbs[1].name, "chrome");
  EXPECT_THAT(dbs[1].paths, ElementsAre(chrome));
  EXPECT_EQ(dbs[2].name, "chromium");
  EXPECT_EQ(dbs[2].table, "urls");

  testenv::ScopedEnvVar no_local("LOCALAPPDATA", "");
  dbs = GetBrowserDBPaths();
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_THAT(dbs[0].paths, ElementsAre(ffl));
  EXPECT_EQ(dbs[1].name, "chromium");
}

TEST_F(BrowserTreeTest, HistoryResolution) {
  const std::string chrome = Put("local/Google/Chrome/User Data/Default/History");
  const std::string chromium = Put("local/Chromium/User Data/Default/History");
  auto all = ResolveHistoryImports("", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto one = ResolveHistoryImports(" Chromium ", "");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].database_file, chromium);
  auto chrom = ResolveHistoryImports("chrom", "");
  ASSERT_FALSE(chrom);
  EXPECT_EQ(chrom.error().text(), "unknown --browser chrom");
  auto none = ResolveHistoryImports("edge", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no history database found for browser edge");
  auto named = ResolveHistoryImports("firefox", "/nowhere/places.sqlite");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)[0].table, "moz_places");
  const std::string other = Put("other.db");
  std::filesystem::remove(other);
  BrowserFixtureDB(other, {"CREATE TABLE t (x)"});
  auto unknown = ResolveHistoryImports("", other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no recognised browser history table found");
}

TEST_F(BrowserTreeTest, BookmarkStores) {
  Put("local/Google/Chrome/User Data/Default/History");
  const std::string chrome_bm = Put("local/Google/Chrome/User Data/Default/Bookmarks");
  Put("home/.config/chromium/Default/History");  // no Bookmarks beside it
  const std::string ff = Put("home/.mozilla/firefox/x.default/places.sqlite");
  const std::string lb1 = Put("home/.config/Ladybird/Bookmarks.json");
  const std::string lb2 = Put("home/.config/Ladybird/Profiles/p1/Bookmarks.json");
  const std::string lb3 = Put("home/.var/app/org.ladybird.Ladybird/config/Ladybird/Profiles/z/Bookmarks.json");

  auto all = ResolveBookmarkStores("", "");
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> got;
  for (const BookmarkStore& s : *all) got.push_back(s.browser + " " + s.path);
  EXPECT_THAT(got, ElementsAre("firefox " + ff, "chrome " + chrome_bm, "ladybird " + lb1, "ladybird " + lb2,
                               "ladybird " + lb3));
  auto chr = ResolveBookmarkStores("chr", "");
  ASSERT_TRUE(chr);
  ASSERT_EQ(chr->size(), 1u);
  EXPECT_EQ((*chr)[0].browser, "chrome");
  auto lady = ResolveBookmarkStores("ladybird", "");
  ASSERT_TRUE(lady);
  EXPECT_EQ(lady->size(), 3u);

  struct Case {
    std::string browser, db, error;
    int source;
  };
  const Case cases[] = {
      {"", "/x/myplaces.sqlite", "", 0},
      {"", "/x/Default/Bookmarks", "", 1},
      {"", "/x/Bookmarks.json", "", 2},
      {"", "/x/bookmarks.html", "unsupported bookmark --db /x/bookmarks.html", -1},
      {"firefox", "/x/Default/Bookmarks", "--browser firefox does not match --db /x/Default/Bookmarks", -1},
  };
  for (const Case& c : cases) {
    auto r = ResolveBookmarkStores(c.browser, c.db);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.db;
      EXPECT_EQ((*r)[0].source, c.source) << c.db;
    } else {
      ASSERT_FALSE(r) << c.db;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  auto unknown = ResolveBookmarkStores("netscape", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown --browser netscape");
}

TEST(BrowserBookmarkTest, StoreFormats) {
  vesko::testing::TempDir dir;
  const std::string chromium = dir.Write("Bookmarks", R"J({"version":1,"roots":{
    "bookmark_bar":{"type":"folder","children":[
      {"type":"URL","url":"https://a.test/"},
      {"type":"folder","children":[{"type":"folder","children":[
        {"type":"url","url":"http://deep.test/x"},{"type":"Url","url":"https://a.test/"}]}]},
      {"type":"url","url":"javascript:alert(1)"},{"type":"url","url":"HTTP://caps.test/"}]},
    "other":{"type":"folder","children":[{"type":"url","url":"https://o.test/"}]}}})J")
                                  .string();
  auto c = ListBookmarkURLs({"chromium", chromium, 1});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_THAT(*c, ElementsAre("https://a.test/", "http://deep.test/x", "https://o.test/"));

  const std::string ladybird = dir.Write("Bookmarks.json", R"({"items":[
    {"type":"bookmark","url":"https://l.test/","title":"L"},
    {"type":"folder","children":[{"type":"Bookmark","url":"https://m.test/"},{"type":"bookmark","url":"file:///x"}]}]})")
                                   .string();
  auto l = ListBookmarkURLs({"ladybird", ladybird, 2});
  ASSERT_TRUE(l);
  EXPECT_THAT(*l, ElementsAre("https://l.test/", "https://m.test/"));

  BrowserFixtureDB(dir / "places.sqlite",
                   {"CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)",
                    "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER)",
                    "INSERT INTO moz_places VALUES (1, 'https://f.test/'), (2, 'place:x'), (3, 'http://g.test/')",
                    "INSERT INTO moz_bookmarks (type, fk) VALUES (1, 1), (1, 2), (2, NULL), (1, 3), (1, 1)"});
  auto f = ListBookmarkURLs({"firefox", (dir / "places.sqlite").string(), 0});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_THAT(*f, ElementsAre("https://f.test/", "http://g.test/"));

  const std::string bad = dir.Write("x/Bookmarks", "{not json").string();
  auto b = ListBookmarkURLs({"chrome", bad, 1});
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().text(), HasSubstr("parse chromium bookmarks: "));
  auto gone = ListBookmarkURLs({"chrome", (dir / "none/Bookmarks").string(), 1});
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), HasSubstr("read chromium bookmarks: "));
}

// The crawl jobs of browser imports in a SQLite store.
class BrowserJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Settings s;
    s.kind = model::DatabaseKind::kSQLite;
    s.target = (dir_ / "db.sqlite3").string();
    ASSERT_TRUE(model::Init(s));
    root_ = NewRootCommand();
  }
  void TearDown() override { model::ResetDB(); }

  // The `import browser history` command with `args` parsed.
  platform::cli::Command& Command(std::string_view sub, std::vector<std::string> args = {}) {
    platform::cli::Command* c = nullptr;
    for (auto& child : root_->children()) {
      if (child->Name() != "import") continue;
      for (auto& b : child->children()) {
        if (b->Name() != "browser") continue;
        for (auto& s : b->children()) {
          if (s->Name() == sub) c = s.get();
        }
      }
    }
    EXPECT_NE(c, nullptr);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      platform::cli::Flag* f = c->LookupFlag(args[i]);
      EXPECT_NE(f, nullptr) << args[i];
      EXPECT_TRUE(f->Set(args[i + 1]));
    }
    return *c;
  }
  static std::string Rules(bool no_depth) {
    return no_depth ? R"({"MaxDepth":0,"MaxLinks":0,"AllowedDomains":null,"ExcludeDomains":null,)"
                      R"("AllowedPatterns":null,"ExcludePatterns":null,"NoDepth":true})"
                    : R"({"NoDepth":false})";
  }
  Result<BrowserImportJob> Begin(const BrowserImportKind& kind, const std::string& answer, std::string& out,
                                 std::vector<std::string> flags = {}) {
    std::istringstream in(answer);
    std::ostringstream o, e;
    auto job = BeginBrowserImportJob(Command(kind.name, std::move(flags)), kind, in, o, e);
    out = o.str() + e.str();
    return job;
  }

  vesko::testing::TempDir dir_;
  std::unique_ptr<platform::cli::Command> root_;
};

std::string TodayBase(std::string_view prefix) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(prefix) + buf;
}

TEST_F(BrowserJobTest, NewJobsContinueAndSuffix) {
  const std::string base = TodayBase("browser-history-import-");
  std::string out;
  auto first = Begin(HistoryImportKind(), "", out);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, base);
  EXPECT_EQ(first->label, "browser");
  EXPECT_FALSE(first->created);
  EXPECT_EQ(out, "");
  ASSERT_TRUE(EnqueueBrowserImportURLs(*first, {"http://a.test/", "http://b.test/"}));
  auto row = model::GetCrawlJob(base);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((**row).start_url, "http://a.test/");
  EXPECT_EQ((**row).label, "browser");

  // Declined: a new job with the suffix.
  auto second = Begin(HistoryImportKind(), "n\n", out);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, base + "-2");
  EXPECT_THAT(out, HasSubstr("Existing browser import job found:\n1  " + base + "  unfinished\n"
                             "   pending: 2  done: 0  failed: 0  skipped: 0  created: "));
  EXPECT_THAT(out, HasSubstr("Continue this job instead of creating " + base + "? [Y/n] "));
  ASSERT_TRUE(EnqueueBrowserImportURLs(*second, {"http://c.test/"}));

  // Several: an answer out of range creates a new job.
  for (const std::string answer : {"x\n", "0\n", "3\n"}) {
    auto third = Begin(HistoryImportKind(), answer, out);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->id, base + "-3") << answer;
    EXPECT_THAT(out, HasSubstr("Invalid selection, creating a new browser import job.\n"));
  }
  // A chosen job is taken over at once, its stored label kept.
  ASSERT_TRUE(model::UpdateCrawlJobStatus(base, "completed"));
  auto chosen = Begin(HistoryImportKind(), "2\n", out);
  ASSERT_TRUE(chosen);
  EXPECT_THAT(out, HasSubstr("Existing browser import jobs found:\n"));
  EXPECT_THAT(out, HasSubstr("Choose job number to continue, or press enter to create " + base + ": "));
  EXPECT_TRUE(chosen->created);
  EXPECT_EQ(chosen->start_url, "http://a.test/");  // the list is newest first: 2 is the older job
  EXPECT_EQ(chosen->id, base);
  EXPECT_EQ(chosen->label, "browser");
  row = model::GetCrawlJob(base);
  EXPECT_EQ((**row).status, "running");
}

TEST_F(BrowserJobTest, OfferedJobsAndLabels) {
  ASSERT_TRUE(model::CreateCrawlJob("browser-import-2020-01-01", "http://o.test/", Rules(true), "old"));
  ASSERT_TRUE(model::CreateCrawlJob("browser-history-import-2020-01-02", "http://p.test/", Rules(false), ""));
  ASSERT_TRUE(model::CreateCrawlJob("browser-history-import-2020-01-03", "http://q.test/", "{oops", ""));
  std::string out;
  // Bookmark imports are never offered the old history jobs.
  auto bm = Begin(BookmarksImportKind(), "", out);
  ASSERT_TRUE(bm);
  EXPECT_EQ(out, "");
  EXPECT_EQ(bm->label, "bookmarks");
  EXPECT_EQ(bm->id, TodayBase("browser-bookmark-import-"));

  // History imports are offered the old one alone; continued without
  // --label it keeps its label, with --label it takes the given one.
  auto kept = Begin(HistoryImportKind(), "y\n", out);
  ASSERT_TRUE(kept);
  EXPECT_THAT(out, HasSubstr("Existing browser import job found:\n1  browser-import-2020-01-01  unfinished\n"));
  EXPECT_EQ(kept->id, "browser-import-2020-01-01");
  EXPECT_EQ(kept->label, "old");
  auto relabelled = Begin(HistoryImportKind(), "\n", out, {"label", ""});
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(relabelled->label, "");

  // A job of the new day's name that is no browser import is refused.
  ASSERT_TRUE(model::CreateCrawlJob(TodayBase("browser-bookmark-import-"), "http://z.test/", Rules(false), ""));
  BrowserImportJob job;
  job.id = TodayBase("browser-bookmark-import-");
  auto st = EnqueueBrowserImportURLs(job, {"http://a.test/"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "crawl job \"" + job.id + "\" already exists and is not a browser import job");
  auto next = NextBrowserImportJobID(job.id);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, job.id + "-2");
}

TEST_F(BrowserJobTest, QueuesInBatchesWithoutRepeats) {
  BrowserImportJob job;
  job.id = "browser-history-import-x";
  job.label = "browser";
  std::vector<std::string> urls;
  for (int i = 0; i < 1203; ++i) urls.push_back("http://u.test/" + std::to_string(i));
  ASSERT_TRUE(EnqueueBrowserImportURLs(job, urls));
  ASSERT_TRUE(EnqueueBrowserImportURLs(job, {"http://u.test/5", "http://u.test/new"}));
  auto n = model::CountCrawlURLs(job.id);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1204);
  EXPECT_EQ(job.start_url, "http://u.test/0");
}

}  // namespace
}  // namespace vesko::cmd
