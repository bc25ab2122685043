// Indexes kept in segment versions 11, 12 and 13 through the engine: the
// plugins, batches, deletions, merging, closing and opening again, and the
// same searches giving the same hits and scores as an index in version 17.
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
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/dru/early_plugin.h"
#include "korvi/index/brenix/plugin.h"
#include "drux/v17/test_docs.h"
#include "korvi/index/brenix/test_segment.h"
#include "korvi/segmented_index_test.h"
#include "korvi/test_env_test.h"
#include "korvi/version_workload_test.h"

namespace korvi::early_index_test {
namespace {

namespace fs = std::filesystem;
using namespace korvi::version_workload;
using nlohmann::json;

// The parameter is the segment version under test. The reference index and the index under test
// live in separate subdirectories of the one temporary directory.
class EarlyIndexTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override { testenv::RegisterAll(); }
  vesko::testing::TempDir tmp_;
};

// Gives the second footer value expected in segment files of versions 11 to 13: 1024 for 11, and
// 1025 for 12 and 13.
std::uint32_t ChunkWordOf(std::uint32_t version) { return version == 11 ? 1024u : 1025u; }

TEST_P(EarlyIndexTest, GrowsMergesReopensAndSearchesAsVersion17) {
  const std::uint32_t version = GetParam();
  // Maps each query to the result a version 17 index gives for it. All later searches are compared
  // with this map.
  const auto want = ReferenceResults((fs::path(tmp_.path()) / "v17").string());
  ASSERT_EQ(want.size(), kQueries.size());
  // Two empty results would compare equal, so these checks make sure the reference really finds
  // something.
  ASSERT_GT(want.at(kQueries[0]).hits.size(), 0u);
  ASSERT_GT(want.at(kQueries[2]).hits.size(), 0u);

  const std::string dir = (fs::path(tmp_.path()) / "old").string();
  // The version is forced only here, at creation. Reopening further down passes no options.
  auto options = std::make_shared<json>(json{{"forceSegmentType", "dru"}, {"forceSegmentVersion", version}});
  auto made = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", options);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  Workload(**made);
  auto* engine = dynamic_cast<brenix::Brenix*>((*made)->Advanced().value());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->SegPlugin()->Version(), version);
  // Merging before the searches makes the comparison cover the merge code of this version as well
  // as its segment builder.
  ASSERT_TRUE(engine->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  for (const auto& q : kQueries) EXPECT_EQ(Search(**made, q), want.at(q)) << q;
  ASSERT_TRUE((*made)->Close().has_value());
  // Drops the index object before the same directory is opened again. `engine` points into it and
  // must not be used from here on.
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
    // Numbers from 1000 up give ids that the workload has not used. The total expected below
    // depends on all ten being additions and not updates.
    const auto a = MakeArticle(rng, 1000 + k);
    ASSERT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
  }
  b->Delete("doc-0001");
  ASSERT_TRUE((*reopened)->Batch(*b).has_value());
  // Now the merge takes in segments read back from files together with the new batch, so it also
  // tests merging across a reopen.
  ASSERT_TRUE(again->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  const auto& all = want.at(R"({"match_all": {}})");
  // This is 1 if the reference still holds "doc-0001" and 0 if the workload had already removed
  // it, in which case deleting it changes nothing. With a reference total of 50 that includes it,
  // the search must find 50 + 10 - 1 = 59.
  const auto had_one = std::count_if(all.hits.begin(), all.hits.end(), [](const auto& h) { return h.first == "doc-0001"; });
  EXPECT_EQ(Search(**reopened, R"({"match_all": {}})").total, all.total + 10 - had_one);
  ASSERT_TRUE((*reopened)->Close().has_value());

  // The footers are read after Close, when the engine no longer writes to the directory. They show
  // the version stored in the files themselves, independent of what the plugin reports.
  const auto footers = SegmentFooters(dir);
  ASSERT_FALSE(footers.empty());
  for (const auto& [v, word] : footers) {
    EXPECT_EQ(v, version);
    EXPECT_EQ(word, ChunkWordOf(version));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, EarlyIndexTest, ::testing::Values(11u, 12u, 13u));

TEST(EarlyPluginTest, TypesVersionsAndRegistration) {
  brenix::dru::RegisterSegmentPlugins();
  auto def = brenix::DefaultSegmentPlugin();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Type(), "dru");
  EXPECT_EQ(def->Version(), 17u);
  for (std::uint32_t v : {11u, 12u, 13u}) {
    // The lookup has to return exactly the version asked for and must not fall back to the default
    // 17.
    auto p = brenix::ChooseSegmentPlugin("dru", v);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ((*p)->Type(), "dru");
    EXPECT_EQ((*p)->Version(), v);
  }
  EXPECT_EQ(brenix::dru::DruPluginV11().Version(), 11u);
  EXPECT_EQ(brenix::dru::DruPluginV12().Version(), 12u);
  EXPECT_EQ(brenix::dru::DruPluginV13().Version(), 13u);
}

// A one-document segment built and persisted by `plugin`.
std::string PersistOne(brenix::SegmentPlugin& plugin, const std::string& path) {
  // The document lives on the stack and `docs` only points to it, so it has to stay in scope while
  // the segment is built.
  drux::v17::testing::TestDoc doc("one");
  doc.Add("body", "stone", drux::v17::testing::kIS, {"stone"});
  std::vector<korvi::Document*> docs = {&doc};
  auto made = plugin.New(docs);
  EXPECT_TRUE(made.has_value()) << made.error().text();
  // ASSERT macros need a function returning void. Failures are therefore recorded with EXPECT, and
  // the function leaves early with an empty path that the caller can test for.
  if (!made) return "";
  auto* unpersisted = dynamic_cast<segment::UnpersistedSegment*>(made->segment.get());
  EXPECT_NE(unpersisted, nullptr);
  if (unpersisted == nullptr) return "";
  EXPECT_TRUE(unpersisted->Persist(path).has_value());
  return path;
}

TEST(EarlyPluginTest, AVersion12PluginRefusesAVersion13File) {
  vesko::testing::TempDir tmp;
  brenix::dru::DruPluginV12 v12;
  brenix::dru::DruPluginV13 v13;
  const std::string path = PersistOne(v13, (fs::path(tmp.path()) / "a.dru").string());
  ASSERT_FALSE(path.empty());
  auto refused = v12.Open(path);
  ASSERT_FALSE(refused.has_value());
  // The error names the version found in the file, not the one the plugin supports.
  EXPECT_EQ(refused.error().text(), "unsupported version 13");
  // Opening the same file with its own plugin shows that the refusal was due to the version and
  // not to a damaged file.
  auto opened = v13.Open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ((*opened)->Count(), 1u);
}

// A segment of another kind is the caller's error, reported as one: the
// merger runs on a thread of the server.
TEST(EarlyPluginTest, MergeRefusesForeignSegmentsAndUnevenDeletions) {
  vesko::testing::TempDir tmp;
  brenix::dru::DruPluginV11 v11;
  brenix::dru::DruPluginV12 v12;
  brenix::dru::DruPluginV13 v13;
  const std::string other = PersistOne(v13, (fs::path(tmp.path()) / "v13.dru").string());
  auto v13_seg = v13.Open(other);
  ASSERT_TRUE(v13_seg.has_value());
  // Two kinds of wrong input: this one is no dru segment at all, the next is a dru segment of
  // another version. Both must end in the same sort of error.
  std::vector<brenix::SegmentPtr> foreign = {
      std::make_shared<brenix::testing::TestSegment>(std::vector<std::string>{"x"}, nullptr)};
  std::vector<brenix::SegmentPtr> wrong_version = {*v13_seg};
  std::vector<const segment::Bitmap*> one = {nullptr};
  const std::string path = (fs::path(tmp.path()) / "x.dru").string();
  auto r11 = v11.Merge(foreign, one, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(r11.has_value());
  EXPECT_EQ(r11.error().text(), "merge input is not a dru version 11 segment");
  auto r12 = v12.Merge(wrong_version, one, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(r12.has_value());
  EXPECT_EQ(r12.error().text(), "merge input is not a dru version 12 segment");
  // One segment with two deletion sets: the sets are matched to segments by position, so the
  // counts must agree.
  std::vector<const segment::Bitmap*> two = {nullptr, nullptr};
  auto uneven = v13.Merge(wrong_version, two, path, vesko::CancelToken(), nullptr);
  ASSERT_FALSE(uneven.has_value());
  EXPECT_EQ(uneven.error().text(), "merge of 1 segments given 2 deletion sets");
  // The three refused merges share this path, and none may leave a file there. The successful
  // merge below then writes to it.
  EXPECT_FALSE(fs::exists(path));
  // The version's own segment merges.
  auto ok = v13.Merge(wrong_version, one, path, vesko::CancelToken(), nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // One input with one live document: its old number 0 maps to new number 0.
  EXPECT_EQ(ok->new_doc_nums, std::vector<std::vector<std::uint64_t>>{{0}});
  auto merged = v13.Open(path);
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  EXPECT_EQ((*merged)->Count(), 1u);
  // Two files are left in the directory, the input v13.dru and the merged x.dru, and both carry
  // the same footer values.
  EXPECT_EQ(SegmentFooters(tmp.path()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{13, 1025}, {13, 1025}}));
}

}  // namespace
}  // namespace korvi::early_index_test
