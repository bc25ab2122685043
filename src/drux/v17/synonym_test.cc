/*
 * Builds segments from small synonym documents and checks what their thesauri return in memory,
 * after a trip through a file and after merges. BuildSyn, ToFile and MergeInto produce segments
 * and return null on failure, having recorded it. Synonyms and Keys read through the search
 * interface and so see texts and document numbers, while Ids looks at the raw bitmap to see how
 * synonyms were numbered. Other tests feed hand-made or damaged bytes to the list, the cache and
 * an opened file, look a thesaurus up from several threads, and cancel a merge.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/testing/temp_dir.h"
#include "drux/v17/merge.h"
#include "drux/v17/segment.h"
#include "drux/v17/synonym_test_docs.h"
#include "drux/v17/thesaurus.h"
#include "tormel/builder.h"
#include "tormel/writer.h"

namespace drux::v17 {
namespace {

using testing::SynTestDoc;
using Found = std::vector<std::pair<std::string, std::uint32_t>>;

// The documents stay the caller's; only pointers to them are passed on. Failures are recorded with
// EXPECT because ASSERT needs a function returning void, so callers test the pointer.
std::unique_ptr<SegmentBase> BuildSyn(const std::vector<SynTestDoc*>& docs) {
  std::vector<korvi::Document*> in(docs.begin(), docs.end());
  auto r = New(in);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(r->first) : nullptr;
}

// Persists and opens `sb`, so that reads go through a file like an index's.
std::unique_ptr<Segment> ToFile(SegmentBase& sb, const std::filesystem::path& path) {
  auto st = sb.Persist(path.string());
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  auto opened = Open(path.string());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  return opened ? std::move(*opened) : nullptr;
}

// Returns (synonym, document) pairs in the order the iterator gives them, repeats included, so
// tests can compare order as well as content. Documents in `except` are left out.
Found Synonyms(segment::ThesaurusSegment& seg, std::string_view name, std::string_view term,
               const segment::Bitmap* except = nullptr) {
  Found out;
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
    // A null synonym marks the end. An error ends the loop as well, after the line above has
    // recorded it.
    if (!s || *s == nullptr) break;
    out.emplace_back(std::string((*s)->Term()), (*s)->Number());
  }
  return out;
}

// With no automaton and no bounds given, the iterator walks every key of the thesaurus.
std::vector<std::string> Keys(segment::ThesaurusSegment& seg, std::string_view name) {
  std::vector<std::string> out;
  auto t = seg.Thesaurus(name);
  EXPECT_TRUE(t);
  if (!t) return out;
  auto it = (*t)->AutomatonIterator(nullptr, nullptr, nullptr);
  for (;;) {
    auto e = it->Next();
    EXPECT_TRUE(e);
    if (!e || *e == nullptr) break;
    out.push_back((*e)->Term);
  }
  return out;
}

// The synonym ids of a term's bitmap in a thesaurus.
std::set<std::uint32_t> Ids(SegmentBase& seg, std::string_view name, std::string_view term) {
  std::set<std::uint32_t> ids;
  auto t = seg.Thesaurus(name);
  auto list = (*t)->SynonymsList(term, nullptr, nullptr);
  // The interface hides the bitmap, so the concrete list is needed. This helper expects a
  // thesaurus that loads, and reports no errors of its own.
  auto* l = dynamic_cast<SynonymsList*>(list->get());
  for (common::Bitmap64::Iterator it(&l->synonyms()); it.HasNext();) ids.insert(static_cast<std::uint32_t>(it.Next() >> 32));
  return ids;
}

TEST(SynonymSectionTest, RoundTripThroughAFile) {
  // "car" is defined by two documents, "bike" has no synonym, and "auto" occurs in both thesauri;
  // the checks below rest on these three overlaps.
  SynTestDoc d0("d0"), d1("d1"), d2("d2");
  d0.Define("syn", {{"car", {"auto", "automobile"}}});
  d1.Define("syn", {{"car", {"auto"}}, {"bike", {}}});
  d2.Define("other", {{"vehicle", {"car", "auto"}}});
  auto mem = BuildSyn({&d0, &d1, &d2});
  ASSERT_NE(mem, nullptr);
  vesko::testing::TempDir dir;
  auto seg = ToFile(*mem, dir.path() / "a.dru");
  ASSERT_NE(seg, nullptr);

  // The same expectations hold for the segment in memory and for the one read from the file.
  for (SegmentBase* s : {static_cast<SegmentBase*>(mem.get()), static_cast<SegmentBase*>(seg.get())}) {
    // A synonym defined by two documents comes back once for each.
    EXPECT_EQ(Synonyms(*s, "syn", "car"), (Found{{"auto", 0}, {"auto", 1}, {"automobile", 0}}));
    segment::Bitmap except;
    except.add(0);
    // Only document 0 defines "automobile", so excluding it removes that synonym entirely, while
    // "auto" remains through document 1.
    EXPECT_EQ(Synonyms(*s, "syn", "car", &except), (Found{{"auto", 1}}));
    // A term with no synonym gets no key.
    EXPECT_EQ(Keys(*s, "syn"), (std::vector<std::string>{"car"}));
    EXPECT_EQ(Keys(*s, "other"), (std::vector<std::string>{"vehicle"}));
    EXPECT_TRUE(Synonyms(*s, "syn", "bike").empty());
    EXPECT_TRUE(Synonyms(*s, "syn", "nothing").empty());
    auto t = s->Thesaurus("syn");
    ASSERT_TRUE(t);
    EXPECT_TRUE(*(*t)->Contains("car"));
    EXPECT_FALSE(*(*t)->Contains("bike"));
    // The thesauri of one batch share no synonym id.
    std::set<std::uint32_t> a = Ids(*s, "syn", "car");
    std::set<std::uint32_t> b = Ids(*s, "other", "vehicle");
    // "syn" numbers auto 0 and automobile 1, then "other" goes on with car 2 and auto 3. "auto"
    // therefore has two ids, one per thesaurus.
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 2u);
    for (std::uint32_t id : a) EXPECT_FALSE(b.contains(id));
  }

  // Fields without thesaurus: an empty one, no error.
  EXPECT_TRUE(Synonyms(*seg, "_id", "d0").empty());
  EXPECT_TRUE(Keys(*seg, "missing").empty());
  auto none = seg->Thesaurus("missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*(*none)->Contains("car"));
  // Asking for the address is stricter than asking for the thesaurus: a field without one is an
  // error here, not an empty result.
  EXPECT_TRUE(seg->ThesaurusAddr("syn"));
  EXPECT_EQ(seg->ThesaurusAddr("_id").error().text(), "no such thesaurus '_id'");
}

// A list and an iterator handed back for reuse still carry the state of "car"; a lookup that finds
// nothing must clear it rather than return "auto" again.
TEST(SynonymSectionTest, ReusedListAndIteratorForAnAbsentTermYieldNothing) {
  SynTestDoc d0("d0");
  d0.Define("syn", {{"car", {"auto"}}});
  auto mem = BuildSyn({&d0});
  auto t = mem->Thesaurus("syn");
  ASSERT_TRUE(t);
  auto list = (*t)->SynonymsList("car", nullptr, nullptr);
  ASSERT_TRUE(list);
  auto it = (*list)->Iterator(nullptr);
  // Taken before the list is moved from, to show below that the same object comes back.
  segment::SynonymsList* first = list->get();
  auto again = (*t)->SynonymsList("absent", nullptr, std::move(*list));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first);
  it = (*again)->Iterator(std::move(it));
  auto n = it->Next();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, nullptr);
}

TEST(SynonymSectionTest, TermsWithoutSynonymsWriteNoThesaurus) {
  SynTestDoc d0("d0");
  d0.Define("syn", {{"car", {}}});
  auto mem = BuildSyn({&d0});
  ASSERT_NE(mem, nullptr);
  // FieldID counts from 1 and FieldSections from 0, hence the subtraction. Index 2 is the synonym
  // section. The empty bitmap of "car" gave no key, so no record was written and the address stays
  // 0.
  EXPECT_EQ(mem->FieldSections(mem->FieldID("syn") - 1)[2], 0u);
  EXPECT_TRUE(Keys(*mem, "syn").empty());
  EXPECT_EQ(mem->ThesaurusAddr("syn").error().text(), "no such thesaurus 'syn'");
}

// Drives a SynonymsList directly, with id-to-text maps chosen by the test in place of the one the
// thesaurus loads.
TEST(SynonymSectionTest, ListErrors) {
  SynTestDoc d0("d0");
  d0.Define("syn", {{"car", {"auto"}}});
  auto mem = BuildSyn({&d0});
  auto t = mem->Thesaurus("syn");
  ASSERT_TRUE(t);
  auto* thes = static_cast<Thesaurus*>(t->get());
  // The value stored for a term is the offset of its bitmap in the segment, which is what Read
  // takes.
  auto offset = thes->fst()->Get("car");
  ASSERT_TRUE(offset && offset->has_value());

  SynonymsList list;
  list.Init(mem.get(), nullptr, nullptr);
  // Reading the bitmap needs no map. The missing map shows only when Next has to turn an id into a
  // text.
  ASSERT_TRUE(list.Read(**offset));
  auto it = list.Iterator(nullptr);
  EXPECT_EQ(it->Next().error().text(), "synIDTermMap is nil");

  // "auto" is the only synonym and has id 0, so that is the id the empty map fails to find.
  SynonymTermMap empty;
  list.Init(mem.get(), nullptr, &empty);
  ASSERT_TRUE(list.Read(**offset));
  // The iterator that has just failed is handed in again and must report the new error, not the
  // old one.
  it = list.Iterator(std::move(it));
  EXPECT_EQ(it->Next().error().text(), "synonymID 0 not found in map");

  // A length that runs past the data.
  list.Init(mem.get(), nullptr, &empty);
  // The last byte of the segment leaves no room for a bitmap after the length.
  auto bad = list.Read(mem->Mem().size() - 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("error loading roaring bitmap: ", 0), 0u) << bad.error().text();
}

// Bytes of a thesaurus as the section lays them out, for the cache.
std::string ThesaurusBytes(std::uint64_t count, std::string_view map, bool with_fst = true) {
  std::string fst;
  tormel::StringOutput out(&fst);
  auto b = tormel::Builder::New(&out, tormel::BuilderOpts{1, 0, 1});
  EXPECT_TRUE(b);
  // The value 7 takes the place of a bitmap offset; these bytes contain no bitmap.
  EXPECT_TRUE((*b)->Insert("car", 7));
  EXPECT_TRUE((*b)->Close());
  std::string bytes;
  // Without a transducer the length 0 is still written, so the fields after it keep their order.
  vesko::AppendUvarint(bytes, with_fst ? fst.size() : 0);
  if (with_fst) bytes += fst;
  vesko::AppendUvarint(bytes, count);
  vesko::AppendUvarint(bytes, map.size());
  bytes += map;
  return bytes;
}

TEST(SynonymSectionTest, CacheRefusesDamagedThesauri) {
  // One valid entry: id 3, length 4, "auto". It takes 6 bytes, the number that appears in the
  // messages expected below.
  std::string entry;
  vesko::AppendUvarint(entry, 3);
  vesko::AppendUvarint(entry, 4);
  entry += "auto";
  // An entry that claims a text of length 0, with two more bytes behind it.
  std::string zero_len;
  vesko::AppendUvarint(zero_len, 3);
  vesko::AppendUvarint(zero_len, 0);
  zero_len += "xx";
  std::string good = ThesaurusBytes(1, entry);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: loads
    std::size_t entries = 0;
  };
  // The cut cases shorten the good bytes and leave their length prefixes alone: without its last 2
  // bytes the map still claims 6 but has 4, and the first 5 bytes end inside the transducer. For
  // the latter only the failure is checked, not the message.
  const Case cases[] = {
      {"well formed", good, "", 1},
      {"empty map reads as an empty thesaurus", ThesaurusBytes(0, ""), "", 0},
      {"no transducer", ThesaurusBytes(1, entry, false), "tormel length is 0"},
      {"no entry but bytes", ThesaurusBytes(0, "abc"), "no synonyms found"},
      {"entries but no bytes", ThesaurusBytes(1, ""), "synonym term map length is 0"},
      {"empty text", ThesaurusBytes(1, zero_len), "term length is 0"},
      {"count beyond the block", ThesaurusBytes(100, entry), "100 synonym term entries cannot fit in 6 bytes"},
      {"cut in the map", good.substr(0, good.size() - 2), "synonym term map of 6 bytes runs past the segment data"},
      {"cut in the transducer", good.substr(0, 5), ""},
  };
  for (const Case& c : cases) {
    // A new cache for each case, so the decode counts below start from 0.
    SynonymIndexCache cache;
    FileReader reader;
    auto r = cache.LoadOrCreate(1, c.bytes, reader);
    // The cut transducer is picked out by name, because its empty error would otherwise mean that
    // it should load.
    if (c.error.empty() && std::string_view(c.name) != "cut in the transducer") {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->first->syn_term_map.size(), c.entries) << c.name;
      // The second value is the number of bytes read, here the whole thesaurus.
      EXPECT_EQ(r->second, c.bytes.size()) << c.name;
      // Cached: nothing read the second time.
      auto again = cache.LoadOrCreate(1, c.bytes, reader);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->first, r->first);
      EXPECT_EQ(again->second, 0u);
    } else {
      ASSERT_FALSE(r) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().text(), c.error) << c.name;
      }
      // A failed attempt counts as a decode too.
      EXPECT_EQ(cache.DecodesForTesting(), 1u);
      // Nothing was kept: the next call decodes again.
      EXPECT_FALSE(cache.LoadOrCreate(1, c.bytes, reader));
      EXPECT_EQ(cache.DecodesForTesting(), 2u);
    }
  }
}

TEST(SynonymSectionTest, DamagedThesaurusIsReportedByName) {
  SynTestDoc d0("d0");
  d0.Define("syn", {{"car", {"auto"}}});
  auto mem = BuildSyn({&d0});
  vesko::testing::TempDir dir;
  const auto path = dir.path() / "a.dru";
  ASSERT_TRUE(mem->Persist(path.string()));
  // The address found in memory is used as a position in the file, since Persist keeps the
  // segment's offsets.
  auto start = mem->ThesaurusAddr("syn");
  ASSERT_TRUE(start);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The thesaurus starts with the length of its transducer, so a zero in its first byte makes
    // that length 0. Leaving the block closes the stream, which gets the byte into the file before
    // Open reads it.
    f.seekp(static_cast<std::streamoff>(*start));
    f.put('\0');
  }
  auto seg = Open(path.string());
  // Opening still succeeds; the damage comes to light only when the thesaurus is loaded.
  ASSERT_TRUE(seg);
  auto t = (*seg)->Thesaurus("syn");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "thesaurus name syn err: tormel length is 0");
}

// The segment is freshly opened and nothing has looked up "syn" yet, so the threads compete for
// the first decode.
TEST(SynonymSectionTest, ConcurrentFirstLookupsDecodeOnce) {
  SynTestDoc d0("d0");
  d0.Define("syn", {{"car", {"auto"}}});
  auto mem = BuildSyn({&d0});
  vesko::testing::TempDir dir;
  auto seg = ToFile(*mem, dir.path() / "a.dru");
  ASSERT_NE(seg, nullptr);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto t = seg->Thesaurus("syn");
        // Threads only count successes. A failed lookup shows up afterwards as a total below 8 *
        // 20 = 160.
        if (t && *(*t)->Contains("car")) found.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), 160);
  EXPECT_EQ(seg->ThesaurusDecodesForTesting(), 1u);
}

// ---- Merging ----

struct Merged {
  vesko::testing::TempDir dir;
  std::unique_ptr<Segment> seg;
};

// `drops` runs parallel to `in`: one bitmap of deleted documents per segment, or null when none
// are deleted.
std::unique_ptr<Segment> MergeInto(const std::filesystem::path& path, std::vector<SegmentBase*> in,
                                   std::vector<const segment::Bitmap*> drops) {
  vesko::CancelSource never;
  std::vector<segment::Segment*> segs(in.begin(), in.end());
  auto r = Merge(segs, drops, path.string(), never.token(), nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) return nullptr;
  auto opened = Open(path.string());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  return opened ? std::move(*opened) : nullptr;
}

TEST(SynonymMergeTest, OneIdPerTextOneBitmapPerKeyAndFirstAppearanceOrder) {
  SynTestDoc a0("a0"), a1("a1"), b0("b0"), b1("b1");
  a0.Define("syn", {{"car", {"motor"}}});
  a1.Define("syn", {{"car", {"automobile"}}, {"van", {"auto"}}});
  b0.Define("syn", {{"car", {"auto", "motor"}}});
  b1.Define("syn", {{"bus", {"coach"}}});
  // The inputs number their texts differently: a has motor 0, automobile 1, auto 2, and b has auto
  // 0, motor 1, coach 2. The merge must match them by text, not by id.
  auto sa = BuildSyn({&a0, &a1});
  auto sb = BuildSyn({&b0, &b1});
  vesko::testing::TempDir dir;
  auto m = MergeInto(dir.path() / "m.dru", {sa.get(), sb.get()}, {nullptr, nullptr});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Keys(*m, "syn"), (std::vector<std::string>{"bus", "car", "van"}));
  // Ids follow first appearance: key order (bus: coach 0), then segment
  // order (car in a: motor 1, automobile 2; car in b: auto 3, motor keeps
  // 1), and b0 became document 2.
  EXPECT_EQ(Ids(*m, "syn", "bus"), (std::set<std::uint32_t>{0}));
  // b1 was document 1 of its segment and follows the two documents of a, so it becomes 3.
  EXPECT_EQ(Synonyms(*m, "syn", "bus"), (Found{{"coach", 3}}));
  // Listed by merged id, then by document: motor (1) in 0 and 2, automobile (2) in 1, auto (3) in
  // 2.
  EXPECT_EQ(Synonyms(*m, "syn", "car"), (Found{{"motor", 0}, {"motor", 2}, {"automobile", 1}, {"auto", 2}}));
  EXPECT_EQ(Ids(*m, "syn", "car"), (std::set<std::uint32_t>{1, 2, 3}));
  // "auto" of van, a later key, keeps the id car gave it.
  EXPECT_EQ(Ids(*m, "syn", "van"), (std::set<std::uint32_t>{3}));
}

TEST(SynonymMergeTest, DeletedDefinersDisappearAndEmptyThesauriPassOver) {
  SynTestDoc a0("a0"), a1("a1"), b0("b0");
  a0.Define("syn", {{"car", {"auto"}}});
  a1.Define("syn", {{"bus", {"coach"}}});
  b0.Define("syn", {{"car", {"motor"}}});
  auto sa = BuildSyn({&a0, &a1});
  auto sb = BuildSyn({&b0});
  segment::Bitmap drop_a1;
  // Document 1 of the first segment is a1, the only definer of "bus", so that key must vanish from
  // the merged thesaurus.
  drop_a1.add(1);
  vesko::testing::TempDir dir;
  auto m = MergeInto(dir.path() / "m.dru", {sa.get(), sb.get()}, {&drop_a1, nullptr});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Keys(*m, "syn"), (std::vector<std::string>{"car"}));
  // The dropped a1 leaves no gap in the numbers: a0 stays 0 and b0 becomes 1.
  EXPECT_EQ(Synonyms(*m, "syn", "car"), (Found{{"auto", 0}, {"motor", 1}}));

  // Every definer deleted: the merged field gets no thesaurus, and later
  // merges of that segment succeed.
  segment::Bitmap all;
  all.add(0);
  all.add(1);
  SynTestDoc c0("c0");
  // A segment with no synonym field at all, which keeps one live document in the merge.
  auto sc = BuildSyn({&c0});
  auto gone = MergeInto(dir.path() / "gone.dru", {sa.get(), sc.get()}, {&all, nullptr});
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(Keys(*gone, "syn").empty());
  EXPECT_TRUE(Synonyms(*gone, "syn", "car").empty());
  auto later = MergeInto(dir.path() / "later.dru", {gone.get(), sb.get()}, {nullptr, nullptr});
  ASSERT_NE(later, nullptr);
  // c0 is document 0 of the later merge, so b0 follows as 1.
  EXPECT_EQ(Synonyms(*later, "syn", "car"), (Found{{"motor", 1}}));
}

TEST(SynonymMergeTest, ClosedIndexStopsTheMergeAndLeavesNoFile) {
  SynTestDoc a0("a0");
  a0.Define("syn", {{"car", {"auto"}}});
  auto sa = BuildSyn({&a0});
  vesko::CancelSource closing;
  // Cancelled before the merge begins, so the outcome does not depend on timing.
  closing.Cancel();
  vesko::testing::TempDir dir;
  const auto path = dir.path() / "m.dru";
  std::vector<segment::Segment*> segs = {sa.get()};
  std::vector<const segment::Bitmap*> drops = {nullptr};
  auto r = Merge(segs, drops, path.string(), closing.token(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(segment::ErrIndexClosed));
  EXPECT_EQ(r.error().text(), "index closed");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace drux::v17
