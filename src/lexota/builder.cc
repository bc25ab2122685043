/*
 * Collects the candidate languages and settings from which a detector is built. Each way of
 * choosing languages ends in From, which stores them without duplicates and resets the settings,
 * so settings have to be made after the choice. Choices made from caller-supplied lists are
 * checked before From runs, and a refused one leaves the builder as it was. Build hands the stored
 * values to a new Detector.
 */
#include "lexota/builder.h"

#include <algorithm>

#include "lexota/detector_impl.h"
#include "lexota/fatal_error.h"

namespace lexota {
namespace {

constexpr const char* kTooFewLanguages = "LanguageDetector needs at least 2 languages to choose from";

// Keeps each language once, in the order of first occurrence.
std::vector<Language> RemoveDuplicateLanguages(const std::vector<Language>& languages) {
  std::vector<Language> out;
  for (Language l : languages) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  return out;
}

// Counts distinct languages, so a language given twice counts once. An Unknown still in the list
// counts like any other language.
void RequireTwo(const std::vector<Language>& languages) {
  if (RemoveDuplicateLanguages(languages).size() < 2) throw FatalError(kTooFewLanguages);
}

// Drops the first placeholder code and maps the rest in order, duplicates included. A later
// placeholder goes through the lookup like any other code.
template <class Code>
std::vector<Language> LanguagesOfCodes(const std::vector<Code>& codes, Code unknown,
                                       Language (*lookup)(Code)) {
  std::vector<Code> kept = codes;
  if (auto it = std::find(kept.begin(), kept.end(), unknown); it != kept.end()) kept.erase(it);
  std::vector<Language> out;
  out.reserve(kept.size());
  for (Code c : kept) out.push_back(lookup(c));
  return out;
}

}  // namespace

LanguageDetectorBuilderImpl NewLanguageDetectorBuilder() { return LanguageDetectorBuilderImpl(); }

// Returns the base interface, which has no From methods, so a chain can go on with settings or
// Build but not with another choice of languages.
LanguageDetectorBuilder& LanguageDetectorBuilderImpl::From(const std::vector<Language>& languages) {
  languages_ = RemoveDuplicateLanguages(languages);
  minimum_relative_distance_ = 0.0;
  preload_ = false;
  low_accuracy_ = false;
  return *this;
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromAllLanguages() { return From(AllLanguages()); }
LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromAllSpokenLanguages() { return From(AllSpokenLanguages()); }
LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromAllLanguagesWithArabicScript() {
  return From(AllLanguagesWithArabicScript());
}
LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromAllLanguagesWithCyrillicScript() {
  return From(AllLanguagesWithCyrillicScript());
}
LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromAllLanguagesWithDevanagariScript() {
  return From(AllLanguagesWithDevanagariScript());
}
LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromAllLanguagesWithLatinScript() {
  return From(AllLanguagesWithLatinScript());
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromAllLanguagesWithout(const std::vector<Language>& languages) {
  std::vector<Language> remaining = AllLanguages();
  // Languages that are not in the full list, or are named a second time, are ignored. Naming 73 of
  // 75 languages leaves two, which is just enough.
  for (Language l : languages) {
    if (auto it = std::find(remaining.begin(), remaining.end(), l); it != remaining.end()) remaining.erase(it);
  }
  if (remaining.size() < 2) throw FatalError(kTooFewLanguages);
  return From(remaining);
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromLanguages(const std::vector<Language>& languages) {
  std::vector<Language> kept = languages;
  if (auto it = std::find(kept.begin(), kept.end(), Language::Unknown); it != kept.end()) kept.erase(it);
  // Runs after the removal, so English with one Unknown is refused because a single language is
  // left.
  RequireTwo(kept);
  return From(kept);
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromIsoCodes639_1(const std::vector<IsoCode639_1>& codes) {
  const std::vector<Language> languages =
      LanguagesOfCodes(codes, IsoCode639_1::UnknownIsoCode639_1, &GetLanguageFromIsoCode639_1);
  RequireTwo(languages);
  return From(languages);
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::FromIsoCodes639_3(const std::vector<IsoCode639_3>& codes) {
  const std::vector<Language> languages =
      LanguagesOfCodes(codes, IsoCode639_3::UnknownIsoCode639_3, &GetLanguageFromIsoCode639_3);
  RequireTwo(languages);
  return From(languages);
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::WithLowAccuracyMode() {
  low_accuracy_ = true;
  return *this;
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::WithMinimumRelativeDistance(double distance) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. Both bounds are allowed.
  if (!(distance >= 0.0 && distance <= 0.99)) {
    throw FatalError("Minimum relative distance must lie in between 0.0 and 0.99");
  }
  minimum_relative_distance_ = distance;
  return *this;
}

LanguageDetectorBuilder& LanguageDetectorBuilderImpl::WithPreloadedLanguageModels() {
  preload_ = true;
  return *this;
}

std::unique_ptr<LanguageDetector> LanguageDetectorBuilderImpl::Build() const {
  // The two flags are adjacent bools: swapping them would still compile but exchange preloading
  // and low accuracy.
  return std::make_unique<Detector>(languages_, preload_, low_accuracy_, minimum_relative_distance_);
}

}  // namespace lexota
