// The main roads of export and import on real servers: `vesko listen` on
// 127.0.0.1 in sandboxes of their own, driven by the built program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/road_server_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

// The no-throw form of parse turns broken output into a discarded value. Its is_array() is false,
// so the caller's assertion reports the failure instead of an exception ending the test.
nlohmann::json ImportRoadSearch(testcli::Sandbox& box, const std::string& server, const std::string& word) {
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", word});
  EXPECT_EQ(o.status, 0) << o.err;
  return nlohmann::json::parse(o.out, nullptr, false);
}

// Carries three documents from one server to a second through a file, then exports the second and
// compares both files document by document.
TEST(ImportRoad, ExportImportRoundTrip) {
  ImportRoadServer from;
  ASSERT_TRUE(from.up());
  const char* fruits[] = {"kiwi", "lime", "quince"};
  for (const char* f : fruits) {
    // The text holds `&`, `<` and `>` so that a change in escaping on either leg shows up in the
    // last comparison. The metadata mixes a string and a number to check that value types survive
    // too.
    const nlohmann::json doc = {{"url", std::string("http://x.test/") + f},
                                {"title", std::string("About ") + f},
                                {"text", std::string(f) + " orchard notes & <tips>"},
                                {"label", "fruit"},
                                {"metadata", {{"grower", "ann"}, {"rows", 3}}}};
    auto added = platform::httpd::testing::Do(from.address(), "POST", "/api/add",
                                              {"Content-Type: application/json", "Origin: vesko://"}, doc.dump());
    ASSERT_TRUE(added) << added.error().text();
    ASSERT_EQ(added->status, 201) << added->body;
  }
  testcli::Sandbox box;
  const testcli::Outcome exported = box.Run({"-u", from.URL(), "export", "out"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The argument was `out`, so the name in this message shows that export adds the extension
  // itself.
  EXPECT_EQ(exported.out, "\xE2\x9C\x93 Exported 3 document(s) to out.json\n");
  const std::string text = testcli::ReadAll(box.work() / "out.json");
  const auto before = ImportRoadDocs(text);
  ASSERT_EQ(before.size(), 3u) << text;

  ImportRoadServer to;
  ASSERT_TRUE(to.up());
  // Three documents with a batch size of 2 take both ways of sending: one full batch of 2 inside
  // the loop, and the remaining 1 after the last line is read.
  const testcli::Outcome imported = box.Run({"-u", to.URL(), "import", "file", "out.json", "--batch-size", "2"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "\xE2\x9C\x93 Imported 3 document(s)\n");
  for (const char* f : fruits) {
    const nlohmann::json hits = ImportRoadSearch(box, to.URL(), f);
    // This has to be a fatal assertion, because the next line indexes hits[0].
    ASSERT_TRUE(hits.is_array() && hits.size() == 1) << f << ": " << hits;
    EXPECT_EQ(hits[0]["url"], std::string("http://x.test/") + f);
  }
  // Searching proves only that the documents are findable. A second export gives the stored fields
  // in the same form as the first, so they can be compared directly.
  const testcli::Outcome again = box.Run({"-u", to.URL(), "export", "back.json"});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto after = ImportRoadDocs(testcli::ReadAll(box.work() / "back.json"));
  ASSERT_EQ(after.size(), 3u);
  for (const auto& [url, d] : before) {
    ASSERT_TRUE(after.count(url)) << url;
    const nlohmann::json& a = after.at(url);
    // The URL is already matched as the map key. An equal `added` shows that the import kept the
    // first server's time and did not stamp its own.
    for (const char* key : {"title", "label", "added", "metadata", "text"}) EXPECT_EQ(a[key], d[key]) << url << " " << key;
  }
}

// Gives one command four kinds of file, of which three can be imported and one is refused, to show
// that a bad file does not stop the others.
TEST(ImportRoad, FileSnapshotsAndPages) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  // The space in the directory name is there for the `%20` expected in the URL below.
  box.Write("work/a b/notes.md", "# Garden\n\nThe greengage tree needs pruning in spring.\n");
  // The canonical link names another address than the file's own path, and the import is expected
  // to store the page under that address.
  box.Write("work/page.html",
            "<html><head><title>Medlar Care</title><link rel=\"canonical\" href=\"http://orchard.test/medlar\">"
            "</head><body><article><h1>Medlar Care</h1><p>Medlars ripen by bletting after the first frost, "
            "when the fruit softens.</p></article></body></html>");
  // The length is passed because the data has a zero byte in it. Built from the pointer alone, the
  // string would end after six bytes instead of eight.
  box.Write("work/data.zip", std::string("PK\x03\x04\xff\xfe\x00\x10", 8));
  const std::string pdf = (box.work() / "manual.pdf").string();
  // Needs gzip and the bzip2 manual on the machine. The path goes through a shell, hence the
  // quoting.
  ASSERT_EQ(std::system(("gzip -dc /usr/share/doc/bzip2/manual.pdf.gz > " + vesko::testing::ShellQuote(pdf)).c_str()),
            0);
  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "file", "a b/notes.md", "page.html", "data.zip",
                                      "manual.pdf", "--source", " My Laptop (Work) "});
  // Status 2 stands for a run with errors, even though three of the four files went in.
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 3 document(s) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(o.err, "processing finished with 1 error(s)")) << o.err;
  EXPECT_TRUE(testcli::Has(o.err, "this archive format cannot be imported directly. Extract the archive and import "
                                  "the extracted files")) << o.err;

  const nlohmann::json notes = ImportRoadSearch(box, server.URL(), "greengage");
  ASSERT_TRUE(notes.is_array() && notes.size() == 1) << notes;
  // The --source value ` My Laptop (Work) ` becomes the host `my-laptop-work`: trimmed, in lower
  // case, with dashes between the words. The work directory is absolute, so its leading slash
  // separates host and path.
  EXPECT_EQ(notes[0]["url"], "remote-file://my-laptop-work" + box.work().string() + "/a%20b/notes.md");
  // Accepts the type as a name or as a number, so the test does not depend on which form the
  // search output uses.
  EXPECT_TRUE(notes[0]["type"] == "remote" || notes[0]["type"] == 2) << notes;
  const nlohmann::json page = ImportRoadSearch(box, server.URL(), "bletting");
  ASSERT_TRUE(page.is_array() && page.size() == 1) << page;
  EXPECT_EQ(page[0]["url"], "http://orchard.test/medlar");
  // With `-` the export goes to standard output, and the extra word limits it to matching
  // documents. No label was given on import, so the default one must appear.
  const testcli::Outcome label = box.Run({"-u", server.URL(), "export", "-", "bletting"});
  EXPECT_TRUE(testcli::Has(label.out, "\"label\":\"import\"")) << label.out;
  // This word comes from the body of the manual, so a hit means that text was extracted from the
  // PDF.
  const nlohmann::json manual = ImportRoadSearch(box, server.URL(), "bzip2recover");
  ASSERT_TRUE(manual.is_array() && manual.size() == 1) << manual;
  EXPECT_EQ(manual[0]["url"], "remote-file://my-laptop-work" + box.work().string() + "/manual.pdf");
}

// An export of a server that watches a directory, carried to a server that
// does not: the documents of the watched files are refused for what they
// are (400, not a server fault) and counted apart with one line that says
// what to do, and doing it brings the files over as file snapshots.
TEST(ImportRoad, ExportOfWatchedFilesMovesToAnotherServer) {
  vesko::testing::TempDir tree;
  const char* notes[] = {"plum.txt", "pear.txt", "fig.txt"};
  for (const char* n : notes) tree.Write(n, std::string("orchard note about the ") + n + " harvest\n");
  ImportRoadServer from("indexer:\n  directories:\n    - path: " + tree.path().string() + "\n");
  ASSERT_TRUE(from.up());
  // One ordinary web page beside the three watched files makes the export mixed: the page must
  // pass on the second server while the files are refused.
  const nlohmann::json page = {{"url", "http://x.test/apricot"}, {"title", "Apricot"}, {"text", "apricot blossom"}};
  auto added = platform::httpd::testing::Do(from.address(), "POST", "/api/add",
                                            {"Content-Type: application/json", "Origin: vesko://"}, page.dump());
  ASSERT_TRUE(added && added->status == 201);
  testcli::Sandbox box;
  // The server indexes the directory in the background, so the test polls until the list has four
  // lines: three files and the page. Exporting sooner could miss some of them.
  ASSERT_TRUE(vesko::testing::Eventually([&] {
    const testcli::Outcome listed = box.Run({"-u", from.URL(), "list-urls"});
    return std::count(listed.out.begin(), listed.out.end(), '\n') == 4;
  })) << testcli::ReadAll(from.box().dir() / "stderr");
  const testcli::Outcome exported = box.Run({"-u", from.URL(), "export", "out"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "\xE2\x9C\x93 Exported 4 document(s) to out.json\n");

  ImportRoadServer to;
  ASSERT_TRUE(to.up());
  // The server says why it refuses such a document.
  const nlohmann::json file_doc = {{"url", "file://" + (tree.path() / "plum.txt").string()},
                                   {"type", 1},
                                   {"text", "plum"},
                                   {"processed", true}};
  auto refused = platform::httpd::testing::Do(to.address(), "POST", "/api/add",
                                              {"Content-Type: application/json", "Origin: vesko://"}, file_doc.dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "file URL is not allowed\n");

  const testcli::Outcome imported = box.Run({"-u", to.URL(), "import", "file", "out.json"});
  // Refused watched files count as skipped and not as errors, so the status stays 0, unlike the
  // archive case above.
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "\xE2\x9C\x93 Imported 1 document(s) (3 skipped)\n");
  EXPECT_FALSE(testcli::Has(imported.err, "Failed to add document")) << imported.err;
  EXPECT_FALSE(testcli::Has(imported.err, "internal error")) << imported.err;
  // Counts how often the hint occurs. It must be printed once for the whole run, with the number
  // of documents in it, and not once for each refused document.
  std::size_t lines = 0;
  for (std::size_t at = imported.err.find("vesko import file DIR"); at != std::string::npos;
       at = imported.err.find("vesko import file DIR", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << imported.err;
  EXPECT_TRUE(testcli::Has(imported.err, "documents=3")) << imported.err;
  EXPECT_EQ(testcli::ReadAll(to.box().dir() / "stderr").find("file URL is not allowed"), std::string::npos)
      << "a caller's mistake was logged as a server failure";

  // What the line says to do: the files themselves, as file snapshots.
  const testcli::Outcome files = box.Run({"-u", to.URL(), "import", "file", tree.path().string()});
  EXPECT_EQ(files.status, 0) << files.err;
  EXPECT_EQ(files.out, "\xE2\x9C\x93 Imported 3 document(s)\n");
  const nlohmann::json hits = ImportRoadSearch(box, to.URL(), "harvest");
  // The apricot page does not contain the word, so exactly the three file snapshots match.
  ASSERT_TRUE(hits.is_array() && hits.size() == 3) << hits;
  for (const auto& h : hits) EXPECT_TRUE(h["url"].get<std::string>().starts_with("remote-file://")) << h;
}

}  // namespace
}  // namespace vesko::cmd
