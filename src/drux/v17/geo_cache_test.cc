/*
 * Exercises the cache's eviction, sharing, closing and exclusion rules on small records written in
 * memory. A fake clock drives the timer, so a tick happens only when a test calls Advance, and its
 * eviction pass is finished when Advance returns. Record supplies the bytes, the GeoCacheTest
 * fixture opens them through its own cache, and the GeoExcludedIDs tests call that function
 * directly.
 */
#include "drux/v17/geo_cache.h"

#include <algorithm>
#include <barrier>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drux::v17 {
namespace {

// A record of `n` geo docs (document numbers 0, 0, 1, 1, ...), written at
// an 8-aligned address as a segment would hold it.
class Record {
 public:
  // Each array gets distinct, predictable values, such as cross cells from 1000 up, so a mixed-up
  // array would show. The bytes belong to this object, so it must outlive the reads made through
  // its handles.
  explicit Record(std::uint32_t n, bool empty_boxes = false) {
    GeoIndexContent c;
    for (std::uint32_t g = 0; g < n; ++g) {
      c.doc_nums.push_back(g / 2);
      c.scores_inner.push_back(g);
      c.scores_cross.push_back(2 * g);
      c.inner_cells.push_back(g);
      c.inner_ids.push_back(g);
      c.cross_cells.push_back(1000 + g);
      c.cross_ids.push_back(g);
      c.boxes.push_back(empty_boxes ? std::string_view() : std::string_view("box"));
      c.shapes.push_back("shape");
    }
    StringSink sink(&bytes_);
    CountHashWriter counter(&sink);
    FileWriter w(&counter);
    EXPECT_TRUE(WriteGeoIndexContent(w, c));
    // One above the highest document number for even n: with 6 geo docs the numbers are 0 to 2 and
    // the segment has 4 documents.
    segment_docs_ = n / 2 + 1;
  }
  std::string_view bytes() const { return bytes_; }
  std::uint64_t segment_docs() const { return segment_docs_; }

 private:
  std::string bytes_;
  std::uint64_t segment_docs_;
};

class GeoCacheTest : public ::testing::Test {
 protected:
  GeoCacheTest() : timer_(std::make_unique<GeoFakeClock>()), cache_(&timer_) {}
  // The cast holds because the constructor gives the timer a GeoFakeClock.
  GeoFakeClock& clock() { return static_cast<GeoFakeClock&>(timer_.clock()); }
  // Reports a failed load as a test failure and returns null, so callers that need the handle
  // assert on it.
  std::shared_ptr<segment::GeoShapeV2Data> Open(std::uint16_t field, const Record& rec,
                                                const segment::Bitmap* except = nullptr) {
    auto r = cache_.LoadOrCreate(field, rec.bytes(), except, reader_, rec.segment_docs());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : nullptr;
  }

  // Member order matters: members are destroyed in reverse, so the cache leaves the timer while
  // the timer still exists, and the reader its entries point to goes last.
  FileReader reader_ = *FileReader::New("", "");
  GeoEvictionTimer timer_;
  GeoIndexCache cache_;
};

TEST_F(GeoCacheTest, OpenedAndClosedOnceIsEvictedAtTheSecondTick) {
  Record rec(6);
  Open(3, rec)->Close();
  EXPECT_EQ(cache_.Entries(), 1u);
  EXPECT_TRUE(cache_.Watched());
  // The opening itself counts for the first tick, giving an average of 1; the second tick has no
  // openings and lowers it to the limit.
  clock().Advance();
  EXPECT_EQ(cache_.Entries(), 1u);
  clock().Advance();
  EXPECT_EQ(cache_.Entries(), 0u);
  // The empty cache left the timer; opening again decodes anew.
  EXPECT_FALSE(cache_.Watched());
  EXPECT_EQ(cache_.Decodes(), 1u);
  auto again = Open(3, rec);
  ASSERT_TRUE(again);
  EXPECT_EQ(cache_.Decodes(), 2u);
  EXPECT_TRUE(cache_.Watched());
}

TEST_F(GeoCacheTest, OpenHandleKeepsItsEntry) {
  Record rec(4);
  auto held = Open(1, rec);
  Open(2, rec)->Close();
  // Field 2 goes at the second tick. Field 1's average falls below the limit as well, so only its
  // open handle keeps it.
  for (int i = 0; i < 6; ++i) clock().Advance();
  EXPECT_EQ(cache_.Entries(), 1u);
  auto again = Open(1, rec);
  EXPECT_EQ(cache_.Decodes(), 2u);  // fields 1 and 2, field 1 only once
  // Equal addresses show that both handles read the same decoded entry rather than equal copies.
  EXPECT_EQ(again->InnerCells().data(), held->InnerCells().data());
  held->Close();
  again.reset();  // dropping a handle unclosed gives its reference back
  for (int i = 0; i < 6 && cache_.Entries() > 0; ++i) clock().Advance();
  EXPECT_EQ(cache_.Entries(), 0u);
}

TEST_F(GeoCacheTest, ConcurrentFirstOpensDecodeOnce) {
  Record rec(100);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<segment::GeoShapeV2Data>> got(kThreads);
  // Releases all threads together, to make them meet in the window between the shared lookup and
  // the exclusive one.
  std::barrier start(kThreads);
  {
    // The inner scope joins the threads before the results are read; each thread writes only its
    // own slot.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = Open(9, rec);
      });
    }
  }
  EXPECT_EQ(cache_.Decodes(), 1u);
  for (const auto& h : got) {
    ASSERT_TRUE(h);
    EXPECT_EQ(h->InnerCells().data(), got[0]->InnerCells().data());
    EXPECT_EQ(h->NumDocs(), 100u);
  }
}

TEST_F(GeoCacheTest, ClearEndsMonitoringAndLeavesHandlesWorking) {
  Record rec(4);
  auto held = Open(1, rec);
  clock().Advance();
  const std::uint64_t ticks = cache_.TicksSeen();
  EXPECT_GE(ticks, 1u);
  cache_.Clear();
  // Called directly rather than through Open, to tell a successful result holding no handle from
  // an error.
  auto after = cache_.LoadOrCreate(1, rec.bytes(), nullptr, reader_, rec.segment_docs());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, nullptr);
  // Advance still returns, since the timer thread runs on without caches; an unchanged tick count
  // shows this cache is no longer visited.
  clock().Advance();
  clock().Advance();
  EXPECT_EQ(cache_.TicksSeen(), ticks);
  EXPECT_FALSE(cache_.Watched());
  EXPECT_EQ(held->NumDocs(), 4u);
  EXPECT_EQ(*held->Shape(3), "shape");
  EXPECT_EQ(held->InnerCells()[2], 2u);
}

TEST_F(GeoCacheTest, ScoreMapsComeBackEmptyFromThePool) {
  Record rec(4);
  auto h = Open(1, rec);
  auto* m = h->GetScoreMap();
  ASSERT_NE(m, nullptr);
  (*m)[3] = 9;
  h->PutScoreMap(m);
  h->PutScoreMap(nullptr);
  auto* again = h->GetScoreMap();
  // The same pointer proves reuse, and its emptiness proves that the value stored above was
  // cleared.
  EXPECT_EQ(again, m);
  EXPECT_TRUE(again->empty());
  // Hands ownership back; the map would leak otherwise.
  h->PutScoreMap(again);
}

TEST_F(GeoCacheTest, EmptyBoxesAndFailedLoads) {
  Record empty(2, true);
  auto h = Open(1, empty);
  ASSERT_TRUE(h);
  auto box = h->BoundingBox(1);
  // Id 1 is in range but has an empty box, while id 2 equals the number of geo docs and fails the
  // range check first.
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().text(), "no bounding box for geo docID 1");
  EXPECT_EQ(h->BoundingBox(2).error().text(), "geo docID out of range");
  EXPECT_EQ(*h->Shape(0), "shape");

  // A failed load stores nothing.
  const std::string bad = std::string(empty.bytes().substr(0, empty.bytes().size() - 3));
  auto r = cache_.LoadOrCreate(2, bad, nullptr, reader_, empty.segment_docs());
  EXPECT_FALSE(r);
  EXPECT_EQ(cache_.Entries(), 1u);
  // The explicit length is needed because a string built from the literal alone would stop at the
  // zero byte and be empty.
  const std::string zero("\x00", 1);
  auto none = cache_.LoadOrCreate(2, zero, nullptr, reader_, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no geo docs found");
}

TEST_F(GeoCacheTest, ExcludedDocuments) {
  Record rec(6);  // documents 0, 0, 1, 1, 2, 2
  EXPECT_TRUE(Open(1, rec)->Excluded().isEmpty());
  segment::Bitmap disjoint;
  disjoint.add(7);
  disjoint.add(100);
  // The lowest excluded number, 7, lies past the record's last document, 2, so the ranges do not
  // overlap.
  EXPECT_TRUE(Open(1, rec, &disjoint)->Excluded().isEmpty());
  segment::Bitmap one;
  one.add(1);
  auto h = Open(1, rec, &one);
  // Document 1 holds the third and fourth geo docs, hence ids 2 and 3 rather than the document
  // number.
  EXPECT_EQ(h->Excluded().toString(), "{2,3}");
}

TEST(GeoExcludedIDsTest, EveryShapeOfAnExcludedDocument) {
  const std::vector<std::uint32_t> doc_nums = {4, 4, 4, 9};
  segment::Bitmap except;
  except.add(4);
  EXPECT_EQ(GeoExcludedIDs(&except, doc_nums).cardinality(), 3u);
  EXPECT_TRUE(GeoExcludedIDs(nullptr, doc_nums).isEmpty());
  EXPECT_TRUE(GeoExcludedIDs(&except, {}).isEmpty());
}

TEST(GeoExcludedIDsTest, EqualsBruteForceOnRandomInputs) {
  // A fixed seed repeats the same inputs on each run, so the round number printed on failure is
  // enough to find the case.
  std::mt19937 rng(99);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint32_t> doc_nums;
    std::uint32_t d = rng() % 5;
    for (unsigned n = rng() % 30; n > 0; --n) {
      // Steps of 0 to 2 keep the list sorted, as the function requires, while producing both
      // repeated numbers and gaps.
      d += rng() % 3;
      doc_nums.push_back(d);
    }
    segment::Bitmap except;
    // Numbers reach 69 while documents end at 62 at most, so some exclusions fall beyond the list.
    // Both inputs can also be empty.
    for (unsigned n = rng() % 10; n > 0; --n) except.add(rng() % 70);
    segment::Bitmap want;
    for (std::uint32_t g = 0; g < doc_nums.size(); ++g) {
      if (except.contains(doc_nums[g])) want.add(g);
    }
    EXPECT_EQ(GeoExcludedIDs(&except, doc_nums), want) << round;
  }
}

}  // namespace
}  // namespace drux::v17
