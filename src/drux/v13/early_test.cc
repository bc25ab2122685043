// Versions 11, 12 and 13 side by side: golden bytes, the chunk rules of
// each version, persisting, opening checks, and a differential over the
// licence texts against a brute-force model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <snappy.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/testing/temp_dir.h"
#include "drux/common/crc32.h"
#include "drux/common/enumerator.h"
#include "drux/common/presection.h"
#include "drux/v11/segment.h"
#include "drux/v12/segment.h"
#include "drux/v13/segment.h"
#include "drux/v17/test_docs.h"
#include "tormel/builder.h"
#include "tormel/writer.h"

namespace drux {
namespace {

using common::V11Traits;
using common::V12Traits;
using common::V13Traits;
using korvi::FieldIndexingOptions;
using v17::testing::BruteIndex;
using v17::testing::kIS;
using v17::testing::TestDoc;

// The two option sets decide what a segment holds for a field. kBody asks for locations. kTag asks
// for doc values and leaves locations out, so its terms have an absent location stream unless a
// test adds kIncludeTermVectors itself, as LicenceCorpus does for a third of its documents.
constexpr std::uint32_t kBody = kIS | FieldIndexingOptions::kIncludeTermVectors;
constexpr std::uint32_t kTag = kIS | FieldIndexingOptions::kDocValues;

// Puts a space after each byte and drops the last one, so two bytes 3 and 0 give "03 00" and an
// empty view gives an empty string. Reading through unsigned char matters because plain char may
// be signed, and 0xFF would then be formatted as a negative number.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// A file that can't be opened reads as an empty string without a test failure. Callers therefore
// notice it through the size or content they compare next.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Cuts an existing file to nothing before writing. The stream is closed when the function returns,
// so a following Open sees the complete bytes.
void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Moves *pos past the number it read, so repeated calls walk through adjacent numbers. It offers
// the decoder at most ten bytes, the longest form of a 64-bit uvarint, and fewer near the end of
// mem. On a bad number it records a failure and leaves *pos in place. *pos must not exceed
// mem.size(), since the subtraction is unsigned.
std::uint64_t Uvarint(std::string_view mem, std::uint64_t* pos) {
  std::uint64_t v = 0;
  const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(mem.data() + *pos),
                                     std::min<std::size_t>(10, mem.size() - *pos), &v);
  EXPECT_GT(n, 0);
  *pos += static_cast<std::uint64_t>(std::max(n, 0));
  return v;
}

// Maps a traits type to the free functions of its namespace, so one test body can run for three
// versions. The primary template stays undefined, which makes use with another traits type, such
// as V15Traits, a compile error. A new version needs its own specialization with the same four
// members.
template <class T>
struct Version;
template <>
struct Version<V11Traits> {
  // The chunk word that New leaves in the footer. Version 11 takes it as a plain number of
  // documents per chunk.
  static constexpr std::uint32_t kDefault = 1024;
  static auto New(std::span<korvi::Document* const> d) { return v11::New(d); }
  static auto NewWith(std::span<korvi::Document* const> d, std::uint32_t c) { return v11::NewWithChunkFactor(d, c); }
  static auto Open(const std::string& p) { return v11::Open(p); }
};
template <>
struct Version<V12Traits> {
  // Here the word is a mode, not a size: 1025 means that the chunk size follows from how many
  // documents hold the term. The size table in ChunkTablesAndSizes shows the two outcomes, and
  // version 13 shares the rule.
  static constexpr std::uint32_t kDefault = 1025;
  static auto New(std::span<korvi::Document* const> d) { return v12::New(d); }
  static auto NewWith(std::span<korvi::Document* const> d, std::uint32_t c) { return v12::NewWithChunkMode(d, c); }
  static auto Open(const std::string& p) { return v12::Open(p); }
};
template <>
struct Version<V13Traits> {
  static constexpr std::uint32_t kDefault = 1025;
  static auto New(std::span<korvi::Document* const> d) { return v13::New(d); }
  static auto NewWith(std::span<korvi::Document* const> d, std::uint32_t c) { return v13::NewWithChunkMode(d, c); }
  static auto Open(const std::string& p) { return v13::Open(p); }
};

// A chunk of 0 stands for the version's default, so 0 itself can't be passed on to NewWith through
// here. A refused batch records a failure and gives null, which is why callers assert on the
// result before using it. Only the segment, the first half of the returned pair, is kept.
template <class T>
std::unique_ptr<common::SegmentBase<T>> BuildWith(const std::vector<korvi::Document*>& in, std::uint32_t chunk = 0) {
  auto r = chunk == 0 ? Version<T>::New(in) : Version<T>::NewWith(in, chunk);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(r->first) : nullptr;
}

// The copy into a new vector is needed because a vector of TestDoc pointers does not convert to a
// span of Document pointers.
template <class T>
std::unique_ptr<common::SegmentBase<T>> BuildDocs(const std::vector<TestDoc*>& docs, std::uint32_t chunk = 0) {
  return BuildWith<T>(std::vector<korvi::Document*>(docs.begin(), docs.end()), chunk);
}

// The postings record of `term`: (freqOffset, locOffset, its offset).
template <class T>
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> Record(const common::SegmentBase<T>& sb,
                                                               const std::string& field, const std::string& term) {
  // The lookup goes from field to dictionary, from dictionary to FST, and from the term to a
  // number that is used as an offset into mem. That holds only for terms with a postings record. A
  // one-hit value, as WithOneHitField plants, is no offset and must not be looked up this way.
  auto dict = sb.DictionaryImpl(field);
  EXPECT_TRUE(dict && *dict && (*dict)->fst() != nullptr);
  auto reader = (*dict)->fst()->GetReader();
  auto got = reader.Get(term);
  EXPECT_TRUE(got && got->has_value());
  std::uint64_t pos = **got;
  // Saved before the reads below move pos. Callers use it both to read the record again byte by
  // byte and as the end of the streams written before it.
  const std::uint64_t at = pos;
  const std::uint64_t f = Uvarint(sb.mem(), &pos);
  const std::uint64_t l = Uvarint(sb.mem(), &pos);
  return {f, l, at};
}

// A composite field over the other fields' tokens, as "_all" is.
class AllField final : public korvi::CompositeField {
 public:
  // Fills in the finished token frequencies by hand, one token from each of two fields. Compose
  // and Analyze can therefore stay empty. Each location names the field it came from, not "_all",
  // which is what sets a composite's locations apart from an ordinary field's.
  AllField() {
    auto add = [&](const char* term, const char* from, std::int64_t pos) {
      auto [tf, added] = tfs_.Insert(term);
      tf->SetFrequency(tf->Frequency() + 1);
      korvi::TokenLocation& l = locs_.emplace_back();
      l.Field = from;
      l.Position = pos;
      l.Start = 0;
      l.End = 1;
      // The token frequency keeps a pointer into locs_. A deque leaves its elements where they are
      // when it grows at the end, whereas a vector could move them and leave the earlier pointers
      // dangling.
      tf->Locations.push_back(&l);
    };
    add("w", "body", 1);
    add("z", "Zeta", 1);
  }
  void Compose(std::string_view, std::int64_t, korvi::TokenFrequencies&) override {}
  void Analyze() override {}
  // Must agree with the two tokens added in the constructor.
  std::int64_t AnalyzedLength() const override { return 2; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 'c'; }
  std::string_view Name() const override { return "_all"; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  korvi::FieldIndexingOptions Options() const override { return kBody; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return ""; }

 private:
  korvi::TokenFrequencies tfs_;
  std::deque<korvi::TokenLocation> locs_;
};

// Passes its plain fields on from an inner TestDoc and hands out the composite only through
// VisitComposite. A builder that looked at VisitFields alone would never meet "_all".
class CompositeDoc final : public korvi::Document {
 public:
  CompositeDoc() : doc_("c") {
    doc_.Add("body", "w", kBody, {"w"});
    doc_.Add("Zeta", "z", kBody, {"z"});
  }
  void AddIDField() override {}
  bool HasComposite() const override { return true; }
  std::string_view ID() const override { return "c"; }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor v) override { v(all_); }
  void VisitFields(korvi::FieldVisitor v) override { doc_.VisitFields(v); }

 private:
  TestDoc doc_;
  AllField all_;
};

// ---- Golden bytes ----

TEST(EarlyGolden, BytesOfEveryVersion) {
  // One row holds a way to get some bytes and the text expected from each version. The expected
  // strings are kept apart even where they agree, so a change in a single version shows up in its
  // own column.
  struct Case {
    std::string name;
    // The bytes of interest in a segment of the version.
    std::function<std::string(std::uint32_t version)> bytes;
    std::string v11, v12, v13;
  };
  // Turns a version number known at run time into a traits type. The null pointer passed to pick
  // only carries the type and is never dereferenced. Numbers other than 11 and 12 lead to version
  // 13. The bytes are copied out because the segment ends with the lambda.
  auto build = [](std::uint32_t version, const std::vector<korvi::Document*>& in) -> std::string {
    auto pick = [&](auto* tag) -> std::string {
      using T = std::remove_pointer_t<decltype(tag)>;
      auto sb = BuildWith<T>(in);
      return sb ? std::string(sb->mem()) : std::string();
    };
    if (version == 11) return pick(static_cast<V11Traits*>(nullptr));
    if (version == 12) return pick(static_cast<V12Traits*>(nullptr));
    return pick(static_cast<V13Traits*>(nullptr));
  };
  // A segment's field names, in field-number order.
  auto fields = [](std::uint32_t version, const std::vector<korvi::Document*>& in) {
    auto join = [&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      auto sb = BuildWith<T>(in);
      return sb ? fmt::format("{}", fmt::join(sb->Fields(), " ")) : std::string();
    };
    if (version == 11) return join(static_cast<V11Traits*>(nullptr));
    if (version == 12) return join(static_cast<V12Traits*>(nullptr));
    return join(static_cast<V13Traits*>(nullptr));
  };
  // The locOffset bytes of term x of field f (indexed without locations).
  auto loc_offset = [](std::uint32_t version) {
    TestDoc d("d");
    d.Add("f", "x", kIS, {"x"});
    std::vector<korvi::Document*> in = {&d};
    auto get = [&](auto* tag) -> std::string {
      using T = std::remove_pointer_t<decltype(tag)>;
      auto sb = BuildWith<T>(in);
      auto [f, l, at] = Record<T>(*sb, "f", "x");
      std::uint64_t pos = at;
      // Steps over the frequency offset, whose value depends on where the data landed. Only the
      // bytes between start and the new pos, the location offset as written, are compared.
      Uvarint(sb->mem(), &pos);
      const std::uint64_t start = pos;
      const std::uint64_t loc = Uvarint(sb->mem(), &pos);
      std::string out = Hex(sb->mem().substr(start, pos - start));
      // Version 11: the empty location section itself (one chunk).
      if (!common::IsAbsentSection<T>(loc)) out += " | " + Hex(sb->mem().substr(loc, 2));
      return out;
    };
    if (version == 11) return get(static_cast<V11Traits*>(nullptr));
    if (version == 12) return get(static_cast<V12Traits*>(nullptr));
    return get(static_cast<V13Traits*>(nullptr));
  };
  // The frequency/norm entry of "red" in a document with two tags values.
  auto tags = [](std::uint32_t version) {
    // Two values under one field name are merged in the index: "red" occurs once in each, and the
    // field has four tokens in total. The expected 5 is frequency 2 doubled, plus 1 for "has
    // locations". The expected 1056964608 is 0x3F000000, the float 0.5, which is 1/sqrt(4).
    TestDoc d("d");
    d.Add("tags", "red green", kBody, {"red", "green"});
    d.Add("tags", "red blue", kBody, {"red", "blue"});
    std::vector<korvi::Document*> in = {&d};
    auto get = [&](auto* tag) -> std::string {
      using T = std::remove_pointer_t<decltype(tag)>;
      auto sb = BuildWith<T>(in);
      auto [f, l, at] = Record<T>(*sb, "tags", "red");
      common::ChunkedIntDecoder<T> dec;
      EXPECT_TRUE(dec.Init(sb->mem(), f));
      EXPECT_TRUE(dec.LoadChunk(0));
      const std::uint64_t a = *dec.ReadUvarint();
      const std::uint64_t b = *dec.ReadUvarint();
      return fmt::format("{} {}", a, b);
    };
    if (version == 11) return get(static_cast<V11Traits*>(nullptr));
    if (version == 12) return get(static_cast<V12Traits*>(nullptr));
    return get(static_cast<V13Traits*>(nullptr));
  };
  // The uncompressed doc value of a document with the terms b and a.
  auto doc_value = [](std::uint32_t version) {
    // The terms go in as b, a and come out as "61 FF 62 FF": sorted, with the byte FF closing each
    // term.
    TestDoc d("d");
    d.Add("tag", "", kTag, {"b", "a"});
    std::vector<korvi::Document*> in = {&d};
    auto get = [&](auto* tag) -> std::string {
      using T = std::remove_pointer_t<decltype(tag)>;
      auto sb = BuildWith<T>(in);
      const std::string_view mem = sb->mem();
      // Only chunk: uvarint 1, doc 0, end 4, then the Snappy block.
      const std::size_t at = mem.find(std::string_view("\x01\x00\x04", 3));
      // The pattern searched for contains a zero byte, so its view is made with an explicit length
      // of 3. Built from the literal alone, the view would end after the first byte and match far
      // too early.
      EXPECT_NE(at, std::string::npos);
      // The block: length 4, a literal tag, the four bytes.
      const std::string_view block = mem.substr(at + 3, 6);
      std::string out;
      EXPECT_TRUE(snappy::Uncompress(block.data(), block.size(), &out));
      return Hex(out);
    };
    if (version == 11) return get(static_cast<V11Traits*>(nullptr));
    if (version == 12) return get(static_cast<V12Traits*>(nullptr));
    return get(static_cast<V13Traits*>(nullptr));
  };

  TestDoc doc1("doc1");
  std::vector<korvi::Document*> one = {&doc1};
  // The names expected from this document show the numbering rule: "_id" comes first and the rest
  // follow in byte order. 'Z' is 5A, '_' is 5F and 'b' is 62, hence Zeta, _all, body.
  CompositeDoc comp;
  std::vector<korvi::Document*> with_all = {&comp};
  // With no documents the data still holds the field "_id". Its record is dictionary offset 00,
  // name length 03 and the three name bytes. The eight zero bytes after it are the fields index,
  // which points at that record at offset 0.
  const std::vector<korvi::Document*> none;
  // The first eight bytes are the stored record, in which 64 6F 63 31 spells "doc1". The last
  // eight are the stored index with one entry, the offset 0 of that record.
  const std::string record = "01 05 04 64 6F 63 31 00 00 00 00 00 00 00 00 00";
  const Case cases[] = {
      {"record of an id-only document and its stored index",
       [&](std::uint32_t v) { return Hex(build(v, one).substr(0, 16)); }, record, record, record},
      {"field order", [&](std::uint32_t v) { return fields(v, with_all); }, "_id Zeta _all body", "_id Zeta _all body",
       "_id Zeta _all body"},
      {"empty batch: the fields index and its one record",
       [&](std::uint32_t v) { return Hex(build(v, none)); }, "00 03 5F 69 64 00 00 00 00 00 00 00 00",
       "00 03 5F 69 64 00 00 00 00 00 00 00 00", "00 03 5F 69 64 00 00 00 00 00 00 00 00"},
      {"locOffset of a term without locations", [&](std::uint32_t v) { return loc_offset(v); },
       "", "FF FF FF FF FF FF FF FF FF 01", "00"},
      {"tags: frequency/norm entry of red", [&](std::uint32_t v) { return tags(v); }, "5 1056964608",
       "5 1056964608", "5 1056964608"},
      {"doc value of terms b and a", [&](std::uint32_t v) { return doc_value(v); }, "61 FF 62 FF", "61 FF 62 FF",
       "61 FF 62 FF"},
      {"one-hit value of document 5, norm 1.0",
       [](std::uint32_t) { return fmt::format("{:016X}", common::EncodeOneHitValue(5, 0x3F800000)); },
       "9FC0000000000005", "9FC0000000000005", "9FC0000000000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got11 = c.bytes(11);
    // Version 11 can't be compared with a fixed string here, because its offset depends on the
    // bytes before it. Only the section that the offset leads to is compared.
    if (c.name == "locOffset of a term without locations") {
      // Version 11 records a real offset, of a section of one chunk: the
      // count 1 and the end offset 0.
      EXPECT_THAT(got11, ::testing::EndsWith("| 01 00")) << got11;
    } else {
      EXPECT_EQ(got11, c.v11);
    }
    EXPECT_EQ(c.bytes(12), c.v12);
    EXPECT_EQ(c.bytes(13), c.v13);
  }
}

// ---- Coders ----

TEST(EarlyCoders, ChunkTablesAndSizes) {
  // The arguments are the chunk size and the greatest document number, not a count: 4999 / 1024 is
  // 4, so chunks 0 to 4 exist. In the same way (1, 2) below gives three chunks of one document.
  common::ChunkedIntCoder<V11Traits> c(1024, 4999);
  EXPECT_EQ(c.num_chunks(), 5u);

  // An empty coder of 3 chunks.
  common::ChunkedIntCoder<V11Traits> e11(1, 2);
  common::ChunkedIntCoder<V12Traits> e12(1, 2);
  common::ChunkedIntCoder<V13Traits> e13(1, 2);
  e11.Close();
  e12.Close();
  e13.Close();
  // The outputs start with one byte so that a real section can't begin at offset 0. Version 11
  // then returns 1 and writes the count 3 and three zero end offsets. Version 12 returns all ones
  // and version 13 returns 0, and both leave the output as it was.
  std::string out11 = "x", out12 = "x", out13 = "x";
  EXPECT_EQ(e11.WriteAt(out11), 1u);
  EXPECT_EQ(Hex(out11.substr(1)), "03 00 00 00");
  EXPECT_EQ(e12.WriteAt(out12), ~std::uint64_t{0});
  EXPECT_EQ(out12, "x");
  EXPECT_EQ(e13.WriteAt(out13), 0u);
  EXPECT_EQ(out13, "x");

  // Decoders of absent sections give empty chunks.
  common::ChunkedIntDecoder<V12Traits> d12;
  // An absent section has no chunk table to check a number against, so even chunk 7 loads, with
  // length 0. Version 11 has a real table of three chunks, and asking it for chunk 3 is an error.
  ASSERT_TRUE(d12.Init(out12, ~std::uint64_t{0}));
  ASSERT_TRUE(d12.LoadChunk(7));
  EXPECT_EQ(d12.Len(), 0u);
  common::ChunkedIntDecoder<V13Traits> d13;
  ASSERT_TRUE(d13.Init(out13, 0));
  ASSERT_TRUE(d13.LoadChunk(7));
  EXPECT_EQ(d13.Len(), 0u);
  common::ChunkedIntDecoder<V11Traits> d11;
  ASSERT_TRUE(d11.Init(out11, 1));
  EXPECT_EQ(d11.NumChunks(), 3u);
  EXPECT_EQ(d11.LoadChunk(3).error().text(), "tried to load freq chunk that doesn't exist 3/(3)");

  // Version 13 is checked against the v12 column, as the two share the rule. Mode 1025 with up to
  // 1024 documents gives one chunk as wide as the segment (5000), and with 1025 documents it gives
  // chunks of 1024. A mode of 512 is used as the size itself. The modes 1026 and 2000 are errors,
  // whereas version 11 takes any of these numbers literally.
  struct Size {
    std::uint32_t mode;
    std::uint64_t card, docs;
    std::string v11, v12;
  } sizes[] = {
      {1025, 1024, 5000, "1025", "5000"},
      {1025, 1025, 5000, "1025", "1024"},
      {512, 7, 5000, "512", "512"},
      {512, 7000, 10, "512", "512"},
      {1026, 10, 5000, "1026", "unknown chunk mode 1026"},
      {2000, 10, 5000, "2000", "unknown chunk mode 2000"},
  };
  auto show = [](const vesko::Result<std::uint64_t>& r) { return r ? std::to_string(*r) : r.error().text(); };
  for (const auto& s : sizes) {
    SCOPED_TRACE(fmt::format("mode {} card {} docs {}", s.mode, s.card, s.docs));
    EXPECT_EQ(show(common::GetChunkSize<V11Traits>(s.mode, s.card, s.docs)), s.v11);
    EXPECT_EQ(show(common::GetChunkSize<V12Traits>(s.mode, s.card, s.docs)), s.v12);
    EXPECT_EQ(show(common::GetChunkSize<V13Traits>(s.mode, s.card, s.docs)), s.v12);
  }

  // Reading at the end of the data gives 0 rather than an error, so a caller can't tell an
  // exhausted reader from a stored zero by the value alone.
  common::MemUvarintReader r("");
  EXPECT_EQ(*r.ReadUvarint(), 0u);
  // Nine bytes of FF supply 63 one-bits, and a tenth byte of 01 supplies the last, which gives the
  // greatest 64-bit number. A tenth byte of 02 would set bit 64, so the reader must report
  // overflow instead of dropping the bit.
  std::string max(9, '\xff');
  max.push_back('\x01');
  common::MemUvarintReader r1(max);
  EXPECT_EQ(*r1.ReadUvarint(), ~std::uint64_t{0});
  std::string over(9, '\xff');
  over.push_back('\x02');
  common::MemUvarintReader r2(over);
  EXPECT_EQ(r2.ReadUvarint().error().text(), "memUvarintReader overflow");
}

TEST(EarlyCoders, EnumeratorWalksDictionariesInKeyOrder) {
  // Builds a small dictionary in *buf and loads it from a view of the same string. The buffer is
  // the caller's so that it outlives the returned FST, and it must not be changed while the FST is
  // in use. The keys are passed in ascending order.
  auto fst_of = [](std::vector<std::pair<std::string, std::uint64_t>> keys, std::string* buf) {
    tormel::StringOutput out(buf);
    auto b = tormel::Builder::New(&out);
    EXPECT_TRUE(b);
    for (auto& [k, v] : keys) EXPECT_TRUE((*b)->Insert(k, v));
    // Close has to come before Load, since it finishes the FST's bytes in the buffer.
    EXPECT_TRUE((*b)->Close());
    auto f = tormel::FST::Load(vesko::AsBytes(std::string_view(*buf)));
    EXPECT_TRUE(f);
    return std::move(*f);
  };
  std::string b0, b1, b2;
  auto f0 = fst_of({{"a", 10}, {"c", 30}}, &b0);
  auto f1 = fst_of({{"a", 11}, {"b", 21}}, &b1);
  auto f2 = fst_of({}, &b2);
  auto i0 = f0.Iterator();
  auto i1 = f1.Iterator();
  ASSERT_TRUE(i0 && i1);
  // An FST without keys has no iterator to give. Such a dictionary is passed to the enumerator as
  // null, which holds its slot so that the indexes of the others still match their dictionaries.
  EXPECT_FALSE(f2.Iterator());
  auto e = common::DictEnumerator::New({&*i0, &*i1, nullptr});
  ASSERT_TRUE(e);
  std::vector<std::string> seen;
  std::vector<std::uint64_t> vals;
  // Current is read before Next, because a new enumerator already stands on its first entry. A key
  // held by several dictionaries comes once per dictionary, lowest index first, as (a, 0, 10) and
  // (a, 1, 11) show.
  for (;;) {
    auto [k, i, v] = e->Current();
    seen.push_back(fmt::format("({}, {}, {})", k, i, v));
    if (k == "a" && i == 0) {
      // On the first entry of a shared key this gives the dictionaries that hold it and, in vals,
      // their values in the same order. It doesn't move the enumerator: the walk still delivers
      // (a, 1, 11) next.
      EXPECT_THAT(e->GetLowIdxsAndValues(vals), ::testing::ElementsAre(0, 1));
      EXPECT_THAT(vals, ::testing::ElementsAre(10, 11));
    }
    auto st = e->Next();
    if (!st) {
      EXPECT_TRUE(st.error().Is(tormel::ErrIteratorDone));
      EXPECT_EQ(st.error().text(), "iterator-done");
      break;
    }
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("(a, 0, 10)", "(a, 1, 11)", "(b, 1, 21)", "(c, 0, 30)"));
  // With no live iterator the enumerator can't stand on an entry, so New itself returns the done
  // error. Callers must expect that error from New as well as from Next.
  auto none = common::DictEnumerator::New({nullptr});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(tormel::ErrIteratorDone));

  // An empty key held by two dictionaries comes twice, at the start only.
  std::string b3, b4;
  auto f3 = fst_of({{"", 1}, {"x", 2}}, &b3);
  auto f4 = fst_of({{"", 3}}, &b4);
  auto i3 = f3.Iterator();
  auto i4 = f4.Iterator();
  auto e2 = common::DictEnumerator::New({&*i3, &*i4});
  ASSERT_TRUE(e2);
  seen.clear();
  // The empty key is also what a fresh, unset key would look like, so it needs its own check: both
  // holders of it must be delivered before the walk goes on to "x".
  do {
    auto [k, i, v] = e2->Current();
    seen.push_back(fmt::format("({}, {}, {})", k, i, v));
  } while (e2->Next());
  EXPECT_THAT(seen, ::testing::ElementsAre("(, 0, 1)", "(, 1, 3)", "(x, 0, 2)"));
}

// ---- Typed tests ----

template <class T>
class EarlyTest : public ::testing::Test {
 protected:
  // Leaves the file in dir_ under the given name, so a test can read or damage its bytes later. A
  // failure at either step is recorded, and a failed Open gives null, which callers assert on.
  std::unique_ptr<common::FileSegment<T>> PersistAndOpen(common::SegmentBase<T>& sb, const std::string& name) {
    const std::string path = dir_ / name;
    auto st = sb.Persist(path);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    auto seg = Version<T>::Open(path);
    EXPECT_TRUE(seg) << (seg ? "" : seg.error().text());
    return seg ? std::move(*seg) : nullptr;
  }
  // The fixture is made anew for each test, so the same file name in two tests, or in two versions
  // of one test, refers to different files.
  vesko::testing::TempDir dir_;
};

using Versions = ::testing::Types<V11Traits, V12Traits, V13Traits>;
// Runs the typed tests below once for each version, with TypeParam as the traits. The fixture is a
// dependent base there, so its members have to be reached through this->.
TYPED_TEST_SUITE(EarlyTest, Versions);

TYPED_TEST(EarlyTest, PersistAndWriteToGiveTheDataAndFooter) {
  TestDoc a("a1"), b("b2");
  a.Add("title", "hi", kIS, {"hi"});
  b.Add("tag", "", kTag, {"t"});
  auto sb = BuildDocs<TypeParam>({&a, &b});
  ASSERT_TRUE(sb);
  const std::string_view mem = sb->mem();
  const std::string path = this->dir_ / "seg";
  // A longer stale file at the path is replaced, to the exact length.
  WriteFile(path, std::string(mem.size() * 3 + 1000, 'q'));
  ASSERT_TRUE(sb->Persist(path));
  const std::string file = ReadFile(path);
  // The 44 bytes are the footer: four 8-byte numbers, then the chunk word, the version and the CRC
  // with 4 bytes each. The data in front of it is the in-memory segment unchanged.
  ASSERT_EQ(file.size(), mem.size() + 44);
  EXPECT_EQ(file.substr(0, mem.size()), mem);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits. The file must be readable and writable by its owner
  // and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The CRC as python's zlib computes it.
  const std::string py = fmt::format(
      "python3 -c \"import zlib,sys; d=open(sys.argv[1],'rb').read(); print('%08X' % zlib.crc32(d[:-4]))\" '{}'",
      path);
  // An independent check of the CRC, taken over the file without its last four bytes. It is passed
  // over only if popen itself fails. A shell that can't run python3 ends with a nonzero status and
  // counts as a failure.
  if (FILE* p = ::popen(py.c_str(), "r")) {
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    const int rc = ::pclose(p);
    if (got && rc == 0) {
      const auto stored =
          vesko::LoadBEUnchecked<std::uint32_t>(reinterpret_cast<const std::byte*>(file.data() + file.size() - 4));
      // The output line is cut to its eight hex digits, which leaves out the newline.
      EXPECT_EQ(fmt::format("{:08X}", stored), std::string(line, 8));
    } else {
      ADD_FAILURE() << "python3 did not run";
    }
  }
  EXPECT_EQ(vesko::LoadBEUnchecked<std::uint32_t>(reinterpret_cast<const std::byte*>(file.data() + file.size() - 4)),
            common::Crc32(0, std::string_view(file).substr(0, file.size() - 4)));
  // Chunk word and version.
  EXPECT_EQ(vesko::LoadBEUnchecked<std::uint32_t>(reinterpret_cast<const std::byte*>(file.data() + file.size() - 12)),
            Version<TypeParam>::kDefault);
  // The version is a 4-byte big-endian number just before the CRC, so its low byte is the fifth
  // from the end.
  EXPECT_EQ(static_cast<unsigned char>(file[file.size() - 5]), TypeParam::kVersion);

  std::string out;
  auto n = sb->WriteTo(&out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, mem.size() + 44);
  EXPECT_EQ(out, file);
  EXPECT_EQ(sb->WriteTo(nullptr).error().text(), "invalid writer found");

  // A segment opened from the file persists and writes the file unchanged.
  auto seg = Version<TypeParam>::Open(path);
  ASSERT_TRUE(seg);
  std::string again;
  ASSERT_TRUE((*seg)->WriteTo(&again));
  EXPECT_EQ(again, file);
  const std::string copy = this->dir_ / "copy";
  ASSERT_TRUE((*seg)->Persist(copy));
  EXPECT_EQ(ReadFile(copy), file);
  // An opened segment keeps two views: Data covers the whole file, while mem stops before the
  // footer. Offsets in the format count from the start of both.
  EXPECT_EQ((*seg)->Data().size(), (*seg)->mem().size() + 44);

  // Injected write and sync failures leave no file.
  using Ops = common::PreSectionFileOps;
  // Each entry stands in for one of the two calls, write or sync, and sets errno before returning
  // -1, as the real call does on failure. This reaches two error paths that a healthy disk would
  // not.
  const Ops failing[] = {
      {[](int, const void*, std::size_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       },
       nullptr},
      {nullptr, [](int) {
         errno = EIO;
         return -1;
       }},
  };
  int i = 0;
  for (const auto& ops : failing) {
    common::SetPreSectionFileOpsForTesting(ops);
    const std::string p = this->dir_ / fmt::format("fail{}", i++);
    EXPECT_FALSE(sb->Persist(p));
    // Persist must take away what it had created by then. A partial file left behind could later
    // be opened as a segment.
    EXPECT_NE(::access(p.c_str(), F_OK), 0) << p;
  }
  // The replaced operations stay in force until they are set again. Without this reset, later
  // Persist calls in the process would go on failing.
  common::SetPreSectionFileOpsForTesting({});
  // A directory that does not exist: the open error, nothing left.
  EXPECT_FALSE(sb->Persist(this->dir_ / "no" / "such"));

  // A reused builder gives identical bytes.
  auto again_sb = BuildDocs<TypeParam>({&a, &b});
  ASSERT_TRUE(again_sb);
  EXPECT_EQ(again_sb->mem(), sb->mem());
}

// A corpus of `n` documents: term "big" in the first `big` documents,
// "mid" in the first `mid`, doc values "v<d % 7>" on every document.
struct ChunkCorpus {
  // docs owns the documents and in holds plain pointers to them in the same order, which gives the
  // document numbers. The pointers stay good when a unique_ptr is moved into docs, because the
  // document itself does not move.
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<korvi::Document*> in;
  explicit ChunkCorpus(int n, int big, int mid) {
    for (int d = 0; d < n; ++d) {
      auto doc = std::make_unique<TestDoc>(fmt::format("d{:05}", d));
      std::vector<std::string> toks = {"all"};
      if (d < big) toks.push_back("big");
      if (d < mid) toks.push_back("mid");
      doc->Add("body", "", kBody, toks);
      doc->Add("dv", "", kTag, {fmt::format("v{}", d % 7)});
      in.push_back(doc.get());
      docs.push_back(std::move(doc));
    }
  }
};

TYPED_TEST(EarlyTest, ChunksFollowTheVersionsRules) {
  // The two counts lie on either side of the limit of 1024 documents. For versions 12 and 13 "mid"
  // must fit one chunk and "big" must be split.
  ChunkCorpus c(5000, 1025, 1024);
  auto sb = BuildWith<TypeParam>(c.in);
  ASSERT_TRUE(sb);
  auto seg = this->PersistAndOpen(*sb, "chunks");
  ASSERT_TRUE(seg);
  // Counts the chunks of a term through both of its streams. They must agree, since a reader uses
  // one chunk number for frequencies and locations alike.
  auto chunks = [&](const std::string& term) {
    auto [f, l, at] = Record<TypeParam>(*seg, "body", term);
    common::ChunkedIntDecoder<TypeParam> fd, ld;
    EXPECT_TRUE(fd.Init(seg->mem(), f));
    EXPECT_TRUE(ld.Init(seg->mem(), l));
    EXPECT_EQ(fd.NumChunks(), ld.NumChunks());
    return fd.NumChunks();
  };
  EXPECT_EQ(chunks("big"), 5u);
  // Version 11 cuts by document number alone, so "mid" gets five chunks for 5000 documents even
  // though its postings end at document 1023. The other two see 1024 documents and use one chunk
  // of size 5000.
  EXPECT_EQ(chunks("mid"), common::kUsesChunkFactor<TypeParam> ? 5u : 1u);
  EXPECT_EQ(chunks("all"), 5u);
  EXPECT_EQ(seg->DvChunkSize(), 1024u);

  // Document 1500 lies in doc-value chunk 1 and reads its own value.
  std::vector<std::string> got;
  const std::vector<std::string> fields = {"dv"};
  std::unique_ptr<segment::DocVisitState> st;
  // The documents lie in chunks 1, 0 and 4, so the state, which is handed back in on each call,
  // has to load a chunk each time and go backwards once. The values follow from d % 7: 1500 gives
  // 2, 3 gives 3 and 4999 gives 1.
  for (std::uint64_t d : {std::uint64_t{1500}, std::uint64_t{3}, std::uint64_t{4999}}) {
    auto r = seg->VisitDocValues(d, fields, [&](std::string_view, std::string_view t) { got.emplace_back(t); },
                                 std::move(st));
    ASSERT_TRUE(r);
    st = std::move(*r);
  }
  EXPECT_THAT(got, ::testing::ElementsAre("v2", "v3", "v1"));

  // Postings across chunks, plain and with exclusions, Next and Advance.
  segment::Bitmap except;
  for (std::uint32_t d = 0; d < 5000; d += 3) except.add(d);
  auto dict = std::move(*seg->Dictionary("body"));
  for (const char* term : {"big", "mid", "all"}) {
    const std::uint64_t n = std::string_view(term) == "big" ? 1025 : std::string_view(term) == "mid" ? 1024 : 5000;
    for (const segment::Bitmap* ex : std::vector<const segment::Bitmap*>{nullptr, &except}) {
      auto list = std::move(*dict->PostingsList(term, ex, nullptr));
      auto it = list->Iterator(true, true, true, nullptr);
      // With no exclusions "big" is visited at 0 and 700, and the next target, 1400, lies past its
      // end. With multiples of 3 excluded it is visited at 1 and 701. Either way count exceeds 1,
      // which is what the check after the loop needs.
      std::uint64_t target = 0, count = 0;
      for (;;) {
        auto p = it->Advance(target);
        ASSERT_TRUE(p) << p.error().text();
        // An error and the end are different results: an error is a failed result, while the end
        // is a good result that holds null.
        if (*p == nullptr) break;
        const std::uint64_t d = (*p)->Number();
        EXPECT_LT(d, n);
        EXPECT_TRUE(ex == nullptr || !ex->contains(static_cast<std::uint32_t>(d)));
        EXPECT_EQ((*p)->Frequency(), 1u);
        ASSERT_EQ((*p)->Locations().size(), 1u);
        EXPECT_EQ((*p)->Locations()[0]->Field(), "body");
        ++count;
        target = d + 700;  // jumps across chunks
      }
      EXPECT_GT(count, 1u);
    }
  }
}

TEST(EarlyFiles, Version12And13DifferOnlyInTheirAbsentOffsets) {
  // Terms without locations: the v13 file is the v12 file with each
  // ten-byte absent offset replaced by one zero byte, and every offset
  // after it moved back by nine. The ten-byte marker is found in v12
  // exactly where v13 has its zero.
  TestDoc c("c"), d("d");
  c.Add("plain", "p q", kIS, {"p", "q"}).Add("body", "x", kBody, {"x"});
  d.Add("plain", "q", kIS, {"q"}).Add("tag", "", kTag, {"t"});
  std::vector<korvi::Document*> in2 = {&c, &d};
  auto p12 = BuildWith<V12Traits>(in2);
  auto p13 = BuildWith<V13Traits>(in2);
  ASSERT_TRUE(p12 && p13);
  const std::string m12(p12->mem()), m13(p13->mem());
  std::size_t absent = 0;
  for (const auto& field : p12->Fields()) {
    auto d12 = std::move(*p12->DictionaryImpl(field));
    auto d13 = std::move(*p13->DictionaryImpl(field));
    // Fields without a dictionary, or with one that has no keys, have no records to compare.
    if (!d12 || d12->fst() == nullptr) continue;
    auto it = d12->fst()->Iterator();
    if (!it) continue;
    for (;;) {
      const std::string term(it->Current().first);
      auto [f12o, l12, r12] = Record<V12Traits>(*p12, field, term);
      auto [f13o, l13, r13] = Record<V13Traits>(*p13, field, term);
      // Same frequency/norm and location stream bytes, same bitmap bytes.
      const std::uint64_t e12 = l12 == ~std::uint64_t{0} ? r12 : l12, e13 = l13 == 0 ? r13 : l13;
      // A term's data lies in the order frequency stream, location stream, record. The frequency
      // stream thus ends where the locations start or, if they are absent, where the record
      // starts. Using the absent marker itself as the end would give a meaningless length.
      EXPECT_EQ(m12.substr(f12o, e12 - f12o), m13.substr(f13o, e13 - f13o));
      if (l12 != ~std::uint64_t{0}) {
        EXPECT_EQ(m12.substr(l12, r12 - l12), m13.substr(l13, r13 - l13));
      }
      std::uint64_t q12 = r12, q13 = r13;
      // The frequency offsets are stepped over and not compared. Their values differ between the
      // files once an absent marker has come before them.
      Uvarint(m12, &q12);
      Uvarint(m13, &q13);
      if (l12 == ~std::uint64_t{0}) {
        ++absent;
        EXPECT_EQ(l13, 0u);
        EXPECT_EQ(Hex(m12.substr(q12, 10)), "FF FF FF FF FF FF FF FF FF 01");
        EXPECT_EQ(Hex(m13.substr(q13, 1)), "00");
        // Past the marker the two positions move by different amounts, ten bytes against one. Each
        // such term therefore pushes what follows it nine bytes further apart.
        q12 += 10;
        q13 += 1;
      } else {
        EXPECT_NE(l13, 0u);
        Uvarint(m12, &q12);
        Uvarint(m13, &q13);
      }
      // The bitmap is stored as a length and then its bytes. It holds document numbers and no
      // offsets, so it must be the same in both files.
      const std::uint64_t len12 = Uvarint(m12, &q12), len13 = Uvarint(m13, &q13);
      EXPECT_EQ(m12.substr(q12, len12), m13.substr(q13, len13));
      if (!it->Next()) break;
    }
  }
  EXPECT_EQ(absent, 5u);  // the ids c and d, p, q and t
  EXPECT_GT(m12.size(), m13.size());
  // Doc values are the same bytes.
  std::uint64_t a12 = p12->DocValueOffset(), a13 = p13->DocValueOffset();
  for (std::size_t f = 0; f < p12->Fields().size(); ++f) {
    // Each field has two numbers here, the start and end of its doc values. The declarators are
    // evaluated left to right, so the start is read first. A start of all ones marks a field
    // without doc values in version 13 too: the zero marker applies to postings only.
    const std::uint64_t s12 = Uvarint(m12, &a12), t12 = Uvarint(m12, &a12);
    const std::uint64_t s13 = Uvarint(m13, &a13), t13 = Uvarint(m13, &a13);
    EXPECT_EQ(s12 == ~std::uint64_t{0}, s13 == ~std::uint64_t{0});
    if (s12 != ~std::uint64_t{0}) {
      EXPECT_EQ(m12.substr(s12, t12 - s12), m13.substr(s13, t13 - s13));
    }
  }
  // The footers: the same count, stored index and chunk mode.
  EXPECT_EQ(p12->Count(), p13->Count());
  EXPECT_EQ(p12->ChunkMode(), p13->ChunkMode());
  // Stored records and the stored index come first and are identical.
  EXPECT_EQ(m12.substr(0, p12->StoredIndexOffset() + 16), m13.substr(0, p13->StoredIndexOffset() + 16));
  // The field records differ only in their dictionary offsets.
  EXPECT_EQ(p12->Fields(), p13->Fields());
}

// A file whose field "solo" maps its terms through one-hit values; built by
// replacing the field's dictionary of a built segment.
template <class T>
std::string WithOneHitField(common::SegmentBase<T>& sb, const std::string& field,
                            const std::vector<std::pair<std::string, std::uint64_t>>& keys) {
  // The bytes before the first field record are copied unchanged, so the stored index, the doc
  // values and the other dictionaries keep their offsets. Only the new dictionary, the field
  // records, the fields index and the footer are written afresh after them.
  const std::string_view mem = sb.mem();
  const std::uint64_t first_rec = vesko::LoadBEUnchecked<std::uint64_t>(
      reinterpret_cast<const std::byte*>(mem.data() + sb.FieldsIndexOffset()));
  std::string out(mem.substr(0, first_rec));
  std::string fst;
  {
    tormel::StringOutput o(&fst);
    auto b = tormel::Builder::New(&o);
    for (const auto& [k, v] : keys) EXPECT_TRUE((*b)->Insert(k, v));
    EXPECT_TRUE((*b)->Close());
  }
  const std::uint64_t dict = out.size();
  // A dictionary is the FST with its length in front, and the field record points at the length.
  vesko::AppendUvarint(out, fst.size());
  out += fst;
  std::vector<std::uint64_t> recs;
  for (std::size_t i = 0; i < sb.Fields().size(); ++i) {
    recs.push_back(out.size());
    // Reads the old dictionary offset from the field's record. The record is then written again
    // with that offset, or with the new dictionary's offset for the chosen field. The order of the
    // fields, and so their numbers, stays the same.
    std::uint64_t rec = vesko::LoadBEUnchecked<std::uint64_t>(
        reinterpret_cast<const std::byte*>(mem.data() + sb.FieldsIndexOffset() + 8 * i));
    const std::uint64_t old = Uvarint(mem, &rec);
    common::AppendFieldRecord(out, sb.Fields()[i] == field ? dict : old, sb.Fields()[i]);
  }
  const std::uint64_t fio = out.size();
  for (auto r : recs) vesko::AppendBE(out, r);
  std::string footer;
  // The footer's order is fixed, and AppendBE writes as many bytes as its argument's type has.
  // Changing the type of one of these values would shift the rest of the footer.
  vesko::AppendBE(footer, sb.Count());
  vesko::AppendBE(footer, sb.StoredIndexOffset());
  vesko::AppendBE(footer, fio);
  vesko::AppendBE(footer, sb.DocValueOffset());
  vesko::AppendBE(footer, sb.ChunkMode());
  vesko::AppendBE(footer, T::kVersion);
  out += footer;
  // The CRC must come last and cover the footer as well, or Verify would fail on the finished
  // file.
  vesko::AppendBE(out, common::Crc32(0, out));
  return out;
}

TYPED_TEST(EarlyTest, OneHitListsReadAndExclude) {
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<korvi::Document*> in;
  for (int i = 0; i < 8; ++i) {
    docs.push_back(std::make_unique<TestDoc>(fmt::format("o{}", i)));
    docs.back()->Add("solo", "", FieldIndexingOptions::kIndexField, {fmt::format("s{}", i)});
    in.push_back(docs.back().get());
  }
  auto sb = BuildWith<TypeParam>(in);
  ASSERT_TRUE(sb);
  // The number carries its own posting: the top bit is set, the norm's float bits 3F800000 (1.0)
  // are shifted left by 31, and document 5 sits in the low bits, which gives 9FC0000000000005. No
  // postings record is read for such a term.
  const std::uint64_t one_hit = common::EncodeOneHitValue(5, 0x3F800000);
  const std::string bytes = WithOneHitField(*sb, "solo", {{"s5", one_hit}});
  const std::string path = this->dir_ / "onehit";
  WriteFile(path, bytes);
  auto seg = Version<TypeParam>::Open(path);
  ASSERT_TRUE(seg) << seg.error().text();
  ASSERT_TRUE((*seg)->Verify());
  auto dict = std::move(*(*seg)->Dictionary("solo"));
  // Null for the automaton and both bounds walks the whole dictionary. The count of 1 has to be
  // worked out from the one-hit value itself.
  auto it = dict->AutomatonIterator(nullptr, nullptr, nullptr);
  auto e = it->Next();
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->Term, "s5");
  EXPECT_EQ((*e)->Count, 1u);

  auto list = std::move(*dict->PostingsList("s5", nullptr, nullptr));
  EXPECT_EQ(list->Count(), 1u);
  auto pit = list->Iterator(true, true, true, nullptr);
  auto* opt = dynamic_cast<segment::OptimizablePostingsIterator*>(pit.get());
  ASSERT_NE(opt, nullptr);
  // Before the first step the iterator offers its single document directly, and there is no bitmap
  // to offer. After Next has delivered the posting the same call answers (0, false), so the
  // shortcut can't hand out a document twice.
  EXPECT_EQ(opt->DocNum1Hit(), std::make_pair(std::uint64_t{5}, true));
  EXPECT_EQ(opt->ActualBitmap(), nullptr);
  auto p = pit->Next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Number(), 5u);
  EXPECT_EQ((*p)->Frequency(), 1u);
  EXPECT_EQ((*p)->Norm(), 1.0);
  EXPECT_TRUE((*p)->Locations().empty());
  EXPECT_EQ(*pit->Next(), nullptr);
  EXPECT_EQ(opt->DocNum1Hit(), std::make_pair(std::uint64_t{0}, false));

  // Advance past it consumes it.
  auto pit2 = list->Iterator(false, false, false, nullptr);
  // Document 5 lies before the target 6, so nothing is left to return. The Next that follows must
  // not bring the skipped posting back.
  EXPECT_EQ(*pit2->Advance(6), nullptr);
  EXPECT_EQ(*pit2->Next(), nullptr);

  segment::Bitmap except;
  except.add(5);
  auto ex = std::move(*dict->PostingsList("s5", &except, nullptr));
  // Excluding the only document must empty the list at once: the count is 0, and the iterator must
  // not offer the hit through DocNum1Hit either.
  EXPECT_EQ(ex->Count(), 0u);
  auto eit = ex->Iterator(true, true, false, nullptr);
  auto* eopt = dynamic_cast<segment::OptimizablePostingsIterator*>(eit.get());
  EXPECT_EQ(eopt->DocNum1Hit(), std::make_pair(std::uint64_t{0}, false));
  EXPECT_EQ(eopt->ActualBitmap(), nullptr);
  EXPECT_EQ(*eit->Next(), nullptr);

  // Only version 11 has NextBytes. A one-hit posting has no encoded entry in the file, so its
  // bytes are made up on the spot: 02 is frequency 1 doubled with no location flag, and the rest
  // is 3F800000 as a uvarint.
  if constexpr (common::kUsesChunkFactor<TypeParam>) {
    auto raw = list->Iterator(true, true, true, nullptr);
    auto* it11 = static_cast<common::PostingsIterator<TypeParam>*>(raw.get());
    auto r = it11->NextBytes();
    ASSERT_TRUE(r && !r->freq_norm_bytes.empty());
    EXPECT_EQ(r->doc_num, 5u);
    EXPECT_EQ(Hex(r->freq_norm_bytes), "02 80 80 80 FC 03");
    EXPECT_TRUE(r->loc_bytes.empty());
    auto end = it11->NextBytes();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->freq_norm_bytes.empty());
  }
}

TEST(EarlyFiles, Version11RawPostingsAreTheEncodedEntries) {
  TestDoc a("a"), b("b");
  // The two documents index the same field with different options, so one term has an entry with
  // locations and one without. Readers must go by the flag in the entry, not by the field.
  a.Add("body", "x x", kBody, {"x", "x"});
  b.Add("body", "x", kIS, {"x"});
  std::vector<korvi::Document*> in = {&a, &b};
  auto sb = BuildWith<V11Traits>(in);
  ASSERT_TRUE(sb);
  auto dict = std::move(*sb->Dictionary("body"));
  auto list = std::move(*dict->PostingsList("x", nullptr, nullptr));
  auto it = list->Iterator(true, true, true, nullptr);
  auto* raw = static_cast<v11::PostingsIterator*>(it.get());
  auto r0 = raw->NextBytes();
  ASSERT_TRUE(r0 && !r0->freq_norm_bytes.empty());
  // Frequency 2 with locations (5), norm 1/sqrt(2) as float bits.
  EXPECT_EQ(r0->freq, 2u);
  // 05 is frequency 2 doubled plus the location flag. In the location bytes that follow, 0A is
  // their length. The group 01 01 00 01 00 is field 1, position 1, start 0, end 1 and no array
  // positions. The second "x" has position 2, start 2 and end 3.
  EXPECT_EQ(Hex(r0->freq_norm_bytes.substr(0, 1)), "05");
  // Length 10, then two locations of five one-byte numbers each.
  EXPECT_EQ(Hex(r0->loc_bytes), "0A 01 01 00 01 00 01 02 02 03 00");
  auto r1 = raw->NextBytes();
  ASSERT_TRUE(r1 && !r1->freq_norm_bytes.empty());
  EXPECT_EQ(r1->doc_num, 1u);
  EXPECT_EQ(Hex(r1->freq_norm_bytes), "02 80 80 80 FC 03");
  EXPECT_TRUE(r1->loc_bytes.empty());
  auto end = raw->NextBytes();
  ASSERT_TRUE(end);
  // The end is reported as a good result with empty frequency bytes. A real entry holds at least a
  // frequency and a norm, so the two can't be confused.
  EXPECT_TRUE(end->freq_norm_bytes.empty());
}

TYPED_TEST(EarlyTest, OpeningChecksAndReferences) {
  TestDoc a("a"), b("b");
  a.Add("body", "x y", kBody, {"x", "y"});
  b.Add("tag", "", kTag, {"t"});
  auto sb = BuildDocs<TypeParam>({&a, &b});
  ASSERT_TRUE(sb);
  const std::string path = this->dir_ / "s";
  ASSERT_TRUE(sb->Persist(path));
  const std::string good = ReadFile(path);

  // References: the file stays mapped until the last one goes.
  auto seg = std::move(*Version<TypeParam>::Open(path));
  // An unknown field is an error from DictAddr, with the name in its text.
  EXPECT_EQ(seg->DictAddr("nope").error().text(), "no such field 'nope'");
  EXPECT_EQ(seg->NumDocs(), 2u);
  EXPECT_EQ(seg->Path(), path);
  if constexpr (common::kUsesChunkFactor<TypeParam>) {
    EXPECT_EQ(seg->ChunkFactor(), 1024u);
  } else {
    EXPECT_EQ(seg->ChunkMode(), 1025u);
  }
  // Open gives the first reference, and these two make three. After two DecRef calls one is left,
  // so the document ids can still be read. The third closes the file, after which Verify fails,
  // and a further DecRef still succeeds.
  seg->AddRef();
  seg->AddRef();
  EXPECT_TRUE(seg->DecRef());
  EXPECT_TRUE(seg->DecRef());
  EXPECT_EQ(*seg->DocID(1), "b");
  EXPECT_TRUE(seg->Verify());
  EXPECT_TRUE(seg->DecRef());
  EXPECT_FALSE(seg->Verify());  // closed
  EXPECT_TRUE(seg->DecRef());

  // A flipped byte anywhere fails Verify.
  for (std::size_t i : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[i] ^= 0x20;
    const std::string bp = this->dir_ / fmt::format("flip{}", i);
    WriteFile(bp, bad);
    auto s = Version<TypeParam>::Open(bp);
    // Damage may already make Open refuse the file, which is fine too. Verify is asked only where
    // Open succeeded.
    if (s) {
      EXPECT_FALSE((*s)->Verify()) << i;
    }
  }

  // A chunk word of 0 is refused.
  std::string zero = good;
  // The chunk word starts 12 bytes before the end, in front of the version and the CRC. A chunk
  // size of 0 would later be a divisor, so it has to be caught while opening.
  std::memset(zero.data() + zero.size() - 12, 0, 4);
  WriteFile(this->dir_ / "zero", zero);
  auto z = Version<TypeParam>::Open(this->dir_ / "zero");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "chunk size is zero");
}

TEST(EarlyFiles, OtherVersionsAreRefusedWithoutLeftovers) {
  vesko::testing::TempDir dir;
  TestDoc a("a");
  std::vector<korvi::Document*> in = {&a};
  auto s12 = BuildWith<V12Traits>(in);
  ASSERT_TRUE(s12);
  const std::string path = dir / "twelve";
  ASSERT_TRUE(s12->Persist(path));
  // Listing /proc/self/fd opens a descriptor of its own. It is counted in both calls, so comparing
  // before with after still shows a leak.
  auto fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Counts the lines of the process's memory map that mention the file's name. A nonzero count
  // means that a refused file is still mapped.
  auto maps = [&] {
    std::ifstream m("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(m, line)) n += line.find("twelve") != std::string::npos ? 1 : 0;
    return n;
  };
  const std::size_t before = fds();
  auto r = v11::Open(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported version 12");
  EXPECT_EQ(fds(), before);
  EXPECT_EQ(maps(), 0);
  EXPECT_EQ(v13::Open(path).error().text(), "unsupported version 12");
  EXPECT_TRUE(v12::Open(path));

  // A file shorter than the footer.
  WriteFile(dir / "short", "0123456789");
  EXPECT_THAT(v12::Open(dir / "short").error().text(), ::testing::HasSubstr("shorter than its footer"));

  // A doc-value area of 16 bytes.
  std::uint64_t header = 0;
  const std::string mem(200, '\0');
  // The area runs from 100 to 116, so it is 16 bytes long, which the reader must refuse before it
  // reads any numbers from it.
  auto dv = common::DocValueReader<common::V12Traits>::Load(mem, "f", {}, 100, 116, 1, 1024, &header);
  ASSERT_FALSE(dv);
  EXPECT_EQ(dv.error().text(), "loadFieldDocValueReader: fieldDvLoc too small: 116-100");
}

TEST(EarlyFiles, UnknownChunkModeIsReportedWhereASizeIsNeeded) {
  vesko::testing::TempDir dir;
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<korvi::Document*> in;
  for (int i = 0; i < 6; ++i) {
    docs.push_back(std::make_unique<TestDoc>(fmt::format("k{}", i)));
    docs.back()->Add("body", "", kBody, {"w"});
    in.push_back(docs.back().get());
  }
  auto sb = BuildWith<V12Traits>(in);
  ASSERT_TRUE(sb);
  std::string file;
  ASSERT_TRUE(sb->WriteTo(&file));
  // Chunk mode 1026, which version 12 does not know.
  file[file.size() - 9] = 0x02;
  WriteFile(dir / "m", file);
  auto seg = std::move(*v12::Open(dir / "m"));
  EXPECT_EQ(seg->ChunkMode(), 1026u);
  auto dict = std::move(*seg->Dictionary("body"));
  auto list = std::move(*dict->PostingsList("w", nullptr, nullptr));
  EXPECT_EQ(list->Count(), 6u);
  // With no frequencies, norms or locations asked for and nothing excluded, the document numbers
  // come straight from the bitmap. No chunk size is needed, so the unknown mode goes unnoticed.
  auto plain = list->Iterator(false, false, false, nullptr);
  int n = 0;
  while (true) {
    auto p = plain->Next();
    ASSERT_TRUE(p);
    if (*p == nullptr) break;
    ++n;
  }
  EXPECT_EQ(n, 6);
  // Building the iterator succeeds and the error comes from the first Next. A caller that checks
  // only the iterator would miss it.
  auto freq = list->Iterator(true, false, false, nullptr);
  EXPECT_EQ(freq->Next().error().text(), "unknown chunk mode 1026");
  segment::Bitmap except;
  // An exclusion is enough to need the chunk size, even though only document numbers are asked
  // for.
  except.add(1);
  auto ex = std::move(*dict->PostingsList("w", &except, nullptr));
  EXPECT_EQ(ex->Iterator(false, false, false, nullptr)->Next().error().text(), "unknown chunk mode 1026");
}

TEST(EarlyBuild, RefusedBatchesAndFieldOrder) {
  // A document without a stored _id.
  class NoID final : public korvi::Document {
   public:
    // Offers a single indexed field and no "_id", neither through VisitFields nor through
    // AddIDField.
    NoID() : f_("body", "x", kIS, {"x"}) {}
    void AddIDField() override {}
    bool HasComposite() const override { return false; }
    std::string_view ID() const override { return ""; }
    bool Indexed() const override { return true; }
    std::uint64_t NumPlainTextBytes() const override { return 0; }
    std::size_t Size() const override { return 0; }
    std::uint64_t StoredFieldsBytes() const override { return 0; }
    void VisitComposite(korvi::CompositeFieldVisitor) override {}
    void VisitFields(korvi::FieldVisitor v) override { v(f_); }

   private:
    v17::testing::TestField f_;
  };
  TestDoc ok("ok");
  NoID bad;
  std::vector<korvi::Document*> in = {&ok, &bad};
  // The number in the message is the document's place in the batch, counted from 0. One bad
  // document refuses the whole batch, including the good one before it.
  auto r = v12::New(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "document 1 has no stored _id");

  TestDoc wide("w");
  // The loop's 65535 names and "_id" make 65536 fields, which is over the limit.
  for (int i = 0; i < 65535; ++i) wide.Add(fmt::format("f{}", i), "", FieldIndexingOptions::kIndexField, {});
  std::vector<korvi::Document*> w = {&wide};
  auto t = v11::New(w);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "too many fields");

  // Stored values go by field number, not in visit order.
  TestDoc order("o");
  // The fields are added as b, a but numbered in name order after "_id", so the values must come
  // back as _id, a, b.
  order.Add("b", "B", kIS, {}).Add("a", "A", kIS, {});
  std::vector<korvi::Document*> o = {&order};
  auto s = v13::New(o);
  ASSERT_TRUE(s);
  std::vector<std::string> seen;
  ASSERT_TRUE(s->first->VisitStoredFields(0, [&](std::string_view f, std::uint8_t, std::string_view v, auto) {
    seen.push_back(fmt::format("{}={}", f, v));
    return true;
  }));
  EXPECT_THAT(seen, ::testing::ElementsAre("_id=o", "a=A", "b=B"));
}

TYPED_TEST(EarlyTest, MoreLocationsThanTheFrequencyIsAnError) {
  TestDoc a("a");
  a.Add("body", "x x", kBody, {"x", "x"});
  // Two occurrences recorded under a frequency of 1: damage a reader
  // must report rather than read past.
  a.fields().back()->AnalyzedTokenFrequencies()->Find("x")->SetFrequency(1);
  auto sb = BuildDocs<TypeParam>({&a});
  ASSERT_TRUE(sb);
  auto dict = std::move(*sb->Dictionary("body"));
  auto list = std::move(*dict->PostingsList("x", nullptr, nullptr));
  auto it = list->Iterator(true, true, true, nullptr);
  auto p = it->Next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "more locations than the frequency 1 of document 0");
  // Without locations the posting reads.
  auto plain = list->Iterator(true, true, false, nullptr);
  auto q = plain->Next();
  ASSERT_TRUE(q && *q);
  EXPECT_EQ((*q)->Frequency(), 1u);
}

// ---- Differential over the licence texts ----

std::vector<std::string> Paragraphs() {
  // The files are sorted because the order of a directory listing is not specified, and the
  // document numbers depend on it.
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error-code form does not throw if the directory can't be opened. The loop then has nothing
  // to visit.
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
    if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    std::size_t pos = 0;
    // The limit of 400 is for the paragraphs of all files together, so it bounds the size of the
    // corpus and the time of the full comparison.
    while (pos < text.size() && out.size() < 400) {
      std::size_t end = text.find("\n\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string para = text.substr(pos, end - pos);
      if (para.find_first_not_of(" \t\n") != std::string::npos) out.push_back(std::move(para));
      // Steps over the two newlines. After the last paragraph end is text.size(), so pos lies past
      // the end and the loop stops.
      pos = end + 2;
    }
  }
  if (out.empty()) out = {"the quick brown fox", "jumps over the lazy dog", "the end"};
  return out;
}

std::vector<std::string> Tokens(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    // The cast is needed because isalnum and tolower are undefined for negative values, which
    // bytes above 7F become where char is signed. A byte that isn't a letter or digit ends the
    // current token.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified content, so it is emptied explicitly before the
      // next token is collected.
      cur.clear();
    }
  }
  // A token that runs up to the end of the text has no separator after it and is added here.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// docs owns the documents, in lists them by document number for the builder, and brute is the
// model made from the same documents. The expected results come from brute alone, never from a
// segment.
struct Corpus {
  std::vector<std::unique_ptr<TestDoc>> docs;
  std::vector<korvi::Document*> in;
  BruteIndex brute;
};

std::unique_ptr<Corpus> LicenceCorpus() {
  auto c = std::make_unique<Corpus>();
  const auto paras = Paragraphs();
  std::vector<const TestDoc*> raw;
  for (std::size_t i = 0; i < paras.size(); ++i) {
    // Five padded digits make the byte order of the ids the same as the order of the document
    // numbers.
    auto d = std::make_unique<TestDoc>(fmt::format("lic-{:05}", i));
    auto toks = Tokens(paras[i]);
    d->Add("body", paras[i], kBody, toks);
    // The limit keeps the end iterator inside toks: a paragraph may have one token or, if it holds
    // only punctuation, none, and its tag is then empty.
    std::vector<std::string> tag(toks.begin(), toks.begin() + std::min<std::size_t>(toks.size(), 2));
    // Every third document gives "tag" locations with the array positions {i, 1} and the others
    // give it none, so postings with and without locations mix under a single term.
    if (i % 3 == 0) {
      d->Add("tag", "t", kTag | FieldIndexingOptions::kIncludeTermVectors, tag, {i, 1});
    } else {
      d->Add("tag", "t", kTag, tag);
    }
    // A field without locations: absent location streams.
    if (i % 5 == 0) d->Add("extra", std::to_string(i), kIS, {std::to_string(i % 7)});
    raw.push_back(d.get());
    c->in.push_back(d.get());
    c->docs.push_back(std::move(d));
  }
  c->brute.Add(raw);
  return c;
}

struct Hit {
  std::uint64_t doc, freq;
  double norm;
  std::vector<v17::testing::BruteLoc> locs;
  // Compares the norm exactly, without a tolerance. That works because BruteHits rounds its norm
  // the way the segment does.
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> Walk(segment::TermDictionary& dict, const std::string& term, const segment::Bitmap* except,
                      const segment::Bitmap* replace, std::uint64_t stride) {
  std::vector<Hit> out;
  auto list = dict.PostingsList(term, except, nullptr);
  EXPECT_TRUE(list);
  if (!list) return out;
  auto it = (*list)->Iterator(true, true, true, nullptr);
  if (replace != nullptr) {
    auto* opt = dynamic_cast<segment::OptimizablePostingsIterator*>(it.get());
    EXPECT_NE(opt, nullptr);
    // Swaps the set of documents to walk, and so has to come before the first step of the
    // iterator.
    opt->ReplaceActual(replace);
  }
  std::uint64_t target = 0;
  for (;;) {
    // A stride of 0 walks with Next. Otherwise the walk goes by Advance to the last document plus
    // the stride, starting with target 0.
    auto p = stride == 0 ? it->Next() : it->Advance(target);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p || *p == nullptr) break;
    Hit h{(*p)->Number(), (*p)->Frequency(), (*p)->Norm(), {}};
    for (auto* l : (*p)->Locations()) {
      // The names and array positions are copied out before the iterator moves on, so the
      // collected hits don't depend on what it does with its posting afterwards.
      h.locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                        std::vector<std::uint64_t>(l->ArrayPositions().begin(), l->ArrayPositions().end())});
    }
    out.push_back(std::move(h));
    target = (*p)->Number() + stride;
  }
  return out;
}

// Gives what Walk should give, by filtering the model's postings one by one. A field or term
// unknown to the model gives an empty list.
std::vector<Hit> BruteHits(const BruteIndex& b, const std::string& field, const std::string& term,
                           const segment::Bitmap* except, const segment::Bitmap* replace, std::uint64_t stride) {
  std::vector<Hit> out;
  auto fit = b.postings.find(field);
  if (fit == b.postings.end()) return out;
  auto tit = fit->second.find(term);
  if (tit == fit->second.end()) return out;
  std::uint64_t target = 0;
  for (const auto& [doc, p] : tit->second) {
    // A replacement set overrides the exclusions: with both given, except is ignored, because
    // ReplaceActual puts its own set in place of the one that the exclusions had reduced.
    if (replace == nullptr && except != nullptr && except->contains(static_cast<std::uint32_t>(doc))) continue;
    if (replace != nullptr && !replace->contains(static_cast<std::uint32_t>(doc))) continue;
    if (doc < target) continue;
    // The segment stores the norm as the bits of a float, so the model rounds 1/sqrt(length) to
    // float before widening it. For three tokens the unrounded double would differ from the stored
    // value.
    out.push_back({doc, p.freq, static_cast<double>(static_cast<float>(1.0 / std::sqrt(static_cast<double>(p.norm)))),
                   p.locs});
    target = doc + stride;
  }
  return out;
}

struct StoredVal {
  std::string field, value;
  std::uint8_t type;
  std::vector<std::uint64_t> aps;
  bool operator==(const StoredVal&) const = default;
};

// Copies the views handed to the callback into strings of its own, since they are compared after
// the visit is over. A document number past the end is a success with no values.
std::vector<StoredVal> Stored(segment::Segment& s, std::uint64_t d) {
  std::vector<StoredVal> out;
  auto st = s.VisitStoredFields(d, [&](std::string_view f, std::uint8_t t, std::string_view v,
                                       std::span<const std::uint64_t> aps) {
    out.push_back({std::string(f), std::string(v), t, std::vector<std::uint64_t>(aps.begin(), aps.end())});
    return true;
  });
  EXPECT_TRUE(st);
  return out;
}

std::map<std::string, std::vector<std::string>> DocValues(segment::DocValueVisitable& s, std::uint64_t d,
                                                          std::unique_ptr<segment::DocVisitState>& state) {
  std::map<std::string, std::vector<std::string>> out;
  // Only "tag" is indexed with doc values here. "body" and the unknown "nope" are asked for to
  // show that they add nothing and cause no error.
  const std::vector<std::string> fields = {"tag", "body", "nope"};
  auto r = s.VisitDocValues(d, fields, [&](std::string_view f, std::string_view t) {
    out[std::string(f)].emplace_back(t);
  }, std::move(state));
  EXPECT_TRUE(r);
  // The state was moved into the call and is taken back from the result, so the next document can
  // use it again. After a failed call it is null.
  if (r) state = std::move(*r);
  return out;
}

TYPED_TEST(EarlyTest, LicenceTextsReadBackAsTheModel) {
  auto c = LicenceCorpus();
  const std::uint64_t n = c->in.size();
  // The default chunking, and small chunks so that postings and doc values
  // span many chunks.
  for (std::uint32_t chunk : {std::uint32_t{0}, std::uint32_t{16}}) {
    SCOPED_TRACE(fmt::format("chunk setting {}", chunk));
    auto sb = BuildWith<TypeParam>(c->in, chunk);
    ASSERT_TRUE(sb);
    auto file = this->PersistAndOpen(*sb, fmt::format("lic{}", chunk));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Verify());
    // The segment in memory and the one read from the file go through the same checks, so a
    // difference between them points at persisting or opening.
    std::vector<segment::Segment*> segs = {sb.get(), file.get()};
    for (auto* s : segs) ASSERT_EQ(s->Count(), n);
    EXPECT_THAT(file->Fields(), ::testing::ElementsAre("_id", "body", "extra", "tag"));

    segment::Bitmap except, replace;
    // The fixed seed makes the two sets the same on each run, so a failure can be repeated. Two
    // numbers are drawn per document, one for each set.
    std::mt19937 rng(7);
    for (std::uint64_t d = 0; d < n; ++d) {
      if (rng() % 4 == 0) except.add(static_cast<std::uint32_t>(d));
      if (rng() % 3 == 0) replace.add(static_cast<std::uint32_t>(d));
    }
    const std::vector<std::pair<const segment::Bitmap*, const segment::Bitmap*>> sets = {
        {nullptr, nullptr}, {&except, nullptr}, {nullptr, &replace}, {&except, &replace}};
    for (const auto& [field, terms] : c->brute.postings) {
      std::vector<std::unique_ptr<segment::TermDictionary>> dicts;
      for (auto* s : segs) dicts.push_back(std::move(*s->Dictionary(field)));
      for (const auto& [term, posts] : terms) {
        for (const auto& [ex, rep] : sets) {
          // With chunks of 16 documents a stride of 5 often stays inside a chunk, while 40 passes
          // over whole chunks. A stride of 0 selects plain Next.
          for (std::uint64_t stride : {0, 5, 40}) {
            const auto want = BruteHits(c->brute, field, term, ex, rep, stride);
            for (std::size_t i = 0; i < dicts.size(); ++i) {
              SCOPED_TRACE(fmt::format("segment {} field {} term {} stride {}", i, field, term, stride));
              ASSERT_EQ(Walk(*dicts[i], term, ex, rep, stride), want);
            }
          }
        }
      }
      for (auto& dict : dicts) {
        EXPECT_EQ(dict->Cardinality(), static_cast<int>(terms.size()));
        auto it = dict->AutomatonIterator(nullptr, nullptr, nullptr);
        // The model's terms are walked alongside the dictionary, so an extra, absent or misplaced
        // term shows at the first place where they part. The check after the loop catches a
        // dictionary that ends too early.
        auto want = terms.begin();
        for (;;) {
          auto e = it->Next();
          ASSERT_TRUE(e);
          if (*e == nullptr) break;
          ASSERT_NE(want, terms.end());
          EXPECT_EQ((*e)->Term, want->first);
          EXPECT_EQ((*e)->Count, want->second.size());
          ++want;
        }
        EXPECT_EQ(want, terms.end());
        // An iterator that has reached its end must go on saying so when asked again.
        EXPECT_EQ(*it->Next(), nullptr);
      }
    }

    // Each segment has a state of its own, carried from document to document. It holds what was
    // loaded from one segment and must not be handed to the other.
    std::vector<std::unique_ptr<segment::DocVisitState>> states(segs.size());
    for (std::uint64_t d = 0; d < n; ++d) {
      SCOPED_TRACE(d);
      std::vector<StoredVal> want_stored = {{"_id", c->brute.ids[d], 't', {}}};
      for (const auto& b : c->brute.stored[d]) want_stored.push_back({b.field, b.value, 't', b.aps});
      // Sorting starts after "_id", which comes first regardless of its name. The sort must be
      // stable, because several values of one field keep the order in which they were added.
      std::stable_sort(want_stored.begin() + 1, want_stored.end(),
                       [](const StoredVal& a, const StoredVal& b) { return a.field < b.field; });
      for (std::size_t i = 0; i < segs.size(); ++i) {
        EXPECT_EQ(*segs[i]->DocID(d), c->brute.ids[d]);
        EXPECT_EQ(Stored(*segs[i], d), want_stored);
        auto* dv = dynamic_cast<segment::DocValueVisitable*>(segs[i]);
        ASSERT_NE(dv, nullptr);
        std::map<std::string, std::vector<std::string>> want_dv;
        auto it = c->brute.doc_values.find(d);
        if (it != c->brute.doc_values.end()) want_dv = it->second;
        EXPECT_EQ(DocValues(*dv, d, states[i]), want_dv);
      }
    }
    for (auto* s : segs) {
      // Ids above the greatest key are skipped; a doubled id counts once.
      const std::vector<std::string> ids = {c->brute.ids[3], c->brute.ids[1], "zzz", c->brute.ids[3], "lic-"};
      // "zzz" lies above the greatest id. "lic-" is only the beginning of real ids and must not
      // match them. What remains are documents 1 and 3.
      auto bm = s->DocNumbers(ids);
      ASSERT_TRUE(bm);
      EXPECT_EQ(bm->cardinality(), 2u);
      EXPECT_TRUE(bm->contains(1u) && bm->contains(3u));
      // n is one past the last document. Asking for it is not an error: the id is empty and there
      // are no stored values.
      EXPECT_TRUE(s->DocID(n).value().empty());
      EXPECT_TRUE(Stored(*s, n).empty());
    }
    EXPECT_THAT(*file->VisitableDocValueFields(), ::testing::ElementsAre("tag"));
  }
}

TYPED_TEST(EarlyTest, DocValueErrorsAndStates) {
  TestDoc a("a"), b("b");
  a.Add("x", "", kTag, {"zzqterm"}).Add("y", "", kTag, {"y1", "y0"});
  b.Add("x", "", kTag, {"x2"});
  auto sb = BuildDocs<TypeParam>({&a, &b});
  ASSERT_TRUE(sb);
  auto seg = this->PersistAndOpen(*sb, "dv");
  ASSERT_TRUE(seg);
  // A field first named in a later call with the same state is visited.
  std::unique_ptr<segment::DocVisitState> st;
  std::vector<std::string> seen;
  auto visit = [&](std::uint64_t d, const std::vector<std::string>& fields) {
    auto r = seg->VisitDocValues(d, fields, [&](std::string_view f, std::string_view t) {
      seen.push_back(std::string(f) + "=" + std::string(t));
    }, std::move(st));
    ASSERT_TRUE(r);
    st = std::move(*r);
  };
  visit(1, {"x"});
  // Goes back from document 1 to document 0 and names more fields than the state has seen. "y"
  // must be taken up, with its terms sorted, while "nope" and "_id" have no doc values and give
  // nothing.
  visit(0, {"x", "y", "nope", "_id"});
  EXPECT_THAT(seen, ::testing::ElementsAre("x=x2", "x=zzqterm", "y=y0", "y=y1"));
  EXPECT_EQ(st->BytesRead(), 0u);

  // A damaged Snappy block is an error, not silence.
  std::string bytes = ReadFile(this->dir_ / "dv");
  // The trailing FF closes a term only in the doc values, so the search can't hit the same word in
  // a dictionary. It works because Snappy keeps this short text as a literal, byte for byte.
  const std::size_t at = bytes.find("zzqterm\xff");
  ASSERT_NE(at, std::string::npos);
  // The byte before the text is the literal's tag. In Snappy, F0 says that the literal's length
  // less one is in the next byte. That byte is now 'z', 122, so the literal claims 123 bytes, more
  // than the block holds.
  bytes[at - 1] = static_cast<char>(0xF0);
  WriteFile(this->dir_ / "bad", bytes);
  // Opening still succeeds, because the block is not unpacked until a document's values are asked
  // for.
  auto bad = Version<TypeParam>::Open(this->dir_ / "bad");
  ASSERT_TRUE(bad) << bad.error().text();
  const std::vector<std::string> fields = {"x"};
  auto r = (*bad)->VisitDocValues(0, fields, [](std::string_view, std::string_view) {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("snappy"));
}

// Iterators of versions whose objects differ in size, made and dropped in
// turn on one thread, each walk seeing its own postings: dropped iterators
// are kept for reuse only by iterators of the same size.
TEST(EarlyFiles, IteratorsOfSeveralVersionsInTurnOnOneThread) {
  TestDoc a("a"), b("b");
  a.Add("body", "x y", kBody, {"x", "y"});
  b.Add("body", "x", kBody, {"x"});
  std::vector<korvi::Document*> in = {&a, &b};
  auto s11 = BuildWith<V11Traits>(in);
  auto s15 = common::Build<common::V15Traits>(in);
  ASSERT_TRUE(s11 && s15);
  // Guards the premise of the test. If the two iterator types ever came to have the same size, the
  // walks below would no longer show that reuse goes by size.
  static_assert(sizeof(common::PostingsIterator<V11Traits>) !=
                sizeof(common::PostingsIterator<common::V15Traits>));
  auto d11 = std::move(*s11->Dictionary("body"));
  auto d15 = std::move(*(*s15)->Dictionary("body"));
  // The list and iterator of one version are dropped before those of the other are made, so in
  // each round an iterator follows a dropped one of a different size. Both walks must still give
  // documents 0 and 1.
  for (int round = 0; round < 40; ++round) {
    for (auto* d : {d11.get(), d15.get()}) {
      auto list = std::move(*d->PostingsList("x", nullptr, nullptr));
      auto it = list->Iterator(true, true, true, nullptr);
      std::vector<std::uint64_t> docs;
      for (;;) {
        auto p = it->Next();
        ASSERT_TRUE(p);
        if (*p == nullptr) break;
        docs.push_back((*p)->Number());
        EXPECT_EQ((*p)->Frequency(), 1u);
      }
      EXPECT_EQ(docs, (std::vector<std::uint64_t>{0, 1}));
    }
  }
}

}  // namespace
}  // namespace drux
