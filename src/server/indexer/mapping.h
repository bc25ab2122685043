// The document mapping every index of the indexer is created with, the
// analyzers it names, the fingerprint of the analysis settings an index was
// built with, and the normalisation of a document's language override.
#ifndef VESKO_SERVER_INDEXER_MAPPING_H_
#define VESKO_SERVER_INDEXER_MAPPING_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/mapping/mapping.h"

namespace korvi::mapping {
class Value;
}

namespace vesko::server::document {
class Document;
}

namespace vesko::server::indexer {

// "invalid document language"; the server answers it with 400.
extern const Error ErrInvalidDocumentLanguage;

// The analyzer type that builds a language analyzer without its stop
// filters, registered under this name.
inline constexpr std::string_view kKeepStopwordsAnalyzerType = "marvik_keep_stopwords";

// Registers the language analyzers, the keep-stopwords analyzer type and
// every engine component the indexes need (segment formats, index type,
// date parsers, mapping components). Safe to call more than once and from
// several threads; the first failure is returned on every call.
Status RegisterEngineComponents();

// The mapping of an index whose documents are in `language`: the language's
// analyzer on title and text (with keep-stopwords its variant that keeps
// stop words), single-term "url" fields for the keys, numbers for times,
// counts, type and owner. Unknown languages fall back to "default".
std::shared_ptr<korvi::mapping::IndexMappingImpl> createMapping(std::string_view language, bool keep_stopwords);

// The lowercase hexadecimal SHA-256 of the analysis settings record; keep
// stop words only counts when languages are detected.
std::string AnalyzerFingerprint(bool detect_languages, bool keep_stopwords);

// The canonical tag of `language`, or "invalid document language %q".
Result<std::string> normalizeLanguageOverride(std::string_view language);

// Normalises a non-empty LanguageOverride and sets Language to it too.
Status normalizeDocumentLanguageOverride(document::Document& doc);

// The value the mapping walks for a document: its JSON form, members in the
// order of that form.
korvi::mapping::Value documentValue(const document::Document& doc);

// documentValue for the write of `doc` itself: its text and HTML, which may
// be tens of MiB each, move into the value instead of being copied, and
// move back into `doc` when this goes.
class LentDocumentValue {
 public:
  explicit LentDocumentValue(document::Document& doc);
  ~LentDocumentValue();
  LentDocumentValue(const LentDocumentValue&) = delete;
  LentDocumentValue& operator=(const LentDocumentValue&) = delete;

  const korvi::mapping::Value& value() const { return *value_; }

 private:
  document::Document& doc_;
  std::unique_ptr<korvi::mapping::Value> value_;
};

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_MAPPING_H_
