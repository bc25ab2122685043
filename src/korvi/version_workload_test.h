// The workload, queries and reference results that the tests of the older
// segment versions share: the same batches, replacements, deletions and merge
// on an index forced to a version and on one in version 17.
#pragma once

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

namespace korvi::version_workload {

namespace fs = std::filesystem;
using nlohmann::json;

// Order matters here: MakeArticle takes categories from the first four words only. The category
// queries look for "window" and "river", which would match nothing if those words moved further
// down.
inline const std::vector<std::string> kWords = {"river", "stone", "garden", "window", "paper", "signal", "orange",
                                         "travel", "winter", "market", "silver", "engine", "forest", "letter",
                                         "bridge", "camera", "planet", "yellow", "harbor", "castle"};

// The article depends on the generator's state as well as on i, so the same i gives new text on a
// later call, which is how Workload makes replacements. Adding, removing or moving a draw changes
// every later document. Plain modulo on mt19937 gives the same values with any standard library,
// which the standard distributions do not promise.
inline testenv::Article MakeArticle(std::mt19937& rng, int i) {
  auto words = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) {
      if (k > 0) s += ' ';
      s += kWords[rng() % kWords.size()];
    }
    return s;
  };
  testenv::Article a;
  // Workload formats the ids it deletes in the same way; the two patterns must stay alike or
  // deletions would miss. The zero padding makes text order match number order up to 9999.
  a.id = fmt::format("doc-{:04}", i);
  // One to three words here, and three to 22 in the body.
  a.title = words(1 + static_cast<int>(rng() % 3));
  a.body = words(3 + static_cast<int>(rng() % 20));
  a.category = kWords[rng() % 4];
  a.day = static_cast<std::int64_t>(rng() % 400);
  a.rank = static_cast<double>(rng() % 100);
  return a;
}

// Segment files of an index directory with their version and chunk mode.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> SegmentFooters(const std::string& dir) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // Directory iteration has no specified order, so the result should not be compared by position.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".dru") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(bytes.size(), 12u);
    // EXPECT_GE records a failure but carries on, so this check is what keeps size - 12 from
    // wrapping around on a short file.
    if (bytes.size() < 12) continue;
    auto be32 = [&](std::size_t at) {
      return vesko::LoadBEUnchecked<std::uint32_t>(reinterpret_cast<const std::byte*>(bytes.data() + at));
    };
    // The version sits eight bytes before the end and the chunk mode twelve, both big-endian; in a
    // 100-byte file they start at offsets 92 and 88. The last four bytes are not read.
    out.emplace_back(be32(bytes.size() - 8), be32(bytes.size() - 12));
  }
  return out;
}

// ReferenceResults uses the query text itself as its map key, so each entry must be distinct.
inline const std::vector<std::string> kQueries = {
    R"({"match": "river", "field": "body"})",
    R"({"match": "stone garden", "field": "body"})",
    R"({"match_phrase": "river stone", "field": "body"})",
    R"({"term": "window", "field": "category"})",
    R"({"prefix": "wi", "field": "title"})",
    R"({"query": "title:paper body:signal"})",
    R"({"query": "+body:forest -title:letter"})",
    R"({"min": 20, "max": 60, "field": "rank"})",
    R"({"conjuncts": [{"match": "engine", "field": "body"}, {"match": "planet", "field": "body"}]})",
    R"({"disjuncts": [{"match": "castle", "field": "title"}, {"term": "river", "field": "category"}]})",
    R"({"wildcard": "s*r", "field": "body"})",
    R"({"match_all": {}})",
};

// Hits as (id, score), in the order given, and the total.
struct Found {
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, double>> hits;
  // Compares hit order and scores exactly, with no tolerance for floating-point differences.
  bool operator==(const Found&) const = default;
};

// Sorting by id after score settles ties, so equal scores cannot make the hit order differ between
// two indexes.
inline Found Search(IndexImpl& index, const std::string& query) {
  Found f;
  auto res = testenv::SearchJSON(&index, query, 1000, 0, [](SearchRequest& r) { r.SortBy({"-_score", "_id"}); });
  if (!res) return f;
  f.total = res->Total;
  for (const auto& h : res->Hits) f.hits.emplace_back(h->ID, h->Score);
  return f;
}

// Four batches with replacements and deletions, then one merge: the same
// workload in every version.
inline void Workload(IndexImpl& index) {
  // The fixed seed makes each call replay the same batches, which is what makes results from two
  // indexes comparable.
  std::mt19937 rng(42);
  int next = 0;
  for (int batch = 0; batch < 4; ++batch) {
    auto b = index.NewBatch();
    for (int k = 0; k < 40; ++k) {
      // next runs on across batches, so the four of them create doc-0000 to doc-0159.
      const auto a = MakeArticle(rng, next++);
      ASSERT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
    }
    // The first batch must be left out: next - 40 is 0 there, and the modulo below would divide by
    // zero.
    if (batch > 0) {
      // Replace a few earlier documents and delete others.
      for (int k = 0; k < 5; ++k) {
        // Limits the choice to documents of earlier batches: in the second batch next is 80, so
        // the number falls in 0 to 39.
        auto a = MakeArticle(rng, static_cast<int>(rng() % static_cast<unsigned>(next - 40)));
        ASSERT_TRUE(b->Index(a.id, testenv::ArticleValue(a)).has_value());
      }
      // Unlike the replacements, this range includes the current batch, so a deletion can hit a
      // document indexed or replaced moments before, or one that is already gone.
      for (int k = 0; k < 6; ++k) b->Delete(fmt::format("doc-{:04}", rng() % static_cast<unsigned>(next)));
    }
    ASSERT_TRUE(index.Batch(*b).has_value());
  }
}

// The reference: the same workload on an index in version 17.
inline std::map<std::string, Found> ReferenceResults(const std::string& dir) {
  std::map<std::string, Found> out;
  auto made = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", nullptr);
  EXPECT_TRUE(made.has_value()) << made.error().text();
  // ASSERT macros need a function returning void, so the failure is recorded with EXPECT and the
  // function leaves by hand before made is dereferenced.
  if (!made) return out;
  Workload(**made);
  auto* engine = dynamic_cast<brenix::Brenix*>((*made)->Advanced().value());
  // Workload ends with its last batch, so the merge is made here, before any query runs.
  EXPECT_TRUE(engine->ForceMerge(vesko::CancelToken(), nullptr).has_value());
  for (const auto& q : kQueries) out[q] = Search(**made, q);
  EXPECT_TRUE((*made)->Close().has_value());
  return out;
}

}  // namespace korvi::version_workload
