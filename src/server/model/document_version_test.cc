/*
 * Checks listing, counting and moving of document versions, and the life of a web session from
 * creation to clean-up. VersionTest writes version rows directly when a test needs chosen ids and
 * times, and goes through CreateDocumentVersion when the stored patches matter.
 */
#include "server/model/document_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/model/test_support.h"
#include "server/model/web_session.h"

namespace vesko::server::model {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

class VersionTest : public StoreTest {
 protected:
  // The diffs carry the id, so "h12" in a result proves that it came from row 12.
  void AddVersion(std::uint64_t id, const std::string& url, std::uint64_t user, TimePoint created) {
    Exec("INSERT INTO document_versions (id, created_at, url, user_id, html_diff, text_diff) VALUES (?, ?, ?, ?, ?, ?)",
         {id, created, url, user, "h" + std::to_string(id), "t" + std::to_string(id)});
  }
  static std::vector<std::uint64_t> IDs(const std::vector<DocumentVersion>& v) {
    std::vector<std::uint64_t> out;
    for (const auto& d : v) out.push_back(d.id);
    return out;
  }
};

TEST_P(VersionTest, ListsCountsAndMoves) {
  // Whole seconds survive storage exactly, which lets created_at be compared for equality below.
  const TimePoint t = std::chrono::floor<std::chrono::seconds>(Now());
  AddVersion(4, "https://u/", 3, t - 3h);
  AddVersion(9, "https://u/", 3, t - 2h);
  AddVersion(12, "https://u/", 3, t - 1h);
  // Same URL, other owner: this row must stay out of every result for user 3 and must not move
  // with them.
  AddVersion(13, "https://u/", 5, t);
  EXPECT_EQ(*CountDocumentVersions("https://u/", 3), 3);
  EXPECT_EQ(*CountDocumentVersions("https://u/", 5), 1);
  EXPECT_THAT(IDs(*GetDocumentVersions("https://u/", 3)), ::testing::ElementsAre(12, 9, 4));
  EXPECT_THAT(IDs(*GetDocumentVersionsUntil("https://u/", 3, 9)), ::testing::ElementsAre(12, 9));
  // No version has id 10. The bound still works and leaves only 12.
  EXPECT_THAT(IDs(*GetDocumentVersionsUntil("https://u/", 3, 10)), ::testing::ElementsAre(12));
  auto v = GetDocumentVersions("https://u/", 3);
  EXPECT_EQ((*v)[0].html_diff, "h12");
  EXPECT_EQ((*v)[0].text_diff, "t12");
  EXPECT_EQ((*v)[0].created_at, t - 1h);

  ASSERT_TRUE(MoveDocumentVersions("https://u/", 3, 3));
  ASSERT_TRUE(MoveDocumentVersions("https://u/", 3, 7));
  EXPECT_EQ(*CountDocumentVersions("https://u/", 3), 0);
  EXPECT_EQ(*CountDocumentVersions("https://u/", 7), 3);
  EXPECT_EQ(*CountDocumentVersions("https://u/", 5), 1);
}

TEST_P(VersionTest, CreatedVersionsListNewestFirstWithTheirPatches) {
  ASSERT_TRUE(CreateDocumentVersion("https://c/", 2, "@@ -1 +1 @@\n-a\n+b\n", ""));
  ASSERT_TRUE(CreateDocumentVersion("https://c/", 2, "", "@@ -1,3 +1,3 @@\n-%C3%A9\n"));
  auto v = GetDocumentVersions("https://c/", 2);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  // Both rows may have been created within moments of each other; the ids settle which one is
  // later.
  EXPECT_GT((*v)[0].id, (*v)[1].id);
  EXPECT_EQ((*v)[0].text_diff, "@@ -1,3 +1,3 @@\n-%C3%A9\n");
  EXPECT_EQ((*v)[1].html_diff, "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ((*v)[1].url, "https://c/");
  EXPECT_NE((*v)[1].created_at, kZeroTime);
  EXPECT_EQ(*CountDocumentVersions("https://c/", 0), 0);
}

// With the database closed, anything that asks for a handle fails. Success therefore proves that
// the function returns before it does so.
TEST_P(VersionTest, MovingToTheSameOwnerRunsNoStatement) {
  ResetDB();
  db_.reset();
  EXPECT_TRUE(MoveDocumentVersions("https://u/", 3, 3));
}

TEST_P(VersionTest, WebSessions) {
  const TimePoint now = std::chrono::floor<std::chrono::seconds>(Now());
  WebSession s;
  s.token_hash = "hash-1";
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The data has to be kept as bytes, not as C text.
  s.data = std::string("\x00\x01\x02", 3);
  // An instant written with a zone offset is the same instant in UTC.
  s.expires_at = ParseRFC3339("2099-01-01T02:00:00+02:00")->time;
  ASSERT_TRUE(CreateWebSession(s));
  EXPECT_FALSE(CreateWebSession(s)) << "duplicate token hash";
  auto got = GetWebSession("hash-1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data, s.data);
  EXPECT_EQ(got->expires_at, ParseRFC3339("2099-01-01T00:00:00Z")->time);

  ASSERT_TRUE(UpdateWebSession("hash-1", "new", now + 1h));
  EXPECT_EQ(GetWebSession("hash-1")->data, "new");
  // Updating an unknown hash is reported as an error, whereas deleting one further down is not.
  EXPECT_TRUE(UpdateWebSession("nope", "x", now).error().Is(ErrWebSessionNotFound));

  // Expired sessions are absent for callers, and removed by the clean-up
  // at or after their expiry.
  ASSERT_TRUE(UpdateWebSession("hash-1", "new", now - 1s));
  EXPECT_TRUE(GetWebSession("hash-1").error().Is(ErrWebSessionNotFound));
  // The session expires at now - 1s. A clean-up for now - 2s leaves it and one for exactly now -
  // 1s takes it, so the limit is inclusive. Rows are counted directly because GetWebSession hides
  // expired ones.
  ASSERT_TRUE(DeleteExpiredWebSessions(now - 2s));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM web_sessions"), 1);
  ASSERT_TRUE(DeleteExpiredWebSessions(now - 1s));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM web_sessions"), 0);

  s.token_hash = "hash-2";
  s.expires_at = now + 1h;
  ASSERT_TRUE(CreateWebSession(s));
  ASSERT_TRUE(DeleteWebSession("hash-2"));
  // Deleting a second time succeeds, so callers need not know whether the session still exists.
  ASSERT_TRUE(DeleteWebSession("hash-2"));
  auto gone = GetWebSession("hash-2");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "web session not found");
}

VESKO_STORE_TEST_SUITE(VersionTest);

}  // namespace
}  // namespace vesko::server::model
