/*
 * Exercises the choice of data directory and its first-time preparation against real files under a
 * temporary root. Each test points the environment variables for the per-user roots or the data
 * directory into its own IsolatedEnv, creates the files it needs and then resolves, loads or
 * prepares a configuration. The results are checked both in the returned record and on disk,
 * including permissions and file contents. The variables have to be set before the configuration
 * is built, because the default directory is derived from them at that point.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/test_env.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::IsolatedEnv;

// Returns the permission bits with setuid, setgid and sticky included, or 0 when the path cannot
// be examined, which matches none of the expected modes.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A record as composition leaves it, with both per-user roots set.
Config WithRoots(IsolatedEnv& env) {
  env.Set("LOCALAPPDATA", (env.root() / "local").string());
  env.Set("APPDATA", (env.root() / "roaming").string());
  return CreateDefaultConfig();
}

TEST(ResolveDataDirectoryTest, Choice) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to env.root(); a trailing "/" makes a directory
    std::string database = "db.sqlite3";
    std::string want;  // relative to env.root(); empty: expect an error
    std::string error;
  };
  // The rows follow the order of preference. An empty "marvik" directory beats a default that does
  // not exist, stored files beat both, and two directories with files are an error. In the
  // relative path row the entry "store" counts only because the database is "store/db.sqlite3"; no
  // fixed name matches it.
  const Case cases[] = {
      {"nothing exists: default", {}, "db.sqlite3", "local/vesko", ""},
      {"empty legacy directory is preferred", {"roaming/marvik/"}, "db.sqlite3", "roaming/marvik", ""},
      {"stored files win over an empty default", {"local/vesko/", "roaming/vesko/rules.json"}, "db.sqlite3",
       "roaming/vesko", ""},
      {"legacy with data", {"local/vesko/", "local/marvik/index_en.db"}, "db.sqlite3", "local/marvik", ""},
      {"relative database path counts", {"local/marvik/", "roaming/vesko/store"}, "store/db.sqlite3",
       "roaming/vesko", ""},
      {"two with data",
       {"local/vesko/db.sqlite3", "roaming/marvik/index.db"},
       "db.sqlite3",
       "",
       "multiple data directories contain stored files: \"{root}/local/vesko\" and \"{root}/roaming/marvik\"; set "
       "app.directory or VESKO_DATA_DIR explicitly"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new root per row, so directories from one case cannot become candidates in the next.
    IsolatedEnv env;
    Config c = WithRoots(env);
    c.server.database = tc.database;
    for (const auto& f : tc.files) {
      if (f.ends_with("/")) {
        fs::create_directories(env.root() / f);
      } else {
        env.Write(f, "x");
      }
    }
    auto st = c.resolveDataDirectory();
    if (tc.want.empty()) {
      ASSERT_FALSE(st.has_value());
      std::string want = tc.error;
      // Each call replaces the first placeholder still present, so two calls fill in the two
      // paths. The 6 is the length of "{root}".
      want.replace(want.find("{root}"), 6, env.root().string());
      want.replace(want.find("{root}"), 6, env.root().string());
      EXPECT_EQ(st.error().text(), want);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(c.app.directory, (env.root() / tc.want).string());
    }
  }
}

TEST(ResolveDataDirectoryTest, SameDirectoryExaminedOnce) {
  IsolatedEnv env;
  env.Set("LOCALAPPDATA", (env.root() / "both").string());
  // The extra "/." makes the two roots differ as text while they lead to the same inode. The
  // stored key would otherwise be found twice and give the error for multiple directories; the
  // first spelling is the one kept.
  env.Set("APPDATA", (env.root() / "both/.").string());
  env.Write("both/vesko/.secret_key", "k");
  Config c = CreateDefaultConfig();
  ASSERT_TRUE(c.resolveDataDirectory());
  EXPECT_EQ(c.app.directory, (env.root() / "both/vesko").string());
}

TEST(ResolveDataDirectoryTest, CandidateThatIsAFile) {
  IsolatedEnv env;
  Config c = WithRoots(env);
  // stat succeeds on a plain file, so the failure comes from opening it as a directory. It must be
  // reported rather than skipped like a missing candidate.
  env.Write("local/vesko", "not a directory");
  auto st = c.resolveDataDirectory();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("inspect data directory " + Quote((env.root() / "local/vesko").string())));
  EXPECT_THAT(st.error().text(), HasSubstr("; set app.directory explicitly"));
}

TEST(ResolveDataDirectoryTest, ConfiguredDirectoryIsKept) {
  IsolatedEnv env;
  // Setting this variable gives app.directory a source other than the default, which makes
  // resolveDataDirectory return before it looks at any candidate.
  env.Set("VESKO_DATA_DIR", (env.root() / "chosen").string());
  env.Write("local/vesko/db.sqlite3", "x");
  env.Write("roaming/vesko/db.sqlite3", "x");  // would be "multiple" if examined
  env.Set("LOCALAPPDATA", (env.root() / "local").string());
  env.Set("APPDATA", (env.root() / "roaming").string());
  auto r = LoadForInspection("", false, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->config.app.directory, (env.root() / "chosen").string());
}

TEST(InitTest, FirstUseCreatesDirectoryKeyAndRules) {
  IsolatedEnv env;
  const fs::path dir = env.root() / "data/nested";
  env.Set("VESKO_DATA_DIR", dir.string());
  ::umask(022);
  Config c;
  auto st = Load("", {}, c);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The umask of 022 removes only write permission for group and others, which 0750 does not
  // grant, so the mode arrives unchanged. The parent is checked too because every missing level
  // gets the same mode.
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(ModeOf(env.root() / "data"), 0750u);
  EXPECT_EQ(ModeOf(dir / ".secret_key"), 0600u);
  ASSERT_EQ(c.secret_key.size(), 52u);
  for (char ch : c.secret_key) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7')) << ch;
  EXPECT_EQ(*ReadFile(dir / ".secret_key"), c.secret_key);
  EXPECT_EQ(ModeOf(dir / "rules.json"), 0600u);
  // A full load leaves all sections written out, whereas PrepareDataDirectory leaves just "{}".
  EXPECT_EQ(*ReadFile(dir / "rules.json"),
            "{\n  \"allow\": [],\n  \"skip\": [],\n  \"priority\": [],\n  \"versioning\": [],\n  \"aliases\": {}\n}\n");
  EXPECT_EQ(c.server.base_url, "http://127.0.0.1:4433");
  EXPECT_TRUE(c.uses_default_base_url);

  // A second load keeps the key.
  Config again;
  // The same directory is used again, so the key must be read back from disk; a newly drawn one
  // would differ.
  ASSERT_TRUE(Load("", {}, again));
  EXPECT_EQ(again.secret_key, c.secret_key);
}

TEST(InitTest, ShortOrEmptyKeyFileIsRefused) {
  // Both lengths, 0 and 5, are below the minimum of 32. The empty file matters because it exists
  // and so must not be treated as a missing key.
  for (const std::string key : {"", "short"}) {
    IsolatedEnv env;
    const fs::path dir = env.root() / "data";
    env.Write("data/.secret_key", key);
    env.Set("VESKO_DATA_DIR", dir.string());
    Config c;
    auto st = Load("", {}, c);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), HasSubstr("secret key file"));
    EXPECT_EQ(*ReadFile(dir / ".secret_key"), key);  // never rewritten
    EXPECT_EQ(c.app.directory, dir.string());        // the composed record comes back
  }
}

TEST(InitTest, UncreatableDirectory) {
  IsolatedEnv env;
  env.Write("file", "x");
  // A file stands where the parent directory should be. mkdir on "file" reports that it exists and
  // is passed over, then mkdir on "file/data" fails.
  env.Set("VESKO_DATA_DIR", (env.root() / "file/data").string());
  Config c;
  auto st = Load("", {}, c);
  ASSERT_FALSE(st.has_value());
  // Only the fixed start and end are compared, since the middle holds the path and the system's
  // error text.
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("cannot create data directory: "));
  EXPECT_THAT(st.error().text(), ::testing::EndsWith("; set VESKO_DATA_DIR or app.directory explicitly"));
}

TEST(PrepareDataDirectoryTest, CreatesOrKeepsRules) {
  IsolatedEnv env;
  Config c = CreateDefaultConfig();
  c.app.directory = (env.root() / "d").string();
  ASSERT_TRUE(c.PrepareDataDirectory());
  EXPECT_EQ(*ReadFile(env.root() / "d/rules.json"), "{}\n");
  EXPECT_EQ(c.secret_key.size(), 52u);
  ASSERT_TRUE(c.rules.has_value());

  // This directory has rules but no key, so the key is created while the rules must stay byte for
  // byte the same.
  env.Write("e/rules.json", R"({"skip": ["ads"]})");
  Config k = CreateDefaultConfig();
  k.app.directory = (env.root() / "e").string();
  ASSERT_TRUE(k.PrepareDataDirectory());
  EXPECT_EQ(*ReadFile(env.root() / "e/rules.json"), R"({"skip": ["ads"]})");
  // Shows that the kept file was also parsed, not just left in place.
  EXPECT_TRUE(k.rules->IsSkip("https://ads.example"));
}

}  // namespace
}  // namespace vesko::config
