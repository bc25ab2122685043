/*
 * Tests the diagnostics checks for language models, extractor sections, external programs and
 * index metadata. Index runs against a fake reader whose public fields are changed between calls,
 * while Extractors and Dependencies work on registries built from real configuration objects. Two
 * pieces of process state need care: the language-model registry, which one test fills in stages,
 * and PATH, which two tests replace and set again at their end.
 */
#include "server/diagnostics/diagnostics.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "config/test_env.h"
#include "lexota/model.h"
#include "lexota/models/embedded.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"

namespace vesko::server::diagnostics {
namespace {

// The only test of this program that registers models: the registry is
// process-wide and keeps what it was given.
TEST(LanguageModels, NamesTheLanguagesWithoutModels) {
  // The first call must see an empty model registry, so nothing in the process may register models
  // before it. The later steps build on this one and cannot be reordered.
  const types::DiagnosticCheck none = LanguageModels();
  EXPECT_EQ(none.Name, "languages");
  EXPECT_EQ(none.Status, "error");
  EXPECT_EQ(none.Message,
            "Language models are missing for 30 of 30 languages (ar, nb, bg, ca, zh, da, de, el, en, es, eu, fa, fi, "
            "fr, ga, hi, hr, hu, hy, id, it, ja, ko, nl, pl, pt, ro, ru, sv, tr); documents get the language unknown");

  lexota::ModelFileSet english;
  // Only the English files are taken from the embedded set, which makes one language available and
  // leaves the other 29 missing.
  for (const auto& f : lexota::EmbeddedModelFiles()) {
    if (f.code == "en") english.AddFile(std::string(f.name), f.contents);
  }
  lexota::Register("en", std::move(english));
  const types::DiagnosticCheck some = LanguageModels();
  EXPECT_EQ(some.Status, "error");
  // The expected prefix runs from "el" straight to "es", the place where "en" stood in the first
  // message. This shows that a found language leaves both the count and the list.
  EXPECT_TRUE(some.Message.starts_with("Language models are missing for 29 of 30 languages (ar, nb, bg, ca, zh, da, "
                                       "de, el, es, "))
      << some.Message;

  lexota::RegisterEmbeddedModels();
  const types::DiagnosticCheck all = LanguageModels();
  EXPECT_EQ(all.Status, "ok");
  EXPECT_EQ(all.Message, "Language models are available for 30 languages");
}

TEST(Extractors, DefaultsGiveTheNoExecutablesCheck) {
  // The default configuration does not enable the video extractor, so Dependencies skips it and
  // falls back to its single "extractors" row.
  const config::Config cfg = config::CreateDefaultConfig();
  auto registry = Extractors(cfg);
  ASSERT_TRUE(registry) << registry.error().text();
  const auto checks = Dependencies(**registry);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "extractors");
  EXPECT_EQ(checks[0].Status, "ok");
  EXPECT_EQ(checks[0].Message, "Enabled extractors require no external executables");
}

TEST(Extractors, SectionNamesMustBeLowerCaseExtractorNames) {
  // "Ytdlp" is the registry's own spelling and is still refused, because section keys are compared
  // as written. "nosuch" fails in any case.
  for (const char* name : {"Ytdlp", "nosuch"}) {
    config::Config cfg = config::CreateDefaultConfig();
    cfg.extractors[name] = config::Extractor{};
    auto registry = Extractors(cfg);
    ASSERT_FALSE(registry) << name;
    EXPECT_EQ(registry.error().text(),
              std::string("unknown extractor \"") + name + "\"; use a lower case extractor name");
  }
  config::Config cfg = config::CreateDefaultConfig();
  // A section set in code is not a null in the configuration's sources, so even a
  // default-constructed one passes.
  cfg.extractors["reddit"] = config::Extractor{};
  EXPECT_TRUE(Extractors(cfg));
}

}  // namespace
}  // namespace vesko::server::diagnostics

namespace vesko::server::diagnostics {
namespace {

// The video extractor's own options come with the extractor; enabled
// without a program named, the check reports the missing program.
TEST(Dependencies, EnabledVideoExtractorWithoutItsProgram) {
  // With an empty directory as the whole PATH, a yt-dlp installed on the machine cannot be found
  // and change the result.
  vesko::testing::TempDir empty;
  const char* old_path = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  config::Config cfg = config::CreateDefaultConfig();
  config::Extractor e;
  e.enable = true;
  cfg.extractors["ytdlp"] = e;
  auto registry = Extractors(cfg);
  ASSERT_TRUE(registry) << registry.error().text();
  const auto checks = Dependencies(**registry);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "extractor.ytdlp");
  EXPECT_EQ(checks[0].Status, "error");
  EXPECT_EQ(checks[0].Message, "Install yt-dlp or set extractors.ytdlp.options.binary to an executable path");
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace vesko::server::diagnostics

namespace vesko::server::diagnostics {
namespace {

// Replaces the indexer behind Index, so each test picks the stored values and the failures
// directly.
class DiagnosticsFakeMetadata final : public IndexMetadataReader {
 public:
  Result<std::string> GetEmbeddingFingerprint() override {
    // An unset optional is a failed read, not an empty fingerprint; Index reports both in the same
    // way.
    if (!embedding) return Fail("no embedding fingerprint");
    return *embedding;
  }
  Result<Metadata> GetMetadata() override {
    if (!readable) return Fail("indexes disagree");
    return Metadata{version, analyzer};
  }
  // A new fake is readable and has the current version but no analyzer fingerprint, so a test that
  // expects index.analyzer to be ok must set one first.
  bool readable = true;
  std::int64_t version = indexer::IndexVersion;
  std::string analyzer;
  std::optional<std::string> embedding;
};

// Folds the rows into one string, such as "index.version=ok;index.analyzer=ok;", so a single
// comparison covers their number, order and status.
std::string DiagnosticsNames(const std::vector<types::DiagnosticCheck>& checks) {
  std::string out;
  for (const auto& c : checks) out += c.Name + "=" + c.Status + ";";
  return out;
}

TEST(Index, ChecksTheStoredMetadata) {
  config::Config cfg = config::CreateDefaultConfig();
  DiagnosticsFakeMetadata meta;
  // Computed with the same function and settings that Index uses, which makes the stored value
  // match until cfg changes.
  meta.analyzer = indexer::AnalyzerFingerprint(cfg.indexer.detect_languages, cfg.indexer.keep_stopwords);
  auto checks = Index(cfg, meta);
  // There is no index.embeddings row here, as semantic search is off in the default configuration.
  EXPECT_EQ(DiagnosticsNames(checks), "index.version=ok;index.analyzer=ok;");
  EXPECT_EQ(checks[0].Message, fmt::format("Index version {} matches the server", indexer::IndexVersion));
  EXPECT_EQ(checks[1].Message, "Analyzer settings match the stored index");

  // Only the version row turns to error; the analyzer row stays ok, because the two comparisons do
  // not depend on each other.
  meta.version = 3;
  checks = Index(cfg, meta);
  EXPECT_EQ(DiagnosticsNames(checks), "index.version=error;index.analyzer=ok;");
  EXPECT_EQ(checks[0].Message,
            fmt::format("Index version 3 differs from server version {}; run vesko reindex", indexer::IndexVersion));

  // An empty stored fingerprint differs even from an empty expectation.
  meta.version = indexer::IndexVersion;
  // Flipping the setting changes the fingerprint Index computes while the stored one stays as it
  // was.
  cfg.indexer.keep_stopwords = !cfg.indexer.keep_stopwords;
  EXPECT_EQ(DiagnosticsNames(Index(cfg, meta)), "index.version=ok;index.analyzer=error;");
  meta.analyzer.clear();
  checks = Index(cfg, meta);
  EXPECT_EQ(checks[1].Message, "Analyzer settings differ or metadata is missing; run vesko reindex");

  // The version is valid again by now, yet an unreadable index must give the metadata row alone.
  meta.readable = false;
  checks = Index(cfg, meta);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "index.metadata");
  EXPECT_EQ(checks[0].Status, "error");
  EXPECT_EQ(checks[0].Message,
            "Cannot read consistent index metadata; inspect server logs and rebuild with vesko reindex");
}

TEST(Index, EmbeddingsOnlyWithSemanticSearch) {
  config::Config cfg = config::CreateDefaultConfig();
  DiagnosticsFakeMetadata meta;
  meta.analyzer = indexer::AnalyzerFingerprint(cfg.indexer.detect_languages, cfg.indexer.keep_stopwords);
  cfg.semantic_search.enable = true;
  // The fake has no embedding fingerprint yet, so its read fails. That must show up as an error in
  // the third row and leave the first two rows in place.
  auto checks = Index(cfg, meta);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[2].Name, "index.embeddings");
  EXPECT_EQ(checks[2].Status, "error");
  EXPECT_EQ(checks[2].Message, "Embedding settings differ or metadata is missing; run vesko reindex");
  meta.embedding = cfg.semantic_search.EmbeddingFingerprint();
  checks = Index(cfg, meta);
  EXPECT_EQ(checks[2].Status, "ok");
  EXPECT_EQ(checks[2].Message, "Embedding settings match the stored index");
}

TEST(Dependencies, VideoProgramIsLookedUpOnThePath) {
  vesko::testing::TempDir dir;
  const std::string stub = (dir / "yt-dlp").string();
  // The stub is never run. The lookup looks at its file type and execute permission, not at its
  // contents.
  dir.Write("yt-dlp", "#!/bin/sh\n");
  ::chmod(stub.c_str(), 0755);
  dir.Write("not-executable", "");
  // A directory with mode 0755 passes the execute test, so this case depends on the check for a
  // regular file.
  std::filesystem::create_directories(dir / "a-directory");
  ::chmod((dir / "a-directory").c_str(), 0755);
  // PATH gets a missing directory in front of the temporary one, so a hit shows that the search
  // goes on after an entry that fails.
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ("/nonexistent:" + dir.path().string()).c_str(), 1);
  struct Case {
    std::string binary;
    bool found;
  };
  // The stub is looked up both by bare name through PATH and by full path, which skips PATH. The
  // empty name must fail before any directory is tried.
  const std::vector<Case> cases = {
      {"yt-dlp", true}, {stub, true}, {"missing-program", false}, {"not-executable", false},
      {"a-directory", false}, {"", false}, {(dir / "missing").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(FindExecutable(c.binary), c.found) << c.binary;

  // The extractor's own program name is looked up on the path.
  config::Config cfg = config::CreateDefaultConfig();
  config::Extractor e;
  e.enable = true;
  cfg.extractors["ytdlp"] = e;
  auto registry = Extractors(cfg);
  ASSERT_TRUE(registry) << registry.error().text();
  auto checks = Dependencies(**registry);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "extractor.ytdlp");
  EXPECT_EQ(checks[0].Status, "ok");
  EXPECT_EQ(checks[0].Message, "Configured yt-dlp executable is available");
  ::setenv("PATH", saved.c_str(), 1);
}

// The running registry is not what the checks build.
TEST(Extractors, LeaveTheProcessRegistryAlone) {
  // The snapshot is taken as JSON before any registry is built, so the comparison at the end
  // covers whatever ToJSON writes for each extractor.
  const auto before = extractor::ToJSON(extractor::DefaultRegistry().List());
  config::Config cfg = config::CreateDefaultConfig();
  config::Extractor e;
  e.enable = true;
  cfg.extractors["ytdlp"] = e;
  cfg.extractors["reddit"] = config::Extractor{};
  ASSERT_TRUE(Extractors(cfg));
  ASSERT_TRUE(Extractors(cfg));
  EXPECT_EQ(extractor::ToJSON(extractor::DefaultRegistry().List()), before);
}

}  // namespace
}  // namespace vesko::server::diagnostics

namespace vesko::server::diagnostics {
namespace {

// Sections as a configuration file gives them.
TEST(Extractors, SectionsFromAConfigurationFile) {
  config::testing::IsolatedEnv env;
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  // "ytdlp:" alone is a null and is refused, while "ytdlp: {}" is an empty mapping and is
  // accepted.
  const std::vector<Case> cases = {
      {"extractors:\n  nosuch: {}\n", "unknown extractor \"nosuch\"; use a lower case extractor name"},
      {"extractors:\n  ytdlp:\n", "extractor \"ytdlp\" requires a configuration mapping"},
      {"extractors:\n  ytdlp: {}\n", ""},
      {"extractors:\n  ytdlp:\n    enable: false\n", ""},
  };
  for (const auto& c : cases) {
    const auto path = env.Write("config.yml", "app:\n  directory: " + (env.root() / "data").string() + "\n" + c.yaml);
    // A new object for each case keeps the sections of one case out of the next.
    config::Config cfg;
    auto st = config::Load(path.string(), {}, cfg);
    // A load failure passes only where an error is expected, and its text is not compared; the
    // exact message is checked only when Extractors produces it.
    if (!st) {
      // The loader may refuse the section itself; then it names it too.
      EXPECT_FALSE(c.error.empty()) << c.yaml << st.error().text();
      continue;
    }
    auto registry = Extractors(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(registry) << c.yaml << registry.error().text();
    } else {
      ASSERT_FALSE(registry) << c.yaml;
      EXPECT_EQ(registry.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesko::server::diagnostics
