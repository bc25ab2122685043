/*
 * Runs the engine over segments that the registered plugins really build, and checks what its
 * snapshots and readers report. The fixture resets and refills the plugin registry, then opens an
 * engine with an empty path. Persisting and merging are done by the tests themselves: they take
 * the segments from a snapshot, write files to a temporary directory, and hand the results back
 * through IntroducePersist and IntroduceMerge. Deletions stay with the segment snapshots
 * throughout, so they have to survive both exchanges. The last test repeats the build, persist and
 * open path with an engine forced to version 14 and then 15.
 */
#include "korvi/index/brenix/dru/dru_plugin.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/test_segment.h"

namespace brenix::dru {
namespace {

std::shared_ptr<korvi::Document> Doc(const std::string& id, const std::string& body) {
  auto d = std::make_shared<korvi::document::Document>(id);
  d->AddField(korvi::document::TextField::FromStored("body", {}, body));
  return d;
}

// The iterator signals its end with an empty internal id, which ends the loop. Sorting lets
// callers compare against a fixed list whatever order the reader yields documents in.
std::vector<std::string> LiveIds(korvi::IndexReader& r) {
  std::vector<std::string> out;
  auto it = r.DocIDReaderAll().value();
  for (auto id = it->Next().value(); !id.empty(); id = it->Next().value()) out.push_back(r.ExternalID(id).value());
  std::sort(out.begin(), out.end());
  return out;
}

class DruEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives a single test, so it is emptied first. Registration has to follow the
    // reset and come before New, which needs a plugin to build segments with.
    ResetSegmentPluginsForTesting();
    RegisterSegmentPlugins();
    engine_ = Brenix::New("", {{"path", ""}}, &queue_).value();
    ASSERT_TRUE(engine_->Open().has_value());
  }

  // The engine holds a pointer to this queue. Members are destroyed in reverse order, so declaring
  // the queue first keeps it alive until the engine is gone.
  korvi::AnalysisQueue queue_{4};
  std::unique_ptr<Brenix> engine_;
};

TEST_F(DruEngineTest, DefaultPlugin) {
  EXPECT_EQ(engine_->SegPlugin()->Type(), "dru");
  EXPECT_EQ(engine_->SegPlugin()->Version(), 17u);
  // 18 is one above the highest registered version. The error lists the registered ones in
  // ascending order.
  auto chosen = ChooseSegmentPlugin("dru", 18);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), "unsupported version 18 for segment type: dru, supported: [11 12 13 14 15 16 17]");
}

TEST_F(DruEngineTest, BatchesOverRealSegments) {
  korvi::Batch one;
  // This segment numbers its documents a=0, b=1, c=2.
  for (const char* id : {"a", "b", "c"}) one.Update(Doc(id, std::string("text of ") + id));
  ASSERT_TRUE(engine_->Batch(one).has_value());
  korvi::Batch two;
  // An update of a known id adds a new document and deletes the old one. Together with the
  // deletion of "c" that leaves 3 + 1 - 2 = 2 live documents: "a" in the first segment and the new
  // "b" in the second.
  two.Update(Doc("b", "b again"));
  two.Delete("c");
  ASSERT_TRUE(engine_->Batch(two).has_value());

  auto r = engine_->Reader().value();
  EXPECT_EQ(r->DocCount().value(), 2u);
  EXPECT_EQ(LiveIds(*r), (std::vector<std::string>{"a", "b"}));
  auto b = r->InternalID("b").value();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.Value(), 3u);  // the new segment starts after the first one's three documents
  EXPECT_TRUE(r->InternalID("c").value().empty());
  auto fields = r->Fields().value();
  EXPECT_NE(std::find(fields.begin(), fields.end(), "body"), fields.end());
  auto stats = engine_->StatsMap();
  EXPECT_GT(stats["dru_stats"]["TotNewDocsIndexed"].get<std::uint64_t>(), 0u);
  EXPECT_GT(stats["num_bytes_written_at_index_time"].get<std::uint64_t>(), 0u);
}

TEST_F(DruEngineTest, PersistAndMergeIntroductions) {
  vesko::testing::TempDir dir;
  korvi::Batch one;
  for (const char* id : {"a", "b", "c"}) one.Update(Doc(id, "first"));
  ASSERT_TRUE(engine_->Batch(one).has_value());
  korvi::Batch two;
  for (const char* id : {"d", "e"}) two.Update(Doc(id, "second"));
  ASSERT_TRUE(engine_->Batch(two).has_value());
  // "a" lies in the first segment, so that segment carries a deletion into the file swap below
  // while the second has none.
  ASSERT_TRUE(engine_->Delete("a").has_value());

  // Persist both in-memory segments and swap the files in.
  SnapshotRef root(engine_->CurrentSnapshot());
  auto intro = std::make_shared<PersistIntroduction>();
  std::vector<SegmentPtr> files;
  for (const auto& ss : root->Segments()) {
    // Persist belongs to segments still in memory, so the cast also proves that neither segment
    // has been written yet.
    auto* unpersisted = dynamic_cast<segment::UnpersistedSegment*>(ss->Segment().get());
    ASSERT_NE(unpersisted, nullptr);
    // The name is the segment id as twelve hexadecimal digits, so id 10 gives 00000000000a.dru.
    const std::string path = (dir / fmt::format("{:012x}.dru", ss->Id())).string();
    ASSERT_TRUE(unpersisted->Persist(path).has_value());
    auto opened = engine_->SegPlugin()->OpenUsing(path, engine_->SegmentConfiguration());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // The key is the id of the segment snapshot being replaced. It ties each file to its in-memory
    // counterpart, so that the deletions recorded for that segment carry over.
    intro->persisted[ss->Id()] = *opened;
    files.push_back(*opened);
  }
  ASSERT_TRUE(engine_->IntroducePersist(intro).has_value());
  (void)root.Release();
  // The earlier snapshot still refers to the in-memory segments, so the state after the swap needs
  // a new one.
  SnapshotRef persisted(engine_->CurrentSnapshot());
  EXPECT_EQ(persisted->DiskSegmentsPaths().size(), 2u);
  EXPECT_EQ(engine_->stats().TotFileSegmentsAtRoot.load(), 2u);
  for (const auto& ss : persisted->Segments()) EXPECT_GT(ss->FileSize(), 0);
  // One deleted document ("a") out of 3 + 2 stored ones. The deletion has therefore survived the
  // swap.
  EXPECT_DOUBLE_EQ(persisted->ReClaimableDocsRatio(), 1.0 / 5.0);
  {
    auto r = engine_->Reader().value();
    EXPECT_EQ(LiveIds(*r), (std::vector<std::string>{"b", "c", "d", "e"}));
  }

  // Merge the two files, leaving out the deleted "a"; "d" is deleted while
  // the merge runs and must be deleted in the result.
  std::vector<SegmentPtr> inputs;
  // drops[i] belongs to inputs[i], so both are filled in the same pass over one snapshot.
  std::vector<const segment::Bitmap*> drops;
  for (const auto& ss : persisted->Segments()) {
    inputs.push_back(ss->Segment());
    drops.push_back(ss->Deleted());
  }
  const std::string merged_path = (dir / "000000000009.dru").string();
  auto merged = engine_->SegPlugin()->MergeUsing(inputs, drops, merged_path, vesko::CancelToken(), nullptr,
                                                 engine_->SegmentConfiguration());
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  ASSERT_TRUE(engine_->Delete("d").has_value());

  auto merge = std::make_shared<SegmentMerge>();
  merge->new_segment_ids = {engine_->NextSegmentID()};
  merge->new_segments = {engine_->SegPlugin()->OpenUsing(merged_path, engine_->SegmentConfiguration()).value()};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    MergedSegmentHistory h;
    h.batch_id = 0;
    // The merge returns one list per input, in input order, indexed by the old document number. It
    // lets the engine find where "d" went in the merged segment.
    h.old_new_doc_ids = merged->new_doc_nums[i];
    // This snapshot predates the deletion of "d". Comparing it with the current root tells
    // deletions made since from those the merge has already left out.
    h.old_segment = persisted->Segments()[i];
    merge->merged_seg_history[persisted->Segments()[i]->Id()] = std::move(h);
  }
  (void)persisted.Release();
  auto status = engine_->IntroduceMerge(merge);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->skipped, std::vector<bool>{false});
  SnapshotRef after(status->index_snapshot);
  ASSERT_EQ(after->Segments().size(), 1u);
  // The merged file holds b, c, d and e. The late deletion of "d" is applied on introduction,
  // leaving 4 - 1 = 3.
  EXPECT_EQ(after->Segments()[0]->Count(), 3u);
  auto r = engine_->Reader().value();
  EXPECT_EQ(LiveIds(*r), (std::vector<std::string>{"b", "c", "e"}));
  EXPECT_EQ(r->DocCount().value(), 3u);
}

TEST_F(DruEngineTest, NestedDocumentsCountAndGoWithTheirParent) {
  auto parent = std::make_shared<korvi::document::Document>("p");
  parent->AddField(korvi::document::TextField::FromStored("body", {}, "parent"));
  for (const char* child : {"p/1", "p/2"}) {
    auto c = std::make_unique<korvi::document::Document>(child);
    c->AddField(korvi::document::TextField::FromStored("note", {}, "child"));
    // The parent takes ownership of the nested document.
    parent->AddNestedDocument(std::move(c));
  }
  korvi::Batch batch;
  batch.Update(parent);
  batch.Update(Doc("q", "plain"));
  ASSERT_TRUE(engine_->Batch(batch).has_value());
  {
    SnapshotRef root(engine_->CurrentSnapshot());
    ASSERT_EQ(root->Segments().size(), 1u);
    // Nested documents take document numbers of their own: "p", its two children and "q" make 4.
    EXPECT_EQ(root->Segments()[0]->FullSize(), 4);
    EXPECT_EQ(root->DocCount(), 2u);  // top-level documents only
  }
  ASSERT_TRUE(engine_->Delete("p").has_value());
  SnapshotRef root(engine_->CurrentSnapshot());
  ASSERT_EQ(root->Segments().size(), 1u);
  // The parent's nested documents are deleted with it.
  ASSERT_NE(root->Segments()[0]->Deleted(), nullptr);
  // "p" and its two children make 3 deleted numbers, which leaves only "q" of the 4.
  EXPECT_EQ(root->Segments()[0]->Deleted()->cardinality(), 3u);
  EXPECT_EQ(root->DocCount(), 1u);
}

TEST_F(DruEngineTest, MergeRefusesForeignSegments) {
  vesko::testing::TempDir dir;
  // A test segment implements the segment interface without being a dru segment, so the refusal
  // has to come from a type check and not from reading a file.
  std::vector<SegmentPtr> inputs = {std::make_shared<testing::TestSegment>(std::vector<std::string>{"x"}, nullptr)};
  std::vector<const segment::Bitmap*> drops = {nullptr};
  auto r = engine_->SegPlugin()->MergeUsing(inputs, drops, (dir / "x.dru").string(), vesko::CancelToken(), nullptr,
                                            engine_->SegmentConfiguration());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "merge input is not a dru version 17 segment");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.dru"));
}

// An index forced to an earlier format builds, persists and opens its
// segments in that format.
TEST(DruEarlierVersionsTest, ForcedIndexesKeepTheirFormat) {
  // This test does not use the fixture, so it prepares the registry itself.
  ResetSegmentPluginsForTesting();
  RegisterSegmentPlugins();
  for (std::uint32_t version : {14u, 15u}) {
    SCOPED_TRACE(version);
    vesko::testing::TempDir dir;
    korvi::AnalysisQueue queue{2};
    // Type and version are forced together, since the default would otherwise be version 17.
    auto engine = Brenix::New("", {{"path", ""}, {"forceSegmentType", "dru"}, {"forceSegmentVersion", version}},
                              &queue);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    ASSERT_TRUE((*engine)->Open().has_value());
    EXPECT_EQ((*engine)->SegPlugin()->Version(), version);
    korvi::Batch one;
    for (const char* id : {"a", "b", "c"}) one.Update(Doc(id, std::string("text of ") + id));
    ASSERT_TRUE((*engine)->Batch(one).has_value());
    korvi::Batch two;
    two.Update(Doc("b", "b again"));
    ASSERT_TRUE((*engine)->Batch(two).has_value());
    auto r = (*engine)->Reader().value();
    // The second batch replaces "b", so the count stays at 3 + 1 - 1 = 3.
    EXPECT_EQ(r->DocCount().value(), 3u);
    EXPECT_EQ(LiveIds(*r), (std::vector<std::string>{"a", "b", "c"}));

    SnapshotRef root((*engine)->CurrentSnapshot());
    for (const auto& ss : root->Segments()) {
      auto* unpersisted = dynamic_cast<segment::UnpersistedSegment*>(ss->Segment().get());
      ASSERT_NE(unpersisted, nullptr);
      const std::string path = (dir / fmt::format("{:012x}.dru", ss->Id())).string();
      ASSERT_TRUE(unpersisted->Persist(path).has_value());
      auto opened = (*engine)->SegPlugin()->OpenUsing(path, (*engine)->SegmentConfiguration());
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      auto* persisted = dynamic_cast<segment::PersistedSegment*>(opened->get());
      ASSERT_NE(persisted, nullptr);
      EXPECT_TRUE(persisted->Verify().has_value());
      // Deletions are kept in the snapshot and not in the segment, so both sides still count the
      // replaced "b".
      EXPECT_EQ((*opened)->Count(), ss->Segment()->Count());
      // The opened file is never introduced into the engine, so the test has to close it.
      EXPECT_TRUE((*opened)->Close().has_value());
    }
    (void)root.Release();
    EXPECT_TRUE((*engine)->Close().has_value());
  }
}

}  // namespace
}  // namespace brenix::dru
