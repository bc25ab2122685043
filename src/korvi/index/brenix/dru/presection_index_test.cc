// Indexes kept in segment versions 14 and 15 through the engine: batches,
// deletions, merging, closing and opening again, and the same searches
// giving the same hits and scores as an index in version 17.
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
#include "korvi/index/brenix/dru/presection_plugin.h"
#include "korvi/index/brenix/test_segment.h"
#include "korvi/segmented_index_test.h"
#include "korvi/test_env_test.h"
#include "korvi/version_workload_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using namespace korvi::version_workload;
using nlohmann::json;

// Runs once per version given as the parameter. The directory holds two indexes side by side,
// "v17" for the reference and "old" for the version under test.
class PresectionIndexTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override { testenv::RegisterAll(); }
  vesko::testing::TempDir tmp_;
};

TEST_P(PresectionIndexTest, GrowsMergesReopensAndSearchesAsVersion17) {
  const std::uint32_t version = GetParam();
  // The reference is computed first, and hits as well as scores must agree with it later, both
  // before and after reopening.
  const auto want = ReferenceResults((fs::path(tmp_.path()) / "v17").string());
  ASSERT_EQ(want.size(), kQueries.size());
  // Guards against a comparison of empty results, which would pass without showing anything.
  ASSERT_GT(want.at(kQueries[0]).hits.size(), 0u);
  ASSERT_GT(want.at(kQueries[2]).hits.size(), 0u);

  const std::string dir = (fs::path(tmp_.path()) / "old").string();
  auto options = std::make_shared<json>(json{{"forceSegmentType", "dru"}, {"forceSegmentVersion", version}});
  auto made = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", options);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Workload(**made);
  // The engine is reached through the index only to check its plugin and to force a merge. The
  // pointer is not owned and ends with the index.
  auto* engine = dynamic_cast<brenix::Brenix*>((*made)->Advanced().value());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->SegPlugin()->Version(), version);
  // Forces the segments through this version's merger, so the searches that follow read merged
  // data.
  ASSERT_TRUE(engine->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  for (const auto& q : kQueries) EXPECT_EQ(Search(**made, q), want.at(q)) << q;
  ASSERT_TRUE((*made)->Close().has_value());
  // Releases the closed index before its directory is opened a second time.
  made->reset();

  // Opened again without the options: the root file names the format.
  auto reopened = OpenIndexUsing(dir, json::object());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  auto* again = dynamic_cast<brenix::Brenix*>((*reopened)->Advanced().value());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->SegPlugin()->Version(), version);
  for (const auto& q : kQueries) EXPECT_EQ(Search(**reopened, q), want.at(q)) << q;

  // It keeps growing and merging in its own version.
  std::mt19937 rng(7);
  auto b = (*reopened)->NewBatch();
  for (int k = 0; k < 10; ++k) {
    // The ids start at 1000, clear of those in the workload, so that ten documents are added and
    // none replaced.
    const auto a = MakeArticle(rng, 1000 + k);
    ASSERT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
  }
  b->Delete("doc-0001");
  ASSERT_TRUE((*reopened)->Batch(*b).has_value());
  ASSERT_TRUE(again->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  auto one = Search(**reopened, R"({"match_all": {}})");
  // Ten documents come in, and one goes out if the reference still lists "doc-0001". The count_if
  // gives that 1 or 0, so the test holds even where the workload has deleted the document itself.
  EXPECT_EQ(one.total, want.at(R"({"match_all": {}})").total + 10 -
                           (std::count_if(want.at(R"({"match_all": {}})").hits.begin(),
                                          want.at(R"({"match_all": {}})").hits.end(),
                                          [](const auto& h) { return h.first == "doc-0001"; })));
  ASSERT_TRUE((*reopened)->Close().has_value());

  const auto footers = SegmentFooters(dir);
  // Without this check an empty list would let the loop below pass without looking at a single
  // file.
  ASSERT_FALSE(footers.empty());
  for (const auto& [v, mode] : footers) {
    EXPECT_EQ(v, version);
    // Versions 14 and 15 share this second footer value, so it does not depend on the parameter.
    EXPECT_EQ(mode, 1026u);
  }
}

// Versions 11 to 13 are not listed here because their footers carry other values.
INSTANTIATE_TEST_SUITE_P(Versions, PresectionIndexTest, ::testing::Values(14u, 15u));

TEST(PresectionIndexOptionsTest, UnknownVersionIsRefused) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  // 18 is not a registered version. The refusal must come when the index is created, before any
  // document is added.
  auto options = std::make_shared<json>(json{{"forceSegmentType", "dru"}, {"forceSegmentVersion", 18}});
  auto made = NewIndexUsing((fs::path(tmp.path()) / "x").string(), testenv::ArticleMapping(), "brenix", "lindel",
                            options);
  ASSERT_FALSE(made.has_value());
  // The match stops at the opening bracket, so the test does not depend on which versions are
  // registered.
  EXPECT_THAT(made.error().text(), ::testing::HasSubstr("unsupported version 18 for segment type: dru, supported: ["));
}

// A segment of another kind is the caller's error, reported as one: the
// merger runs on a thread of the server.
TEST(PresectionPluginTest, MergeRefusesForeignSegmentsAndUnevenDeletions) {
  vesko::testing::TempDir tmp;
  brenix::dru::DruPluginV14 v14;
  brenix::dru::DruPluginV15 v15;
  std::vector<brenix::SegmentPtr> foreign = {
      std::make_shared<brenix::testing::TestSegment>(std::vector<std::string>{"x"}, nullptr)};
  // A null entry means that the segment has no deletions. The single entry matches the single
  // input, so only the segment's type can cause the two errors below.
  std::vector<const segment::Bitmap*> one = {nullptr};
  const std::string path = (fs::path(tmp.path()) / "x.dru").string();
  auto r14 = v14.Merge(foreign, one, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(r14.has_value());
  EXPECT_EQ(r14.error().text(), "merge input is not a dru version 14 segment");
  auto r15 = v15.Merge(foreign, one, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(r15.has_value());
  EXPECT_EQ(r15.error().text(), "merge input is not a dru version 15 segment");
  std::vector<const segment::Bitmap*> two = {nullptr, nullptr};
  // The input is foreign here as well, yet the error is about the counts: they are compared before
  // any segment is looked at.
  auto uneven = v15.Merge(foreign, two, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(uneven.has_value());
  EXPECT_EQ(uneven.error().text(), "merge of 1 segments given 2 deletion sets");
  EXPECT_FALSE(fs::exists(path));
  // Stricter than the check on the path alone: a refused merge may not leave a file under any
  // other name either.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace korvi
