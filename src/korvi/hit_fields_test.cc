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
#include "korvi/search/capability_cast.h"
#include "korvi/search/freq_norm_walk.h"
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

// Writes an index of the articles at `dir`, 70 to a batch so that it holds
// several segments, deletes every `delete_every`-th of them (none at 0),
// and closes it.
void WriteArticleIndex(const std::string& dir, const std::vector<Article>& articles, std::size_t delete_every) {
  auto created = NewIndexUsing(dir, testenv::ArticleMapping(), "brenix", "lindel", nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  for (std::size_t at = 0; at < articles.size(); at += 70) {
    auto b = (*created)->NewBatch();
    for (std::size_t i = at; i < std::min(articles.size(), at + 70); ++i) {
      ASSERT_TRUE(b->Index(articles[i].id, testenv::ArticleValue(articles[i])).has_value());
    }
    ASSERT_TRUE((*created)->Batch(*b).has_value());
  }
  if (delete_every > 0) {
    auto gone = (*created)->NewBatch();
    for (std::size_t i = 0; i < articles.size(); i += delete_every) gone->Delete(articles[i].id);
    ASSERT_TRUE((*created)->Batch(*gone).has_value());
  }
  ASSERT_TRUE((*created)->Close().has_value());
}

TEST(HitFieldsRealTextTest, ValuesReadAsStoredEqualTheRebuiltDocumentsAndTheTexts) {
  testenv::RegisterAll();
  const auto articles = RealArticles(300);
  ASSERT_GT(articles.size(), 20u);
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  ASSERT_NO_FATAL_FAILURE(WriteArticleIndex(dir, articles, 0));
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

// The frequencies and norms a reader walks without posting records are
// those Next gives, posting for posting, for every term of every field of
// an index of several segments with deleted documents, reopened from disk;
// and the reader is at its end after the walk, as after the last Next.
TEST(FreqNormWalkRealTextTest, WalkGivesWhatNextGives) {
  testenv::RegisterAll();
  const auto articles = RealArticles(300);
  ASSERT_GT(articles.size(), 20u);
  vesko::testing::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "idx").string();
  ASSERT_NO_FATAL_FAILURE(WriteArticleIndex(dir, articles, 7));
  auto index = OpenIndexUsing(dir, nlohmann::json(nullptr));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  auto backend = (*index)->Advanced();
  ASSERT_TRUE(backend.has_value());
  auto reader = (*backend)->Reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();

  using Postings = std::vector<std::pair<std::uint64_t, double>>;
  std::size_t walked = 0;
  std::size_t terms = 0;
  for (const char* field : {"body", "title", "category"}) {
    SCOPED_TRACE(field);
    std::vector<std::string> names;
    {
      auto dict = (*reader)->FieldDict(field);
      ASSERT_TRUE(dict.has_value()) << dict.error().text();
      for (;;) {
        auto e = (*dict)->Next();
        ASSERT_TRUE(e.has_value()) << e.error().text();
        if (*e == nullptr) break;
        names.push_back((*e)->Term);
      }
      ASSERT_TRUE((*dict)->Close().has_value());
    }
    ASSERT_FALSE(names.empty());
    // Every term of the small fields; of the body every fifth, the most
    // frequent words among them.
    const std::size_t stride = names.size() > 3000 ? 5 : 1;
    const struct {
      bool freq, norm;
    } opens[] = {{true, true}, {true, false}, {false, true}};
    for (std::size_t t = 0; t < names.size(); t += stride) {
      const std::string& term = names[t];
      for (const auto& o : opens) {
        SCOPED_TRACE(term + (o.freq ? " freq" : "") + (o.norm ? " norm" : ""));
        auto by_next = (*reader)->TermFieldReader(nullptr, term, field, o.freq, o.norm, false);
        ASSERT_TRUE(by_next.has_value()) << by_next.error().text();
        Postings want;
        TermFieldDoc doc;
        for (;;) {
          doc.Reset();
          auto next = (*by_next)->Next(&doc);
          ASSERT_TRUE(next.has_value()) << next.error().text();
          if (*next == nullptr) break;
          want.emplace_back((*next)->Freq, (*next)->Norm);
        }
        ASSERT_TRUE((*by_next)->Close().has_value());

        auto by_walk = (*reader)->TermFieldReader(nullptr, term, field, o.freq, o.norm, false);
        ASSERT_TRUE(by_walk.has_value()) << by_walk.error().text();
        auto* walk = search::CapabilityCast<search::FreqNormWalk>(by_walk->get());
        ASSERT_NE(walk, nullptr);
        Postings got;
        ASSERT_TRUE(walk->WalkFreqNorm([&](std::uint64_t f, double n) { got.emplace_back(f, n); }).has_value());
        EXPECT_EQ(got, want);
        auto after = (*by_walk)->Next(&doc);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after, nullptr);
        ASSERT_TRUE((*by_walk)->Close().has_value());
        walked += want.size();
      }
      ++terms;
    }
  }
  EXPECT_GT(terms, 1000u);
  EXPECT_GT(walked, 10000u);
  ASSERT_TRUE((*reader)->Close().has_value());
  ASSERT_TRUE((*index)->Close().has_value());
}

}  // namespace
}  // namespace korvi
