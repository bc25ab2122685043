// `import browser`, `import browser history` and `import browser bookmarks`:
// the browsers' history databases and bookmark stores are found and read,
// their web URLs queued in a local crawl job marked as a browser import, and
// that job crawled without following links, each page being submitted to
// the server with the import's label.
//
// A browser keeps writing its files while it runs, so they are never read in
// place: each database (with its write-ahead log) is copied into a private
// directory and the copy is read.
#ifndef VESKO_CMD_IMPORT_BROWSER_H_
#define VESKO_CMD_IMPORT_BROWSER_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/import/common.h"
#include "platform/cli/command.h"

namespace vesko::platform::sql {
class Database;
}
namespace vesko::server::model {
struct CrawlJob;
}

namespace vesko::cmd {

// --- history sources ---

// How one kind of history table stamps its most recent visit.
struct BrowserHistorySource {
  std::string_view from;  // FROM expression; empty: the table itself
  std::string_view column;
  std::int64_t units_per_second = 1;
  std::int64_t epoch_offset_seconds = 0;
};
// The source of a lower-cased table key ("history", "moz_places", "urls",
// "safari"), or none.
const BrowserHistorySource* FindBrowserHistorySource(std::string_view table);

// One browser of the profile table with the database files found for it.
struct BrowserDB {
  std::string name;
  std::string table;
  std::vector<std::string> paths;
};
// The browsers found on this machine, in profile table order: the Windows
// folders (under APPDATA and LOCALAPPDATA; none without LOCALAPPDATA), then
// each browser's folders under the home directory. Empty without a home.
std::vector<BrowserDB> GetBrowserDBPaths();

// The table key of a browser name (any case), or empty.
std::string BrowserTableName(std::string_view name);
// The first browser name found in the lower-cased path, or "unknown".
std::string BrowserTypeOf(std::string_view path);

// A browser database read through a private copy: the file and its -wal
// file are copied into a new owner-only directory and the copy is opened
// read-only. The directory goes when the object does.
class BrowserDatabase {
 public:
  static Result<std::unique_ptr<BrowserDatabase>> Open(const std::string& path);
  ~BrowserDatabase();
  BrowserDatabase(const BrowserDatabase&) = delete;
  BrowserDatabase& operator=(const BrowserDatabase&) = delete;

  platform::sql::Database& db() { return *db_; }

 private:
  BrowserDatabase() = default;
  std::string dir_;
  std::shared_ptr<platform::sql::Database> db_;
};

// The table key of a history database: "safari", "moz_places", "urls" or
// "History"; "no recognised browser history table found" otherwise.
Result<std::string> DetectHistoryTable(const std::string& path);

// The URL query of a table, with the visit and start-date conditions.
// `start` is Unix seconds.
Result<std::string> BrowserImportURLQuery(std::string_view table, std::int64_t min_visits,
                                          std::optional<std::int64_t> start);

// The skip predicate of a run; null skips nothing.
using BrowserSkip = std::function<bool(std::string_view url)>;

struct BrowserURLCount {
  std::int64_t urls = 0;
  std::int64_t skipped = 0;
};
// Streams the query's URLs, counting importable and skipped ones.
Result<BrowserURLCount> CountBrowserImportURLs(platform::sql::Database& db, const std::string& query,
                                               const BrowserSkip& skip);

// One history database to import.
struct DBToImport {
  std::string table;
  std::string database_file;
};

// A prepared database offered to the user.
struct BrowserHistoryPrompt {
  std::string choice;  // the database path
  std::int64_t urls = 0;
  std::int64_t skipped = 0;
  std::shared_ptr<BrowserDatabase> db;
  std::string query;
};
// A database that preparation gave up on.
struct BrowserPreparationIssue {
  std::string database_file;
  std::string query;
  Error err;
};
// The marker of a database with nothing to import.
extern const Error kErrNoBrowserURLs;

void PrepareBrowserImports(const std::vector<DBToImport>& dbs, std::int64_t min_visits,
                           std::optional<std::int64_t> start, const BrowserSkip& skip,
                           std::vector<BrowserHistoryPrompt>& prompts, std::vector<BrowserPreparationIssue>& issues);

// The databases of `import browser history`'s --browser and --db.
Result<std::vector<DBToImport>> ResolveHistoryImports(std::string_view browser, const std::string& db);

// The indexes of the listed items left after `answer`: an item goes when a
// piece (split at single blanks when `single_blank`, else at runs of white
// space) equals its number or its name.
std::vector<std::size_t> ExcludeChoices(const std::vector<std::string>& names, std::string_view answer,
                                        bool single_blank);

// --- bookmarks ---

// The http(s) URLs of `urls` in first-seen order, without repeats.
std::vector<std::string> UniqueBookmarkURLs(const std::vector<std::string>& urls);

struct BookmarkStore {
  std::string browser;
  std::string path;
  int source = 0;  // 0 Firefox, 1 Chromium, 2 Ladybird
};
// The stores of --browser and --db.
Result<std::vector<BookmarkStore>> ResolveBookmarkStores(std::string_view browser, const std::string& db);
// The unique http(s) URLs of one store.
Result<std::vector<std::string>> ListBookmarkURLs(const BookmarkStore& store);

// --- the crawl job ---

struct BrowserImportKind {
  std::string_view name;  // "history" or "bookmarks"
  std::string_view prefix;
  std::vector<std::string_view> prefixes;  // offered for continuing
  std::string_view default_label;
};
const BrowserImportKind& HistoryImportKind();
const BrowserImportKind& BookmarksImportKind();

struct BrowserImportJob {
  std::string id;
  std::string start_url;
  std::string label;
  DocumentLabelOverride label_override;
  std::string default_label;
  bool created = false;
};

// The browser import jobs among `jobs` (their order kept).
std::vector<server::model::CrawlJob> BrowserImportJobs(const std::vector<server::model::CrawlJob>& jobs,
                                                       const std::vector<std::string_view>& prefixes);
// The base id when free, else the first free "base-N" from 2 on.
Result<std::string> NextBrowserImportJobID(std::string_view base);
// Chooses (asking on `in`/`out`/`err`) or names the run's job.
Result<BrowserImportJob> BeginBrowserImportJob(const platform::cli::Command& cmd, const BrowserImportKind& kind,
                                               std::istream& in, std::ostream& out, std::ostream& err);
// Queues `urls` at depth 0, creating the job row with the first one.
Status EnqueueBrowserImportURLs(BrowserImportJob& job, const std::vector<std::string>& urls);
// Crawls the job's waiting URLs; the command's result.
Status FinishBrowserImportJob(const platform::cli::Command& cmd, BrowserImportJob& job);

// The handlers and the pre-run of the three commands.
platform::cli::Hook BrowserImportPreRun();
platform::cli::Hook RunImportBrowser();
platform::cli::Hook RunImportBrowserHistory();
platform::cli::Hook RunImportBrowserBookmarks();

inline constexpr std::string_view kImportBrowserLongHelp =
    "Import browsing history from a supported browser.\n"
    "\n"
    "Use `vesko import browser history` or `vesko import browser bookmarks` for named-flag imports.\n"
    "The bare `vesko import browser` command still imports visit history.\n"
    "\n"
    "Usage:\n"
    "  vesko import browser                        auto-detect all installed browsers\n"
    "  vesko import browser BROWSER_TYPE           auto-detect database path\n"
    "  vesko import browser DB_PATH                auto-detect browser type\n"
    "  vesko import browser BROWSER_TYPE DB_PATH   import a browser type with a specific database path\n"
    "\n"
    "Browser types supported for automatic detection: firefox, chrome, chromium, brave, edge, vivaldi, opera, zen, "
    "waterfox, ladybird, safari\n"
    "\n"
    "The Firefox URL database is usually located at ~/.mozilla/firefox/*.default/places.sqlite\n"
    "The Chrome/Chromium URL database is usually located at ~/.config/chromium/Default/History\n"
    "The Safari URL database is located at ~/Library/Safari/History.db (macOS only), and reading it\n"
    "requires Full Disk Access for the terminal or application running vesko\n"
    "\n"
    "Use --start-date (format: YYYY-MM-DD) to only import URLs whose most recent\n"
    "recorded visit is on or after the given date.\n";

inline constexpr std::string_view kImportBrowserHistoryLongHelp =
    "Import browsing history from a supported browser.\n"
    "\n"
    "Usage:\n"
    "  vesko import browser history\n"
    "  vesko import browser history --browser firefox\n"
    "  vesko import browser history --db ~/.mozilla/firefox/example.default/places.sqlite\n"
    "  vesko import browser history --browser chrome --db ~/.config/google-chrome/Default/History\n"
    "\n"
    "--browser limits autodetection to a supported browser name.\n"
    "--db imports a specific history database (places.sqlite, History, or History.db).\n"
    "\n"
    "Use --min-visit N to import only URLs visited at least N times.\n"
    "Use --start-date YYYY-MM-DD to import only URLs whose most recent recorded\n"
    "visit is on or after that date.\n";

inline constexpr std::string_view kImportBrowserBookmarksLongHelp =
    "Import bookmarks from a supported browser.\n"
    "\n"
    "Usage:\n"
    "  vesko import browser bookmarks\n"
    "  vesko import browser bookmarks --browser firefox\n"
    "  vesko import browser bookmarks --browser chrome\n"
    "  vesko import browser bookmarks --db ~/.mozilla/firefox/example.default/places.sqlite\n"
    "  vesko import browser bookmarks --db ~/.config/google-chrome/Default/Bookmarks\n"
    "  vesko import browser bookmarks --db ~/.config/Ladybird/Bookmarks.json\n"
    "  vesko import browser bookmarks --db ~/.config/Ladybird/Profiles/default/Bookmarks.json\n"
    "\n"
    "--browser limits autodetection to a supported browser.\n"
    "--db imports a specific bookmark store.\n"
    "\n"
    "Supported stores:\n"
    "  firefox, zen, waterfox   places.sqlite (moz_bookmarks)\n"
    "  chrome, chromium, brave, edge, vivaldi, opera   Bookmarks JSON\n"
    "  ladybird                 Bookmarks.json\n"
    "\n"
    "The pages are then fetched and indexed through the same crawl job used by\n"
    "browser history import. Allow and skip rules apply the same way; there is no extra\n"
    "denylist for a browser's shipped default bookmarks.\n"
    "\n"
    "Use --label LABEL to replace the default bookmarks label. --start-date is not\n"
    "supported: it would drop bookmarks that have never been visited.\n";

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_BROWSER_H_
