/*
 * Builds small segments from synonym documents and checks the thesauri they answer with in memory,
 * after a round trip through a file and after merges. The fixture chains these steps: Build makes
 * an in-memory segment, PersistAndOpen writes and reopens one, and MergeAndOpen joins several into
 * a new file. Lookup, Keys and IdMap then turn a thesaurus into plain containers that can be
 * compared. Other tests work on raw bytes: they compare a region with a hand-made one, parse
 * made-up regions, or patch a saved file and reseal its checksum before opening it.
 */
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "drux/common/bitmap64.h"
#include "drux/v15/segment.h"
#include "drux/v16/segment.h"
#include "drux/v16/synonym_section.h"
#include "drux/v16/thesaurus.h"
#include "drux/v17/segment.h"
#include "drux/v17/synonym_test_docs.h"
#include "tormel/builder.h"
#include "tormel/writer.h"

namespace drux::v16::synonym_test {
namespace {

using v17::testing::SynTestDoc;
using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Encodes `v` as the section stores its numbers, so that expected bytes can be joined as strings.
// Seven bits go into a byte: Uv(4) takes one byte and Uv(1000) two.
std::string Uv(std::uint64_t v) {
  std::string s;
  vesko::AppendUvarint(s, v);
  return s;
}
// All 64 bits are set, which takes ten bytes at seven bits each. Two of these markers are the 20
// fixed bytes at the front of a field header.
const std::string kMarker = Uv(~std::uint64_t{0});

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// The lowest `n` bytes of `v`, most significant first: BE(258, 4) gives 00 00 01 02. Higher bytes
// are cut off, so `n` must be wide enough for the value.
std::string BE(std::uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
// Recomputes the checksum after a patch. The CRC covers the whole file but its last four bytes,
// which hold the CRC itself in big-endian order, so the file must be at least four bytes long.
std::string Reseal(std::string file) {
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size() - 4)));
  file.replace(file.size() - 4, 4, BE(crc, 4));
  return file;
}

// The (synonym, document) pairs of `term` in the thesaurus `name`.
Pairs Lookup(segment::ThesaurusSegment& seg, std::string_view name, std::string_view term,
             const segment::Bitmap* except = nullptr) {
  // Failures are reported with EXPECT and an early return, because the fatal ASSERT macros cannot
  // be used in a function that returns a value. The caller then compares against an empty or
  // shorter result.
  Pairs out;
  auto t = seg.Thesaurus(name);
  EXPECT_TRUE(t) << (t ? "" : t.error().text());
  if (!t) return out;
  auto list = (*t)->SynonymsList(term, except, nullptr);
  EXPECT_TRUE(list) << (list ? "" : list.error().text());
  if (!list) return out;
  auto it = (*list)->Iterator(nullptr);
  for (;;) {
    auto s = it->Next();
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    // A null synonym marks the end of the list. An error ends the loop as well, or it would never
    // stop.
    if (!s || *s == nullptr) break;
    out.emplace_back(std::string((*s)->Term()), (*s)->Number());
  }
  return out;
}

// The defined terms in the iterator's order, with no automaton or bounds to narrow them. An error
// is not reported here; it shows only as a shorter list.
std::vector<std::string> Keys(segment::ThesaurusSegment& seg, std::string_view name) {
  std::vector<std::string> out;
  auto t = seg.Thesaurus(name);
  if (!t) return out;
  auto it = (*t)->AutomatonIterator(nullptr, nullptr, nullptr);
  for (;;) {
    auto e = it->Next();
    if (!e || *e == nullptr) break;
    out.push_back((*e)->Term);
  }
  return out;
}

// Synonym id -> text of a thesaurus, read back from its region.
std::map<std::uint32_t, std::string> IdMap(SegmentBase& seg, std::string_view name) {
  std::map<std::uint32_t, std::string> out;
  auto t = seg.Thesaurus(name);
  if (!t) return out;
  // The cast picks this version's Thesaurus, which gives access to the id map, so the segment must
  // not answer with another type.
  auto* th = static_cast<Thesaurus*>(t->get());
  // A thesaurus built without a cache entry has no map at all, which reads here as no ids.
  if (th->syn_term_map() == nullptr) return out;
  for (const auto& [id, text] : *th->syn_term_map()) out.emplace(id, std::string(text));
  return out;
}

// Gives each test its own temporary directory and the steps from documents to opened segments. The
// helpers return null after a reported failure, so tests must check the pointer before they use
// it.
class V16SynonymTest : public ::testing::Test {
 protected:
  // Runs before each test, and so many times in one process, ahead of any segment being built or
  // opened.
  void SetUp() override { RegisterSegmentSections(); }
  std::unique_ptr<SegmentBase> Build(const std::vector<korvi::Document*>& docs) {
    auto r = New(docs);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(r->first) : nullptr;
  }
  std::unique_ptr<FileSegment> PersistAndOpen(SegmentBase& sb, const std::string& name) {
    const std::string path = dir_ / name;
    auto st = sb.Persist(path);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    auto seg = Open(path);
    EXPECT_TRUE(seg) << (seg ? "" : seg.error().text());
    return seg ? std::move(*seg) : nullptr;
  }
  // Hands the merge result back unchecked, so that a test can also expect failure; MergeAndOpen
  // adds the checks for the normal case.
  vesko::Result<common::PreSectionMergeResult> MergeTo(std::vector<SegmentBase*> segs,
                                                       std::vector<const segment::Bitmap*> drops,
                                                       const std::string& name, const vesko::CancelToken& close) {
    return Merge(segs, drops, dir_ / name, close, nullptr);
  }
  std::unique_ptr<FileSegment> MergeAndOpen(std::vector<SegmentBase*> segs, std::vector<const segment::Bitmap*> drops,
                                            const std::string& name) {
    // Never cancelled, but the source must exist for as long as the merge uses its token.
    vesko::CancelSource never;
    auto r = MergeTo(segs, drops, name, never.token());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    auto f = Open(dir_ / name);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? std::move(*f) : nullptr;
  }
  // The test framework makes a new fixture for each test, so names such as "m" can be used again
  // without meeting another test's file.
  vesko::testing::TempDir dir_;
};

// ---- Build, persist, open ----

TEST_F(V16SynonymTest, BuiltThesaurusAnswersInMemoryAndFromTheFile) {
  SynTestDoc d0("d0"), d1("d1");
  d0.Define("syn", {{"car", {"auto", "automobile"}}});
  d1.Define("syn", {{"car", {"auto"}}, {"bike", {"cycle"}}});
  auto sb = Build({&d0, &d1});
  ASSERT_TRUE(sb);
  auto file = PersistAndOpen(*sb, "s");
  ASSERT_TRUE(file);
  // The in-memory segment and the reopened file must give the same answers, so both go through the
  // same checks.
  for (SegmentBase* seg : {sb.get(), static_cast<SegmentBase*>(file.get())}) {
    // Pairs are ordered by synonym id first and document second. With auto as id 0 and automobile
    // as id 1, the stored values are 0, 1 and 1 << 32, hence auto in both documents before
    // automobile.
    EXPECT_THAT(Lookup(*seg, "syn", "car"), ElementsAre(Pairs::value_type{"auto", 0}, Pairs::value_type{"auto", 1},
                                                        Pairs::value_type{"automobile", 0}));
    segment::Bitmap except;
    except.add(0);
    EXPECT_THAT(Lookup(*seg, "syn", "car", &except), ElementsAre(Pairs::value_type{"auto", 1}));
    // Only document 1 defines "bike", so once both documents are excluded the term is still known
    // but its list is empty.
    except.add(1);
    EXPECT_THAT(Lookup(*seg, "syn", "bike", &except), IsEmpty());
    EXPECT_THAT(Lookup(*seg, "syn", "truck"), IsEmpty());
    EXPECT_THAT(Keys(*seg, "syn"), ElementsAre("bike", "car"));
    auto t = seg->Thesaurus("syn");
    ASSERT_TRUE(t);
    EXPECT_TRUE(*(*t)->Contains("car"));
    // A prefix of a defined term is a path in the transducer but not a key, so it must not be
    // found.
    EXPECT_FALSE(*(*t)->Contains("ca"));
    // The thesaurus's terms reach no inverted data.
    EXPECT_EQ((*seg->Dictionary("syn"))->Cardinality(), 0);
  }
  EXPECT_EQ(file->Verify().has_value(), true);
}

TEST_F(V16SynonymTest, RegionBytesFollowTheLayout) {
  SynTestDoc d("d");
  d.Define("syn", {{"car", {"auto"}}});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  const int field = sb->FieldID("syn");
  ASSERT_GE(field, 0);
  // The address recorded for the field's synonym section is that of its field header, which lies
  // at the end of the region. Zero means that no thesaurus was written.
  const std::uint64_t header = sb->FieldsSections()[field].at(kSynonymSection);
  ASSERT_NE(header, 0u);
  auto fst_offset = sb->ThesaurusAddr("syn");
  ASSERT_TRUE(fst_offset);
  const std::string_view mem = sb->Mem();
  EXPECT_EQ(mem.substr(header, 20 + Uv(*fst_offset).size()), kMarker + kMarker + Uv(*fst_offset));
  // The list of "car": its length and the portable 64-bit form of the
  // single pair (synonym 0, document 0), right before the transducer.
  common::Bitmap64 want;
  // Synonym 0 in document 0 packs to (0 << 32) | 0, which is the value 0.
  want.Add(0);
  std::string list;
  want.AppendTo(list);
  const std::string framed = Uv(list.size()) + list;
  // The field has a single list, so its last byte lies directly before the transducer's length.
  EXPECT_EQ(mem.substr(*fst_offset - framed.size(), framed.size()), framed);
  // The transducer, then the synonym-term map: a count and the entries.
  std::uint64_t pos = *fst_offset;
  vesko::ByteReader r(mem.substr(pos));
  const std::uint64_t f = *r.ReadUvarint();
  // The position must be taken after the read, when it equals the width of the length prefix.
  // Skipping that prefix and the `f` transducer bytes leads to the map.
  const std::uint64_t map_at = *fst_offset + r.position() + f;
  // The map fills the space up to the header exactly: count 1, id 0, length 4 and the text, seven
  // bytes in all.
  EXPECT_EQ(mem.substr(map_at, header - map_at), Uv(1) + Uv(0) + Uv(4) + "auto");
  // Other fields have no thesaurus.
  EXPECT_EQ(sb->FieldsSections()[sb->FieldID("_id")].at(kSynonymSection), 0u);
}

TEST_F(V16SynonymTest, TwoSynonymFieldsGetTwoThesauriWithoutSharedIds) {
  SynTestDoc d0("d0"), d1("d1");
  d0.Define("en", {{"car", {"auto"}}});
  d0.Define("de", {{"wagen", {"auto", "kfz"}}});
  d1.Define("en", {{"bike", {"cycle"}}});
  auto sb = Build({&d0, &d1});
  ASSERT_TRUE(sb);
  // Ids are handed out across the whole segment, document by document: d0 gives auto 0 for "en",
  // then auto 1 and kfz 2 for "de", and d1 gives cycle 3. The text "auto" gets one id per field,
  // so neither map may hold the other's ids.
  auto en = IdMap(*sb, "en");
  auto de = IdMap(*sb, "de");
  EXPECT_THAT(en, UnorderedElementsAre(std::pair<const std::uint32_t, std::string>{0, "auto"},
                                       std::pair<const std::uint32_t, std::string>{3, "cycle"}));
  EXPECT_THAT(de, UnorderedElementsAre(std::pair<const std::uint32_t, std::string>{1, "auto"},
                                       std::pair<const std::uint32_t, std::string>{2, "kfz"}));
  EXPECT_THAT(Lookup(*sb, "de", "wagen"), ElementsAre(Pairs::value_type{"auto", 0}, Pairs::value_type{"kfz", 0}));
  EXPECT_THAT(Lookup(*sb, "en", "wagen"), IsEmpty());
}

TEST_F(V16SynonymTest, NamesWithoutThesaurusAreEmptyAndHaveNoAddress) {
  SynTestDoc d("d");
  d.Define("syn", {{"car", {"auto"}}});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  // One name is a real field without synonyms and the other is no field at all. Both give a usable
  // empty thesaurus, while asking for an address is an error.
  for (const char* name : {"_id", "nosuch"}) {
    auto t = sb->Thesaurus(name);
    ASSERT_TRUE(t) << name;
    EXPECT_FALSE(*(*t)->Contains("car"));
    EXPECT_THAT(Lookup(*sb, name, "car"), IsEmpty());
    EXPECT_THAT(Keys(*sb, name), IsEmpty());
    auto a = sb->ThesaurusAddr(name);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), fmt::format("no such thesaurus '{}'", name));
  }
}

TEST_F(V16SynonymTest, ThesaurusWithoutSynonymsIsNotWritten) {
  SynTestDoc d("d");
  d.Define("syn", {{"car", {}}, {"bike", {}}});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  // Terms with empty synonym lists leave nothing to store, so the field keeps address 0 and the
  // terms themselves are not listed either.
  EXPECT_EQ(sb->FieldsSections()[sb->FieldID("syn")].at(kSynonymSection), 0u);
  EXPECT_THAT(Keys(*sb, "syn"), IsEmpty());
  EXPECT_FALSE(sb->ThesaurusAddr("syn"));
}

TEST_F(V16SynonymTest, Version15FileHasNoThesauri) {
  SynTestDoc d("d");
  d.Define("syn", {{"car", {"auto"}}});
  auto r = v15::New(std::vector<korvi::Document*>{&d});
  ASSERT_TRUE(r) << r.error().text();
  const std::string path = dir_ / "v15";
  ASSERT_TRUE(r->first->Persist(path));
  // The opener must accept the older version and still answer thesaurus queries, with empty
  // results instead of errors.
  auto f = Open(path);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->Version(), 15u);
  EXPECT_THAT(Lookup(**f, "syn", "car"), IsEmpty());
  EXPECT_FALSE((*f)->ThesaurusAddr("syn"));
}

TEST_F(V16SynonymTest, ConcurrentFirstLookupsParseOnce) {
  SynTestDoc d("d");
  d.Define("syn", {{"car", {"auto"}}});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  auto file = PersistAndOpen(*sb, "c");
  ASSERT_TRUE(file);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own slot and the vector never moves
  // under them.
  std::vector<Pairs> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = Lookup(*file, "syn", "car"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_THAT(g, ElementsAre(Pairs::value_type{"auto", 0}));
  // Eight first uses race for the same field, yet only one may parse it; the others must get the
  // entry it stored.
  EXPECT_EQ(file->ThesaurusDecodesForTesting(), 1u);
  EXPECT_EQ(file->ThesaurusCacheSizeForTesting(), 1u);
  // Taking and dropping an extra reference must leave the cache filled; Close empties it. The
  // object itself stays readable afterwards because `file` still owns it.
  file->AddRef();
  ASSERT_TRUE(file->DecRef());
  EXPECT_EQ(file->ThesaurusCacheSizeForTesting(), 1u);
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(file->ThesaurusCacheSizeForTesting(), 0u);
}

// ---- Parsing ----

std::string EmptyFst() {
  std::string buf;
  tormel::StringOutput out(&buf);
  auto b = tormel::Builder::New(&out);
  EXPECT_TRUE(b);
  // The buffer is complete only once the builder is closed, so this must come before the return.
  EXPECT_TRUE((*b)->Close());
  return buf;
}

std::string OneKeyFst() {
  std::string buf;
  tormel::StringOutput out(&buf);
  auto b = tormel::Builder::New(&out);
  // The value 1 would be a list offset in a real region. Parsing loads the transducer without
  // following its values, so any number serves here.
  EXPECT_TRUE((*b)->Insert("car", 1));
  EXPECT_TRUE((*b)->Close());
  return buf;
}

TEST_F(V16SynonymTest, ParseErrorsNameTheirCause) {
  const std::string fst = OneKeyFst();
  const std::string lead = "LL";  // stands for the lists
  struct Case {
    const char* what;
    std::string region;  // from the transducer length to the header
    const char* want;
  };
  // Each region breaks at one step of the parse, in reading order. In "count past the region", for
  // instance, 1000 entries are announced but only three bytes follow: an id, a length and one
  // letter.
  const std::vector<Case> cases = {
      {"zero transducer length", Uv(0) + Uv(1), "tormel length is 0"},
      {"no map count", Uv(fst.size()) + fst + Uv(0), "no synonyms found"},
      {"empty term", Uv(fst.size()) + fst + Uv(1) + Uv(0) + Uv(0) + "x", "term length is 0"},
      {"count past the region", Uv(fst.size()) + fst + Uv(1000) + Uv(0) + Uv(1) + "a", "cannot fit"},
      {"term past the region", Uv(fst.size()) + fst + Uv(1) + Uv(0) + Uv(1000) + "abc", "runs past"},
      {"transducer past the region", Uv(1000) + fst, "runs past"},
  };
  for (const auto& c : cases) {
    // A well-formed header follows each region, so the error can come only from the region itself.
    // The region starts at offset 2, after the lead, and its header lies right behind it.
    const std::string mem = lead + c.region + kMarker + kMarker + Uv(lead.size());
    auto r = ParseThesaurus(mem, lead.size(), lead.size() + c.region.size());
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.what;
  }
}

TEST_F(V16SynonymTest, EarlierEmptyRegionReadsAsEmptyWithinItsHeader) {
  const std::string fst = EmptyFst();
  const std::string lead = "LL";
  const std::string region = Uv(fst.size()) + fst;
  const std::string header = kMarker + kMarker + Uv(lead.size());
  // The buffer ends with the header: nothing past it can be read.
  const std::string mem = lead + region + header;
  // The transducer ends exactly at the header, which is how the parser knows this form. It returns
  // before loading the transducer, hence no `fst` in the entry.
  auto r = ParseThesaurus(mem, lead.size(), lead.size() + region.size());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE((*r)->fst.has_value());
  EXPECT_TRUE((*r)->syn_term_map.empty());
}

TEST_F(V16SynonymTest, DamagedThesaurusFailsWithItsName) {
  SynTestDoc d("d");
  d.Define("syn", {{"car", {"auto"}}});
  auto sb = Build({&d});
  ASSERT_TRUE(sb);
  auto file = PersistAndOpen(*sb, "ok");
  ASSERT_TRUE(file);
  const std::uint64_t fst_offset = *file->ThesaurusAddr("syn");
  std::string bytes = ReadFile(dir_ / "ok");
  // The first byte of the transducer length becomes 0, which is a complete uvarint of value 0, so
  // parsing stops there whatever follows.
  bytes[fst_offset] = 0;
  WriteFile(dir_ / "bad", Reseal(bytes));
  auto bad = Open(dir_ / "bad");
  // Opening succeeds although the region is damaged, because a thesaurus is parsed only when it is
  // first asked for.
  ASSERT_TRUE(bad) << bad.error().text();
  for (int i = 0; i < 2; ++i) {
    auto t = (*bad)->Thesaurus("syn");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "thesaurus name syn err: tormel length is 0");
  }
  // A failed parse keeps nothing, so each use tries again.
  EXPECT_EQ((*bad)->ThesaurusDecodesForTesting(), 2u);
}

// ---- Merge ----

TEST_F(V16SynonymTest, MergeUnifiesIdsAndBitmapsInOrderOfFirstMeeting) {
  SynTestDoc a0("a0"), a1("a1"), b0("b0");
  a0.Define("syn", {{"car", {"zz", "auto"}}});
  a1.Define("syn", {{"bike", {"cycle"}}});
  b0.Define("syn", {{"car", {"auto", "motor"}}, {"apple", {"cycle"}}});
  auto sa = Build({&a0, &a1});
  auto sbb = Build({&b0});
  ASSERT_TRUE(sa && sbb);
  // Segment a has two documents, so its numbers stay 0 and 1 and b0 becomes document 2.
  auto m = MergeAndOpen({sa.get(), sbb.get()}, {nullptr, nullptr}, "m");
  ASSERT_TRUE(m);
  EXPECT_THAT(Keys(*m, "syn"), ElementsAre("apple", "bike", "car"));
  // Terms ascending: apple (segment b) gives cycle 0; bike gives nothing
  // new; car meets a's zz (id 0) after auto (id 1) by old id, then b's
  // motor.
  EXPECT_THAT(IdMap(*m, "syn"), UnorderedElementsAre(std::pair<const std::uint32_t, std::string>{0, "cycle"},
                                                     std::pair<const std::uint32_t, std::string>{1, "zz"},
                                                     std::pair<const std::uint32_t, std::string>{2, "auto"},
                                                     std::pair<const std::uint32_t, std::string>{3, "motor"}));
  // One bitmap for "car": auto in a0 (0) and b0 (2).
  EXPECT_THAT(Lookup(*m, "syn", "car"), ElementsAre(Pairs::value_type{"zz", 0}, Pairs::value_type{"auto", 0},
                                                    Pairs::value_type{"auto", 2}, Pairs::value_type{"motor", 2}));
  // The synonym "cycle" came from both segments and now has one id, but the list of "bike" must
  // still name only its own definer, a1.
  EXPECT_THAT(Lookup(*m, "syn", "bike"), ElementsAre(Pairs::value_type{"cycle", 1}));
}

TEST_F(V16SynonymTest, MergeDropsDeletedDefinersAndEmptyThesauri) {
  SynTestDoc a0("a0"), a1("a1"), b0("b0");
  a0.Define("syn", {{"car", {"auto"}}});
  a1.Define("syn", {{"bike", {"cycle"}}});
  a1.Define("gone", {{"x", {"y"}}});
  b0.Define("syn", {{"car", {"motor"}}});
  auto sa = Build({&a0, &a1});
  auto sbb = Build({&b0});
  ASSERT_TRUE(sa && sbb);
  segment::Bitmap del;
  // Deletes a1, so the documents after it move up: a0 stays 0 and b0 becomes 1, not 2.
  del.add(1);
  auto m = MergeAndOpen({sa.get(), sbb.get()}, {&del, nullptr}, "m");
  ASSERT_TRUE(m);
  EXPECT_THAT(Keys(*m, "syn"), ElementsAre("car"));
  EXPECT_THAT(Lookup(*m, "syn", "car"), ElementsAre(Pairs::value_type{"auto", 0}, Pairs::value_type{"motor", 1}));
  // The thesaurus whose only definer is deleted is not written.
  const int gone = m->FieldID("gone");
  // The merged segment may keep the field name or lose it. If it is kept, its synonym address must
  // be 0.
  if (gone >= 0) {
    EXPECT_EQ(m->FieldsSections()[gone].at(kSynonymSection), 0u);
  }
  EXPECT_FALSE(m->ThesaurusAddr("gone"));
  // Merging the merge again keeps the answers.
  auto m2 = MergeAndOpen({m.get()}, {nullptr}, "m2");
  ASSERT_TRUE(m2);
  EXPECT_THAT(Lookup(*m2, "syn", "car"), ElementsAre(Pairs::value_type{"auto", 0}, Pairs::value_type{"motor", 1}));
}

TEST_F(V16SynonymTest, MergeFailsOnDroppedDefinerAndOnClose) {
  SynTestDoc a0("a0"), a1("a1");
  a0.Define("syn", {{"car", {"auto"}}});
  a1.Define("syn", {{"bike", {"cycle"}}});
  auto sa = Build({&a0, &a1});
  ASSERT_TRUE(sa);
  // A document number map that drops a document the drops do not name.
  std::vector<SegmentBase*> segs = {sa.get()};
  std::vector<const segment::Bitmap*> drops = {nullptr};
  std::vector<std::vector<std::uint64_t>> nums(1);
  // Document 0 keeps its number and document 1 is marked dropped, while the null bitmap says that
  // nothing was deleted. MergeThesauri is called directly because MergeTo takes no numbering.
  nums[0] = {std::uint64_t{0}, common::kDroppedDoc};
  const std::vector<std::string> fields = sa->Fields();
  std::string out;
  // The first callback reports the current write position and the second appends. They must share
  // one buffer, so that the position always equals the bytes written so far.
  ThesaurusOut tout{[&] { return static_cast<std::uint64_t>(out.size()); },
                    [&](std::string_view b) {
                      out.append(b);
                      return vesko::Ok();
                    }};
  vesko::CancelSource never;
  auto r = MergeThesauri(segs, drops, nums, fields, never.token(), tout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "see hit with dropped docNum");

  vesko::CancelSource closed;
  // Cancelled before the merge starts, which must fail and leave no file at the target path.
  closed.Cancel();
  auto c = MergeTo(segs, drops, "closed", closed.token());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), HasSubstr("index closed"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "closed"));
}

TEST_F(V16SynonymTest, MergeOverEarlierEmptyRegionSucceeds) {
  SynTestDoc a0("a0"), b0("b0");
  a0.Define("syn", {{"car", {"auto"}}});
  b0.Define("syn", {{"car", {"motor"}}});
  auto sa = Build({&a0});
  auto sbb = Build({&b0});
  ASSERT_TRUE(sa && sbb);
  auto fa = PersistAndOpen(*sa, "a");
  ASSERT_TRUE(fa);
  // Rewrite a's thesaurus the way earlier software wrote one without
  // synonyms: a keyless transducer directly followed by its header.
  const std::uint64_t fst_offset = *fa->ThesaurusAddr("syn");
  const std::uint64_t header = fa->FieldsSections()[fa->FieldID("syn")].at(kSynonymSection);
  const std::string fst = EmptyFst();
  const std::string region = Uv(fst.size()) + fst + kMarker + kMarker + Uv(fst_offset);
  // The new region is written over the old one without changing the file size, so later offsets
  // stay valid. A header is at least 21 bytes, two ten-byte markers and an offset of one byte or
  // more, so this is the room surely available.
  ASSERT_LE(region.size(), header + 21 - fst_offset);
  // The header now follows the length prefix and the transducer directly, so it lies at a
  // different address.
  const std::uint64_t new_header = fst_offset + Uv(fst.size()).size() + fst.size();
  std::string bytes = ReadFile(dir_ / "a");
  bytes.replace(fst_offset, region.size(), region);
  // The field's section record is a two-byte section number and an eight-byte address, both
  // big-endian. It must be redirected to the new header, or the old address would still be read.
  const std::string old_rec = BE(kSynonymSection, 2) + BE(header, 8);
  const auto at = bytes.rfind(old_rec);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, old_rec.size(), BE(kSynonymSection, 2) + BE(new_header, 8));
  WriteFile(dir_ / "old", Reseal(bytes));
  auto old = Open(dir_ / "old");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_THAT(Lookup(**old, "syn", "car"), IsEmpty());
  EXPECT_THAT(Keys(**old, "syn"), IsEmpty());
  auto m = MergeAndOpen({old->get(), sbb.get()}, {nullptr, nullptr}, "m");
  ASSERT_TRUE(m);
  // Segment a adds no synonyms but still has its document, so b0 is document 1.
  EXPECT_THAT(Lookup(*m, "syn", "car"), ElementsAre(Pairs::value_type{"motor", 1}));
}

}  // namespace
}  // namespace drux::v16::synonym_test
