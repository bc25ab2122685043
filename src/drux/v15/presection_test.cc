// Versions 14 and 15 side by side: golden bytes of the pre-section layout,
// the chunk rules, opening checks, and a differential over the licence texts
// against a brute-force model and version 17.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "drux/common/presection.h"
#include "drux/v14/segment.h"
#include "drux/v15/segment.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "drux/v17/test_docs.h"

namespace drux {
namespace {

using common::V14Traits;
using common::V15Traits;
using korvi::FieldIndexingOptions;
using v17::testing::BruteIndex;
using v17::testing::kIS;
using v17::testing::TestDoc;

// kBody adds term vectors so that Walk has locations to compare, and kTag adds doc values so that
// VisitDocValues has terms to return.
constexpr std::uint32_t kBody = kIS | FieldIndexingOptions::kIncludeTermVectors;
constexpr std::uint32_t kTag = kIS | FieldIndexingOptions::kDocValues;

// Gives two uppercase digits per byte with one space between, so the bytes 06 AC read as "06 AC".
// The loop leaves a trailing space, which is popped; an empty input skips that and stays empty.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Reads in binary mode so that no byte is translated before sizes and checksums are compared. A
// file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Maps a traits type to the free functions of its version, so that one typed test can build and
// open either format. The primary template is only declared, which makes any other traits type a
// compile error.
template <class T>
struct Version;
template <>
struct Version<V14Traits> {
  static auto New(std::span<korvi::Document* const> d) { return v14::New(d); }
  static auto Open(const std::string& p) { return v14::Open(p); }
};
template <>
struct Version<V15Traits> {
  static auto New(std::span<korvi::Document* const> d) { return v15::New(d); }
  static auto Open(const std::string& p) { return v15::Open(p); }
};

template <class T>
class PreSectionTest : public ::testing::Test {
 protected:
  // Copies the pointers into a vector of the base type, because a vector of TestDoc pointers does
  // not convert to the span that New takes. A failed build is recorded and returned as null, so
  // callers check the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<common::SegmentBase<T>> Build(const std::vector<TestDoc*>& docs) {
    std::vector<korvi::Document*> in(docs.begin(), docs.end());
    auto r = Version<T>::New(in);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(r->first) : nullptr;
  }
  // The name must be new within dir_, since Persist refuses an existing file. If Open fails the
  // failure is recorded and null is returned.
  std::unique_ptr<common::FileSegment<T>> PersistAndOpen(common::SegmentBase<T>& sb, const std::string& name) {
    const std::string path = dir_ / name;
    auto st = sb.Persist(path);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    auto seg = Version<T>::Open(path);
    EXPECT_TRUE(seg) << (seg ? "" : seg.error().text());
    return seg ? std::move(*seg) : nullptr;
  }
  // googletest makes a fresh fixture for each test, so the fixed file names used by the tests
  // cannot collide between tests or versions.
  vesko::testing::TempDir dir_;
};

using Versions = ::testing::Types<V14Traits, V15Traits>;
// Each TYPED_TEST of the suite runs once per listed type, with that traits type as TypeParam.
TYPED_TEST_SUITE(PreSectionTest, Versions);

TYPED_TEST(PreSectionTest, StoredRecordAndFileLayoutAreByteExact) {
  TestDoc d("a1");
  d.Add("title", "hi", FieldIndexingOptions::kStoreField, {});
  auto sb = this->Build({&d});
  ASSERT_TRUE(sb);
  const std::string_view mem = sb->mem();
  // The id a1 shows up as 61 31 and the value hi as 68 69, the last of the fourteen bytes; the
  // stored index therefore begins at offset 14.
  EXPECT_EQ(Hex(mem.substr(0, 14)), "06 06 02 01 74 00 02 00 61 31 02 04 68 69");
  EXPECT_EQ(sb->StoredIndexOffset(), 14u);
  // The only document's record starts at offset 0, so its eight-byte index entry is all zeros.
  EXPECT_EQ(Hex(mem.substr(14, 8)), "00 00 00 00 00 00 00 00");

  const std::string path = this->dir_ / "seg";
  ASSERT_TRUE(sb->Persist(path));
  const std::string file = ReadFile(path);
  // The file is the in-memory bytes followed by a 44-byte footer. The checks below count back from
  // the end of the file to reach the footer's fields.
  ASSERT_EQ(file.size(), mem.size() + 44);
  EXPECT_EQ(file.substr(0, mem.size()), mem);
  // The offset table (two fields) ends where the footer begins.
  EXPECT_EQ(sb->FieldsIndexOffset() + 2 * 8, file.size() - 44);
  // The checksum covers all but its own four bytes, so the rest of the footer is protected as well
  // as the data.
  const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(file.data()),
                                                      static_cast<uInt>(file.size() - 4)));
  // The checksum is stored most significant byte first, whatever the byte order of the machine,
  // hence the shifts instead of a memory copy.
  EXPECT_EQ(Hex(file.substr(file.size() - 4)), Hex(std::string{static_cast<char>(crc >> 24),
                                                                static_cast<char>(crc >> 16),
                                                                static_cast<char>(crc >> 8), static_cast<char>(crc)}));
  EXPECT_EQ(Hex(file.substr(file.size() - 12, 4)), "00 00 04 02");  // chunk mode 1026
  // The byte just ahead of the checksum is the low byte of the version, which is the one place
  // where the two formats must differ in this test.
  EXPECT_EQ(static_cast<unsigned char>(file[file.size() - 5]), TypeParam::kVersion);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode and keeps the permissions: read
  // and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // WriteTo writes what Persist wrote.
  std::string out;
  auto n = sb->WriteTo(&out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, mem.size() + 44);
  EXPECT_EQ(out, file);
  // A null sink has to come back as an error result; it must not be written through.
  EXPECT_EQ(sb->WriteTo(nullptr).error().text(), "invalid writer found");
}

TEST(PreSectionCodec, FieldRecord) {
  std::string out;
  // 300 needs two varint bytes: its low seven bits are 0x2C, which with the continuation bit give
  // AC, and the remaining 2 gives 02. The name follows as its length 05 and its five letters.
  common::AppendFieldRecord(out, 300, "title");
  EXPECT_EQ(Hex(out), "AC 02 05 74 69 74 6C 65");
}

TEST(PreSectionCodec, ChunkSizeTable) {
  // The rows for mode 1026 fit docs / (card / 1024 + 1) in integer division: 5000 postings in
  // 10000 documents give 10000 / 5 = 2000, and 1024 postings already give 10000 / 2 = 5000. Mode
  // 1025 gives 1024 for the large cardinality and all documents for the small one, and mode 7 is
  // itself the size. Where the result is zero, version 14 hands the zero back and version 15
  // refuses it.
  struct Case {
    std::uint32_t mode;
    std::uint64_t card, docs;
    std::string v14, v15;
  } cases[] = {
      {1026, 5000, 10000, "2000", "2000"},
      {1026, 1024, 10000, "5000", "5000"},
      {1026, 2000, 3000, "1500", "1500"},
      {1026, 10, 3000, "3000", "3000"},
      {1025, 2000, 3000, "1024", "1024"},
      {1025, 10, 3000, "3000", "3000"},
      {7, 10, 3000, "7", "7"},
      {0, 10, 3000, "0", "chunk size is zero"},
      {1026, 10, 0, "0", "chunk size is zero"},
      {2000, 10, 3000, "unknown chunk mode 2000", "unknown chunk mode 2000"},
  };
  // Turns a size or an error into text, so that one expected string per version covers both
  // outcomes.
  auto show = [](const vesko::Result<std::uint64_t>& r) { return r ? std::to_string(*r) : r.error().text(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {} card {} docs {}", c.mode, c.card, c.docs));
    EXPECT_EQ(show(common::GetChunkSize<V14Traits>(c.mode, c.card, c.docs)), c.v14);
    EXPECT_EQ(show(common::GetChunkSize<V15Traits>(c.mode, c.card, c.docs)), c.v15);
  }
}

TEST(PreSectionCodec, StreamsAndUvarints) {
  // A term only in chunk 2 of 4: chunks 0 and 1 are empty.
  common::ChunkedIntCoder<common::V15Traits> coder;
  // The second argument is the highest document number, not a count: documents 0 to 39 in chunks
  // of 10 make 39 / 10 + 1 = 4 chunks.
  coder.SetChunkSize(10, 39);
  // Documents 20 to 24 all fall into chunk 2, as d / 10 is 2 for each of them.
  for (std::uint64_t d = 20; d < 25; ++d) coder.Add(d, {d * 2, 300});
  coder.Close();
  std::string out = "x";  // offset 0 means "no stream"
  // WriteAt appends to the string and returns where the stream begins, which is 1 after the one
  // placeholder byte.
  const std::uint64_t off = coder.WriteAt(out);
  EXPECT_EQ(off, 1u);
  common::ChunkedIntDecoder<common::V15Traits> dec;
  ASSERT_TRUE(dec.Init(out, off));
  const std::uint64_t k = 5 * 3;  // one byte for d*2, two for 300
  // The ends are running totals, so a chunk is empty when its end equals the one before it. Chunk
  // 2 spans 0 to 15, and chunk 3 repeats 15 because nothing follows.
  EXPECT_THAT(dec.chunk_ends(), ::testing::ElementsAre(0, 0, k, k));
  ASSERT_TRUE(dec.LoadChunk(2));
  // The values come back in the order they were added: the chunk's first document is 20, so 40
  // comes first and then 300.
  EXPECT_EQ(*dec.reader().ReadUvarint(), 40u);
  EXPECT_EQ(*dec.reader().ReadUvarint(), 300u);
  // Valid chunks are 0 to 3, so an index equal to the chunk count is the first that must be
  // refused.
  EXPECT_EQ(dec.LoadChunk(4).error().text(), "tried to load freq chunk that doesn't exist 4/(4)");

  common::ChunkedIntCoder<common::V15Traits> three;
  three.SetChunkSize(1, 2);
  three.Add(0, {1});
  three.Close();
  std::string s3 = "x";
  common::ChunkedIntDecoder<common::V15Traits> d3;
  ASSERT_TRUE(d3.Init(s3, three.WriteAt(s3)));
  EXPECT_EQ(d3.LoadChunk(3).error().text(), "tried to load freq chunk that doesn't exist 3/(3)");

  // Nine FF bytes carry 63 one bits, and the 01 in the tenth byte supplies bit 63, which makes the
  // largest 64-bit value.
  std::string max(9, '\xff');
  max.push_back('\x01');
  common::MemUvarintReader r(max);
  EXPECT_EQ(*r.ReadUvarint(), ~std::uint64_t{0});
  // With 02 in the tenth byte the value would need bit 64, so this is the smallest step past the
  // range and must be an error, not a silent wrap.
  std::string over(9, '\xff');
  over.push_back('\x02');
  common::MemUvarintReader r2(over);
  EXPECT_EQ(r2.ReadUvarint().error().text(), "memUvarintReader overflow");

  // Chunk offsets that go backwards are refused.
  std::string bad = "x";
  // After the placeholder come the chunk count 2 and the ends 5 and 3. The five zero bytes supply
  // the data that the end 5 calls for, so only the order of the ends is left to object to.
  bad += std::string("\x02\x05\x03", 3) + std::string(5, '\0');
  common::ChunkedIntDecoder<common::V15Traits> d4;
  EXPECT_FALSE(d4.Init(bad, 1));
}

TEST(PreSectionNorms, FourTokensGiveTheVersionsNorm) {
  TestDoc d("a");
  d.Add("body", "w x y z", kIS, {"w", "x", "y", "z"});
  std::vector<korvi::Document*> in = {&d};
  auto s14 = v14::New(in);
  auto s15 = v15::New(in);
  ASSERT_TRUE(s14 && s15);
  // The tag argument is a null pointer that is never followed; it only carries the posting type of
  // the version. The cast is needed because Next hands out the base type, while NormUint64 is
  // reached through the concrete one. Plain numbers are returned, so nothing refers to the list or
  // iterator once the lambda ends.
  auto read = [](auto& seg, auto* tag) {
    using P = std::remove_pointer_t<decltype(tag)>;
    auto dict = seg.Dictionary("body");
    auto list = std::move(*(*dict)->PostingsList("x", nullptr, nullptr));
    auto it = list->Iterator(true, true, false, nullptr);
    auto* p = static_cast<P*>(*it->Next());
    return std::pair(p->NormUint64(), p->Norm());
  };
  // Both versions report 1 / sqrt(4) = 0.5 for a field of four tokens, but the raw value differs:
  // version 14 keeps the bits of the float 0.5, and version 15 keeps the token count 4.
  EXPECT_EQ(read(*s14->first, static_cast<v14::Posting*>(nullptr)), std::pair(std::uint64_t{0x3F000000}, 0.5));
  EXPECT_EQ(read(*s15->first, static_cast<v15::Posting*>(nullptr)), std::pair(std::uint64_t{4}, 0.5));
}

// A field whose terms carry frequency 0 (analysed without frequencies).
TEST(PreSectionNorms, FrequencyZeroCarriesANormInVersion14Only) {
  std::vector<std::unique_ptr<TestDoc>> docs;
  for (int i = 0; i < 3; ++i) {
    auto d = std::make_unique<TestDoc>("d" + std::to_string(i));
    d->Add("f", "a b", kIS, {"a", "b"});
    // Documents 0 and 2 get frequency 0 while document 1 keeps its counted frequency, so one
    // posting list mixes both kinds of entry.
    if (i != 1) {
      for (auto& tf : *d->fields().back()->AnalyzedTokenFrequencies()) tf.SetFrequency(0);
    }
    docs.push_back(std::move(d));
  }
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto s14 = v14::New(in);
  auto s15 = v15::New(in);
  ASSERT_TRUE(s14 && s15);
  auto norms = [](auto& seg, auto* tag, bool advance) {
    using P = std::remove_pointer_t<decltype(tag)>;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    auto dict = seg.Dictionary("f");
    auto list = std::move(*(*dict)->PostingsList("a", nullptr, nullptr));
    auto it = list->Iterator(true, true, false, nullptr);
    for (int step = 0;; ++step) {
      // With advance set, the first step jumps to document 2 and must pass over the entries of
      // documents 0 and 1 correctly; later steps go on with Next until the end.
      auto p = advance && step == 0 ? it->Advance(2) : it->Next();
      EXPECT_TRUE(p);
      // An error result ends the loop too, since dereferencing it below would be wrong and
      // EXPECT_TRUE alone does not stop.
      if (!p || *p == nullptr) break;
      got.emplace_back((*p)->Frequency(), static_cast<P*>(*p)->NormUint64());
    }
    return got;
  };
  const std::uint64_t half = 0x3F3504F3;  // 1/sqrt(2) as float bits
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(norms(*s14->first, static_cast<v14::Posting*>(nullptr), false), (Pairs{{0, half}, {1, half}, {0, half}}));
  // The field has two tokens, so document 1 reports the raw norm 2. Entries of frequency 0 have no
  // norm here, and a reader that expected one would take the next document's values for it and be
  // out of step from then on.
  EXPECT_EQ(norms(*s15->first, static_cast<v15::Posting*>(nullptr), false), (Pairs{{0, 0}, {1, 2}, {0, 0}}));
  EXPECT_EQ(norms(*s15->first, static_cast<v15::Posting*>(nullptr), true), (Pairs{{0, 0}}));
  EXPECT_EQ(norms(*s14->first, static_cast<v14::Posting*>(nullptr), true), (Pairs{{0, half}}));
}

// ---- Differential over the licence texts ----

std::vector<std::string> Paragraphs() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code overload turns a missing directory into an empty loop where the plain one would
  // throw.
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
    if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  // Directory order is unspecified. Sorting keeps the paragraph order, and with it the document
  // ids and numbers, the same from run to run.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    std::size_t pos = 0;
    // The limit of 400 is for all files together, because out is shared by them.
    while (pos < text.size() && out.size() < 400) {
      std::size_t end = text.find("\n\n", pos);
      // The last paragraph of a file may have no blank line after it, so it runs to the end of the
      // text. Then pos becomes size + 2, which also ends the loop.
      if (end == std::string::npos) end = text.size();
      std::string para = text.substr(pos, end - pos);
      // Longer runs of newlines leave pieces with nothing but white space, which are dropped: four
      // newlines between a and b give a, an empty piece and b.
      if (para.find_first_not_of(" \t\n") != std::string::npos) out.push_back(std::move(para));
      pos = end + 2;
    }
  }
  if (out.empty()) out = {"the quick brown fox", "jumps over the lazy dog", "the end"};
  return out;
}

// Splits into lowercased runs of letters and digits, so "GPL-2.0" gives gpl, 2 and 0.
std::vector<std::string> Tokens(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    // The cast matters for bytes above 0x7F: where char is signed they are negative, and passing
    // such a value to isalnum or tolower is undefined.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string is valid but its content is unspecified, so it has to be cleared
      // before the next word is collected.
      cur.clear();
    }
  }
  // A word that reaches the end of the text has no separator to close it and is added here.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// docs owns the documents, and in holds plain pointers to the same objects in the same order. The
// corpus therefore has to outlive whatever still reads through in.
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
    // The zero padding makes the order of the ids as strings agree with the order of the document
    // numbers.
    auto d = std::make_unique<TestDoc>(fmt::format("lic-{:05}", i));
    auto toks = Tokens(paras[i]);
    d->Add("body", paras[i], kBody, toks);
    // Doc values of the first words; array positions on every third.
    std::vector<std::string> tag(toks.begin(), toks.begin() + std::min<std::size_t>(toks.size(), 2));
    if (i % 3 == 0) {
      // The positions include i so that they differ from document to document. Terms of this field
      // can thus have postings with and without locations in one list, and a slip in pairing them
      // shows up.
      d->Add("tag", "t", kTag | FieldIndexingOptions::kIncludeTermVectors, tag, {i, 1});
    } else {
      d->Add("tag", "t", kTag, tag);
    }
    // Leaves four of five documents without this field. The stored text and the indexed term
    // differ on purpose: document 10 stores "10" and is found under "3".
    if (i % 5 == 0) d->Add("extra", std::to_string(i), kIS, {std::to_string(i % 7)});
    raw.push_back(d.get());
    c->in.push_back(d.get());
    c->docs.push_back(std::move(d));
  }
  c->brute.Add(raw);
  return c;
}

// One posting in a form that can be compared whole. The norms are compared for exact equality, so
// the model has to round them just as the segments do.
struct Hit {
  std::uint64_t doc, freq;
  double norm;
  std::vector<v17::testing::BruteLoc> locs;
  bool operator==(const Hit&) const = default;
};

// Collects the postings of a term in the order the iterator gives them. A stride of 0 steps with
// Next; any other stride uses Advance, aiming that far past the last hit.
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
    opt->ReplaceActual(replace);
  }
  // Starting at 0 makes the first Advance return the first posting. With stride 5 and postings in
  // 0, 1, 6, 11 and 12 the targets are 0, 5, 11 and 16, which gives 0, 6 and 11.
  std::uint64_t target = 0;
  for (;;) {
    auto p = stride == 0 ? it->Next() : it->Advance(target);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    // A null posting is the regular end of the list; an error also leaves the loop, after being
    // recorded above.
    if (!p || *p == nullptr) break;
    Hit h{(*p)->Number(), (*p)->Frequency(), (*p)->Norm(), {}};
    for (auto* l : (*p)->Locations()) {
      // Names and array positions are copied, so a hit does not depend on the posting once the
      // iterator moves on.
      h.locs.push_back({std::string(l->Field()), l->Pos(), l->Start(), l->End(),
                        std::vector<std::uint64_t>(l->ArrayPositions().begin(), l->ArrayPositions().end())});
    }
    out.push_back(std::move(h));
    target = (*p)->Number() + stride;
  }
  return out;
}

// The expected counterpart of Walk, computed from the model with the same sets and stride. A field
// or term that the model does not know gives no hits.
std::vector<Hit> BruteHits(const BruteIndex& b, const std::string& field, const std::string& term,
                           const segment::Bitmap* except, const segment::Bitmap* replace, std::uint64_t stride) {
  std::vector<Hit> out;
  auto fit = b.postings.find(field);
  if (fit == b.postings.end()) return out;
  auto tit = fit->second.find(term);
  if (tit == fit->second.end()) return out;
  std::uint64_t target = 0;
  for (const auto& [doc, p] : tit->second) {
    // A replaced set is handed out as given, exclusions and all.
    if (replace == nullptr && except != nullptr && except->contains(static_cast<std::uint32_t>(doc))) continue;
    if (replace != nullptr && !replace->contains(static_cast<std::uint32_t>(doc))) continue;
    // Plays the part of Advance by dropping documents below the target. This relies on the model
    // listing documents in ascending order; with stride 0 the target never exceeds the next
    // document, so nothing is dropped.
    if (doc < target) continue;
    // The norm goes through float and back because the segments keep only float precision. For two
    // tokens the double 1 / sqrt(2) has more digits than its float, and the exact comparison would
    // fail without the round trip.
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

// Copies each stored value out of the views passed to the callback. Returning true asks for the
// next value, so the whole record is collected in visiting order.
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

// The visiting state is moved into the call and replaced by the one returned, so that the next
// document can reuse it. After an error the caller is left without a state.
std::map<std::string, std::vector<std::string>> DocValues(segment::DocValueVisitable& s, std::uint64_t d,
                                                          std::unique_ptr<segment::DocVisitState>& state) {
  std::map<std::string, std::vector<std::string>> out;
  // Only tag has doc values here: body is indexed without them and nope does not exist. Both must
  // be passed over without an error.
  const std::vector<std::string> fields = {"tag", "body", "nope"};
  auto r = s.VisitDocValues(d, fields, [&](std::string_view f, std::string_view t) {
    out[std::string(f)].emplace_back(t);
  }, std::move(state));
  EXPECT_TRUE(r);
  if (r) state = std::move(*r);
  return out;
}

TYPED_TEST(PreSectionTest, LicenceTextsReadBackAsTheModelAndVersion17) {
  auto c = LicenceCorpus();
  const std::uint64_t n = c->in.size();
  std::vector<TestDoc*> docs;
  for (auto& d : c->docs) docs.push_back(d.get());
  auto sb = this->Build(docs);
  ASSERT_TRUE(sb);
  auto file = this->PersistAndOpen(*sb, "lic");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Verify());
  auto v17mem = v17::New(c->in);
  ASSERT_TRUE(v17mem);
  segment::Segment* v17seg = v17mem->first.get();
  // The order counts: the built segment is 0, the opened file 1 and version 17 is 2. The
  // dictionary checks further down take only the first two by index.
  std::vector<segment::Segment*> segs = {sb.get(), file.get(), v17seg};
  for (auto* s : segs) ASSERT_EQ(s->Count(), n);
  // The id field comes first whatever its name, and the others follow sorted by name, not in the
  // order the documents add them.
  EXPECT_THAT(file->Fields(), ::testing::ElementsAre("_id", "body", "extra", "tag"));

  segment::Bitmap except;
  segment::Bitmap replace;
  // The fixed seed makes the sets repeatable, since the standard fixes the output of mt19937.
  // About a quarter of the documents are excluded and about a third are in the replacement set,
  // drawn independently so that the two overlap.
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
        for (std::uint64_t stride : {0, 5}) {
          const auto want = BruteHits(c->brute, field, term, ex, rep == nullptr ? nullptr : rep, stride);
          for (std::size_t i = 0; i < dicts.size(); ++i) {
            SCOPED_TRACE(fmt::format("segment {} field {} term {} stride {}", i, field, term, stride));
            auto got = Walk(*dicts[i], term, ex, rep, stride);
            // ASSERT stops at the first mismatch, which the trace pins to a segment, field, term
            // and stride.
            ASSERT_EQ(got, want);
          }
        }
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(dicts[i]->Cardinality(), static_cast<int>(terms.size()));
      // With no automaton and no bounds the iterator has to visit the complete dictionary. It is
      // walked in step with the model's map, so order, spelling and document counts are checked
      // together.
      auto it = dicts[i]->AutomatonIterator(nullptr, nullptr, nullptr);
      auto want = terms.begin();
      for (;;) {
        auto e = it->Next();
        ASSERT_TRUE(e);
        if (*e == nullptr) break;
        // Guards against a dictionary with more terms than the model, which would move want past
        // its end; the check after the loop catches one with fewer.
        ASSERT_NE(want, terms.end());
        EXPECT_EQ((*e)->Term, want->first);
        EXPECT_EQ((*e)->Count, want->second.size());
        ++want;
      }
      EXPECT_EQ(want, terms.end());
    }
  }

  // Each segment keeps its own state from one document to the next, so the reuse of loaded chunks
  // is tested and states of different segments never mix.
  std::vector<std::unique_ptr<segment::DocVisitState>> states(segs.size());
  for (std::uint64_t d = 0; d < n; ++d) {
    SCOPED_TRACE(d);
    std::vector<StoredVal> want_stored = {{"_id", c->brute.ids[d], 't', {}}};
    for (const auto& b : c->brute.stored[d]) want_stored.push_back({b.field, b.value, 't', b.aps});
    // Stored values are expected grouped by field name with the id kept in front. The sort must be
    // stable because values of the same field stay in the order they were added.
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
  for (auto* s : {static_cast<segment::Segment*>(sb.get()), static_cast<segment::Segment*>(file.get())}) {
    const std::vector<std::string> ids = {c->brute.ids[3], c->brute.ids[1], "zzz", c->brute.ids[3], "lic-"};
    auto bm = s->DocNumbers(ids);
    ASSERT_TRUE(bm);
    // Five ids are asked for but two documents found: the repeated id counts once, and neither
    // "zzz" nor the bare prefix "lic-" matches, as ids are looked up whole.
    EXPECT_EQ(bm->cardinality(), 2u);
    EXPECT_TRUE(bm->contains(1u) && bm->contains(3u));
    // n is one past the last document. It is answered with an empty id and no stored values, not
    // with an error.
    EXPECT_TRUE(s->DocID(n).value().empty());
    EXPECT_TRUE(Stored(*s, n).empty());
  }
  EXPECT_THAT(*file->VisitableDocValueFields(), ::testing::ElementsAre("tag"));
}

TYPED_TEST(PreSectionTest, OpenedSegmentsCountCloseAndCheck) {
  TestDoc a("a"), b("b");
  a.Add("body", "x y", kBody, {"x", "y"});
  b.Add("tag", "t", kTag, {"t"});
  auto sb = this->Build({&a, &b});
  ASSERT_TRUE(sb);
  // The branch is chosen at compile time from the traits. A version that does not count bytes must
  // report zero, which the other branch checks.
  if constexpr (TypeParam::kCountsBytes) {
    EXPECT_GT(sb->BytesWritten(), 0u);
  } else {
    EXPECT_EQ(sb->BytesWritten(), 0u);
  }
  auto seg = this->PersistAndOpen(*sb, "s");
  ASSERT_TRUE(seg);
  if constexpr (TypeParam::kCountsBytes) {
    // Opening has to read at least the 44 bytes of the footer, and the counter includes them.
    EXPECT_GE(seg->BytesRead(), 44u);
    seg->ResetBytesRead(0);
    EXPECT_EQ(seg->BytesRead(), 0u);
  } else {
    EXPECT_EQ(seg->BytesRead(), 0u);
  }
  EXPECT_EQ(seg->BytesWritten(), 0u);
  EXPECT_EQ(*seg->DictAddr("_id") > 0, true);
  EXPECT_EQ(seg->DictAddr("nope").error().text(), "no such field 'nope'");
  // An unknown field is an error when its address is asked for, but its dictionary is a usable
  // empty one, so a search need not treat the field specially.
  auto empty = seg->Dictionary("nope");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Cardinality(), 0);

  // Persist never overwrites, and leaves an existing file alone.
  const std::string path = this->dir_ / "s";
  EXPECT_FALSE(sb->Persist(path));
  EXPECT_TRUE(std::filesystem::exists(path));
  // A segment opened from a file persists as the very same bytes.
  const std::string copy = this->dir_ / "copy";
  ASSERT_TRUE(seg->Persist(copy));
  EXPECT_EQ(ReadFile(copy), ReadFile(path));
  auto reopened = Version<TypeParam>::Open(copy);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->Verify());
  // A missing directory: the platform's error, nothing left behind.
  EXPECT_FALSE(sb->Persist(this->dir_ / "no" / "such"));

  // References: the file stays mapped until the last reference goes.
  seg->AddRef();
  // The opened segment holds one reference and AddRef makes two. The first Close leaves one, so
  // the id can still be read; the second releases the file. A further Close still succeeds, while
  // Verify then fails.
  EXPECT_TRUE(seg->Close());
  EXPECT_EQ(*seg->DocID(1), "b");
  EXPECT_TRUE(seg->Close());
  EXPECT_TRUE(seg->Close());
  EXPECT_FALSE(seg->Verify());

  // Every flipped byte is found by Verify.
  std::string bytes = ReadFile(path);
  // The positions cover the first data byte, the middle, the footer and the checksum. The byte at
  // size - 10 belongs to the chunk mode, where 04 becomes 44.
  for (std::size_t i : {std::size_t{0}, bytes.size() / 2, bytes.size() - 10, bytes.size() - 1}) {
    std::string bad = bytes;
    bad[i] ^= 0x40;
    const std::string bp = this->dir_ / fmt::format("flip{}", i);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Open reads it.
    std::ofstream(bp, std::ios::binary) << bad;
    auto s = Version<TypeParam>::Open(bp);
    // Damage that already makes Open fail counts as found, so Verify is asked only when the file
    // opens.
    if (s) {
      EXPECT_FALSE((*s)->Verify()) << i;
    }
  }
}

TYPED_TEST(PreSectionTest, DamagedDocValueChunksAreErrors) {
  TestDoc a("a");
  // The odd term makes the search below hit the doc values block and not some other text in the
  // file.
  a.Add("x", "", kTag, {"zzqterm"});
  auto sb = this->Build({&a});
  ASSERT_TRUE(sb);
  const std::string path = this->dir_ / "good";
  ASSERT_TRUE(sb->Persist(path));
  std::string bytes = ReadFile(path);
  // The chunk's Snappy block holds the value as one literal: break its tag.
  const std::size_t at = bytes.find("zzqterm\xff");
  ASSERT_NE(at, std::string::npos);
  // In Snappy the low two bits 00 mark a literal, and 60 in the upper six means that the next byte
  // holds the length less one. That byte is now the letter z, 0x7A, so the literal claims 123
  // bytes, far more than the block has.
  bytes[at - 1] = static_cast<char>(0xF0);
  const std::string bad = this->dir_ / "bad";
  std::ofstream(bad, std::ios::binary) << bytes;
  auto seg = Version<TypeParam>::Open(bad);
  // Open succeeds although the checksum no longer matches, because the checksum is compared only
  // by Verify. The damage comes to light when the chunk is decoded.
  ASSERT_TRUE(seg) << seg.error().text();
  const std::vector<std::string> fields = {"x"};
  auto r = (*seg)->VisitDocValues(0, fields, [](std::string_view, std::string_view) {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("snappy"));
}

TEST(PreSectionOpen, VersionsRefuseEachOther) {
  vesko::testing::TempDir dir;
  TestDoc a("a");
  std::vector<korvi::Document*> in = {&a};
  auto s14 = v14::New(in);
  auto s15 = v15::New(in);
  ASSERT_TRUE(s14 && s15);
  ASSERT_TRUE(s14->first->Persist(dir / "14"));
  ASSERT_TRUE(s15->first->Persist(dir / "15"));
  // The wording differs between the versions: only version 15 also names the version it expected.
  EXPECT_EQ(v14::Open(dir / "15").error().text(), "unsupported version 15");
  EXPECT_EQ(v15::Open(dir / "14").error().text(), "unsupported version 14 != 15");
}

TEST(PreSectionOpen, DamagedFootersAndIndexesAreRefused) {
  vesko::testing::TempDir dir;
  TestDoc a("a");
  a.Add("body", "x", kBody, {"x"});
  std::vector<korvi::Document*> in = {&a};
  auto s14 = v14::New(in);
  ASSERT_TRUE(s14);
  ASSERT_TRUE(s14->first->Persist(dir / "ok"));
  const std::string good = ReadFile(dir / "ok");
  // Overwrites bytes in place, most significant first, as the footer stores its numbers: 1026 in
  // four bytes becomes 00 00 04 02. The string must already reach to at + bytes.
  auto put_be = [](std::string& s, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  };
  // Offsets count back from the end of the file: the chunk mode is at 12, the fields index offset
  // at 28 and the stored index offset at 36. Adding 3 to the fields index leaves 13 of the 16
  // table bytes for two fields, and 1 << 30 lies far past this small file. The checksum is not
  // renewed, so the messages asked for come from the range checks.
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    std::string want;
  } cases[] = {
      {"chunk mode 0", [&](std::string& s) { put_be(s, s.size() - 12, 0, 4); }, "chunk size is zero"},
      {"fields index not a multiple of 8",
       [&](std::string& s) { put_be(s, s.size() - 28, s14->first->FieldsIndexOffset() + 3, 8); }, "fields index"},
      {"fields index past the data", [&](std::string& s) { put_be(s, s.size() - 28, 1u << 30, 8); },
       "fields index"},
      {"stored index past the data", [&](std::string& s) { put_be(s, s.size() - 36, 1u << 30, 8); },
       "stored index"},
      {"short file", [&](std::string& s) { s.resize(20); }, "shorter than its footer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so that no fault carries over to the next one.
    std::string bad = good;
    c.damage(bad);
    const std::string p = dir / c.name;
    std::ofstream(p, std::ios::binary) << bad;
    auto s = v14::Open(p);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(), ::testing::HasSubstr(c.want));
  }
}

TYPED_TEST(PreSectionTest, DocValueStatesAndFarAdvances) {
  TestDoc a("a"), b("b");
  a.Add("x", "", kTag, {"x1"}).Add("y", "", kTag, {"y1", "y0"});
  b.Add("x", "", kTag, {"x2"});
  auto sb = this->Build({&a, &b});
  ASSERT_TRUE(sb);
  auto seg = this->PersistAndOpen(*sb, "dv");
  ASSERT_TRUE(seg);
  // A field first named in a later call with the same state is visited.
  std::unique_ptr<segment::DocVisitState> st;
  std::vector<std::string> seen;
  const std::vector<std::string> one = {"x"}, two = {"x", "y"};
  // Hands the shared state to each visit and takes it back. The assertion returns from the lambda
  // only, so a failure is recorded while the test goes on.
  auto visit = [&](std::uint64_t d, const std::vector<std::string>& fields) {
    auto r = seg->VisitDocValues(d, fields, [&](std::string_view f, std::string_view t) {
      seen.push_back(std::string(f) + "=" + std::string(t));
    }, std::move(st));
    ASSERT_TRUE(r);
    st = std::move(*r);
  };
  visit(1, one);
  visit(0, two);
  // Document 0 added y1 before y0, but doc values come out in term order within a field.
  EXPECT_THAT(seen, ::testing::ElementsAre("x=x2", "x=x1", "y=y0", "y=y1"));
  if constexpr (TypeParam::kCountsBytes) {
    EXPECT_GT(st->BytesRead(), 0u);  // y's chunk was loaded by that call
    visit(1, two);
    EXPECT_EQ(st->BytesRead(), 0u);  // both chunks were loaded already
  } else {
    EXPECT_EQ(st->BytesRead(), 0u);
  }

  auto dict = std::move(*seg->Dictionary("x"));
  auto list = std::move(*dict->PostingsList("x1", nullptr, nullptr));
  auto it = list->Iterator(true, true, true, nullptr);
  // The target is one past the 32-bit range. Cut to 32 bits it would be 0 and would wrongly return
  // the posting of document 0, so it must give the end of the list.
  auto p = it->Advance(std::uint64_t{1} << 32);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, nullptr);
}

TEST(PreSectionBuild, TooManyFieldNamesAreRefused) {
  TestDoc d("a");
  // Together with the id field this makes 65536 distinct names, one more than a 16-bit count can
  // hold.
  for (int i = 0; i < 65535; ++i) d.Add(fmt::format("f{}", i), "", FieldIndexingOptions::kIndexField, {});
  std::vector<korvi::Document*> in = {&d};
  auto s = v15::New(in);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "too many fields");
}

// A field that also carries a geo shape.
class GeoField final : public korvi::Field, public korvi::GeoShapeField {
 public:
  // Indexes the single term g1, so that the test can tell the ordinary term from the shape in the
  // doc values.
  GeoField() { tfs_.Insert("g1").first->SetFrequency(1); }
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
  std::string_view Value() const override { return "SHAPE"; }
  // These bytes are expected back unchanged as the last doc value of the field.
  std::string_view EncodedShape() const override { return "SHAPE"; }
  // Always fails, and the build still succeeds: the doc values are made from the encoded shape,
  // without a parsed one.
  vesko::Result<std::shared_ptr<const korvi::GeoJSON>> GeoShape() const override { return vesko::Fail("none"); }

 private:
  korvi::TokenFrequencies tfs_;
};

class GeoDoc final : public korvi::Document {
 public:
  GeoDoc() : id_("_id", "g", kIS, {"g"}) {}
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return "g"; }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  // The id field is delivered here ahead of the shape, which is why AddIDField has nothing to do.
  void VisitFields(korvi::FieldVisitor visitor) override {
    visitor(id_);
    visitor(geo_);
  }

 private:
  v17::testing::TestField id_;
  GeoField geo_;
};

TEST(PreSectionBuild, GeoShapesFollowTheTermsInDocValues) {
  GeoDoc d;
  std::vector<korvi::Document*> in = {&d};
  auto s = v15::New(in);
  ASSERT_TRUE(s) << s.error().text();
  std::vector<std::string> seen;
  const std::vector<std::string> fields = {"loc"};
  auto r = s->first->VisitDocValues(0, fields, [&](std::string_view, std::string_view t) {
    seen.emplace_back(t);
  }, nullptr);
  ASSERT_TRUE(r);
  // The field yields its term first and then the encoded shape as one more value.
  EXPECT_THAT(seen, ::testing::ElementsAre("g1", "SHAPE"));
}

TEST(PreSectionBuild, EmptyBatchHasOnlyTheIdField) {
  auto s = v15::New({});
  ASSERT_TRUE(s);
  // No documents is a valid batch: the build succeeds and the id field is present even though
  // nothing uses it.
  EXPECT_EQ(s->first->Count(), 0u);
  EXPECT_THAT(s->first->Fields(), ::testing::ElementsAre("_id"));
  EXPECT_EQ(s->first->DocValueOffset(), 0u);
}

}  // namespace
}  // namespace drux
