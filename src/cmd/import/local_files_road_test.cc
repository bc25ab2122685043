// Local files that reach the index whatever they hold and however they are
// named, through `vesko listen` watching a directory and through
// `vesko import file`, driven by the built program: saved pages whose only
// source is a local file, files the server already indexes itself, text in
// UTF-16 or with stray bytes, names with URL characters, compressed files,
// and an import whose server takes no connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/testing/eventually.h"
#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "client/client.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/road_server_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace raw = platform::httpd::testing;

nlohmann::json LocalRoadSearch(testcli::Sandbox& box, const std::string& server, const std::string& word) {
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", word});
  if (o.status != 0) return nlohmann::json();
  return nlohmann::json::parse(o.out, nullptr, false);
}

std::size_t LocalRoadHits(testcli::Sandbox& box, const std::string& server, const std::string& word) {
  const nlohmann::json hits = LocalRoadSearch(box, server, word);
  return hits.is_array() ? hits.size() : 0;
}

// The stored document of `url`, or null when the server answers otherwise.
nlohmann::json LocalRoadDocument(const std::string& address, const std::string& url) {
  auto r = raw::Do(address, "GET", "/api/document?url=" + client::QueryEscape(url));
  if (!r || r->status != 200) return nlohmann::json();
  return nlohmann::json::parse(r->body, nullptr, false);
}

std::string LocalRoadConfig(const std::filesystem::path& dir) {
  return "indexer:\n  directories:\n    - path: " + dir.string() + "\n";
}

// Waits for the server's first scan of its watched directories to end and
// gives its log.
std::string LocalRoadScanned(testcli::Sandbox& server_box) {
  std::string log;
  EXPECT_TRUE(vesko::testing::Eventually([&] {
    log = testcli::ReadAll(server_box.dir() / "stderr");
    return testcli::Has(log, "Local file scan complete");
  })) << log;
  return log;
}

std::size_t LocalRoadCount(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A page saved from a local file names that file as its canonical source:
// no web address, so the page is imported as a file snapshot, and nothing
// is left out unsaid.
TEST(LocalFilesRoad, SavedPageWithFileCanonicalIsASnapshot) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  box.Write("work/saved.html",
            "<html><head><title>Saved Manual</title>"
            "<link rel=\"canonical\" href=\"file:///usr/share/doc/example/saved.html\"></head>"
            "<body><p>The quillwort chapter explains everything.</p></body></html>");
  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "file", "saved.html"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 1 document(s)\n");
  EXPECT_FALSE(testcli::Has(o.err, "skipped")) << o.err;
  const nlohmann::json hits = LocalRoadSearch(box, server.URL(), "quillwort");
  ASSERT_TRUE(hits.is_array() && hits.size() == 1) << hits;
  EXPECT_TRUE(hits[0]["url"].get<std::string>().starts_with("remote-file://")) << hits;
  EXPECT_TRUE(hits[0]["url"].get<std::string>().ends_with(box.work().string() + "/saved.html")) << hits;
}

// Beside a server that watches the same directory, `import file` adds no
// second document of a file the server holds with the same content; it says
// so once.
TEST(LocalFilesRoad, ImportBesideTheWatchingServerAddsNoDuplicate) {
  vesko::testing::TempDir tree;
  tree.Write("damson.txt", "hedgerow note: damson jam\n");
  tree.Write("sloe.md", "# Sloe\n\nhedgerow note: sloe gin\n");
  tree.Write("page.html",
             "<html><head><title>Rowan</title><link rel=\"canonical\" href=\"file://" + tree.path().string() +
                 "/page.html\"></head><body><p>hedgerow note: rowan jelly</p></body></html>");
  ImportRoadServer server(LocalRoadConfig(tree.path()));
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  LocalRoadScanned(server.box());
  ASSERT_TRUE(vesko::testing::Eventually([&] { return LocalRoadHits(box, server.URL(), "hedgerow") == 3; }));

  const testcli::Outcome given = box.Run({"-u", server.URL(), "import", "file", tree.path().string()});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "\xE2\x9C\x93 Imported 0 document(s) (3 skipped)\n");
  EXPECT_EQ(LocalRoadCount(given.err, "already indexes"), 1u) << given.err;
  EXPECT_TRUE(testcli::Has(given.err, "files=3")) << given.err;

  // Without inputs the command takes the configured directories: the same.
  box.Write("work/config.yml", LocalRoadConfig(tree.path()));
  const testcli::Outcome configured = box.Run({"-u", server.URL(), "import", "file"});
  EXPECT_EQ(configured.status, 0) << configured.err;
  EXPECT_EQ(configured.out, "\xE2\x9C\x93 Imported 0 document(s) (3 skipped)\n");

  const nlohmann::json hits = LocalRoadSearch(box, server.URL(), "hedgerow");
  ASSERT_TRUE(hits.is_array() && hits.size() == 3) << hits;
  for (const auto& h : hits) EXPECT_TRUE(h["url"].get<std::string>().starts_with("file://")) << h;
}

// UTF-16 with a byte-order mark, UTF-8 with a stray byte (in a page that
// declares UTF-8 and in plain text) and a UTF-8 mark: every word is stored
// with its own characters; a binary file is still refused and named.
TEST(LocalFilesRoad, TextEncodingsAreRead) {
  vesko::testing::TempDir tree;
  const auto utf16 = [](std::string_view ascii, std::string_view tail_le, bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
      if (big) out.push_back('\0');
      out.push_back(c);
      if (!big) out.push_back('\0');
    }
    for (std::size_t i = 0; i + 1 < tail_le.size(); i += 2) {
      out.push_back(big ? tail_le[i + 1] : tail_le[i]);
      out.push_back(big ? tail_le[i] : tail_le[i + 1]);
    }
    return out;
  };
  // "crêpe" after the ASCII: c r U+00EA p e, as UTF-16LE units.
  const std::string crepe_le("c\0r\0\xEA\0p\0e\0", 10);
  tree.Write("little.txt", utf16("wordlittleendian ", crepe_le, false));
  tree.Write("big.txt", utf16("wordbigendian ", crepe_le, true));
  tree.Write("stray.html",
             "<html><head><meta charset=\"utf-8\"><title>Stray</title></head>"
             "<body><p>wordstrayhtml caf\xE9 na\xC3\xAFve</p></body></html>");
  tree.Write("stray.txt", "wordstraytext \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 caf\xE9 cr\xC3\xA8me\n");
  tree.Write("marked.txt", "\xEF\xBB\xBFwordmarked opens the file\n");
  tree.Write("blob.dat", std::string("wordblob\0\x01\x02\xFF", 12));
  ImportRoadServer server(LocalRoadConfig(tree.path()));
  ASSERT_TRUE(server.up());
  const std::string log = LocalRoadScanned(server.box());
  EXPECT_TRUE(testcli::Has(log, "failed=1")) << log;
  EXPECT_TRUE(testcli::Has(log, "Failed to index file")) << log;
  EXPECT_TRUE(testcli::Has(log, (tree.path() / "blob.dat").string())) << log;
  EXPECT_TRUE(testcli::Has(log, "binary file")) << log;

  testcli::Sandbox box;
  struct Case {
    const char* file;
    const char* word;
    std::string text;  // what the stored text holds
  } cases[] = {
      {"little.txt", "wordlittleendian", "wordlittleendian cr\xC3\xAApe"},
      {"big.txt", "wordbigendian", "wordbigendian cr\xC3\xAApe"},
      {"stray.html", "wordstrayhtml", "wordstrayhtml caf\xEF\xBF\xBD na\xC3\xAFve"},
      {"stray.txt", "wordstraytext", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 caf\xEF\xBF\xBD cr\xC3\xA8me"},
      {"marked.txt", "wordmarked", "wordmarked opens"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(vesko::testing::Eventually([&] { return LocalRoadHits(box, server.URL(), c.word) == 1; })) << c.file;
    const nlohmann::json doc = LocalRoadDocument(server.address(), PathToFileURL((tree.path() / c.file).string()));
    ASSERT_TRUE(doc.is_object()) << c.file;
    const std::string text = doc.value("text", "");
    EXPECT_TRUE(testcli::Has(text, c.text)) << c.file << ": " << text;
    EXPECT_FALSE(testcli::Has(text, "\xEF\xBB\xBF")) << c.file << ": " << text;
  }
  const nlohmann::json marked = LocalRoadDocument(server.address(), PathToFileURL((tree.path() / "marked.txt").string()));
  EXPECT_TRUE(marked.value("text", "").starts_with("wordmarked")) << marked;
  // The accented word is found by its own letters.
  EXPECT_GE(LocalRoadHits(box, server.URL(), "cr\xC3\xAApe"), 2u);
}

// File names with URL characters, a space and a letter outside ASCII are
// indexed, found under their encoded file URL and served; compressed files
// of the tree are no failures of the scan.
TEST(LocalFilesRoad, AnyFileNameIsIndexedAndServed) {
  vesko::testing::TempDir tree;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"operator%.html", "<html><head><title>Percent</title></head><body><p>wordpercent</p></body></html>"},
      {"operator^.html", "<html><head><title>Caret</title></head><body><p>wordcaret</p></body></html>"},
      {"a#b.txt", "wordhash\n"},
      {"what?.txt", "wordquestion\n"},
      {"my notes.txt", "wordspace\n"},
      {"caf\xC3\xA9.txt", "wordaccent\n"},
  };
  for (const auto& [name, body] : files) tree.Write(name, body);
  // Compressed files, as most Debian documentation trees hold them.
  const std::string gz = (tree.path() / "changelog.Debian.gz").string();
  ASSERT_EQ(std::system(("gzip -c /usr/share/common-licenses/GPL-3 > " + vesko::testing::ShellQuote(gz)).c_str()), 0);
  tree.Write("bundle.tar", std::string("bundle.txt\0\0\0\0\xFF", 15));
  tree.Write("data.zip", std::string("PK\x03\x04\x14\0\0\0", 8));
  ImportRoadServer server(LocalRoadConfig(tree.path()));
  ASSERT_TRUE(server.up());
  const std::string log = LocalRoadScanned(server.box());
  EXPECT_TRUE(testcli::Has(log, "failed=0")) << log;
  EXPECT_FALSE(testcli::Has(log, "Failed to index file")) << log;
  EXPECT_FALSE(testcli::Has(log, "binary file")) << log;

  testcli::Sandbox box;
  for (const auto& [name, body] : files) {
    const std::string path = (tree.path() / name).string();
    const std::string url = PathToFileURL(path);
    const std::size_t from = body.find("word");
    const std::string word = body.substr(from, body.find_first_of("<\n", from) - from);
    nlohmann::json hits;
    ASSERT_TRUE(vesko::testing::Eventually([&] {
      hits = LocalRoadSearch(box, server.URL(), word);
      return hits.is_array() && hits.size() == 1;
    })) << name << ": " << hits;
    EXPECT_EQ(hits[0]["url"], url) << name;
    EXPECT_EQ(FileURLToPath(hits[0]["url"].get<std::string>()), path) << name;
    const nlohmann::json doc = LocalRoadDocument(server.address(), url);
    ASSERT_TRUE(doc.is_object()) << name;
    const std::string id = doc.value("id", url);
    auto served = raw::Do(server.address(), "GET", "/api/file?id=" + client::QueryEscape(id));
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(served->status, 200) << name << ": " << served->body;
    EXPECT_EQ(served->body, body) << name;
  }
  // list-files and the scan leave out the same files.
  box.Write("work/config.yml", LocalRoadConfig(tree.path()));
  const testcli::Outcome listed = box.Run({"list-files", "--relative"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(testcli::Has(listed.out, ".gz")) << listed.out;
  EXPECT_FALSE(testcli::Has(listed.out, ".tar")) << listed.out;
  EXPECT_FALSE(testcli::Has(listed.out, ".zip")) << listed.out;
  EXPECT_TRUE(testcli::Has(listed.out, "my notes.txt")) << listed.out;
}

// A document stored under a file's URL from before names were encoded is
// replaced by the first scan, not kept beside the new one.
TEST(LocalFilesRoad, FirstScanReplacesTheUnencodedURL) {
  vesko::testing::TempDir tree;
  const std::string path = (tree.path() / "it's(1).txt").string();
  const std::string legacy = "file://" + path;
  ASSERT_NE(legacy, PathToFileURL(path));
  testcli::Sandbox server_box;
  server_box.Write("work/config.yml", LocalRoadConfig(tree.path()));
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  pid_t pid = testcli::StartListening(server_box, address);
  ASSERT_GT(pid, 0) << testcli::ReadAll(server_box.dir() / "stderr");
  const nlohmann::json old_doc = {{"url", legacy}, {"type", 1}, {"title", "it's(1).txt"},
                                  {"text", "wordlegacy of the old address"}, {"processed", true}};
  auto added = raw::Do(address, "POST", "/api/add", {"Content-Type: application/json", "Origin: vesko://"},
                       old_doc.dump());
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201) << added->body;
  testcli::StopListening(server_box, pid);

  tree.Write("it's(1).txt", "wordlegacy of the file itself\n");
  pid = testcli::StartListening(server_box, address);
  ASSERT_GT(pid, 0) << testcli::ReadAll(server_box.dir() / "stderr");
  LocalRoadScanned(server_box);
  testcli::Sandbox box;
  nlohmann::json hits;
  EXPECT_TRUE(vesko::testing::Eventually([&] {
    hits = LocalRoadSearch(box, "http://" + address, "wordlegacy");
    return hits.is_array() && hits.size() == 1 && hits[0]["url"] == PathToFileURL(path);
  })) << hits;
  EXPECT_FALSE(LocalRoadDocument(address, legacy).is_object());
  testcli::StopListening(server_box, pid);
}

// An import whose server takes no connection stops at the first refusal,
// prints what it counted and names the server's address.
TEST(LocalFilesRoad, ImportStopsAtARefusedConnection) {
  testcli::Sandbox box;
  std::string lines = "[\n";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) lines += ",\n";
    lines += nlohmann::json{{"url", "http://x.test/" + std::to_string(i)}, {"type", 0}, {"text", "t"}, {"processed", true}}
                 .dump() + "\n";
  }
  lines += "]\n";
  box.Write("work/export.json", lines);
  box.Write("work/notes/a.txt", "a\n");
  box.Write("work/notes/b.txt", "b\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  const testcli::Outcome exported = box.Run({"-u", url, "import", "file", "export.json", "--batch-size", "5"});
  EXPECT_EQ(exported.status, 1) << exported.err;
  EXPECT_EQ(exported.out, "Imported 0 document(s) (5 errors)\n");
  EXPECT_TRUE(testcli::Has(exported.err, "cannot reach the server at " + url + ": ")) << exported.err;
  EXPECT_EQ(LocalRoadCount(exported.err, "Failed to add document batch"), 1u) << exported.err;

  const testcli::Outcome files = box.Run({"-u", url, "import", "file", "notes", "export.json"});
  EXPECT_EQ(files.status, 1) << files.err;
  EXPECT_EQ(files.out, "Imported 0 document(s) (1 errors)\n");
  EXPECT_TRUE(testcli::Has(files.err, "cannot reach the server at " + url + ": ")) << files.err;
}

}  // namespace
}  // namespace vesko::cmd
