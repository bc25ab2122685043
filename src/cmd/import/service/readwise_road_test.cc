// `vesko import readwise` on its main roads: a Readwise Reader stand-in and
// the source pages as small servers on 127.0.0.1, a real `vesko listen` as
// the destination, the built program in between.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/cli_run_test.h"
#include "cmd/import/env_test.h"
#include "cmd/import/service/readwise.h"
#include "cmd/import/road_server_test.h"
#include "cmd/import/service/stub_test.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using servicestub::Query;
using servicestub::ServerRequest;
using servicestub::ServerResponse;

// Builds a list item as the service would send it. An empty `source_url` becomes JSON null, which
// marks an uploaded document. Callers change single fields afterwards to get the special cases.
json ReadwiseRoadItem(const std::string& id, const std::string& url, const std::string& source_url,
                      const std::string& html) {
  return {{"id", id},
          {"url", url},
          {"source_url", source_url.empty() ? json(nullptr) : json(source_url)},
          {"title", "Title " + id},
          {"category", "article"},
          {"parent_id", nullptr},
          {"summary", "Summary of " + id},
          {"notes", nullptr},
          {"created_at", "2024-05-01T10:00:00.000000+00:00"},
          {"updated_at", "2024-05-02T10:00:00.000000+00:00"},
          {"tags", json::object()},
          {"html_content", html}};
}

TEST(ReadwiseRoad, ImportsTheWholeLibraryEveryRun) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  importenv::Site site;
  testcli::Sandbox box;
  const auto secret = box.Write("secret.txt", "zephyrine wording kept on this machine only\n");

  // The child records have source URLs on the page server, so a wrong download of one would appear
  // in its list of paths.
  json highlight = ReadwiseRoadItem("h", site.URL("/reader/h"), site.URL("/p/h.html"), "");
  highlight["category"] = "highlight";
  json note = ReadwiseRoadItem("n", site.URL("/reader/n"), site.URL("/p/n.html"), "");
  note["category"] = "note";
  json child = ReadwiseRoadItem("c", site.URL("/reader/c"), site.URL("/p/c.html"), "");
  // The category stays "article", so the parent ID is the only reason to skip this item.
  child["parent_id"] = "w";
  json upload = ReadwiseRoadItem("u", site.URL("/reader/u"), "",
                                 "<article><p>Greengage trees fruit on old wood.</p><p>Greengage plums "
                                 "ripen in August and are eaten fresh.</p></article>");
  // The markup characters must come through the stored-article document unchanged as the title.
  upload["title"] = "Tom <&> Jerry";
  // Covers a blank name that falls back to its key and two names that are equal once trimmed; the
  // result is Z and b.
  upload["tags"] = {{"b", {{"name", ""}}}, {"a", {{"name", "Z"}}}, {"c", {{"name", " Z "}}}};
  const std::vector<json> first = {highlight, note, child,
                                   ReadwiseRoadItem("w", site.URL("/reader/w"), site.URL("/p/web.html"), ""),
                                   upload};
  // The refused URL sits alone on the second page, so its error also proves that the cursor was
  // followed.
  const std::vector<json> second = {ReadwiseRoadItem("f", site.URL("/reader/f"), "file://" + secret.string(), "")};

  int listings = 0;
  bool fail_second = false;
  servicestub::Service readwise("Token rw-9", [&](const ServerRequest& r) -> ServerResponse {
    const std::string cursor = Query(r.target, "pageCursor").value_or("");
    if (cursor.empty()) {
      // Only the very first request of the test is throttled. The counter carries over to the
      // second run, which therefore starts without a wait.
      if (listings++ == 0) {
        ServerResponse limited = servicestub::Reply(429, "application/json", R"({"detail":"throttled"})");
        limited.headers.emplace_back("Retry-After", "1");
        return limited;
      }
      return servicestub::JSON({{"results", first}, {"nextPageCursor", "n2"}});
    }
    if (fail_second) return servicestub::Reply(500, "text/plain", "list unavailable");
    return servicestub::JSON({{"results", second}, {"nextPageCursor", nullptr}});
  });
  const std::map<std::string, std::string> env = {{"VESKO_IMPORT_READWISE_TOKEN", "rw-9"},
                                                  {kReadwiseBaseURLOverride, readwise.URL("")}};

  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "readwise"}, {}, env);
  // Status 2 marks a run that finished with errors on single documents; the cut-off run below ends
  // with 1. Imported are w and u, skipped are h, n and c, and f is the error.
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 2 document(s) (3 skipped) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(o.err, "Failed to convert Readwise document, skipping")) << o.err;
  // Child records and highlights leave no trace in the log.
  for (const char* id : {"readwise_id=h", "readwise_id=n", "readwise_id=c"}) {
    EXPECT_FALSE(testcli::Has(o.err, id)) << o.err;
  }
  auto requests = readwise.Requests();
  // The throttled request, its repeat and the second page.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v3/list/?withHtmlContent=true");
  EXPECT_EQ(requests[1].target, requests[0].target);
  // The announced wait is one second; 900 ms leaves some room in the measured times.
  EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(900));
  EXPECT_EQ(requests[2].target, "/api/v3/list/?pageCursor=n2&withHtmlContent=true");

  const std::vector<std::string> asked = site.Paths();
  // The item w has no stored HTML, so its source page is fetched, and just once.
  EXPECT_EQ(servicestub::Asked(asked, "/p/web.html"), 1);
  // The upload is read from its stored HTML alone, and w is fetched from its source and not from
  // its Reader address.
  EXPECT_EQ(servicestub::Asked(asked, "/reader/u"), 0);
  EXPECT_EQ(servicestub::Asked(asked, "/reader/w"), 0);
  for (const char* skipped : {"/p/h.html", "/p/n.html", "/p/c.html"}) EXPECT_EQ(servicestub::Asked(asked, skipped), 0);

  // The word occurs only in the stored HTML of the upload, so a hit proves that this HTML was
  // indexed.
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "greengage")),
            (std::vector<std::string>{site.URL("/reader/u")}));
  // Nothing in the list item contains this word, so it must come from the downloaded page.
  EXPECT_EQ(servicestub::URLs(servicestub::Search(box, server.URL(), "quinces")),
            (std::vector<std::string>{site.URL("/p/web.html")}));
  EXPECT_TRUE(servicestub::URLs(servicestub::Search(box, server.URL(), "zephyrine")).empty());

  const testcli::Outcome exported = box.Run({"-u", server.URL(), "export", "out.json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto docs = ImportRoadDocs(testcli::ReadAll(box.work() / "out.json"));
  ASSERT_EQ(docs.size(), 2u);
  const json& web = docs.at(site.URL("/p/web.html"));
  EXPECT_EQ(web["label"], "readwise");
  EXPECT_EQ(web["metadata"]["readwise_url"], site.URL("/reader/w"));
  // The summary goes in front of the page text, separated by a blank line.
  EXPECT_TRUE(web["text"].get<std::string>().starts_with("Summary of w\n\n")) << web;
  const json& up = docs.at(site.URL("/reader/u"));
  EXPECT_EQ(up["title"], "Tom <&> Jerry");
  EXPECT_EQ(up["metadata"]["readwise_tags"], json({"Z", "b"}));

  // The next run lists everything again; its listing fails after a flushed
  // batch.
  fail_second = true;
  const std::size_t before = readwise.Targets().size();
  // With batches of one, both documents of the first page are sent before the second page fails.
  const testcli::Outcome cut = box.Run({"-u", server.URL(), "import", "readwise", "--batch-size", "1"}, {}, env);
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_EQ(cut.out, "Imported 2 document(s) (3 skipped)\n");
  EXPECT_TRUE(testcli::Has(cut.err, "Error: import from Readwise failed: readwise returned status 500: list "
                                    "unavailable"))
      << cut.err;
  const auto targets = readwise.Targets();
  // One request for each page: the status 500 is not tried again, unlike the 429 of the first run.
  ASSERT_EQ(targets.size(), before + 2);
  EXPECT_EQ(targets[before], "/api/v3/list/?withHtmlContent=true");
}

}  // namespace
}  // namespace vesko::cmd
