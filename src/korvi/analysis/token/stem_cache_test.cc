#include "korvi/analysis/stem_cache.h"

#include <gtest/gtest.h>
#include <libstemmer.h>

#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "korvi/analysis/memo_limit.h"
#include "korvi/analysis/runes.h"
#include "korvi_index_api/token_frequencies.h"
#include "korvi/analysis/token/snowball.h"

namespace korvi::analysis {
namespace {

TEST(StemCacheTest, FindInsertAndLimits) {
  StemCache c(/*max_entries=*/4, /*max_bytes=*/64);
  const std::string long_term(StemCache::kMaxTermBytes + 1, 'a');
  struct Case {
    std::string term, stem;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"running", "run", true},
      {"caresses", "caress", true},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", true},  // keys are raw bytes
      {"same", "same", true},
      {"", "", false},
      {long_term, "a", false},
      {"x", std::string(StemCache::kMaxStemBytes + 1, 'y'), false},
  };
  for (const Case& k : cases) {
    c.Insert(k.term, k.stem);
    const auto got = c.Find(k.term);
    ASSERT_EQ(got.has_value(), k.kept) << k.term;
    if (k.kept) {
      EXPECT_EQ(*got, k.stem) << k.term;
    }
  }
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.evictions(), 0u);
  // Inserting a present term changes nothing.
  c.Insert("running", "other");
  EXPECT_EQ(*c.Find("running"), "run");
  EXPECT_EQ(c.size(), 4u);
  // A fifth entry empties the cache first.
  c.Insert("flies", "fli");
  EXPECT_EQ(c.evictions(), 1u);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_FALSE(c.Find("running").has_value());
  EXPECT_EQ(*c.Find("flies"), "fli");
  // So does running out of bytes: 2 * 30 + 10 > 64.
  const std::string a(15, 'a'), b(15, 'b');
  c.Insert(a, a);
  c.Insert(b, b);
  EXPECT_EQ(c.evictions(), 2u);
  EXPECT_EQ(*c.Find(b), b);
  EXPECT_FALSE(c.Find(a).has_value());
}

TEST(StemCacheTest, DroppedTermsAreToldApartFromEmptyStems) {
  StemCache c;
  c.InsertDropped("the");
  c.Insert("'s", "");
  c.Insert("cats", "cat");
  EXPECT_EQ(c.Lookup("the").kind, StemCache::Kind::kDropped);
  EXPECT_FALSE(c.Find("the").has_value());
  const StemCache::Entry empty = c.Lookup("'s");
  EXPECT_EQ(empty.kind, StemCache::Kind::kStem);
  EXPECT_EQ(empty.stem, "");
  EXPECT_EQ(c.Lookup("cats").stem, "cat");
  EXPECT_EQ(c.Lookup("cats").stem_hash, korvi::HashTerm("cat"));
  EXPECT_EQ(empty.stem_hash, korvi::HashTerm(""));
  EXPECT_EQ(c.Lookup("dogs").kind, StemCache::Kind::kAbsent);
  // A present term keeps its first outcome.
  c.InsertDropped("cats");
  EXPECT_EQ(*c.Find("cats"), "cat");
}

// Many distinct keys through a small cache: every hit is the stem that was
// stored for exactly that key, across growth and repeated evictions.
// The views Lookup hands out stay put while the cache only grows, and the
// generation moves when they may not.
TEST(StemCacheTest, ViewsStayValidWithinAGeneration) {
  StemCache c(/*max_entries=*/64, /*max_bytes=*/4096);
  c.Insert("first", "fir");
  const std::size_t generation = c.generation();
  const StemCache::Entry first = c.Lookup("first");
  for (int i = 0; i < 63; ++i) c.Insert("w" + std::to_string(i), "s" + std::to_string(i));
  EXPECT_EQ(c.generation(), generation);
  EXPECT_EQ(first.stem, "fir");
  EXPECT_EQ(c.Lookup("first").stem.data(), first.stem.data());
  c.Insert("one-too-many", "x");
  EXPECT_NE(c.generation(), generation);
  const std::size_t cleared = c.generation();
  c.Clear();
  EXPECT_NE(c.generation(), cleared);
}

// A released cache forgets like a cleared one and fills again as before.
TEST(StemCacheTest, ReleaseForgetsAndFillsAgain) {
  StemCache c(/*max_entries=*/64, /*max_bytes=*/4096);
  for (int i = 0; i < 40; ++i) c.Insert("w" + std::to_string(i), "s" + std::to_string(i));
  c.InsertDropped("the");
  const std::size_t generation = c.generation();
  c.Release();
  EXPECT_NE(c.generation(), generation);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.Find("w1").has_value());
  EXPECT_EQ(c.Lookup("the").kind, StemCache::Kind::kAbsent);
  c.Release();  // twice is fine
  for (int i = 0; i < 64; ++i) c.Insert("v" + std::to_string(i), "t" + std::to_string(i));
  EXPECT_EQ(c.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(c.Find("v" + std::to_string(i)), "t" + std::to_string(i)) << i;
}

// A full cache keeps the terms looked up since they came in and forgets the
// others, unless the kept ones would fill more than half of it.
TEST(StemCacheTest, EvictionKeepsTheTermsInUse) {
  StemCache c(/*max_entries=*/8, /*max_bytes=*/1024);
  for (int i = 0; i < 8; ++i) c.Insert("t" + std::to_string(i), "s" + std::to_string(i));
  c.InsertDropped("t0");  // already present: unchanged
  ASSERT_EQ(c.Lookup("t1").stem, "s1");
  ASSERT_EQ(c.Lookup("t2").stem, "s2");
  const std::size_t generation = c.generation();
  c.Insert("new", "n");
  EXPECT_EQ(c.evictions(), 1u);
  EXPECT_NE(c.generation(), generation);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.Lookup("t1").stem, "s1");
  EXPECT_EQ(c.Lookup("t1").stem_hash, korvi::HashTerm("s1"));
  EXPECT_EQ(c.Lookup("t2").stem, "s2");
  EXPECT_EQ(c.Lookup("new").stem, "n");
  EXPECT_EQ(c.Lookup("t3").kind, StemCache::Kind::kAbsent);
  // When the terms in use fill more than half of the cache (here seven of
  // eight), everything goes.
  c.InsertDropped("d");
  for (int i = 0; i < 3; ++i) c.Insert("u" + std::to_string(i), "v");
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c.Lookup("d").kind, StemCache::Kind::kDropped);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Lookup("u" + std::to_string(i)).stem, "v");
  c.Insert("last", "l");
  ASSERT_EQ(c.size(), 8u);
  c.Insert("over", "o");
  EXPECT_EQ(c.evictions(), 2u);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.Lookup("over").stem, "o");
  EXPECT_EQ(c.Lookup("d").kind, StemCache::Kind::kAbsent);
}

TEST(StemCacheTest, HitsAreExactUnderChurn) {
  StemCache c(/*max_entries=*/300, /*max_bytes=*/1 << 20);
  std::unordered_map<std::string, std::string> want;
  std::uint64_t x = 12345;
  std::size_t hits = 0;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Skewed so that a few keys recur often, like words in text.
    const std::uint64_t r = (x >> 33) % 1000;
    const std::string key = "k" + std::to_string(r * r / 700);
    const std::string stem = "s" + std::to_string(std::hash<std::string>{}(key) % 977);
    want[key] = stem;
    if (auto got = c.Find(key)) {
      ASSERT_EQ(*got, stem) << key;
      ++hits;
    } else {
      c.Insert(key, stem);
    }
  }
  EXPECT_GT(c.evictions(), 0u);
  EXPECT_GT(hits, 4000u);
}

// Words to stem: a generated vocabulary large enough to fill the per-thread
// cache several times, with inflections, invalid UTF-8, a Y, long words and
// non-Latin text.
std::vector<std::string> Vocabulary() {
  const char* suffixes[] = {"", "s", "ing", "ed", "ational", "ness", "ly", "ies", "izer", "fulness", "Y"};
  std::vector<std::string> words = {"",         "a",    "ab",     "caresses",     "ponies", "sky",
                                    "a\xFF" "b", "\xC3", "hopping", "généralement", "Яблоки", "running"};
  std::uint64_t x = 7;
  for (int i = 0; i < 6000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string root;
    const int len = 3 + static_cast<int>((x >> 60) % 10);
    for (int k = 0; k < len; ++k) root += static_cast<char>('a' + (x >> (5 * k % 55)) % 26);
    for (const char* s : suffixes) words.push_back(root + s);
  }
  words.push_back(std::string(StemCache::kMaxTermBytes, 'z') + "ing");
  words.push_back(std::string(StemCache::kMaxTermBytes - 3, 'z') + "ing");
  return words;
}

// What the stemmer gives with no cache in between.
std::vector<std::string> StemDirectly(const char* algorithm, const std::vector<std::string>& words) {
  sb_stemmer* s = sb_stemmer_new(algorithm, "UTF_8");
  EXPECT_NE(s, nullptr);
  std::vector<std::string> out;
  for (std::string w : words) {
    if (!vesko::ValidUTF8(w)) w = BuildTermFromRunes(DecodeRunes(w));
    const sb_symbol* r = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(w.data()), static_cast<int>(w.size()));
    out.emplace_back(reinterpret_cast<const char*>(r), static_cast<std::size_t>(sb_stemmer_length(s)));
  }
  sb_stemmer_delete(s);
  return out;
}

TEST(SnowballStemmerTest, CachedStemsMatchTheStemmerAcrossThreads) {
  const std::vector<std::string> words = Vocabulary();
  ASSERT_GT(words.size(), 2 * 16384u);  // more than the per-thread cache holds
  for (const char* algorithm : {"porter", "english", "russian"}) {
    const std::vector<std::string> want = StemDirectly(algorithm, words);
    auto stemmer = SnowballStemmer::New(algorithm);
    ASSERT_TRUE(stemmer.has_value());
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Each thread walks the words in its own order, three times, so it
        // sees hits, misses and evictions at different moments.
        for (int pass = 0; pass < 3; ++pass) {
          for (std::size_t j = 0; j < words.size(); ++j) {
            const std::size_t i = (j * (2 * t + 1) + pass * 101) % words.size();
            std::string w = words[i];
            stemmer->Stem(w);
            if (w != want[i]) ++mismatches[t];
            // A frequent word between the others.
            std::string f = words[i % 50];
            stemmer->Stem(f);
            if (f != want[i % 50]) ++mismatches[t];
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << algorithm << " thread " << t;
  }
}

// A thread that gives its memos back between words keeps stemming exactly:
// its stemmers stay, their caches start again.
TEST(SnowballStemmerTest, StemsStayExactWhenTheThreadReleasesItsMemos) {
  const std::vector<std::string> words = Vocabulary();
  for (const char* algorithm : {"english", "german"}) {
    const std::vector<std::string> want = StemDirectly(algorithm, words);
    auto stemmer = SnowballStemmer::New(algorithm);
    ASSERT_TRUE(stemmer.has_value());
    int mismatches = 0;
    std::thread worker([&] {
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < words.size(); ++i) {
          if (i % 5000 == 0) ReleaseThreadMemos();
          std::string w = words[i];
          stemmer->Stem(w);
          if (w != want[i]) ++mismatches;
        }
      }
    });
    worker.join();
    EXPECT_EQ(mismatches, 0) << algorithm;
  }
}

}  // namespace
}  // namespace korvi::analysis
