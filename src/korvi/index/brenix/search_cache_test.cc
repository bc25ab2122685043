// Values searches keep with a snapshot: shared by the readers of that
// snapshot only, bounded by one budget for the whole process, and dropped
// when a field changes in place or the snapshot is no longer read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/index/brenix/test_docs.h"
#include "korvi_index_api/batch.h"

namespace brenix {
namespace {

using nlohmann::json;
using testing::BodyDoc;

class SnapshotSearchCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_limit_ = SearchCacheLimit();
    SetSearchCacheLimit(kLimit);
    ResetSegmentPluginsForTesting();
    dru::RegisterSegmentPlugins();
    json options;
    options["path"] = "";
    auto b = Brenix::New("", options, &queue_);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    engine_ = std::move(*b);
    ASSERT_TRUE(engine_->Open().has_value());
    Add("a0", "apple");
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    SetSearchCacheLimit(saved_limit_);
  }
  void Add(const std::string& id, const std::string& body) {
    korvi::Batch batch;
    batch.Update(BodyDoc(id, body));
    ASSERT_TRUE(engine_->Batch(batch).has_value());
  }
  static korvi::IndexReaderSnapshotCache& CacheOf(korvi::IndexReader& r) {
    return dynamic_cast<korvi::IndexReaderSnapshotCache&>(r);
  }
  static std::shared_ptr<const void> Value(int v) { return std::make_shared<const int>(v); }
  static int Read(const std::shared_ptr<const void>& v) { return v ? *std::static_pointer_cast<const int>(v) : -1; }

  static constexpr std::size_t kLimit = std::size_t{64} << 20;
  korvi::AnalysisQueue queue_{2};
  std::unique_ptr<Brenix> engine_;
  std::size_t saved_limit_ = 0;
};

TEST_F(SnapshotSearchCacheTest, SharedBySnapshotAndGoneAfterChange) {
  auto first = engine_->Reader().value();
  auto second = engine_->Reader().value();
  CacheOf(*first).SnapshotCache("k", Value(1), 100);
  CacheOf(*first).SnapshotCache("k", Value(2), 100);  // the first value stays
  EXPECT_EQ(Read(CacheOf(*second).SnapshotCached("k")), 1);
  EXPECT_EQ(Read(CacheOf(*second).SnapshotCached("other")), -1);

  ASSERT_NO_FATAL_FAILURE(Add("a1", "pear"));
  auto later = engine_->Reader().value();
  EXPECT_EQ(Read(CacheOf(*later).SnapshotCached("k")), -1);
  EXPECT_EQ(Read(CacheOf(*first).SnapshotCached("k")), 1);  // the old snapshot still has it

  // A closed reader keeps and gives nothing.
  ASSERT_TRUE(first->Close().has_value());
  CacheOf(*first).SnapshotCache("closed", Value(3), 1);
  EXPECT_EQ(Read(CacheOf(*first).SnapshotCached("k")), -1);
  (void)second->Close();
  (void)later->Close();
}

TEST_F(SnapshotSearchCacheTest, BoundedLeastRecentlyUsedFirst) {
  auto reader = engine_->Reader().value();
  auto& cache = CacheOf(*reader);
  auto& snap = *dynamic_cast<SnapshotReader&>(*reader).Snapshot();
  const std::size_t quarter = kLimit / 4;
  // Too large for the store: refused.
  cache.SnapshotCache("huge", Value(0), 2 * quarter + 1);
  EXPECT_EQ(Read(cache.SnapshotCached("huge")), -1);
  // By bytes: four quarters fit, a fifth pushes out the oldest.
  for (int i = 0; i < 5; ++i) cache.SnapshotCache("q" + std::to_string(i), Value(i), quarter);
  EXPECT_EQ(Read(cache.SnapshotCached("q0")), -1);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(Read(cache.SnapshotCached("q" + std::to_string(i))), i);
  // Half the store fits, pushing out two.
  cache.SnapshotCache("half", Value(9), 2 * quarter);
  EXPECT_EQ(Read(cache.SnapshotCached("half")), 9);
  EXPECT_EQ(Read(cache.SnapshotCached("q2")), -1);
  EXPECT_EQ(Read(cache.SnapshotCached("q3")), 3);
  // By count.
  for (std::size_t i = 0; i < IndexSnapshot::kMaxSearchCacheEntries; ++i) {
    cache.SnapshotCache("n" + std::to_string(i), Value(static_cast<int>(i)), 1);
  }
  EXPECT_EQ(Read(cache.SnapshotCached("half")), -1);
  EXPECT_EQ(Read(cache.SnapshotCached("q4")), -1);
  EXPECT_EQ(Read(cache.SnapshotCached("n0")), 0);
  // A value read is kept over older unread ones: n0 was read last, so the
  // next two additions push out n1 and n2.
  cache.SnapshotCache("m0", Value(100), 1);
  cache.SnapshotCache("m1", Value(101), 1);
  EXPECT_EQ(Read(cache.SnapshotCached("n0")), 0);
  EXPECT_EQ(Read(cache.SnapshotCached("n1")), -1);
  EXPECT_EQ(Read(cache.SnapshotCached("n2")), -1);
  EXPECT_EQ(Read(cache.SnapshotCached("n3")), 3);
  // A field changed in place: nothing derived before is kept.
  snap.UpdateFieldsInfo(std::make_shared<UpdatedFields>());
  EXPECT_EQ(Read(cache.SnapshotCached("n0")), -1);
  (void)reader->Close();
}

TEST_F(SnapshotSearchCacheTest, OneBudgetForEverySnapshot) {
  const std::size_t before = SearchCacheBytes();
  const std::size_t quarter = kLimit / 4;
  auto old_reader = engine_->Reader().value();
  CacheOf(*old_reader).SnapshotCache("old", Value(1), 3 * quarter);  // above half the budget
  EXPECT_EQ(Read(CacheOf(*old_reader).SnapshotCached("old")), -1);
  CacheOf(*old_reader).SnapshotCache("old", Value(1), 2 * quarter);
  CacheOf(*old_reader).SnapshotCache("old2", Value(2), quarter);
  EXPECT_EQ(SearchCacheBytes(), before + 3 * quarter);

  // A newer snapshot gets what is left, and does not push out the older
  // one's values: only its own make room for it.
  ASSERT_NO_FATAL_FAILURE(Add("a1", "pear"));
  auto reader = engine_->Reader().value();
  CacheOf(*reader).SnapshotCache("new", Value(3), quarter);
  CacheOf(*reader).SnapshotCache("new2", Value(4), quarter);
  EXPECT_EQ(Read(CacheOf(*reader).SnapshotCached("new")), -1);
  EXPECT_EQ(Read(CacheOf(*reader).SnapshotCached("new2")), 4);
  EXPECT_EQ(Read(CacheOf(*old_reader).SnapshotCached("old")), 1);
  CacheOf(*reader).SnapshotCache("new3", Value(5), 2 * quarter);  // no room, nothing of its own to drop
  EXPECT_EQ(Read(CacheOf(*reader).SnapshotCached("new3")), -1);
  EXPECT_EQ(SearchCacheBytes(), before + 4 * quarter);

  // The older snapshot read no more: its values go and their bytes with them.
  ASSERT_TRUE(old_reader->Close().has_value());
  EXPECT_EQ(SearchCacheBytes(), before + quarter);
  CacheOf(*reader).SnapshotCache("new3", Value(5), 2 * quarter);
  EXPECT_EQ(Read(CacheOf(*reader).SnapshotCached("new3")), 5);

  // A lower limit holds new values back; zero keeps none.
  SetSearchCacheLimit(quarter);
  CacheOf(*reader).SnapshotCache("small", Value(6), 1);
  EXPECT_EQ(Read(CacheOf(*reader).SnapshotCached("small")), 6);  // room made by dropping its older values
  EXPECT_EQ(Read(CacheOf(*reader).SnapshotCached("new3")), -1);
  SetSearchCacheLimit(0);
  CacheOf(*reader).SnapshotCache("none", Value(7), 0);
  EXPECT_EQ(Read(CacheOf(*reader).SnapshotCached("none")), -1);
  (void)reader->Close();
  (void)engine_->Close();
  engine_.reset();
  EXPECT_EQ(SearchCacheBytes(), before);
}

}  // namespace
}  // namespace brenix
