/*
 * Checks reading an export back at three levels: the line reader and the recogniser fed from
 * strings, the decoding of a single line, and whole imports run through a client against a fake
 * server. The string tests pull their input through a read function that hands out small pieces,
 * so a line can cross several reads. The import tests write a file into a temporary directory,
 * import it and compare the returned counts, and often the documents the server received, with
 * what the file held. Generated documents carry a false processed mark and an empty label, so the
 * changes an import makes to them show.
 */
#include "cmd/import/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "client/client.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/fake_test.h"

namespace vesko::cmd {
namespace {

using importfake::FakeServer;

// Holds `text` by reference, so the string must outlive the returned function; a temporary passed
// here would dangle after the full expression.
ReadFn JSONTestReader(const std::string& text, std::size_t chunk = 7) {
  // The position is on the heap and shared, so copies of the function continue one stream instead
  // of each starting over.
  auto pos = std::make_shared<std::size_t>(0);
  return [&text, pos, chunk](std::span<char> buf) -> Result<std::size_t> {
    // The remaining length bounds the read, so the end of the text gives 0, the end-of-input
    // answer. With the default chunk, 20 bytes arrive as 7, 7, 6 and then 0.
    const std::size_t n = std::min({buf.size(), chunk, text.size() - *pos});
    std::copy_n(text.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// `n` goes into both the address and the title, which keeps documents distinct; `added` is what
// the date range test varies.
std::string JSONTestDoc(int n, std::int64_t added = 100) {
  return R"({"url":"http://x.test/)" + std::to_string(n) + R"(","title":"T)" + std::to_string(n) +
         R"(","added":)" + std::to_string(added) + R"(,"type":0,"label":"","processed":false})";
}

constexpr std::string_view kJSONTestLayout =
    "unsupported JSON export layout: each document must be on one line starting with '{', with array brackets and "
    "separating commas on their own lines. Use the original file produced by vesko export";

TEST(JSONExportReader, Layouts) {
  const std::string d1 = JSONTestDoc(1), d2 = JSONTestDoc(2);
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;  // document lines returned
    std::string error;               // empty: normal end
    std::int64_t error_line = 0;
  };
  const std::vector<Case> cases = {
      {"no lines", "", {}, "export contains no documents or JSON array; an empty export must contain []", 0},
      {"blank lines", "\n  \n", {}, "export contains no documents or JSON array; an empty export must contain []", 2},
      {"brackets", "[\n]\n", {}, "", 0},
      {"one-line empty", " [ ] ", {}, "", 0},
      {"export", "[\n" + d1 + "\n,\n" + d2 + "\n]\n", {d1, d2}, "", 0},
      {"no final line feed", "[\n" + d1 + "\n]", {d1}, "", 0},
      {"crlf", "[\r\n" + d1 + "\r\n,\r\n" + d2 + "\r\n]\r\n", {d1, d2}, "", 0},
      {"line documents", d1 + "\n\n" + d2 + "\n", {d1, d2}, "", 0},
      {"truncated", "[\n" + d1 + "\n,\n",
       {d1},
       "incomplete JSON export: missing closing ']' or document. The file may be truncated; create a new export and "
       "retry",
       3},
      {"indented", "[\n  {\n    \"url\": \"http://x.test/1\"\n  }\n]\n", {}, std::string(kJSONTestLayout), 2},
      {"one line", "[" + d1 + "," + d2 + "]\n", {}, std::string(kJSONTestLayout), 1},
      {"missing comma", "[\n" + d1 + "\n" + d2 + "\n]\n", {d1}, std::string(kJSONTestLayout), 3},
      {"trailing comma", "[\n" + d1 + "\n,\n]\n", {d1}, std::string(kJSONTestLayout), 4},
      {"after the end", "[\n]\n" + d1 + "\n", {}, "unexpected content after the end of the export array", 3},
  };
  for (const Case& c : cases) {
    JSONExportReader reader(JSONTestReader(c.input));
    std::vector<std::string> got;
    std::string error;
    for (;;) {
      auto line = reader.NextLine();
      if (!line) {
        error = line.error().text();
        break;
      }
      if (!line->has_value()) break;
      // The view is valid only until the next call, so the line is copied out.
      got.emplace_back(**line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(reader.line_number(), c.error_line) << c.name;
    }
  }
}

TEST(JSONExportReader, LineLimit) {
  // The longest line fits with its line end; one byte more does not.
  std::string fits = "[\n{\"url\":\"" + std::string(kExportMaxLineBytes - 11, 'a') + "\"}\n]\n";
  // The line begins at index 2, after "[\n". Its frame takes 8 bytes before the letters and 2
  // after, so 8 + 2 + (limit - 11) is limit - 1, and the line feed makes it the limit exactly.
  ASSERT_EQ(fits.find('\n', 2) - 2 + 1, kExportMaxLineBytes);
  // Reads of 1 MiB get through the 64 MiB line in a few dozen calls; the default of 7 bytes would
  // need millions.
  JSONExportReader ok(JSONTestReader(fits, 1 << 20));
  auto first = ok.NextLine();
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().text());
  EXPECT_EQ((*first)->size(), kExportMaxLineBytes - 1);
  // Index 3 is just behind the opening brace, so the line still starts with '{' and its length is
  // what fails. The result is no longer JSON, which doesn't matter because the reader doesn't get
  // as far as decoding.
  fits.insert(3, "a");
  JSONExportReader over(JSONTestReader(fits, 1 << 20));
  auto failed = over.NextLine();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "token too long: export line exceeds the 67108864 byte limit. Each serialized document must fit on one "
            "line; indexer.max_file_size_mb does not change this limit");
  EXPECT_EQ(over.line_number(), 2);
}

TEST(JSONExportRecognition, Shapes) {
  const std::pair<std::string, bool> cases[] = {
      {"[\n]\n", true},
      {"[]", true},
      {"[\n" + JSONTestDoc(1) + "\n,\n", true},  // only the first element counts
      {"[\n  {\n \"url\": \"u\", \"type\": 0,\n \"processed\": null, \"x\": {\"url\": 1}\n }\n]", true},
      {R"([{"url":"","type":0,"processed":true}])", false},
      {R"([{"url":5,"type":0,"processed":true}])", false},
      {R"([{"url":"u","processed":true}])", false},
      {R"([{"url":"u","type":0}])", false},
      {R"({"url":"u","type":0,"processed":true})", false},
      {R"([1, {"url":"u","type":0,"processed":true}])", false},
      {R"([{"url":"u","type":0,"processed":tru)", false},
      {"", false},
      {"not json", false},
  };
  // Each text goes in whole and again in 7-byte reads, and both ways must agree. The fourth shape
  // shows that a null "processed" is enough, and that a number under a nested "url" doesn't spoil
  // the outer one.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(IsVeskoJSONExportBytes(text), want) << text;
    EXPECT_EQ(IsVeskoJSONExportReader(JSONTestReader(text)), want) << text;
  }
}

TEST(JSONExportDecode, KeysInAnyCaseLastWins) {
  client::Document d;
  ASSERT_TRUE(DecodeExportDocument(
      R"({"URL":"http://a.test/","url":"http://b.test/","Title":"t","added":5,"User_ID":3,"metadata":{"k":[1]},"x":1})",
      d));
  EXPECT_EQ(d.URL, "http://b.test/");
  EXPECT_EQ(d.Title, "t");
  EXPECT_EQ(d.Added, 5);
  EXPECT_EQ(d.UserID, 3u);
  ASSERT_TRUE(d.Metadata.has_value());
  EXPECT_EQ(d.Metadata->at("k"), nlohmann::json::array({1}));
  client::Document bad;
  // A known key with a value of the wrong type fails the whole document, unlike an unknown key,
  // which is passed over.
  EXPECT_FALSE(DecodeExportDocument(R"({"url":"u","added":"yesterday"})", bad));
  EXPECT_FALSE(DecodeExportDocument(R"({"url":"u",)", bad));
}

class JSONImportTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view name, std::string_view text) { return dir_.Write(name, text).string(); }
  // Builds a new client for each call, so options given to one import don't carry over to the
  // next, while the server stays the same for the whole test.
  ImportCounts Import(const std::string& path, JSONImportOptions o = {}, std::vector<client::Option> opts = {}) {
    const client::Client c = client::Client::New(server_.URL(), opts);
    return ImportJSONFile(c, path, o);
  }

  FakeServer server_;
  vesko::testing::TempDir dir_;
};

TEST_F(JSONImportTest, BatchesDatesLabelsAndMarks) {
  std::string text = "[\n";
  for (int i = 1; i <= 7; ++i) text += (i > 1 ? ",\n" : "") + JSONTestDoc(i, 1000 + i) + "\n";
  text += "]\n";
  JSONImportOptions o;
  o.batch_size = 3;
  // The counts are imported, skipped and errors, in that order. Seven documents in batches of
  // three go out as 3, 3 and 1, so the incomplete last batch must be sent too.
  EXPECT_EQ(Import(Write("seven.json", text), o), (ImportCounts{7, 0, 0}));
  EXPECT_EQ(server_.BatchSizes(), (std::vector<std::size_t>{3, 3, 1}));
  for (const nlohmann::json& d : server_.Batched()) {
    EXPECT_EQ(d["processed"], true);
    EXPECT_EQ(d["label"], "import");
  }

  // The last second of the range is in, one more is out; a label given
  // empty clears every label.
  o.start = 1002;
  // The documents were added at 1001 to 1007, so 1002 to 1005 takes four and skips 1001, 1006 and
  // 1007. The last one sent is therefore the one with 1005.
  o.end = 1005;
  // The true member marks the label as given, which tells an empty label apart from none; without
  // it an unlabelled document gets "import", as above.
  o.label = DocumentLabelOverride{"", true};
  EXPECT_EQ(Import(Write("seven.json", text), o), (ImportCounts{4, 3, 0}));
  EXPECT_EQ(server_.Batched().back()["label"], "");
  EXPECT_EQ(server_.Batched().back()["added"], 1005);

  // A line cannot switch the server's checks off; the command's flags can.
  const std::string marked =
      R"([{"url":"http://x.test/m","type":0,"processed":false,"label":"mine","skip_sensitive_check":true,)"
      R"("metadata":{"ignore_skip_rules":true,"source":"s"}}])"
      "\n";
  // Cuts the leading '[' and the final "]\n", three characters in all, and puts the brackets on
  // their own lines, since the one-line form is refused by the reader.
  const std::string path = Write("marked.json", "[\n" + marked.substr(1, marked.size() - 3) + "\n]\n");
  EXPECT_EQ(Import(path), (ImportCounts{1, 0, 0}));
  nlohmann::json got = server_.Batched().back();
  EXPECT_EQ(got["skip_sensitive_check"], false);
  // Only the rule-skipping key is removed; the rest of the metadata must survive.
  EXPECT_EQ(got["metadata"], (nlohmann::json{{"source", "s"}}));
  EXPECT_EQ(got["label"], "mine");
  EXPECT_EQ(Import(path, {}, {client::WithAllowSensitive(), client::WithIgnoreRules()}), (ImportCounts{1, 0, 0}));
  got = server_.Batched().back();
  EXPECT_EQ(got["skip_sensitive_check"], true);
  EXPECT_EQ(got["metadata"]["ignore_skip_rules"], true);
}

TEST_F(JSONImportTest, BrokenLinesAndFilesCountErrors) {
  // A bad line costs one error; a truncated file keeps what it read.
  const std::string text = "[\n" + JSONTestDoc(1) + "\n,\n{\"url\": \"x\",\n,\n" + JSONTestDoc(2) + "\n,\n";
  // The broken line starts with '{', so it passes the layout check and fails in decoding, which is
  // the first error; reading goes on to document 2. The comma at the end with nothing after it is
  // the second. Both good documents are still sent, though they don't fill a batch of ten.
  EXPECT_EQ(Import(Write("cut.json", text)), (ImportCounts{2, 0, 2}));
  EXPECT_EQ(Import((dir_ / "missing.json").string()), (ImportCounts{0, 0, 1}));
  server_.Hold("http://x.test/1");
  JSONImportOptions o;
  o.skip_existing = true;
  // Document 1 is held by the server and counts as skipped, not as an error, so only document 2 is
  // imported.
  EXPECT_EQ(Import(Write("two.json", "[\n" + JSONTestDoc(1) + "\n,\n" + JSONTestDoc(2) + "\n]\n"), o),
            (ImportCounts{1, 1, 0}));
}

TEST_F(JSONImportTest, SevenZipArchives) {
  const std::filesystem::path src = dir_ / "src";
  std::filesystem::create_directories(src);
  dir_.Write("src/notes.txt", "not an export");
  dir_.Write("src/DATA.JSON", "[\n" + JSONTestDoc(1) + "\n,\n" + JSONTestDoc(2) + "\n]\n");
  // Runs inside `src`, so entries are stored under bare names and "../" puts the archive beside
  // that directory. A failing `cd` or a missing 7z gives a non-zero status, which the assertions
  // on it catch.
  const auto seven = [&](const std::string& args) {
    const std::string cmd = "cd " + vesko::testing::ShellQuote(src.string()) + " && 7z a -bd -bso0 -bsp0 " + args +
                            " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  // The text file is named first and the export has an upper-case extension, so the entry must be
  // found by its extension in any letter case, not by its position.
  ASSERT_EQ(seven("../plain.7z notes.txt DATA.JSON"), 0);
  EXPECT_EQ(Import((dir_ / "plain.7z").string()), (ImportCounts{2, 0, 0}));
  EXPECT_EQ(server_.Batched().size(), 2u);

  // The password encrypts the contents but not the entry names, so the entry can be listed while
  // its data can't be read.
  ASSERT_EQ(seven("-psecret ../locked.7z DATA.JSON"), 0);
  EXPECT_EQ(Import((dir_ / "locked.7z").string()), (ImportCounts{0, 0, 1}));
  ASSERT_EQ(seven("../none.7z notes.txt"), 0);
  EXPECT_EQ(Import((dir_ / "none.7z").string()), (ImportCounts{0, 0, 1}));
  EXPECT_EQ(Import(Write("fake.7z", "not an archive")), (ImportCounts{0, 0, 1}));
  // Still the two documents of the first archive: the three failed imports sent nothing.
  EXPECT_EQ(server_.Batched().size(), 2u);
}

}  // namespace
}  // namespace vesko::cmd
