// Test support: an index on disk made of several segments, for tests that
// compare two ways of running the same search over replaced and deleted
// pages.
#ifndef KORVI_SEGMENTED_INDEX_TEST_H_
#define KORVI_SEGMENTED_INDEX_TEST_H_

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/batch.h"
#include "korvi/index_impl.h"
#include "korvi/search/document_match.h"
#include "korvi/search/query/json/query_json.h"

namespace korvi::testenv {

struct SegmentedIndexPlan {
  std::shared_ptr<mapping::IndexMappingImpl> mapping;
  int batches = 4;    // one segment each
  int per_batch = 0;  // document numbers batch × per_batch onwards
  std::function<std::string(int)> id;
  std::function<mapping::Value(int)> doc;
  // Re-indexed in the last batch as doc(number + replace_shift), after its
  // own documents, and then the deleted ones.
  std::vector<int> replaced;
  int replace_shift = 0;
  std::vector<int> deleted;
  // Merges off: searches compared see the same segments.
  bool no_merges = true;
  // Closed once written and opened again.
  bool reopen = false;
};

// Documents are made in a fixed order (each batch's numbers, then the
// replacements), so a generator drawing from a seeded engine makes the
// same corpus every time.
inline void BuildSegmentedIndex(const std::string& dir, const SegmentedIndexPlan& plan, IndexImpl** out) {
  std::shared_ptr<nlohmann::json> options;
  if (plan.no_merges) {
    options = std::make_shared<nlohmann::json>(nlohmann::json{
        {"brenixMergePlanOptions", {{"MaxSegmentsPerTier", 1000}, {"SegmentsPerMergeTask", 1000}}}});
  }
  auto made = NewIndexUsing(dir, plan.mapping, "brenix", "lindel", options);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::unique_ptr<IndexImpl> index = std::move(*made);
  for (int batch = 0; batch < plan.batches; ++batch) {
    auto b = index->NewBatch();
    for (int i = batch * plan.per_batch; i < (batch + 1) * plan.per_batch; ++i) {
      ASSERT_TRUE(b->Index(plan.id(i), plan.doc(i)).has_value());
    }
    if (batch == plan.batches - 1) {
      for (int i : plan.replaced) ASSERT_TRUE(b->Index(plan.id(i), plan.doc(i + plan.replace_shift)).has_value());
      for (int i : plan.deleted) b->Delete(plan.id(i));
    }
    ASSERT_TRUE(index->Batch(*b).has_value());
  }
  if (plan.reopen) {
    ASSERT_TRUE(index->Close().has_value());
    index.reset();
    auto reopened = OpenIndexUsing(dir, options ? *options : nlohmann::json::object());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
    index = std::move(*reopened);
  }
  *out = index.release();
}

// Closes and frees an index BuildSegmentedIndex made, if any.
inline void DropSegmentedIndex(IndexImpl*& index) {
  if (index != nullptr) (void)index->Close();
  delete index;
  index = nullptr;
}

// The values that page after `hit` under `sort`: a score as the shortest
// text that reads back as the same double, other keys as decoded.
inline std::vector<std::string> SearchAfterValues(const search::DocumentMatch& hit,
                                                  const std::vector<std::string>& sort) {
  std::vector<std::string> values;
  values.reserve(sort.size());
  for (std::size_t k = 0; k < sort.size(); ++k) {
    if (sort[k] == "_score" || sort[k] == "-_score") {
      char buf[64];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, hit.Score);
      values.emplace_back(buf, ptr);
    } else {
      values.push_back(hit.DecodedSort.at(k));
    }
  }
  return values;
}

// `query_json` run on `index` with `size` hits from `from`, body fragments
// and locations, as `finish` completes the request (the order, say). A query
// that does not parse or a search that fails is a test failure and gives
// nothing.
inline std::optional<SearchResult> SearchJSON(IndexImpl* index, const std::string& query_json, std::int64_t size,
                                              std::int64_t from,
                                              const std::function<void(SearchRequest&)>& finish = {}) {
  auto query = search::query::ParseQuery(query_json);
  EXPECT_TRUE(query.has_value()) << query.error().text();
  if (!query) return std::nullopt;
  auto req = NewSearchRequestOptions(*query, size, from, false);
  req.Highlight = NewHighlight();
  req.Highlight->AddField("body");
  req.IncludeLocations = true;
  if (finish) finish(req);
  auto res = index->Search(req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  if (!res) return std::nullopt;
  return *std::move(res);
}

// Every `step`-th number of [from, to).
inline std::vector<int> EveryNth(int from, int to, int step) {
  std::vector<int> out;
  for (int i = from; i < to; i += step) out.push_back(i);
  return out;
}

}  // namespace korvi::testenv

#endif  // KORVI_SEGMENTED_INDEX_TEST_H_
