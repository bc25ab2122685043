// Opening an index on disk with a changed mapping: the accepted change is
// carried out without analysing a document again, a refused one leaves the
// index as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index/brenix/skorn/skorn.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/sort/sort.h"
#include "korvi/search_corpus_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testenv::Term;

// The batch loop in SetUp hands out kUpdateDocs / kUpdateBatches = 2000 / 5 = 400 documents at a
// time, so a count that does not divide evenly would leave the last documents unindexed. The
// expected counts below also take a half and a quarter of it, so it has to stay a multiple of 4 as
// well.
constexpr int kUpdateDocs = 2000;
constexpr int kUpdateBatches = 5;

// The article mapping with a field "tags" that is not in "_all", and no
// dynamic mapping at all (a field can only be removed then).
std::shared_ptr<mapping::IndexMappingImpl> UpdateTagsMapping(bool with_tags) {
  auto m = testenv::ArticleMapping();
  m->IndexDynamic = m->StoreDynamic = m->DocValuesDynamic = false;
  if (with_tags) {
    auto tags = mapping::NewTextFieldMapping();
    tags.Name = "tags";
    tags.Analyzer = "standard";
    // Being outside "_all" is what makes this field removable. The refused case below erases
    // "title", which is in "_all", and gets an error instead.
    tags.IncludeInAll = false;
    mapping::DocumentMapping property;
    property.Dynamic = false;
    property.AddFieldMapping(tags);
    m->DefaultMapping.AddSubDocumentMapping("tags", std::move(property));
  }
  // Runs after "tags" is added, so that property is covered as well. Only the direct children of
  // the default mapping are reached; a deeper level would keep its own setting.
  for (auto& [name, property] : m->DefaultMapping.Properties) property.Dynamic = false;
  return m;
}

// Every value follows from i, so the tests can work out their counts: "even" matches 1000
// documents and "red" 500, and each "red" document is also an "even" one. For example, 4 gives
// "even page", "c1" and "red apple", while 6 gives "even page", "c0" and "green pear".
mapping::Value UpdateDoc(int i) {
  using mapping::Value;
  return Value::Map({{"title", Value::Text("title " + std::to_string(i))},
                     {"body", Value::Text(i % 2 == 0 ? "even page" : "odd page")},
                     {"category", Value::Text("c" + std::to_string(i % 3))},
                     {"tags", Value::Text(i % 4 == 0 ? "red apple" : "green pear")}});
}

// ExpectTagsIgnored cuts off three characters and parses the rest as the number, so the prefix has
// to keep its length.
std::string UpdateDocId(int i) { return "doc" + std::to_string(i); }

// Each test starts from its own closed index on disk, built with "tags" mapped, and opens it again
// in the way it wants to check.
class IndexUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::RegisterAll();
    dir_ = (fs::path(tmp_.path()) / "idx").string();
    // Merges off while building, so that the index keeps several segments.
    auto made = NewIndexUsing(dir_, UpdateTagsMapping(true), "brenix", "lindel",
                              std::make_shared<json>(json{{"brenixMergePlanOptions",
                                                           {{"MaxSegmentsPerTier", 1000}, {"SegmentsPerMergeTask", 1000}}}}));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    for (int b = 0; b < kUpdateBatches; ++b) {
      auto batch = (*made)->NewBatch();
      // Batch b takes the half-open range from b * 400 to (b + 1) * 400, so batch 1 holds
      // documents 400 to 799 and no document falls into two batches.
      for (int i = b * (kUpdateDocs / kUpdateBatches); i < (b + 1) * (kUpdateDocs / kUpdateBatches); ++i) {
        ASSERT_TRUE(batch->Index(UpdateDocId(i), UpdateDoc(i)).has_value());
      }
      ASSERT_TRUE((*made)->Batch(*batch).has_value());
    }
    // The tests open the same directory themselves and read the root file directly, so the index
    // must not stay open here.
    ASSERT_TRUE((*made)->Close().has_value());
  }

  std::string RootPath() const { return dir_ + "/store/root.skorn"; }

  // The mapping is passed as its serialized text, a JSON string and not a nested object. The
  // result is returned unchecked, because one test expects the opening to fail.
  vesko::Result<std::unique_ptr<IndexImpl>> OpenUpdated(const mapping::IndexMappingImpl& m) {
    return OpenIndexUsing(dir_, json{{"updated_mapping", m.ToJSON()}});
  }

  // Total counts all matches and not just the page of 10 hits. A failed search returns 0, which
  // could equal the expected count, but the failed expectation above has then already marked the
  // test as failed.
  static std::uint64_t Count(IndexImpl& index, search::query::QueryPtr q) {
    auto req = NewSearchRequestOptions(std::move(q), 10, 0, false);
    auto res = index.Search(req);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    return res ? res->Total : 0;
  }

  // What searches, hits, sorting, facets and the dictionary see of "tags".
  static void ExpectTagsIgnored(IndexImpl& index) {
    EXPECT_EQ(Count(index, Term("red", "tags")), 0u);
    auto phrase = std::make_shared<search::query::MatchPhraseQuery>("red apple");
    phrase->FieldVal = "tags";
    EXPECT_EQ(Count(index, phrase), 0u);
    // Other fields are as they were.
    EXPECT_EQ(Count(index, Term("even")), static_cast<std::uint64_t>(kUpdateDocs / 2));

    auto req = NewSearchRequestOptions(Term("even"), 20, 0, false);
    // Asks for all stored fields, so a hit without "tags" shows that the field is hidden and not
    // merely that it was not requested.
    req.Fields = {"*"};
    req.SortByCustom([] {
      search::SortOrder order;
      order.Append(std::make_unique<search::SortField>("tags", false, search::SortFieldType::kString));
      return order;
    }());
    req.AddFacet("tags", NewFacetRequest("tags", 5));
    auto res = index.Search(req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    ASSERT_EQ(res->Hits.size(), 20u);
    for (const auto& hit : res->Hits) {
      EXPECT_FALSE(hit->Fields.contains("tags")) << hit->ID;
      EXPECT_TRUE(hit->Fields.contains("title")) << hit->ID;
    }
    ASSERT_TRUE(res->Facets.has_value());
    const auto& facet = res->Facets->results.at("tags");
    EXPECT_EQ(facet.Total, 0);
    // Each of the 1000 matching documents counts as lacking the field, although all of them were
    // indexed with a value for it.
    EXPECT_EQ(facet.Missing, static_cast<std::int64_t>(kUpdateDocs / 2));

    // Sorted by the field alone, as the value columns do it: with its values
    // seen, every hit of the first page would be an "apple" document.
    auto sorted = NewSearchRequestOptions(Term("even"), 20, 0, false);
    sorted.SortByCustom([] {
      search::SortOrder order;
      order.Append(std::make_unique<search::SortField>("tags", false, search::SortFieldType::kString));
      return order;
    }());
    for (SearchRequest* r : {&req, &sorted}) {
      auto page = index.Search(*r);
      ASSERT_TRUE(page.has_value()) << page.error().text();
      int pears = 0;
      // "doc6" gives 6 % 4 = 2, a "green pear" document. The query matches even numbers only, so
      // the remainder is 0 for apples or 2 for pears. An id without a number after its third
      // character would make std::stoi throw.
      for (const auto& hit : page->Hits) pears += std::stoi(hit->ID.substr(3)) % 4 == 2 ? 1 : 0;
      EXPECT_GT(pears, 0);
    }

    // Document 4 was indexed with "red apple", so its stored fields would show "tags" if the field
    // were not ignored.
    auto doc = index.Document(UpdateDocId(4));
    ASSERT_TRUE(doc.has_value());
    ASSERT_NE(*doc, nullptr);
    bool has_tags = false;
    (*doc)->VisitFields([&](Field& f) { has_tags = has_tags || f.Name() == "tags"; });
    EXPECT_FALSE(has_tags);
  }

  // Collects the terms in the order the dictionary yields them, ending at a null entry or at the
  // first error. A dictionary that cannot be opened gives an empty list and a failed expectation.
  static std::vector<std::string> Terms(IndexImpl& index, std::string_view field) {
    std::vector<std::string> out;
    auto dict = index.FieldDict(field);
    EXPECT_TRUE(dict.has_value());
    if (!dict) return out;
    for (;;) {
      auto e = (*dict)->Next();
      EXPECT_TRUE(e.has_value());
      if (!e || *e == nullptr) break;
      out.push_back((*e)->Term);
    }
    EXPECT_TRUE((*dict)->Close().has_value());
    return out;
  }

  vesko::testing::TempDir tmp_;
  std::string dir_;
};

// The stages build on each other: the update is applied and closed, the records on disk are
// inspected, the index is reopened twice, and the last opening adds a document and merges. Each
// close has to come before the next opening of the same files.
TEST_F(IndexUpdateTest, RemovedFieldIsIgnoredAndDroppedByMerges) {
  const auto without = UpdateTagsMapping(false);
  {
    auto index = OpenUpdated(*without);
    ASSERT_TRUE(index.has_value()) << index.error().text();
    EXPECT_EQ((*index)->Mapping()->ToJSON(), without->ToJSON());
    EXPECT_EQ((*index)->DocCount().value(), static_cast<std::uint64_t>(kUpdateDocs));
    ExpectTagsIgnored(**index);
    // The dictionary still lists the terms the segments hold.
    EXPECT_EQ(Terms(**index, "tags"), (std::vector<std::string>{"apple", "green", "pear", "red"}));
    ASSERT_TRUE((*index)->Close().has_value());
  }

  // Every snapshot record carries the flags, written by the current writer.
  {
    brenix::SkornOptions o;
    o.file_hooks = false;
    auto store = brenix::RootSkornImpl::Open(RootPath(), 0600, o);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    int records = 0;
    int segments = 0;
    ASSERT_TRUE((*store)
                    ->View([&](brenix::SkornTxImpl& tx) -> vesko::Status {
                      auto s = tx.Bucket("s");
                      auto c = s->Cursor();
                      for (auto e = c.First(); e; e = c.Next()) {
                        auto rec = s->GetBucket(e->key);
                        ++records;
                        EXPECT_EQ(rec->GetBucket("m")->Get("fileWriterID", nullptr).value(), std::string());
                        // Both sides are parsed before comparing, so the order of keys in the
                        // stored text does not matter.
                        EXPECT_EQ(json::parse(rec->GetBucket("i")->Get("_mapping", nullptr).value().value()),
                                  json::parse(without->ToJSON()));
                        auto rc = rec->Cursor();
                        for (auto k = rc.First(); k; k = rc.Next()) {
                          if (k->key == "i" || k->key == "m") continue;
                          ++segments;
                          auto fields = rec->GetBucket(k->key)->Get("fields", nullptr).value();
                          // The whole object is compared, so a flag on any field other than "tags"
                          // would fail here too.
                          EXPECT_EQ(json::parse(fields.value()),
                                    (json{{"tags", {{"Deleted", true}, {"Store", false}, {"Index", false},
                                                    {"DocValues", false}}}}));
                        }
                      }
                      return vesko::Ok();
                    })
                    .has_value());
    // Without these two lower bounds the checks inside the loop would pass on a store that has no
    // records or segments.
    EXPECT_GE(records, 1);
    EXPECT_GE(segments, 2);
    ASSERT_TRUE((*store)->Close().has_value());
  }

  // Reopened with the option again and without it: the flags stay, and new
  // documents are mapped without the removed field.
  {
    // The stored mapping already lacks "tags" at this point, so this shows that applying the same
    // update a second time is accepted.
    auto again = OpenUpdated(*without);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    ExpectTagsIgnored(**again);
    ASSERT_TRUE((*again)->Close().has_value());
  }
  // No updated mapping is passed, so the mapping without "tags" has to come from the index itself.
  auto index = OpenIndexUsing(dir_, json(nullptr));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_EQ((*index)->Mapping()->ToJSON(), without->ToJSON());
  ExpectTagsIgnored(**index);
  // The number 2001 is odd, so this document has "odd page" and does not match "even". The later
  // call of ExpectTagsIgnored relies on that: its count stays 1000, and the id "new" never reaches
  // the parsing of document numbers.
  ASSERT_TRUE((*index)->Index("new", UpdateDoc(kUpdateDocs + 1)).has_value());
  auto added = (*index)->Document("new");
  ASSERT_TRUE(added.has_value());
  ASSERT_NE(*added, nullptr);
  std::set<std::string> names;
  (*added)->VisitFields([&](Field& f) { names.insert(std::string(f.Name())); });
  EXPECT_FALSE(names.contains("tags"));
  EXPECT_TRUE(names.contains("title"));

  // Merging drops the field from the segments it writes.
  auto engine = (*index)->Advanced();
  ASSERT_TRUE(engine.has_value());
  auto* segmented = dynamic_cast<brenix::Brenix*>(*engine);
  ASSERT_NE(segmented, nullptr);
  ASSERT_TRUE(segmented->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  auto fields = (*index)->Fields();
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(std::count(fields->begin(), fields->end(), "tags"), 0) << fields->size();
  // Before the merge the same call still returned four terms, so an empty list shows that the
  // segments were rewritten and not just filtered.
  EXPECT_TRUE(Terms(**index, "tags").empty());
  ExpectTagsIgnored(**index);
  ASSERT_TRUE((*index)->Close().has_value());
}

TEST_F(IndexUpdateTest, RefusedUpdateLeavesTheIndexAsItWas) {
  // Taken while the index is closed, so the comparison after the refusal covers everything the
  // attempt might have written to the root file.
  const auto bytes = vesko::ReadFile(RootPath());
  ASSERT_TRUE(bytes.has_value());
  // "title" is in "_all": removing it needs documents analysed again.
  auto refused = UpdateTagsMapping(true);
  refused->DefaultMapping.Properties.erase("title");
  auto index = OpenUpdated(*refused);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().text(), "deleted field present in '_all' field");
  EXPECT_EQ(vesko::ReadFile(RootPath()).value(), *bytes);

  // The index was left closed: it opens again, unchanged.
  auto plain = OpenIndexUsing(dir_, json(nullptr));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  // All 500 "red" documents are still found, so the refused update left no flag on "tags" either.
  EXPECT_EQ(Count(**plain, Term("red", "tags")), static_cast<std::uint64_t>(kUpdateDocs / 4));
  EXPECT_EQ((*plain)->Mapping()->ToJSON(), UpdateTagsMapping(true)->ToJSON());
  ASSERT_TRUE((*plain)->Close().has_value());
}

TEST_F(IndexUpdateTest, UnchangedMappingOpensWithoutUpdates) {
  auto index = OpenUpdated(*UpdateTagsMapping(true));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  // Passing a mapping equal to the stored one must not mark any field as deleted, so "tags" keeps
  // its 500 matches.
  EXPECT_EQ(Count(**index, Term("red", "tags")), static_cast<std::uint64_t>(kUpdateDocs / 4));
  ASSERT_TRUE((*index)->Close().has_value());
}

}  // namespace
}  // namespace korvi
