/*
 * Builds small batches of hand-made documents into segments and compares the resulting bytes,
 * counters and files with values worked out by hand. The fake fields hand over finished term
 * frequencies, so a test picks its tokens without running an analyzer. BaseBuild turns such
 * documents into a SegmentBase, and the reading helpers walk its Mem() from a field's section
 * address to its dictionary and on to a term's postings. Settings changed through the ForTesting
 * functions outlive the call that makes them, so the tests that inject file operations put the
 * real ones back before they end.
 */
#include "drux/v17/segment_base.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>

#include "base/bytes.h"
#include "base/heap.h"
#include "base/testing/temp_dir.h"
#include "drux/v17/chunk.h"
#include "drux/v17/debian_paragraphs.h"
#include "drux/v17/inverted.h"
#include "drux/v17/test_docs.h"
#include "tormel/fst.h"

namespace drux::v17 {
namespace {

using korvi::FieldIndexingOptions;
using testing::kIS;

// Its term frequencies are complete once the constructor returns. Analyze() can therefore do
// nothing, and it makes no difference to the result whether or how often it is called.
class BaseTestField final : public korvi::Field {
 public:
  BaseTestField(std::string name, std::string value, std::uint32_t options, std::vector<std::string> terms = {})
      : name_(std::move(name)), value_(std::move(value)), options_(options) {
    // An indexed field without explicit terms gets its whole value as one token, so "the quick
    // fox" is a single term here and not three. A field that is only stored keeps an empty term
    // list and a length of 0.
    if (terms.empty() && (options & FieldIndexingOptions::kIndexField)) terms = {value_};
    for (const auto& t : terms) {
      // Inserting a term that is already there gives back its existing entry, so repeats add up:
      // {"cat", "dog", "cat"} ends with cat at 2 and dog at 1.
      auto [tf, added] = tfs_.Insert(t);
      tf->SetFrequency(tf->Frequency() + 1);
    }
    // The length counts repeated terms too, 3 for {"cat", "dog", "cat"}. The postings tests find
    // this number again as the norm value.
    length_ = static_cast<std::int64_t>(terms.size());
  }
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return length_; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return aps_; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return value_.size(); }
  korvi::FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return value_; }

 private:
  std::string name_, value_;
  std::uint32_t options_;
  korvi::TokenFrequencies tfs_;
  std::int64_t length_ = 0;
  std::vector<std::uint64_t> aps_;
};

// Also a NestedDocument, so that the builder can walk from it to its children. A document without
// children visits nothing there and counts as a plain one.
class BaseTestDoc final : public korvi::Document, public korvi::NestedDocument {
 public:
  // With with_id false only the _id field is left out; ID() still returns the id. That lets a test
  // tell the two sources apart.
  explicit BaseTestDoc(std::string id, bool with_id = true) : id_(std::move(id)) {
    if (with_id) Add("_id", id_, kIS);
  }
  // A name that was added before gets a second field instance and does not replace the first; the
  // tests for repeated fields rely on this. The returned reference allows chained calls.
  BaseTestDoc& Add(std::string name, std::string value, std::uint32_t options, std::vector<std::string> terms = {}) {
    fields_.push_back(std::make_unique<BaseTestField>(std::move(name), std::move(value), options, std::move(terms)));
    return *this;
  }
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return id_; }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  void VisitFields(korvi::FieldVisitor visitor) override {
    for (auto& f : fields_) visitor(*f);
  }
  void VisitNestedDocuments(vesko::FunctionRef<void(korvi::Document&)> visitor) override {
    for (auto* c : children_) visitor(*c);
  }
  // Not owned: the children must stay alive until the build is over.
  std::vector<BaseTestDoc*> children_;

 private:
  std::string id_;
  std::vector<std::unique_ptr<BaseTestField>> fields_;
};

// Returns null after recording a failure, so callers check the result before they use it. Tests
// that expect an error call New or NewUsing directly, because an error counts as a test failure
// here.
std::unique_ptr<SegmentBase> BaseBuild(std::vector<BaseTestDoc*> docs,
                                       std::shared_ptr<segment::Stats> stats = nullptr) {
  // A vector of BaseTestDoc pointers does not convert to one of Document pointers, so each pointer
  // is converted on its own while copying.
  std::vector<korvi::Document*> in(docs.begin(), docs.end());
  auto r = NewUsing(in, std::move(stats));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) return nullptr;
  // The second value of the result is the number of bytes built, which must agree with the
  // segment's own memory.
  EXPECT_EQ(r->second, r->first->Mem().size());
  return std::move(r->first);
}

// Moves pos past the value it read, so calls in a row read consecutive values. Callers depend on
// this and must keep their reads in the order in which the values were written.
std::uint64_t Uvarint(std::string_view mem, std::uint64_t& pos) {
  std::uint64_t v = 0;
  const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(mem.data()) + pos, mem.size() - pos, &v);
  EXPECT_GT(n, 0);
  pos += static_cast<std::uint64_t>(n);
  return v;
}

// Needs eight readable bytes at pos, since the loaded result is dereferenced directly. Unlike
// Uvarint it leaves the position alone.
std::uint64_t U64(std::string_view mem, std::uint64_t pos) {
  return *vesko::LoadU64BE(vesko::AsBytes(mem), pos);
}

TEST(NewUsingTest, MinimalDocumentStoredBytes) {
  BaseTestDoc d("a");
  auto sb = BaseBuild({&d});
  ASSERT_TRUE(sb);
  const std::string_view mem = sb->Mem();
  // Metadata: one uvarint (the _id length); data: the _id bytes and the
  // one-byte Snappy encoding of empty data.
  EXPECT_EQ(mem.substr(0, 5), std::string_view("\x01\x02\x01" "a\x00", 5));
  // The first two of the five bytes are the lengths of the metadata (1) and the data (2). The
  // index after them has one eight-byte entry, the record's offset 0, which puts the edge count at
  // 5 + 8 = 13.
  EXPECT_EQ(sb->StoredIndexOffset(), 5u);
  EXPECT_EQ(U64(mem, 5), 0u);
  EXPECT_EQ(mem[13], '\0');  // no nested documents: edge count 0
  EXPECT_EQ(sb->Count(), 1u);
  EXPECT_EQ(sb->Fields(), std::vector<std::string>{"_id"});
  EXPECT_EQ(sb->FieldOptions(0).bits(), kIS);
}

// The builders kept for reuse go when writes pause; a batch built after
// that, on a new builder, gives the same segment as one built on a builder
// that had built a larger batch before.
TEST(NewUsingTest, ReleasedBuildersGiveTheSameSegment) {
  std::vector<std::unique_ptr<BaseTestDoc>> big;
  std::vector<BaseTestDoc*> big_in;
  for (int i = 0; i < 200; ++i) {
    big.push_back(std::make_unique<BaseTestDoc>("b" + std::to_string(i)));
    big.back()->Add("body", "word" + std::to_string(i) + " shared text", kIS);
    big_in.push_back(big.back().get());
  }
  BaseTestDoc d1("1"), d2("2");
  d1.Add("body", "the quick fox", kIS).Add("title", "fox", kIS);
  d2.Add("body", "the lazy dog", kIS);
  // Only the state this build leaves behind matters, so its segment is dropped. It had 200
  // documents against the 2 that follow, and leftovers would show up as a difference in the bytes.
  ASSERT_TRUE(BaseBuild(big_in));
  auto reused = BaseBuild({&d1, &d2});
  ASSERT_TRUE(reused);
  vesko::ReleaseReusableMemory();
  auto fresh = BaseBuild({&d1, &d2});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Mem(), reused->Mem());
}

TEST(NewUsingTest, FieldOrderIdFirstThenBytewise) {
  BaseTestDoc d("x");
  d.Add("b", "1", kIS).Add("a", "2", kIS).Add("_all", "3", 1).Add("Zed", "4", 1);
  auto sb = BaseBuild({&d});
  ASSERT_TRUE(sb);
  // Plain byte order would give Zed, _all, _id, a, b, because upper case sorts before the
  // underscore and the underscore before lower case. Only _id is taken out of that order and put
  // first.
  EXPECT_EQ(sb->Fields(), (std::vector<std::string>{"_id", "Zed", "_all", "a", "b"}));
  // FieldID returns the field's index plus one, which leaves 0 free for an unknown name: "a" has
  // index 3 and gives 4. FieldOptions and FieldSections take the index itself, hence the
  // subtraction of one wherever the two meet.
  EXPECT_EQ(sb->FieldID("a"), 4);
  EXPECT_EQ(sb->FieldID("missing"), 0);
}

TEST(NewUsingTest, OptionsAreTheUnionOverTheBatch) {
  BaseTestDoc d1("1"), d2("2");
  d1.Add("f", "v", FieldIndexingOptions::kStoreField);
  d2.Add("f", "v", FieldIndexingOptions::kIndexField);
  auto sb = BaseBuild({&d1, &d2});
  ASSERT_TRUE(sb);
  // Neither document asks for both options: the first only stores the field, the second only
  // indexes it. The segment keeps one set of options per field, so the two are joined.
  EXPECT_EQ(sb->FieldOptions(sb->FieldID("f") - 1).bits(), kIS);
}

TEST(NewUsingTest, TwoStoredValuesGiveTwoMetadataEntries) {
  BaseTestDoc d("i");
  d.Add("f", "abc", FieldIndexingOptions::kStoreField).Add("f", "de", FieldIndexingOptions::kStoreField);
  auto sb = BaseBuild({&d});
  ASSERT_TRUE(sb);
  const std::string_view mem = sb->Mem();
  std::uint64_t pos = 0;
  // A stored record starts with two lengths, then come m bytes of metadata and dlen bytes of data.
  // After both reads pos is at the metadata, and the data starts at pos + m.
  const std::uint64_t m = Uvarint(mem, pos);
  const std::uint64_t dlen = Uvarint(mem, pos);
  // id length; (field 1, 't', offset 0, length 3, 0 positions); (1, 't', 3, 2, 0)
  EXPECT_EQ(mem.substr(pos, m), std::string_view("\x01\x01t\x00\x03\x00\x01t\x03\x02\x00", 11));
  std::string uncompressed;
  const std::string_view data = mem.substr(pos + m, dlen);
  // The id stands uncompressed in front of the Snappy block. It is one byte long here, so
  // decompression starts at the second byte. Both values share the block, and only the offsets and
  // lengths in the metadata separate "abc" from "de".
  ASSERT_EQ(data[0], 'i');
  ASSERT_TRUE(snappy::Uncompress(data.data() + 1, data.size() - 1, &uncompressed));
  EXPECT_EQ(uncompressed, "abcde");
}

TEST(NewUsingTest, EmptyBatchWritesNoSectionBytes) {
  auto sb = BaseBuild({});
  ASSERT_TRUE(sb);
  const std::string_view mem = sb->Mem();
  EXPECT_EQ(sb->StoredIndexOffset(), 0u);
  EXPECT_EQ(sb->Count(), 0u);
  // Edge count, then directly the _id field record (all three section types,
  // every address 0), then the fields index.
  std::string want("\x00", 1);
  want += std::string("\x03_id\x03\x03", 6);
  // Each section takes two bytes for its type and eight for its address, so the integer types
  // matter here. The field record ends at 1 + 6 + 3 * 10 = 37, where the fields index begins. The
  // address 1 at its end is the start of the _id record, right after the edge count.
  for (std::uint16_t type : {0, 2, 3}) {
    vesko::AppendBE(want, type);
    vesko::AppendBE(want, std::uint64_t{0});
  }
  EXPECT_EQ(sb->SectionsIndexOffset(), want.size());
  want += std::string("\x01", 1);
  vesko::AppendBE(want, std::uint64_t{1});
  EXPECT_EQ(mem, want);
}

// The document still answers ID() with "x", so the refusal depends on the stored _id field and not
// on that method. The number in the message is the document's position in the batch.
TEST(NewUsingTest, DocumentWithoutStoredIdIsRefused) {
  BaseTestDoc d("x", /*with_id=*/false);
  d.Add("f", "v", kIS);
  std::vector<korvi::Document*> in{&d};
  auto r = New(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "document 0 of the batch has no stored _id field");
}

TEST(NewUsingTest, NestedDocumentsAreNumberedDepthFirst) {
  BaseTestDoc root("r"), c1("c1"), g("g"), c2("c2");
  // The tree is r with the children c1 and c2, and g below c1. Depth first gives r 0, c1 1, g 2
  // and c2 3, so g comes before its parent's sibling.
  root.children_ = {&c1, &c2};
  c1.children_ = {&g};
  std::vector<korvi::Document*> out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  korvi::Document* in[] = {&root};
  ASSERT_TRUE(FlattenNestedDocuments(in, out, edges));
  EXPECT_EQ(out, (std::vector<korvi::Document*>{&root, &c1, &g, &c2}));
  // An edge is a child's number followed by its parent's number. The root has none, so four
  // documents give three edges.
  EXPECT_EQ(edges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {2, 1}, {3, 0}}));

  auto stats = std::make_shared<segment::Stats>();
  auto sb = BaseBuild({&root}, stats);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->Count(), 4u);
  const std::string_view mem = sb->Mem();
  // The stored index holds one eight-byte entry for each of the four documents, nested ones
  // included, and the edge count comes directly after it.
  std::uint64_t pos = sb->StoredIndexOffset() + 8 * 4;
  EXPECT_EQ(Uvarint(mem, pos), 3u);
  // Only the document passed in counts as a root, while the other two counters include its three
  // descendants.
  EXPECT_EQ(stats->TotNewRootDocsProcessed.load(), 1u);
  EXPECT_EQ(stats->TotNewDocsProcessed.load(), 4u);
  EXPECT_EQ(stats->TotNewDocsIndexed.load(), 4u);
}

// Reads the inverted-text record of field `fid`.
struct InvertedField {
  // Both doc-value offsets have all bits set when the field has no doc values. At dict there is a
  // uvarint length followed by that many bytes of FST.
  std::uint64_t dv_start, dv_end, dict;
};
InvertedField ReadInverted(const SegmentBase& sb, std::uint16_t fid) {
  // Entry 0 of a field's sections is the address of its inverted-text record. The record is three
  // uvarints without any marks between them, so the order of the reads decides which value lands
  // in which member.
  std::uint64_t pos = sb.FieldSections(fid)[0];
  InvertedField f{};
  f.dv_start = Uvarint(sb.Mem(), pos);
  f.dv_end = Uvarint(sb.Mem(), pos);
  f.dict = Uvarint(sb.Mem(), pos);
  return f;
}

TEST(InvertedSectionTest, PostingsRecordsAndDictionary) {
  BaseTestDoc d1("1"), d2("2");
  d1.Add("body", "x", kIS, {"cat", "dog", "cat"});
  d2.Add("body", "y", kIS, {"dog"});
  auto sb = BaseBuild({&d1, &d2});
  ASSERT_TRUE(sb);
  const std::string_view mem = sb->Mem();
  const std::uint16_t fid = sb->FieldID("body") - 1;
  const InvertedField inv = ReadInverted(*sb, fid);
  EXPECT_EQ(inv.dv_start, ~std::uint64_t{0});
  EXPECT_EQ(inv.dv_end, ~std::uint64_t{0});
  std::uint64_t pos = inv.dict;
  const std::uint64_t len = Uvarint(mem, pos);
  auto fst = tormel::FST::Load(vesko::AsBytes(mem.substr(pos, len)));
  ASSERT_TRUE(fst);
  // Get returns a result that holds an optional: the outer layer reports a failed lookup, the
  // inner one a term that is not there. Both are checked before the double dereference below,
  // which yields the address of the term's record.
  auto cat = fst->Get("cat");
  ASSERT_TRUE(cat && cat->has_value());
  auto dog = fst->Get("dog");
  ASSERT_TRUE(dog && dog->has_value());

  // "cat": one document (0), frequency 2, norm value 3 (the field length).
  std::uint64_t rec = **cat;
  // A term record holds the offset of the frequency stream, the offset of the location stream, the
  // length of the bitmap and the bitmap itself. Each read moves rec on, and after the third it
  // stands at the first byte of the bitmap.
  const std::uint64_t tf_off = Uvarint(mem, rec);
  EXPECT_EQ(Uvarint(mem, rec), 0u);  // no locations
  const std::uint64_t bm_len = Uvarint(mem, rec);
  auto bm = segment::Bitmap::read(mem.data() + rec, true);
  EXPECT_EQ(bm.cardinality(), 1u);
  // The same flag goes to read and to getSizeInBytes, so the stored length is compared with the
  // size of the same encoding.
  EXPECT_EQ(bm.getSizeInBytes(true), bm_len);
  // One chunk of two documents (chunk size 2 / (1/1024 + 1) = 2).
  EXPECT_EQ(mem.substr(tf_off, 4), std::string_view("\x01\x02\x04\x03", 4));

  // "dog" occurs once in each document. After the chunk count 1 and the chunk end 4 come two
  // pairs: 2 and 3 for the first document, 2 and 1 for the second. A frequency is written doubled,
  // with the lowest bit set when there are locations; the norm value after it is the document's
  // field length.
  std::uint64_t rec2 = **dog;
  const std::uint64_t tf2 = Uvarint(mem, rec2);
  EXPECT_EQ(mem.substr(tf2, 6), std::string_view("\x01\x04\x02\x03\x02\x01", 6));
}

TEST(InvertedSectionTest, DocValuesHoldSortedTerms) {
  BaseTestDoc d("1");
  // The terms are passed as b, a so that the expected a, b shows the sorting. Leaving out the
  // compression allows the chunk to be compared byte by byte.
  d.Add("tag", "x", FieldIndexingOptions::kIndexField | FieldIndexingOptions::kDocValues |
                        FieldIndexingOptions::kSkipDVCompression,
        {"b", "a"});
  auto sb = BaseBuild({&d});
  ASSERT_TRUE(sb);
  const InvertedField inv = ReadInverted(*sb, sb->FieldID("tag") - 1);
  // Without doc values both offsets would be equal, and this check would fail before they are
  // used. In the literal below the strings are split because a and b are hex digits and would
  // otherwise become part of the escape in front of them.
  ASSERT_LT(inv.dv_start, inv.dv_end);
  // Metadata (1 doc: 0 ends at 4), then "a\xff" "b\xff".
  EXPECT_EQ(sb->Mem().substr(inv.dv_start, 9), std::string_view("\x01\x00\x04" "a\xff" "b\xff" "\x07", 8 + 1));
}

// Decodes the single-chunk stream at `off` and returns its chunk bytes.
std::string_view OneChunk(std::string_view mem, std::uint64_t off) {
  std::uint64_t pos = off;
  EXPECT_EQ(Uvarint(mem, pos), 1u);
  // The end offset counts from the first byte after the header, so with a single chunk it is also
  // the chunk's length. The returned view points into mem and is valid only as long as the segment
  // is.
  const std::uint64_t end = Uvarint(mem, pos);
  return mem.substr(pos, end);
}

// Offsets into Mem() of the term's two streams. A loc of 0 means that the term has no locations,
// so there is no stream to decode.
struct TermRecord {
  std::uint64_t tf, loc;
};
// The field has to exist in the segment: an unknown name gives FieldID 0, and taking one away
// leaves no valid index. A missing term fails the test and returns two zero offsets.
TermRecord Lookup(const SegmentBase& sb, std::string_view field, std::string_view term) {
  const std::string_view mem = sb.Mem();
  const InvertedField inv = ReadInverted(sb, sb.FieldID(field) - 1);
  std::uint64_t pos = inv.dict;
  const std::uint64_t len = Uvarint(mem, pos);
  auto fst = tormel::FST::Load(vesko::AsBytes(mem.substr(pos, len)));
  EXPECT_TRUE(fst);
  auto v = fst->Get(term);
  EXPECT_TRUE(v && v->has_value()) << term;
  if (!v || !v->has_value()) return {};
  std::uint64_t rec = **v;
  TermRecord r{};
  r.tf = Uvarint(mem, rec);
  r.loc = Uvarint(mem, rec);
  return r;
}

TEST(InvertedSectionTest, RepeatedFieldAddsFrequenciesAndLengths) {
  BaseTestDoc d("1");
  // The two instances count as one field of length 2 + 1 = 3, and that is the norm value for both
  // terms. "a" occurs in each and reaches frequency 2, written as 4; "b" stays at 1, written as 2.
  d.Add("body", "x", kIS, {"a", "b"}).Add("body", "y", kIS, {"a"});
  auto sb = BaseBuild({&d});
  ASSERT_TRUE(sb);
  // Frequency 2 (no locations) and norm value 3.
  EXPECT_EQ(OneChunk(sb->Mem(), Lookup(*sb, "body", "a").tf), std::string_view("\x04\x03", 2));
  EXPECT_EQ(OneChunk(sb->Mem(), Lookup(*sb, "body", "b").tf), std::string_view("\x02\x03", 2));
}

class LocField final : public korvi::Field {
 public:
  LocField() {
    // Member initializers run before the constructor body, so aps_ already holds its 7 when the
    // block is made from it.
    block_ = korvi::TokenLocationBlock::Make(1, std::span<const std::uint64_t>(aps_));
    auto& loc = block_->locations()[0];
    loc.Start = 0;
    loc.End = 3;
    loc.Position = 1;
    auto [tf, added] = tfs_.Insert("cat");
    tf->SetFrequency(1);
    // The entry stores a pointer into the block and no copy. The block_ member keeps that memory
    // in place for as long as the field lives.
    tf->Locations.push_back(&loc);
    tfs_.AdoptLocations(block_);
    // A term listed with frequency 0 is an edge case of its own: it enters the dictionary, but its
    // postings take a shorter form.
    auto [zero, added2] = tfs_.Insert("nofreq");
    zero->SetFrequency(0);
  }
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return 1; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return &tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return aps_; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return "loc"; }
  std::uint64_t NumPlainTextBytes() const override { return 3; }
  korvi::FieldIndexingOptions Options() const override {
    return FieldIndexingOptions::kIndexField | FieldIndexingOptions::kIncludeTermVectors;
  }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return "cat"; }

 private:
  std::vector<std::uint64_t> aps_{7};
  std::shared_ptr<korvi::TokenLocationBlock> block_;
  korvi::TokenFrequencies tfs_;
};

TEST(InvertedSectionTest, LocationsAndZeroFrequency) {
  LocField f;
  class Doc final : public korvi::Document {
   public:
    explicit Doc(korvi::Field* f) : f_(f) {}
    void AddIDField() override {}
    bool HasComposite() const override { return false; }
    std::string_view ID() const override { return "d"; }
    bool Indexed() const override { return true; }
    std::uint64_t NumPlainTextBytes() const override { return 0; }
    std::size_t Size() const override { return 0; }
    std::uint64_t StoredFieldsBytes() const override { return 0; }
    void VisitComposite(korvi::CompositeFieldVisitor) override {}
    void VisitFields(korvi::FieldVisitor visitor) override {
      // A document without a stored _id is refused, so one is handed out beside the field under
      // test.
      visitor(id_);
      visitor(*f_);
    }

   private:
    BaseTestField id_{"_id", "d", kIS};
    korvi::Field* f_;
  } doc(&f);
  std::vector<korvi::Document*> in{&doc};
  auto r = New(in);
  ASSERT_TRUE(r) << r.error().text();
  const SegmentBase& sb = *r->first;
  const std::uint16_t fid = sb.FieldID("loc") - 1;
  const TermRecord cat = Lookup(sb, "loc", "cat");
  // Frequency 1 with locations, norm value 1.
  EXPECT_EQ(OneChunk(sb.Mem(), cat.tf), std::string_view("\x03\x01", 2));
  ASSERT_GT(cat.loc, 0u);
  // Byte total 6, then field id, position, start, end, one array position 7.
  std::string want;
  // The total of 6 counts the six one-byte values after it and not itself. The 1 in front of the 7
  // is the number of array positions.
  for (std::uint64_t v : {std::uint64_t{6}, std::uint64_t{fid}, std::uint64_t{1}, std::uint64_t{0}, std::uint64_t{3},
                          std::uint64_t{1}, std::uint64_t{7}}) {
    vesko::AppendUvarint(want, v);
  }
  EXPECT_EQ(OneChunk(sb.Mem(), cat.loc), want);
  // Frequency 0: the single value 0 and no norm value.
  const TermRecord nofreq = Lookup(sb, "loc", "nofreq");
  EXPECT_EQ(OneChunk(sb.Mem(), nofreq.tf), std::string_view("\x00", 1));
  // A location offset of 0 is what any term without locations has. Lookup would already have
  // failed if the term had been left out of the dictionary.
  EXPECT_EQ(nofreq.loc, 0u);
}

class SynField final : public korvi::SynonymField {
 public:
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return 1; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override {
    // Filled on the first call only, so asking again returns the same single term with frequency
    // 1. The term is there to show that the inverted section leaves it out.
    if (tfs_.empty()) tfs_.Insert("syn").first->SetFrequency(1);
    return &tfs_;
  }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 'y'; }
  std::string_view Name() const override { return "s"; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  korvi::FieldIndexingOptions Options() const override { return FieldIndexingOptions::kIndexField; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return ""; }
  void IterateSynonyms(
      vesko::FunctionRef<void(std::string_view, std::span<const std::string>)>) const override {}

 private:
  korvi::TokenFrequencies tfs_;
};

TEST(InvertedSectionTest, ClaimedFieldGetsAnEmptyDictionary) {
  SynField syn;
  class Doc final : public korvi::Document {
   public:
    explicit Doc(korvi::Field* f) : f_(f) {}
    void AddIDField() override {}
    bool HasComposite() const override { return false; }
    std::string_view ID() const override { return "d"; }
    bool Indexed() const override { return true; }
    std::uint64_t NumPlainTextBytes() const override { return 0; }
    std::size_t Size() const override { return 0; }
    std::uint64_t StoredFieldsBytes() const override { return 0; }
    void VisitComposite(korvi::CompositeFieldVisitor) override {}
    void VisitFields(korvi::FieldVisitor visitor) override {
      visitor(id_);
      visitor(*f_);
    }

   private:
    BaseTestField id_{"_id", "d", kIS};
    korvi::Field* f_;
  } doc(&syn);
  std::vector<korvi::Document*> in{&doc};
  auto r = New(in);
  ASSERT_TRUE(r) << r.error().text();
  const SegmentBase& sb = *r->first;
  const std::uint16_t fid = sb.FieldID("s") - 1;
  // The inverted section writes a record even for a field whose terms it does not take, so its
  // address is not 0. The sections at 2 and 3 have nothing for this field and leave their
  // addresses at 0.
  EXPECT_GT(sb.FieldSections(fid)[0], 0u);
  EXPECT_EQ(sb.FieldSections(fid)[2], 0u);
  EXPECT_EQ(sb.FieldSections(fid)[3], 0u);
  const InvertedField inv = ReadInverted(sb, fid);
  std::uint64_t pos = inv.dict;
  const std::uint64_t len = Uvarint(sb.Mem(), pos);
  auto fst = tormel::FST::Load(vesko::AsBytes(sb.Mem().substr(pos, len)));
  ASSERT_TRUE(fst);
  // The field offered "syn" with frequency 1, so an empty dictionary means the term was passed
  // over on purpose and not that there was none.
  EXPECT_EQ(fst->Len(), 0u);
}

// A file that cannot be opened gives an empty string and no error, so callers compare size or
// content afterwards.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PersistTest, FooterAndChecksum) {
  BaseTestDoc d("doc");
  d.Add("body", "hello", kIS);
  auto stats = std::make_shared<segment::Stats>();
  auto sb = BaseBuild({&d}, stats);
  ASSERT_TRUE(sb);
  vesko::testing::TempDir dir;
  const std::string path = dir.path().string() + "/seg.dru";
  ASSERT_TRUE(sb->Persist(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string file = ReadAll(path);
  ASSERT_EQ(file.size(), sb->Mem().size() + kFooterSize);
  EXPECT_EQ(file.substr(0, sb->Mem().size()), sb->Mem());
  const std::string_view footer = std::string_view(file).substr(file.size() - kFooterSize);
  // Footer numbers are big-endian and packed without padding: four bytes at 0, eight each at 4, 12
  // and 20, then four each at 28, 32 and 36.
  auto b = vesko::AsBytes(footer);
  EXPECT_EQ(*vesko::LoadU32BE(b, 0), 0u);
  EXPECT_EQ(*vesko::LoadU64BE(b, 4), 1u);
  EXPECT_EQ(*vesko::LoadU64BE(b, 12), sb->StoredIndexOffset());
  EXPECT_EQ(*vesko::LoadU64BE(b, 20), sb->SectionsIndexOffset());
  EXPECT_EQ(*vesko::LoadU32BE(b, 28), 1026u);
  EXPECT_EQ(*vesko::LoadU32BE(b, 32), 17u);
  // The checksum covers the segment and the footer up to the checksum itself, which is why the
  // last four bytes are left out. It therefore differs in scope from MemCRC(), which covers Mem()
  // alone.
  EXPECT_EQ(*vesko::LoadU32BE(b, 36), crc32(0, reinterpret_cast<const Bytef*>(file.data()), file.size() - 4));

  std::string out;
  StringSink sink(&out);
  auto n = sb->WriteTo(&sink);
  ASSERT_TRUE(n);
  EXPECT_EQ(out, file);
  // The returned count includes the footer, so it is larger than Mem().size().
  EXPECT_EQ(*n, file.size());
  EXPECT_EQ(sb->WriteTo(nullptr).error().text(), "invalid writer found");

  // An existing file is never overwritten.
  EXPECT_FALSE(sb->Persist(path));
  EXPECT_EQ(ReadAll(path), file);
  // A refused call counts as begun and as ended, just like a successful one. Only the error
  // counter tells the two apart: two calls, one failure.
  EXPECT_EQ(stats->TotPersistBeg.load(), 2u);
  EXPECT_EQ(stats->TotPersistEnd.load(), 2u);
  EXPECT_EQ(stats->TotPersistErr.load(), 1u);
}

TEST(PersistTest, InjectedFailuresRemoveTheFile) {
  BaseTestDoc d("doc");
  auto stats = std::make_shared<segment::Stats>();
  auto sb = BaseBuild({&d}, stats);
  ASSERT_TRUE(sb);
  vesko::testing::TempDir dir;
  const PersistFileOps real{[](int fd, const void* p, std::size_t n) { return ::write(fd, p, n); },
                            [](int fd) { return ::fsync(fd); }};
  const PersistFileOps failing[] = {
      {[](int, const void*, std::size_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       },
       real.fsync},
      {real.write, [](int) {
         errno = EIO;
         return -1;
       }},
  };
  int i = 0;
  for (const auto& ops : failing) {
    SetPersistFileOpsForTesting(ops);
    // Each case gets a path of its own. An existing file makes Persist fail as well, so a shared
    // path could hide which failure was seen.
    const std::string path = dir.path().string() + "/seg" + std::to_string(i++);
    auto st = sb->Persist(path);
    EXPECT_FALSE(st);
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
  }
  SetPersistFileOpsForTesting(real);
  EXPECT_EQ(stats->TotPersistErr.load(), 2u);
  EXPECT_EQ(stats->TotPersistEnd.load(), 2u);
}

TEST(PersistTest, LargeSegmentGoesOutInPiecesOfAtMostAMebibyte) {
  // Stored bytes that do not compress make a segment of several mebibytes.
  std::string body(3 << 20, '\0');
  // A xorshift generator with a fixed start value gives the same noise on every run. The start
  // must not be 0, because 0 would stay 0 through all the shifts.
  std::uint64_t x = 88172645463325252ULL;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  BaseTestDoc d("big");
  // The explicit term keeps the three-mebibyte value from becoming a single dictionary term, which
  // is what an indexed field without terms would get.
  d.Add("body", body, kIS, {"a"});
  auto sb = BaseBuild({&d});
  ASSERT_TRUE(sb);
  ASSERT_GT(sb->Mem().size(), std::size_t{3} << 20);
  std::string expected;
  StringSink sink(&expected);
  ASSERT_TRUE(sb->WriteTo(&sink));

  // Static so that the lambda below can reach it without a capture. It outlives the test body, so
  // it is cleared in case the test runs more than once in a process.
  static std::vector<std::size_t> calls;
  calls.clear();
  const PersistFileOps real{[](int fd, const void* p, std::size_t n) { return ::write(fd, p, n); },
                            [](int fd) { return ::fsync(fd); }};
  SetPersistFileOpsForTesting({[](int fd, const void* p, std::size_t n) {
                                 calls.push_back(n);
                                 return ::write(fd, p, n);
                               },
                               real.fsync});
  vesko::testing::TempDir dir;
  const std::string path = dir.path().string() + "/big.dru";
  auto st = sb->Persist(path);
  // Put back before the assertion, because a failing ASSERT returns from the test at once and
  // would leave the recording writer in place for later tests.
  SetPersistFileOpsForTesting(real);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadAll(path), expected);
  // The segment is larger than three mebibytes, so pieces of at most one mebibyte need at least
  // four writes.
  EXPECT_GE(calls.size(), 4u);
  EXPECT_LE(*std::max_element(calls.begin(), calls.end()), std::size_t{1} << 20);
}

TEST(NewUsingTest, PooledStateGivesIdenticalBytes) {
  BaseTestDoc d1("1"), d2("2");
  d1.Add("body", "x", kIS | FieldIndexingOptions::kDocValues, {"a", "b"});
  d2.Add("title", "y", kIS, {"c"});
  auto first = BaseBuild({&d1, &d2});
  auto second = BaseBuild({&d1, &d2});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Mem(), second->Mem());
  // This checksum is taken over the segment bytes without the footer.
  EXPECT_EQ(first->MemCRC(), crc32(0, reinterpret_cast<const Bytef*>(first->Mem().data()), first->Mem().size()));
}

TEST(NewUsingTest, StoredRecordsWrittenBesideTheSectionsGiveTheSameBytes) {
  // Batches on both sides of the size from which the stored records are
  // written on a thread of their own, with stored, indexed, doc-value and
  // unstored fields, and a document without a stored _id (refused either way).
  struct Case {
    std::size_t docs;
    bool without_id;
  } const cases[] = {{1, false}, {15, false}, {16, false}, {17, false}, {120, false}, {40, true}};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<BaseTestDoc>> owned;
    std::vector<BaseTestDoc*> docs;
    for (std::size_t i = 0; i < c.docs; ++i) {
      const std::string n = std::to_string(i);
      // In the case without an id the document in the middle lacks it, number 20 of 40, so valid
      // records come before and after the one that is refused.
      auto& d = owned.emplace_back(std::make_unique<BaseTestDoc>("doc" + n, !(c.without_id && i == c.docs / 2)));
      // The bodies grow by 37 bytes per document, so the records differ in length and their
      // offsets are not evenly spaced. The terms cover three kinds of postings: in every document,
      // in every seventh, and in one only.
      d->Add("body", std::string(200 + 37 * i, static_cast<char>('a' + i % 26)), kIS,
             {"common", "t" + std::to_string(i % 7), "u" + n});
      d->Add("tag", "tag" + std::to_string(i % 3), kIS | FieldIndexingOptions::kDocValues);
      if (i % 2 == 0) d->Add("hidden", "h" + n, FieldIndexingOptions::kIndexField);
      docs.push_back(d.get());
    }
    std::vector<korvi::Document*> in(docs.begin(), docs.end());
    SetParallelSegmentBuildForTesting(false);
    auto serial = NewUsing(in, nullptr);
    SetParallelSegmentBuildForTesting(true);
    auto parallel = NewUsing(in, nullptr);
    ASSERT_EQ(serial.has_value(), !c.without_id) << c.docs;
    ASSERT_EQ(parallel.has_value(), serial.has_value()) << c.docs;
    if (!serial) {
      // The refusal must read the same whichever way the records are written. Neither result holds
      // a segment in that case, so the comparisons below are skipped.
      EXPECT_EQ(parallel.error().text(), serial.error().text());
      continue;
    }
    EXPECT_EQ(parallel->first->Mem(), serial->first->Mem()) << c.docs << " documents";
    EXPECT_EQ(parallel->first->MemCRC(), serial->first->MemCRC()) << c.docs << " documents";
    EXPECT_EQ(parallel->second, serial->second);
    EXPECT_EQ(parallel->first->Count(), c.docs);
  }
}

// Real text: segments of Debian licence and copyright paragraphs built with
// their stored records written beside, by several builds at once (which
// share the kept writer threads) and again one after another (which reuse
// them), give the bytes of the build that writes them after the sections.
TEST(NewUsingTest, StoredRecordsOnKeptThreadsGiveTheSameBytesOnDebianText) {
  const auto paras = DebianParagraphs(600);
  ASSERT_GE(paras.size(), 200u);
  constexpr std::size_t kBuilds = 6;
  std::vector<std::vector<std::unique_ptr<BaseTestDoc>>> owned(kBuilds);
  std::vector<std::vector<korvi::Document*>> inputs(kBuilds);
  for (std::size_t b = 0; b < kBuilds; ++b) {
    // Sizes on both sides of the threshold, and a large one.
    const std::size_t n = std::vector<std::size_t>{16, 17, 40, 100, 15, 250}[b];
    for (std::size_t i = 0; i < n; ++i) {
      // The builds start 97 paragraphs apart so that their texts differ, and the modulo wraps
      // round at the end of the list. With 600 paragraphs, build 5 starts at 485 and goes on from
      // 0 after 115 documents.
      const auto& [text, toks] = paras[(b * 97 + i) % paras.size()];
      auto& d = owned[b].emplace_back(std::make_unique<BaseTestDoc>("d" + std::to_string(b) + "-" + std::to_string(i)));
      d->Add("body", text, kIS, toks);
      d->Add("first", toks.front(), kIS | FieldIndexingOptions::kDocValues);
      inputs[b].push_back(d.get());
    }
  }
  SetParallelSegmentBuildForTesting(false);
  std::vector<std::string> serial(kBuilds);
  for (std::size_t b = 0; b < kBuilds; ++b) {
    auto r = NewUsing(inputs[b], nullptr);
    ASSERT_TRUE(r) << b;
    // The bytes are copied because the segment that owns them is gone at the end of the iteration.
    serial[b] = std::string(r->first->Mem());
  }
  SetParallelSegmentBuildForTesting(true);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> got(kBuilds);
    {
      // The threads join when this inner scope ends, so every result is complete before the
      // comparison after it.
      std::vector<std::jthread> ts;
      for (std::size_t b = 0; b < kBuilds; ++b) {
        // The index is captured by value because the loop goes on while the thread runs. Each
        // thread writes only its own element of got, so no lock is needed. A failed build leaves
        // that element empty, and the comparison with the serial bytes then reports it.
        ts.emplace_back([&, b] {
          auto r = NewUsing(inputs[b], nullptr);
          if (r) got[b] = std::string(r->first->Mem());
        });
      }
    }
    for (std::size_t b = 0; b < kBuilds; ++b) EXPECT_EQ(got[b], serial[b]) << "side by side, build " << b;
  }
  for (std::size_t b = 0; b < kBuilds; ++b) {
    auto r = NewUsing(inputs[b], nullptr);
    ASSERT_TRUE(r) << b;
    EXPECT_EQ(std::string(r->first->Mem()), serial[b]) << "one after another, build " << b;
  }
}

}  // namespace
}  // namespace drux::v17
