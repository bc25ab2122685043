/*
 * Checks the write batch first by itself and then applied to an in-memory index. The first tests
 * read the operation maps through InternalBatch() to see which operation won for an id or key, and
 * how Merge and Reset treat sizes and the callback. The last one applies two batches in turn and
 * compares document counts and search totals after each.
 */
#include "korvi/batch.h"

#include <gtest/gtest.h>

#include <string>

#include "korvi/errors.h"
#include "korvi/search/query/term_query.h"
#include "korvi/test_env_test.h"

namespace korvi {
namespace {

using testenv::Article;
using testenv::ArticleValue;

// Only the body varies between test documents; the id within the article stays empty, as the batch
// gets its id separately.
mapping::Value Doc(std::string body) { return ArticleValue(Article{"", "t", std::move(body), "c", 1, 1}); }

// A delete is an entry whose document pointer is null, so an id the batch has never seen gives
// false, not true.
bool IsDelete(const WriteBatch& b, const std::string& id) {
  auto it = b.InternalBatch()->IndexOps.find(id);
  return it != b.InternalBatch()->IndexOps.end() && it->second == nullptr;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { index_ = testenv::NewMemoryIndex(); }
  std::unique_ptr<IndexImpl> index_;
};

TEST_F(BatchTest, OneOperationPerIdTheLaterWins) {
  auto b = index_->NewBatch();
  ASSERT_TRUE(b->Index("a", Doc("first")).has_value());
  const auto first_size = b->LastDocSize();
  ASSERT_TRUE(b->Index("a", Doc("second text")).has_value());
  EXPECT_EQ(b->Size(), 1u);
  // The replaced document still counts towards the total, although the batch holds one operation.
  EXPECT_EQ(b->TotalDocsSize(), first_size + b->LastDocSize());
  EXPECT_GT(first_size, 0u);

  // Delete and Index share one map, so each replaces the other's entry for "a" and the size stays
  // 1.
  b->Delete("a");
  EXPECT_TRUE(IsDelete(*b, "a"));
  EXPECT_EQ(b->Size(), 1u);
  ASSERT_TRUE(b->Index("a", Doc("third")).has_value());
  EXPECT_FALSE(IsDelete(*b, "a"));

  // An empty id: delete ignores it silently, index refuses it.
  b->Delete("");
  EXPECT_EQ(b->Size(), 1u);
  auto st = b->Index("", Doc("x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrEmptyID));
  EXPECT_EQ(b->Size(), 1u);

  b->SetInternal("k", "");
  b->SetInternal("k", "v");
  b->DeleteInternal("gone");
  // One document, "k" (set twice, one entry) and "gone": deleting a key adds an entry without a
  // value, even if the key was never set.
  EXPECT_EQ(b->Size(), 3u);
  EXPECT_EQ(b->InternalBatch()->InternalOps.at("k"), std::optional<std::string>("v"));
  EXPECT_FALSE(b->InternalBatch()->InternalOps.at("gone").has_value());
}

TEST_F(BatchTest, MergeLetsTheArgumentWinAndResetEmpties) {
  auto into = index_->NewBatch();
  ASSERT_TRUE(into->Index("a", Doc("mine")).has_value());
  ASSERT_TRUE(into->Index("b", Doc("mine too")).has_value());
  into->SetInternal("k", "mine");
  const auto my_last = into->LastDocSize();

  auto other = index_->NewBatch();
  other->Delete("a");
  other->SetInternal("k", "theirs");
  into->Merge(other.get());
  EXPECT_TRUE(IsDelete(*into, "a"));
  EXPECT_EQ(into->InternalBatch()->InternalOps.at("k"), std::optional<std::string>("theirs"));
  EXPECT_EQ(into->LastDocSize(), my_last);  // the argument added no document
  EXPECT_EQ(into->TotalDocsSize(), into->InternalBatch()->TotalDocSize());

  auto third = index_->NewBatch();
  ASSERT_TRUE(third->Index("c", Doc("new")).has_value());
  into->Merge(third.get());
  EXPECT_EQ(into->LastDocSize(), third->LastDocSize());
  into->Merge(nullptr);
  // The ids "a" (now a delete), "b" and "c" plus the key "k" make four; merging null added
  // nothing.
  EXPECT_EQ(into->Size(), 4u);

  bool called = false;
  into->SetPersistedCallback([&](const vesko::Status&) { called = true; });
  EXPECT_TRUE(static_cast<bool>(into->PersistedCallback()));
  // Reset drops the callback without running it, which `called` confirms below.
  into->Reset();
  EXPECT_EQ(into->Size(), 0u);
  EXPECT_EQ(into->LastDocSize(), 0u);
  EXPECT_EQ(into->TotalDocsSize(), 0u);
  EXPECT_FALSE(static_cast<bool>(into->PersistedCallback()));
  EXPECT_FALSE(called);
}

TEST(SynonymDefinitionTest, NeedsAtLeastOneSynonym) {
  struct Case {
    SynonymDefinition def;
    bool ok;
  };
  const Case cases[] = {
      {{{}, {"quick"}}, true},
      {{{"fast"}, {"quick", "rapid"}}, true},
      {{{"fast"}, {}}, false},
      {{{}, {}}, false},
  };
  // Input may be empty, Synonyms may not: only the last two cases fail, whatever their Input
  // holds.
  for (const auto& c : cases) {
    auto st = c.def.Validate();
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().text(), "synonym definition must have at least one synonym");
    }
  }
}

TEST_F(BatchTest, AppliedBatchIsSearchableWhenBatchReturns) {
  auto b = index_->NewBatch();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(b->Index("doc" + std::to_string(i), Doc(i % 2 == 0 ? "even words" : "odd words")).has_value());
  }
  // An odd number, so this removes one of the 500 "odd words" documents: 999 remain, and the 500
  // with "even" are untouched.
  b->Delete("doc7");
  b->SetInternal("checkpoint", "1000");
  ASSERT_TRUE(index_->Batch(*b).has_value());

  EXPECT_EQ(index_->DocCount().value(), 999u);
  EXPECT_EQ(index_->GetInternal("checkpoint").value(), "1000");
  auto q = std::make_shared<search::query::TermQuery>();
  q->Term = "even";
  q->FieldVal = "body";
  auto req = NewSearchRequestOptions(q, 10, 0, false);
  auto res = index_->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->Total, 500u);

  // A second batch deletes after the fact and re-indexes.
  auto b2 = index_->NewBatch();
  b2->Delete("doc0");
  ASSERT_TRUE(b2->Index("doc1", Doc("even now")).has_value());
  ASSERT_TRUE(index_->Batch(*b2).has_value());
  auto res2 = index_->Search(req);
  ASSERT_TRUE(res2.has_value());
  // Deleting doc0 takes one match away and the new body of doc1 adds one, so the total stays 500.
  // The document count drops only by the delete, from 999 to 998, because doc1 already existed.
  EXPECT_EQ(res2->Total, 500u);
  EXPECT_EQ(index_->DocCount().value(), 998u);
}

}  // namespace
}  // namespace korvi
