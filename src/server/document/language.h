// The document layer's language detector: the n-gram detector restricted to
// the configured candidate languages, refusing to guess on short texts and
// on weak or close scores, and reporting why it decided as it did.
#ifndef VESKO_SERVER_DOCUMENT_LANGUAGE_H_
#define VESKO_SERVER_DOCUMENT_LANGUAGE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "languages/languages.h"
#include "lexota/detector.h"
#include "lexota/language.h"

namespace vesko::server::document {

using languages::Detection;

class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  // A lower-case ISO 639-1 code such as "en", or "unknown".
  virtual std::string DetectLanguage(std::string_view text) const = 0;
};

class EvidenceLanguageDetector : public LanguageDetector {
 public:
  virtual Detection DetectLanguageWithEvidence(std::string_view text) const = 0;
};

// Detection over the n-gram detector. Safe for concurrent use.
class LangDetector final : public EvidenceLanguageDetector {
 public:
  LangDetector(std::shared_ptr<const lexota::LanguageDetector> detector, double min_confidence)
      : detector_(std::move(detector)), minConfidence_(min_confidence) {}
  std::string DetectLanguage(std::string_view text) const override;
  Detection DetectLanguageWithEvidence(std::string_view text) const override;
  double MinConfidence() const { return minConfidence_; }

 private:
  std::shared_ptr<const lexota::LanguageDetector> detector_;
  double minConfidence_;
};

// Always "unknown", reason "disabled".
class NullLangDetector final : public EvidenceLanguageDetector {
 public:
  std::string DetectLanguage(std::string_view) const override { return "unknown"; }
  Detection DetectLanguageWithEvidence(std::string_view) const override;
};

// The margin below which two languages are too close to call.
inline constexpr double kAmbiguousMargin = 0.15;

// Lower-case ISO 639-1 code of the language.
std::string languageCode(lexota::Language language);

// The 30 detector languages in their fixed order, restricted to the
// candidates that have a detector; all 30 for an empty list.
std::vector<lexota::Language> ResolveLanguages(const std::vector<std::string>& candidates);

// The null detector when fewer than two languages remain; otherwise a
// LangDetector with minimum confidence 0.5 (no candidates configured) or
// 0.8. The embedded models must have been registered.
std::shared_ptr<const LanguageDetector> NewLanguageDetectorFor(const std::vector<std::string>& candidates,
                                                               bool low_accuracy);

// The resolution of the first start tag's lang (else xml:lang) attribute
// when that tag is <html>, read from the first 64 KiB only.
std::optional<languages::Resolution> htmlLanguageHint(std::string_view html);

}  // namespace vesko::server::document

#endif  // VESKO_SERVER_DOCUMENT_LANGUAGE_H_
