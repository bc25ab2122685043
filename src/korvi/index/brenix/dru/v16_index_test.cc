// Indexes kept in segment version 16 through the engine: batches,
// deletions, merging, closing and opening again, the same searches giving
// the same hits and scores as an index in version 17, and a field removed
// by an updated mapping leaving the segments when they merge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "korvi/index/brenix/brenix.h"
#include "drux/v16/segment.h"
#include "korvi/index/brenix/dru/v16_plugin.h"
#include "korvi/index/brenix/test_segment.h"
#include "korvi/segmented_index_test.h"
#include "korvi/test_env_test.h"
#include "korvi/version_workload_test.h"

namespace korvi::v16_index_test {
namespace {

namespace fs = std::filesystem;
using namespace korvi::version_workload;
using nlohmann::json;

// Both keys are given together, the type naming the format family and the number its version. Each
// call returns a fresh object, so a test can add keys without affecting another.
std::shared_ptr<json> V16Options() {
  return std::make_shared<json>(json{{"forceSegmentType", "dru"}, {"forceSegmentVersion", 16}});
}

// Gives each test its own temporary directory, in which the indexes get separate subdirectories.
class V16IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { testenv::RegisterAll(); }
  vesko::testing::TempDir tmp_;
};

// Runs one workload in both versions and compares every query after a merge and again after
// reopening, then adds a batch and merges once more. The last step reads the versions from the
// files themselves.
TEST_F(V16IndexTest, GrowsMergesReopensAndSearchesAsVersion17) {
  const auto want = ReferenceResults((fs::path(tmp_.path()) / "v17").string());
  ASSERT_EQ(want.size(), kQueries.size());
  // Two empty results would compare equal, so these queries must find something for the comparison
  // to mean anything.
  ASSERT_GT(want.at(kQueries[0]).hits.size(), 0u);
  ASSERT_GT(want.at(kQueries[2]).hits.size(), 0u);

  const std::string dir = (fs::path(tmp_.path()) / "v16").string();
  auto made = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", V16Options());
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Workload(**made);
  auto* engine = dynamic_cast<brenix::Brenix*>((*made)->Advanced().value());
  ASSERT_NE(engine, nullptr);
  // Without this check the comparisons could pass on an index that had ignored the options and
  // used another version.
  EXPECT_EQ(engine->SegPlugin()->Version(), 16u);
  ASSERT_TRUE(engine->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  for (const auto& q : kQueries) EXPECT_EQ(Search(**made, q), want.at(q)) << q;
  ASSERT_TRUE((*made)->Close().has_value());
  // Lets go of the index before its directory is opened again; engine points into it and must not
  // be used from here on.
  made->reset();

  // Opened again without the options: the root file names the format.
  auto reopened = OpenIndexUsing(dir, json::object());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  auto* again = dynamic_cast<brenix::Brenix*>((*reopened)->Advanced().value());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->SegPlugin()->Version(), 16u);
  for (const auto& q : kQueries) EXPECT_EQ(Search(**reopened, q), want.at(q)) << q;

  // The fixed seed makes the generated articles the same on every run.
  std::mt19937 rng(7);
  auto b = (*reopened)->NewBatch();
  for (int k = 0; k < 10; ++k) {
    const auto a = MakeArticle(rng, 1000 + k);
    ASSERT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
  }
  // Placed in the same batch as the ten additions, so one introduction has to handle both new
  // documents and a deletion.
  b->Delete("doc-0001");
  ASSERT_TRUE((*reopened)->Batch(*b).has_value());
  ASSERT_TRUE(again->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  const auto& all = want.at(R"({"match_all": {}})");
  // Counts 1 when the reference still has doc-0001 and 0 when it does not, because deleting an
  // absent id must not lower the total.
  const auto had1 =
      std::count_if(all.hits.begin(), all.hits.end(), [](const auto& h) { return h.first == "doc-0001"; });
  // With a reference total of 60 that includes doc-0001 the sum is 60 + 10 - 1 = 69; without it,
  // 70. This relies on the ids numbered from 1000 being new to the index.
  EXPECT_EQ(Search(**reopened, R"({"match_all": {}})").total, all.total + 10 - had1);
  ASSERT_TRUE((*reopened)->Close().has_value());

  const auto footers = SegmentFooters(dir);
  // The loop below would pass without checking anything if no segment file were found.
  ASSERT_FALSE(footers.empty());
  for (const auto& [v, mode] : footers) {
    EXPECT_EQ(v, 16u);
    EXPECT_EQ(mode, 1026u);
  }
}

// The article mapping without dynamic fields, with or without "category".
std::shared_ptr<mapping::IndexMappingImpl> ArticleMappingWith(bool category) {
  auto m = testenv::ArticleMapping();
  // Cleared so that a "category" value still present in a document is not picked up dynamically
  // once its mapping is gone.
  m->IndexDynamic = m->StoreDynamic = m->DocValuesDynamic = false;
  if (category) {
    // A field can leave the mapping only when "_all" holds none of it.
    for (auto& f : m->DefaultMapping.Properties.at("category").Fields) f.IncludeInAll = false;
  } else {
    m->DefaultMapping.Properties.erase("category");
  }
  for (auto& [name, property] : m->DefaultMapping.Properties) property.Dynamic = false;
  return m;
}

std::uint64_t CountOf(IndexImpl& index, const std::string& query) { return Search(index, query).total; }

// Follows "category" through three stages: searchable under the old mapping, hidden from searches
// once the index is opened with the new one, and gone from the files after a merge.
TEST_F(V16IndexTest, FieldRemovedByAnUpdatedMappingLeavesTheSegmentsOnMerge) {
  const std::string dir = (fs::path(tmp_.path()) / "upd").string();
  // Merges off while building, so that the index keeps several segments.
  auto options = V16Options();
  (*options)["brenixMergePlanOptions"] = {{"MaxSegmentsPerTier", 1000}, {"SegmentsPerMergeTask", 1000}};
  auto made = NewIndexUsing(dir, ArticleMappingWith(true), "brenix", "lindel", options);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Workload(**made);
  const std::string category = R"({"term": "window", "field": "category"})";
  // Taken under the old mapping as a control: a query on other content must keep this count
  // through the update and the merge.
  const std::uint64_t river = CountOf(**made, kQueries[0]);
  ASSERT_GT(CountOf(**made, category), 0u);
  ASSERT_TRUE((*made)->Close().has_value());
  made->reset();
  // With a single segment file the forced merge below would have nothing to combine.
  ASSERT_GT(SegmentFooters(dir).size(), 1u);

  auto updated = OpenIndexUsing(dir, json{{"updated_mapping", ArticleMappingWith(false)->ToJSON()}});
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  // Checked before ForceMerge, so the field must already be out of reach of searches whatever the
  // files still hold.
  EXPECT_EQ(CountOf(**updated, category), 0u);
  EXPECT_EQ(CountOf(**updated, kQueries[0]), river);
  auto* engine = dynamic_cast<brenix::Brenix*>((*updated)->Advanced().value());
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  EXPECT_EQ(CountOf(**updated, category), 0u);
  EXPECT_EQ(CountOf(**updated, kQueries[0]), river);
  ASSERT_TRUE((*updated)->Close().has_value());

  // Every segment file left: version 16, without the field.
  drux::v16::RegisterSegmentSections();
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The directory also holds files that are not segments, such as the root file, and these are
    // passed over.
    if (!e.is_regular_file() || e.path().extension() != ".dru") continue;
    auto seg = drux::v16::Open(e.path().string());
    ASSERT_TRUE(seg) << seg.error().text();
    ++files;
    const auto fields = (*seg)->Fields();
    // Looking for "body" as well shows that the merge removed one field and did not just leave an
    // empty list.
    EXPECT_EQ(std::count(fields.begin(), fields.end(), "category"), 0) << e.path();
    EXPECT_EQ(std::count(fields.begin(), fields.end(), "body"), 1) << e.path();
  }
  // One file means that the merge joined all segments and that its inputs were removed from disk.
  // It also fails if the loop found nothing to check.
  EXPECT_EQ(files, 1);
}

// A segment of another kind is the caller's error, reported as one: the
// merger runs on a thread of the server.
TEST(V16PluginTest, MergeRefusesForeignSegmentsAndUnevenDeletions) {
  vesko::testing::TempDir tmp;
  brenix::dru::DruPluginV16 v16;
  std::vector<brenix::SegmentPtr> foreign = {
      std::make_shared<brenix::testing::TestSegment>(std::vector<std::string>{"x"}, nullptr)};
  // One entry for the one segment, so the count check passes and the type check is what refuses
  // the merge.
  std::vector<const segment::Bitmap*> one = {nullptr};
  const std::string path = (fs::path(tmp.path()) / "x.dru").string();
  auto r = v16.Merge(foreign, one, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "merge input is not a dru version 16 segment");
  std::vector<const segment::Bitmap*> two = {nullptr, nullptr};
  // The segment is still foreign, yet the count error is expected, because the counts are compared
  // before any segment is looked at.
  auto uneven = v16.Merge(foreign, two, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(uneven.has_value());
  EXPECT_EQ(uneven.error().text(), "merge of 1 segments given 2 deletion sets");
  // Both refusals come before the format's merge is called, so no output file may have been
  // started at path.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace korvi::v16_index_test
