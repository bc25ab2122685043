/*
 * Exercises the multi-index batch against a real indexer in a temporary directory: documents and
 * deletes are staged, saved, and the result is read back from the language indexes, the content
 * store and the metrics. A fixture opens and closes the indexer and offers helpers that locate a
 * key's copies and count content files. Failures are injected by seeding a batch with a forwarding
 * index handle before anything is staged, since the batch keeps the first handle registered under
 * a name. The last test stands outside the fixture because it needs its own configuration, with
 * language detection and a sensitive-content pattern.
 */
#include "server/indexer/multi_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "korvi/batch.h"
#include "korvi/index.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/query/field_queries.h"
#include "lexota/models/embedded.h"
#include "server/document/url_errors.h"
#include "server/indexer/data_store.h"
#include "server/indexer/indexer.h"
#include "server/indexer/test_env_test.h"
#include "server/metrics/metrics.h"

namespace vesko::server::indexer {
namespace {

// Marking the document as processed keeps extraction and language detection away from it, so
// `language` alone decides the target index. An empty language is a valid choice too and has an
// index of its own.
document::Document batchDoc(std::string url, std::string language, std::string html = {}) {
  document::Document d;
  d.URL = std::move(url);
  d.Title = "title";
  d.Text = "text";
  d.Language = std::move(language);
  d.HTML = std::move(html);
  d.Processed = true;
  return d;
}

// A real index whose batches fail to apply, or whose mapping is missing so
// that staging a document in its batches fails.
class FaultyIndex final : public korvi::IndexHandle {
 public:
  // The two faults strike at different moments: with kStage the add itself is refused, while with
  // kApply the add succeeds and the error only comes out of Save.
  enum class Fault { kApply, kStage };
  FaultyIndex(std::shared_ptr<korvi::IndexHandle> real, Fault fault) : real_(std::move(real)), fault_(fault) {}

  Result<korvi::Index*> Advanced() override { return real_->Advanced(); }
  Status Batch(korvi::WriteBatch& batch) override {
    // Returns before the real index is reached, so nothing of the failing batch is written and the
    // tests can expect the earlier contents unchanged.
    if (fault_ == Fault::kApply) return Fail("injected batch failure");
    return real_->Batch(batch);
  }
  Status Close() override { return real_->Close(); }
  Status Delete(std::string_view id) override { return real_->Delete(id); }
  Status DeleteInternal(std::string_view key) override { return real_->DeleteInternal(key); }
  Result<std::uint64_t> DocCount() override { return real_->DocCount(); }
  Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override { return real_->Document(id); }
  Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override {
    return real_->FieldDict(field);
  }
  Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                            std::string_view prefix) override {
    return real_->FieldDictPrefix(field, prefix);
  }
  Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                           std::string_view end) override {
    return real_->FieldDictRange(field, start, end);
  }
  Result<std::vector<std::string>> Fields() override { return real_->Fields(); }
  Result<std::string> GetInternal(std::string_view key) override { return real_->GetInternal(key); }
  Status Index(std::string_view id, const korvi::mapping::Value& data) override { return real_->Index(id, data); }
  std::shared_ptr<const korvi::mapping::IndexMappingImpl> Mapping() const override {
    // The null mapping is what makes an add fail with "index has no mapping". All other calls
    // still reach the real index, so lookups of stored copies keep working.
    return fault_ == Fault::kStage ? nullptr : real_->Mapping();
  }
  std::string Name() const override { return real_->Name(); }
  // The batch is given this wrapper rather than real_, so whatever it asks of its index goes
  // through the overrides here, Mapping() included.
  std::unique_ptr<korvi::WriteBatch> NewBatch() override { return std::make_unique<korvi::WriteBatch>(this); }
  Result<korvi::SearchResult> Search(korvi::SearchRequest& request) override { return real_->Search(request); }
  Result<korvi::SearchResult> SearchInContext(const korvi::SearchContext& context,
                                              korvi::SearchRequest& request) override {
    return real_->SearchInContext(context, request);
  }
  Status SetInternal(std::string_view key, std::string_view value) override { return real_->SetInternal(key, value); }
  void SetName(std::string name) override { real_->SetName(std::move(name)); }
  korvi::IndexStat* Stats() override { return real_->Stats(); }
  nlohmann::json StatsMap() override { return real_->StatsMap(); }

 private:
  // Shared with the indexer, which goes on using the same real index directly. That is why a test
  // can inspect the contents after a fault without passing through the wrapper.
  std::shared_ptr<korvi::IndexHandle> real_;
  Fault fault_;
};

// Each test gets a fresh indexer over its own directory, so totals and file counts start from
// zero.
class MultiBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ix = Indexer::New(testenv::Config(tmp_.path()));
    // The streamed error text is evaluated only when the assertion fails, which matters because a
    // successful result holds no error to read.
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when ix_ is still null.
    if (ix_) ix_->Close();
  }

  // Takes the document by value because AddDocument works on a mutable one; the caller's copy
  // stays as it was and can be added again. A fatal assertion leaves only this helper, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void AddNow(document::Document d) {
    auto st = ix_->AddDocument(d);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  // The indexes holding a copy of `key`.
  std::multiset<std::string> IndexesOf(const std::string& key) {
    // Searches all indexes by document ID and gathers the index name of each hit. The multiset
    // keeps repeated names, so two hits for a key in one index would show up as a difference
    // instead of collapsing into one.
    korvi::SearchRequest req;
    req.Query = korvi::search::query::NewDocIDQuery({key});
    req.Size = 10;
    auto result = ix_->searchIndexes(req);
    EXPECT_TRUE(result.has_value()) << result.error().text();
    std::multiset<std::string> out;
    if (result) {
      for (const auto& hit : result->Hits) out.insert(hit->Index);
    }
    return out;
  }
  // Counts the .gz files at any depth below the area's directory, other files being ignored.
  std::size_t ContentFiles(std::string_view area) {
    std::size_t n = 0;
    const auto root = tmp_ / "data" / std::string(area);
    // The directory need not exist before content has been stored, and the recursive iterator
    // would throw on a missing path.
    if (!std::filesystem::exists(root)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && e.path().extension() == ".gz") ++n;
    }
    return n;
  }
  // Puts a faulty stand-in for the language index of `language` into the
  // batch before anything is staged there.
  void Fault(MultiBatch& batch, const std::string& language, FaultyIndex::Fault fault) {
    auto real = ix_->getOrCreate(language);
    ASSERT_NE(real, nullptr);
    // getOrCreateBatch makes an entry only on first use of a name. Registering the wrapper under
    // the real index's name therefore makes later adds for that language land in the wrapper's
    // batch; once a real handle was registered, this call would come too late.
    batch.getOrCreateBatch(real->Name(), std::make_shared<FaultyIndex>(real, fault));
  }

  // Declared before ix_ so that it is destroyed after it: members go in reverse order, and the
  // directory must outlive the indexer that has files open in it.
  vesko::testing::TempDir tmp_;
  std::unique_ptr<Indexer> ix_;
};

TEST_F(MultiBatchTest, SavingAnEmptyBatchSucceeds) {
  MultiBatch batch = ix_->NewMultiBatch();
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(ix_->Total(), 0u);
}

// The key has a stored copy in the German index and a staged one for the English index. The delete
// must reach both, the first by removing it and the second by overriding the earlier operation.
TEST_F(MultiBatchTest, AddThenDeleteDeletesEverywhere) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://k.example/", "de")));
  MultiBatch batch = ix_->NewMultiBatch();
  document::Document k = batchDoc("https://k.example/", "en");
  ASSERT_TRUE(batch.Add(k).has_value());
  batch.Delete(k.ID());
  EXPECT_TRUE(batch.embeddingIDs().empty());
  EXPECT_EQ(batch.deletedIDs(), std::set<std::string>{k.ID()});
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_TRUE(IndexesOf(k.ID()).empty());
  EXPECT_EQ(ix_->Total(), 0u);
  // Save empties the batch, so the IDs seen before it are gone and the same object could take new
  // work.
  EXPECT_TRUE(batch.deletedIDs().empty());
  EXPECT_EQ(batch.pendingWrites(), 0u);
}

// The reverse order of the previous test: the add comes last and wins in the English index, while
// the delete still removes the old German copy.
TEST_F(MultiBatchTest, DeleteThenAddWritesTheTargetOnly) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://k.example/", "de")));
  MultiBatch batch = ix_->NewMultiBatch();
  document::Document k = batchDoc("https://k.example/", "en");
  batch.Delete(k.ID());
  ASSERT_TRUE(batch.Add(k).has_value());
  EXPECT_TRUE(batch.deletedIDs().empty()) << "no embedding work of the key is cancelled";
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(IndexesOf(k.ID()), std::multiset<std::string>{"index_en.db"});
  // The staged delete does not reset the count. The add's lookup reads the indexes, where the
  // first copy still stands until Save, so its count of 1 is carried over and raised to 2.
  EXPECT_EQ(ix_->GetAddCountByURLAndUser(k.URL, 0), 2u);
}

// Pages of more than a slice's bytes are written a slice at a time, and a
// key's last operation still wins across slices.
TEST_F(MultiBatchTest, ALargeBatchIsWrittenInSlicesAndItsLastOperationsWin) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://gone.example/", "en")));
  MultiBatch batch = ix_->NewMultiBatch();
  // The slice limit is 4,194,304 bytes, so this is 1,398,101 characters. With the six of "slice "
  // in front, three texts make 4,194,321 bytes, just past the limit; eight such documents
  // therefore cannot fit into one slice.
  const std::string big(kBatchSliceBytes / 3, 'x');
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    document::Document d = batchDoc("https://slice.example/" + std::to_string(i), "en");
    d.Text = "slice " + big;
    keys.push_back(d.ID());
    ASSERT_TRUE(batch.Add(d).has_value());
  }
  // Deleted in the slice after its add, and re-added after its delete.
  batch.Delete(keys[0]);
  // The raw URL serves as the key here because the ID of these documents equals their URL.
  batch.Delete("https://gone.example/");
  document::Document again = batchDoc("https://gone.example/", "en");
  ASSERT_TRUE(batch.Add(again).has_value());
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_TRUE(IndexesOf(keys[0]).empty());
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_EQ(IndexesOf(keys[i]), std::multiset<std::string>{"index_en.db"}) << keys[i];
  }
  EXPECT_EQ(IndexesOf("https://gone.example/"), std::multiset<std::string>{"index_en.db"});
  // Eight large pages less the deleted first one leave seven, and the re-added page makes eight.
  EXPECT_EQ(ix_->Total(), 8u);
  EXPECT_EQ(batch.pendingWrites(), 0u);
}

// Adds prepared side by side stage exactly what adds made one after the
// other do: in the batch's order around deletes, in slices, across
// languages, and each document keeps its text and HTML.
TEST_F(MultiBatchTest, AddsPreparedSideBySideStageWhatAddsInTurnDo) {
  // Both ways run against the same indexer, so each uses its own site name; otherwise the second
  // pass would find the first one's documents and its add counts would differ.
  for (const bool side_by_side : {false, true}) {
    SCOPED_TRACE(side_by_side ? "side by side" : "in turn");
    const std::string site = side_by_side ? "https://side.example/" : "https://turn.example/";
    ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc(site + "moved", "de")));
    ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc(site + "gone", "en")));
    MultiBatch batch = ix_->NewMultiBatch();
    const std::string big(kBatchSliceBytes / 3, 'x');
    std::vector<document::Document> docs;
    docs.reserve(7);
    for (int i = 0; i < 5; ++i) {
      // Even numbers go to English and odd ones to French. Documents 0, 2 and 4 alone pass the
      // slice limit of the English index, while the French one receives two.
      docs.push_back(batchDoc(site + std::to_string(i), i % 2 == 0 ? "en" : "fr", "<p>" + std::to_string(i) + "</p>"));
      docs.back().Text = "slice " + std::to_string(i) + " " + big;
    }
    docs.push_back(batchDoc(site + "moved", "it"));
    docs.push_back(batchDoc(site + "gone", "en"));
    const auto add = [&](std::size_t from, std::size_t to) {
      std::vector<document::Document*> run;
      // The pointers are taken when all documents are in the vector, which no longer grows, so
      // they stay valid through the batch's use of them.
      for (std::size_t i = from; i < to; ++i) run.push_back(&docs[i]);
      if (side_by_side) {
        // A fatal assertion here returns from the lambda only, hence the ASSERT_NO_FATAL_FAILURE
        // around its calls.
        for (const auto& st : batch.AddEachContext(CancelToken(), run, {})) ASSERT_TRUE(st.has_value()) << st.error().text();
      } else {
        for (auto* d : run) ASSERT_TRUE(batch.Add(*d).has_value());
      }
    };
    // The first run stops before the last document, whose add must follow the delete of the same
    // key. Order against deletes comes from the order of the calls, so one run could not express
    // it.
    ASSERT_NO_FATAL_FAILURE(add(0, 6));
    // Deleted after its add, and re-added after its delete.
    batch.Delete(docs[0].ID());
    batch.Delete(site + "gone");
    ASSERT_NO_FATAL_FAILURE(add(6, 7));
    ASSERT_TRUE(batch.Save().has_value());

    EXPECT_TRUE(IndexesOf(docs[0].ID()).empty());
    for (std::size_t i = 1; i < 5; ++i) {
      EXPECT_EQ(IndexesOf(docs[i].ID()), std::multiset<std::string>{i % 2 == 0 ? "index_en.db" : "index_fr.db"});
      EXPECT_EQ(docs[i].Text, "slice " + std::to_string(i) + " " + big) << "the text is back in the document";
      auto stored = ix_->GetByDocID(docs[i].ID());
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->Text, docs[i].Text);
      EXPECT_EQ(stored->HTML, "<p>" + std::to_string(i) + "</p>");
    }
    EXPECT_EQ(IndexesOf(site + "moved"), std::multiset<std::string>{"index_it.db"});
    EXPECT_EQ(IndexesOf(site + "gone"), std::multiset<std::string>{"index_en.db"});
    EXPECT_EQ(ix_->GetAddCountByURLAndUser(site + "gone", 0), 2u);
    EXPECT_EQ(batch.pendingWrites(), 0u);
  }
  // Each pass leaves six documents: four of the five numbered pages, the moved one and the
  // re-added one.
  EXPECT_EQ(ix_->Total(), 12u);
}

// Each add of a run has its own outcome: one that cannot be mapped is
// refused, and the others are staged.
TEST_F(MultiBatchTest, AnAddPreparedSideBySideFailsAlone) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://stays.example/", "de")));
  MultiBatch batch = ix_->NewMultiBatch();
  // Only the English index is faulty, so of the two adds below the first fails at mapping and the
  // French one is unaffected.
  ASSERT_NO_FATAL_FAILURE(Fault(batch, "en", FaultyIndex::Fault::kStage));
  document::Document moved = batchDoc("https://stays.example/", "en");
  document::Document other = batchDoc("https://other.example/", "fr");
  std::vector<document::Document*> run{&moved, &other};
  auto outcome = batch.AddEachContext(CancelToken(), run, {});
  ASSERT_EQ(outcome.size(), 2u);
  ASSERT_FALSE(outcome[0].has_value());
  EXPECT_EQ(outcome[0].error().text(), "index has no mapping");
  EXPECT_TRUE(outcome[1].has_value());
  // The refused add leaves no pending write behind, nor a removal of its old copy: the German copy
  // is still found after Save.
  EXPECT_EQ(batch.pendingWrites(), 1u);
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(IndexesOf("https://stays.example/"), std::multiset<std::string>{"index_de.db"});
  EXPECT_EQ(IndexesOf("https://other.example/"), std::multiset<std::string>{"index_fr.db"});
}

// The batch records a deleted ID without checking that the key exists, and removing an absent key
// at Save is no error.
TEST_F(MultiBatchTest, DeletingAMissingKeyChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://kept.example/", "")));
  MultiBatch batch = ix_->NewMultiBatch();
  batch.Delete("https://missing.example/");
  EXPECT_EQ(batch.deletedIDs(), std::set<std::string>{"https://missing.example/"});
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(ix_->Total(), 1u);
}

// The add and the delete both go to the index that refuses its batch, so neither may take effect:
// the old document stays and the new one never appears.
TEST_F(MultiBatchTest, AFailingEngineBatchLeavesTheIndexesAndReleasesTheContent) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://old.example/", "")));
  MultiBatch batch = ix_->NewMultiBatch();
  ASSERT_NO_FATAL_FAILURE(Fault(batch, "", FaultyIndex::Fault::kApply));
  document::Document fresh = batchDoc("https://fresh.example/", "", "<p>fresh</p>");
  ASSERT_TRUE(batch.Add(fresh).has_value());
  batch.Delete("https://old.example/");
  // The HTML file is written while the add is staged, not at Save. A failed Save therefore leaves
  // a file without a document, which the clean-up below has to be able to remove.
  ASSERT_EQ(ContentFiles("html"), 1u);

  auto st = batch.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "injected batch failure");
  EXPECT_EQ(ix_->Total(), 1u);
  EXPECT_TRUE(ix_->GetByDocID("https://old.example/").has_value());
  EXPECT_FALSE(ix_->GetByDocID("https://fresh.example/").has_value());
  EXPECT_EQ(batch.pendingWrites(), 0u);
  // Nothing holds the staged HTML any more: the store's clean-up takes it.
  EXPECT_EQ(ix_->cleanupData("html").value(), 1u);
  EXPECT_EQ(ContentFiles("html"), 0u);

  // The same batch works again.
  document::Document again = batchDoc("https://again.example/", "", "<p>again</p>");
  // The failed Save also dropped the faulty handle along with the engine batches, so this add
  // reaches the real index.
  ASSERT_TRUE(batch.Add(again).has_value());
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(ix_->Total(), 2u);
  EXPECT_EQ(ix_->GetByDocID("https://again.example/")->HTML, "<p>again</p>");
}

// Moving a key means writing the new copy and removing the old one. Whether the new copy fails at
// staging or at Save, the old one must remain, or the document would be lost from both indexes.
TEST_F(MultiBatchTest, AKeyMovingLanguagesIsKeptWhenItsNewCopyFails) {
  for (const auto fault : {FaultyIndex::Fault::kApply, FaultyIndex::Fault::kStage}) {
    SCOPED_TRACE(fault == FaultyIndex::Fault::kApply ? "apply" : "stage");
    const std::string url = fault == FaultyIndex::Fault::kApply ? "https://apply.example/" : "https://stage.example/";
    ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc(url, "de")));
    MultiBatch batch = ix_->NewMultiBatch();
    ASSERT_NO_FATAL_FAILURE(Fault(batch, "en", fault));
    document::Document moved = batchDoc(url, "en");
    auto added = batch.Add(moved);
    if (fault == FaultyIndex::Fault::kStage) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().text(), "index has no mapping");
      EXPECT_EQ(batch.pendingWrites(), 0u);
      // With its only add refused the batch has no document to write, so Save succeeds even though
      // the faulty handle is still registered.
      ASSERT_TRUE(batch.Save().has_value());
    } else {
      ASSERT_TRUE(added.has_value()) << added.error().text();
      ASSERT_FALSE(batch.Save().has_value());
    }
    EXPECT_EQ(IndexesOf(url), std::multiset<std::string>{"index_de.db"});
    EXPECT_TRUE(ix_->GetByURLAndUser(url, 0).has_value());
  }
}

// Five languages are written by one Save, and one of the keys leaves the German index for the
// Spanish one.
TEST_F(MultiBatchTest, EveryLanguageIndexOfABatchIsWrittenAndStaleCopiesGoAfterwards) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://moved.example/", "de")));
  MultiBatch batch = ix_->NewMultiBatch();
  const std::vector<std::pair<std::string, std::string>> adds = {
      {"https://en.example/", "en"}, {"https://fr.example/", "fr"}, {"https://it.example/", "it"},
      {"https://nl.example/", "nl"}, {"https://moved.example/", "es"}};
  for (const auto& [url, language] : adds) {
    document::Document d = batchDoc(url, language);
    ASSERT_TRUE(batch.Add(d).has_value()) << url;
  }
  ASSERT_TRUE(batch.Save().has_value());
  // The total equals the number of adds only if the stale German copy was removed; left in place,
  // it would make six.
  EXPECT_EQ(ix_->Total(), adds.size());
  for (const auto& [url, language] : adds) {
    EXPECT_EQ(IndexesOf(url), std::multiset<std::string>{"index_" + language + ".db"}) << url;
  }
}

// The failure hits the French index while the moved key goes to the healthy English one. Removals
// of stale copies depend on the success of all adds, not just of the key's own.
TEST_F(MultiBatchTest, AFailingLanguageIndexKeepsTheStaleCopiesOfTheBatch) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://moved.example/", "de")));
  MultiBatch batch = ix_->NewMultiBatch();
  ASSERT_NO_FATAL_FAILURE(Fault(batch, "fr", FaultyIndex::Fault::kApply));
  for (const auto& [url, language] :
       std::vector<std::pair<std::string, std::string>>{{"https://moved.example/", "en"}, {"https://fr.example/", "fr"}}) {
    document::Document d = batchDoc(url, language);
    ASSERT_TRUE(batch.Add(d).has_value()) << url;
  }
  auto st = batch.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "injected batch failure");
  // The other language's add went ahead beside the failing one, but no
  // stale copy is removed after a failed write: the key stays findable.
  EXPECT_EQ(IndexesOf("https://moved.example/"), (std::multiset<std::string>{"index_de.db", "index_en.db"}));
  EXPECT_FALSE(ix_->GetByDocID("https://fr.example/").has_value());
}

// Equal HTML is stored once, under a key computed from the content, so three documents share one
// file. The delete makes that file a candidate for removal, and the check must find the two
// documents added by the same batch.
TEST_F(MultiBatchTest, SharedHTMLStaysWhenAThirdUserIsDeletedInTheSameBatch) {
  const std::string html = "<p>one shared page</p>";
  document::Document c = batchDoc("https://c.example/", "", html);
  ASSERT_NO_FATAL_FAILURE(AddNow(c));
  MultiBatch batch = ix_->NewMultiBatch();
  document::Document a = batchDoc("https://a.example/", "", html);
  document::Document b = batchDoc("https://b.example/", "de", html);
  ASSERT_TRUE(batch.Add(a).has_value());
  ASSERT_TRUE(batch.Add(b).has_value());
  batch.Delete(c.ID());
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(ContentFiles("html"), 1u);
  EXPECT_TRUE(std::filesystem::exists(*dataFilePath((tmp_ / "data").string(), "html", dataKey(html))));
  EXPECT_FALSE(ix_->GetByDocID(c.ID()).has_value());
  EXPECT_EQ(ix_->GetByDocID(a.ID())->HTML, html);
  EXPECT_EQ(ix_->GetByDocID(b.ID())->HTML, html);

  // Deleting both users in a later batch removes the file.
  batch.Delete(a.ID());
  batch.Delete(b.ID());
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(ContentFiles("html"), 0u);
}

// Metrics are held back while documents are staged: the duration count stays at 0 after four adds
// and becomes 4 at Save, with the totals split by document type into three web and one local.
TEST_F(MultiBatchTest, SaveRecordsTheMetricsOfEveryStagedDocument) {
  auto m = metrics::Metrics::New(CancelToken(), ix_.get());
  ix_->SetMetrics(m.get());
  MultiBatch batch = ix_->NewMultiBatch();
  for (int i = 0; i < 3; ++i) {
    document::Document d = batchDoc("https://m.example/" + std::to_string(i), "");
    ASSERT_TRUE(batch.Add(d).has_value());
  }
  document::Document local = batchDoc("https://m.example/local", "");
  local.Type = document::DocType::Local;
  ASSERT_TRUE(batch.Add(local).has_value());
  EXPECT_EQ(m->IndexingDuration.Count(), 0u) << "recorded at Save";
  ASSERT_TRUE(batch.Save().has_value());
  EXPECT_EQ(m->DocumentsIndexedTotal.Value("web"), 3.0);
  EXPECT_EQ(m->DocumentsIndexedTotal.Value("local"), 1.0);
  EXPECT_EQ(m->IndexingDuration.Count(), 4u);
  // Detached before the metrics object goes out of scope, because the indexer outlives it until
  // TearDown.
  ix_->SetMetrics(nullptr);
  m->Stop();
}

// One lookup for many keys gives each key the state its own lookup gives.
TEST_F(MultiBatchTest, TheStatesOfManyKeysAreEachKeysOwn) {
  document::Document a = batchDoc("https://a.example/", "en");
  a.Label = "work";
  ASSERT_NO_FATAL_FAILURE(AddNow(a));
  ASSERT_NO_FATAL_FAILURE(AddNow(a));
  document::Document b = batchDoc("https://b.example/", "de");
  b.LanguageOverride = "de";
  ASSERT_NO_FATAL_FAILURE(AddNow(b));
  const std::vector<std::string> keys = {a.ID(), b.ID(), "https://missing.example/"};
  auto many = ix_->getStoredDocumentStates(keys);
  ASSERT_TRUE(many.has_value()) << many.error().text();
  // A missing key gets an entry as well, marked as not existing, so callers can look up each key
  // they asked for without testing for its presence.
  ASSERT_EQ(many->size(), keys.size());
  for (const auto& key : keys) {
    auto one = ix_->getStoredDocumentState(key);
    ASSERT_TRUE(one.has_value());
    const storedDocumentState& m = many->at(key);
    EXPECT_EQ(m.exists, one->exists) << key;
    EXPECT_EQ(m.addCount, one->addCount) << key;
    EXPECT_EQ(m.label, one->label) << key;
    EXPECT_EQ(m.languageOverride, one->languageOverride) << key;
    EXPECT_EQ(m.languages, one->languages) << key;
    EXPECT_EQ(m.indexNames, one->indexNames) << key;
    EXPECT_EQ(m.firstAdded, one->firstAdded) << key;
  }
  EXPECT_EQ(many->at(a.ID()).addCount, 2u);
  EXPECT_EQ(many->at(a.ID()).label, "work");
  EXPECT_EQ(many->at(b.ID()).languageOverride, "de");
  EXPECT_FALSE(many->at("https://missing.example/").exists);
  EXPECT_TRUE(many->at("https://missing.example/").indexNames->empty());
}

// A default batch counts an add of a known URL as another visit, raising 1 to 2. With the flag off
// the stored count is kept, so the rewrite leaves it at 2 instead of 3.
TEST_F(MultiBatchTest, TheAddCountFlag) {
  ASSERT_NO_FATAL_FAILURE(AddNow(batchDoc("https://v.example/", "")));
  MultiBatch visits = ix_->NewMultiBatch();
  EXPECT_TRUE(visits.incrementAddCount());
  document::Document again = batchDoc("https://v.example/", "");
  ASSERT_TRUE(visits.Add(again).has_value());
  ASSERT_TRUE(visits.Save().has_value());
  EXPECT_EQ(ix_->GetAddCountByURLAndUser("https://v.example/", 0), 2u);

  MultiBatch rewrite = ix_->NewMultiBatch();
  rewrite.setIncrementAddCount(false);
  document::Document stored = *ix_->GetByDocID("https://v.example/");
  // Set so that the rewrite stages the stored fields as they are, without processing them a second
  // time.
  stored.Processed = true;
  ASSERT_TRUE(rewrite.Add(stored).has_value());
  ASSERT_TRUE(rewrite.Save().has_value());
  EXPECT_EQ(ix_->GetAddCountByURLAndUser("https://v.example/", 0), 2u);
}

}  // namespace
}  // namespace vesko::server::indexer

namespace vesko::server::indexer {
namespace {

// A batch processed side by side: every document keeps its own detected
// language, its own failure and its place in the batch.
TEST(MultiBatchProcessTest, EachDocumentKeepsItsLanguageAndError) {
  vesko::testing::TempDir tmp;
  auto cfg = testenv::Config(tmp.path());
  cfg.indexer.detect_languages = true;
  cfg.sensitive_content_patterns["card"] = "SECRET-[0-9]{4}";
  lexota::RegisterEmbeddedModels();
  auto opened = Indexer::New(cfg);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::unique_ptr<Indexer> ix = std::move(*opened);

  const std::string en = "The weather was lovely this morning, so we walked along the river and talked about books.";
  const std::string de = "Das Wetter war heute Morgen herrlich, also gingen wir am Fluss entlang und sprachen über Bücher.";
  const std::string fr = "Le temps était magnifique ce matin, alors nous avons marché le long de la rivière en parlant de livres.";
  struct Case {
    std::string url;
    std::string text;
    std::string language;  // the index it lands in; empty: refused
    std::string error;     // of processing; empty: none
  };
  std::vector<Case> cases;
  // The languages alternate so that neighbouring documents differ; a result attached to the wrong
  // place in the batch would then show as a wrong language.
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    cases.push_back({"https://en.example/" + n, en, "en", ""});
    cases.push_back({"https://de.example/" + n, de, "de", ""});
    cases.push_back({"https://fr.example/" + n, fr, "fr", ""});
  }
  // The refused cases sit in the middle, at fixed positions 2 and 7, which the checks below rely
  // on. The second insertion lies behind the first and so does not shift it.
  cases.insert(cases.begin() + 2, Case{"ftp://files.example/a", en, "", "invalid URL: unsupported scheme \"ftp\""});
  cases.insert(cases.begin() + 7, Case{"https://secret.example/", "code SECRET-1234 " + de, "", "document contains sensitive data"});
  // Two letters are too little for detection, so this page is expected in the index for unknown
  // languages instead of being refused.
  cases.push_back({"https://short.example/", "ok", "unknown", ""});

  std::vector<document::Document> docs;
  for (const Case& c : cases) docs.push_back(testenv::WebDoc(c.url, "t", c.text));
  // Already processed: left as it is, with the language it carries.
  document::Document done = testenv::WebDoc("https://done.example/", "t", en);
  done.Language = "it";
  done.Processed = true;
  docs.push_back(done);
  // A file URL outside the directories is AddContext's refusal, not a
  // processing failure.
  docs.push_back(testenv::WebDoc("file:///etc/passwd", "t", "root"));
  // Collected only after the last push_back, since a growing vector may move its documents and
  // leave earlier pointers dangling.
  std::vector<document::Document*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);

  MultiBatch batch = ix->NewMultiBatch();
  std::vector<Status> processed = batch.ProcessContext(CancelToken(), ptrs, {});
  ASSERT_EQ(processed.size(), docs.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].error.empty()) {
      EXPECT_TRUE(processed[i].has_value()) << cases[i].url << ": " << processed[i].error().text();
      EXPECT_TRUE(docs[i].Processed) << cases[i].url;
    } else {
      ASSERT_FALSE(processed[i].has_value()) << cases[i].url;
      EXPECT_EQ(processed[i].error().text(), cases[i].error) << cases[i].url;
    }
  }
  // The two documents after the cases are ones that ProcessContext leaves alone. Both report
  // success, so a success status does not by itself mean that a document was processed, as the
  // file URL shows.
  EXPECT_TRUE(processed[cases.size()].has_value());
  EXPECT_TRUE(processed[cases.size() + 1].has_value());
  EXPECT_FALSE(docs[cases.size() + 1].Processed);
  EXPECT_TRUE(processed[7].error().Is(document::ErrSensitiveData));
  EXPECT_TRUE(processed[2].error().Is(document::ErrInvalidURL));

  std::vector<std::string> order;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // A failed status is already the document's final outcome, so it is not passed on to
    // AddContext.
    if (!processed[i]) continue;
    Status st = batch.AddContext(CancelToken(), docs[i], {});
    // The last document is the file URL. Its refusal appears only here, because AddContext checks
    // the location before it processes anything.
    if (i == docs.size() - 1) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(ErrFileURLNotAllowed)) << st.error().text();
      continue;
    }
    ASSERT_TRUE(st.has_value()) << docs[i].URL << ": " << st.error().text();
  }
  ASSERT_TRUE(batch.Save().has_value());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].language.empty()) continue;
    EXPECT_EQ(docs[i].Language, cases[i].language) << cases[i].url;
    korvi::SearchRequest req;
    req.Query = korvi::search::query::NewDocIDQuery({docs[i].ID()});
    req.Size = 10;
    auto result = ix->searchIndexes(req);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->Hits.size(), 1u) << cases[i].url;
    EXPECT_EQ(result->Hits[0]->Index, indexNameForLanguage(cases[i].language)) << cases[i].url;
  }
  EXPECT_EQ(docs[cases.size()].Language, "it");
  // Of the 27 cases two are refused, which leaves 25; the document processed beforehand makes 26,
  // and the file URL adds none.
  EXPECT_EQ(ix->Total(), cases.size() - 2 + 1);

  // The same pages again: the stored copies looked up for the whole batch
  // carry each page's count and first-added time over.
  MultiBatch again = ix->NewMultiBatch();
  std::vector<document::Document> docs2;
  for (const Case& c : cases) {
    if (!c.language.empty()) docs2.push_back(testenv::WebDoc(c.url, "t", c.text));
  }
  std::vector<document::Document*> ptrs2;
  for (auto& d : docs2) ptrs2.push_back(&d);
  for (const Status& st : again.ProcessContext(CancelToken(), ptrs2, {})) ASSERT_TRUE(st.has_value());
  for (auto* d : ptrs2) ASSERT_TRUE(again.AddContext(CancelToken(), *d, {}).has_value());
  ASSERT_TRUE(again.Save().has_value());
  for (const auto& d : docs2) {
    auto stored = ix->GetByDocID(d.ID());
    ASSERT_TRUE(stored.has_value()) << d.URL;
    // Each page was added once in either batch, so a count of 2 shows that it was given its own
    // stored state from the shared lookup.
    EXPECT_EQ(stored->AddCount, 2u) << d.URL;
  }
  // Unchanged at 26: the second round replaced the stored pages and created no further copies.
  EXPECT_EQ(ix->Total(), cases.size() - 2 + 1);
  ix->Close();
}

}  // namespace
}  // namespace vesko::server::indexer
