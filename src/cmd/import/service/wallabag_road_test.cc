// `vesko import wallabag` on its main roads: a wallabag instance and the
// saved pages as small servers on 127.0.0.1, a real `vesko listen` as the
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

// An entry that carries the loose forms side by side: is_archived is the string "1", is_starred
// the number 0, is_public a real boolean, and the tags hold one object and one plain string. The
// checks on the exported document read these same fields back as true, false and ["orchard",
// "jam"].
json WallabagRoadEntry(std::int64_t id, const std::string& url, const std::string& content) {
  return {{"id", id},
          {"url", url},
          {"title", "Entry " + std::to_string(id)},
          {"content", content},
          {"created_at", "2024-05-01T10:00:00+0200"},
          {"updated_at", "2024-05-02T10:00:00+0200"},
          {"is_archived", "1"},
          {"is_starred", 0},
          {"is_public", false},
          {"reading_time", 2},
          {"tags", {{{"id", 1}, {"label", "orchard"}, {"slug", "orchard"}}, "jam"}},
          {"published_by", {"Ann"}}};
}

TEST(WallabagRoad, ImportsStoredContentAndDownloadsTheRest) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  testcli::Sandbox box;
  const auto secret = box.Write("secret.txt", "zephyrine wording kept on this machine only\n");

  // One entry for each outcome: stored content, blank content that needs a download, no URL
  // (skipped) and a file URL (an error). That makes 2 imported, 1 skipped and 1 error out of 4.
  const std::vector<json> entries = {
      WallabagRoadEntry(1, site.URL("/stored.html"), servicestub::Article("Stored greengages", "greengage")),
      WallabagRoadEntry(2, site.URL("/p/blank.html"), ""),
      WallabagRoadEntry(3, "", "<p>nowhere</p>"),
      WallabagRoadEntry(4, "file://" + secret.string(), ""),
  };
  // The handler captures this by reference, so a later assignment changes the answers of the
  // running server. With 0 the answer names no page count, and 4 entries on a page of 100 end the
  // run after one request.
  std::int64_t pages = 0;
  servicestub::Service wallabag("Bearer wb-5", [&](const ServerRequest& r) -> ServerResponse {
    const std::string page = Query(r.target, "page").value_or("");
    if (page == "1") {
      return servicestub::JSON(
          {{"page", 1}, {"pages", pages}, {"limit", 100}, {"total", 4}, {"_embedded", {{"items", entries}}}});
    }
    return servicestub::Reply(500, "application/json", R"({"error":"server_error"})");
  });
  // The token has to match the "Bearer wb-5" the stub was built with.
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_WALLABAG_TOKEN", "wb-5"}};

  // An entry that fails does not stop the run: the other entries are still imported, and the error
  // shows in the counts and in exit status 2.
  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "wallabag", wallabag.URL("/")}, {}, env);
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 2 document(s) (1 skipped) (1 errors)\n");
  EXPECT_EQ(wallabag.Targets(),
            (std::vector<std::string>{"/api/entries.json?detail=full&order=asc&page=1&perPage=100&sort=updated"}));

  const std::vector<std::string> asked = site.Paths();
  // The stub site records what was asked of it, which shows where the text came from: stored
  // content causes no download, blank content exactly one.
  EXPECT_EQ(servicestub::Asked(asked, "/stored.html"), 0);
  EXPECT_EQ(servicestub::Asked(asked, "/p/blank.html"), 1);

  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "greengage")),
            (std::vector<std::string>{site.URL("/stored.html")}));
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "quinces")),
            (std::vector<std::string>{site.URL("/p/blank.html")}));
  // The word occurs in the local file alone, so a hit would mean that the file URL had been read
  // and indexed.
  EXPECT_TRUE(servicestub::URLs(servicestub::Search(box, server.URL(), "zephyrine")).empty());

  const testcli::Outcome exported = box.Run({"-u", server.URL(), "export", "out.json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto docs = ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
  ASSERT_EQ(docs.size(), 2u);
  const json& stored = docs.at(site.URL("/stored.html"));
  EXPECT_EQ(stored["title"], "Entry 1");
  EXPECT_EQ(stored["label"], "wallabag");
  EXPECT_EQ(stored["metadata"]["wallabag_archived"], true);
  EXPECT_EQ(stored["metadata"]["wallabag_starred"], false);
  EXPECT_EQ(stored["metadata"]["wallabag_tags"], json({"orchard", "jam"}));
  // The title is kept in its own field and is not repeated in the text.
  EXPECT_EQ(stored["text"].get<std::string>().find("Entry"), std::string::npos) << stored;

  // The next run asks for what changed since the newest import; the second
  // page fails after the first was submitted.
  pages = 2;
  // With a batch size of 1 the documents of page 1 go out before page 2 is asked for, so the
  // counts printed on failure still report them. The run then ends with status 1.
  const testcli::Outcome cut =
      box.Run({"-u", server.URL(), "import", "wallabag", wallabag.URL("/"), "--batch-size", "1"}, {}, env);
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_EQ(cut.out, "Imported 2 document(s) (1 skipped) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(cut.err, "Error: import from wallabag failed: wallabag returned status 500: "
                                    "{\"error\":\"server_error\"}\n"))
      << cut.err;
  const auto targets = wallabag.Targets();
  // One request from the first run and two from the second, so index 1 is the first page of the
  // second run.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_TRUE(Query(targets[1], "since").has_value()) << targets[1];
  EXPECT_EQ(Query(targets[2], "page"), "2");
}

}  // namespace
}  // namespace vesko::cmd
