/*
 * Checks index snapshots built by hand from test segments, along with the per-segment state they
 * share: deletions, field statistics, cached terms and updated-field flags. Most snapshots get a
 * null engine, and segments are appended with the global number of their first document, which
 * each test works out from the sizes before it. A ReleaseLog shared by the segments of a test
 * counts their releases, and the dictionary segments count how often they are opened, so the tests
 * can tell reuse from repeated work.
 */
#include "korvi/index/brenix/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <string>

#include "base/testing/temp_dir.h"
#include "korvi/index/brenix/test_segment.h"

namespace brenix {
namespace {

using testing::ReleaseLog;
using testing::TestFileSegment;
using testing::TestSegment;

// Names documents by position, so "m2" is local number 2 of its segment. With n = 0 the list is
// empty.
std::vector<std::string> Ids(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// An empty list gives an empty bitmap, not the null pointer that other tests pass for no
// deletions.
std::shared_ptr<const segment::Bitmap> Deleted(std::initializer_list<std::uint32_t> nums) {
  auto b = std::make_shared<segment::Bitmap>();
  for (auto n : nums) b->add(n);
  return b;
}

// Whose deletions are whose: a batch's bits join those it had, and a merge
// hands the entries of its inputs to its result, joining those that meet.
TEST(SnapshotTest, DeletionOriginsAddAndRename) {
  auto bits = [](std::initializer_list<std::uint32_t> v) {
    segment::Bitmap b;
    for (std::uint32_t d : v) b.add(d);
    return b;
  };
  // Copies the shared bitmaps into plain vectors, so that expectations compare contents rather
  // than pointers. A null map reads as an empty one.
  auto flat = [](const std::shared_ptr<const DeletionOrigins>& o) {
    std::map<std::uint64_t, std::vector<std::uint32_t>> out;
    if (!o) return out;
    for (const auto& [origin, b] : *o) {
      auto& v = out[origin];
      for (std::uint32_t d : *b) v.push_back(d);
    }
    return out;
  };
  auto o = AddDeletionOrigin(nullptr, 5, bits({1, 2}));
  o = AddDeletionOrigin(o, 6, bits({2, 3}));
  // Keeps the map as it stands before origin 5 is added a second time, to show below that adding
  // builds a new map.
  const auto before = o;
  o = AddDeletionOrigin(o, 5, bits({4}));
  EXPECT_EQ(flat(o), (std::map<std::uint64_t, std::vector<std::uint32_t>>{{5, {1, 2, 4}}, {6, {2, 3}}}));
  // The map added to is left as it was (snapshots share it).
  EXPECT_EQ(flat(before), (std::map<std::uint64_t, std::vector<std::uint32_t>>{{5, {1, 2}}, {6, {2, 3}}}));

  // Compares pointers: when no renamed origin occurs in the map, the same map comes back instead
  // of a copy.
  EXPECT_EQ(RenameDeletionOrigins(o, {{9, 10}}), o);
  EXPECT_EQ(RenameDeletionOrigins(nullptr, {{5, 10}}), nullptr);
  EXPECT_EQ(flat(RenameDeletionOrigins(o, {{5, 10}})),
            (std::map<std::uint64_t, std::vector<std::uint32_t>>{{6, {2, 3}}, {10, {1, 2, 4}}}));
  // Both origins move to 10, so {1, 2, 4} and {2, 3} are joined and the shared 2 appears once.
  EXPECT_EQ(flat(RenameDeletionOrigins(o, {{5, 10}, {6, 10}})),
            (std::map<std::uint64_t, std::vector<std::uint32_t>>{{10, {1, 2, 3, 4}}}));
}

// The segments hold 10, 15 and 8 documents, so they start at 0, 10 and 25. The cases take both
// sides of each boundary: 24 is local 24 - 10 = 14 of the second segment, and 25 is local 0 of the
// third.
TEST(SnapshotTest, GlobalNumbersMapToSegments) {
  auto log = std::make_shared<ReleaseLog>();
  IndexSnapshot s(nullptr, "test");
  s.AppendSegment(std::make_shared<SegmentSnapshot>(1, std::make_shared<TestSegment>(Ids("a", 10), log), nullptr, "t", nullptr), 0);
  s.AppendSegment(std::make_shared<SegmentSnapshot>(2, std::make_shared<TestSegment>(Ids("b", 15), log), nullptr, "t", nullptr), 10);
  s.AppendSegment(std::make_shared<SegmentSnapshot>(3, std::make_shared<TestSegment>(Ids("c", 8), log), nullptr, "t", nullptr), 25);
  struct Case {
    std::uint64_t global;
    std::size_t segment;
    std::uint64_t local;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{9, 0, 9}, Case{10, 1, 0}, Case{24, 1, 14}, Case{25, 2, 0}, Case{30, 2, 5}}) {
    auto [seg, local] = s.SegmentIndexAndLocalDocNumFromGlobal(c.global);
    EXPECT_EQ(seg, c.segment) << c.global;
    EXPECT_EQ(local, c.local) << c.global;
  }
  EXPECT_EQ(s.DocCount(), 33u);
  // Equal offsets (an empty segment in between): the last one wins.
  IndexSnapshot e(nullptr, "test");
  e.AppendSegment(std::make_shared<SegmentSnapshot>(1, std::make_shared<TestSegment>(std::vector<std::string>{}, log), nullptr, "t", nullptr), 0);
  e.AppendSegment(std::make_shared<SegmentSnapshot>(2, std::make_shared<TestSegment>(Ids("x", 3), log), nullptr, "t", nullptr), 0);
  // Both segments start at 0, and the first is empty. Picking it would give a local number in a
  // segment without documents.
  EXPECT_EQ(e.SegmentIndexAndLocalDocNumFromGlobal(1).first, 1u);
}

TEST(SnapshotTest, EmptySnapshot) {
  IndexSnapshot s(nullptr, "test");
  EXPECT_EQ(s.DocCount(), 0u);
  EXPECT_TRUE(s.DiskSegmentsPaths().empty());
  // With no documents the ratio must be a plain 0, not the result of dividing zero by zero.
  EXPECT_EQ(s.ReClaimableDocsRatio(), 0.0);
  EXPECT_TRUE(s.Internal().empty());
}

TEST(SnapshotTest, CountsAndSizes) {
  vesko::testing::TempDir dir;
  const std::string file = (dir / "00000000000a.dru").string();
  dir.Write("00000000000a.dru", std::string(1000, 'x'));
  auto log = std::make_shared<ReleaseLog>();

  // Ten documents with four deleted leave six live: 0, 2, 4, 6, 8 and 9. The segment has no file,
  // so both file sizes are 0.
  SegmentSnapshot mem(1, std::make_shared<TestSegment>(Ids("m", 10), log), Deleted({1, 3, 5, 7}), "t", nullptr);
  EXPECT_EQ(mem.FullSize(), 10);
  EXPECT_EQ(mem.Count(), 6u);
  EXPECT_EQ(mem.LiveSize(), 6);
  EXPECT_EQ(mem.CountRoot(), 6u);
  const segment::Bitmap live = mem.DocNumbersLive();
  EXPECT_EQ(live.cardinality(), 6u);
  for (std::uint32_t n : {0u, 2u, 4u, 6u, 8u, 9u}) EXPECT_TRUE(live.contains(n)) << n;
  EXPECT_EQ(mem.FileSize(), 0);
  EXPECT_EQ(mem.LiveFileSize(), 0);
  EXPECT_FALSE(mem.HasVector());

  // DocNumbers leaves deleted documents out.
  const std::vector<std::string> want = {"m1", "m2"};
  // Both names exist in the segment, but m1 is among the deleted numbers, so only 2 is found.
  auto found = mem.DocNumbers(want);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->cardinality(), 1u);
  EXPECT_TRUE(found->contains(2));

  std::vector<std::uint32_t> del;
  // Deletes 0, 4, 8 and so on up to 96, which is 25 of the 100 documents.
  for (std::uint32_t i = 0; i < 25; ++i) del.push_back(i * 4);
  auto del_bitmap = std::make_shared<segment::Bitmap>();
  for (auto d : del) del_bitmap->add(d);
  SegmentSnapshot disk(2, std::make_shared<TestFileSegment>(Ids("f", 100), log, file), del_bitmap, "t", nullptr);
  EXPECT_EQ(disk.FileSize(), 1000);
  // The live share of the file: 1000 bytes * 75 / 100 = 750.
  EXPECT_EQ(disk.LiveFileSize(), 750);

  SegmentSnapshot gone(3, std::make_shared<TestFileSegment>(Ids("g", 4), log, (dir / "missing.dru").string()), nullptr, "t", nullptr);
  // A file that cannot be found counts as size 0 instead of raising an error.
  EXPECT_EQ(gone.FileSize(), 0);

  auto stats = std::make_shared<FieldStats>();
  SegmentSnapshot with_stats(4, std::make_shared<TestSegment>(Ids("v", 1), log), nullptr, "t", stats);
  // Statistics without a vector count mean no vectors. The segment shares the statistics object,
  // so the count stored next shows up without rebuilding the segment.
  EXPECT_FALSE(with_stats.HasVector());
  stats->Store("num_vectors", "emb", 3);
  EXPECT_TRUE(with_stats.HasVector());

  IndexSnapshot s(nullptr, "test");
  s.AppendSegment(std::make_shared<SegmentSnapshot>(1, std::make_shared<TestSegment>(Ids("m", 10), log), Deleted({1, 3, 5, 7}), "t", nullptr), 0);
  s.AppendSegment(std::make_shared<SegmentSnapshot>(2, std::make_shared<TestFileSegment>(Ids("f", 100), log, file), del_bitmap, "t", nullptr), 10);
  EXPECT_EQ(s.DiskSegmentsPaths(), std::set<std::string>{file});
  // Only the file segment counts: 25 of 100 deleted.
  EXPECT_DOUBLE_EQ(s.ReClaimableDocsRatio(), 0.25);
  // Live documents only: 6 from the first segment and 75 from the second.
  EXPECT_EQ(s.DocCount(), 81u);
  // Called before Size is read; the expected value has to exceed 1300.
  s.ComputeSize();
  EXPECT_GT(s.Size(), (100u + 100u * 10u) + (100u + 10u * 10u));
}

TEST(SnapshotTest, LastReferenceReleasesEverySegmentOnce) {
  auto log = std::make_shared<ReleaseLog>();
  auto shared = std::make_shared<EngineShared>();
  auto a = std::make_shared<TestSegment>(Ids("a", 2), log);
  auto b = std::make_shared<TestSegment>(Ids("b", 2), log);
  auto s = std::make_shared<IndexSnapshot>(shared, "test");
  s->SetEpoch(7);
  s->AppendSegment(std::make_shared<SegmentSnapshot>(1, a, nullptr, "t", nullptr), 0);
  s->AppendSegment(std::make_shared<SegmentSnapshot>(2, b, nullptr, "t", nullptr), 2);

  // A new snapshot already holds one reference. Three more and three releases lead back to that
  // one, so nothing may have been released yet.
  for (int i = 0; i < 3; ++i) s->AddRef();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->DecRef().has_value());
  EXPECT_EQ(log->Total(), 0);
  EXPECT_TRUE(shared->TakeReleased().empty());

  ASSERT_TRUE(s->DecRef().has_value());
  EXPECT_EQ(log->Count(a.get()), 1);
  EXPECT_EQ(log->Count(b.get()), 1);
  // The last release also reports the snapshot's epoch to the shared engine state, exactly once.
  EXPECT_EQ(shared->TakeReleased(), std::vector<std::uint64_t>{7});
  // A further release is refused rather than releasing the segments again.
  EXPECT_FALSE(s->DecRef().has_value());
  EXPECT_EQ(log->Total(), 2);
}

TEST(SnapshotTest, ReleaseKeepsGoingAfterASegmentFails) {
  auto log = std::make_shared<ReleaseLog>();
  auto bad = std::make_shared<TestSegment>(Ids("a", 1), log);
  bad->AddRef();
  (void)bad->DecRef();
  (void)bad->DecRef();  // already at zero: its next DecRef fails
  // Appended after the failing segment, so its release shows that the loop went on past the error,
  // which DecRef still returns.
  auto good = std::make_shared<TestSegment>(Ids("b", 1), log);
  IndexSnapshot s(nullptr, "test");
  s.AppendSegment(std::make_shared<SegmentSnapshot>(1, bad, nullptr, "t", nullptr), 0);
  s.AppendSegment(std::make_shared<SegmentSnapshot>(2, good, nullptr, "t", nullptr), 1);
  auto r = s.DecRef();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "segment released too often");
  EXPECT_EQ(log->Count(good.get()), 1);
}

TEST(FieldStatsTest, StoreAggregateFetch) {
  FieldStats a;
  a.Store("num_vectors", "emb", 2);
  a.Store("num_vectors", "other", 1);
  FieldStats b;
  b.Store("num_vectors", "emb", 3);
  b.Store("dims", "emb", 8);
  // Adds b into a: emb becomes 2 + 3 = 5, other keeps its 1, and dims, unknown to a, is taken over
  // with 8.
  a.Aggregate(b);
  auto got = a.Fetch();
  EXPECT_EQ(got["num_vectors"]["emb"], 5u);
  EXPECT_EQ(got["num_vectors"]["other"], 1u);
  EXPECT_EQ(got["dims"]["emb"], 8u);
}

}  // namespace
}  // namespace brenix

namespace brenix {
namespace {

// Collects the field and term pairs in the order the cache reports them, so the tests can check
// order as well as content.
std::vector<std::pair<std::string, std::string>> Visit(CachedDocs& cache, std::uint64_t local,
                                                       const std::vector<std::string>& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  cache.VisitDoc(local, fields, [&](std::string_view f, std::string_view t) { out.emplace_back(f, t); });
  return out;
}

TEST(TermCacheTest, UninvertsFieldsOncePerSegment) {
  // Document 0 has the terms a and b, document 1 has none in tag, and document 2 has a and a term
  // containing the byte 0xFF. The field other is never prepared, so its term z stays invisible
  // even though document 1 has it.
  testing::TestPostings postings;
  postings["tag"]["b"] = {0};
  postings["tag"]["a"] = {0, 2};
  postings["tag"][std::string("x\xFFy")] = {2};
  postings["other"]["z"] = {1};
  auto seg = std::make_shared<testing::TestDictSegment>(std::vector<std::string>{"d0", "d1", "d2"}, postings);
  SegmentSnapshot ss(1, seg, nullptr, "t", nullptr);
  CachedDocs& cache = *ss.Cache();

  const std::vector<std::string> tag = {"tag"};
  EXPECT_FALSE(cache.HasFields(tag));
  ASSERT_TRUE(cache.PrepareFields(tag, *seg).has_value());
  EXPECT_TRUE(cache.HasFields(tag));
  EXPECT_EQ(Visit(cache, 0, tag), (std::vector<std::pair<std::string, std::string>>{{"tag", "a"}, {"tag", "b"}}));
  EXPECT_TRUE(Visit(cache, 1, tag).empty());  // no terms in the field
  // A term holding the separator byte comes back in pieces.
  EXPECT_EQ(Visit(cache, 2, tag),
            (std::vector<std::pair<std::string, std::string>>{{"tag", "a"}, {"tag", "x"}, {"tag", "y"}}));
  // Fields without an entry are skipped.
  EXPECT_EQ(Visit(cache, 1, {"other"}).size(), 0u);
  EXPECT_GT(cache.Size(), 0u);
  // The cache counts towards the segment snapshot's size, so that size grows as fields are
  // prepared.
  EXPECT_EQ(ss.Size(), seg->Size() + cache.Size());

  // Preparing again reuses the entry; a later snapshot of the segment (here:
  // after a deletion) shares the cache.
  ASSERT_TRUE(cache.PrepareFields(tag, *seg).has_value());
  // Still one after two preparations: the second found the entry and did not open the dictionary
  // again.
  EXPECT_EQ(seg->dictionaries_opened.load(), 1);
  SegmentSnapshot next(1, seg, Deleted({0}), "t", nullptr, ss.Cache());
  EXPECT_EQ(next.Cache().get(), ss.Cache().get());
  // Document 0 is deleted in this snapshot, yet its two terms are still there: the cache belongs
  // to the segment and does not filter by deletions.
  EXPECT_EQ(Visit(*next.Cache(), 0, tag).size(), 2u);
}

TEST(TermCacheTest, FailedFieldKeepsItsError) {
  testing::TestPostings postings;
  postings["good"]["a"] = {0};
  postings["bad"]["a"] = {0};
  postings["bad"]["b"] = {1};
  // The field bad fails partway through its terms, after a has been gathered and before the walk
  // is complete.
  auto seg = std::make_shared<testing::TestDictSegment>(std::vector<std::string>{"d0", "d1"}, postings,
                                                        std::map<std::string, int>{{"bad", 1}});
  CachedDocs cache;
  const std::vector<std::string> both = {"good", "bad"};
  auto r = cache.PrepareFields(both, *seg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "dictionary damaged");
  EXPECT_TRUE(cache.HasFields(both));
  // Later preparations report the stored failure at once.
  const std::vector<std::string> bad = {"bad"};
  EXPECT_FALSE(cache.PrepareFields(bad, *seg).has_value());
  // One opening for good and one for bad; the repeated request for bad added none.
  EXPECT_EQ(seg->dictionaries_opened.load(), 2);
  // The terms gathered before the failure are still visited.
  EXPECT_EQ(Visit(cache, 0, bad).size(), 1u);
}

// Term number t belongs to document t % 7, so document 3 has t3, t10, t17 and so on. Six threads
// ask for the field at the same time; whichever does the walk, each of them must find the terms
// once its own PrepareFields has returned.
TEST(TermCacheTest, ConcurrentPreparationsShareOneWalk) {
  testing::TestPostings postings;
  for (int t = 0; t < 200; ++t) postings["f"]["t" + std::to_string(t)] = {static_cast<std::uint32_t>(t % 7)};
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back("d" + std::to_string(i));
  auto seg = std::make_shared<testing::TestDictSegment>(ids, postings);
  CachedDocs cache;
  const std::vector<std::string> f = {"f"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(cache.PrepareFields(f, *seg).has_value());
      std::size_t n = 0;
      cache.VisitDoc(3, f, [&](std::string_view, std::string_view) { ++n; });
      EXPECT_GT(n, 0u);
    });
  }
  // Every thread must have ended before the count is read, or a late second walk could go
  // unnoticed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(seg->dictionaries_opened.load(), 1);
}

TEST(UpdatedFieldsTest, FlagsAccumulateAndMapsAreShared) {
  auto log = std::make_shared<ReleaseLog>();
  IndexSnapshot s(nullptr, "test");
  s.AppendSegment(std::make_shared<SegmentSnapshot>(1, std::make_shared<TestSegment>(Ids("a", 1), log), nullptr, "t", nullptr), 0);
  s.AppendSegment(std::make_shared<SegmentSnapshot>(2, std::make_shared<TestSegment>(Ids("b", 1), log), nullptr, "t", nullptr), 1);

  auto first = std::make_shared<UpdatedFields>();
  (*first)["title"] = std::make_shared<korvi::UpdateFieldInfo>(korvi::UpdateFieldInfo{.Store = true});
  s.UpdateFieldsInfo(first);
  EXPECT_EQ(s.GetUpdatedFields().get(), first.get());  // taken over, not copied
  // The snapshot and all its segments point to one map object, not to equal copies.
  for (const auto& ss : s.Segments()) EXPECT_EQ(ss->GetUpdatedFields().get(), first.get());

  auto second = std::make_shared<UpdatedFields>();
  (*second)["title"] = std::make_shared<korvi::UpdateFieldInfo>(korvi::UpdateFieldInfo{.DocValues = true});
  (*second)["body"] = std::make_shared<korvi::UpdateFieldInfo>(korvi::UpdateFieldInfo{.Deleted = true});
  // Merges by field name: title, known before, gains DocValues beside its Store, and body is added
  // as new with Deleted set.
  s.MergeUpdateFieldsInfo(second);
  const auto& m = *s.GetUpdatedFields();
  EXPECT_TRUE(m.at("title")->Store);
  EXPECT_TRUE(m.at("title")->DocValues);  // a flag once set stays set
  EXPECT_FALSE(m.at("title")->Deleted);
  EXPECT_TRUE(m.at("body")->Deleted);
  // Read through a segment, to show that the merge reached the segments too and not just the
  // snapshot.
  EXPECT_EQ(s.Segments()[0]->GetUpdatedFields()->size(), 2u);  // the same map object
}

}  // namespace
}  // namespace brenix
