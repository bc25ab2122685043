#include "cmd/export_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "client/client.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/fake_test.h"

namespace vesko::cmd {
namespace {

using importfake::FakeServer;
using platform::http::testing::Reply;

nlohmann::json ExportTestDoc(int n, double score) {
  return {{"url", "http://x.test/" + std::to_string(n)},
          {"domain", "x.test"},
          {"title", "Doc " + std::to_string(n)},
          {"text", "a <b> & c\nline"},
          {"html", "<p>x</p>"},
          {"score", score},
          {"added", 100 + n},
          {"updated", 200 + n},
          {"type", 0},
          {"language", "en"},
          {"user_id", 0},
          {"label", "l"},
          {"add_count", 1},
          {"metadata", {{"zeta", 1}, {"alpha", {{"y", 1e-7}, {"b", "\xe2\x80\xa8"}}}}},
          {"processed", true}};
}

std::string ExportTestPage(std::vector<nlohmann::json> docs, std::string_view next) {
  return nlohmann::json{{"documents", docs}, {"page_key", next}, {"total", 3}}.dump();
}

std::vector<std::string> ExportTestTemps(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".vesko-export-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(ExportOutputPath, ExtensionRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"backup", "backup.json"},          {"backup.JSON", "backup.JSON"}, {"backup.txt", "backup.txt"},
      {"dir.d/backup", "dir.d/backup.json"}, {".hidden", ".hidden"},     {"name.", "name."},
      {"-", "-"},                          {"", ""},                       {"out/", "out/"},
      {"a\\b", "a\\b.json"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExportOutputPath(in), want) << in;
}

TEST(ExportFile, InvalidUTF8AndOptionalKeys) {
  client::Document d;
  d.ID = "7";
  d.URL = "http://x.test/\xff";
  d.LanguageOverride = "de";
  std::string line;
  ASSERT_TRUE(AppendExportDocument(line, std::move(d)));
  EXPECT_TRUE(line.starts_with("{\"id\":\"7\",\"url\":\"http://x.test/\xEF\xBF\xBD\",")) << line;
  EXPECT_TRUE(testcli::Has(line, "\"language\":\"\",\"language_override\":\"de\",\"user_id\":0,")) << line;
  EXPECT_TRUE(line.ends_with("\"metadata\":null,\"skip_sensitive_check\":false,\"processed\":false}")) << line;
}

TEST(ExportFile, LinesEscapesNumbersAndPages) {
  FakeServer server;
  server.SetSearchPages({Reply(200, "application/json",
                               ExportTestPage({ExportTestDoc(1, 1e21), ExportTestDoc(2, 1e-7)}, "p2")),
                         Reply(200, "application/json", ExportTestPage({ExportTestDoc(3, 0.000001)}, ""))});
  vesko::testing::TempDir dir;
  const std::string path = (dir / "out.json").string();
  const client::Client c = client::Client::New(server.URL());
  client::SearchQuery q;
  q.Text = "*";
  q.IncludeHTML = q.IncludeText = true;
  std::int64_t count = 0;
  ASSERT_TRUE(WriteExportFile(path, c, q, count));
  EXPECT_EQ(count, 3);
  const std::string got = testcli::ReadAll(path);
  const auto line = [](int n, std::string_view score) {
    return "{\"url\":\"http://x.test/" + std::to_string(n) +
           "\",\"domain\":\"x.test\",\"html\":\"\\u003cp\\u003ex\\u003c/p\\u003e\",\"html_key\":\"\","
           "\"title\":\"Doc " +
           std::to_string(n) + "\",\"text\":\"a \\u003cb\\u003e \\u0026 c\\nline\",\"favicon\":\"\",\"favicon_key\":\"\","
           "\"score\":" + std::string(score) + ",\"added\":" + std::to_string(100 + n) + ",\"updated\":" +
           std::to_string(200 + n) +
           ",\"type\":0,\"language\":\"en\",\"user_id\":0,\"label\":\"l\",\"add_count\":1,"
           "\"metadata\":{\"alpha\":{\"b\":\"\\u2028\",\"y\":1e-7},\"zeta\":1},\"skip_sensitive_check\":false,"
           "\"processed\":true}\n";
  };
  EXPECT_EQ(got, "[\n" + line(1, "1e+21") + ",\n" + line(2, "1e-7") + ",\n" + line(3, "0.000001") + "]\n");
  // The second page was asked for with the first page's key.
  std::vector<std::string> keys;
  for (const auto& r : server.Requests()) {
    if (r.Path() == "/search") keys.push_back(testcli::SearchQueryOf(r.target)["page_key"].get<std::string>());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"", "p2"}));
  EXPECT_TRUE(ExportTestTemps(dir.path()).empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ExportFile, NoDocumentsAndFailures) {
  FakeServer server;
  vesko::testing::TempDir dir;
  const client::Client c = client::Client::New(server.URL());
  client::SearchQuery q;
  std::int64_t count = -1;
  const std::string empty = (dir / "empty.json").string();
  ASSERT_TRUE(WriteExportFile(empty, c, q, count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(testcli::ReadAll(empty), "[\n]\n");

  // A directory or a symbolic link is refused before anything is written.
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(empty, dir / "link.json");
  for (const std::string& p : {(dir / "d").string(), (dir / "link.json").string()}) {
    const Status st = WriteExportFile(p, c, q, count);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().text(), "export destination must be a regular file; use '-' to stream to stdout");
  }
  EXPECT_TRUE(ExportTestTemps(dir.path()).empty());
  EXPECT_EQ(testcli::ReadAll(empty), "[\n]\n");

  // A failing second page leaves the earlier export as it was.
  server.SetSearchPages({Reply(200, "application/json", ExportTestPage({ExportTestDoc(1, 1)}, "p2")),
                         Reply(500, "text/plain", "index on fire")});
  const Status failed = WriteExportFile(empty, c, q, count);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("search failed: server error (500): index on fire")) << failed.error().text();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(testcli::ReadAll(empty), "[\n]\n");
  EXPECT_TRUE(ExportTestTemps(dir.path()).empty());
}

TEST(ExportCommand, StandardOutputQueryAndSuccessLine) {
  FakeServer server;
  server.SetSearchPages({Reply(200, "application/json", ExportTestPage({ExportTestDoc(1, 2)}, ""))});
  testcli::Sandbox box;
  const testcli::Outcome piped = box.Run({"-u", server.URL(), "export", "-", "kiwi", "fruit"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("[\n{\"url\":\"http://x.test/1\"")) << piped.out;
  EXPECT_TRUE(piped.out.ends_with("}\n]\n")) << piped.out;
  const nlohmann::json q = testcli::SearchQueryOf(server.Requests().back().target);
  EXPECT_EQ(q["text"], "kiwi fruit");
  EXPECT_EQ(q["include_html"], true);
  EXPECT_EQ(q["include_text"], true);
  EXPECT_EQ(q["limit"], 0);

  const testcli::Outcome file = box.Run({"-u", server.URL(), "export", "backup", "--start-date", "2024-01-02"});
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, "\xE2\x9C\x93 Exported 1 document(s) to backup.json\n");
  EXPECT_EQ(testcli::SearchQueryOf(server.Requests().back().target)["text"], "*");
  EXPECT_EQ(testcli::SearchQueryOf(server.Requests().back().target)["date_from"], 1704153600);
  EXPECT_FALSE(testcli::Has(file.err, "Use a .json extension")) << file.err;
  const testcli::Outcome txt = box.Run({"-u", server.URL(), "export", "backup.txt"});
  ASSERT_EQ(txt.status, 0) << txt.err;
  EXPECT_TRUE(testcli::Has(txt.err, "Export format is JSON. Use a .json extension so vesko import file recognizes "
                                    "this export")) << txt.err;

  std::filesystem::create_directory(box.work() / "dir.json");
  const testcli::Outcome dir = box.Run({"-u", server.URL(), "export", "dir.json"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "Error: export destination must be a regular file; use '-' to stream to stdout\n");
  const testcli::Outcome bad = box.Run({"-u", server.URL(), "export", "x", "--end-date", "2024-13-01"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(testcli::Has(bad.err, "invalid --end-date")) << bad.err;
  EXPECT_TRUE(testcli::Has(bad.err, "Usage:")) << bad.err;
}

}  // namespace
}  // namespace vesko::cmd
