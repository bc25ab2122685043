/*
 * Exercises the builder through its accessors and through the detectors it builds. It covers the
 * choice of languages, the refusal of too few, the treatment of Unknown, the settings with their
 * reset, and the tables a detector derives from its languages. FatalMessage supplies the error
 * text that the refusal cases compare.
 */
#include "lexota/builder.h"

#include <gtest/gtest.h>

#include "lexota/detector_impl.h"
#include "lexota/fatal_error.h"
#include "lexota/testing_fixtures.h"

namespace lexota {
namespace {

using L = Language;

using testing::FatalMessage;

constexpr const char* kTooFew = "LanguageDetector needs at least 2 languages to choose from";

// Takes a copy, so the caller's list keeps its order. Expected lists have to be written in the
// ascending order of Language, or the comparison fails.
std::vector<Language> Sorted(std::vector<Language> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BuilderTest, FromLanguagesAndBuild) {
  auto builder = NewLanguageDetectorBuilder();
  auto detector = builder.FromLanguages({L::English, L::German}).Build();
  // Build returns the abstract LanguageDetector; the cast reaches the accessors of the concrete
  // class and checks the type at the same time.
  const auto* d = dynamic_cast<const Detector*>(detector.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Sorted(d->languages()), (std::vector<Language>{L::English, L::German}));
  EXPECT_EQ(d->minimum_relative_distance(), 0.0);
  EXPECT_FALSE(d->is_low_accuracy_mode_enabled());
  EXPECT_FALSE(builder.is_every_language_model_preloaded());
}

TEST(BuilderTest, TooFewLanguages) {
  auto b = NewLanguageDetectorBuilder();
  // Here the Unknown is dropped and one language remains; in the next cases duplicates collapse
  // into one.
  EXPECT_EQ(FatalMessage([&] { b.FromLanguages({L::English, L::Unknown}); }), kTooFew);
  EXPECT_EQ(FatalMessage([&] { b.FromLanguages({L::English, L::English}); }), kTooFew);
  EXPECT_EQ(FatalMessage([&] { b.FromIsoCodes639_1({IsoCode639_1::EN, IsoCode639_1::EN}); }), kTooFew);
  EXPECT_EQ(FatalMessage([&] { b.FromIsoCodes639_3({IsoCode639_3::ENG}); }), kTooFew);
  EXPECT_EQ(FatalMessage([&] { b.FromLanguages({}); }), kTooFew);
}

TEST(BuilderTest, UnknownHandling) {
  auto b = NewLanguageDetectorBuilder();
  // Just the first Unknown is dropped. The second one stays and, with English, makes up the
  // required two.
  b.FromLanguages({L::Unknown, L::Unknown, L::English});
  EXPECT_EQ(Sorted(b.languages()), (std::vector<Language>{L::English, L::Unknown}));
  b.FromIsoCodes639_1({IsoCode639_1::UnknownIsoCode639_1, IsoCode639_1::EN, IsoCode639_1::DE});
  EXPECT_EQ(Sorted(b.languages()), (std::vector<Language>{L::English, L::German}));
  // A code without a language becomes Unknown and counts.
  b.FromIsoCodes639_3({IsoCode639_3::UnknownIsoCode639_3, IsoCode639_3::DEU, static_cast<IsoCode639_3>(90)});
  EXPECT_EQ(Sorted(b.languages()), (std::vector<Language>{L::German, L::Unknown}));
}

TEST(BuilderTest, LanguageSets) {
  auto b = NewLanguageDetectorBuilder();
  // The choice returns a reference to the base class, which has no languages(). The cast is valid
  // because the object is b itself; the later cases call b directly instead.
  EXPECT_EQ(static_cast<LanguageDetectorBuilderImpl&>(b.FromAllLanguages()).languages().size(), 75u);
  b.FromAllSpokenLanguages();
  EXPECT_EQ(b.languages().size(), 74u);
  b.FromAllLanguagesWithArabicScript();
  EXPECT_EQ(b.languages().size(), 3u);
  b.FromAllLanguagesWithCyrillicScript();
  EXPECT_EQ(b.languages().size(), 8u);
  b.FromAllLanguagesWithDevanagariScript();
  EXPECT_EQ(b.languages().size(), 2u);
  b.FromAllLanguagesWithLatinScript();
  EXPECT_EQ(b.languages().size(), 49u);

  std::vector<Language> without = AllLanguages();
  // Keeps the first 73 of the 75 languages as the exclusion list, so the last two, Yoruba and
  // Zulu, are what remains. Adding Yoruba to it below leaves one, which is refused.
  without.resize(73);
  b.FromAllLanguagesWithout(without);
  EXPECT_EQ(Sorted(b.languages()), (std::vector<Language>{L::Yoruba, L::Zulu}));
  without.push_back(L::Yoruba);
  EXPECT_EQ(FatalMessage([&] { b.FromAllLanguagesWithout(without); }), kTooFew);
}

TEST(BuilderTest, Settings) {
  auto b = NewLanguageDetectorBuilder();
  b.FromLanguages({L::English, L::German});
  const char* kRange = "Minimum relative distance must lie in between 0.0 and 0.99";
  EXPECT_EQ(FatalMessage([&] { b.WithMinimumRelativeDistance(0.995); }), kRange);
  EXPECT_EQ(FatalMessage([&] { b.WithMinimumRelativeDistance(-0.1); }), kRange);
  // Both bounds, 0.0 and 0.99, are accepted, and the later call wins. The chain works because each
  // setter returns the builder.
  b.WithMinimumRelativeDistance(0.0).WithMinimumRelativeDistance(0.99).WithLowAccuracyMode().WithPreloadedLanguageModels();
  EXPECT_EQ(b.minimum_relative_distance(), 0.99);
  EXPECT_TRUE(b.is_low_accuracy_mode_enabled());
  EXPECT_TRUE(b.is_every_language_model_preloaded());
  auto detector = b.Build();
  const auto* d = dynamic_cast<const Detector*>(detector.get());
  // The settings must reach the detector as well as the builder.
  EXPECT_EQ(d->minimum_relative_distance(), 0.99);
  EXPECT_TRUE(d->is_low_accuracy_mode_enabled());

  // A second choice of languages resets the settings.
  b.FromIsoCodes639_1({IsoCode639_1::EN, IsoCode639_1::DE});
  EXPECT_EQ(Sorted(b.languages()), (std::vector<Language>{L::English, L::German}));
  EXPECT_EQ(b.minimum_relative_distance(), 0.0);
  EXPECT_FALSE(b.is_low_accuracy_mode_enabled());
  EXPECT_FALSE(b.is_every_language_model_preloaded());
}

TEST(BuilderTest, DerivedTables) {
  // The temporary builder lives until the end of this statement, so the whole chain has to finish
  // in Build here. A kept reference to the builder would dangle; the detector is owned separately.
  auto detector = NewLanguageDetectorBuilder().FromLanguages({L::German, L::Greek, L::English, L::Japanese}).Build();
  const auto* d = dynamic_cast<const Detector*>(detector.get());
  // Of the four chosen languages, German alone is expected to have unique characters.
  EXPECT_EQ(d->languages_with_unique_characters(), std::vector<Language>{L::German});
  // An alphabet is listed when exactly one chosen language accounts for it. Japanese appears
  // twice, under Hiragana and Katakana, while English and German share the Latin alphabet and so
  // give no entry.
  EXPECT_EQ(d->one_language_alphabets(),
            (std::map<Alphabet, Language>{{Alphabet::Greek, L::Greek},
                                          {Alphabet::Hiragana, L::Japanese},
                                          {Alphabet::Katakana, L::Japanese}}));
}

}  // namespace
}  // namespace lexota
