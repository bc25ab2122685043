// Typed searches with snippets give the same results whether the engine
// decodes term locations for every matching page or only for the pages it
// returns.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/search/search.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/search.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

TEST(DeferredLocationsSearchTest, TypedQueriesWithSnippetsAsDecodedAtOnce) {
  vesko::testing::TempDir tmp;
  auto made = Indexer::New(testenv::Config(tmp.path()));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::unique_ptr<Indexer> ix = std::move(*made);
  const char* words[] = {"garden", "river", "engine", "coffee", "market", "planet", "silver", "gardens"};
  // Two languages: one index each, searched together. One batch: a segment
  // per index, which nothing merges or renumbers between the searches
  // compared (pages of equal score keep their order).
  MultiBatch batch = ix->NewMultiBatch();
  for (int n = 0; n < 180; ++n) {
    std::string text;
    for (int w = 0; w < 10 + n % 13; ++w) {
      text += words[(n * w + w * w) % 8];
      text.push_back(w % 5 == 4 ? '.' : ' ');
      text.push_back(' ');
    }
    auto d = testenv::WebDoc(fmt::format("https://site{}.example/{}/page{}", n % 30, words[n % 8], n),
                             fmt::format("{} {} {}", words[(n * 3) % 8], words[(n * 5 + 1) % 8], n), text,
                             n % 3 == 0 ? "de" : "en");
    auto st = batch.Add(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  auto saved = batch.Save();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  auto run = [&](const char* text, const char* highlight, bool defer) {
    korvi::search::SetDeferLocations(defer);
    Query q;
    q.Text = text;
    q.Limit = 10;
    q.Highlight = highlight;
    auto r = ix->Search(q);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r) return std::string();
    std::string out = fmt::format("total {} key {}\n", r->Total, r->PageKey);
    for (const auto& d : r->Documents) out += d.ToJSONValue().dump() + "\n";
    return out;
  };
  for (const char* text : {"g", "ga", "gard", "garden", "garden river", "\"garden river\"",
                           "site:site7.example garden", "garden -river", "river engine", "page1", "example"}) {
    for (const char* highlight : {"HTML", "text", "tui"}) {
      SCOPED_TRACE(fmt::format("{} highlight {}", text, highlight));
      const std::string eager = run(text, highlight, false);
      EXPECT_NE(eager.find("\n{"), std::string::npos);
      EXPECT_EQ(run(text, highlight, true), eager);
    }
  }
  korvi::search::SetDeferLocations(true);
  ix->Close();
}

}  // namespace
}  // namespace vesko::server::indexer
