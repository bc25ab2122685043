/*
 * Checks the web-managed settings file from strict reading, through layering under the main
 * configuration file and encoding, to staged replacement with rollback. Inspect returns a load
 * error for the refusal tests to compare, while Loaded supplies a base record for drafts. The
 * write tests keep one order: load a base, compose a draft, stage it, commit, close. The draft has
 * to outlive the write, which holds a plain pointer to it and whose successful commit brings the
 * draft's record in line with the new file. Failures are simulated by swapping the sync or the
 * move between staging and Commit.
 */
#include "config/managed.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/file.h"
#include "config/composition.h"
#include "config/test_env.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IsolatedEnv;

// A data directory under an isolated environment, with helpers to load.
class ManagedTest : public ::testing::Test {
 protected:
  // The variable must be set before the first load so that the loader and WebFile() agree on the
  // directory. No config.web.yml is created here, so a test that writes nothing starts with the
  // file absent.
  ManagedTest() {
    data_ = env_.root() / "data";
    fs::create_directories(data_);
    env_.Set("VESKO_DATA_DIR", data_.string());
  }
  fs::path WebFile() const { return data_ / "config.web.yml"; }
  // ASSERT_TRUE returns only from this helper: after a failed write the calling test is marked
  // failed but still runs on.
  void WriteWeb(std::string_view text) const { ASSERT_TRUE(WriteFileAtomic(WebFile(), text)); }
  // The flag is true just when the caller names a path. An error passes through to the caller,
  // which lets the refusal tests compare its text.
  Result<Config> Inspect(const std::string& config_path = "") {
    VESKO_ASSIGN_OR_RETURN(Inspection in, LoadForInspection(config_path, !config_path.empty(), {}));
    return std::move(in.config);
  }
  // A function that returns a value cannot use ASSERT_, so a failed load is recorded and the
  // record is returned as Load left it.
  Config Loaded() {
    Config c;
    auto st = Load("", {}, c);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return c;
  }

  IsolatedEnv env_;
  fs::path data_;
};

TEST_F(ManagedTest, StrictReaderRefusals) {
  struct Case {
    const char* text;
    // What follows the file's path in the error. It ends in a space when the document root itself
    // is refused, because the root has no dotted path to print.
    const char* message;
  };
  // The reported path tells which node was refused: a repeated title is reported at its mapping,
  // app, but a null title at app.title. In the anchor row the path is app.subtitle, so it is the
  // alias that fails, not the anchor. Quoted "30" stays a string and is not converted, and twenty
  // nines do not fit in 64 bits.
  const Case cases[] = {
      {"app: [\n", "invalid YAML"},
      {"app:\n  title: a\n---\napp:\n  title: b\n", "expected a single YAML mapping"},
      {"just text\n", "unsupported setting or value at "},
      {"- 1\n- 2\n", "unsupported setting or value at "},
      {"app:\n  directory: /tmp/x\n", "app.directory is file managed"},
      {"server:\n  database: other.db\n", "server.database is file managed"},
      {"server:\n  oauth:\n    github:\n      admin_groups: [x]\n",
       "server.oauth.github.admin_groups is file managed"},
      {"server:\n  oauth:\n    GitHub:\n      client_id: x\n", "unsupported setting or value at server.oauth"},
      {"crawler:\n  bogus: 1\n", "unknown setting at crawler.bogus"},
      {"tui:\n  dark_theme: x\n", "unknown setting at tui"},
      {"App:\n  title: x\n", "unknown setting at App"},
      {"crawler:\n  timeout: \"30\"\n", "unsupported setting or value at crawler.timeout"},
      {"app:\n  title: &t x\n  subtitle: *t\n", "unsupported setting or value at app.subtitle"},
      {"app:\n  title:\n", "unsupported setting or value at app.title"},
      {"app:\n  title: ~\n", "unsupported setting or value at app.title"},
      {"crawler:\n  timeout: 99999999999999999999\n", "unsupported setting or value at crawler.timeout"},
      {"app:\n  title: a\n  title: b\n", "unsupported setting or value at app"},
  };
  // Each row overwrites the file of the row before. An accepted text ends the test, since there
  // would be no error to read.
  for (const auto& c : cases) {
    WriteWeb(c.text);
    auto r = Inspect();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), "managed configuration " + WebFile().string() + ": " + c.message) << c.text;
  }
}

TEST_F(ManagedTest, StrictReaderAccepts) {
  // A comment, a whole number for a fractional setting and free-form keys under headers and
  // backend_options must all pass, although an unknown key directly under crawler is refused.
  WriteWeb(
      "# saved by the editor\n"
      "semantic_search:\n    semantic_weight: 1\n"
      "crawler:\n    headers:\n        X-Token: abc\n    backend_options:\n        port: 9222\n");
  auto r = Inspect();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->semantic_search.semantic_weight, 1.0);
  // Header names are matched without regard to case, as in config.yml.
  EXPECT_EQ(r->crawler.headers.at("x-token"), "abc");
  EXPECT_EQ(r->Source("semantic_search.semantic_weight").kind, "web");
}

// The link leads to valid settings, so only the file's type can cause the refusal.
TEST_F(ManagedTest, SymlinkIsRefused) {
  const fs::path real = env_.Write("real.yml", "app:\n  title: x\n");
  fs::create_symlink(real, WebFile());
  auto r = Inspect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "managed configuration " + WebFile().string() + " must be a regular file");
}

// An absent file and an empty one both select nothing but must differ in digest: the default
// digest means no file, while an empty file has the SHA-256 of zero bytes.
TEST_F(ManagedTest, Digests) {
  auto absent = Inspect();
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  EXPECT_EQ(absent->composition->managed_digest, Digest{});
  EXPECT_TRUE(absent->composition->managed.empty());

  WriteWeb("");
  auto empty = Inspect();
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  Digest expected{};
  SHA256(reinterpret_cast<const unsigned char*>(""), 0, expected.data());
  EXPECT_EQ(empty->composition->managed_digest, expected);
  EXPECT_TRUE(empty->composition->managed.empty());
}

TEST_F(ManagedTest, WebLayerSitsBelowTheConfigurationFile) {
  const fs::path main = env_.Write("config.yml", "crawler:\n  timeout: 10\n");
  WriteWeb(
      "crawler:\n  timeout: 30\napp:\n  title: From the web\n"
      "sensitive_content_patterns:\n  mine: secret-[0-9]+\n");
  auto r = Inspect(main.string());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->crawler.timeout, 10);
  const ValueSource timeout = r->Source("crawler.timeout");
  EXPECT_EQ(timeout.kind, "file");
  // The web file asks for 30 and config.yml for 10, so 10 wins. The losing selection is still
  // reported, and the setting is locked because saving another web value would not change the
  // result.
  EXPECT_TRUE(timeout.web_selected);
  EXPECT_TRUE(timeout.locked);
  EXPECT_THAT(timeout.reason, HasSubstr("overrides stored web selection"));
  EXPECT_EQ(r->app.title, "From the web");
  const ValueSource title = r->Source("app.title");
  EXPECT_EQ(title.kind, "web");
  EXPECT_EQ(title.name, WebFile().string());
  EXPECT_FALSE(title.locked);
  ASSERT_EQ(r->sensitive_content_patterns.size(), 1u);
  EXPECT_EQ(r->sensitive_content_patterns.at("mine"), "secret-[0-9]+");
  // The overridden timeout still counts, and the whole pattern map is one selection: timeout,
  // title and patterns make three.
  EXPECT_EQ(r->composition->managed.size(), 3u);
}

// Both drafts yield the weight 1.0, yet they compare unequal because the selections keep the kind
// they were given, integer or floating.
TEST_F(ManagedTest, SelectionsCompareByKindAndValue) {
  Config base = Loaded();
  auto one = composeDraft(base, {{"semantic_search.semantic_weight", Value(1)}});
  auto one_again = composeDraft(base, {{"semantic_search.semantic_weight", Value(1)}});
  auto one_float = composeDraft(base, {{"semantic_search.semantic_weight", Value(1.0)}});
  ASSERT_TRUE(one.has_value()) << one.error().text();
  ASSERT_TRUE(one_again.has_value());
  ASSERT_TRUE(one_float.has_value());
  EXPECT_TRUE(ManagedSelectionsEqual(*one, *one_again));
  EXPECT_FALSE(ManagedSelectionsEqual(*one, *one_float));
  // A default Config was never loaded, so it equals no record.
  EXPECT_FALSE(ManagedSelectionsEqual(*one, Config{}));
  EXPECT_EQ(one->semantic_search.semantic_weight, 1.0);
  EXPECT_EQ(one->Source("semantic_search.semantic_weight").kind, "web");
  EXPECT_EQ(one->secret_key, base.secret_key);
}

// Dotted paths become nested mappings, so crawler.headers and crawler.timeout share one crawler
// block. Kinds must survive the round trip: "123" is quoted to stay a string, and 1.0 keeps its
// fraction so as not to return as the integer 1.
TEST_F(ManagedTest, EncodeIsBlockStyleSorted) {
  EXPECT_EQ(EncodeManagedSelections({}), "{}\n");
  const ManagedSelections s = {
      {"crawler.timeout", Value(30)},
      {"app.title", Value("123")},
      {"crawler.headers", Value(Value::Map{{"x-b", Value("2")}, {"x-a", Value("1")}})},
      {"indexer.languages", Value(Value::List{Value("en"), Value("de")})},
      {"semantic_search.semantic_weight", Value(1.0)},
  };
  const std::string text = EncodeManagedSelections(s);
  EXPECT_EQ(text,
            "app:\n    title: \"123\"\n"
            "crawler:\n    headers:\n        x-a: \"1\"\n        x-b: \"2\"\n    timeout: 30\n"
            "indexer:\n    languages:\n        - \"en\"\n        - \"de\"\n"
            "semantic_search:\n    semantic_weight: 1.0\n");
  auto back = decodeManagedSelections(text, "config.web.yml");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST_F(ManagedTest, StageAndCommitWithoutPreviousFile) {
  Config base = Loaded();
  auto candidate = composeDraft(base, {{"app.title", Value("Mine")}});
  ASSERT_TRUE(candidate.has_value()) << candidate.error().text();
  auto w = StageManaged(*candidate);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_TRUE(fs::exists((*w)->staged_path()));
  // With no file to replace there is nothing to restore, hence no recovery copy. The target also
  // stays absent until Commit.
  EXPECT_TRUE((*w)->recovery_path().empty());
  EXPECT_FALSE(fs::exists(WebFile()));
  ASSERT_TRUE((*w)->Commit());
  ASSERT_TRUE((*w)->Close());
  auto text = ReadFile(WebFile());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "app:\n    title: \"Mine\"\n");
  struct stat st;
  ASSERT_EQ(::stat(WebFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts leftover temporary files; config.web.yml has no leading dot and does not match.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(data_)) entries += e.path().filename().string().starts_with(".config.web");
  EXPECT_EQ(entries, 0);

  // The candidate now describes the new file: a second write stages cleanly.
  auto next = composeDraft(*candidate, {});
  ASSERT_TRUE(next.has_value());
  auto w2 = StageManaged(*next);
  ASSERT_TRUE(w2.has_value()) << w2.error().text();
  EXPECT_FALSE((*w2)->recovery_path().empty());
  ASSERT_TRUE((*w2)->Commit());
  ASSERT_TRUE((*w2)->Close());
  // Clearing every selection writes an empty mapping and does not delete the file, and the title
  // then falls back to its default.
  EXPECT_EQ(*ReadFile(WebFile()), "{}\n");
  auto reloaded = Inspect();
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text();
  EXPECT_EQ(reloaded->app.title, "Vesko");
}

TEST_F(ManagedTest, HandEditsAreDetected) {
  Config base = Loaded();
  auto candidate = composeDraft(base, {{"app.title", Value("Mine")}});
  ASSERT_TRUE(candidate.has_value());

  // Created after the load.
  WriteWeb("app:\n  title: by hand\n");
  auto refused = StageManaged(*candidate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrSourcesChanged));
  EXPECT_EQ(refused.error().text(), "configuration sources changed; reload and read settings again");
  // With the file gone the disk again matches the base, which was loaded without one, so the same
  // candidate can be staged.
  fs::remove(WebFile());

  // Edited between staging and commit.
  auto w = StageManaged(*candidate);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  const std::string staged = (*w)->staged_path();
  WriteWeb("app:\n  title: by hand\n");
  // Commit compares the file again, so an edit made after staging is kept and not overwritten.
  auto commit = (*w)->Commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_TRUE(commit.error().Is(ErrSourcesChanged));
  EXPECT_EQ(*ReadFile(WebFile()), "app:\n  title: by hand\n");
  ASSERT_TRUE((*w)->Close());
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(ManagedTest, FailedSyncRestoresPreviousBytes) {
  WriteWeb("app:\n  title: before\n");
  Config base = Loaded();
  auto candidate = composeDraft(base, {{"app.title", Value("after")}});
  ASSERT_TRUE(candidate.has_value());
  auto w = StageManaged(*candidate);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_FALSE((*w)->recovery_path().empty());
  int syncs = 0;
  (*w)->set_sync_directory([&]() -> Status {
    // Only the first sync fails, so a sync made while restoring can succeed and the caller gets
    // the plain sync error.
    if (++syncs == 1) return Fail("sync failed");
    return Ok();
  });
  auto commit = (*w)->Commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().text(), "sync failed");
  EXPECT_EQ(*ReadFile(WebFile()), "app:\n  title: before\n");
  EXPECT_EQ(candidate->composition->managed.at("app.title"), Value("after"));
  // The old file is back on disk, so the digest must still describe it; otherwise the next staging
  // would report changed sources.
  EXPECT_EQ(candidate->composition->managed_digest, base.composition->managed_digest);
  ASSERT_TRUE((*w)->Close());
}

TEST_F(ManagedTest, FailedUndoKeepsRecoveryCopy) {
  WriteWeb("app:\n  title: before\n");
  Config base = Loaded();
  auto candidate = composeDraft(base, {{"app.title", Value("after")}});
  ASSERT_TRUE(candidate.has_value());
  auto w = StageManaged(*candidate);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  const std::string recovery = (*w)->recovery_path();
  int moves = 0;
  (*w)->set_replace_file([&](const std::string& from, const std::string& to) -> Status {
    // The first move puts the staged file in place; the second is the attempt to put the previous
    // one back. Failing that one leaves the recovery copy as the remaining source of the old
    // bytes.
    if (++moves == 2) return Fail("rename " + from + " " + to + ": simulated");
    return fs::rename(from, to), Ok();
  });
  (*w)->set_sync_directory([]() -> Status { return Fail("sync failed"); });
  auto commit = (*w)->Commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_TRUE(commit.error().Is(ErrManagedRecoveryFailed));
  // The text joins the recovery error, the sync failure and the move failure, one per line, and Is
  // still finds the first.
  EXPECT_THAT(commit.error().text(),
              StartsWith("managed configuration recovery failed; inspect config.web.yml before restarting\n"
                         "sync failed\nrename "));
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE(fs::exists(recovery));
  EXPECT_EQ(*ReadFile(recovery), "app:\n  title: before\n");
}

TEST_F(ManagedTest, DiscardManagedStagingRemovesOnlyStagedFiles) {
  Config base = Loaded();
  // Only the first name is the prefix followed by nothing but digits, with at least one. The
  // others have a word, no suffix or a letter.
  for (const char* name : {".config.web-12345", ".config.web-recovery-12345", ".config.web-", ".config.web-12a"}) {
    ASSERT_TRUE(WriteFileAtomic(data_ / name, "x"));
  }
  // The name matches but it is a directory. Being empty, it would vanish if cleanup called
  // fs::remove on the name alone.
  fs::create_directory(data_ / ".config.web-7");
  ASSERT_TRUE(DiscardManagedStaging(base));
  EXPECT_FALSE(fs::exists(data_ / ".config.web-12345"));
  EXPECT_TRUE(fs::exists(data_ / ".config.web-recovery-12345"));
  EXPECT_TRUE(fs::exists(data_ / ".config.web-"));
  EXPECT_TRUE(fs::exists(data_ / ".config.web-12a"));
  EXPECT_TRUE(fs::is_directory(data_ / ".config.web-7"));
}

// Without a load there is no record of the file to compare against, so staging must return an
// error.
TEST_F(ManagedTest, StagingNeedsALoadedRecord) {
  Config c;
  auto w = StageManaged(c);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "configuration was not loaded");
}

}  // namespace
}  // namespace vesko::config
