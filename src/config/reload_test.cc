/*
 * Exercises change detection, reload and redaction: configuration files are written into an
 * isolated directory, loaded through Load, then edited on disk before the record is asked again.
 * ReloadTest holds the environment and the paths its tests share, and the steps within a test
 * build on each other, since an edit is judged against a record loaded earlier. RedactedTest needs
 * no files; it fills a default record in memory and looks values up in the resulting tree with At.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "config/test_env.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::IsolatedEnv;

class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() {
    data_ = env_.root() / "data";
    main_ = env_.Write("config.yml", "# main\napp:\n  directory: " + data_.string() + "\n  title: One\n");
  }
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a Config.
  Config Loaded() {
    Config c;
    auto st = Load(main_.string(), {}, c);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return c;
  }
  IsolatedEnv env_;
  fs::path data_;
  fs::path main_;
};

TEST_F(ReloadTest, ChangeDetection) {
  Config c = Loaded();
  EXPECT_TRUE(c.SourcesUnchanged({}));
  auto nothing = c.PendingConfiguration({});
  ASSERT_TRUE(nothing.has_value()) << nothing.error().text();
  EXPECT_FALSE(nothing->has_value());
  // The file is unchanged; the override alone makes the composition differ.
  EXPECT_FALSE(c.SourcesUnchanged({Override{"app.title", Value("Two"), ValueSource::Of("flag", "--title")}}));
  EXPECT_FALSE(Config{}.SourcesUnchanged({}));

  // A comment changes the file's digest.
  ASSERT_TRUE(WriteFileAtomic(main_, "# edited\napp:\n  directory: " + data_.string() + "\n  title: One\n"));
  EXPECT_FALSE(c.SourcesUnchanged({}));
  auto pending = c.PendingConfiguration({});
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  ASSERT_TRUE(pending->has_value());
  // The title is the same, yet a record is offered: the comparison goes by digest and not by
  // settings.
  EXPECT_EQ((*pending)->app.title, "One");

  // A rejected level gives an error in the outer result, not an empty optional, which would mean
  // that nothing changed.
  ASSERT_TRUE(WriteFileAtomic(main_, "app:\n  directory: " + data_.string() + "\n  log_level: loud\n"));
  EXPECT_FALSE(c.PendingConfiguration({}).has_value());
}

// A record that started without a file, found by searching, searches again:
// a file created since is the one a reload applies.
TEST_F(ReloadTest, SearchedFileIsSearchedAgain) {
  env_.Set("VESKO_DATA_DIR", data_.string());
  Config c;
  ASSERT_TRUE(Load("", {}, c).has_value());
  // Load was given no path, so the search is set by hand; from here on SourcePath looks the name
  // up.
  c.search_source = "config.yml";
  EXPECT_TRUE(c.SourcesUnchanged({}));
  auto none = c.SourcePath();
  ASSERT_TRUE(none.has_value());
  // A search without a hit is an empty path and not an error.
  EXPECT_EQ(*none, "");

  const fs::path created = env_.Write("home/.config/vesko/config.yml", "app:\n  title: Found\n");
  EXPECT_FALSE(c.SourcesUnchanged({}));
  auto fresh = c.Reload({});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  EXPECT_EQ(fresh->fname, created.string());
  EXPECT_EQ(fresh->search_source, "config.yml");
  EXPECT_EQ(fresh->app.title, "Found");
  EXPECT_FALSE(c.SameSources(*fresh));
  EXPECT_TRUE(fresh->SourcesUnchanged({}));

  // The working directory's file comes first, as for the command line.
  const fs::path here = env_.Write("work/config.yml", "app:\n  title: Here\n");
  // Starts from the record loaded from the home directory, so this passes only if the search is
  // repeated and the old path is not reused.
  auto again = fresh->Reload({});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->fname, here.string());
  EXPECT_EQ(again->app.title, "Here");

  // A record whose file was named keeps it.
  Config named = Loaded();
  // Its search_source is empty, so SourcePath returns fname although a search would now find
  // another file.
  auto same = named.Reload({});
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->fname, main_.string());
  EXPECT_TRUE(named.SameSources(*same));
}

TEST_F(ReloadTest, ReloadKeepsSecretKeyAndOldRules) {
  Config c = Loaded();
  // Guards the comparison below, which two empty keys would also pass.
  ASSERT_FALSE(c.SecretKey().empty());
  const fs::path other = env_.root() / "other";
  ASSERT_TRUE(WriteFileAtomic(main_, "app:\n  directory: " + other.string() + "\n  title: Two\n"));
  auto fresh = c.Reload({});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  EXPECT_EQ(fresh->app.title, "Two");
  EXPECT_EQ(fresh->app.directory, other.string());
  EXPECT_EQ(fresh->SecretKey(), c.SecretKey());
  EXPECT_TRUE(fresh->rules.has_value());
  // The new data directory is named but not created; Reload reads rules.json from the old one.
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(c.app.title, "One");

  ASSERT_TRUE(WriteFileAtomic(data_ / "rules.json", "{not json"));
  auto bad = c.Reload({});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), HasSubstr("invalid rules.json; active configuration retained"));
  // Reload reports a missing file, where LoadRules would write a new one.
  fs::remove(data_ / "rules.json");
  auto missing = c.Reload({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), HasSubstr("cannot read rules.json; active configuration retained"));
}

// A wrong path throws from at and fails the test. The result refers into root, which must outlive
// it.
const Value& At(const Value& root, std::initializer_list<const char*> path) {
  const Value* cur = &root;
  for (const char* p : path) cur = &cur->as_map().at(p);
  return *cur;
}

TEST(RedactedTest, HidesCredentials) {
  Config c = CreateDefaultConfig();
  c.server.database = "db.sqlite3";
  c.crawler.proxy = "http://proxy.local:3128";
  c.crawler.headers = {{"x-api", "k"}};
  c.crawler.cookies = {CrawlerCookie{"sid", "v", "example.com", "/"}};
  c.crawler.backend_options = {{"socket", Value("ws://127.0.0.1:9222/session")}};
  c.semantic_search.headers = {{"authorization", "Bearer x"}};
  c.semantic_search.api_key = "sk";
  c.sensitive_content_patterns = {{"mine", "secret-[0-9]+"}};
  c.server.oauth["oidc"].token_url = "https://user:pw@id.example/token?b=1&a=2#frag";
  auto r = c.Redacted();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const Value& v = *r;
  EXPECT_EQ(At(v, {"server", "database"}), Value("db.sqlite3"));
  EXPECT_EQ(At(v, {"crawler", "proxy"}), Value("[REDACTED]"));
  EXPECT_EQ(At(v, {"crawler", "headers", "x-api"}), Value("[REDACTED]"));
  EXPECT_EQ(At(v, {"crawler", "cookies"}).as_list()[0].as_map().at("value"), Value("[REDACTED]"));
  EXPECT_EQ(At(v, {"crawler", "cookies"}).as_list()[0].as_map().at("domain"), Value("example.com"));
  EXPECT_EQ(At(v, {"crawler", "backend_options", "socket"}), Value("[REDACTED]"));
  EXPECT_EQ(At(v, {"semantic_search", "headers", "authorization"}), Value("[REDACTED]"));
  EXPECT_EQ(At(v, {"semantic_search", "api_key"}), Value("[REDACTED]"));
  EXPECT_EQ(At(v, {"app", "access_token"}), Value(""));
  EXPECT_EQ(At(v, {"indexer", "pdf_parser", "args"}), Value("[REDACTED]"));
  EXPECT_EQ(At(v, {"sensitive_content_patterns", "mine"}), Value("secret-[0-9]+"));
  // The host and path survive. The parameters come back sorted, a before b, and the brackets of
  // the marker are percent-encoded as %5B and %5D.
  EXPECT_EQ(At(v, {"server", "oauth", "oidc", "token_url"}),
            Value("https://%5BREDACTED%5D@id.example/token?a=%5BREDACTED%5D&b=%5BREDACTED%5D#%5BREDACTED%5D"));

  c.server.database = "host=db user=vesko password=x";
  c.app.access_token = "t";
  auto r2 = c.Redacted();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(At(*r2, {"server", "database"}), Value("[REDACTED]"));
  EXPECT_EQ(At(*r2, {"app", "access_token"}), Value("[REDACTED]"));
  // Terminal-only members do not reach the tree, because FileRecord skips them.
  EXPECT_FALSE(r2->as_map().contains("tui"));
}

}  // namespace
}  // namespace vesko::config
