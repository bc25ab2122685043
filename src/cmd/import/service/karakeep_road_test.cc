// `vesko import karakeep` on its main roads: a Karakeep instance and the
// bookmarked pages as small servers on 127.0.0.1, a real `vesko listen` as
// the destination, the built program in between.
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

// Title, note and summary are null here, so the runs below also need null to read as absent. There
// is no "source" key either, which is why the exported metadata later shows an empty
// karakeep_source.
json KarakeepRoadBookmark(const std::string& id, json content) {
  return {{"id", id},
          {"createdAt", "2024-05-01T10:00:00.000Z"},
          {"modifiedAt", "2024-05-02T10:00:00.000Z"},
          {"title", nullptr},
          {"archived", false},
          {"favourited", false},
          {"note", nullptr},
          {"summary", nullptr},
          {"tags", json::array()},
          {"assets", json::array()},
          {"content", std::move(content)}};
}

// Six bookmarks take one route each: "s" has stored HTML, "d" must be downloaded, "t" and "a"
// bring their own text, "n" has no URL and "f" points at a local file. The first four become
// documents, "n" counts as skipped and "f" as an error, which gives the 4, 1 and 1 of the summary
// line.
TEST(KarakeepRoad, ImportsLinksTextsAndAssets) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  testcli::Sandbox box;
  const auto secret = box.Write("secret.txt", "zephyrine wording kept on this machine only\n");

  json text = KarakeepRoadBookmark("t", {{"type", "text"}, {"text", "Letting medlars blet in straw."},
                                         {"sourceUrl", site.URL("/text.html")}});
  // The note must end up in front of the text, separated by a blank line, as the exported document
  // shows.
  text["note"] = "A bletting note";
  json asset = KarakeepRoadBookmark("a", {{"type", "asset"}, {"assetType", "pdf"}, {"fileName", "damsons.pdf"},
                                          {"sourceUrl", site.URL("/damsons.pdf")},
                                          {"content", "Damson jam needs long boiling."}});
  const std::vector<json> first = {
      KarakeepRoadBookmark("s", {{"type", "link"}, {"url", site.URL("/stored.html")}, {"title", "Stored"},
                                 {"htmlContent", servicestub::Article("Stored greengages", "greengage")}}),
      KarakeepRoadBookmark("d", {{"type", "link"}, {"url", site.URL("/p/1.html")}, {"htmlContent", ""}}),
      text,
      asset,
      KarakeepRoadBookmark("n", {{"type", "text"}, {"text", "A text nowhere"}}),
      KarakeepRoadBookmark("f", {{"type", "link"}, {"url", "file://" + secret.string()}}),
  };
  bool fail_second = false;
  // The handler holds fail_second by reference, so setting it later changes the answers of the
  // running server. Until then the cursors go from none to "c1", from "c1" to "c2", and from "c2"
  // to "c2" again.
  servicestub::Service karakeep("Bearer kk-7", [&](const ServerRequest& r) -> ServerResponse {
    const std::string cursor = Query(r.target, "cursor").value_or("");
    if (cursor.empty()) return servicestub::JSON({{"bookmarks", first}, {"nextCursor", "c1"}});
    if (fail_second) return servicestub::Reply(500, "text/plain", "database is locked");
    return servicestub::JSON({{"bookmarks", json::array()}, {"nextCursor", "c2"}});
  });
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_KARAKEEP_TOKEN", "kk-7"}};

  // The cursor comes back: the page's bookmarks go in, then the run fails.
  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "karakeep", karakeep.URL("/")}, {}, env);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "Imported 4 document(s) (1 skipped) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(o.err, "Error: import from Karakeep failed: karakeep returned the repeated pagination "
                                  "cursor \"c2\"\n"))
      << o.err;
  // The requests carry no cursor, then "c1", then "c2"; the repeat is noticed on the third answer,
  // before a fourth request.
  EXPECT_EQ(karakeep.Targets().size(), 3u);
  EXPECT_EQ(karakeep.Requests()[0].Path(), "/api/v1/bookmarks");

  // Only the link with empty stored HTML may cause a download. The source URLs of the text and the
  // asset serve as document addresses and are not fetched.
  const std::vector<std::string> asked = site.Paths();
  EXPECT_EQ(servicestub::Asked(asked, "/stored.html"), 0);
  EXPECT_EQ(servicestub::Asked(asked, "/p/1.html"), 1);
  EXPECT_EQ(servicestub::Asked(asked, "/text.html"), 0);
  EXPECT_EQ(servicestub::Asked(asked, "/damsons.pdf"), 0);

  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "greengage")),
            (std::vector<std::string>{site.URL("/stored.html")}));
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "quinces")),
            (std::vector<std::string>{site.URL("/p/1.html")}));
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "straw")),
            (std::vector<std::string>{site.URL("/text.html")}));
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "boiling")),
            (std::vector<std::string>{site.URL("/damsons.pdf")}));
  EXPECT_TRUE(servicestub::URLs(servicestub::Search(box, server.URL(), "zephyrine")).empty());

  const testcli::Outcome exported = box.Run({"-u", server.URL(), "export", "out.json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto docs = ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
  // The export holds exactly the imported four, so neither the skipped nor the refused bookmark
  // left a document behind.
  ASSERT_EQ(docs.size(), 4u);
  const json& note = docs.at(site.URL("/text.html"));
  EXPECT_EQ(note["text"], "A bletting note\n\nLetting medlars blet in straw.");
  EXPECT_EQ(note["label"], "karakeep");
  EXPECT_EQ(note["metadata"]["source"], "karakeep");
  // These two keys are written even when the bookmark has no value for them.
  EXPECT_EQ(note["metadata"]["karakeep_source"], "");
  EXPECT_EQ(note["metadata"]["karakeep_crawl_status"], "");
  // With neither a bookmark title nor a content title, the file name becomes the title.
  EXPECT_EQ(docs.at(site.URL("/damsons.pdf"))["title"], "damsons.pdf");

  // A listing error after a flushed batch: the summary, then the failure.
  // This run starts from the newest import and searches after its day.
  fail_second = true;
  // The server keeps recording across both runs, so this count is the index of the second run's
  // first request.
  const std::size_t before = karakeep.Targets().size();
  const testcli::Outcome cut =
      box.Run({"-u", server.URL(), "import", "karakeep", karakeep.URL("/"), "--batch-size", "1"}, {}, env);
  EXPECT_EQ(cut.status, 1) << cut.err;
  // The fake ignores the search query and offers the same first page, and documents that already
  // exist at the destination count as imported again.
  EXPECT_EQ(cut.out, "Imported 4 document(s) (1 skipped) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(cut.err, "Error: import from Karakeep failed: karakeep returned status 500: database is "
                                    "locked"))
      << cut.err;
  const auto requests = karakeep.Requests();
  // One request gets the first page and one gets the 500; a retry of the failed request would
  // raise this number.
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].Path(), "/api/v1/bookmarks/search");
  EXPECT_TRUE(Query(requests[before].target, "q").value_or("").starts_with("after:")) << requests[before].target;
}

}  // namespace
}  // namespace vesko::cmd
