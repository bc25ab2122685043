// Read-only checks of whether the stored search index fits the
// configuration and whether the configured extractors can work: the
// index's format version, analyzer and embedding fingerprints, the
// extractor sections applied to a fresh registry, and the external
// programs the enabled extractors need.
#ifndef VESKO_SERVER_DIAGNOSTICS_DIAGNOSTICS_H_
#define VESKO_SERVER_DIAGNOSTICS_DIAGNOSTICS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "server/extractor/registry.h"
#include "server/types/types.h"

namespace vesko::server::indexer {
class Indexer;
}

namespace vesko::server::diagnostics {

// What the index checks read of the stored index.
class IndexMetadataReader {
 public:
  virtual ~IndexMetadataReader() = default;
  // The stored embedding fingerprint.
  virtual Result<std::string> GetEmbeddingFingerprint() = 0;
  struct Metadata {
    std::int64_t version = 0;
    std::string analyzer_fingerprint;
  };
  // The stored index version and analyzer fingerprint; fails when they
  // cannot be read consistently.
  virtual Result<Metadata> GetMetadata() = 0;
};

// The reader over an open indexer.
std::unique_ptr<IndexMetadataReader> IndexerMetadata(indexer::Indexer& idx);

// The index checks, in this order: "index.version", "index.analyzer" and,
// with semantic search on, "index.embeddings"; only "index.metadata" when
// the metadata cannot be read.
std::vector<types::DiagnosticCheck> Index(const config::Config& cfg, IndexMetadataReader& source);

// A new registry of the built-in extractors in chain order with the
// configuration's `extractors` sections applied. Never touches the registry
// the process runs with. Fails for a section name that is not exactly a
// built-in extractor's lower-case name ("unknown extractor %q; use a lower
// case extractor name"), for a section given without a value ("extractor
// %q requires a configuration mapping"), and with the registry's own
// initialisation error.
Result<std::unique_ptr<extractor::Registry>> Extractors(const config::Config& cfg);

// The dependency checks of a registry, at least one: "extractor.ytdlp" when
// the video extractor is enabled, else the single "extractors" check.
std::vector<types::DiagnosticCheck> Dependencies(const extractor::Registry& registry);

// The "languages" check: whether every language the detector knows has its
// model files in this process. Without them every document is stored with
// the language "unknown" and no language's analyzer runs.
types::DiagnosticCheck LanguageModels();

// Whether `name` names an executable regular file: as given when it has a
// directory part, else found in a directory of PATH.
bool FindExecutable(const std::string& name);

}  // namespace vesko::server::diagnostics

#endif  // VESKO_SERVER_DIAGNOSTICS_DIAGNOSTICS_H_
