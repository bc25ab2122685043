// The joined n-gram index against the per-language tables it is built from.
#include "lexota/ngram_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "base/utf8.h"
#include "lexota/model.h"
#include "lexota/testing_fixtures.h"

namespace lexota {
namespace {

using testing::NgramTable;

// Packs the UTF-8 text the way the index keys its slots. Characters after the fifth are ignored,
// and an empty string gives the empty key.
NgramKey KeyOf(const std::string& ngram) {
  char32_t cps[kMaxNgramLength] = {};
  int n = 0;
  for (std::size_t pos = 0; pos < ngram.size() && n < kMaxNgramLength;) cps[n++] = vesko::NextUTF8Lossy(ngram, &pos);
  return PackNgram(cps, n);
}

// The bit position is the language's number, the same numbering ModelStore::Index uses when it
// walks the covered set.
LanguageSet SetOf(std::initializer_list<Language> languages) {
  LanguageSet out;
  for (Language l : languages) out.set(static_cast<std::size_t>(l));
  return out;
}

// Compares the index with the tables it was joined from, entry by entry and for all five lengths,
// so each trained model must hold a table for every length, or `m.at(length)` throws.
TEST(NgramIndexTest, OneProbeGivesEveryLanguagesLogProbability) {
  ModelStore store;
  std::map<Language, std::map<int, NgramTable>> models = {
      {Language::English, testing::TrainModels("the quick brown fox jumps over the lazy dog")},
      {Language::German, testing::TrainModels("der schnelle braune fuchs springt über den faulen hund")},
      {Language::French, testing::TrainModels("le renard brun rapide saute par dessus le chien")},
  };
  // A set whose probability is 0 counts as absent, as it does in the tables.
  models[Language::French][3]["zzz"] = 0.0;
  for (const auto& [l, m] : models) store.registry().Register(LanguageCode(l), testing::FixtureFileSet(l, m));
  // Unknown has no files registered here. It must still show up in covered(), which records what
  // was asked for, but not in present(), which records what was found.
  const LanguageSet languages = SetOf({Language::English, Language::German, Language::French, Language::Unknown});

  for (int length = 1; length <= kMaxNgramLength; ++length) {
    SCOPED_TRACE(length);
    const auto index = store.Index(length, languages);
    EXPECT_EQ(index->covered(), languages);
    EXPECT_EQ(index->present(), SetOf({Language::English, Language::German, Language::French}));
    std::map<std::string, int> languages_per_ngram;
    for (const auto& [l, m] : models) {
      // Read after store.Index, because that call is what loads the tables into this cache.
      const LanguageModel* table = store.cache(length).Get(l);
      ASSERT_NE(table, nullptr);
      for (const auto& [ngram, p] : m.at(length)) {
        ++languages_per_ngram[ngram];
        const auto entries = index->Find(KeyOf(ngram));
        const NgramIndex::Entry* found = nullptr;
        for (const auto& e : entries) {
          if (e.language == static_cast<std::uint32_t>(l)) found = &e;
        }
        if (p > 0.0) {
          ASSERT_NE(found, nullptr) << ngram;
          // Exact equality is intended: the index stores std::log of the same probability that
          // Lookup returns, so no tolerance is needed.
          EXPECT_EQ(found->log_probability, std::log(table->Lookup(ngram))) << ngram;
        } else {
          EXPECT_EQ(found, nullptr) << ngram;
        }
      }
    }
    // The map counted "zzz" before its probability was looked at, while the index drops it, hence
    // one less for trigrams.
    EXPECT_EQ(index->size(), languages_per_ngram.size() - (length == 3 ? 1 : 0));  // "zzz" has no entry
  }
  EXPECT_TRUE(store.Index(3, languages)->Find(KeyOf("zzz")).empty());
}

TEST(NgramIndexTest, RebuiltOnlyForNewLanguagesOrRegistrations) {
  ModelStore store;
  store.registry().Register("en", testing::FixtureFileSet(Language::English, testing::TrainModels("hello world")));
  // Greek has unigrams only.
  store.registry().Register("el", testing::FixtureFileSet(Language::Greek, {{1, {{"α", 0.5}, {"β", 0.5}}}}));

  const auto first = store.Index(2, SetOf({Language::English, Language::Greek}));
  EXPECT_TRUE(first->present()[static_cast<std::size_t>(Language::English)]);
  // Greek was asked for but has no bigram table, so it is covered without being present.
  EXPECT_FALSE(first->present()[static_cast<std::size_t>(Language::Greek)]);
  // Covered languages, found or not, are not looked for again.
  EXPECT_EQ(store.Index(2, SetOf({Language::Greek})), first);
  // Comparing the shared pointers checks that the very same index object comes back, not merely an
  // equal one.
  EXPECT_EQ(store.Index(2, SetOf({Language::English})), first);

  // A language not covered yet: a new index that keeps the earlier ones.
  store.registry().Register("de", testing::FixtureFileSet(Language::German, testing::TrainModels("hallo welt")));
  // Only German is asked for, yet English stays, because Index adds the languages covered by the
  // current index to the request before it rebuilds.
  const auto second = store.Index(2, SetOf({Language::German}));
  EXPECT_NE(second, first);
  EXPECT_EQ(second->present(), SetOf({Language::English, Language::German}));
  EXPECT_FALSE(second->Find(KeyOf("he")).empty());

  // A registration makes missing tables be looked for again.
  store.registry().Register("el", testing::FixtureFileSet(Language::Greek, {{2, {{"αβ", 1.0}}}}));
  // Greek is already covered by `second`; the rebuild comes from the changed registry version
  // alone.
  const auto third = store.Index(2, SetOf({Language::Greek}));
  EXPECT_NE(third, second);
  EXPECT_TRUE(third->present()[static_cast<std::size_t>(Language::Greek)]);
  ASSERT_EQ(third->Find(KeyOf("αβ")).size(), 1u);
  // The stored probability is 1.0, and ln 1 is exactly 0.
  EXPECT_EQ(third->Find(KeyOf("αβ"))[0].log_probability, 0.0);
}

}  // namespace
}  // namespace lexota
