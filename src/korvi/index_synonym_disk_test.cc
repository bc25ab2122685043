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
#include "korvi/search/collector/topn.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/testing/reference_index.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;

// Links three names that must agree: the body field refers to the source "thes", the source reads
// the collection "words", and the tests store their definitions in "words". With any of them
// different, a search on body would not see the definitions.
std::shared_ptr<mapping::IndexMappingImpl> SynonymMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  // EXPECT is used because the ASSERT macros cannot return from a function that has a result.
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

// Returns the IDs sorted, so callers compare which documents match and not how they rank. At most
// 10 are returned, enough for the three documents here.
std::vector<std::string> Find(IndexImpl& index, const std::string& text) {
  auto q = search::query::NewMatchQuery(text);
  q->SetField("body");
  auto req = NewSearchRequestOptions(q, 10, 0, false);
  auto res = index.Search(req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  std::vector<std::string> ids;
  // The check above records a failure but carries on, so this return keeps the loop from reading a
  // result that is not there.
  if (!res) return ids;
  for (const auto& h : res->Hits) ids.push_back(h->ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads a running counter kept by the engine, so a caller has to compare two readings. An index on
// another back end fails the check and gives 0.
std::uint64_t SynonymSearches(IndexImpl& index) {
  auto* engine = dynamic_cast<brenix::Brenix*>(index.Advanced().value());
  EXPECT_NE(engine, nullptr);
  return engine == nullptr ? 0 : engine->StatsMap()["synonym_searches"].get<std::uint64_t>();
}

// Repeats the search for "car" after each change. Document b contains the word itself and is found
// throughout; document a contains only "automobile" and appears just while a definition is in
// force.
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
  // The baseline: without a definition only the literal match is found.
  EXPECT_EQ(Find(index, "car"), (std::vector<std::string>{"b"}));

  const SynonymDefinition car{{"car"}, {"auto", "automobile"}};
  ASSERT_TRUE(index.IndexSynonym("syn1", "words", car).has_value());
  const std::uint64_t before = SynonymSearches(index);
  EXPECT_EQ(Find(index, "car"), (std::vector<std::string>{"a", "b"}));
  // The growing counter shows that the extra hit came through a synonym lookup.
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
  // This source is never cancelled, so its token lets both merges run to the end.
  vesko::CancelSource never;
  ASSERT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  EXPECT_EQ(Find(again, "car"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(again.Delete("syn2").has_value());
  EXPECT_EQ(Find(again, "car"), (std::vector<std::string>{"b"}));
  // Merging rewrites the segments, and the deleted definition must not come back with them.
  ASSERT_TRUE(engine->ForceMerge(never.token(), nullptr).has_value());
  EXPECT_EQ(Find(again, "car"), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(again.Close().has_value());
}

}  // namespace
}  // namespace korvi

namespace korvi {
namespace {

// Nested queries on an index on disk find what the reference index finds
// for the same documents: the snapshot's ancestors join children to their
// top-level document.
TEST(NestedDiskIndexTest, NestedQueriesMatchTheReferenceIndex) {
  testenv::RegisterAll();
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  auto items = mapping::NewDocumentMapping();
  // Makes each element of items a child document of its own, so that conditions on color and size
  // can be tested within one item.
  items.Nested = true;
  auto text = [] {
    auto f = mapping::NewTextFieldMapping();
    f.Analyzer = "keyword";
    f.Store = true;
    f.Index = true;
    return f;
  };
  items.AddFieldMappingsAt("color", {text()});
  items.AddFieldMappingsAt("size", {text()});
  m->DefaultMapping.AddSubDocumentMapping("items", std::move(items));
  m->DefaultMapping.AddFieldMappingsAt("title", {text()});

  struct Item {
    const char* color;
    const char* size;
  };
  struct Doc {
    const char* id;
    const char* title;
    std::vector<Item> items;
  };
  // r1 has red and big in different items and r3 has both in one, which lets the second query tell
  // matching per item from matching per document. r5 has no items at all. The documents arrive in
  // three batches, so children and parents are also joined beyond the first write.
  const std::vector<std::vector<Doc>> batches = {
      {{"r1", "shoes", {{"red", ""}, {"", "big"}}}, {"r2", "shoes", {{"blue", ""}}}},
      {{"r3", "boots", {{"red", "big"}}}, {"r4", "shoes", {{"red", "small"}, {"green", "big"}}}},
      {{"r5", "shoes", {}}},
  };

  vesko::testing::TempDir tmp;
  auto created = NewIndexUsing((fs::path(tmp.path()) / "nested").string(), m, "brenix", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  IndexImpl& index = **created;
  korvi::testing::ReferenceIndex reference;
  for (const auto& batch : batches) {
    auto b = index.NewBatch();
    for (const Doc& d : batch) {
      std::vector<mapping::Value> list;
      auto ref = reference.AddDocument(d.id);
      // Added as one whole token, since the keyword analyzer on the other side does not split the
      // text either.
      ref.AddTokens("title", {d.title});
      int child = 0;
      for (const Item& it : d.items) {
        std::vector<std::pair<std::string, mapping::Value>> fields;
        // Children are numbered within their parent, so the items of r1 become r1.0 and r1.1. The
        // reference needs them spelled out, whereas the index derives them from the list.
        auto c = ref.AddChild(std::string(d.id) + "." + std::to_string(child++));
        // An empty text leaves the field out on both sides, so neither index holds a token for it.
        if (*it.color) {
          fields.emplace_back("color", mapping::Value::Text(it.color));
          c.AddTokens("items.color", {it.color});
        }
        if (*it.size) {
          fields.emplace_back("size", mapping::Value::Text(it.size));
          c.AddTokens("items.size", {it.size});
        }
        list.push_back(mapping::Value::Map(std::move(fields)));
      }
      auto value = mapping::Value::Map(
          {{"title", mapping::Value::Text(d.title)}, {"items", mapping::Value::List(std::move(list))}});
      ASSERT_TRUE(b->Index(d.id, value).has_value());
    }
    ASSERT_TRUE(index.Batch(*b).has_value());
  }
  auto reader = reference.Reader();
  auto term = [](const char* t, const char* f) {
    auto q = search::query::NewTermQuery(t);
    q->SetField(f);
    return search::query::QueryPtr(q);
  };
  const std::vector<std::vector<std::pair<const char*, const char*>>> queries = {
      {{"shoes", "title"}, {"red", "items.color"}},
      {{"red", "items.color"}, {"big", "items.size"}},
      {{"shoes", "title"}, {"big", "items.size"}},
      {{"boots", "title"}, {"green", "items.color"}},
  };
  for (const auto& terms : queries) {
    std::vector<search::query::QueryPtr> parts;
    for (const auto& [t, f] : terms) parts.push_back(term(t, f));
    auto q = search::query::NewConjunctionQuery(parts);
    auto req = NewSearchRequestOptions(q, 20, 0, false);
    auto res = index.Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    std::vector<std::string> got;
    for (const auto& h : res->Hits) got.push_back(h->ID);
    std::sort(got.begin(), got.end());

    korvi::SearchContext ctx;
    // Set by hand because this side opens the searcher itself and does not go through
    // index.Search.
    ctx.nested_search = true;
    auto s = q->Searcher(&ctx, *reader, m.get(), search::SearcherOptions{});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // The reader is also passed as a NestedReader, through which the collector can join child
    // matches to their top-level document.
    search::collector::TopNCollector collector(20, 0, NewSearchRequest(q).Sort.Copy(),
                                               dynamic_cast<korvi::NestedReader*>(reader.get()));
    ASSERT_TRUE(collector.Collect(ctx, **s, *reader).has_value());
    (void)(*s)->Close();
    std::vector<std::string> want;
    for (const auto* d : collector.Results()) want.push_back(reader->ExternalID(d->IndexInternalID).value());
    // Both lists are sorted, so only the sets of documents are compared and not their ranking.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << terms[0].first << " " << terms[1].first;
    // One answer is also written out, so the two sides cannot simply agree on a wrong result. Of
    // the shoes, r1 and r4 have a red item; r2 has only blue, r5 has no items, and r3 is red but
    // boots.
    if (std::string_view(terms[0].first) == "shoes" && std::string_view(terms[1].first) == "red") {
      EXPECT_EQ(got, (std::vector<std::string>{"r1", "r4"}));
    }
  }
  ASSERT_TRUE(index.Close().has_value());
}

}  // namespace
}  // namespace korvi
