// `vesko import linkwarden` on its main roads: a Linkwarden instance and the
// linked pages as small servers on 127.0.0.1, a real `vesko listen` as the
// destination, the built program in between.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/cli_run_test.h"
#include "cmd/import/env_test.h"
#include "cmd/import/road_server_test.h"
#include "cmd/import/service/stub_test.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using servicestub::Query;
using servicestub::ServerRequest;
using servicestub::ServerResponse;

// An empty type or text becomes JSON null, which takes the decoder through its null case.
// importDate is null too, so createdAt gives the added time unless a test sets it, and the blanks
// around orchard must be gone from the stored tags.
json LinkwardenRoadLink(std::int64_t id, const std::string& url, const std::string& type, const std::string& text,
                        const std::string& description) {
  return {{"id", id},
          {"name", ""},
          {"type", type.empty() ? json(nullptr) : json(type)},
          {"description", description},
          {"url", url},
          {"textContent", text.empty() ? json(nullptr) : json(text)},
          {"importDate", nullptr},
          {"createdAt", "2024-05-01T10:00:00.000Z"},
          {"updatedAt", "2024-05-02T10:00:00.000Z"},
          {"tags", {{{"id", 1}, {"name", "garden"}}, {{"id", 2}, {"name", " orchard "}}}},
          {"collection", {{"id", 2}, {"name", "Orchard"}}}};
}

TEST(LinkwardenRoad, ImportsTextsAndDownloadsWebLinks) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  testcli::Sandbox box;
  const auto secret = box.Write("secret.txt", "zephyrine wording kept on this machine only\n");

  // Links 1 and 2 have no text and count as web links, so their pages are downloaded. Link 3 is a
  // pdf and keeps its description alone, link 4 already has text, and link 5 names a local file
  // and must be refused.
  std::vector<json> links = {
      LinkwardenRoadLink(1, site.URL("/p/url.html"), "URL", "", "First link"),
      LinkwardenRoadLink(2, site.URL("/p/untyped.html"), "", "", "Second link"),
      LinkwardenRoadLink(3, site.URL("/p/doc.html"), "pdf", "", "Plum preserves description"),
      LinkwardenRoadLink(4, site.URL("/p/kept.html"), "url", "Sloes steeped in gin.", "Kept"),
      LinkwardenRoadLink(5, "file://" + secret.string(), "url", "", "Local"),
  };
  // Must win over createdAt: midnight UTC on this day is the 1577923200 expected in the export.
  links[3]["importDate"] = "2020-01-02T00:00:00.000Z";
  bool fail_second = false;
  // The handler captures links and fail_second by reference, so flipping the flag later changes
  // the running service. A request without a cursor gets all five links and cursor 5; the one with
  // it gets the empty last page or a 503.
  servicestub::Service linkwarden("Bearer lw-3", [&](const ServerRequest& r) -> ServerResponse {
    if (!Query(r.target, "cursor")) return servicestub::JSON({{"data", {{"nextCursor", 5}, {"links", links}}}});
    if (fail_second) return servicestub::Reply(503, "text/plain", "");
    return servicestub::JSON({{"data", {{"nextCursor", nullptr}, {"links", json::array()}}}});
  });
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_LINKWARDEN_TOKEN", "lw-3"}};

  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "linkwarden", linkwarden.URL("/")}, {}, env);
  // Status 2 means the walk finished but a record failed; the cut-off run below ends with 1.
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 4 document(s) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(o.err, "Failed to convert Linkwarden record, skipping")) << o.err;
  EXPECT_EQ(linkwarden.Targets(), (std::vector<std::string>{"/api/v1/search", "/api/v1/search?cursor=5"}));

  const std::vector<std::string> asked = site.Paths();
  EXPECT_EQ(servicestub::Asked(asked, "/p/url.html"), 1);
  EXPECT_EQ(servicestub::Asked(asked, "/p/untyped.html"), 1);
  EXPECT_EQ(servicestub::Asked(asked, "/p/doc.html"), 0);
  EXPECT_EQ(servicestub::Asked(asked, "/p/kept.html"), 0);

  // No record mentions quinces, so a hit shows that downloaded page text was indexed. Sorting
  // makes the check independent of the ranking.
  auto found = servicestub::URLs(servicestub::Search(box, server.URL(), "quinces"));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{site.URL("/p/untyped.html"), site.URL("/p/url.html")}));
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "plum")),
            (std::vector<std::string>{site.URL("/p/doc.html")}));
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "sloes")),
            (std::vector<std::string>{site.URL("/p/kept.html")}));
  // The word stands only in the local file, so a hit would mean its content had been read and
  // imported.
  EXPECT_TRUE(servicestub::URLs(servicestub::Search(box, server.URL(), "zephyrine")).empty());

  const testcli::Outcome exported = box.Run({"-u", server.URL(), "export", "out.json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto docs = ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
  ASSERT_EQ(docs.size(), 4u);
  const json& kept = docs.at(site.URL("/p/kept.html"));
  EXPECT_EQ(kept["text"], "Kept\n\nSloes steeped in gin.");
  EXPECT_EQ(kept["added"], 1577923200);
  EXPECT_EQ(kept["label"], "linkwarden");
  EXPECT_EQ(kept["metadata"]["linkwarden_collection"], "Orchard");
  EXPECT_EQ(kept["metadata"]["linkwarden_tags"], json({"garden", "orchard"}));
  EXPECT_EQ(docs.at(site.URL("/p/doc.html"))["text"], "Plum preserves description");
  EXPECT_TRUE(docs.at(site.URL("/p/url.html"))["text"].get<std::string>().starts_with("First link\n\n"));

  // The next run asks for links after the day of the newest import; its
  // listing fails after a flushed batch.
  fail_second = true;
  // Targets keeps the requests of both runs, so this index points at the first request of the
  // second.
  const std::size_t before = linkwarden.Targets().size();
  const testcli::Outcome cut =
      box.Run({"-u", server.URL(), "import", "linkwarden", linkwarden.URL("/"), "--batch-size", "1"}, {}, env);
  EXPECT_EQ(cut.status, 1) << cut.err;
  // All four documents of the first page are counted, though the page after it failed.
  EXPECT_EQ(cut.out, "Imported 4 document(s) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(cut.err, "Error: import from Linkwarden failed: linkwarden returned status 503")) << cut.err;
  const auto targets = linkwarden.Targets();
  // One request for the first page and one for the failing cursor page: the 503 is not tried
  // again.
  ASSERT_EQ(targets.size(), before + 2);
  // Only the start of the date is checked, so the test does not depend on the exact day.
  EXPECT_TRUE(Query(targets[before], "searchQueryString").value_or("").starts_with("after:20")) << targets[before];
}

}  // namespace
}  // namespace vesko::cmd
