// Typed searches with snippets give the same results whether the engine
// decodes term locations for every matching page or only for the pages it
// returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/search/search.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/search.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

// The answer to `text` as its total, page key and documents, with locations
// decoded for every matching page or only for the returned ones (`defer`).
std::string Answer(Indexer& ix, const std::string& text, int limit, const char* highlight, bool defer) {
  korvi::search::SetDeferLocations(defer);
  Query q;
  q.Text = text;
  q.Limit = limit;
  q.Highlight = highlight;
  auto r = ix.Search(q);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r) return std::string();
  std::string out = fmt::format("total {} key {}\n", r->Total, r->PageKey);
  for (const auto& d : r->Documents) out += d.ToJSONValue().dump() + "\n";
  return out;
}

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
  auto run = [&](const char* text, const char* highlight, bool defer) { return Answer(*ix, text, 10, highlight, defer); };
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

// Typed phrases on real text (the system's licence files, a paragraph a
// page, in two languages' indexes): a phrase is searched in the title and
// in the text, and most of its pages score below the page's floor. Their
// locations are made only for the pages kept; the answers, snippets
// included, are those of locations made for every page.
TEST(DeferredLocationsSearchTest, TypedPhrasesOnRealTextAsDecodedAtOnce) {
  const std::filesystem::path dir = "/usr/share/common-licenses";
  std::vector<std::string> paragraphs;
  for (const char* name : {"GPL-3", "GPL-2", "LGPL-2.1", "Apache-2.0", "MPL-2.0", "GFDL-1.3", "Artistic"}) {
    std::ifstream in(dir / name);
    std::string line;
    std::string para;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        if (para.size() > 40) paragraphs.push_back(para);
        para.clear();
      } else {
        para += line + "\n";
      }
    }
    if (para.size() > 40) paragraphs.push_back(para);
  }
  if (paragraphs.size() < 200) GTEST_SKIP() << "the licence files are missing";
  vesko::testing::TempDir tmp;
  auto made = Indexer::New(testenv::Config(tmp.path()));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::unique_ptr<Indexer> ix = std::move(*made);
  // One batch: a segment per index, so that pages of equal score keep their
  // order between the searches compared.
  MultiBatch batch = ix->NewMultiBatch();
  std::set<std::string> phrases;
  for (std::size_t n = 0; n < paragraphs.size(); ++n) {
    std::istringstream words(paragraphs[n]);
    std::vector<std::string> w;
    // The paragraph's opening run of plain words: the phrases are made of
    // them.
    for (std::string x; words >> x && w.size() < 12;) {
      if (!std::all_of(x.begin(), x.end(), [](unsigned char c) { return std::isalpha(c) != 0; })) break;
      w.push_back(x);
    }
    // The title is the paragraph's opening words.
    std::string title;
    for (std::size_t i = 0; i < w.size() && i < 6; ++i) title += (i ? " " : "") + w[i];
    if (n % 9 == 0 && w.size() >= 2) phrases.insert("\"" + w[0] + " " + w[1] + "\"");
    if (n % 23 == 0 && w.size() >= 5) phrases.insert("\"" + w[2] + " " + w[3] + " " + w[4] + "\"");
    auto d = testenv::WebDoc(fmt::format("https://licences.example/{}", n), title, paragraphs[n],
                             n % 4 == 0 ? "de" : "en");
    auto st = batch.Add(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  auto saved = batch.Save();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  for (const char* common : {"\"of the\"", "\"the license\"", "\"free software\"", "\"this license\"",
                             "\"the work\"", "\"you may\"", "\"in the\"", "\"source code\"",
                             "\"the terms of the\"", "\"copyright holder\""}) {
    phrases.insert(common);
  }
  auto run = [&](const std::string& text, const char* highlight, bool defer) {
    return Answer(*ix, text, 100, highlight, defer);
  };
  std::size_t found = 0;
  std::size_t past_a_page = 0;
  for (const std::string& text : phrases) {
    for (const char* highlight : {"", "text", "HTML"}) {
      SCOPED_TRACE(fmt::format("{} highlight {}", text, highlight));
      const std::string eager = run(text, highlight, false);
      EXPECT_EQ(run(text, highlight, true), eager);
      if (eager.find("\n{") != std::string::npos) ++found;
      if (std::count(eager.begin(), eager.end(), '\n') > 100) ++past_a_page;
    }
  }
  // Most phrases find pages (a phrase of stop words finds none), and some
  // more than one answer holds: their floor drops pages.
  EXPECT_GE(found, phrases.size() * 3 * 3 / 4);
  EXPECT_GE(past_a_page, 3u);
  korvi::search::SetDeferLocations(true);
  ix->Close();
}

}  // namespace
}  // namespace vesko::server::indexer
