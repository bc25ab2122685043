// Opening local resources and the shared flags, in process.
#include "cmd/resources.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "cmd/commands.h"
#include "logging/manager.h"
#include "korvi/index.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/model/db.h"
#include "server/runtime/runtime.h"

namespace vesko::cmd {
namespace {

namespace cli = ::vesko::platform::cli;
namespace indexer = ::vesko::server::indexer;  // only this file names it

// Runs the reconciliation against real indexes and a real database in a temporary directory.
// Logging goes to a JSON file there, so a test can read back which warnings were logged. Two
// configurations are kept apart: `open_cfg_` opens the indexes, while `cfg_` is what their stored
// metadata is compared with.
class IndexMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is set before `open_cfg_` is copied and before the database settings are
    // derived, so the indexes, the database and the log all land in the same temporary directory.
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = dir_.path().string();
    // The indexes themselves are opened without detection (one index);
    // the configuration compared against is set per test.
    open_cfg_ = cfg_;
    open_cfg_.indexer.detect_languages = false;
    // The log manager is process-wide, so this redirects the warnings of the code under test as
    // well.
    auto change = logging::DefaultManager().Prepare({"info", "json", (dir_ / "log.json").string()});
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->Apply());
    auto st = server::model::Init(server::runtime::DatabaseSettings(cfg_));
    ASSERT_TRUE(st) << st.error().text();
  }
  // Runs before the fixture's members are destroyed, so the log file and the process-wide database
  // are let go while `dir_` still exists.
  void TearDown() override {
    (void)logging::DefaultManager().Close();
    server::model::ResetDB();
  }

  // A failed open is recorded as a non-fatal failure and yields null, because ASSERT macros cannot
  // return from a function with a result. Callers must therefore check the pointer before using
  // it.
  std::unique_ptr<indexer::Indexer> OpenIndexer() {
    auto idx = indexer::Indexer::New(open_cfg_);
    EXPECT_TRUE(idx) << idx.error().text();
    return idx ? std::move(*idx) : nullptr;
  }

  // Leaves the indexes as earlier software wrote them: without a stored
  // version or analyzer fingerprint.
  static void StripMetadata(indexer::Indexer& idx) {
    // The two keys are removed from each index, since a version left in one of them could still be
    // found by the check below.
    for (const auto& [name, index] : idx.indexes()) {
      ASSERT_TRUE(index->DeleteInternal(indexer::kIndexVersionKey)) << name;
      ASSERT_TRUE(index->DeleteInternal(indexer::kAnalyzerFingerprintKey)) << name;
    }
    // -1 is how the indexer reports that no version is stored. A fatal failure here returns from
    // this helper only; the calling test goes on.
    ASSERT_EQ(idx.GetMetadata()->version, -1);
  }

  // Returns the messages logged at level "warn" since the last call, in log order, and empties the
  // log. The manager is closed before reading so that the file is complete, then set up again for
  // the rest of the test.
  std::vector<std::string> Warnings() {
    (void)logging::DefaultManager().Close();
    std::ifstream in(dir_ / "log.json");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      // A line without a level is passed over, and one without a message would count as an empty
      // text; neither throws. A line that is not JSON at all would make the parse throw and fail
      // the test.
      if (j.value("level", "") == "warn") out.push_back(j.value("message", ""));
    }
    auto change = logging::DefaultManager().Prepare({"info", "json", (dir_ / "log.json").string()});
    EXPECT_TRUE(change && change->Apply());
    // Without the truncation the next call would report these warnings a second time.
    std::filesystem::resize_file(dir_ / "log.json", 0);
    return out;
  }

  // Declared first and so destroyed last, after the configurations that name its path.
  vesko::testing::TempDir dir_;
  config::Config cfg_;
  config::Config open_cfg_;
};

constexpr std::string_view kVersionWarning = "There is a new indexer version. Run `vesko reindex` to update your index.";
constexpr std::string_view kAnalyzerWarningText =
    "The analyzer configuration differs from the indexed configuration. Run `vesko reindex` to update your index.";

TEST_F(IndexMetadataTest, FirstUseStoresCurrentMetadataWithoutWarnings) {
  auto idx = OpenIndexer();
  ASSERT_TRUE(idx);
  StripMetadata(*idx);
  // Detection is on here although the indexes were opened without it: what gets stored and
  // compared is the fingerprint of the configuration passed in, not the way the indexes were
  // opened.
  cfg_.indexer.detect_languages = true;
  cfg_.indexer.keep_stopwords = true;
  ASSERT_TRUE(ReconcileIndexMetadata(*idx, cfg_, false));
  auto meta = idx->GetMetadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 8);
  EXPECT_EQ(meta->analyzer_fingerprint, indexer::AnalyzerFingerprint(true, true));
  EXPECT_TRUE(Warnings().empty());
  // The second pass compares with what the first one stored, so silence here shows that the stored
  // values match the current ones.
  ASSERT_TRUE(ReconcileIndexMetadata(*idx, cfg_, false));
  EXPECT_TRUE(Warnings().empty());

  // Another analyzer setting now: warned, not stored.
  cfg_.indexer.keep_stopwords = false;
  ASSERT_TRUE(ReconcileIndexMetadata(*idx, cfg_, false));
  EXPECT_EQ(Warnings(), std::vector<std::string>{std::string(kAnalyzerWarningText)});
  EXPECT_EQ(idx->GetMetadata()->analyzer_fingerprint, indexer::AnalyzerFingerprint(true, true));
  idx->Close();
}

// With no metadata in the indexes, the version comes from the `indexer_versions` row. Version 7
// differs from the current 8, which gives the first warning. For version 7 the fingerprint is
// taken as (true, false), against (true, true) in the configuration, which gives the second.
TEST_F(IndexMetadataTest, LegacyRowWithoutFingerprint) {
  auto db = server::model::DB();
  ASSERT_TRUE(db->Exec("CREATE TABLE indexer_versions (version INTEGER, analyzer_fingerprint TEXT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO indexer_versions (version, analyzer_fingerprint) VALUES (7, '')"));
  cfg_.indexer.detect_languages = true;
  cfg_.indexer.keep_stopwords = true;
  auto idx = OpenIndexer();
  ASSERT_TRUE(idx);
  StripMetadata(*idx);

  // A read-only open warns alike but stores nothing.
  ASSERT_TRUE(ReconcileIndexMetadata(*idx, cfg_, true));
  EXPECT_EQ(Warnings(), (std::vector<std::string>{std::string(kVersionWarning), std::string(kAnalyzerWarningText)}));
  EXPECT_EQ(idx->GetMetadata()->version, -1);

  ASSERT_TRUE(ReconcileIndexMetadata(*idx, cfg_, false));
  auto meta = idx->GetMetadata();
  ASSERT_TRUE(meta);
  // The old version 7 is stored rather than the current 8. Storing 8 would silence the warning
  // although nothing had been reindexed.
  EXPECT_EQ(meta->version, 7);
  EXPECT_EQ(meta->analyzer_fingerprint, indexer::AnalyzerFingerprint(true, false));
  EXPECT_EQ(Warnings(), (std::vector<std::string>{std::string(kVersionWarning), std::string(kAnalyzerWarningText)}));
  idx->Close();
}

TEST(InitialAnalyzerFingerprint, NewAndOldIndexes) {
  EXPECT_EQ(InitialAnalyzerFingerprint(-1, true, true), indexer::AnalyzerFingerprint(true, true));
  EXPECT_EQ(InitialAnalyzerFingerprint(7, true, true), indexer::AnalyzerFingerprint(true, false));
  // Guards the two checks above: if both settings gave the same fingerprint, they would pass
  // whatever the version did.
  EXPECT_NE(indexer::AnalyzerFingerprint(true, true), indexer::AnalyzerFingerprint(true, false));
}

TEST(CookieFlag, Parses) {
  // `in` is the flag's value. A case with an `error` must fail with exactly that text, and its
  // other columns are not looked at. The second case shows the normalising: blanks around the name
  // and quotes around the value go, attribute names match in any case, and ".Example.COM" becomes
  // "example.com". An unusable domain is reported like a missing one, and the message quotes its
  // input, so one backslash appears as two.
  struct Case {
    std::string in;
    std::string name, value, domain, path, error;
  } cases[] = {
      {"session=abc123; Domain=example.com", "session", "abc123", "example.com", "/", ""},
      {" id=\"q\" ; path=/app; domain=.Example.COM; Secure; HttpOnly", "id", "q", "example.com", "/app", ""},
      {"a=b", "", "", "", "", "cookie \"a=b\": Domain attribute is required"},
      {"a=b; Domain=bad domain", "", "", "", "", "cookie \"a=b; Domain=bad domain\": Domain attribute is required"},
      {"novalue; Domain=x.org", "", "", "", "", "cookie \"novalue; Domain=x.org\": '=' not found in cookie"},
      {"", "", "", "", "", "cookie \"\": blank cookie"},
      {"b@d=1; Domain=x.org", "", "", "", "", "cookie \"b@d=1; Domain=x.org\": invalid cookie name"},
      {"a=x\\y; Domain=x.org", "", "", "", "", "cookie \"a=x\\\\y; Domain=x.org\": invalid cookie value"},
  };
  for (const auto& c : cases) {
    auto got = ParseCookieFlag(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->domain, c.domain);
    EXPECT_EQ(got->path, c.path);
  }
}

// Runs `fn` as the handler of a command with the crawler back-end, import
// and target-user flags, given `args`.
Status RunWithSharedFlags(std::vector<std::string> args, const std::function<Status(cli::Command&)>& fn) {
  // Builds a small tree with one command, `run`, whose flags come mostly from the same functions
  // that the real commands use. Parsing thus goes through the command-line code, and a handler
  // sees which flags were really given.
  cli::Command root("vesko", "test");
  root.PersistentFlags().Int("client-timeout", 0, 0, "timeout");
  cli::Command& c = root.Add("run", "run");
  AddCrawlerBackendFlags(c);
  AddCommonImportFlags(c);
  c.Flags().Bool("allow-sensitive", 0, false, "");
  c.set_run([&fn](cli::Command& cmd, cli::Args) { return fn(cmd); });
  // Usage and error texts go to these buffers instead of the test's output.
  std::ostringstream out, err;
  root.SetOutput(&out, &err);
  args.insert(args.begin(), "run");
  // Carries either a parse error or the status `fn` returned, so tests can check a handler's error
  // by its text.
  return cli::Execute(root, cli::Args(args));
}

TEST(CrawlerBackendFlags, ReplaceMergeAndClear) {
  config::CrawlerConfig crawler;
  // Each field starts with an old value, so that replacing, merging and appending can be told
  // apart afterwards.
  crawler.backend_options = {{"exec_path", config::Value("/usr/bin/x")}};
  crawler.headers = {{"Accept-Language", "en"}};
  crawler.proxy = "http://proxy:3128";
  crawler.cookies.push_back({"old", "1", "a.org", "/"});
  ASSERT_TRUE(RunWithSharedFlags({"--backend", "chromedp", "--backend-option", "headless=false", "--header",
                                  "X-Extra=1", "--proxy", "", "--cookie", "s=2; Domain=b.org"},
                                 [&](cli::Command& cmd) { return ApplyCrawlerBackendFlagsTo(cmd, crawler); }));
  EXPECT_EQ(crawler.backend, "chromedp");
  // The old `exec_path` is gone: options given on the command line replace the whole map. The
  // value stays the text "false" and is not turned into a boolean.
  EXPECT_EQ(crawler.backend_options, (config::Value::Map{{"headless", config::Value("false")}}));
  // Headers are merged instead, so the configured Accept-Language survives.
  EXPECT_EQ(crawler.headers, (config::StringMap{{"Accept-Language", "en"}, {"X-Extra", "1"}}));
  EXPECT_EQ(crawler.proxy, "");
  // Cookies are appended, so the old one keeps index 0. The size is asserted first because index 1
  // is read next.
  ASSERT_EQ(crawler.cookies.size(), 2u);
  EXPECT_EQ(crawler.cookies[1].name, "s");
  EXPECT_EQ(crawler.cookies[1].path, "/");

  // Without the flags nothing changes.
  config::CrawlerConfig kept = crawler;
  ASSERT_TRUE(RunWithSharedFlags({}, [&](cli::Command& cmd) { return ApplyCrawlerBackendFlagsTo(cmd, kept); }));
  EXPECT_EQ(kept.proxy, "");
  EXPECT_EQ(kept.backend_options.size(), 1u);
  EXPECT_EQ(kept.cookies.size(), 2u);

  Status bad = RunWithSharedFlags({"--cookie", "a=b"}, [&](cli::Command& cmd) {
    return ApplyCrawlerBackendFlagsTo(cmd, crawler);
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "cookie \"a=b\": Domain attribute is required");
}

TEST(TargetUserFlags, Choices) {
  // `want` keeps "no user chosen" (nullopt) apart from user 0. "--user-id 0" on a server that is
  // not public gives 0 and not nullopt, so the flag counts by being given, not by its value.
  // "--user-id 7" also wins over a public server.
  struct Case {
    std::vector<std::string> args;
    bool app_public;
    std::optional<std::uint64_t> want;
    std::string error;
  } cases[] = {
      {{}, false, std::nullopt, ""},
      {{}, true, 0, ""},
      {{"--global"}, false, 0, ""},
      {{"--user-id", "0"}, false, 0, ""},
      {{"--user-id", "7"}, true, 7, ""},
      {{"--global", "--user-id", "7"}, false, std::nullopt, "--global and --user-id are mutually exclusive"},
  };
  for (const auto& c : cases) {
    Status st = RunWithSharedFlags(c.args, [&](cli::Command& cmd) -> Status {
      auto got = TargetUserID(cmd, cmd.FlagBool("global"), c.app_public);
      if (!got) return Fail(got.error());
      EXPECT_EQ(*got, c.want);
      return Ok();
    });
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// The options are opaque functions, so only their number can be checked: one for the flag given,
// none without flags.
TEST(SubmissionFlags, Options) {
  ASSERT_TRUE(RunWithSharedFlags({"--allow-sensitive"}, [](cli::Command& cmd) -> Status {
    EXPECT_EQ(DocumentSubmissionClientOptions(cmd).size(), 1u);
    return Ok();
  }));
  ASSERT_TRUE(RunWithSharedFlags({}, [](cli::Command& cmd) -> Status {
    EXPECT_TRUE(DocumentSubmissionClientOptions(cmd).empty());
    return Ok();
  }));
}

TEST(DateRangeFlags, Parses) {
  // Both bounds are inclusive seconds in UTC. For 2024-01-01 the start is 1704067200 and the end
  // is 1704067200 + 86400 - 1 = 1704153599, one second before the next case's start, 1704153600.
  struct Case {
    std::vector<std::string> args;
    std::int64_t start, end;
    std::string error;
  } cases[] = {
      {{}, 0, 0, ""},
      {{"--start-date", "", "--end-date", ""}, 0, 0, ""},
      {{"--end-date", "2024-12-31"}, 0, 1735689599, ""},
      {{"--start-date", "2024-01-01", "--end-date", "2024-01-01"}, 1704067200, 1704153599, ""},
      {{"--start-date", "2024-02-30"}, 0, 0, "invalid --start-date: parsing time \"2024-02-30\": day out of range"},
      {{"--start-date", "2024-13-01"}, 0, 0, "invalid --start-date: parsing time \"2024-13-01\": month out of range"},
      {{"--start-date", "2024-01-02", "--end-date", "24-1-2"}, 1704153600, 0,
       "invalid --end-date: parsing time \"24-1-2\" as \"YYYY-MM-DD\": cannot parse"},
  };
  for (const auto& c : cases) {
    DateRange got;
    // Kept outside the handler, which itself returns Ok, so a failure of the run means the flags
    // did not parse and is not mistaken for a date error.
    Status result = Ok();
    ASSERT_TRUE(RunWithSharedFlags(c.args, [&](cli::Command& cmd) -> Status {
      result = ParseDateRangeFlags(cmd, got);
      return Ok();
    }));
    // Checked for failing cases too: in the last one the start day stays set although the end date
    // is refused.
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.end, c.end);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesko::cmd
