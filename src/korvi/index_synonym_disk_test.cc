// Synonym search on an index on disk: definitions indexed with IndexSynonym
// expand match queries, across reopening and merging, until deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/search/query/match_query.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<mapping::IndexMappingImpl> SynonymMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  EXPECT_TRUE(m->AddSynonymSource("thes", nlohmann::json{{"collection", "words"}, {"analyzer", "standard"}}));
  mapping::DocumentMapping doc;
  auto body = mapping::NewTextFieldMapping();
  body.Analyzer = "standard";
  body.Store = true;
  body.Index = true;
  body.SynonymSource = "thes";
  doc.AddFieldMappingsAt("body", {body});
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

mapping::Value Body(const std::string& text) { return mapping::Value::Map({{"body", mapping::Value::Text(text)}}); }

std::vector<std::string> Find(IndexImpl& index, const std::string& text) {
  auto q = search::query::NewMatchQuery(text);
  q->SetField("body");
  auto req = NewSearchRequestOptions(q, 10, 0, false);
  auto res = index.Search(req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  std::vector<std::string> ids;
  if (!res) return ids;
  for (const auto& h : res->Hits) ids.push_back(h->ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::uint64_t SynonymSearches(IndexImpl& index) {
  auto* engine = dynamic_cast<brenix::Brenix*>(index.Advanced().value());
  EXPECT_NE(engine, nullptr);
  return engine == nullptr ? 0 : engine->StatsMap()["synonym_searches"].get<std::uint64_t>();
}

TEST(SynonymDiskIndexTest, DefinitionsExpandSearchesUntilDeletedAcrossReopenAndMerge) {
  testenv::RegisterAll();
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  auto created = NewIndexUsing(dir, SynonymMapping(), "brenix", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  IndexImpl& index = **created;

  auto b = index.NewBatch();
  ASSERT_TRUE(b->Index("a", Body("my automobile is red")).has_value());
  ASSERT_TRUE(b->Index("b", Body("a car parked")).has_value());
  ASSERT_TRUE(b->Index("c", Body("nothing here")).has_value());
  ASSERT_TRUE(index.Batch(*b).has_value());
  EXPECT_EQ(Find(index, "car"), (std::vector<std::string>{"b"}));

  const SynonymDefinition car{{"car"}, {"auto", "automobile"}};
  ASSERT_TRUE(index.IndexSynonym("syn1", "words", car).has_value());
  const std::uint64_t before = SynonymSearches(index);
  EXPECT_EQ(Find(index, "car"), (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(SynonymSearches(index), before);
  // The definition goes one way only.
  EXPECT_EQ(Find(index, "automobile"), (std::vector<std::string>{"a"}));

  // Deleting the definition stops the expansion.
  ASSERT_TRUE(index.Delete("syn1").has_value());
  EXPECT_EQ(Find(index, "car"), (std::vector<std::string>{"b"}));

  // Defined again, then read back from the files after reopening.
  ASSERT_TRUE(index.IndexSynonym("syn2", "words", car).has_value());
  ASSERT_TRUE(index.Close().has_value());
  auto reopened = OpenIndexUsing(dir, nlohmann::json(nullptr));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  IndexImpl& again = **reopened;
  EXPECT_EQ(Find(again, "car"), (std::vector<std::string>{"a", "b"}));

  // After merging every segment into one.
  auto* engine = dynamic_cast<brenix::Brenix*>(again.Advanced().value());
  ASSERT_NE(engine, nullptr);
  vesko::CancelSource never;
  ASSERT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  EXPECT_EQ(Find(again, "car"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(again.Delete("syn2").has_value());
  EXPECT_EQ(Find(again, "car"), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  EXPECT_EQ(Find(again, "car"), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(again.Close().has_value());
}

}  // namespace
}  // namespace korvi
