// `vesko import readeck` on its main roads: a Readeck instance under a
// sub-path as a small server on 127.0.0.1 whose batch answers Python's email
// package writes, a page server that counts downloads, a real `vesko listen`
// as the destination, the built program in between.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/cli_run_test.h"
#include "cmd/import/env_test.h"
#include "cmd/import/service/readeck_fake_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using readeckfake::Article;
using readeckfake::Bookmark;
using readeckfake::Change;
using readeckfake::FakeReadeck;

// The result is looked up by page URL. A failed export is reported with its error output, but does
// not end the calling test here.
std::map<std::string, nlohmann::json> ReadeckExported(testcli::Sandbox& box, const std::string& server) {
  const testcli::Outcome o = box.Run({"-u", server, "export", "out.json"});
  EXPECT_EQ(o.status, 0) << o.err;
  return ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
}

// The runs share one destination and build on each other: the second needs the documents of the
// first to have a time to continue from, so their order matters.
TEST(ReadeckRoad, StoredArticlesThenOnlyWhatChanged) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  FakeReadeck fake("/sub");
  std::vector<nlohmann::json> changes;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "b" + std::to_string(i);
    nlohmann::json b = Bookmark(id, site.URL("/p/" + id + ".html"), "Saved " + id);
    // Covers both forms of a relative `href`. For odd numbers "b/b1" resolves below the instance
    // to /sub/b/b1; for even ones "/b/b2" starts at the origin and loses /sub.
    b["href"] = i % 2 == 0 ? "/b/" + id : "b/" + id;
    fake.Put(b, Article(id));
    // The upper-case kind for b2 must count as an update too.
    changes.push_back(Change(id, i == 2 ? "UPDATE" : "update"));
  }
  // A second change of b1 in yet another spelling: b1 must still be requested and imported once.
  changes.push_back(Change("b1", "Update"));
  // b9 is never put into the fake; as a deletion it must not appear in any batch. Seven changes
  // thus leave five ids.
  changes.push_back(Change("b9", "delete"));
  fake.SetChanges(changes);
  testcli::Sandbox box;
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_READECK_TOKEN", "rd-token"}};

  const testcli::Outcome first =
      box.Run({"-u", server.URL(), "import", "readeck", fake.URL("/"), "--batch-size", "2"}, {}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "\xE2\x9C\x93 Imported 5 document(s)\n");
  // Five ids at a batch size of 2 make requests of 2, 2 and 1, in the order of the changes.
  EXPECT_EQ(fake.Batches(), (std::vector<std::vector<std::string>>{{"b1", "b2"}, {"b3", "b4"}, {"b5"}}));
  // The full target is compared, so the first run must not send a `since`: the destination holds
  // nothing yet.
  EXPECT_EQ(fake.Targets().front(), "/sub/api/bookmarks/sync");
  // Every article came from Readeck: no page was downloaded.
  std::vector<std::string> pages;
  for (const std::string& p : site.Paths()) {
    if (p.starts_with("/p/")) pages.push_back(p);
  }
  // `pages.front()` is evaluated only when the expectation fails, which means the list has an
  // entry.
  EXPECT_TRUE(pages.empty()) << pages.front();

  const auto docs = ReadeckExported(box, server.URL());
  ASSERT_EQ(docs.size(), 5u);
  const nlohmann::json& one = docs.at(site.URL("/p/b1.html"));
  EXPECT_EQ(one["label"], "readeck");
  EXPECT_EQ(one["title"], "Bookmark b1");
  EXPECT_EQ(one["metadata"]["readeck_id"], "b1");
  EXPECT_EQ(one["metadata"]["readeck_href"], fake.URL("/b/b1"));
  EXPECT_EQ(docs.at(site.URL("/p/b2.html"))["metadata"]["readeck_href"],
            fake.Origin() + "/b/b2");
  // Two strings in braces make a JSON array here, not a key and its value.
  EXPECT_EQ(one["metadata"]["readeck_authors"], (nlohmann::json{"Ann", "Bo"}));
  // The text opens with the description, then the authors, each followed by a blank line, and the
  // article comes after them.
  EXPECT_TRUE(one["text"].get<std::string>().starts_with("Saved b1\n\nAnn, Bo\n\n")) << one["text"];
  EXPECT_TRUE(testcli::Has(one["text"].get<std::string>(), "Quinces keep best wrapped in paper, b1")) << one["text"];
  auto found = platform::httpd::testing::Do(server.address(), "GET", "/search?format=json&q=bletted",
                                            {"Origin: vesko://"});
  ASSERT_TRUE(found) << found.error().text();
  // The searched word is in each stored article, so all five pages must be among the results,
  // which shows that the stored text was indexed.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(testcli::Has(found->body, site.URL("/p/b" + std::to_string(i) + ".html"))) << found->body;
  }

  // The next run asks for the changes since the newest import; a change of
  // an unknown kind ends it.
  fake.SetChanges(nlohmann::json::array({Change("b3", "update")}));
  // Taken before the second run, so `targets[before]` is that run's first request; the ASSERT_GT
  // below guards the index.
  const std::size_t before = fake.Targets().size();
  const testcli::Outcome second = box.Run({"-u", server.URL(), "import", "readeck", fake.URL("/")}, {}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "\xE2\x9C\x93 Imported 1 document(s)\n");
  const auto targets = fake.Targets();
  ASSERT_GT(targets.size(), before);
  // The time is the one in the test data, with its colons escaped as %3A, and not the time of the
  // first run. Comparing only the start allows further parameters.
  EXPECT_TRUE(targets[before].starts_with("/sub/api/bookmarks/sync?since=2024-05-02T10%3A00%3A00Z")) << targets[before];

  fake.SetChanges(nlohmann::json::array({Change("7", "create")}));
  const testcli::Outcome third = box.Run({"-u", server.URL(), "import", "readeck", fake.URL("/")}, {}, env);
  EXPECT_EQ(third.status, 1) << third.err;
  // The count is printed even though the run fails with status 1.
  EXPECT_EQ(third.out, "Imported 0 document(s)\n");
  EXPECT_TRUE(testcli::Has(third.err, "import from Readeck failed: readeck sync change ")) << third.err;
  // Checked in two pieces, which leaves open how the message quotes the id and the kind.
  EXPECT_TRUE(testcli::Has(third.err, "7\" has unknown type "))
      << third.err;

  // The environment passed here is empty, so no token is set and the command must name both ways
  // to give one.
  const testcli::Outcome missing = box.Run({"-u", server.URL(), "import", "readeck", fake.URL("/")}, {}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(testcli::Has(missing.err, "missing Readeck API token; set VESKO_IMPORT_READECK_TOKEN or use --api-token"))
      << missing.err;
  // "no" differs from the fake's token, so the fake answers 401, and the message must carry that
  // status.
  const testcli::Outcome denied =
      box.Run({"-u", server.URL(), "import", "readeck", fake.URL("/")}, {}, {{"VESKO_IMPORT_READECK_TOKEN", "no"}});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(testcli::Has(denied.err, "readeck authentication failed with status 401; check "
                                       "VESKO_IMPORT_READECK_TOKEN or --api-token"))
      << denied.err;
}

}  // namespace
}  // namespace vesko::cmd
