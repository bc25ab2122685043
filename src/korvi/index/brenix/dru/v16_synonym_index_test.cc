// Synonym search on an index kept in segment version 16: definitions expand
// match queries after persisting, deleting, reopening and merging, with the
// same hits as an index in version 17.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "drux/v16/segment.h"
#include "korvi/batch.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/search/query/match_query.h"
#include "korvi/test_env_test.h"

namespace korvi::v16_synonym_index_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ids = std::vector<std::string>;

// Uses EXPECT because ASSERT needs a function returning void. The names have to line up: "thes"
// ties the field to the source, and "words" is the collection the definitions are later added to.
std::shared_ptr<mapping::IndexMappingImpl> SynonymMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  EXPECT_TRUE(m->AddSynonymSource("thes", json{{"collection", "words"}, {"analyzer", "standard"}}));
  mapping::DocumentMapping doc;
  auto body = mapping::NewTextFieldMapping();
  body.Analyzer = "standard";
  body.Store = true;
  body.Index = true;
  body.SynonymSource = "thes";
  doc.AddFieldMappingsAt("body", {body});
  // Only "body" is indexed from the documents, so hits can come from no other field.
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

mapping::Value Body(const std::string& text) { return mapping::Value::Map({{"body", mapping::Value::Text(text)}}); }

// Returns the ids that match text in "body". The limit of 10 is enough for the three documents of
// the story.
Ids Find(IndexImpl& index, const std::string& text) {
  auto q = search::query::NewMatchQuery(text);
  q->SetField("body");
  auto req = NewSearchRequestOptions(q, 10, 0, false);
  auto res = index.Search(req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  Ids ids;
  // EXPECT does not stop the function, so a failed search has to leave here before res is
  // dereferenced.
  if (!res) return ids;
  for (const auto& h : res->Hits) ids.push_back(h->ID);
  // Sorted so that steps compare as sets of ids; scores and their order play no part.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Runs the same story on an index made with `options`; returns the hits of
// every step, and the versions of the segment files left at the end.
struct Story {
  std::vector<Ids> steps;
  std::vector<std::uint32_t> versions;
};

// On an early failure the steps gathered so far are returned, and the shorter list then fails the
// comparison in the test.
Story RunStory(const std::string& dir, std::shared_ptr<json> options) {
  Story s;
  auto created = NewIndexUsing(dir, SynonymMapping(), "brenix", "lindel", options);
  EXPECT_TRUE(created.has_value()) << created.error().text();
  if (!created) return s;
  IndexImpl& index = **created;
  auto b = index.NewBatch();
  EXPECT_TRUE(b->Index("a", Body("my automobile is red")).has_value());
  EXPECT_TRUE(b->Index("b", Body("a car parked")).has_value());
  EXPECT_TRUE(b->Index("c", Body("an old motor")).has_value());
  EXPECT_TRUE(index.Batch(*b).has_value());
  // No synonyms exist yet, so only b, which contains the word itself, is found.
  s.steps.push_back(Find(index, "car"));
  // Expands "car" to "automobile", which brings in a. The next definition adds "motor" and brings
  // in c, so the step gives a, b and c.
  EXPECT_TRUE(index.IndexSynonym("syn1", "words", SynonymDefinition{{"car"}, {"auto", "automobile"}}).has_value());
  EXPECT_TRUE(index.IndexSynonym("syn2", "words", SynonymDefinition{{"car"}, {"motor"}}).has_value());
  s.steps.push_back(Find(index, "car"));
  // Takes "automobile" away again while "motor" from syn2 stays, leaving b and c.
  EXPECT_TRUE(index.Delete("syn1").has_value());
  s.steps.push_back(Find(index, "car"));
  // Not searched before the close, so the first search that can show it runs on the reopened
  // index.
  EXPECT_TRUE(index.IndexSynonym("syn3", "words", SynonymDefinition{{"car"}, {"automobile"}}).has_value());
  EXPECT_TRUE(index.Close().has_value());

  // No options are passed: the format has to come from what the directory records.
  auto reopened = OpenIndexUsing(dir, json(nullptr));
  EXPECT_TRUE(reopened.has_value()) << reopened.error().text();
  if (!reopened) return s;
  IndexImpl& again = **reopened;
  s.steps.push_back(Find(again, "car"));
  auto* engine = dynamic_cast<brenix::Brenix*>(again.Advanced().value());
  EXPECT_NE(engine, nullptr);
  if (engine == nullptr) return s;
  // Nothing cancels this source, so its token lets both merges run to their end.
  vesko::CancelSource never;
  EXPECT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  s.steps.push_back(Find(again, "car"));
  // Deletes a definition that has already been through a merge and merges again. "motor" goes and
  // syn3 keeps "automobile", which leaves a and b.
  EXPECT_TRUE(again.Delete("syn2").has_value());
  EXPECT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  s.steps.push_back(Find(again, "car"));
  EXPECT_TRUE(again.Close().has_value());
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".dru") continue;
    auto seg = drux::v16::Open(e.path().string());
    // A file that cannot be opened is recorded as 0, which fails the version check instead of
    // being passed over. The test reads these numbers only for the version 16 story.
    s.versions.push_back(seg ? (*seg)->Version() : 0);
  }
  return s;
}

TEST(V16SynonymIndexTest, SynonymSearchMatchesVersion17ThroughPersistMergeAndReopen) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  const Story v16 = RunStory((fs::path(tmp.path()) / "v16").string(),
                        std::make_shared<json>(json{{"forceSegmentType", "dru"}, {"forceSegmentVersion", 16}}));
  const Story v17 = RunStory((fs::path(tmp.path()) / "v17").string(), nullptr);
  // In order: no synonyms, two definitions, syn1 deleted, reopened with syn3, merged, and syn2
  // deleted and merged.
  const std::vector<Ids> want = {{"b"}, {"a", "b", "c"}, {"b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}, {"a", "b"}};
  EXPECT_EQ(v16.steps, want);
  EXPECT_EQ(v17.steps, want);
  // Each also holds for an empty list, so the list must first be shown to have entries.
  ASSERT_FALSE(v16.versions.empty());
  EXPECT_THAT(v16.versions, ::testing::Each(16u));
}

}  // namespace
}  // namespace korvi::v16_synonym_index_test
