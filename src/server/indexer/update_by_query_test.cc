/*
 * Runs UpdateByQuery against a handful of documents and checks which ones it rewrites, leaves
 * alone or refuses. The fixture gives each test a fresh directory, database, indexer and fake
 * embedding service. A test adds documents that share the word "ubqcommon", applies one set of
 * changes to a query, then compares the four counts of the result with the stored documents.
 * Stored keys show ownership: a bare URL for owner 0, and "5:" before the URL for owner 5. Rows in
 * the job table and requests at the fake service show whether a change caused embedding work.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path.h"
#include "base/testing/temp_dir.h"
#include "server/indexer/fake_embeddings_test.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/indexer/multi_batch.h"
#include "server/indexer/test_env_test.h"
#include "server/model/db.h"
#include "server/vectorstore/vectorstore.h"

namespace vesko::server::indexer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Given both to the fake embedding service and to the vector store, so the vectors one returns fit
// the other.
constexpr int kUbqDims = 16;

// The documents of the tests live in a real index in a temporary data
// directory, with a SQLite job table (the embedding work a change queues)
// and semantic search attached without a running queue, so queued jobs stay
// in the table where the tests count them.
class UpdateByQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = dir_.path() / "files";
    fs::create_directories(files_);
    model::Settings settings;
    settings.kind = model::DatabaseKind::kSQLite;
    settings.target = (dir_.path() / "db.sqlite3").string();
    ASSERT_TRUE(model::Init(settings));
    config::Config cfg = testenv::Config(dir_.path() / "data");
    config::Directory d;
    d.path = files_.string();
    d.user = "alice";
    cfg.indexer.directories = {d};
    auto ix = Indexer::New(cfg);
    ASSERT_TRUE(ix) << ix.error().text();
    ix_ = *std::move(ix);
    // File URLs are checked against the owner of their configured directory, found through this
    // lookup. It maps alice to 3 without a user row in the database, so files under files_ belong
    // to user 3.
    ix_->SetUserLookup([](std::string_view name) -> Result<std::uint64_t> {
      if (name == "alice") return 3;
      return Fail("user not found");
    });
    auto embedder = vectorstore::Embedder::New(service_.Settings());
    ASSERT_TRUE(embedder);
    auto store = vectorstore::internal::newSQLite((dir_.path() / "vectors.sqlite3").string(),
                                                  vectorstore::DefaultSQLiteVecLibrary(), kUbqDims);
    ASSERT_TRUE(store->Init());
    ix_->setSemanticSearch(*std::move(embedder), std::move(store), service_.Settings());
  }
  // The indexer closes first, while the service and database it uses are still there. ix_ is null
  // when an assertion in SetUp failed before it was assigned, hence the check.
  void TearDown() override {
    if (ix_) ix_->Close();
    ix_.reset();
    service_.Stop();
    model::ResetDB();
  }

  // Each body holds "ubqcommon" plus `word`: a query for the first selects every document added
  // here, a query for a distinct `word` only some of them.
  void Add(const std::string& url, std::uint64_t owner, const std::string& label = {},
           const std::string& language = "en", const std::string& word = "ubqother") {
    auto d = testenv::WebDoc(url, "Title " + word, "ubqcommon " + word, language);
    d.UserID = owner;
    d.Label = label;
    auto st = ix_->Add(d);
    ASSERT_TRUE(st) << st.error().text();
  }

  // A failed query gives -1, so a test that expects 0 jobs can't pass because the count itself
  // broke.
  std::int64_t Jobs() {
    auto row = model::DB()->QueryRow("SELECT count(*) FROM embedding_jobs", {});
    return row && *row ? static_cast<std::int64_t>((**row).Uint(0)) : -1;
  }
  void ClearJobs() { ASSERT_TRUE(model::DB()->Exec("DELETE FROM embedding_jobs", {})); }

  // The order every ElementsAre below relies on: matched, updated, unchanged, conflicts.
  static std::vector<std::int64_t> Counts(const types::UpdateDocumentsResult& r) {
    return {r.Matched, r.Updated, r.Unchanged, r.Conflicts};
  }

  // Declared first and therefore destroyed last, after the members that keep files in it.
  vesko::testing::TempDir dir_;
  fs::path files_;
  testenv::FakeEmbeddings service_{kUbqDims};
  std::unique_ptr<Indexer> ix_;
};

TEST_F(UpdateByQueryTest, RejectsInvalidChanges) {
  Add("https://a.example/", 0);
  struct Case {
    types::DocumentChanges changes;
    std::string query;
    std::string want;
    const Error* sentinel;
  };
  // Blank text still counts as a requested change: it must fail as an invalid language, not as an
  // empty set of changes.
  types::DocumentChanges spaces;
  spaces.Language = "   ";
  types::DocumentChanges bogus;
  bogus.Language = "not-a-language";
  types::DocumentChanges label;
  label.Label = "x";
  const Case cases[] = {
      {{}, "ubqcommon", "at least one document attribute must be changed", &ErrNoDocumentChanges},
      {spaces, "ubqcommon", R"(invalid document language: use "unknown" for an unknown language)",
       &ErrInvalidDocumentLanguage},
      {bogus, "ubqcommon", "", &ErrInvalidDocumentLanguage},
      {label, "  ", "query must not be empty", &ErrEmptyQuery},
  };
  for (const auto& c : cases) {
    auto r = ix_->UpdateByQuery(c.query, std::nullopt, c.changes, false);
    ASSERT_FALSE(r) << c.want;
    // An empty `want` leaves the wording open; such a case is pinned by its sentinel alone.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_TRUE(r.error().Is(*c.sentinel)) << r.error().text();
  }
}

TEST_F(UpdateByQueryTest, AutoLanguageRemovesOverrides) {
  Add("https://a.example/", 0, {}, "de", "ubqfirst");
  Add("https://b.example/", 0, {}, "fr");
  types::DocumentChanges changes;
  // Padding and upper case are deliberate: the keyword must be recognised after trimming and
  // without regard to case.
  changes.Language = " AUTO ";
  auto r = ix_->UpdateByQuery("ubqcommon", std::nullopt, changes, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(Counts(*r), ElementsAre(2, 2, 0, 0));
  for (const char* url : {"https://a.example/", "https://b.example/"}) {
    auto d = ix_->GetByDocID(url);
    ASSERT_TRUE(d) << url;
    EXPECT_EQ(d->LanguageOverride, "") << url;
  }
  // Setting one back goes through the canonical form.
  changes.Language = " DE ";
  r = ix_->UpdateByQuery("ubqfirst", std::nullopt, changes, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ix_->GetByDocID("https://a.example/")->LanguageOverride, "de");
}

TEST_F(UpdateByQueryTest, LabelOnlyChangeCountsUnchangedAndQueuesNoEmbedding) {
  Add("https://a.example/", 0, "work");
  Add("https://b.example/", 0, "work");
  Add("https://c.example/", 0, "home");
  // Clears whatever the three adds queued, so that the count below belongs to the update alone.
  ClearJobs();
  // Without running workers a rewrite embeds at once: the service sees it.
  const int requests = service_.Received();
  types::DocumentChanges changes;
  changes.Label = "work";
  auto r = ix_->UpdateByQuery("ubqcommon", std::nullopt, changes, false);
  ASSERT_TRUE(r) << r.error().text();
  // All three match; only c goes from "home" to "work", while a and b already carry the label and
  // count as unchanged.
  EXPECT_THAT(Counts(*r), ElementsAre(3, 1, 2, 0));
  EXPECT_EQ(ix_->GetByDocID("https://c.example/")->Label, "work");
  EXPECT_EQ(Jobs(), 0);
  EXPECT_EQ(service_.Received(), requests);
  // A title change changes what is embedded.
  types::DocumentChanges title;
  title.Title = "New title";
  r = ix_->UpdateByQuery("ubqcommon", std::nullopt, title, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Updated, 3);
  EXPECT_GT(service_.Received(), requests);
}

TEST_F(UpdateByQueryTest, OwnerConflictsAndOwnershipChanges) {
  // 5 already holds the URL of the ownerless document.
  Add("https://u.example/", 0, {}, "en", "ubqsame");
  Add("https://u.example/", 5, {}, "en", "ubqsame");
  Add("https://v.example/", 0);
  types::DocumentChanges to5;
  to5.UserID = 5;
  auto dry = ix_->UpdateByQuery("ubqcommon", std::nullopt, to5, true);
  ASSERT_TRUE(dry) << dry.error().text();
  auto r = ix_->UpdateByQuery("ubqcommon", std::nullopt, to5, false);
  ASSERT_TRUE(r) << r.error().text();
  // u (owner 5) unchanged, u (none) conflicts, v moves.
  EXPECT_THAT(Counts(*r), ElementsAre(3, 1, 1, 1));
  // A dry run must predict the conflict as well, though it lists no ownership changes.
  EXPECT_EQ(Counts(*dry), Counts(*r));
  EXPECT_TRUE(dry->OwnershipChanges.empty());
  ASSERT_EQ(r->OwnershipChanges.size(), 1u);
  EXPECT_EQ(r->OwnershipChanges[0].URL, "https://v.example/");
  EXPECT_EQ(r->OwnershipChanges[0].FromUserID, 0u);
  EXPECT_EQ(r->OwnershipChanges[0].ToUserID, 5u);
  // The conflicting copy keeps its ownerless key, whereas v below must vanish from its old key and
  // appear under the new one.
  EXPECT_TRUE(ix_->GetByDocID("https://u.example/"));
  EXPECT_TRUE(ix_->GetByDocID("5:https://u.example/"));
  EXPECT_FALSE(ix_->GetByDocID("https://v.example/"));
  EXPECT_TRUE(ix_->GetByDocID("5:https://v.example/"));

  // Two copies of one URL moved to one new owner: the first in key order
  // ("5:..." before "https:...") moves, the second conflicts.
  types::DocumentChanges to7;
  to7.UserID = 7;
  r = ix_->UpdateByQuery("ubqsame", std::nullopt, to7, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(Counts(*r), ElementsAre(2, 1, 0, 1));
  EXPECT_TRUE(ix_->GetByDocID("7:https://u.example/"));
  EXPECT_FALSE(ix_->GetByDocID("5:https://u.example/"));
  EXPECT_TRUE(ix_->GetByDocID("https://u.example/"));
  ASSERT_EQ(r->OwnershipChanges.size(), 1u);
  EXPECT_EQ(r->OwnershipChanges[0].FromUserID, 5u);
}

TEST_F(UpdateByQueryTest, DryRunWritesNothing) {
  Add("https://a.example/", 0, "old");
  Add("https://b.example/", 0, "new");
  types::DocumentChanges changes;
  changes.Label = "new";
  changes.UserID = 2;
  ClearJobs();
  const int requests = service_.Received();
  auto dry = ix_->UpdateByQuery("ubqcommon", std::nullopt, changes, true);
  ASSERT_TRUE(dry) << dry.error().text();
  // b already has the label "new" but still counts as updated, because its owner changes from 0 to
  // 2.
  EXPECT_THAT(Counts(*dry), ElementsAre(2, 2, 0, 0));
  EXPECT_EQ(ix_->GetByDocID("https://a.example/")->Label, "old");
  EXPECT_FALSE(ix_->GetByDocID("2:https://a.example/"));
  EXPECT_EQ(Jobs(), 0);
  EXPECT_EQ(service_.Received(), requests);
  auto real = ix_->UpdateByQuery("ubqcommon", std::nullopt, changes, false);
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(Counts(*dry), Counts(*real));
  EXPECT_EQ(ix_->GetByDocID("2:https://a.example/")->Label, "new");
}

TEST_F(UpdateByQueryTest, LocalFileOfAnotherOwnerFailsBeforeAnyWrite) {
  const fs::path file = files_ / "note.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "ubqcommon local note"));
  // Owner 3 matches the directory's user, so indexing succeeds; the later move to 4 breaks that
  // match.
  ASSERT_TRUE(ix_->IndexFile(file.string(), 3));
  // The page is selected too: the check must come before any write.
  Add("https://a.example/", 3);
  types::DocumentChanges changes;
  changes.UserID = 4;
  auto r = ix_->UpdateByQuery("ubqcommon", 3, changes, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "change owner of " + PathToFileURL(file.string()) + ": file URL is not allowed: directory owner mismatch");
  EXPECT_TRUE(r.error().Is(ErrFileURLNotAllowed));
  // The web page could have moved on its own, so finding it under its old key shows that the
  // refusal came before the first write.
  EXPECT_TRUE(ix_->GetByDocID("3:https://a.example/"));
  EXPECT_FALSE(ix_->GetByDocID("4:https://a.example/"));
}

// 450 documents make two full groups of 200 and a rest of 50, which covers the last, partly filled
// group too.
TEST_F(UpdateByQueryTest, WritesInGroupsOf200) {
  {
    MultiBatch batch = ix_->NewMultiBatch();
    for (int i = 0; i < 450; ++i) {
      auto d = testenv::WebDoc("https://bulk.example/" + std::to_string(i), "T", "bulk text", "en");
      ASSERT_TRUE(batch.Add(d));
    }
    ASSERT_TRUE(batch.Save());
  }
  // Starts after the bulk add, so only lines logged from the update onwards are read.
  testenv::LogCapture log;
  types::DocumentChanges changes;
  changes.Label = "bulk";
  auto r = ix_->UpdateByQuery("bulk", std::nullopt, changes, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(Counts(*r), ElementsAre(450, 450, 0, 0));
  std::vector<std::int64_t> groups;
  std::istringstream lines(log.Text());
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that isn't JSON gives a discarded value, which is no
    // object and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == "saved document updates") groups.push_back(j["count"]);
  }
  EXPECT_THAT(groups, ElementsAre(200, 200, 50));
  for (const char* url : {"https://bulk.example/0", "https://bulk.example/449"}) {
    auto d = ix_->GetByDocID(url);
    ASSERT_TRUE(d) << url;
    EXPECT_EQ(d->Label, "bulk");
  }
}

}  // namespace
}  // namespace vesko::server::indexer
