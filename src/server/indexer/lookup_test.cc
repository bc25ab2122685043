/*
 * Runs the indexer's lookups, counts, deletes and walks against a real Indexer in a temporary
 * directory. Documents go in through the normal add path or, where a test needs copies or counts
 * that path would not produce, straight into a chosen language index. Results are then checked
 * through the public calls, the raw indexes and the content files on disk. Document numbers are
 * chosen around the page size of 200, and two tests close an index to force a search error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "korvi/index.h"
#include "korvi/mapping/value.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/term_query.h"
#include "server/indexer/data_store.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

// With owner 0 the document is keyed by its bare URL, with owner 5 by "5:" and the URL; the tests
// rely on both forms.
document::Document lookupDoc(std::string url, std::string text, std::uint64_t owner = 0, std::string language = {}) {
  document::Document d;
  d.URL = std::move(url);
  d.Title = "title";
  d.Text = std::move(text);
  d.Language = std::move(language);
  d.UserID = owner;
  d.Processed = true;
  return d;
}

// Gives each test its own directory and Indexer, so totals and key sets start from an empty store.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ix = Indexer::New(testenv::Config(tmp_.path()));
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
  }
  void TearDown() override {
    // The pointer is null when SetUp failed, and TearDown runs even then. One test closes the
    // indexer itself, so Close must bear a second call.
    if (ix_) ix_->Close();
  }

  // A fatal assertion only leaves this helper, hence the ASSERT_NO_FATAL_FAILURE around the calls.
  // The document is taken by value: keys filled in by AddDocument do not reach the caller, and
  // tests that need them call AddDocument directly.
  void Add(document::Document d) {
    auto st = ix_->AddDocument(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Many documents at once through one batch.
  void AddMany(int n, const std::string& prefix, const std::string& text, std::string language = {}) {
    MultiBatch batch = ix_->NewMultiBatch();
    for (int i = 0; i < n; ++i) {
      // Padding to four digits makes key order equal to numeric order.
      document::Document d = lookupDoc(fmt::format("https://{}.example/{:04d}", prefix, i), text, 0, language);
      auto st = batch.Add(d);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    auto st = batch.Save();
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // Writes a stored copy straight into one index, as no write road would.
  void WriteCopy(const std::string& index_language, const std::string& key, korvi::mapping::Value value) {
    // An empty language writes to index.db and "de" to index_de.db. Writing the same key to the
    // same index again replaces the copy.
    auto index = ix_->getOrCreate(index_language);
    ASSERT_NE(index, nullptr);
    auto st = index->Index(key, value);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // The indexes holding a copy of `key`.
  std::set<std::string> CopiesOf(const std::string& key) {
    korvi::SearchRequest req;
    req.Query = korvi::search::query::NewDocIDQuery({key});
    // Leaves room for several copies; a limit of 1 would hide the very duplicates this helper
    // looks for.
    req.Size = 10;
    auto result = ix_->searchIndexes(req);
    EXPECT_TRUE(result.has_value()) << result.error().text();
    std::set<std::string> out;
    // EXPECT does not stop the function, so a failed search must not be dereferenced.
    if (result) {
      for (const auto& hit : result->Hits) out.insert(hit->Index);
    }
    return out;
  }
  std::string ContentPath(std::string_view area, const std::string& key) {
    return *dataFilePath((tmp_ / "data").string(), area, key);
  }

  // Declared before the indexer and therefore destroyed after it, so the directory outlives the
  // files open in it.
  vesko::testing::TempDir tmp_;
  std::unique_ptr<Indexer> ix_;
};

// Covers the order of keys tried: the owner's own first, then the bare URL. It also checks that a
// lookup by key brings back text, HTML and favicon in full.
TEST_F(LookupTest, ByURLAndUserFallsBackToTheOwnerlessDocument) {
  document::Document shared = lookupDoc("https://shared.example/", "the full stored text of the shared page");
  shared.HTML = "<p>shared page</p>";
  shared.Favicon = "icon bytes";
  ASSERT_NO_FATAL_FAILURE(Add(shared));
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://own.example/", "own", 5)));

  auto fallback = ix_->GetByURLAndUser("https://shared.example/", 5);
  ASSERT_TRUE(fallback.has_value());
  // The owner 0 shows that the shared document answered, not one made for owner 5.
  EXPECT_EQ(fallback->UserID, 0u);
  EXPECT_EQ(fallback->DocumentID, "https://shared.example/");
  auto own = ix_->GetByURLAndUser("https://own.example/", 5);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->UserID, 5u);
  EXPECT_EQ(own->DocumentID, "5:https://own.example/");
  EXPECT_FALSE(ix_->GetByURLAndUser("https://own.example/", 0).has_value());
  EXPECT_FALSE(ix_->GetByURLAndUser("https://own.example/", 6).has_value());
  EXPECT_TRUE(ix_->GetByURLAndUser("https://shared.example/", 0).has_value());

  // By key: the full text, the HTML and the favicon from the content store.
  auto doc = ix_->GetByDocID("https://shared.example/");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Text, "the full stored text of the shared page");
  EXPECT_EQ(doc->HTML, "<p>shared page</p>");
  // Content keys are derived from the content itself, so the expected key can be computed here.
  EXPECT_EQ(doc->HTMLKey, dataKey("<p>shared page</p>"));
  EXPECT_EQ(doc->Favicon, "icon bytes");
  EXPECT_EQ(doc->FaviconKey, dataKey("icon bytes"));
  EXPECT_EQ(doc->AddCount, 1u);
  EXPECT_FALSE(ix_->GetByDocID("https://missing.example/").has_value());
}

// Each step builds on the copies written before it, so the order matters.
TEST_F(LookupTest, AddCounts) {
  const std::string url = "https://count.example/";
  // Nothing is stored yet, and this is the only state that reads as 0.
  EXPECT_EQ(ix_->GetAddCountByURLAndUser(url, 0), 0u);

  // Stored without a count, and with a count of 0: both read as 1.
  WriteCopy("", url, korvi::mapping::Value::Map({{"url", korvi::mapping::Value::Text(url)}}));
  EXPECT_EQ(ix_->GetAddCountByURLAndUser(url, 0), 1u);
  document::Document zero = lookupDoc(url, "text");
  zero.AddCount = 0;
  WriteCopy("", url, documentValue(zero));
  EXPECT_EQ(ix_->GetAddCountByURLAndUser(url, 0), 1u);

  // Copies in two language indexes: the larger count.
  document::Document three = lookupDoc(url, "text");
  three.AddCount = 3;
  WriteCopy("", url, documentValue(three));
  document::Document seven = lookupDoc(url, "text", 0, "de");
  seven.AddCount = 7;
  WriteCopy("de", url, documentValue(seven));
  // The main index says 3 and the German one 7. Taking just the first hit could return 3.
  EXPECT_EQ(ix_->GetAddCountByURLAndUser(url, 0), 7u);

  // The owner's own count first, else the ownerless one.
  document::Document owned = lookupDoc(url, "text", 5);
  owned.AddCount = 4;
  WriteCopy("", owned.ID(), documentValue(owned));
  EXPECT_EQ(ix_->GetAddCountByURLAndUser(url, 5), 4u);
  // Owner 6 has no copy and gets the 7 of the ownerless document, not the 4 that belongs to owner
  // 5.
  EXPECT_EQ(ix_->GetAddCountByURLAndUser(url, 6), 7u);
  EXPECT_EQ(ix_->GetAddCountByURLAndUser("https://other.example/", 5), 0u);
}

// Count and delete share one check of the query text, so both must refuse the same inputs with the
// same kind of error, and the delete must remove nothing.
TEST_F(LookupTest, BlankAndMalformedQueriesAreRefused) {
  struct Case {
    const char* text;
    bool blank;
  };
  // The third case ends in U+3000, which trimming ASCII spaces alone would leave behind. The last
  // two are not blank but do not compile.
  const Case cases[] = {{"", true}, {"   ", true}, {" \t\n\u3000", true}, {"(alpha", false}, {"url_re:(", false}};
  for (const auto& c : cases) {
    auto count = ix_->CountByQuery(c.text, std::nullopt);
    ASSERT_FALSE(count.has_value()) << c.text;
    // The callback may be null. The owner is set here and left out for the count, so the refusal
    // is seen with and without one.
    auto deleted = ix_->DeleteByQuery(c.text, 5, nullptr);
    ASSERT_FALSE(deleted.ok()) << c.text;
    EXPECT_EQ(deleted.Deleted, 0u);
    if (c.blank) {
      EXPECT_TRUE(count.error().Is(ErrEmptyQuery)) << c.text;
      EXPECT_EQ(count.error().text(), "query must not be empty");
      EXPECT_TRUE(deleted.status.error().Is(ErrEmptyQuery)) << c.text;
    } else {
      // Compiling the text directly gives the message to expect: the indexer has to pass the
      // builder's error on unchanged.
      auto compiled = querybuilder::BuildValidated(c.text);
      ASSERT_FALSE(compiled.has_value()) << c.text;
      EXPECT_EQ(count.error().text(), compiled.error().ToError().text());
      EXPECT_TRUE(count.error().Is(querybuilder::ErrInvalidQuery)) << c.text;
      EXPECT_TRUE(deleted.status.error().Is(querybuilder::ErrInvalidQuery)) << c.text;
    }
  }
  // Refused before any search: a closed indexer answers the same.
  ix_->Close();
  auto count = ix_->CountByQuery("  ", std::nullopt);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(count.error().Is(ErrEmptyQuery));
  // Valid text passes the check, reaches the search and fails there. This shows that the indexer
  // really is closed and that the blank query was refused earlier.
  EXPECT_FALSE(ix_->CountByQuery("alpha", std::nullopt).has_value());
}

TEST_F(LookupTest, AnOwnerCountsAndDeletesOnlyTheirOwnDocuments) {
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://five.example/1", "alpha one", 5)));
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://five.example/2", "alpha two", 5)));
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://six.example/", "alpha three", 6)));
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://nobody.example/", "alpha four")));
  EXPECT_EQ(ix_->CountByQuery("alpha", 5).value(), 2u);
  // Owner 7 has no documents, and the ownerless one is not counted for them: unlike the lookups by
  // URL, queries have no fallback.
  EXPECT_EQ(ix_->CountByQuery("alpha", 7).value(), 0u);
  EXPECT_EQ(ix_->CountByQuery("alpha", std::nullopt).value(), 4u);

  std::vector<std::pair<std::string, std::uint64_t>> told;
  auto deleted = ix_->DeleteByQuery("alpha", 5, [&](std::string_view url, std::uint64_t owner) {
    told.emplace_back(std::string(url), owner);
  });
  ASSERT_TRUE(deleted.ok()) << deleted.status.error().text();
  EXPECT_EQ(deleted.Deleted, 2u);
  // The order is fixed because pages come in key order. The callback gets the plain URL, without
  // the "5:" prefix of the key.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::uint64_t>>{{"https://five.example/1", 5},
                                                                       {"https://five.example/2", 5}}));
  // Four documents were added and two deleted; those of owner 6 and of nobody remain.
  EXPECT_EQ(ix_->Total(), 2u);
  EXPECT_TRUE(ix_->GetByDocID("6:https://six.example/").has_value());
  EXPECT_TRUE(ix_->GetByDocID("https://nobody.example/").has_value());
}

TEST_F(LookupTest, DeleteByQueryWorksInPagesOf200) {
  // More than two full pages: 200, 200 and 50.
  ASSERT_NO_FATAL_FAILURE(AddMany(450, "many", "bulk words"));
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://keep.example/", "other words")));
  std::vector<std::uint64_t> remaining_at_page_start;
  std::set<std::string> urls;
  std::size_t calls = 0;
  auto deleted = ix_->DeleteByQuery("bulk", std::nullopt, [&](std::string_view url, std::uint64_t owner) {
    // The callback runs once a page is saved: at the first call of each
    // page the indexes hold what the later pages will delete.
    if (calls % 200 == 0) remaining_at_page_start.push_back(ix_->Total());
    ++calls;
    EXPECT_EQ(owner, 0u);
    urls.insert(std::string(url));
  });
  ASSERT_TRUE(deleted.ok()) << deleted.status.error().text();
  EXPECT_EQ(deleted.Deleted, 450u);
  EXPECT_EQ(calls, 450u);
  EXPECT_EQ(urls.size(), 450u);
  // Of 451 documents, 251 are left after the first page, 51 after the second and 1 after the
  // third. A delete that saved once at the end would show 451 at the first call.
  EXPECT_EQ(remaining_at_page_start, (std::vector<std::uint64_t>{251, 51, 1}));
  EXPECT_EQ(ix_->Total(), 1u);
}

TEST_F(LookupTest, AFailingPageEndsTheDeleteWithTheCountSoFar) {
  // All 250 go into the German index, so closing the main one later takes none of them away.
  ASSERT_NO_FATAL_FAILURE(AddMany(250, "fail", "bulk words", "de"));
  std::size_t calls = 0;
  auto deleted = ix_->DeleteByQuery("bulk", std::nullopt, [&](std::string_view, std::uint64_t) {
    // After the first page, the main index goes away: the next page's
    // search fails.
    if (++calls == 200) {
      auto main = ix_->indexByName("index.db");
      ASSERT_NE(main, nullptr);
      ASSERT_TRUE(main->Close().has_value());
    }
  });
  ASSERT_FALSE(deleted.ok());
  // The saved page counts although the delete as a whole failed.
  EXPECT_EQ(deleted.Deleted, 200u);
  EXPECT_EQ(calls, 200u);
  // The error has to name the index that failed, not just say that the search did.
  EXPECT_NE(deleted.status.error().text().find("index.db"), std::string::npos) << deleted.status.error().text();
  // 250 less the first page of 200: the second page was never touched.
  EXPECT_EQ(ix_->indexByName("index_de.db")->DocCount().value(), 50u);
}

TEST_F(LookupTest, TheEngineQueryEntryDeletesOneFileByItsExactURL) {
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("file:///home/u/notes/a b.txt", "notes", 0)));
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("file:///home/u/notes/a b.txt.bak", "notes", 0)));
  // A prebuilt term query skips the query language, where the colon, slashes and space of this URL
  // could take on a meaning of their own. The .bak neighbour would be lost if the match were by
  // prefix.
  auto term = korvi::search::query::NewTermQuery("file:///home/u/notes/a b.txt");
  term->SetField("url");
  std::vector<std::string> told;
  auto deleted = ix_->deleteByQuery(term, [&](std::string_view url, std::uint64_t) { told.emplace_back(url); });
  ASSERT_TRUE(deleted.ok()) << deleted.status.error().text();
  EXPECT_EQ(deleted.Deleted, 1u);
  EXPECT_EQ(told, std::vector<std::string>{"file:///home/u/notes/a b.txt"});
  EXPECT_TRUE(ix_->GetByDocID("file:///home/u/notes/a b.txt.bak").has_value());
}

// Three documents cover the cases: one with two copies and content of its own, and two that share
// the same HTML.
TEST_F(LookupTest, DeleteRemovesEveryCopyAndOnlyUnsharedContent) {
  document::Document a = lookupDoc("https://a.example/", "a");
  a.HTML = "<p>only a</p>";
  a.Favicon = "a icon";
  // Added directly rather than through Add, because the HTML and favicon keys filled in on `a` are
  // needed below.
  ASSERT_TRUE(ix_->AddDocument(a).has_value());
  // A second copy of the key in another language index.
  document::Document a_de = a;
  a_de.Language = "de";
  WriteCopy("de", a.ID(), documentValue(a_de));
  // Without two copies at the start, the empty set after the delete would prove little.
  ASSERT_EQ(CopiesOf(a.ID()), (std::set<std::string>{"index.db", "index_de.db"}));

  document::Document b = lookupDoc("https://b.example/", "b");
  b.HTML = "<p>shared</p>";
  document::Document c = lookupDoc("https://c.example/", "c");
  c.HTML = "<p>shared</p>";
  ASSERT_TRUE(ix_->AddDocument(b).has_value());
  ASSERT_TRUE(ix_->AddDocument(c).has_value());
  ASSERT_EQ(a.HTMLKey, dataKey("<p>only a</p>"));
  // Equal HTML gives an equal key, so both documents point to one file.
  ASSERT_EQ(b.HTMLKey, c.HTMLKey);

  const std::string a_html = ContentPath("html", a.HTMLKey);
  const std::string a_icon = ContentPath("favicon", a.FaviconKey);
  const std::string shared = ContentPath("html", b.HTMLKey);
  // Makes sure the paths are right; a wrong path would let the later checks for a missing file
  // pass for no reason.
  ASSERT_TRUE(std::filesystem::exists(a_html));
  ASSERT_TRUE(std::filesystem::exists(a_icon));

  ASSERT_TRUE(ix_->Delete(a.ID()).has_value());
  EXPECT_TRUE(CopiesOf(a.ID()).empty());
  EXPECT_FALSE(std::filesystem::exists(a_html));
  EXPECT_FALSE(std::filesystem::exists(a_icon));

  // Deleting the first user of the shared file keeps it, deleting the last one removes it.
  ASSERT_TRUE(ix_->Delete(b.ID()).has_value());
  EXPECT_TRUE(std::filesystem::exists(shared)) << "c still uses it";
  ASSERT_TRUE(ix_->Delete(c.ID()).has_value());
  EXPECT_FALSE(std::filesystem::exists(shared));

  // An unknown key is no error, so a delete can be repeated.
  EXPECT_TRUE(ix_->Delete("https://never.example/").has_value());
  EXPECT_EQ(ix_->Total(), 0u);
}

TEST_F(LookupTest, IterateWalksEveryDocumentInKeyOrder) {
  // An empty store must end with success and without a visit.
  std::size_t visits = 0;
  ASSERT_TRUE(ix_->Iterate([&](document::Document&) { ++visits; }).has_value());
  EXPECT_EQ(visits, 0u);

  ASSERT_NO_FATAL_FAILURE(AddMany(205, "walk", "text"));
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://walk.example/owned", "text", 3, "de")));
  std::vector<std::string> keys;
  auto st = ix_->Iterate([&](document::Document& d) {
    keys.push_back(d.DocumentID);
    EXPECT_FALSE(d.URL.empty());
    EXPECT_EQ(d.AddCount, 1u);
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(keys.size(), 206u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "3:https://walk.example/owned");
  // As many distinct keys as visits: no document came twice at the page boundary.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 206u);
}

// A failing search must surface as an error; ending quietly would look the same as an empty store.
TEST_F(LookupTest, IterateReturnsTheSearchError) {
  ASSERT_NO_FATAL_FAILURE(Add(lookupDoc("https://one.example/", "text")));
  ASSERT_TRUE(ix_->indexByName("index.db")->Close().has_value());
  std::size_t visits = 0;
  auto st = ix_->Iterate([&](document::Document&) { ++visits; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(visits, 0u);
}

}  // namespace
}  // namespace vesko::server::indexer
