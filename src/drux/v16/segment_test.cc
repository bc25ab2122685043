// Version 16: golden bytes of the sections layout, opening checks, older
// files, the differential against a brute-force model and version 17, and
// merging with updated fields.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/testing/resident.h"
#include "base/testing/temp_dir.h"
#include "drux/common/presection_merge.h"
#include "drux/v14/segment.h"
#include "drux/v15/segment.h"
#include "drux/v16/segment.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "drux/v17/test_docs.h"

namespace drux::v16 {
namespace {

using korvi::FieldIndexingOptions;
using v17::testing::BruteIndex;
using v17::testing::kIS;
using v17::testing::TestDoc;
using v17::testing::TestField;

// Fields made with kBody carry term vectors, so their postings hold locations; those made with
// kTag carry doc values, and no locations unless a test adds the term vector option.
constexpr std::uint32_t kBody = kIS | FieldIndexingOptions::kIncludeTermVectors;
constexpr std::uint32_t kTag = kIS | FieldIndexingOptions::kDocValues;
// The uvarint of the largest 64-bit value: nine bytes with seven one bits each and a last byte of
// 01, 63 + 1 = 64 bits. It takes ten bytes, so two of them fill the first 20 bytes of a field
// header without doc values.
const std::string kMarker = "FF FF FF FF FF FF FF FF FF 01";

// Formats the bytes as two upper-case digits each with a space between. The loop variable is
// unsigned, so that a byte such as 0xFF prints as FF and not as a sign-extended number. Empty
// input gives an empty string; the check keeps pop_back off it.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Seven bits per byte, lowest group first: 300 = 2 * 128 + 44 gives 0x80 | 44 = AC, then 02.
std::string Uv(std::uint64_t v) {
  std::string s;
  vesko::AppendUvarint(s, v);
  return s;
}

// A file that cannot be opened reads as an empty string, so a wrong path shows up in the caller's
// size or content checks.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Shifts in eight bytes, highest first. The cast to an unsigned byte matters: a negative char
// would be sign-extended and set the bits already shifted in. The caller must see to it that at +
// 8 lies within the view.
std::uint64_t BE64(std::string_view s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// The n low bytes of v, highest first, so BE(13, 4) is 00 00 00 0D. Higher bytes of v are cut off.
std::string BE(std::uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Replaces the footer's checksum so that an edited file passes Verify.
std::string Reseal(std::string file) {
  // The checksum covers the whole file except its last four bytes, which hold the checksum itself
  // in big-endian order. The file must therefore be at least four bytes long.
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size() - 4)));
  file.replace(file.size() - 4, 4, BE(crc, 4));
  return file;
}

// A thesaurus field: its terms must reach no inverted data.
class SynField final : public korvi::SynonymField {
 public:
  // The inner field is indexed and has doc values and real tokens. A build that treated this as an
  // ordinary field would thus produce a dictionary and doc values, which the test would notice.
  explicit SynField(std::vector<std::string> tokens) : inner_("syn", "s", kTag, std::move(tokens)) {}
  // Passes each token as a term with an empty list of synonyms. The const_cast is needed because
  // AnalyzedTokenFrequencies is not const, and the [0] merely dereferences the pointer it returns.
  void IterateSynonyms(
      vesko::FunctionRef<void(std::string_view, std::span<const std::string>)> visitor) const override {
    for (const auto& t : const_cast<TestField&>(inner_).AnalyzedTokenFrequencies()[0]) visitor(t.Term, {});
  }
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return inner_.AnalyzedLength(); }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return inner_.AnalyzedTokenFrequencies(); }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return "syn"; }
  std::uint64_t NumPlainTextBytes() const override { return 1; }
  korvi::FieldIndexingOptions Options() const override { return kTag; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return "s"; }

 private:
  TestField inner_;
};

// A document of plain fields plus extra fields given by the test.
class MixedDoc final : public korvi::Document {
 public:
  explicit MixedDoc(std::string id) : base_(std::move(id)) {}
  TestDoc& base() { return base_; }
  void AddExtra(std::unique_ptr<korvi::Field> f) { extra_.push_back(std::move(f)); }
  void AddComposite(std::unique_ptr<korvi::CompositeField> f) { composite_.push_back(std::move(f)); }
  // Nothing to add here: the wrapped TestDoc supplies the "_id" field itself, and VisitFields
  // passes it on.
  void AddIDField() override {}
  bool HasComposite() const override { return !composite_.empty(); }
  std::string_view ID() const override { return base_.ID(); }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  // Composite fields are reached through this visit alone; VisitFields leaves them out.
  void VisitComposite(korvi::CompositeFieldVisitor v) override {
    for (auto& c : composite_) v(*c);
  }
  // The plain fields come first, then the extras in the order they were added, so a test controls
  // the order in which a build meets two fields of the same name.
  void VisitFields(korvi::FieldVisitor v) override {
    base_.VisitFields(v);
    for (auto& f : extra_) v(*f);
  }

 private:
  TestDoc base_;
  std::vector<std::unique_ptr<korvi::Field>> extra_;
  std::vector<std::unique_ptr<korvi::CompositeField>> composite_;
};

// An "_all" field whose locations name the fields they came from.
class AllField final : public korvi::CompositeField {
 public:
  // Builds the token table directly from (source field, term) pairs. Positions count from 1 across
  // the whole list, and a repeated term adds to one entry. For body/river, gone/stone, gone/river
  // the result is "river" with frequency 2 at positions 1 and 3, and "stone" with frequency 1 at
  // position 2.
  AllField(std::vector<std::pair<std::string, std::string>> tokens) {
    std::uint64_t pos = 1;
    for (auto& [field, term] : tokens) {
      auto [tf, added] = tfs_.Insert(term);
      tf->SetFrequency(tf->Frequency() + 1);
      korvi::TokenLocation l;
      // Locations refer to their field's name; it lives with this field.
      l.Field = names_.emplace_back(field);
      l.Start = 0;
      l.End = static_cast<std::int64_t>(term.size());
      l.Position = static_cast<std::int64_t>(pos++);
      locs_.push_back(l);
      // The table keeps a pointer to the stored location, not a copy, so locs_ must not move its
      // elements while the loop adds more.
      tf->Locations.push_back(&locs_.back());
    }
    length_ = static_cast<std::int64_t>(tokens.size());
  }
  // The tokens are fixed by the constructor, so composing other fields into this one leaves them
  // unchanged.
  void Compose(std::string_view, std::int64_t, korvi::TokenFrequencies&) override {}
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return length_; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return "_all"; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  korvi::FieldIndexingOptions Options() const override { return FieldIndexingOptions::kIndexField |
                                                                 FieldIndexingOptions::kIncludeTermVectors; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return ""; }

 private:
  // Deques, because push_back at the end leaves existing elements where they are. In a vector,
  // growth would move the strings and locations, and the views in l.Field and the pointers in the
  // token table would dangle.
  std::deque<std::string> names_;
  korvi::TokenFrequencies tfs_;
  std::deque<korvi::TokenLocation> locs_;
  std::int64_t length_ = 0;
};

// Gives each test a directory of its own and registered sections. The directory belongs to the
// fixture, so it outlives the segments a test body holds as locals and their mappings.
class V16Test : public ::testing::Test {
 protected:
  // Building consults the section registry, so it has to be filled first. Running this before each
  // test is harmless, since repeated registration does nothing.
  void SetUp() override { RegisterSegmentSections(); }
  // Reports a failed build as a test failure but still returns, with null, so the caller has to
  // assert on the pointer before using it. The data length that New also returns is dropped.
  std::unique_ptr<SegmentBase> Build(const std::vector<korvi::Document*>& docs) {
    auto r = New(docs);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(r->first) : nullptr;
  }
  // The returned segment reads the file, not `sb`, so the caller may destroy the built segment
  // afterwards. Null after a failed open, as with Build.
  std::unique_ptr<FileSegment> PersistAndOpen(SegmentBase& sb, const std::string& name) {
    const std::string path = dir_ / name;
    auto st = sb.Persist(path);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    auto seg = Open(path);
    EXPECT_TRUE(seg) << (seg ? "" : seg.error().text());
    return seg ? std::move(*seg) : nullptr;
  }
  vesko::testing::TempDir dir_;
};

// ---- Golden bytes ----

TEST_F(V16Test, FieldsSectionRecordAndIndex) {
  SectionAddrs written;
  // Type 2 has no entry at all here. The record must still list it, because the pairs follow the
  // registry and not the addresses that were written.
  written[kInvertedTextSection] = {0x5A1};
  std::string out;
  const std::vector<std::string> fields = {"_id"};
  // The record takes 1 + 3 bytes for the name, 1 for the section count and 2 * 10 for the pairs,
  // 25 in all. With the section starting at file offset 100 the index therefore begins at 125.
  const std::uint64_t idx = AppendFieldsSection(out, 100, fields, written);
  EXPECT_EQ(Hex(out.substr(0, 25)), "03 5F 69 64 02 00 00 00 00 00 00 00 00 05 A1 00 02 00 00 00 00 00 00 00 00");
  EXPECT_EQ(idx, 125u);
  // One field, then the offset of its record, 0x64 = 100. Offsets count from the start of the file
  // and not from the start of the section.
  EXPECT_EQ(Hex(out.substr(25)), "01 00 00 00 00 00 00 00 64");
  // 250000 / 100 = 2500 bytes per document, times 400 + 100 documents, is 1250000.
  EXPECT_EQ(BufferEstimate(250000, 100, 400), 1250000u);
  // A last build of zero documents must not lead to a division by zero.
  EXPECT_EQ(BufferEstimate(0, 0, 400), 0u);
}

TEST_F(V16Test, NumberingHeadersAndFooter) {
  TestDoc d("x");
  d.Add("title", "t", kIS, {"t"});
  d.Add("_all", "a", FieldIndexingOptions::kIndexField, {"a"});
  d.Add("Body", "b", kIS, {"b"});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  // "_id" is field 0 whatever the others are called; the rest are in byte order, not in the order
  // they were added: 'B' (42) before '_' (5F) before 't' (74).
  EXPECT_THAT(sb->Fields(), ::testing::ElementsAre("_id", "Body", "_all", "title"));
  // Every field lists both sections, the thesaurus one empty.
  for (const auto& m : sb->FieldsSections()) {
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m.at(kInvertedTextSection), 0u);
    EXPECT_EQ(m.at(kSynonymSection), 0u);
  }
  // A field without doc values: the marker twice, then its dictionary.
  const std::uint64_t addr = sb->FieldsSections()[0].at(kInvertedTextSection);
  // The built segment and its file share their data offsets, so an address taken from one can be
  // looked up in the other.
  auto file = PersistAndOpen(*sb, "s");
  ASSERT_TRUE(file);
  auto loc = file->DictAddr("_id");
  ASSERT_TRUE(loc);
  // Two ten-byte markers make up the 20, and the uvarint right after them is the dictionary's
  // offset, the value DictAddr returns.
  EXPECT_EQ(Hex(sb->mem().substr(addr, 20 + Uv(*loc).size())), kMarker + " " + kMarker + " " + Hex(Uv(*loc)));
  EXPECT_EQ(Hex(Uv(300)), "AC 02");
  EXPECT_EQ(file->DictAddr("nope").error().text(), "no such field 'nope'");

  const std::string bytes = ReadFile(dir_ / "s");
  // The file is the in-memory data unchanged plus the footer. The footer's 52 bytes are five
  // 64-bit numbers, then chunk mode, version and checksum of four bytes each: 40 + 12.
  ASSERT_EQ(bytes.size(), sb->mem().size() + kFooterLen);
  const std::string_view f = std::string_view(bytes).substr(bytes.size() - kFooterLen);
  EXPECT_EQ(BE64(f, 0), 1u);
  EXPECT_EQ(BE64(f, 8), sb->StoredIndexOffset());
  // The sections index offset is stored twice, at 16 and at 24.
  EXPECT_EQ(BE64(f, 16), sb->SectionsIndexOffset());
  EXPECT_EQ(BE64(f, 24), sb->SectionsIndexOffset());
  EXPECT_EQ(BE64(f, 32), 0u);
  // Chunk mode 1026 = 0x402 and version 16 = 0x10, both big-endian.
  EXPECT_EQ(Hex(f.substr(40, 8)), "00 00 04 02 00 00 00 10");
  EXPECT_TRUE(file->Verify());
  EXPECT_EQ(file->Version(), 16u);
  std::string out;
  // Writing to a string and persisting to a file must agree byte for byte, footer and checksum
  // included.
  ASSERT_TRUE(sb->WriteTo(&out));
  EXPECT_EQ(out, bytes);
}

TEST_F(V16Test, FrequencyNormLocationAndDocValueEntries) {
  // Field numbers: _id 0, a 1, body 2, tag 3.
  TestDoc d0("d0");
  d0.Add("a", "x", kIS, {"x"});
  d0.Add("body", "hello w w w q q q", kBody, {"hello", "w", "w", "w", "q", "q", "q"});
  d0.Add("tag", "t", kTag, {"b", "a", "b"});
  TestDoc d1("d1");
  // The last argument gives array positions; 300 is chosen because it needs two uvarint bytes in
  // the location entry checked below.
  d1.Add("body", "hello", kBody, {"hello"}, {1, 300});
  auto sb = Build({&d0, &d1});
  ASSERT_TRUE(sb);
  auto dict = sb->DictionaryImpl("body");
  ASSERT_TRUE(dict && *dict);
  // Looks up a term's value in the dictionary's transducer, which tells TermPostings where to
  // read. A missing term gives 0.
  auto value = [&](std::string_view term) {
    auto r = (*dict)->fst()->GetReader().Get(term);
    return r && *r ? **r : 0;
  };
  common::TermPostings<Traits> tp;
  ASSERT_TRUE(tp.Reset(sb.get(), value("w"), nullptr));
  ASSERT_TRUE(*tp.Next());
  // The first number is the frequency doubled, plus 1 when locations follow: 3 * 2 + 1 = 7. The
  // second is the field length, which happens to be 7 tokens as well.
  EXPECT_EQ(Hex(tp.freq_norm_bytes()), "07 07");  // frequency 3 with locations, length 7
  ASSERT_TRUE(tp.Reset(sb.get(), value("hello"), nullptr));
  ASSERT_TRUE(*tp.Next());
  // A byte length of 5, then field 2, position 1, start 0, end 5 and no array positions.
  EXPECT_EQ(Hex(tp.loc_bytes()), "05 02 01 00 05 00");
  ASSERT_TRUE(*tp.Next());
  // The same location with array positions: length 8, field 2, position 1, start 0, end 5, then a
  // count of 2, the value 1 and 300 as AC 02. The length counts bytes, not numbers, so 300 adds
  // two.
  EXPECT_EQ(Hex(tp.loc_bytes()), "08 02 01 00 05 02 01 AC 02");
  const int tag = sb->FieldID("tag");
  ASSERT_EQ(tag, 3);
  auto r = sb->DvReader(tag)->Clone();
  std::vector<std::pair<std::uint64_t, std::string>> docs;
  ASSERT_TRUE(r->IterateAll(sb->Mem(), [&](std::uint64_t doc, std::string_view values) {
    docs.emplace_back(doc, Hex(values));
    return vesko::Ok();
  }));
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs[0].first, 0u);
  // The tokens were b, a, b: the stored terms are sorted, repeats appear once, and FF ends each
  // one. FF does not occur in UTF-8 text, so it cannot be mistaken for part of a term.
  EXPECT_EQ(docs[0].second, "61 FF 62 FF");
}

TEST_F(V16Test, SynonymFieldGetsNoInvertedData) {
  MixedDoc d("s1");
  d.base().Add("body", "one", kIS, {"one"});
  d.AddExtra(std::make_unique<SynField>(std::vector<std::string>{"car", "auto"}));
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  // The thesaurus field still gets a name and a number like any other field; it is its dictionary
  // and doc values that stay empty.
  EXPECT_THAT(sb->Fields(), ::testing::ElementsAre("_id", "body", "syn"));
  auto dict = sb->Dictionary("syn");
  ASSERT_TRUE(dict);
  EXPECT_EQ((*dict)->Cardinality(), 0);
  // The field's options ask for doc values, yet it must not be listed as having them.
  EXPECT_THAT(*sb->VisitableDocValueFields(), ::testing::IsEmpty());
  auto file = PersistAndOpen(*sb, "syn");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file->Dictionary("syn"))->Cardinality(), 0);
}

// A field that also carries a geo shape.
class GeoField final : public korvi::Field, public korvi::GeoShapeField {
 public:
  // One term with frequency 1 and no locations, which is enough for a posting and a doc value.
  GeoField(std::string term, std::string shape) : shape_(std::move(shape)) {
    tfs_.Insert(term).first->SetFrequency(1);
  }
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return 1; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 's'; }
  std::string_view Name() const override { return "loc"; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  korvi::FieldIndexingOptions Options() const override {
    return FieldIndexingOptions::kIndexField | FieldIndexingOptions::kDocValues;
  }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return shape_; }
  std::string_view EncodedShape() const override { return shape_; }
  // The parsed shape is unavailable on purpose: doc values have to be built from EncodedShape
  // alone.
  vesko::Result<std::shared_ptr<const korvi::GeoJSON>> GeoShape() const override { return vesko::Fail("none"); }

 private:
  std::string shape_;
  korvi::TokenFrequencies tfs_;
};

TEST_F(V16Test, EveryGeoShapeFollowsTheTermsInDocValues) {
  MixedDoc d("g");
  d.AddExtra(std::make_unique<GeoField>("g1", "SHAPE1"));
  d.AddExtra(std::make_unique<GeoField>("g2", "SHAPE2"));
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  std::vector<std::string> seen;
  const std::vector<std::string> fields = {"loc"};
  // Both fields are named "loc" and belong to one document. The expected order shows that the
  // terms of the two are gathered first and the shapes appended after them, rather than each shape
  // following its own term.
  auto r = sb->VisitDocValues(0, fields, [&](std::string_view, std::string_view t) { seen.emplace_back(t); }, nullptr);
  ASSERT_TRUE(r);
  EXPECT_THAT(seen, ::testing::ElementsAre("g1", "g2", "SHAPE1", "SHAPE2"));
}

TEST_F(V16Test, EmptyBatchHasOnlyTheIdField) {
  auto s = New({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first->Count(), 0u);
  EXPECT_THAT(s->first->Fields(), ::testing::ElementsAre("_id"));
  // "_id" exists even without documents, but nothing was written for it, so its address is 0.
  EXPECT_EQ(s->first->FieldsSections()[0].at(kInvertedTextSection), 0u);
  auto file = PersistAndOpen(*s->first, "empty");
  ASSERT_TRUE(file);
  EXPECT_THAT(file->Fields(), ::testing::ElementsAre("_id"));
  // A field without data is still a known field: its dictionary address is 0, not the "no such
  // field" error.
  EXPECT_EQ(*file->DictAddr("_id"), 0u);
}

// ---- Opening ----

TEST_F(V16Test, OtherVersionsAreRefusedAndVersion15Opens) {
  TestDoc d("a");
  d.Add("tag", "t", kTag, {"x"});
  std::vector<korvi::Document*> in = {&d};
  auto v14 = v14::New(in);
  ASSERT_TRUE(v14);
  ASSERT_TRUE(v14->first->Persist(dir_ / "v14"));
  // An unqualified Open is this version's; the segments of other versions are built and persisted
  // by their own namespaces.
  EXPECT_EQ(Open(dir_ / "v14").error().text(), "unsupported version 14");
  auto v17s = v17::New(in);
  ASSERT_TRUE(v17s);
  ASSERT_TRUE(v17s->first->Persist(dir_ / "v17"));
  EXPECT_EQ(Open(dir_ / "v17").error().text(), "unsupported version 17");
  auto v15s = v15::New(in);
  ASSERT_TRUE(v15s);
  ASSERT_TRUE(v15s->first->Persist(dir_ / "v15"));
  auto old = Open(dir_ / "v15");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ((*old)->Version(), 15u);
  // Version 15 has no fields section, so the offset stays 0 and the names come from the older
  // fields index.
  EXPECT_EQ((*old)->SectionsIndexOffset(), 0u);
  EXPECT_THAT((*old)->Fields(), ::testing::ElementsAre("_id", "tag"));
  EXPECT_THAT(*(*old)->VisitableDocValueFields(), ::testing::ElementsAre("tag"));
  EXPECT_EQ((*(*old)->Dictionary("tag"))->Cardinality(), 1);
  EXPECT_TRUE((*old)->Verify());
}

TEST_F(V16Test, DamagedFieldsSectionsAreRefused) {
  TestDoc d("a");
  d.Add("tag", "t", kTag, {"x"});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  ASSERT_TRUE(sb->Persist(dir_ / "good"));
  const std::string good = ReadFile(dir_ / "good");
  const std::size_t mem = good.size() - kFooterLen;
  const std::uint64_t idx = sb->SectionsIndexOffset();
  // With two fields the index starts with a one-byte count, so the record offsets lie at idx + 1
  // and idx + 9.
  const std::uint64_t rec0 = BE64(good, idx + 1);
  const std::uint64_t rec1 = BE64(good, idx + 9);
  // Field record 1 ("tag"): 03 t a g 02, then two pairs of 10 bytes.
  const std::uint64_t pair0 = rec1 + 5, pair1 = rec1 + 15;
  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
    std::string want;
  };
  // Ten FF bytes never end a 64-bit uvarint. The case "record 0" sets the offset of record 1 to 0,
  // where the stored data lies. Type 5 in the first pair leaves the field without type 0, and type
  // 0 in the second lists it twice. Address mem + 5 points into the footer. From the file's end,
  // 28 bytes back is footer offset 24, the sections index, and 8 bytes back is the version at 44.
  const std::vector<Case> cases = {
      {"count", [&](std::string& f) { f.replace(idx, 10, std::string(10, '\xff')); }, "does not decode"},
      {"record 0", [&](std::string& f) { f.replace(idx + 9, 8, BE(0, 8)); }, "outside the fields section"},
      {"no type 0", [&](std::string& f) { f.replace(pair0, 2, BE(5, 2)); }, "has no inverted text section"},
      {"type 0 twice", [&](std::string& f) { f.replace(pair1, 2, BE(0, 2)); }, "lists section 0 twice"},
      {"address outside", [&](std::string& f) { f.replace(pair0 + 2, 8, BE(mem + 5, 8)); }, "outside the data"},
      {"sections index 0", [&](std::string& f) { f.replace(f.size() - 28, 8, BE(0, 8)); }, "without a sections index"},
      {"version 13", [&](std::string& f) { f.replace(f.size() - 8, 4, BE(13, 4)); }, "unsupported version 13"},
  };
  (void)rec0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the edits do not add up. The checksum is left stale,
    // because Open does not compare it; the expected error has to come from the check of the
    // edited value.
    std::string f = good;
    c.edit(f);
    const auto path = dir_ / c.name;
    WriteFile(path, f);
    auto s = Open(path);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(), ::testing::HasSubstr(c.want));
  }
}

TEST_F(V16Test, EmptyDictionaryIsReportedWhenAsked) {
  TestDoc d("a");
  d.Add("tag", "t", kTag, {"x"});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  auto file = PersistAndOpen(*sb, "ok");
  ASSERT_TRUE(file);
  const std::uint64_t loc = *file->DictAddr("tag");
  std::string bytes = ReadFile(dir_ / "ok");
  // A zero length in place of the FST's (one-byte) length.
  ASSERT_LT(static_cast<std::uint8_t>(bytes[loc]), 0x80);
  bytes[loc] = '\0';
  // With the checksum renewed, the zero length is the one thing wrong with the file.
  WriteFile(dir_ / "zero", Reseal(bytes));
  auto z = Open(dir_ / "zero");
  // Opening succeeds because the dictionary's length is looked at when the dictionary is asked
  // for, not before.
  ASSERT_TRUE(z) << z.error().text();
  auto dict = (*z)->Dictionary("tag");
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().text(), "empty dictionary for field: tag");
  // A field the segment does not have is an empty dictionary, no error.
  auto none = (*z)->Dictionary("nope");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Cardinality(), 0);
}

// ---- Differential over the licence texts ----

std::vector<std::string> Paragraphs() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error code overload does not throw when the directory is missing; the loop then has
  // nothing to visit.
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
    if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  // Directory order is unspecified. Sorting keeps the document numbers, and so any failure
  // message, the same from run to run.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    std::size_t pos = 0;
    // The limit of 300 paragraphs counts across the files, which keeps the comparison against the
    // brute-force model affordable.
    while (pos < text.size() && out.size() < 300) {
      std::size_t end = text.find("\n\n", pos);
      // The last paragraph has no blank line after it and ends with the text; pos then moves past
      // the end and stops the loop.
      if (end == std::string::npos) end = text.size();
      std::string para = text.substr(pos, end - pos);
      if (para.find_first_not_of(" \t\n") != std::string::npos) out.push_back(std::move(para));
      pos = end + 2;
    }
  }
  // On a machine without these texts the differential still runs, over three short documents.
  if (out.empty()) out = {"the quick brown fox", "jumps over the lazy dog", "the end"};
  return out;
}

// Splits into lower-cased runs of letters and digits: "GNU's v2" gives gnu, s, v2. The casts to
// unsigned char are required, since isalnum and tolower are undefined for negative values.
std::vector<std::string> Tokens(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  // The loop emits a token when it meets a separator, so a token at the very end of the text has
  // to be added here.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// One posting copied out of a segment. The comparison is exact, the norm included, so an expected
// norm must go through the same rounding as the stored one.
struct Hit {
  std::uint64_t doc, freq;
  double norm;
  std::vector<v17::testing::BruteLoc> locs;
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> Walk(segment::Segment& s, const std::string& field, const std::string& term,
                      const segment::Bitmap* except) {
  // Collects the postings of a term without the documents in `except`, which may be null. Strings
  // and array positions are copied, because the hits are compared after the iterator is gone.
  std::vector<Hit> out;
  auto dict = s.Dictionary(field);
  EXPECT_TRUE(dict);
  auto list = (*dict)->PostingsList(term, except, nullptr);
  EXPECT_TRUE(list);
  if (!list) return out;
  auto it = (*list)->Iterator(true, true, true, nullptr);
  for (;;) {
    auto p = it->Next();
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    // A null posting marks the end of the list; an error also stops the walk, after it has been
    // reported.
    if (!p || *p == nullptr) break;
    Hit h{(*p)->Number(), (*p)->Frequency(), (*p)->Norm(), {}};
    for (auto* l : (*p)->Locations()) {
      h.locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                        std::vector<std::uint64_t>(l->ArrayPositions().begin(), l->ArrayPositions().end())});
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> Terms(segment::Segment& s, const std::string& field) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto dict = s.Dictionary(field);
  EXPECT_TRUE(dict);
  // Without an automaton or bounds the iterator walks the whole dictionary in term order.
  auto it = (*dict)->AutomatonIterator(nullptr, nullptr, nullptr);
  for (;;) {
    auto e = it->Next();
    EXPECT_TRUE(e);
    if (!e || *e == nullptr) break;
    out.emplace_back((*e)->Term, (*e)->Count);
  }
  return out;
}

struct StoredVal {
  std::string field, value;
  std::uint8_t type;
  std::vector<std::uint64_t> aps;
  bool operator==(const StoredVal&) const = default;
};

std::vector<StoredVal> Stored(segment::Segment& s, std::uint64_t d) {
  std::vector<StoredVal> out;
  // The visitor is handed views, so the values are copied before it returns; returning true asks
  // for the next one.
  EXPECT_TRUE(s.VisitStoredFields(d, [&](std::string_view f, std::uint8_t t, std::string_view v,
                                         std::span<const std::uint64_t> aps) {
    out.push_back({std::string(f), std::string(v), t, std::vector<std::uint64_t>(aps.begin(), aps.end())});
    return true;
  }));
  return out;
}

std::map<std::string, std::vector<std::string>> DocValues(segment::Segment& s, std::uint64_t d,
                                                          const std::vector<std::string>& fields) {
  std::map<std::string, std::vector<std::string>> out;
  // Doc values belong to a separate interface, so the segment has to be cast to it first.
  auto* dv = dynamic_cast<segment::DocValueVisitable*>(&s);
  EXPECT_NE(dv, nullptr);
  auto r = dv->VisitDocValues(d, fields, [&](std::string_view f, std::string_view t) {
    // A field without values for the document gets no key at all. That is why asking for "body" or
    // "nope" still compares equal to a model that has no entry for them.
    out[std::string(f)].emplace_back(t);
  }, nullptr);
  EXPECT_TRUE(r);
  return out;
}

TEST_F(V16Test, LicenceTextsReadBackAsTheModelAndVersion17) {
  const auto paras = Paragraphs();
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<korvi::Document*> in;
  std::vector<const TestDoc*> raw;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("lic-{:05}", i));
    auto toks = Tokens(paras[i]);
    d->Add("body", paras[i], kBody, toks);
    // At most the first two tokens; the minimum guards paragraphs with fewer, down to one of
    // punctuation alone that has none.
    std::vector<std::string> tag(toks.begin(), toks.begin() + std::min<std::size_t>(toks.size(), 2));
    // Documents with and without locations are mixed within one field, so neighbouring postings of
    // the same term differ in whether locations follow.
    if (i % 3 == 0) {
      d->Add("tag", "t", kTag | FieldIndexingOptions::kIncludeTermVectors, tag, {i, 1});
    } else {
      d->Add("tag", "t", kTag, tag);
    }
    if (i % 5 == 0) d->Add("extra", std::to_string(i), kIS, {std::to_string(i % 7)});
    raw.push_back(d.get());
    in.push_back(d.get());
    docs.push_back(std::move(d));
  }
  BruteIndex brute;
  brute.Add(raw);
  const std::uint64_t n = in.size();
  auto sb = Build(in);
  ASSERT_TRUE(sb);
  auto file = PersistAndOpen(*sb, "lic");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Verify());
  auto v17mem = v17::New(in);
  ASSERT_TRUE(v17mem);
  // The built buffer, the same data read from its file, and version 17 each have to agree with the
  // model, so a failure shows which of the three differs.
  std::vector<segment::Segment*> segs = {sb.get(), file.get(), v17mem->first.get()};
  segment::Bitmap except;
  std::mt19937 rng(7);
  // The fixed seed excludes the same quarter or so of the documents in each run.
  for (std::uint64_t d = 0; d < n; ++d) {
    if (rng() % 4 == 0) except.add(static_cast<std::uint32_t>(d));
  }
  for (const auto& [field, terms] : brute.postings) {
    for (const auto& [term, posts] : terms) {
      for (const segment::Bitmap* ex : std::vector<const segment::Bitmap*>{nullptr, &except}) {
        std::vector<Hit> want;
        for (const auto& [doc, p] : posts) {
          // A term whose documents are all excluded keeps an empty expected list, and the segments
          // must then return no postings rather than an error.
          if (ex != nullptr && ex->contains(static_cast<std::uint32_t>(doc))) continue;
          // The norm is 1 / sqrt(field length) rounded to float and widened again. For length 4
          // that is exactly 0.5, but for length 3 the float differs from the double 0.57735...,
          // and without the rounding the exact comparison would fail.
          want.push_back({doc, p.freq, static_cast<double>(static_cast<float>(1.0 / std::sqrt(double(p.norm)))),
                          p.locs});
        }
        for (std::size_t i = 0; i < segs.size(); ++i) {
          SCOPED_TRACE(fmt::format("segment {} field {} term {}", i, field, term));
          ASSERT_EQ(Walk(*segs[i], field, term, ex), want);
        }
      }
    }
    EXPECT_EQ(Terms(*file, field), Terms(*v17mem->first, field));
  }
  const std::vector<std::string> dv_fields = {"tag", "body", "nope"};
  for (std::uint64_t d = 0; d < n; ++d) {
    SCOPED_TRACE(d);
    std::vector<StoredVal> want_stored = {{"_id", brute.ids[d], 't', {}}};
    for (const auto& b : brute.stored[d]) want_stored.push_back({b.field, b.value, 't', b.aps});
    // Stored values come back in field order with "_id" first, and within a field in the order
    // they were added; the stable sort keeps that inner order.
    std::stable_sort(want_stored.begin() + 1, want_stored.end(),
                     [](const StoredVal& a, const StoredVal& b) { return a.field < b.field; });
    std::map<std::string, std::vector<std::string>> want_dv;
    if (auto it = brute.doc_values.find(d); it != brute.doc_values.end()) want_dv = it->second;
    for (auto* s : segs) {
      EXPECT_EQ(*s->DocID(d), brute.ids[d]);
      EXPECT_EQ(Stored(*s, d), want_stored);
      EXPECT_EQ(DocValues(*s, d, dv_fields), want_dv);
    }
  }
  // "body" and "extra" were indexed without the doc value option, so neither is listed.
  EXPECT_THAT(*file->VisitableDocValueFields(), ::testing::ElementsAre("tag"));
}

// ---- Merging ----

// Everything a reader can see of `got` equals `want`.
void ExpectSameSegment(segment::Segment& got, segment::Segment& want) {
  // Counts and field names are compared first, since the loops below take document numbers and
  // names from `want` alone. An assertion here marks the test as failed but leaves just this
  // helper, so the calling test goes on.
  ASSERT_EQ(got.Count(), want.Count());
  ASSERT_EQ(got.Fields(), want.Fields());
  for (const std::string& f : want.Fields()) {
    const auto terms = Terms(want, f);
    ASSERT_EQ(Terms(got, f), terms) << f;
    for (const auto& [term, count] : terms) ASSERT_EQ(Walk(got, f, term, nullptr), Walk(want, f, term, nullptr));
  }
  const std::vector<std::string> fields = want.Fields();
  for (std::uint64_t d = 0; d < want.Count(); ++d) {
    ASSERT_EQ(*got.DocID(d), *want.DocID(d));
    ASSERT_EQ(Stored(got, d), Stored(want, d)) << d;
    ASSERT_EQ(DocValues(got, d, fields), DocValues(want, d, fields)) << d;
  }
}

// A small vocabulary, so that the same terms turn up in several segments and a merge has to join
// their postings.
const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};

std::vector<std::unique_ptr<TestDoc>> MakeDocs(std::mt19937& rng, int seg, int n,
                                               const std::vector<std::string>& extra) {
  std::vector<std::unique_ptr<TestDoc>> out;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("s{}-{:05}", seg, i));
    std::vector<std::string> body;
    // Between 1 and 7 tokens, so the norms vary and words may repeat within a document.
    const int len = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < len; ++k) body.push_back(kWords[rng() % kWords.size()]);
    d->Add("body", fmt::format("{}", fmt::join(body, " ")), kBody, body);
    d->Add("tag", "t", kTag, {kWords[rng() % 4]});
    for (const auto& f : extra) {
      // Document 0 has each extra field, which makes sure the field exists in the segment.
      // Elsewhere it appears in about one document in three, which leaves gaps in its postings and
      // stored values.
      if (i == 0 || rng() % 3 == 0) d->Add(f, fmt::format("v{}", i), kIS, {fmt::format("u{}", rng() % 40)});
    }
    out.push_back(std::move(d));
  }
  return out;
}

// `segs` holds plain pointers to the segments in `owned`, in merge order. `docs` keeps the source
// documents, from which the tests build or derive what they expect.
struct Inputs {
  std::vector<std::vector<std::unique_ptr<TestDoc>>> docs;
  std::vector<std::unique_ptr<SegmentBase>> owned;
  std::vector<SegmentBase*> segs;
};

class V16MergeTest : public V16Test {
 protected:
  // Three inputs (two files, one in memory).
  Inputs MakeInputs(const std::vector<std::vector<std::string>>& extras, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const int sizes[] = {300, 45, 1200};
    Inputs in;
    for (int s = 0; s < 3; ++s) {
      in.docs.push_back(MakeDocs(rng, s, sizes[s], extras[s]));
      std::vector<korvi::Document*> v;
      for (auto& d : in.docs.back()) v.push_back(d.get());
      auto sb = Build(v);
      // The middle input stays in memory, so one merge reads from both a built buffer and mapped
      // files.
      if (s == 1) {
        in.owned.push_back(std::move(sb));
      } else {
        // The built segment ends with this iteration; the file segment has its own mapping and
        // does not need it.
        in.owned.push_back(PersistAndOpen(*sb, fmt::format("in{}", s)));
      }
      in.segs.push_back(in.owned.back().get());
    }
    return in;
  }

  std::unique_ptr<FileSegment> MergeInto(std::span<SegmentBase* const> segs,
                                         std::span<const segment::Bitmap* const> drops,
                                         const std::string& name, common::PreSectionMergeResult* res = nullptr) {
    // A source that is never cancelled; it lives here so that it outlasts the merge using its
    // token.
    vesko::CancelSource never;
    auto r = Merge(segs, drops, dir_ / name, never.token(), nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return nullptr;
    // The reported count must include the footer, since it equals the size of the whole file.
    EXPECT_EQ(r->bytes_written, std::filesystem::file_size(dir_ / name));
    if (res != nullptr) *res = *r;
    auto f = Open(dir_ / name);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    if (!f) return nullptr;
    EXPECT_TRUE((*f)->Verify());
    EXPECT_EQ((*f)->Version(), 16u);
    return std::move(*f);
  }

  // Merges with random deletions and compares the result with a segment built from the surviving
  // documents alone, so the merge has to renumber documents and fields exactly as a fresh build
  // would.
  void Differential(const std::vector<std::vector<std::string>>& extras, std::uint32_t seed) {
    Inputs in = MakeInputs(extras, seed);
    std::mt19937 rng(seed + 1);
    std::vector<segment::Bitmap> deleted(3);
    std::vector<korvi::Document*> survivors;
    for (int s = 0; s < 3; ++s) {
      for (std::size_t d = 0; d < in.docs[s].size(); ++d) {
        // Segment 1 loses nothing, to match its null entry in `drops`. Document 0 of the others is
        // kept because it is the one sure to have each extra field; if it went, the fresh build
        // might lack a field that the merge still lists.
        if (s != 1 && d > 0 && rng() % 3 == 0) {
          deleted[s].add(static_cast<std::uint32_t>(d));
        } else {
          // Survivors are gathered by segment and then by document, the order in which the merge
          // numbers them.
          survivors.push_back(in.docs[s][d].get());
        }
      }
    }
    const std::vector<const segment::Bitmap*> drops = {&deleted[0], nullptr, &deleted[2]};
    auto merged = MergeInto(in.segs, drops, "merged");
    ASSERT_TRUE(merged);
    auto fresh = Build(survivors);
    ASSERT_TRUE(fresh);
    ExpectSameSegment(*merged, *fresh);
  }
};

TEST_F(V16MergeTest, SameFieldsMergeEqualsAFreshBuildOfTheSurvivors) {
  const std::vector<std::string> same = {"extra", "zed"};
  Differential({same, same, same}, 11);
}

TEST_F(V16MergeTest, DifferentFieldsMergeEqualsAFreshBuildOfTheSurvivors) {
  // Field numbers differ between inputs here: "body" is 2 in the first, after "_id" and "aaa", but
  // 1 in the second. The merged fields are _id, aaa, body, extra, tag, zed, so numbers held in
  // stored data and locations have to be mapped to the new ones.
  Differential({{"aaa", "extra"}, {}, {"extra", "zed"}}, 12);
}

TEST_F(V16MergeTest, EverythingDeletedLeavesFieldsSectionAndFooterOnly) {
  Inputs in = MakeInputs({{"x"}, {}, {}}, 3);
  std::vector<segment::Bitmap> all(3);
  // The range excludes its upper end, so this covers exactly documents 0 to Count() - 1.
  for (int s = 0; s < 3; ++s) all[s].addRange(0, in.segs[s]->Count());
  const std::vector<const segment::Bitmap*> drops = {&all[0], &all[1], &all[2]};
  common::PreSectionMergeResult res;
  auto merged = MergeInto(in.segs, drops, "none", &res);
  ASSERT_TRUE(merged);
  // No document survives, so there is no table of new numbers to return.
  EXPECT_TRUE(res.new_doc_nums.empty());
  EXPECT_EQ(merged->Count(), 0u);
  // The field names are carried over even though no document uses them any more.
  EXPECT_THAT(merged->Fields(), ::testing::ElementsAre("_id", "body", "tag", "x"));
  for (const auto& m : merged->FieldsSections()) {
    // Each address is 0, the mark for a section that wrote nothing for the field.
    for (const auto& [type, addr] : m) EXPECT_EQ(addr, 0u) << type;
  }
  const std::string bytes = ReadFile(dir_ / "none");
  const std::string_view f = std::string_view(bytes).substr(bytes.size() - kFooterLen);
  EXPECT_EQ(BE64(f, 0), 0u);
  EXPECT_EQ(BE64(f, 8), 0u);
  EXPECT_EQ(BE64(f, 16), BE64(f, 24));
  EXPECT_EQ(BE64(f, 32), 0u);
  // The records start the file and the index follows them.
  EXPECT_EQ(Hex(bytes.substr(0, 4)), "03 5F 69 64");
  // An address of 0 reads as an empty dictionary and not as damage.
  EXPECT_EQ((*merged->Dictionary("body"))->Cardinality(), 0);
}

TEST_F(V16MergeTest, Version15FilesMergeWithVersion16Segments) {
  std::mt19937 rng(5);
  auto old_docs = MakeDocs(rng, 0, 200, {"extra"});
  auto new_docs = MakeDocs(rng, 1, 150, {"zed"});
  std::vector<korvi::Document*> old_in, new_in, all;
  for (auto& d : old_docs) old_in.push_back(d.get());
  for (auto& d : new_docs) new_in.push_back(d.get());
  // The same order as the segments below, older documents first, so that document numbers line up
  // in the comparison.
  all = old_in;
  all.insert(all.end(), new_in.begin(), new_in.end());
  auto v15s = v15::New(old_in);
  ASSERT_TRUE(v15s);
  ASSERT_TRUE(v15s->first->Persist(dir_ / "old15"));
  auto old = Open(dir_ / "old15");
  ASSERT_TRUE(old);
  auto fresh = Build(new_in);
  ASSERT_TRUE(fresh);
  std::vector<SegmentBase*> segs = {old->get(), fresh.get()};
  const std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
  auto merged = MergeInto(segs, drops, "mixed");
  ASSERT_TRUE(merged);
  auto want = Build(all);
  ASSERT_TRUE(want);
  ExpectSameSegment(*merged, *want);
  // The old file reads as its own version would.
  auto as15 = v15::Open(dir_ / "old15");
  ASSERT_TRUE(as15);
  ExpectSameSegment(**old, **as15);
}

// Apart from `deleted`, a true flag names a part to leave out, not one to keep: Info(false, true,
// false, false) drops a field's stored values, and Info(true, ...) the field as a whole.
std::shared_ptr<korvi::UpdateFieldInfo> Info(bool deleted, bool store, bool index, bool dv) {
  auto i = std::make_shared<korvi::UpdateFieldInfo>();
  i->Deleted = deleted;
  i->Store = store;
  i->Index = index;
  i->DocValues = dv;
  return i;
}

TEST_F(V16MergeTest, UpdatedFieldsAreOredAcrossSegments) {
  Inputs in = MakeInputs({{"a"}, {"a"}, {"a"}}, 9);
  // For "tag" the first segment drops the index and the third the doc values, so the union must
  // have both flags although no single segment does. The second segment has no table and must not
  // cancel anything.
  in.segs[0]->SetUpdatedFields({{"tag", Info(false, false, true, false)}, {"a", Info(false, true, false, false)}});
  in.segs[2]->SetUpdatedFields({{"tag", Info(false, false, false, true)}, {"a", Info(false, true, false, false)}});
  EXPECT_EQ(in.segs[0]->GetUpdatedFields().size(), 2u);
  EXPECT_TRUE(in.segs[1]->GetUpdatedFields().empty());
  auto merged = common::MergedUpdatedFields<Traits>(std::span<common::SegmentBase<Traits>* const>(
      reinterpret_cast<common::SegmentBase<Traits>* const*>(in.segs.data()), in.segs.size()));
  ASSERT_EQ(merged.size(), 2u);
  const auto& tag = merged.at("tag");
  EXPECT_TRUE(tag.Index && tag.DocValues && !tag.Store && !tag.Deleted);
  const auto& a = merged.at("a");
  EXPECT_TRUE(a.Store && !a.DocValues && !a.Index && !a.Deleted);
}

TEST_F(V16MergeTest, UpdatedFieldsLeaveTheirPartsOutOfTheMerge) {
  Inputs in = MakeInputs({{"gone", "keep"}, {"gone", "keep"}, {"gone", "keep"}}, 21);
  // "gone" deleted in one segment only; "keep" loses stored values; "tag"
  // its doc values; "body" keeps everything.
  in.segs[1]->SetUpdatedFields({{"gone", Info(true, false, false, false)},
                                {"keep", Info(false, true, false, false)},
                                {"tag", Info(false, false, false, true)}});
  const std::vector<const segment::Bitmap*> drops = {nullptr, nullptr, nullptr};
  // A single segment's table governs the merge: "gone" must vanish from the other two inputs as
  // well, although they say nothing about it.
  auto merged = MergeInto(in.segs, drops, "upd");
  ASSERT_TRUE(merged);
  EXPECT_THAT(merged->Fields(), ::testing::ElementsAre("_id", "body", "keep", "tag"));
  EXPECT_THAT(*merged->VisitableDocValueFields(), ::testing::IsEmpty());
  EXPECT_GT((*merged->Dictionary("keep"))->Cardinality(), 0);
  EXPECT_GT((*merged->Dictionary("tag"))->Cardinality(), 0);
  // Nothing is dropped, so merged numbers simply run on through the inputs in order; `d` continues
  // across segments and is not reset.
  std::uint64_t d = 0;
  for (auto& seg : in.docs) {
    for (auto& doc : seg) {
      std::vector<StoredVal> want = {{"_id", std::string(doc->ID()), 't', {}}};
      for (const auto& f : doc->fields()) {
        // "keep" is left out of the expectation since its stored values were dropped, and "gone"
        // since the field was deleted.
        if (f->Name() == "body" || f->Name() == "tag") {
          want.push_back({std::string(f->Name()), std::string(f->Value()), 't', {}});
        }
      }
      std::stable_sort(want.begin() + 1, want.end(),
                       [](const StoredVal& a, const StoredVal& b) { return a.field < b.field; });
      ASSERT_EQ(Stored(*merged, d), want) << d;
      ++d;
    }
  }
  // Index dropped: no dictionary, no doc values, whatever the flag says.
  in.segs[0]->SetUpdatedFields({{"tag", Info(false, false, true, false)}});
  // An empty table takes back the earlier update. "gone" is then found again below, which shows
  // that the first merge left its inputs as they were.
  in.segs[1]->SetUpdatedFields({});
  auto merged2 = MergeInto(in.segs, drops, "upd2");
  ASSERT_TRUE(merged2);
  EXPECT_EQ((*merged2->Dictionary("tag"))->Cardinality(), 0);
  EXPECT_THAT(*merged2->VisitableDocValueFields(), ::testing::IsEmpty());
  EXPECT_GT((*merged2->Dictionary("gone"))->Cardinality(), 0);
}

TEST_F(V16MergeTest, CompositeLocationsNamingADeletedFieldAreDropped) {
  std::vector<std::unique_ptr<MixedDoc>> docs;
  std::vector<korvi::Document*> in;
  for (int i = 0; i < 3; ++i) {
    auto d = std::make_unique<MixedDoc>(fmt::format("c{}", i));
    d->base().Add("body", "river", kIS, {"river"});
    d->base().Add("gone", "stone", kIS, {"stone"});
    // Document 1 has only the deleted field's occurrences.
    if (i == 1) {
      d->AddComposite(std::make_unique<AllField>(std::vector<std::pair<std::string, std::string>>{{"gone", "stone"}}));
    } else {
      d->AddComposite(std::make_unique<AllField>(
          std::vector<std::pair<std::string, std::string>>{{"body", "river"}, {"gone", "stone"}, {"gone", "river"}}));
    }
    in.push_back(d.get());
    docs.push_back(std::move(d));
  }
  auto sb = Build(in);
  ASSERT_TRUE(sb);
  auto file = PersistAndOpen(*sb, "c");
  ASSERT_TRUE(file);
  EXPECT_THAT(file->Fields(), ::testing::ElementsAre("_id", "_all", "body", "gone"));
  // Before: locations carry their source fields.
  auto before = Walk(*file, "_all", "river", nullptr);
  // "river" occurs in documents 0 and 2; in each, once from "body" and once from "gone", which
  // gives two locations.
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0].locs.size(), 2u);
  EXPECT_EQ(before[0].locs[1].field, "gone");
  file->SetUpdatedFields({{"gone", Info(true, false, false, false)}});
  std::vector<SegmentBase*> segs = {file.get()};
  const std::vector<const segment::Bitmap*> drops = {nullptr};
  auto merged = MergeInto(segs, drops, "cm");
  ASSERT_TRUE(merged);
  EXPECT_THAT(merged->Fields(), ::testing::ElementsAre("_id", "_all", "body"));
  auto river = Walk(*merged, "_all", "river", nullptr);
  ASSERT_EQ(river.size(), 2u);
  ASSERT_EQ(river[0].locs.size(), 1u);
  EXPECT_EQ(river[0].locs[0].field, "body");
  // The merge filters locations and does not recount: the frequency stays 2 with one location
  // left. Code that reads merged postings must not take the two numbers to be equal.
  EXPECT_EQ(river[0].freq, 2u);
  // Document 1's posting of "stone" keeps its frequency but no locations.
  auto stone = Walk(*merged, "_all", "stone", nullptr);
  ASSERT_EQ(stone.size(), 3u);
  EXPECT_TRUE(stone[1].locs.empty());
  EXPECT_EQ(stone[1].freq, 1u);
}

TEST_F(V16MergeTest, ClosedTokenGivesIndexClosed) {
  Inputs in = MakeInputs({{}, {}, {}}, 4);
  vesko::CancelSource src;
  // Cancelled before the merge starts, so the outcome does not depend on timing.
  src.Cancel();
  const std::vector<const segment::Bitmap*> drops = {nullptr, nullptr, nullptr};
  auto r = Merge(in.segs, drops, dir_ / "closed", src.token(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "index closed");
  // A merge that gives up must not leave a file at the target path.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "closed"));
}

TEST_F(V16MergeTest, FlippedInputByteFailsTheMerge) {
  Inputs in = MakeInputs({{}, {}, {}}, 6);
  std::string bytes = ReadFile(dir_ / "in0");
  // Flips a single bit near the start of the file; a CRC always changes for that, and the footer
  // keeps the old value.
  bytes[10] ^= 0x40;
  WriteFile(dir_ / "bad", bytes);
  auto bad = Open(dir_ / "bad");
  // Opening does not compute the checksum, so the damage stays unnoticed until the merge checks
  // its inputs.
  ASSERT_TRUE(bad);
  std::vector<SegmentBase*> segs = {bad->get(), in.segs[1]};
  const std::vector<const segment::Bitmap*> drops = {nullptr, nullptr};
  vesko::CancelSource never;
  auto r = Merge(segs, drops, dir_ / "out", never.token(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("checksum"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// ---- Residency ----

using vesko::testing::ResidentBytes;

// A checksum pass reads the whole file through the mapping; afterwards the
// process holds none of it, and the segment reads as before.
TEST_F(V16Test, VerifyLeavesNothingResident) {
  std::mt19937 rng(5);
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<korvi::Document*> in;
  for (int i = 0; i < 16; ++i) {
    auto d = std::make_unique<TestDoc>(fmt::format("d{}", i));
    // 16 documents of 128 KiB make 2 MiB of text. Random letters carry about 4.7 bits each, so
    // even compressed the file spans many pages and resident ones would show in the count.
    std::string body(128 << 10, ' ');
    for (char& c : body) c = static_cast<char>('a' + rng() % 26);
    d->Add("body", std::move(body), kIS, {"w"});
    in.push_back(d.get());
    docs.push_back(std::move(d));
  }
  auto sb = Build(in);
  ASSERT_TRUE(sb);
  auto file = PersistAndOpen(*sb, "big");
  ASSERT_TRUE(file);
  // An address inside the mapping, by which ResidentBytes finds it.
  const void* start = file->Mem().data();
  ASSERT_TRUE(file->Verify());
  EXPECT_EQ(ResidentBytes(start), 0u);
  for (std::uint64_t n = 0; n < file->Count(); ++n) {
    std::string body;
    // Reading the documents again shows that the mapping is still valid and brings its pages back
    // in.
    ASSERT_TRUE(file->VisitStoredFields(n, [&](std::string_view f, std::uint8_t, std::string_view v, auto) {
      if (f == "body") body = v;
      return true;
    }));
    // Field 0 is the "_id" that TestDoc creates itself, so the body is field 1.
    EXPECT_EQ(body, docs[n]->fields()[1]->Value()) << n;
  }
  // Shows that the probe does see pages once they are read, which gives the zero above its
  // meaning.
  EXPECT_GT(ResidentBytes(start), 0u);
  const std::string bytes = ReadFile(dir_ / "big");
  {
    // Opened for reading and writing, so the file keeps its size; output mode alone would truncate
    // it under the live mapping. The block closes the stream, which flushes the changed byte
    // before Verify runs.
    std::fstream f(dir_ / "big", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(bytes.size() / 2));
    f.put(static_cast<char>(bytes[bytes.size() / 2] ^ 0x20));
  }
  // The checksum is computed anew from the mapped bytes at each call, so the earlier success is
  // not remembered and the changed byte is found.
  EXPECT_FALSE(file->Verify());
}

}  // namespace
}  // namespace drux::v16
