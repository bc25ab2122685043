// Checks every shipped model file against the rules the detector relies on,
// and that the registry finds exactly the shipped languages.
#include "lexota/models/embedded.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/bytes.h"
#include "lexota/language.h"
#include "lexota/model.h"
#include "lexota/ngram.h"

namespace lexota {
namespace {

// The two lists must not overlap: together they name 25 + 5 = 30 languages, the number of file
// sets the first test demands. A new language goes into one of them and raises that number.
const std::set<std::string> kFiveLengths = {"ar", "bg", "ca", "da", "de", "en", "es", "eu", "fa", "fi", "fr", "ga", "hi",
                                            "hr", "hu", "id", "it", "nb", "nl", "pl", "pt", "ro", "ru", "sv", "tr"};
const std::set<std::string> kUnigramsOnly = {"el", "hy", "ja", "ko", "zh"};

// N-grams that share one probability. The value belongs to each n-gram separately and is not
// divided among them.
struct RawSet {
  double probability = 0;
  std::vector<std::string> ngrams;
};

struct RawModel {
  std::uint64_t language = 0;
  std::uint64_t ngram_length = 0;
  std::uint64_t total_ngrams = 0;
  std::vector<RawSet> sets;
};

// A strict reader of the model message: only the fields the format has.
vesko::Result<RawModel> ParseRaw(vesko::Bytes bytes) {
  RawModel m;
  vesko::ByteReader r(bytes);
  while (!r.empty()) {
    VESKO_ASSIGN_OR_RETURN(const std::uint64_t tag, r.ReadUvarint());
    // A tag holds the field number above three bits of wire type: (4 << 3) | 2 = 34 is field 4,
    // length-delimited. A repeated scalar field overwrites the earlier value, while each field 4
    // appends another set.
    switch (tag) {
      case (1 << 3) | 0: { VESKO_ASSIGN_OR_RETURN(m.language, r.ReadUvarint()); break; }
      case (2 << 3) | 0: { VESKO_ASSIGN_OR_RETURN(m.ngram_length, r.ReadUvarint()); break; }
      case (3 << 3) | 0: { VESKO_ASSIGN_OR_RETURN(m.total_ngrams, r.ReadUvarint()); break; }
      case (4 << 3) | 2: {
        VESKO_ASSIGN_OR_RETURN(auto set_bytes, r.ReadLengthPrefixed());
        vesko::ByteReader s(set_bytes);
        RawSet set;
        while (!s.empty()) {
          VESKO_ASSIGN_OR_RETURN(const std::uint64_t t, s.ReadUvarint());
          if (t == ((1 << 3) | 1)) {
            VESKO_ASSIGN_OR_RETURN(const std::uint64_t bits, s.ReadU64LE());
            // The eight bytes are the bit pattern of a double, so they are copied; a cast would
            // convert the integer's value instead.
            std::memcpy(&set.probability, &bits, 8);
          } else if (t == ((2 << 3) | 2)) {
            VESKO_ASSIGN_OR_RETURN(auto g, s.ReadLengthPrefixed());
            set.ngrams.emplace_back(vesko::AsStringView(g));
          } else {
            return vesko::Fail("unexpected field in set");
          }
        }
        m.sets.push_back(std::move(set));
        break;
      }
      default:
        // An ordinary protobuf reader skips fields it doesn't know; failing here makes a change of
        // format show up as a test failure.
        return vesko::Fail("unexpected field " + std::to_string(tag));
    }
  }
  return m;
}

std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    // Moves i past one code point. Ill-formed bytes give a negative c, which is kept and later
    // fails the letter check.
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

TEST(EmbeddedModels, ExactlyTheShippedFileSets) {
  std::map<std::string, std::set<std::string>> files;
  for (const auto& f : EmbeddedModelFiles()) files[std::string(f.code)].insert(std::string(f.name));
  // With the membership check below, this count also proves that no listed language is absent.
  ASSERT_EQ(files.size(), 30u);
  const std::set<std::string> all = {"unigrams.pb.bin.zip", "bigrams.pb.bin.zip", "trigrams.pb.bin.zip",
                                     "quadrigrams.pb.bin.zip", "fivegrams.pb.bin.zip"};
  for (const auto& [code, names] : files) {
    if (kFiveLengths.count(code)) {
      EXPECT_EQ(names, all) << code;
    } else {
      ASSERT_TRUE(kUnigramsOnly.count(code)) << "unexpected language " << code;
      EXPECT_EQ(names, std::set<std::string>{"unigrams.pb.bin.zip"}) << code;
    }
  }
}

TEST(EmbeddedModels, EveryFileFollowsTheContentRules) {
  for (const auto& f : EmbeddedModelFiles()) {
    SCOPED_TRACE(std::string(f.code) + "/" + std::string(f.name));
    auto member = ReadFirstArchiveMember(f.contents);
    // An ASSERT ends the whole test at the first bad file, so the files after it go unchecked; an
    // EXPECT lets the loop continue.
    ASSERT_TRUE(member.has_value()) << member.error().text();
    auto raw = ParseRaw(vesko::AsBytes(*member));
    ASSERT_TRUE(raw.has_value()) << raw.error().text();

    int length = 0;
    // The length comes from the file name, for example 2 for "bigrams.pb.bin.zip", and is then
    // compared with the one stored inside. A name that matches nothing leaves 0.
    for (int n = 1; n <= 5; ++n) {
      if (GetNgramNameByLength(n) + "s.pb.bin.zip" == f.name) length = n;
    }
    ASSERT_NE(length, 0);
    EXPECT_EQ(raw->ngram_length, static_cast<std::uint64_t>(length));
    const Language lang = [&] {
      for (Language l : AllLanguages()) {
        if (LanguageCode(l) == f.code) return l;
      }
      return Language::Unknown;
    }();
    ASSERT_NE(lang, Language::Unknown);
    // Files store the numeric value of the enum, so renumbering Language breaks the match with the
    // shipped data.
    EXPECT_EQ(raw->language, static_cast<std::uint64_t>(lang));

    // Kept across all sets of the file, so an n-gram listed under two probabilities fails too.
    std::set<std::string> seen;
    std::set<double> probabilities;
    // Keyed by all code points but the last: "the" adds its probability to the sum for "th".
    std::map<std::u32string, double> prefix_sums;
    double unigram_sum = 0;
    std::size_t count = 0;
    for (const auto& set : raw->sets) {
      EXPECT_GT(set.probability, 0.0);
      EXPECT_LE(set.probability, 1.0);
      EXPECT_TRUE(probabilities.insert(set.probability).second) << "one set per probability";
      for (const auto& g : set.ngrams) {
        ++count;
        ASSERT_TRUE(seen.insert(g).second) << "duplicate n-gram " << g;
        const std::u32string cps = Decode(g);
        // Counts code points, not bytes: "ж" takes two bytes but has length 1.
        ASSERT_EQ(cps.size(), static_cast<std::size_t>(length)) << g;
        for (char32_t c : cps) {
          const auto gc = U_GET_GC_MASK(static_cast<UChar32>(c));
          ASSERT_TRUE((gc & U_GC_L_MASK) != 0) << "not a letter in " << g;
          // Letters without case, such as ideographs, pass; only upper-case and title-case ones
          // are refused.
          ASSERT_FALSE((gc & (U_GC_LU_MASK | U_GC_LT_MASK)) != 0) << "upper-case letter in " << g;
        }
        if (length == 1) {
          // Added once per n-gram: a set with probability 0.1 and three letters contributes 0.3.
          unigram_sum += set.probability;
        } else {
          prefix_sums[cps.substr(0, cps.size() - 1)] += set.probability;
        }
      }
    }
    EXPECT_EQ(raw->total_ngrams, count);
    if (length == 1) {
      EXPECT_NEAR(unigram_sum, 1.0, 1e-9);
    }
    // Probabilities are relative to the prefix, so those sharing one can't exceed 1. Less than 1
    // is accepted, unlike for unigrams; the 1e-9 allows for rounding.
    for (const auto& [prefix, sum] : prefix_sums) ASSERT_LE(sum, 1.0 + 1e-9);
  }
}

TEST(EmbeddedModels, RegistryFindsEveryShippedSetAndNoOther) {
  RegisterEmbeddedModels();
  RegisterEmbeddedModels();  // idempotent
  for (Language l : AllLanguages()) {
    const std::string code = LanguageCode(l);
    const bool five = kFiveLengths.count(code) > 0;
    const bool one = kUnigramsOnly.count(code) > 0;
    SCOPED_TRACE(code);
    // For "el" length 1 must load and length 5 must not; a language in neither list must load
    // nothing.
    EXPECT_EQ(LoadProtobufData(l, 1).has_value(), five || one);
    EXPECT_EQ(LoadProtobufData(l, 5).has_value(), five);
  }
  EXPECT_FALSE(LoadProtobufData(Language::Unknown, 1).has_value());
  const LanguageModel* en = LoadLanguageModels(DefaultModelStore().cache(1), Language::English, 1);
  ASSERT_NE(en, nullptr);
  // Checks that real frequencies reach Lookup, using a common and a rare English letter.
  EXPECT_GT(en->Lookup("e"), en->Lookup("q"));
  // A letter the English model doesn't contain yields zero.
  EXPECT_EQ(en->Lookup("ж"), 0.0);
}

}  // namespace
}  // namespace lexota
