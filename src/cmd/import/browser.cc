#include "cmd/import/browser.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "client/client.h"
#include "cmd/index_command.h"
#include "cmd/output.h"
#include "cmd/prompt.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/style.h"
#include "config/config.h"
#include "logging/log.h"
#include "platform/sql/sql.h"
#include "server/crawler/validator.h"
#include "server/model/crawl.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace crawler = ::vesko::server::crawler;
namespace model = ::vesko::server::model;
namespace sql = ::vesko::platform::sql;

const Error kErrNoBrowserURLs = Error::Sentinel("no URLs found to import");

namespace {

constexpr std::string_view kNoURLsMessage = "No URLs found to import";
constexpr std::size_t kBrowserURLBatch = 500;

std::string BrowserLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string BrowserTrim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// The home directory: $HOME, else the password database's entry.
std::string BrowserHome() {
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::string BrowserEnv(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A literal directory as the start of a glob pattern: its wildcard
// characters escaped.
std::string GlobEscape(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string JoinPath(std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base.append(p);
  }
  return base;
}

// The matches of a pattern in sorted order; a malformed one gives nothing.
std::vector<std::string> GlobPaths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

bool PathStatable(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool RegularFileExists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string SiblingFile(const std::string& path, std::string_view name) {
  return (std::filesystem::path(path).parent_path() / name).string();
}

// The table of a browser's known locations: base "A" (APPDATA), "L"
// (LOCALAPPDATA) or "H" (home), then the path components.
struct BrowserLocation {
  char base;
  std::vector<std::string_view> parts;
};
struct BrowserProfileRow {
  std::string_view name;
  std::string_view table;
  std::vector<BrowserLocation> locations;
};

const std::vector<BrowserProfileRow>& BrowserProfileTable() {
  static const std::vector<BrowserProfileRow> rows = {
      {"firefox",
       "moz_places",
       {{'A', {"Mozilla", "Firefox", "Profiles", "*.default*", "places.sqlite"}},
        {'A', {"Mozilla", "Firefox", "Profiles", "*.default-release*", "places.sqlite"}},
        {'H', {".mozilla", "firefox", "*.default*", "places.sqlite"}}}},
      {"zen",
       "moz_places",
       {{'A', {"zen", "Profiles", "*.Default*", "places.sqlite"}}, {'H', {".zen", "*.Default*", "places.sqlite"}}}},
      {"waterfox",
       "moz_places",
       {{'A', {"Waterfox", "Profiles", "*.default*", "places.sqlite"}},
        {'H', {".waterfox", "*.default*", "places.sqlite"}}}},
      {"chrome",
       "urls",
       {{'L', {"Google", "Chrome", "User Data", "Default", "History"}},
        {'L', {"Google", "Chrome Beta", "User Data", "Default", "History"}},
        {'H', {".config", "google-chrome", "Default", "History"}},
        {'H', {".config", "google-chrome-beta", "Default", "History"}}}},
      {"chromium",
       "urls",
       {{'L', {"Chromium", "User Data", "Default", "History"}}, {'H', {".config", "chromium", "Default", "History"}}}},
      {"brave",
       "urls",
       {{'L', {"BraveSoftware", "Brave-Browser", "User Data", "Default", "History"}},
        {'H', {".config", "BraveSoftware", "Brave-Browser", "Default", "History"}}}},
      {"edge",
       "urls",
       {{'L', {"Microsoft", "Edge", "User Data", "Default", "History"}},
        {'H', {".config", "microsoft-edge", "Default", "History"}}}},
      {"vivaldi",
       "urls",
       {{'L', {"Vivaldi", "User Data", "Default", "History"}}, {'H', {".config", "vivaldi", "Default", "History"}}}},
      {"opera",
       "urls",
       {{'A', {"Opera Software", "Opera Stable", "History"}}, {'H', {".config", "opera", "History"}}}},
  };
  return rows;
}

// The file must open for reading.
Status BrowserFileReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::close(fd);
  return Ok();
}

// Copies `from` to `to` (created owner-only); false when `from` is missing.
Result<bool> CopyPrivate(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return false;
    return Fail(fmt::format("open {}: {}", from, std::strerror(errno)));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Fail(fmt::format("create {}: {}", to, std::strerror(e)));
  }
  char buf[1 << 16];
  Status st = Ok();
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(fmt::format("read {}: {}", from, std::strerror(errno)));
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Fail(fmt::format("write {}: {}", to, std::strerror(errno)));
        break;
      }
      done += w;
    }
    if (!st) break;
  }
  ::close(in);
  if (::close(out) != 0 && st) st = Fail(fmt::format("write {}: {}", to, std::strerror(errno)));
  if (!st) return Fail(std::move(st).error());
  return true;
}

std::string TodayLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// --- rules ---

// The server's allow and skip rules replace the local ones; the compile
// error, when the reply's rules do not compile.
Status LoadBrowserImportRules(const cli::Command& cmd) {
  config::Config& cfg = ProcessConfig();
  const client::Client c = NewClientForConfig(cfg, cmd);
  client::RulesResponse reply;
  if (Status st = c.FetchRules(reply); !st) {
    logging::Error().Err(st.error()).Msg("Unable to obtain indexing rules from server; using local ones instead");
    return Ok();
  }
  if (!cfg.rules) cfg.rules.emplace();
  if (!cfg.rules->Skip) cfg.rules->Skip.emplace();
  cfg.rules->Skip->ReStrs = std::move(reply.Skip);
  cfg.rules->Allow = config::Rule(std::move(reply.Allow));
  if (Status st = cfg.rules->Compile(); !st) {
    logging::Error().Err(st.error()).Msg("Unable to compile indexing rules from server");
    return FailWrap("compile indexing rules from server", std::move(st).error());
  }
  return Ok();
}

BrowserSkip BrowserImportSkipChecker(const cli::Command& cmd) {
  if (cmd.FlagBool("ignore-rules") || ProcessConfig().app.user_handling) return nullptr;
  const config::Rules* rules = ProcessConfig().rules ? &*ProcessConfig().rules : nullptr;
  return [rules](std::string_view url) { return config::IsSkip(rules, url); };
}

bool SkipURL(const BrowserSkip& skip, std::string_view url) { return skip && skip(url); }

// --- the crawl job ---

Result<std::string> BrowserImportRulesJSON() {
  crawler::ValidatorRules rules;
  rules.NoDepth = true;
  return crawler::MarshalValidatorRules(rules);
}

bool IsBrowserImportRules(std::string_view json, std::string_view job_id, bool warn) {
  auto rules = crawler::UnmarshalValidatorRules(json);
  if (!rules) {
    if (warn) logging::Warn().Err(rules.error()).Str("job_id", job_id).Msg("failed to restore crawl job rules");
    return false;
  }
  return rules->NoDepth;
}

void PrintBrowserImportJob(std::ostream& out, int number, const model::CrawlJob& job) {
  model::CrawlJobStats stats;
  if (auto s = model::GetCrawlJobStats(job.id); s) {
    stats = *s;
  } else {
    logging::Warn().Err(s.error()).Str("job_id", job.id).Msg("failed to get job stats");
  }
  out << fmt::format("{}  {}  {}\n", number, job.id, job.status == "running" ? "unfinished" : job.status);
  out << fmt::format("   pending: {}  done: {}  failed: {}  skipped: {}  created: {}\n", stats.pending, stats.done,
                     stats.failed, stats.skipped, FormatLocalTimestamp(job.created_at));
}

std::string PromptBrowserImportJob(const std::vector<model::CrawlJob>& jobs, std::string_view base,
                                   std::istream& in, std::ostream& out, std::ostream& err) {
  if (jobs.size() == 1) {
    out << "Existing browser import job found:\n";
    PrintBrowserImportJob(out, 1, jobs.front());
    out.flush();
    if (YesNoPrompt(in, err, fmt::format("Continue this job instead of creating {}?", base), true)) {
      return jobs.front().id;
    }
    return {};
  }
  out << "Existing browser import jobs found:\n";
  for (std::size_t i = 0; i < jobs.size(); ++i) PrintBrowserImportJob(out, static_cast<int>(i + 1), jobs[i]);
  out << fmt::format("Choose job number to continue, or press enter to create {}: ", base);
  out.flush();
  std::string line;
  std::getline(in, line);
  line = BrowserTrim(line);
  if (line.empty()) return {};
  std::size_t n = 0;
  const bool digits = std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && line.size() < 10) n = static_cast<std::size_t>(std::stoul(line));
  if (n >= 1 && n <= jobs.size()) return jobs[n - 1].id;
  out << "Invalid selection, creating a new browser import job.\n";
  return {};
}

// Creates the job row, or takes over the existing one, once.
Status EnsureBrowserImportJob(BrowserImportJob& job, std::string_view start_url) {
  if (job.created) return Ok();
  auto rules = BrowserImportRulesJSON();
  if (!rules) return FailWrap("serialize browser import crawler rules", std::move(rules).error());
  auto existing = model::GetCrawlJob(job.id);
  if (!existing) return FailWrap("load crawl job", std::move(existing).error());
  if (existing->has_value()) {
    const model::CrawlJob& row = **existing;
    auto stored = crawler::UnmarshalValidatorRules(row.validator_rules);
    if (!stored) return FailWrap("restore crawl job rules", std::move(stored).error());
    if (!stored->NoDepth) {
      return Fail(fmt::format("crawl job \"{}\" already exists and is not a browser import job", job.id));
    }
    job.label = job.label_override.resolve(row.label, job.default_label);
    if (Status st = model::UpdateCrawlJobStatus(job.id, "running"); !st) {
      return FailWrap("update crawl job status", std::move(st).error());
    }
    job.start_url = row.start_url;
  } else {
    if (Status st = model::CreateCrawlJob(job.id, start_url, *rules, job.label); !st) {
      return FailWrap("create crawl job", std::move(st).error());
    }
    job.start_url = std::string(start_url);
  }
  job.created = true;
  return Ok();
}

// --- history ---

Result<std::optional<std::int64_t>> BrowserImportStartDate(const cli::Command& cmd) {
  if (cmd.FlagText("start-date").empty()) return std::optional<std::int64_t>();
  DateRange range;
  VESKO_RETURN_IF_ERROR(ParseDateRangeFlags(cmd, range));
  return std::optional<std::int64_t>(range.start);
}

void PrintChoices(std::ostream& err, std::string_view label, const std::vector<std::string>& names,
                  const std::vector<std::string>& paths, const std::vector<std::int64_t>& urls,
                  const std::vector<std::int64_t>& skipped) {
  err << "----Available " << label << "----\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    err << i << "  |  " << names[i] << "  " << paths[i] << "  urls: " << urls[i];
    if (skipped[i] > 0) err << "  skipped by rules: " << skipped[i];
    err << "\n";
  }
  err << "==> " << label << " to exclude: (eg: \"1 2 3\", browser name or leave empty to to import all)\n";
  err << "==> ";
  err.flush();
}

// One history run over `dbs`: `had_urls` tells whether any database had
// something to import.
Status ImportHistoryRun(const cli::Command& cmd, const std::vector<DBToImport>& dbs,
                        std::optional<std::int64_t> start, bool& had_urls) {
  had_urls = false;
  VESKO_RETURN_IF_ERROR(LoadBrowserImportRules(cmd));
  std::int64_t min_visits = 1;
  if (const cli::Flag* f = cmd.LookupFlag("min-visit")) min_visits = f->integer();
  const BrowserSkip skip = BrowserImportSkipChecker(cmd);

  std::vector<BrowserHistoryPrompt> prompts;
  std::vector<BrowserPreparationIssue> issues;
  PrepareBrowserImports(dbs, min_visits, start, skip, prompts, issues);
  for (const BrowserPreparationIssue& issue : issues) {
    logging::Event e = logging::Warn();
    e.Str("file", issue.database_file);
    if (!issue.query.empty()) e.Str("query", issue.query);
    if (issue.err.Is(kErrNoBrowserURLs)) {
      e.Msg("Skipping browser database with no URLs to import");
    } else {
      e.Err(issue.err).Msg("Skipping browser database");
    }
  }
  if (prompts.empty()) return Fail(kErrNoBrowserURLs);
  had_urls = true;

  // The choice.
  std::vector<std::string> names, paths;
  std::vector<std::int64_t> urls, skipped;
  for (const BrowserHistoryPrompt& p : prompts) {
    names.push_back(BrowserTypeOf(p.choice));
    paths.push_back(p.choice);
    urls.push_back(p.urls);
    skipped.push_back(p.skipped);
  }
  PrintChoices(cmd.Err(), "Histories", names, paths, urls, skipped);
  std::string answer;
  std::getline(std::cin, answer);
  const std::vector<std::size_t> kept = ExcludeChoices(names, answer, true);

  auto job = BeginBrowserImportJob(cmd, HistoryImportKind(), std::cin, cmd.Out(), cmd.Err());
  if (!job) {
    logging::Error().Err(job.error()).Msg("Failed to select browser import crawl job");
    return FailWrap("select browser import crawl job", std::move(job).error());
  }

  std::vector<std::string> batch;
  batch.reserve(kBrowserURLBatch);
  for (std::size_t i : kept) {
    BrowserHistoryPrompt& p = prompts[i];
    std::int64_t seen = 0;
    std::int64_t skip_count = 0;
    bool reading = false;
    Status queued = Ok();
    Status walk = p.db->db().Query(p.query + " ORDER BY visit_count DESC", {}, [&](const sql::Row& row) -> Status {
      reading = true;
      ++seen;
      const std::string_view url = row.Text(0);
      if (SkipURL(skip, url)) {
        logging::Debug().Str("URL", url).Msg("skip importing URL by rule");
        ++skip_count;
        return Ok();
      }
      batch.emplace_back(url);
      if (batch.size() >= kBrowserURLBatch) {
        queued = EnqueueBrowserImportURLs(*job, batch);
        batch.clear();
        if (!queued) return Fail(queued.error());
      }
      return Ok();
    });
    if (!queued) {
      logging::Error().Err(queued.error()).Msg("Failed to add browser URLs to crawl job");
      return FailWrap("add browser URLs to crawl job", std::move(queued).error());
    }
    if (!walk) {
      logging::Error().Err(walk.error()).Msg(reading ? "Failed to read browser URLs" : "Failed to execute database query");
      return FailWrap(reading ? "read browser URLs" : "execute database query", std::move(walk).error());
    }
    if (!batch.empty()) {
      queued = EnqueueBrowserImportURLs(*job, batch);
      batch.clear();
      if (!queued) {
        logging::Error().Err(queued.error()).Msg("Failed to add browser URLs to crawl job");
        return FailWrap("add browser URLs to crawl job", std::move(queued).error());
      }
    }
    if (skip_count > 0) logging::Info().Msg(fmt::format("Skipped {} URLs by rules", skip_count));
    logging::Info().Str("job_id", job->id).Int("seen", seen).Int("total", p.urls).Msg("Browser URLs added to crawl job");
  }
  prompts.clear();  // the copies go before the crawl
  return FinishBrowserImportJob(cmd, *job);
}

// The result of one or more runs: the marker becomes the message that ends
// the process with status 1.
Status HistoryResult(Status st) {
  if (!st && st.error().Is(kErrNoBrowserURLs)) Exit(1, kNoURLsMessage);
  return st;
}

void BrowserImportCommonStart(const cli::Command& cmd) {
  ProcessConfig().crawler.user_agent = UserAgent();
  ApplyCrawlerBackendFlags(cmd);
}

std::optional<std::int64_t> BrowserStartOrExit(const cli::Command& cmd) {
  auto start = BrowserImportStartDate(cmd);
  if (!start) Exit(1, start.error().text());
  return *start;
}

Status ImportBrowserHistoryHandler(cli::Command& cmd, cli::Args) {
  cmd.set_usage_off(true);
  BrowserImportCommonStart(cmd);
  const std::optional<std::int64_t> start = BrowserStartOrExit(cmd);
  auto dbs = ResolveHistoryImports(cmd.FlagText("browser"), cmd.FlagText("db"));
  if (!dbs) Exit(1, dbs.error().text());
  bool had = false;
  return HistoryResult(ImportHistoryRun(cmd, *dbs, start, had));
}

// Each database of the browsers whose name starts with `name` in a run of
// its own; one with nothing to import does not stop the others.
Status ImportBrowserByName(const cli::Command& cmd, const std::string& name, std::optional<std::int64_t> start) {
  std::vector<DBToImport> dbs;
  for (const BrowserDB& b : GetBrowserDBPaths()) {
    if (!BrowserLower(b.name).starts_with(name)) continue;
    for (const std::string& p : b.paths) dbs.push_back({b.table, p});
  }
  if (dbs.empty()) return Fail(fmt::format("no database found for browser {}", name));
  bool any = false;
  int failed_pages = 0;
  for (const DBToImport& db : dbs) {
    bool had = false;
    Status st = ImportHistoryRun(cmd, {db}, start, had);
    any = any || had;
    if (st) continue;
    if (st.error().Is(kErrNoBrowserURLs) && !had) continue;  // logged with the database's warning
    if (cli::IsPartialFailure(st.error())) {
      // The count of failed pages; the message names it.
      std::string_view text = st.error().text();
      const std::size_t at = text.find_first_of("0123456789");
      if (at != std::string_view::npos) failed_pages += std::atoi(std::string(text.substr(at)).c_str());
      continue;
    }
    return st;
  }
  if (!any) return Fail(kErrNoBrowserURLs);
  if (failed_pages > 0) return Fail(cli::PartialFailure(failed_pages));
  return Ok();
}

Status ImportBrowserHandler(cli::Command& cmd, cli::Args args) {
  cmd.set_usage_off(true);
  BrowserImportCommonStart(cmd);
  const std::optional<std::int64_t> start = BrowserStartOrExit(cmd);
  bool had = false;
  if (args.empty()) {
    std::vector<DBToImport> dbs;
    for (const BrowserDB& b : GetBrowserDBPaths()) {
      for (const std::string& p : b.paths) dbs.push_back({b.table, p});
    }
    if (dbs.empty()) return Fail("no browser databases found");
    return HistoryResult(ImportHistoryRun(cmd, dbs, start, had));
  }
  if (args.size() == 1) {
    const std::string arg(args.front());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(arg), ec) && !ec) {
      return HistoryResult(ImportBrowserByName(cmd, BrowserLower(arg), start));
    }
    auto table = DetectHistoryTable(arg);
    if (!table) {
      logging::Error().Err(table.error()).Str("file", arg).Msg("Couldn't auto detect table");
      return FailWrap("couldn't auto detect table", std::move(table).error());
    }
    return HistoryResult(ImportHistoryRun(cmd, {{*table, arg}}, start, had));
  }
  if (args.size() == 2) {
    std::string table = BrowserTableName(args[0]);
    if (table.empty()) {
      logging::Warn().Msg(
          fmt::format("Unknown browser, couldn't auto detect table name using {} as table name", args[0]));
      table = std::string(args[0]);
    }
    return HistoryResult(ImportHistoryRun(cmd, {{table, std::string(args[1])}}, start, had));
  }
  return Fail(cmd.long_help());
}

// --- bookmarks ---

struct URLImportGroup {
  std::string name;
  std::string path;
  std::vector<std::string> urls;
  std::int64_t skipped = 0;
};

const std::vector<std::string_view>& BookmarkSourceNames(int source) {
  static const std::vector<std::string_view> names[3] = {
      {"firefox", "zen", "waterfox"}, {"chrome", "chromium", "brave", "edge", "vivaldi", "opera"}, {"ladybird"}};
  return names[source];
}

bool BookmarkSourceHasName(int source, std::string_view name) {
  const std::string lower = BrowserLower(name);
  for (std::string_view n : BookmarkSourceNames(source)) {
    if (n.starts_with(lower)) return true;
  }
  return false;
}

int BookmarkSourceAccepting(const std::string& path) {
  if (path.ends_with("places.sqlite")) return 0;
  if (std::filesystem::path(path).filename() == "Bookmarks") return 1;
  if (path.ends_with("Bookmarks.json")) return 2;
  return -1;
}

std::vector<BookmarkStore> DetectBookmarkStores(int source, const std::vector<BrowserDB>& browsers) {
  std::vector<BookmarkStore> out;
  if (source == 0) {
    for (const BrowserDB& b : browsers) {
      if (b.table != "moz_places") continue;
      for (const std::string& p : b.paths) out.push_back({BrowserLower(b.name), p, 0});
    }
  } else if (source == 1) {
    for (const BrowserDB& b : browsers) {
      if (b.table != "urls") continue;
      for (const std::string& p : b.paths) {
        std::string file = SiblingFile(p, "Bookmarks");
        if (RegularFileExists(file)) out.push_back({BrowserLower(b.name), std::move(file), 1});
      }
    }
  } else {
    std::set<std::string> taken;
    const auto take = [&](const std::string& file) {
      if (RegularFileExists(file) && taken.insert(file).second) out.push_back({"ladybird", file, 2});
    };
    for (const BrowserDB& b : browsers) {
      if (b.table != "History") continue;
      for (const std::string& p : b.paths) take(SiblingFile(p, "Bookmarks.json"));
    }
    const std::string home = BrowserHome();
    if (home.empty()) return out;
    const std::vector<std::string> folders = {
        JoinPath(home, {".config", "Ladybird"}),
        JoinPath(home, {".local", "share", "Ladybird"}),
        JoinPath(home, {"Library", "Application Support", "Ladybird"}),
        JoinPath(home, {".var", "app", "org.ladybird.Ladybird", "config", "Ladybird"}),
    };
    for (const std::string& f : folders) take(JoinPath(f, {"Bookmarks.json"}));
    for (const std::string& f : folders) {
      for (const std::string& m : GlobPaths(JoinPath(GlobEscape(f), {"Profiles", "*", "Bookmarks.json"}))) take(m);
    }
  }
  return out;
}

void CollectChromiumURLs(const nlohmann::json& node, std::vector<std::string>& out) {
  if (!node.is_object()) return;
  if (auto t = node.find("type"); t != node.end() && t->is_string() && BrowserLower(t->get<std::string>()) == "url") {
    if (auto u = node.find("url"); u != node.end() && u->is_string()) out.push_back(u->get<std::string>());
    return;
  }
  if (auto c = node.find("children"); c != node.end() && c->is_array()) {
    for (const nlohmann::json& child : *c) CollectChromiumURLs(child, out);
  }
}

void CollectLadybirdURLs(const nlohmann::json& items, std::vector<std::string>& out) {
  if (!items.is_array()) return;
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) continue;
    if (auto t = item.find("type");
        t != item.end() && t->is_string() && BrowserLower(t->get<std::string>()) == "bookmark") {
      if (auto u = item.find("url"); u != item.end() && u->is_string()) out.push_back(u->get<std::string>());
      continue;
    }
    if (auto c = item.find("children"); c != item.end()) CollectLadybirdURLs(*c, out);
  }
}

Result<nlohmann::json> ReadBookmarkJSON(const std::string& path, std::string_view kind) {
  auto text = ReadFile(path);
  if (!text) return FailWrap(fmt::format("read {} bookmarks", kind), std::move(text).error());
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail(fmt::format("parse {} bookmarks: invalid JSON", kind));
  if (!j.is_object()) return Fail(fmt::format("parse {} bookmarks: not a JSON object", kind));
  return j;
}

Status ImportURLGroups(const cli::Command& cmd, std::vector<URLImportGroup>& groups) {
  std::vector<std::string> names, paths;
  std::vector<std::int64_t> urls, skipped;
  for (const URLImportGroup& g : groups) {
    names.push_back(g.name);
    paths.push_back(g.path);
    urls.push_back(static_cast<std::int64_t>(g.urls.size()));
    skipped.push_back(g.skipped);
  }
  PrintChoices(cmd.Err(), "Bookmarks", names, paths, urls, skipped);
  std::string answer;
  std::getline(std::cin, answer);
  const std::vector<std::size_t> kept = ExcludeChoices(names, answer, false);

  auto job = BeginBrowserImportJob(cmd, BookmarksImportKind(), std::cin, cmd.Out(), cmd.Err());
  if (!job) {
    logging::Error().Err(job.error()).Msg("Failed to select browser import crawl job");
    return FailWrap("select browser import crawl job", std::move(job).error());
  }
  for (std::size_t i : kept) {
    const URLImportGroup& g = groups[i];
    if (Status st = EnqueueBrowserImportURLs(*job, g.urls); !st) {
      logging::Error().Err(st.error()).Msg("Failed to add browser URLs to crawl job");
      return FailWrap("add browser URLs to crawl job", std::move(st).error());
    }
    if (g.skipped > 0) logging::Info().Msg(fmt::format("Skipped {} URLs by rules", g.skipped));
    logging::Info()
        .Str("job_id", job->id)
        .Int("seen", g.skipped + static_cast<std::int64_t>(g.urls.size()))
        .Int("total", static_cast<std::int64_t>(g.urls.size()))
        .Msg("Browser URLs added to crawl job");
  }
  return FinishBrowserImportJob(cmd, *job);
}

Status ImportBookmarksHandler(cli::Command& cmd, cli::Args) {
  cmd.set_usage_off(true);
  BrowserImportCommonStart(cmd);
  auto stores = ResolveBookmarkStores(cmd.FlagText("browser"), cmd.FlagText("db"));
  if (!stores) Exit(1, stores.error().text());
  if (Status st = LoadBrowserImportRules(cmd); !st) {
    // Logged: the bookmark import carries on with the rules as they stand.
  }
  const BrowserSkip skip = BrowserImportSkipChecker(cmd);
  std::vector<URLImportGroup> groups;
  for (const BookmarkStore& s : *stores) {
    auto urls = ListBookmarkURLs(s);
    if (!urls) {
      logging::Warn().Err(urls.error()).Str("file", s.path).Msg("Skipping bookmark store");
      continue;
    }
    URLImportGroup g{s.browser, s.path, {}, 0};
    for (std::string& u : *urls) {
      if (SkipURL(skip, u)) {
        ++g.skipped;
      } else {
        g.urls.push_back(std::move(u));
      }
    }
    if (g.urls.empty()) {
      logging::Warn().Str("file", s.path).Msg("Skipping bookmark store with no URLs to import");
      continue;
    }
    groups.push_back(std::move(g));
  }
  if (groups.empty()) Exit(1, kNoURLsMessage);
  return HistoryResult(ImportURLGroups(cmd, groups));
}

}  // namespace

// --- history sources ---

const BrowserHistorySource* FindBrowserHistorySource(std::string_view table) {
  static const BrowserHistorySource kHistory{"", "last_visited_time", 1000, 0};
  static const BrowserHistorySource kMozPlaces{"", "last_visit_date", 1000000, 0};
  static const BrowserHistorySource kURLs{"", "last_visit_time", 1000000, 11644473600};
  static const BrowserHistorySource kSafari{
      "(SELECT history_items.url AS url, history_items.visit_count AS visit_count, "
      "MAX(history_visits.visit_time) AS last_visit_time FROM history_items JOIN history_visits ON "
      "history_visits.history_item = history_items.id GROUP BY history_items.id) AS safari_history",
      "last_visit_time", 1, -978307200};
  if (table == "history") return &kHistory;
  if (table == "moz_places") return &kMozPlaces;
  if (table == "urls") return &kURLs;
  if (table == "safari") return &kSafari;
  return nullptr;
}

std::vector<BrowserDB> GetBrowserDBPaths() {
  std::vector<BrowserDB> out;
  const std::string home = BrowserHome();
  if (home.empty()) return out;
  const std::string local = BrowserEnv("LOCALAPPDATA");
  const std::string roaming = BrowserEnv("APPDATA");
  for (const BrowserProfileRow& row : BrowserProfileTable()) {
    BrowserDB db{std::string(row.name), std::string(row.table), {}};
    for (const BrowserLocation& loc : row.locations) {
      std::string base;
      if (loc.base == 'H') {
        base = home;
      } else {
        if (local.empty()) continue;  // no Windows profile folders at all
        base = loc.base == 'L' ? local : roaming;
        if (base.empty()) continue;
      }
      std::string pattern = GlobEscape(base);
      for (std::string_view part : loc.parts) pattern = JoinPath(std::move(pattern), {part});
      for (std::string& m : GlobPaths(pattern)) {
        if (PathStatable(m)) db.paths.push_back(std::move(m));
      }
    }
    if (!db.paths.empty()) out.push_back(std::move(db));
  }
  return out;
}

std::string BrowserTableName(std::string_view name) {
  const std::string n = BrowserLower(name);
  if (n == "firefox" || n == "zen" || n == "waterfox") return "moz_places";
  if (n == "chrome" || n == "chromium" || n == "brave" || n == "edge" || n == "vivaldi" || n == "opera") {
    return "urls";
  }
  if (n == "safari") return "safari";
  if (n == "ladybird") return "History";
  return {};
}

std::string BrowserTypeOf(std::string_view path) {
  const std::string p = BrowserLower(path);
  for (std::string_view name : {"firefox", "zen", "waterfox", "chrome", "chromium", "brave", "edge", "vivaldi",
                                "opera", "ladybird", "safari"}) {
    if (p.find(name) != std::string::npos) return std::string(name);
  }
  return "unknown";
}

Result<std::unique_ptr<BrowserDatabase>> BrowserDatabase::Open(const std::string& path) {
  std::string tmp = BrowserEnv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string templ = JoinPath(tmp, {"vesko-browser-XXXXXX"});
  if (::mkdtemp(templ.data()) == nullptr) {
    return Fail(fmt::format("create private copy directory: {}", std::strerror(errno)));
  }
  std::unique_ptr<BrowserDatabase> out(new BrowserDatabase());
  out->dir_ = templ;  // removed by the destructor from here on
  const std::string copy = JoinPath(templ, {"history.sqlite"});
  auto main = CopyPrivate(path, copy);
  if (!main) return Fail(std::move(main).error());
  if (!*main) return Fail(fmt::format("open {}: {}", path, std::strerror(ENOENT)));
  // The log holds what the running browser has not yet written back.
  auto wal = CopyPrivate(path + "-wal", copy + "-wal");
  if (!wal) return Fail(std::move(wal).error());
  sql::OpenOptions options;
  options.target = sql::SQLiteFileURI(copy, "?mode=ro");
  options.uri = true;
  options.read_only = true;
  options.max_idle = 1;
  auto db = sql::Database::Open(std::move(options));
  if (!db) return Fail(std::move(db).error());
  out->db_ = std::move(*db);
  return out;
}

BrowserDatabase::~BrowserDatabase() {
  db_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::string> DetectHistoryTable(const std::string& path) {
  VESKO_RETURN_IF_ERROR(BrowserFileReadable(path));
  auto opened = BrowserDatabase::Open(path);
  if (!opened) return FailWrap("open database", std::move(opened).error());
  std::set<std::string> tables;
  Status st = (*opened)->db().Query("SELECT name FROM sqlite_master WHERE type = 'table'", {},
                                    [&](const sql::Row& row) -> Status {
                                      tables.insert(BrowserLower(row.Text(0)));
                                      return Ok();
                                    });
  if (!st) return FailWrap("read schema", std::move(st).error());
  if (tables.contains("history_items") && tables.contains("history_visits")) return std::string("safari");
  if (tables.contains("moz_places")) return std::string("moz_places");
  if (tables.contains("urls")) return std::string("urls");
  if (tables.contains("history")) return std::string("History");
  return Fail("no recognised browser history table found");
}

Result<std::string> BrowserImportURLQuery(std::string_view table, std::int64_t min_visits,
                                          std::optional<std::int64_t> start) {
  const BrowserHistorySource* source = FindBrowserHistorySource(BrowserLower(table));
  std::string from;
  if (source != nullptr && !source->from.empty()) {
    from = source->from;
  } else {
    from = "\"";
    for (char c : table) {
      if (c == '"') from.push_back('"');
      from.push_back(c);
    }
    from.push_back('"');
  }
  std::string q =
      fmt::format("SELECT DISTINCT url FROM {} WHERE (url LIKE 'http://%' OR url LIKE 'https://%')", from);
  if (min_visits >= 2) q += fmt::format(" AND visit_count >= {}", min_visits);
  if (!start) return q;
  if (source == nullptr) {
    return Fail(fmt::format("start date filtering is not supported for browser history table \"{}\"", table));
  }
  const std::int64_t threshold = (*start + source->epoch_offset_seconds) * source->units_per_second;
  q += fmt::format(" AND {} >= {}", source->column, threshold);
  return q;
}

Result<BrowserURLCount> CountBrowserImportURLs(sql::Database& db, const std::string& query, const BrowserSkip& skip) {
  BrowserURLCount c;
  Status st = db.Query(query, {}, [&](const sql::Row& row) -> Status {
    if (SkipURL(skip, row.Text(0))) {
      ++c.skipped;
    } else {
      ++c.urls;
    }
    return Ok();
  });
  if (!st) return Fail(std::move(st).error());
  return c;
}

void PrepareBrowserImports(const std::vector<DBToImport>& dbs, std::int64_t min_visits,
                           std::optional<std::int64_t> start, const BrowserSkip& skip,
                           std::vector<BrowserHistoryPrompt>& prompts, std::vector<BrowserPreparationIssue>& issues) {
  for (const DBToImport& d : dbs) {
    auto q = BrowserImportURLQuery(d.table, min_visits, start);
    if (!q) {
      issues.push_back({d.database_file, {}, Error::Wrap("create browser history query", std::move(q).error())});
      continue;
    }
    if (Status st = BrowserFileReadable(d.database_file); !st) {
      issues.push_back({d.database_file, *q, Error::Wrap("open database", std::move(st).error())});
      continue;
    }
    auto opened = BrowserDatabase::Open(d.database_file);
    if (!opened) {
      issues.push_back({d.database_file, *q, Error::Wrap("open database", std::move(opened).error())});
      continue;
    }
    auto count = CountBrowserImportURLs((*opened)->db(), *q, skip);
    if (!count) {
      issues.push_back({d.database_file, *q, Error::Wrap("execute counting query", std::move(count).error())});
      continue;
    }
    if (count->urls == 0) {
      issues.push_back({d.database_file, *q, kErrNoBrowserURLs});
      continue;
    }
    prompts.push_back({d.database_file, count->urls, count->skipped, std::move(*opened), *q});
  }
}

Result<std::vector<DBToImport>> ResolveHistoryImports(std::string_view browser, const std::string& db) {
  const std::string name = BrowserLower(BrowserTrim(browser));
  if (!name.empty() && BrowserTableName(name).empty()) return Fail(fmt::format("unknown --browser {}", name));
  if (!db.empty()) {
    std::string table = BrowserTableName(name);
    if (table.empty()) {
      VESKO_ASSIGN_OR_RETURN(table, DetectHistoryTable(db));
    }
    return std::vector<DBToImport>{{table, db}};
  }
  std::vector<DBToImport> out;
  for (const BrowserDB& b : GetBrowserDBPaths()) {
    if (!name.empty() && !BrowserLower(b.name).starts_with(name)) continue;
    for (const std::string& p : b.paths) out.push_back({b.table, p});
  }
  if (out.empty()) {
    if (!name.empty()) return Fail(fmt::format("no history database found for browser {}", name));
    return Fail("no browser databases found");
  }
  return out;
}

std::vector<std::size_t> ExcludeChoices(const std::vector<std::string>& names, std::string_view answer,
                                        bool single_blank) {
  std::vector<std::string> pieces;
  if (single_blank) {
    // Line ends at either side are not part of the answer.
    while (!answer.empty() && (answer.front() == '\n' || answer.front() == '\r')) answer.remove_prefix(1);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.remove_suffix(1);
    if (!answer.empty()) {
      for (std::size_t at = 0;;) {
        const std::size_t sp = answer.find(' ', at);
        pieces.emplace_back(answer.substr(at, sp - at));
        if (sp == std::string_view::npos) break;
        at = sp + 1;
      }
    }
  } else {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    for (std::size_t at = answer.find_first_not_of(kSpace); at != std::string_view::npos;) {
      const std::size_t end = answer.find_first_of(kSpace, at);
      pieces.emplace_back(answer.substr(at, end - at));
      at = end == std::string_view::npos ? end : answer.find_first_not_of(kSpace, end);
    }
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string number = std::to_string(i);
    const bool out = std::any_of(pieces.begin(), pieces.end(),
                                 [&](const std::string& p) { return p == number || p == names[i]; });
    if (!out) kept.push_back(i);
  }
  return kept;
}

// --- bookmarks ---

std::vector<std::string> UniqueBookmarkURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& u : urls) {
    if (!u.starts_with("http://") && !u.starts_with("https://")) continue;
    if (seen.insert(u).second) out.push_back(u);
  }
  return out;
}

Result<std::vector<BookmarkStore>> ResolveBookmarkStores(std::string_view browser, const std::string& db) {
  const std::string name = BrowserLower(BrowserTrim(browser));
  if (!db.empty()) {
    const int source = BookmarkSourceAccepting(db);
    if (source < 0) return Fail(fmt::format("unsupported bookmark --db {}", db));
    if (!name.empty() && !BookmarkSourceHasName(source, name)) {
      return Fail(fmt::format("--browser {} does not match --db {}", name, db));
    }
    return std::vector<BookmarkStore>{
        {name.empty() ? std::string(BookmarkSourceNames(source).front()) : name, db, source}};
  }
  if (!name.empty()) {
    bool known = false;
    for (int s = 0; s < 3; ++s) known = known || BookmarkSourceHasName(s, name);
    if (!known) return Fail(fmt::format("unknown --browser {}", name));
  }
  std::vector<BrowserDB> browsers;
  for (BrowserDB& b : GetBrowserDBPaths()) {
    if (name.empty() || BrowserLower(b.name).starts_with(name)) browsers.push_back(std::move(b));
  }
  std::vector<BookmarkStore> out;
  for (int s = 0; s < 3; ++s) {
    if (!name.empty() && !BookmarkSourceHasName(s, name)) continue;
    for (BookmarkStore& st : DetectBookmarkStores(s, browsers)) out.push_back(std::move(st));
  }
  if (out.empty()) {
    if (!name.empty()) return Fail(fmt::format("no bookmark store found for browser {}", name));
    return Fail("no bookmark stores found");
  }
  return out;
}

Result<std::vector<std::string>> ListBookmarkURLs(const BookmarkStore& store) {
  std::vector<std::string> urls;
  if (store.source == 0) {
    auto opened = BrowserDatabase::Open(store.path);
    if (!opened) return FailWrap("open firefox places", std::move(opened).error());
    Status st = (*opened)->db().Query(
        "SELECT DISTINCT p.url FROM moz_bookmarks b JOIN moz_places p ON p.id = b.fk WHERE b.type = 1 AND "
        "(p.url LIKE 'http://%' OR p.url LIKE 'https://%')",
        {}, [&](const sql::Row& row) -> Status {
          urls.emplace_back(row.Text(0));
          return Ok();
        });
    if (!st) return FailWrap("query firefox bookmarks", std::move(st).error());
  } else if (store.source == 1) {
    VESKO_ASSIGN_OR_RETURN(const nlohmann::json j, ReadBookmarkJSON(store.path, "chromium"));
    if (auto roots = j.find("roots"); roots != j.end() && roots->is_object()) {
      for (const auto& [name, node] : roots->items()) CollectChromiumURLs(node, urls);
    }
  } else {
    VESKO_ASSIGN_OR_RETURN(const nlohmann::json j, ReadBookmarkJSON(store.path, "ladybird"));
    if (auto items = j.find("items"); items != j.end()) CollectLadybirdURLs(*items, urls);
  }
  return UniqueBookmarkURLs(urls);
}

// --- the crawl job ---

const BrowserImportKind& HistoryImportKind() {
  static const BrowserImportKind k{"history", "browser-history-import-",
                                   {"browser-history-import-", "browser-import-"}, "browser"};
  return k;
}

const BrowserImportKind& BookmarksImportKind() {
  static const BrowserImportKind k{"bookmarks", "browser-bookmark-import-", {"browser-bookmark-import-"},
                                   "bookmarks"};
  return k;
}

std::vector<model::CrawlJob> BrowserImportJobs(const std::vector<model::CrawlJob>& jobs,
                                               const std::vector<std::string_view>& prefixes) {
  std::vector<model::CrawlJob> out;
  for (const model::CrawlJob& j : jobs) {
    const bool named = std::any_of(prefixes.begin(), prefixes.end(),
                                   [&](std::string_view p) { return j.id.starts_with(p); });
    if (named && IsBrowserImportRules(j.validator_rules, j.id, true)) out.push_back(j);
  }
  return out;
}

Result<std::string> NextBrowserImportJobID(std::string_view base) {
  std::string id(base);
  for (int n = 2;; ++n) {
    auto job = model::GetCrawlJob(id);
    if (!job) return FailWrap("load crawl job", std::move(job).error());
    if (!job->has_value()) return id;
    id = fmt::format("{}-{}", base, n);
  }
}

Result<BrowserImportJob> BeginBrowserImportJob(const cli::Command& cmd, const BrowserImportKind& kind,
                                               std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string base = std::string(kind.prefix) + TodayLocal();
  auto all = model::ListCrawlJobs();
  if (!all) return FailWrap("list crawl jobs", std::move(all).error());
  const std::vector<model::CrawlJob> offered = BrowserImportJobs(*all, kind.prefixes);
  std::string id;
  bool existing = false;
  if (!offered.empty()) {
    id = PromptBrowserImportJob(offered, base, in, out, err);
    existing = !id.empty();
  }
  if (id.empty()) {
    VESKO_ASSIGN_OR_RETURN(id, NextBrowserImportJobID(base));
  }
  BrowserImportJob job;
  job.id = id;
  job.label_override = NewDocumentLabelOverride(cmd);
  job.default_label = std::string(kind.default_label);
  job.label = job.label_override.set ? job.label_override.value : job.default_label;
  if (existing) VESKO_RETURN_IF_ERROR(EnsureBrowserImportJob(job, ""));
  return job;
}

Status EnqueueBrowserImportURLs(BrowserImportJob& job, const std::vector<std::string>& urls) {
  if (urls.empty()) return Ok();
  VESKO_RETURN_IF_ERROR(EnsureBrowserImportJob(job, urls.front()));
  // The model inserts 500 rows a statement.
  return model::BulkInsertCrawlURLs(job.id, urls, 0);
}

Status FinishBrowserImportJob(const cli::Command& cmd, BrowserImportJob& job) {
  if (!job.created) return Fail(kErrNoBrowserURLs);
  auto row = model::GetCrawlJob(job.id);
  if (!row) {
    logging::Error().Err(row.error()).Msg("Failed to load browser import crawl job");
    return FailWrap("load browser import crawl job", std::move(row).error());
  }
  if (!row->has_value()) {
    logging::Error().Str("job_id", job.id).Msg("Browser import crawl job not found");
    return Fail(fmt::format("browser import crawl job {} not found", job.id));
  }
  auto waiting = CrawlJobHasURLsToCrawl((*row)->id, (*row)->status);
  if (!waiting) {
    logging::Error().Err(waiting.error()).Msg("Failed to load browser import crawl job queue");
    return FailWrap("load browser import crawl job queue", std::move(waiting).error());
  }
  if (!*waiting) {
    cmd.Out() << "No URLs to crawl for job: " << job.id << "\n";
    return Ok();
  }
  cmd.Out() << kHeadingStyle.RenderFor("IMPORTING", STDOUT_FILENO) << "\n"
            << "Starting crawl job: " << job.id << "\n";
  cmd.Out().flush();
  ProcessConfig().crawler.user_agent = UserAgent();
  const std::vector<client::Option> client_options = DocumentSubmissionClientOptions(cmd);
  crawler::ValidatorRules rules;
  rules.NoDepth = true;
  Status st = RunPersistentIndexJob(cmd, CancelToken(), job.id, job.start_url, rules, job.label, nullptr, false,
                                    client_options);
  if (st) return Ok();
  if (cli::IsPartialFailure(st.error())) return st;
  logging::Error().Err(st.error()).Msg("Browser import crawl failed");
  return FailWrap("browser import crawl failed", std::move(st).error());
}

cli::Hook BrowserImportPreRun() {
  return [](cli::Command&, cli::Args) -> Status {
    InitDB(false);
    InitExtractor();
    return Ok();
  };
}

cli::Hook RunImportBrowser() { return ImportBrowserHandler; }
cli::Hook RunImportBrowserHistory() { return ImportBrowserHistoryHandler; }
cli::Hook RunImportBrowserBookmarks() { return ImportBookmarksHandler; }

}  // namespace vesko::cmd
