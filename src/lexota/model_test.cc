/*
 * Checks the loading path in layers with small made-up models: decoding a message, reading an
 * archive, then registry and cache together, also from several threads and from a directory. Tests
 * that load make their own ModelStore, so nothing they register or cache reaches another test.
 * Several failures are matched by their full text, so rewording an error in the decoder means
 * changing the expectation here as well.
 */
#include "lexota/model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "base/testing/temp_dir.h"
#include "lexota/fatal_error.h"
#include "lexota/testing_fixtures.h"

namespace lexota {
namespace {

using testing::FixtureFileSet;
using testing::ModelArchive;
using testing::NgramTable;

// Returns the error text, or an empty string on success, so that a test can compare either outcome
// in one line. `*out` is left alone on failure.
std::string Decode(const std::string& message, LanguageModel* out) {
  auto model = DecodeLanguageModel(vesko::AsBytes(std::string_view(message)));
  if (!model) return model.error().text();
  *out = std::move(*model);
  return "";
}

TEST(ModelTest, DecodeGroupsAndLookups) {
  // "b" and "c" have the same probability, and the last two n-grams take two and four bytes in
  // UTF-8 but count as one character each.
  const NgramTable table = {{"a", 0.5}, {"b", 0.25}, {"c", 0.25}, {"ä", 0.125}, {"\U0001F600", 1.0}};
  LanguageModel model;
  ASSERT_EQ(Decode(testing::EncodeModelMessage(Language::English, 1, table), &model), "");
  EXPECT_EQ(model.size(), 5u);
  for (const auto& [g, p] : table) EXPECT_EQ(model.Lookup(g), p) << g;
  EXPECT_EQ(model.Lookup("z"), 0.0);
  EXPECT_EQ(model.Lookup(""), 0.0);
  EXPECT_EQ(model.Lookup("ab"), 0.0);
  auto entries = model.Entries();
  // Entries come in slot order, which depends on the hash, so they are sorted before the
  // comparison.
  std::sort(entries.begin(), entries.end());
  const std::vector<std::pair<std::string, double>> want(table.begin(), table.end());
  EXPECT_EQ(entries, want);
}

TEST(ModelTest, LaterDuplicateWinsAndForeignLengthsLoad) {
  // Two sets naming the same n-gram: the later value stays. A file may hold
  // n-grams of another length than its name says.
  std::string message;
  // Writes a set byte by byte: 0x09 is field 1 with wire type 1 (the probability as 8
  // little-endian bytes), and 0x12 is field 2 with wire type 2 (an n-gram after its length).
  auto set = [](double p, std::vector<std::string> grams) {
    std::string s;
    s.push_back(0x09);
    vesko::AppendLE(s, std::bit_cast<std::uint64_t>(p));
    for (const auto& g : grams) {
      s.push_back(0x12);
      vesko::AppendUvarint(s, g.size());
      s += g;
    }
    return s;
  };
  for (const std::string& s : {set(0.5, {"ab", "xyz"}), set(0.25, {"ab"})}) {
    // 0x22 is field 4 with wire type 2: one ngram set inside the model message.
    message.push_back(0x22);
    vesko::AppendUvarint(message, s.size());
    message += s;
  }
  LanguageModel model;
  ASSERT_EQ(Decode(message, &model), "");
  // Three n-grams were written, but "ab" takes one slot and is counted once.
  EXPECT_EQ(model.size(), 2u);
  EXPECT_EQ(model.Lookup("ab"), 0.25);
  EXPECT_EQ(model.Lookup("xyz"), 0.5);
}

TEST(ModelTest, CorruptMessagesFailCleanly) {
  const std::string valid =
      testing::EncodeModelMessage(Language::German, 3, {{"abc", 0.5}, {"bcd", 0.25}, {"cde", 0.125}});
  // Every truncation either decodes (at a field boundary) or fails; none crashes.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    LanguageModel model;
    Decode(valid.substr(0, n), &model);
  }
  struct Case {
    std::string message;
    std::string error;
  };
  // In order: a set that claims 5 bytes where 2 are left; C3 followed by 28, which is no
  // continuation byte; tag 0x33, field 6 with wire type 3; tag 0x20, field 4 as a varint; and a
  // ten-byte varint whose last byte goes beyond bit 63. The lengths are passed so that each string
  // is exactly the bytes meant.
  const Case cases[] = {
      {std::string("\x22\x05\x12\x03", 4), "decode language model: unexpected end of data"},
      {std::string("\x22\x04\x12\x02\xC3\x28", 6), "decode language model: ngram is not valid UTF-8"},
      {std::string("\x33", 1), "decode language model: unsupported wire type 3"},
      {std::string("\x20\x01", 2), "decode language model: field 4 has wire type 0"},
      {std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 11),
       "decode language model: varint overflows a 64-bit integer"},
  };
  for (const Case& c : cases) {
    LanguageModel model;
    EXPECT_EQ(Decode(c.message, &model), c.error);
  }
  LanguageModel model;
  EXPECT_EQ(Decode(testing::EncodeModelMessage(Language::German, 1, {{"a", 2.0}}), &model),
            "decode language model: probability 2 is not at most 1");
  // NaN has a case of its own because a plain `p > 1` test would let it through.
  EXPECT_EQ(Decode(testing::EncodeModelMessage(Language::German, 1, {{"a", std::nan("")}}), &model),
            "decode language model: probability nan is not at most 1");
  // Unknown fields are skipped.
  EXPECT_EQ(Decode(std::string("\x28\x07\x31", 3) + std::string(8, '\0'), &model), "");
}

TEST(ModelTest, ArchiveMember) {
  // The member's name differs from that of any model file, as the reader goes by position and not
  // by name.
  const std::string archive = testing::ZipSingleMember("other-name.bin", "payload bytes");
  auto member = ReadFirstArchiveMember(vesko::AsBytes(std::string_view(archive)));
  ASSERT_TRUE(member.has_value()) << member.error().text();
  EXPECT_EQ(*member, "payload bytes");
  // Nothing at all, a ZIP signature with no archive behind it, and an archive cut in half, which
  // loses the directory at its end.
  for (const std::string& bad : {std::string(), std::string("PK\x03\x04 not a zip"), archive.substr(0, archive.size() / 2)}) {
    auto r = ReadFirstArchiveMember(vesko::AsBytes(std::string_view(bad)));
    ASSERT_FALSE(r.has_value());
    // Only the start of the text is compared, since what follows can come from libzip.
    EXPECT_EQ(r.error().text().rfind("open model archive", 0), 0u) << r.error().text();
  }
}

TEST(ModelTest, RegistryAndLoading) {
  ModelStore store;
  store.registry().Register("el", FixtureFileSet(Language::Greek, {{1, {{"α", 0.6}, {"β", 0.4}}}}));
  ModelCache& bigrams = store.cache(2);
  ModelCache& unigrams = store.cache(1);

  // No bigram file: nothing, and nothing cached.
  EXPECT_EQ(LoadLanguageModels(bigrams, store.registry(), Language::Greek, 2), nullptr);
  // A miss must leave the slot empty, or the file registered next would never be looked for.
  EXPECT_EQ(bigrams.Get(Language::Greek), nullptr);
  // Registering the file later is seen by the next request.
  store.registry().Register("el", FixtureFileSet(Language::Greek, {{1, {{"α", 0.6}, {"β", 0.4}}}, {2, {{"αβ", 1.0}}}}));
  const LanguageModel* bigram = LoadLanguageModels(bigrams, store.registry(), Language::Greek, 2);
  ASSERT_NE(bigram, nullptr);
  EXPECT_EQ(bigram->Lookup("αβ"), 1.0);

  // Unknown and languages without models have none.
  EXPECT_EQ(LoadLanguageModels(unigrams, store.registry(), Language::Unknown, 1), nullptr);
  EXPECT_EQ(LoadLanguageModels(unigrams, store.registry(), Language::Latin, 1), nullptr);
  EXPECT_FALSE(LoadProtobufData(store.registry(), Language::Latin, 1).has_value());
  // No file name exists for length 6, so this throws, whereas a missing file only gives an empty
  // result.
  EXPECT_THROW(LoadProtobufData(store.registry(), Language::Greek, 6), FatalError);

  // The second request is served from the cache: the registry no longer matters.
  const LanguageModel* first = LoadLanguageModels(unigrams, store.registry(), Language::Greek, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), 2u);
  // The empty set replaces Greek's files, so a load that went back to the registry would now
  // return nullptr.
  store.registry().Register("el", ModelFileSet());
  EXPECT_EQ(LoadLanguageModels(unigrams, store.registry(), Language::Greek, 1), first);
}

TEST(ModelTest, UndecodableModelIsFatal) {
  ModelStore store;
  ModelFileSet set;
  // The archive is sound but its message is not: a set announced with 5 bytes and none following.
  // The bigram file below fails one step earlier, as an archive.
  set.AddOwnedFile("unigrams.pb.bin.zip", testing::ZipSingleMember("unigrams.pb.bin", "\x22\x05"));
  set.AddOwnedFile("bigrams.pb.bin.zip", "not an archive");
  store.registry().Register("en", std::move(set));
  try {
    LoadLanguageModels(store.cache(1), store.registry(), Language::English, 1);
    FAIL() << "no error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "decode language model: unexpected end of data");
  }
  EXPECT_THROW(LoadLanguageModels(store.cache(2), store.registry(), Language::English, 2), FatalError);
  // The exception leaves before Store is reached, so no partly decoded table is cached.
  EXPECT_EQ(store.cache(1).Get(Language::English), nullptr);
}

TEST(ModelTest, ConcurrentLoadsGiveCompleteTables) {
  ModelStore store;
  NgramTable table;
  // Makes 676 bigrams with 26 different probabilities, set by the first letter: "zq" gets 26 / 64
  // = 0.40625. Dividing by 64 is exact in binary, so the values can be compared for equality.
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) table[std::string{a, b}] = (a - 'a' + 1) / 64.0;
  }
  store.registry().Register("fr", FixtureFileSet(Language::French, {{2, table}}));
  std::vector<const LanguageModel*> got(8);
  {
    // Leaving this block joins the threads, so `got` is complete before it is read. Each thread
    // writes only its own element.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { got[i] = LoadLanguageModels(store.cache(2), store.registry(), Language::French, 2); });
    }
  }
  for (const LanguageModel* m : got) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size(), table.size());
    EXPECT_EQ(m->Lookup("zq"), 26 / 64.0);
  }
  // Threads that missed the cache together may hold different tables, so the pointers need not be
  // equal; the cached one only has to be among them.
  const LanguageModel* cached = store.cache(2).Get(Language::French);
  EXPECT_NE(std::find(got.begin(), got.end(), cached), got.end());
}

TEST(ModelTest, FilesFromDirectory) {
  vesko::testing::TempDir dir;
  const std::string archive = ModelArchive(Language::Dutch, 3, {{"een", 0.5}});
  // Only one of the five possible files is there, which must not make reading the directory fail.
  dir.Write("trigrams.pb.bin.zip", archive);
  auto set = ModelFileSet::FromDirectory(dir.path());
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(set->size(), 1u);
  ModelStore store;
  store.registry().Register("nl", std::move(*set));
  const LanguageModel* m = LoadLanguageModels(store.cache(3), store.registry(), Language::Dutch, 3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Lookup("een"), 0.5);
}

}  // namespace
}  // namespace lexota
