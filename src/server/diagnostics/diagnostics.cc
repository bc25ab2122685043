#include "server/diagnostics/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "config/composition.h"
#include "config/value.h"
#include "lexota/model.h"
#include "server/document/language.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"

namespace vesko::server::diagnostics {

namespace {

bool IsExecutableFile(const std::string& path) {
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because directories usually carry the execute bit too and would pass access with X_OK.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// True when the configuration's sources give the extractor section
// `name` without a value ("ytdlp:" alone).
bool DiagnosticsSectionIsNull(const config::Config& cfg, const std::string& name) {
  // The answer comes from the composed source tree, not from cfg.extractors, so a configuration
  // without a composition is reported as having no null section. "ytdlp: {}" is a mapping and
  // gives false as well.
  if (!cfg.composition) return false;
  const auto& root = cfg.composition->authoritative;
  auto it = root.find("extractors");
  if (it == root.end() || !it->second.is_map()) return false;
  const auto& sections = it->second.as_map();
  auto section = sections.find(name);
  return section != sections.end() && section->second.is_null();
}

// Keeps only a reference, so the indexer must outlive the reader.
class IndexerMetadataReader final : public IndexMetadataReader {
 public:
  explicit IndexerMetadataReader(indexer::Indexer& idx) : idx_(idx) {}
  Result<std::string> GetEmbeddingFingerprint() override { return idx_.GetEmbeddingFingerprint(); }
  Result<Metadata> GetMetadata() override {
    VESKO_ASSIGN_OR_RETURN(indexer::IndexMetadata meta, idx_.GetMetadata());
    return Metadata{meta.version, std::move(meta.analyzer_fingerprint)};
  }

 private:
  indexer::Indexer& idx_;
};

}  // namespace

bool FindExecutable(const std::string& name) {
  if (name.empty()) return false;
  // A name with a slash is a path, relative ones starting from the working directory, and PATH is
  // not searched for it.
  if (name.find('/') != std::string::npos) return IsExecutableFile(name);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: "/a::/b" is searched as "/a", "." and "/b".
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(dir + "/" + name)) return true;
    // Tested only after the lookup, because the last entry has no colon behind it and must still
    // be tried.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::unique_ptr<IndexMetadataReader> IndexerMetadata(indexer::Indexer& idx) {
  return std::make_unique<IndexerMetadataReader>(idx);
}

std::vector<types::DiagnosticCheck> Index(const config::Config& cfg, IndexMetadataReader& source) {
  std::vector<types::DiagnosticCheck> checks;
  // Without metadata there is nothing to compare, so a failed read yields this one row and ends
  // the checks.
  auto meta = source.GetMetadata();
  if (!meta) {
    checks.push_back({"index.metadata", "error",
                      "Cannot read consistent index metadata; inspect server logs and rebuild with vesko reindex"});
    return checks;
  }
  if (meta->version == indexer::IndexVersion) {
    checks.push_back({"index.version", "ok", fmt::format("Index version {} matches the server", meta->version)});
  } else {
    checks.push_back({"index.version", "error",
                      fmt::format("Index version {} differs from server version {}; run vesko reindex", meta->version,
                                  indexer::IndexVersion)});
  }
  const std::string analyzer =
      indexer::AnalyzerFingerprint(cfg.indexer.detect_languages, cfg.indexer.keep_stopwords);
  // An empty stored fingerprint is an error in its own right, whatever the computed one is.
  if (!meta->analyzer_fingerprint.empty() && meta->analyzer_fingerprint == analyzer) {
    checks.push_back({"index.analyzer", "ok", "Analyzer settings match the stored index"});
  } else {
    checks.push_back({"index.analyzer", "error", "Analyzer settings differ or metadata is missing; run vesko reindex"});
  }
  if (cfg.semantic_search.enable) {
    // A failed read, an empty value and a mismatch all end in the same error row; the read's own
    // error text is not passed on.
    auto stored = source.GetEmbeddingFingerprint();
    if (stored && !stored->empty() && *stored == cfg.semantic_search.EmbeddingFingerprint()) {
      checks.push_back({"index.embeddings", "ok", "Embedding settings match the stored index"});
    } else {
      checks.push_back(
          {"index.embeddings", "error", "Embedding settings differ or metadata is missing; run vesko reindex"});
    }
  }
  return checks;
}

Result<std::unique_ptr<extractor::Registry>> Extractors(const config::Config& cfg) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<extractor::Registry> registry,
                         extractor::NewRegistry(extractor::DefaultExtractors()));
  std::set<std::string, std::less<>> names;
  // The registry spells names with capitals, as in "Ytdlp". Only that side is lowered, so the
  // section key "ytdlp" matches while "Ytdlp" is refused.
  for (const auto& info : registry->List()) names.insert(config::Lower(info.Name));
  for (const auto& [name, section] : cfg.extractors) {
    if (!names.contains(name)) return Fail("unknown extractor " + Quote(name) + "; use a lower case extractor name");
    if (DiagnosticsSectionIsNull(cfg, name)) {
      return Fail("extractor " + Quote(name) + " requires a configuration mapping");
    }
  }
  // Runs after the loop, so no section is applied unless all of them passed.
  VESKO_RETURN_IF_ERROR(registry->Init(extractor::SettingsFrom(cfg.extractors)));
  return registry;
}

std::vector<types::DiagnosticCheck> Dependencies(const extractor::Registry& registry) {
  std::vector<types::DiagnosticCheck> checks;
  for (const auto& info : registry.List()) {
    if (info.Name != "Ytdlp" || !info.Enabled) continue;
    // Without the option, or with an empty one, the extractor runs the
    // program by its own name; a value that is no text names nothing.
    std::string binary = "yt-dlp";
    if (auto it = info.Options.find("binary"); it != info.Options.end()) {
      // A value that is not text, such as the number 5, becomes an empty string and stays empty,
      // since the default is restored only for text. FindExecutable then returns false and the
      // check reports an error.
      binary = it->second.is_string() ? it->second.as_string() : std::string();
      if (it->second.is_string() && binary.empty()) binary = "yt-dlp";
    }
    if (FindExecutable(binary)) {
      checks.push_back({"extractor.ytdlp", "ok", "Configured yt-dlp executable is available"});
    } else {
      checks.push_back(
          {"extractor.ytdlp", "error", "Install yt-dlp or set extractors.ytdlp.options.binary to an executable path"});
    }
  }
  if (checks.empty()) checks.push_back({"extractors", "ok", "Enabled extractors require no external executables"});
  return checks;
}

types::DiagnosticCheck LanguageModels() {
  const std::vector<lexota::Language> languages = document::ResolveLanguages({});
  std::string missing;
  std::size_t found = 0;
  const lexota::ModelRegistry& registry = lexota::DefaultModelStore().registry();
  for (const lexota::Language language : languages) {
    const std::string code = document::languageCode(language);
    // A language registered with an empty file set counts as missing.
    if (auto files = registry.Find(code); files != nullptr && files->size() > 0) {
      ++found;
      continue;
    }
    if (!missing.empty()) missing += ", ";
    missing += code;
  }
  if (found == languages.size()) {
    return {"languages", "ok", fmt::format("Language models are available for {} languages", found)};
  }
  return {"languages", "error",
          fmt::format("Language models are missing for {} of {} languages ({}); documents get the language unknown",
                      languages.size() - found, languages.size(), missing)};
}

}  // namespace vesko::server::diagnostics
