// The values of hits read straight from their stored records, from the
// files of an index reopened from disk (so that the records are copied out
// of the segment files), are those read from the rebuilt documents, and the
// texts indexed: over the licence texts and Debian copyright files of this
// system.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/hit_fields.h"
#include "korvi/search/query/match_all_query.h"
#include "korvi/search_corpus_test.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using testenv::Article;

std::vector<Article> RealArticles(std::size_t max) {
  std::vector<std::string> paths;
  for (const char* dir : {"/usr/share/common-licenses", "/usr/share/doc"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) paths.push_back(e.path());
      const auto copyright = e.path() / "copyright";
      if (e.is_directory() && fs::is_regular_file(copyright)) paths.push_back(copyright);
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Article> out;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const int n = static_cast<int>(out.size());
    out.push_back(Article{"doc" + std::to_string(n), p, ss.str(), fs::path(p).parent_path().filename().string(),
                          n % 365, static_cast<double>(ss.str().size() % 1000) / 10});
    if (out.size() >= max) break;
  }
  return out;
}

TEST(HitFieldsRealTextTest, ValuesReadAsStoredEqualTheRebuiltDocumentsAndTheTexts) {
  testenv::RegisterAll();
  const auto articles = RealArticles(300);
  ASSERT_GT(articles.size(), 20u);
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  {
    auto created = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    for (std::size_t at = 0; at < articles.size(); at += 70) {
      auto b = (*created)->NewBatch();
      for (std::size_t i = at; i < std::min(articles.size(), at + 70); ++i) {
        ASSERT_TRUE(b->Index(articles[i].id, testenv::ArticleValue(articles[i])).has_value());
      }
      ASSERT_TRUE((*created)->Batch(*b).has_value());
    }
    ASSERT_TRUE((*created)->Close().has_value());
  }
  auto index = OpenIndexUsing(dir, nlohmann::json(nullptr));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  auto all = NewSearchRequestOptions(search::query::NewMatchAllQuery(), 1000, 0, false);
  auto found = (*index)->Search(all);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->Hits.size(), articles.size());
  auto backend = (*index)->Advanced();
  ASSERT_TRUE(backend.has_value());
  auto reader = (*backend)->Reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  std::map<std::string, const Article*> by_id;
  for (const auto& a : articles) by_id[a.id] = &a;

  // Read as stored when the record holds texts and numbers only (the date
  // omitted), else rebuilt; a repeated name always takes the rebuilt road.
  const struct {
    std::vector<std::string> fields, omit;
  } cases[] = {
      {{"*"}, {"date"}}, {{"*"}, {"date", "body"}}, {{"*"}, {"body", "date", "category"}}, {{"title"}, {}},
      {{"rank"}, {}},    {{"body"}, {}},            {{"*"}, {}},
  };
  for (const auto& c : cases) {
    for (const auto& hit_found : found->Hits) {
      SCOPED_TRACE(hit_found->ID);
      auto load = [&](std::vector<std::string> fields) {
        return testenv::LoadFieldsOf(*hit_found, std::move(fields), c.omit, **reader);
      };
      std::vector<std::string> twice = c.fields;
      twice.push_back(c.fields.front());
      const auto direct = load(c.fields);
      ASSERT_EQ(direct, load(twice)) << c.fields.front();
      const Article& a = *by_id.at(hit_found->ID);
      auto text = [&](const char* name) -> std::string {
        auto it = direct.second.find(name);
        return it == direct.second.end() || !it->second.IsString() ? "" : it->second.AsString();
      };
      const bool all = c.fields.front() == "*";
      auto shown = [&](const char* name) {
        return (all || c.fields.front() == name) && std::find(c.omit.begin(), c.omit.end(), name) == c.omit.end();
      };
      EXPECT_EQ(text("title"), shown("title") ? a.title : "");
      EXPECT_EQ(text("body"), shown("body") ? a.body : "");
      EXPECT_EQ(text("category"), shown("category") ? a.category : "");
      if (shown("rank")) {
        ASSERT_TRUE(direct.second.contains("rank"));
        EXPECT_EQ(direct.second.at("rank"), search::FieldValue(a.rank));
      } else {
        EXPECT_FALSE(direct.second.contains("rank"));
      }
    }
  }
  ASSERT_TRUE((*reader)->Close().has_value());
  ASSERT_TRUE((*index)->Close().has_value());
}

}  // namespace
}  // namespace korvi
