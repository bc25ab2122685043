// The legacy row index through the engine: the same real documents in a
// legacy index on its file store and in a segmented index answer the same
// queries with the same hits and scores, also after closing and reopening.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index/umbrana/umbrana.h"
#include "korvi/request/search_request.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/prefix_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/test_env_test.h"

namespace korvi::umbrana {
namespace {

namespace fs = std::filesystem;
using mapping::Value;

// Pages() stops at this many sections and the comparison test asserts that it got exactly this
// many, so the installed pages must yield at least 5000 sections.
constexpr std::size_t kDocuments = 5000;
constexpr const char* kPages = "/usr/share/doc/python3.11/html";

// One section of a page, indexed as one document. The id is the file's path under kPages, "#" and
// the section number, so the third section of a.html is "a.html#2".
struct Page {
  std::string id, title, body;
  double rank = 0;
};

// Lowers only the characters of `s`, so `word` must be given in lower case. `at` must not pass the
// end of `s`, because the subtraction is unsigned; at the very end it gives 0 and the answer is
// false.
bool StartsWithNoCase(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

// The page's text: scripts and styles dropped, every tag a space, a few
// entities decoded, white space folded. A hand loop, as a regular
// expression library took most of this test's time over a few hundred pages.
std::string StripTags(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  while (at < html.size()) {
    const char c = html[at];
    if (c != '<') {
      out += c;
      ++at;
      continue;
    }
    const std::size_t close = html.find('>', at);
    // A "<" with no ">" anywhere after it is plain text and is kept.
    if (close == std::string::npos) {
      out += c;
      ++at;
      continue;
    }
    bool dropped = false;
    for (std::string_view element : {std::string_view("script"), std::string_view("style")}) {
      if (!StartsWithNoCase(html, at + 1, element)) continue;
      const std::string end_tag = "</" + std::string(element) + ">";
      // Looks for the matching end tag behind the opening one and resumes after it, so nothing in
      // between reaches the output. With no end tag `dropped` stays false, and only the opening
      // tag becomes a space.
      for (std::size_t e = html.find("</", close + 1); e != std::string::npos; e = html.find("</", e + 2)) {
        if (StartsWithNoCase(html, e, end_tag)) {
          out += ' ';
          at = e + end_tag.size();
          dropped = true;
          break;
        }
      }
      break;
    }
    if (dropped) continue;
    out += ' ';
    at = close + 1;
  }
  // Runs after the tags are gone, so a decoded "<" is not taken for the start of a tag. Every
  // replacement is shorter than the entity it replaces, which is why the inner loop ends.
  for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#8217;", "'"}}) {
    for (std::size_t p; (p = out.find(from)) != std::string::npos;) out.replace(p, std::strlen(from), to);
  }
  std::string folded;
  folded.reserve(out.size());
  // A run of white space gives one space, so "a \n b" becomes "a b". The section cutter below
  // depends on this, as it looks for the space character alone.
  for (std::size_t i = 0; i < out.size();) {
    if (std::isspace(static_cast<unsigned char>(out[i]))) {
      folded += ' ';
      while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    } else {
      folded += out[i++];
    }
  }
  return folded;
}

// The documentation pages cut into sections of about 1,500 bytes (the
// package has a few hundred pages, so a page gives several documents).
std::vector<Page> Pages() {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kPages)) {
    if (e.path().extension() == ".html") files.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting gives the same sections, ids and ranks on each
  // run over the same pages.
  std::sort(files.begin(), files.end());
  std::vector<Page> out;
  for (const auto& f : files) {
    auto html = vesko::ReadFile(f.string());
    if (!html) continue;
    const std::size_t title_at = html->find("<title>");
    // A missing start tag passes npos on, so a page lacking either tag falls back to its file
    // name. The 7 below is the length of "<title>".
    const std::size_t title_end = title_at == std::string::npos ? title_at : html->find("</title>", title_at);
    std::string title = title_end == std::string::npos ? f.filename().string()
                                                       : StripTags(html->substr(title_at + 7, title_end - title_at - 7));
    const std::string text = StripTags(*html);
    std::size_t at = 0;
    for (int part = 0; at < text.size() && out.size() < kDocuments; ++part) {
      // A section ends at the first space at or after 1500 bytes, so no word is split; the last
      // one takes what is left. A text of 4000 bytes gives cuts near 1500 and 3000 and a third
      // section up to 4000. The next section starts with the space itself.
      std::size_t end = std::min(text.size(), at + 1500);
      if (end < text.size()) {
        const std::size_t sp = text.find(' ', end);
        end = sp == std::string::npos ? text.size() : sp;
      }
      Page p;
      p.id = fs::relative(f, kPages).string() + "#" + std::to_string(part);
      p.title = title;
      p.body = text.substr(at, end - at);
      // Ranks run from 0 to 999 and start again, so with 5000 documents each rank belongs to five
      // of them and a numeric range matches several documents per value.
      p.rank = static_cast<double>(out.size() % 1000);
      out.push_back(std::move(p));
      at = end;
    }
    if (out.size() >= kDocuments) break;
  }
  return out;
}

// Both indexes are created with this mapping, so a difference in their answers cannot come from
// different field settings.
std::shared_ptr<mapping::IndexMappingImpl> PageMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  mapping::DocumentMapping doc;
  auto text = [] {
    auto f = mapping::NewTextFieldMapping();
    f.Analyzer = "standard";
    f.Store = true;
    f.Index = true;
    f.IncludeTermVectors = true;
    return f;
  };
  doc.AddFieldMappingsAt("title", {text()});
  doc.AddFieldMappingsAt("body", {text()});
  auto rank = mapping::NewNumericFieldMapping();
  rank.Store = true;
  rank.Index = true;
  rank.DocValues = true;
  doc.AddFieldMappingsAt("rank", {rank});
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

// Sends batches of 500, so 5000 pages take ten. A failed ASSERT leaves only this function: the
// test is marked failed, but its caller goes on.
void Fill(IndexImpl& index, const std::vector<Page>& pages) {
  for (std::size_t i = 0; i < pages.size(); i += 500) {
    auto b = index.NewBatch();
    for (std::size_t j = i; j < std::min(pages.size(), i + 500); ++j) {
      const Page& p = pages[j];
      ASSERT_TRUE(b->Index(p.id, Value::Map({{"title", Value::Text(p.title)},
                                             {"body", Value::Text(p.body)},
                                             {"rank", Value::Float(p.rank)}}))
                      .has_value());
    }
    auto st = index.Batch(*b);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
}

struct Named {
  std::string name;
  search::query::QueryPtr query;
};

// Covers terms in two fields, phrases, prefixes and a numeric range. The query objects are built
// anew on each call.
std::vector<Named> Queries() {
  auto term = [](std::string t, std::string field = "body") {
    auto q = search::query::NewTermQuery(std::move(t));
    q->SetField(std::move(field));
    return search::query::QueryPtr(q);
  };
  auto phrase = [](std::string p) {
    auto q = search::query::NewMatchPhraseQuery(std::move(p));
    q->SetField("body");
    return search::query::QueryPtr(q);
  };
  auto prefix = [](std::string p) {
    auto q = search::query::NewPrefixQuery(std::move(p));
    q->SetField("body");
    return search::query::QueryPtr(q);
  };
  auto range = [](double lo, double hi) {
    auto q = search::query::NewNumericRangeInclusiveQuery(lo, hi, true, false);
    q->SetField("rank");
    return search::query::QueryPtr(q);
  };
  return {
      {"term function", term("function")},
      {"term iterator", term("iterator")},
      {"term tutorial in title", term("tutorial", "title")},
      {"term absent", term("zzzzqqq")},
      {"phrase standard library", phrase("standard library")},
      {"phrase for example", phrase("for example")},
      {"prefix pars", prefix("pars")},
      {"prefix excep", prefix("excep")},
      {"range 100 to 250", range(100, 250)},
  };
}

// Keys the hits by document id, so documents with equal scores may come in a different order from
// each index. The size of 10000 is above kDocuments, so no hit is cut off. A failed search gives
// an empty map and leaves `*total` as it was.
std::map<std::string, double> Hits(IndexImpl& index, const search::query::QueryPtr& q, std::uint64_t* total) {
  auto req = NewSearchRequestOptions(q, 10000, 0, false);
  auto res = index.Search(req);
  EXPECT_TRUE(res.has_value()) << res.error().text();
  std::map<std::string, double> out;
  if (!res.has_value()) return out;
  *total = res->Total;
  for (const auto& h : res->Hits) out[h->ID] = h->Score;
  return out;
}

void ExpectSameAnswers(IndexImpl& legacy, IndexImpl& segmented) {
  for (const auto& [name, q] : Queries()) {
    SCOPED_TRACE(name);
    std::uint64_t lt = 0, st = 0;
    auto l = Hits(legacy, q, &lt);
    auto s = Hits(segmented, q, &st);
    EXPECT_EQ(lt, st);
    // Two empty answers would also be equal, so each query but the one for an absent term must
    // find something.
    if (name != "term absent") {
      EXPECT_GT(st, 0u);
    }
    // Equal sizes, together with every segmented id being found in the legacy hits below, prove
    // that both sets of ids are the same.
    ASSERT_EQ(l.size(), s.size());
    for (const auto& [id, score] : s) {
      auto it = l.find(id);
      ASSERT_NE(it, l.end()) << id;
      // The tolerance is relative for scores above 1 and absolute below: a score of 20 may differ
      // by 2e-8, one of 0.5 by 1e-9.
      EXPECT_NEAR(it->second, score, 1e-9 * std::max(1.0, score)) << id;
    }
  }
}

TEST(UmbranaKorviTest, AnswersLikeTheSegmentedIndexOnRealPages) {
  if (!fs::exists(kPages)) GTEST_SKIP() << "python3.11-doc is not installed";
  testenv::RegisterAll();
  ASSERT_TRUE(RegisterUmbranaIndexType().has_value());
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), kDocuments);
  vesko::testing::TempDir tmp;
  const std::string ldir = (tmp.path() / "legacy").string(), sdir = (tmp.path() / "segmented").string();
  {
    // The legacy index is filled and closed in its own scope and opened again further down, so its
    // answers come from what the file store kept. The segmented index stays open after filling.
    auto legacy = NewIndexUsing(ldir, PageMapping(), "umbra_nix", "skorndb", nullptr);
    ASSERT_TRUE(legacy.has_value()) << legacy.error().text();
    Fill(**legacy, pages);
    ASSERT_TRUE((*legacy)->Close().has_value());
  }
  auto segmented = NewIndexUsing(sdir, PageMapping(), "brenix", "lindel", nullptr);
  ASSERT_TRUE(segmented.has_value()) << segmented.error().text();
  Fill(**segmented, pages);

  // Only the directory is passed; the index type and the store have to come from what was saved
  // there.
  auto legacy = OpenIndexUsing(ldir, nlohmann::json(nullptr));
  ASSERT_TRUE(legacy.has_value()) << legacy.error().text();
  EXPECT_EQ((*legacy)->DocCount().value(), pages.size());
  ExpectSameAnswers(**legacy, **segmented);

  auto doc = (*legacy)->Document(pages[7].id);
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(*doc, nullptr);
  ASSERT_TRUE((*legacy)->Close().has_value());
  ASSERT_TRUE((*segmented)->Close().has_value());
}

TEST(UmbranaKorviTest, MetadataWithoutTypeOpensAsLegacyIndex) {
  testenv::RegisterAll();
  ASSERT_TRUE(RegisterUmbranaIndexType().has_value());
  vesko::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "idx").string();
  {
    auto index = NewIndexUsing(dir, PageMapping(), "umbra_nix", "skorndb", nullptr);
    ASSERT_TRUE(index.has_value()) << index.error().text();
    Fill(**index, {{"a", "Alpha", "one two", 1}, {"b", "Beta", "two three", 2}});
    ASSERT_TRUE((*index)->Close().has_value());
  }
  // Overwrites the saved metadata with one that names the store but no index type. Opening must
  // then pick the legacy type, or the documents written above would not be found.
  ASSERT_TRUE(vesko::WriteFileAtomic(dir + "/index_meta.json", R"({"storage":"skorndb"})").has_value());
  auto index = OpenIndexUsing(dir, nlohmann::json(nullptr));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  std::uint64_t total = 0;
  auto q = search::query::NewTermQuery("two");
  q->SetField("body");
  auto hits = Hits(**index, q, &total);
  // "two" stands in the body of both documents.
  EXPECT_EQ(total, 2u);
  ASSERT_TRUE((*index)->Close().has_value());
}

}  // namespace
}  // namespace korvi::umbrana
