// The detector builder: choose the candidate languages once, then the
// settings, then build any number of detectors.
//
//   auto detector = lexota::NewLanguageDetectorBuilder()
//                       .FromLanguages({Language::English, Language::German})
//                       .WithLowAccuracyMode()
//                       .Build();
//
// Fewer than two distinct languages and a minimum relative distance outside
// 0.0 to 0.99 are programming errors and raise FatalError.
#ifndef VESKO_LEXOTA_BUILDER_H_
#define VESKO_LEXOTA_BUILDER_H_

#include <memory>
#include <vector>

#include "lexota/detector.h"
#include "lexota/language.h"

namespace lexota {

// The settings that follow the choice of languages, and Build.
class LanguageDetectorBuilder {
 public:
  virtual ~LanguageDetectorBuilder() = default;
  // A detector over the chosen languages; the builder is left unchanged.
  virtual std::unique_ptr<LanguageDetector> Build() const = 0;
  virtual LanguageDetectorBuilder& WithLowAccuracyMode() = 0;
  // FatalError "Minimum relative distance must lie in between 0.0 and 0.99"
  // outside that range.
  virtual LanguageDetectorBuilder& WithMinimumRelativeDistance(double distance) = 0;
  virtual LanguageDetectorBuilder& WithPreloadedLanguageModels() = 0;
};

// A builder whose languages are still to be chosen. Each choice replaces the
// languages and resets the settings; a choice with fewer than two distinct
// languages raises FatalError "LanguageDetector needs at least 2 languages
// to choose from".
class LanguageDetectorBuilderImpl final : public LanguageDetectorBuilder {
 public:
  LanguageDetectorBuilder& FromAllLanguages();
  LanguageDetectorBuilder& FromAllSpokenLanguages();
  LanguageDetectorBuilder& FromAllLanguagesWithArabicScript();
  LanguageDetectorBuilder& FromAllLanguagesWithCyrillicScript();
  LanguageDetectorBuilder& FromAllLanguagesWithDevanagariScript();
  LanguageDetectorBuilder& FromAllLanguagesWithLatinScript();
  LanguageDetectorBuilder& FromAllLanguagesWithout(const std::vector<Language>& languages);
  // The first Unknown of the list is dropped; a further one stays.
  LanguageDetectorBuilder& FromLanguages(const std::vector<Language>& languages);
  LanguageDetectorBuilder& FromIsoCodes639_1(const std::vector<IsoCode639_1>& codes);
  LanguageDetectorBuilder& FromIsoCodes639_3(const std::vector<IsoCode639_3>& codes);

  std::unique_ptr<LanguageDetector> Build() const override;
  LanguageDetectorBuilder& WithLowAccuracyMode() override;
  LanguageDetectorBuilder& WithMinimumRelativeDistance(double distance) override;
  LanguageDetectorBuilder& WithPreloadedLanguageModels() override;

  const std::vector<Language>& languages() const { return languages_; }
  double minimum_relative_distance() const { return minimum_relative_distance_; }
  bool is_every_language_model_preloaded() const { return preload_; }
  bool is_low_accuracy_mode_enabled() const { return low_accuracy_; }

 private:
  LanguageDetectorBuilder& From(const std::vector<Language>& languages);

  std::vector<Language> languages_;
  double minimum_relative_distance_ = 0.0;
  bool preload_ = false;
  bool low_accuracy_ = false;
};

LanguageDetectorBuilderImpl NewLanguageDetectorBuilder();

}  // namespace lexota

#endif  // VESKO_LEXOTA_BUILDER_H_
