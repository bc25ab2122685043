// The read endpoints through the real pipeline with a real index.
#include "base/rfc3339.h"
#include "server/webserver/documents/documents_env_test.h"
#include "server/webserver/submit/submit.h"

namespace vesko::server::webserver::documents_testing {
namespace {

class DocumentReadTest : public DocumentsTest {};

TEST_P(DocumentReadTest, DocumentAndHead) {
  DocumentsServer s(cfg_, idx_.get());
  RawResponse missing = s.Do("GET", "/api/document?url=nope");
  EXPECT_EQ(missing.status, 404);
  // The newline is added by writePlainText; the handler passes the text without it.
  EXPECT_EQ(missing.body, "document not found\n");

  AddPage(Page("https://read.example/a", "Title A", "the whole stored text"));
  nlohmann::json doc = s.JSON("GET", "/api/document?url=" + QueryEscape("https://read.example/a"));
  EXPECT_EQ(doc["url"], "https://read.example/a");
  EXPECT_EQ(doc["text"], "the whole stored text");
  RawResponse head = s.Do("HEAD", "/api/document?url=" + QueryEscape("https://read.example/a"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_P(DocumentReadTest, StatsHideRulesAndHistoryFromAnonymousCallers) {
  // Both settings together make a public instance where a caller without the token is not
  // authenticated, the case in which serveStats holds back rules and history.
  cfg_.app.access_token = "a-configured-token";
  cfg_.app.public_ = true;
  config::Rules rules;
  // One allow pattern and two skip patterns make the rule_count of 3 checked below; the alias is
  // counted apart.
  rules.Allow = config::Rule({"^https://"});
  rules.Skip = config::Rule({"ads\\.", "tracker\\."});
  rules.aliases = config::Aliases{{"!w", "site:wikipedia.org"}};
  cfg_.rules = rules;
  AddPage(Page("https://stats.example/1", "One", "one"));
  AddPage(Page("https://stats.example/2", "Two", "two"));
  document::Document local = Page("file:///nowhere/f.txt", "F", "file text");
  // Type and URL are changed before the page is added, so it is stored as a file. It counts in
  // both numbers: 3 documents in all, 1 of them a file.
  local.Type = document::DocType::Remote;
  local.URL = "remote-file://host/nowhere/f.txt";
  AddPage(local);
  DocumentsServer s(cfg_, idx_.get());

  RawResponse anon = s.Do("GET", "/api/stats");
  EXPECT_EQ(anon.status, 200);
  // A map: keys in alphabetical order.
  EXPECT_EQ(anon.body, "{\"alias_count\":0,\"doc_count\":3,\"file_count\":1,\"file_queue_length\":0,\"rule_count\":0}\n");

  // The same request with the token gets the real counts and the recent_searches key, which is an
  // empty list because no history was written.
  nlohmann::json known = s.JSON("GET", "/api/stats", {}, "a-configured-token");
  EXPECT_EQ(known["rule_count"], 3);
  EXPECT_EQ(known["alias_count"], 1);
  EXPECT_EQ(known["recent_searches"], nlohmann::json::array());
  EXPECT_EQ(known["doc_count"], 3);
}

TEST_P(DocumentReadTest, PreviewsOfTextPdfAndNamedExtractors) {
  DocumentsServer s(cfg_, idx_.get());
  EXPECT_EQ(s.Do("GET", "/api/preview?url=nope").status, 404);

  // With neither HTML nor PDF metadata this page takes the escaping branch of servePreview, so the
  // content can be compared exactly and no template is set.
  AddPage(Page("https://plain.example/", "Plain", "a < b & 'c' \"d\""));
  nlohmann::json plain = s.JSON("GET", "/api/preview?url=" + QueryEscape("https://plain.example/"));
  EXPECT_EQ(plain["content"], "a &lt; b &amp; &#39;c&#39; &#34;d&#34;");
  EXPECT_EQ(plain["template"], "");
  EXPECT_EQ(plain["title"], "Plain");
  EXPECT_EQ(plain["details"]["type"], "web");
  EXPECT_EQ(plain["details"]["metadata"], nlohmann::json::object());
  EXPECT_FALSE(plain.contains("version_id"));
  EXPECT_FALSE(plain.contains("version_count"));

  // A PDF's text goes through the registry's file rendering.
  document::Document pdf = Page("https://pdf.example/doc.pdf", "PDF", "first line <b>");
  // This entry is what takes the document off the escaping branch, although it has no HTML either.
  pdf.AddMetadata("type", "pdf");
  AddPage(pdf);
  nlohmann::json pdf_preview = s.JSON("GET", "/api/preview?url=" + QueryEscape("https://pdf.example/doc.pdf"));
  EXPECT_NE(pdf_preview["content"], "first line &lt;b&gt;");
  EXPECT_EQ(pdf_preview["meta"]["type"], "pdf");

  document::Document html = Page("https://html.example/post", "Post", "body text");
  // The HTML is needed here: with none, servePreview would escape the text and not look at the
  // extractor field.
  html.HTML = "<html><head><title>Post</title></head><body><article><p>body text of the post</p></article></body></html>";
  AddPage(html);
  RawResponse named = s.Do("GET", "/api/preview?extractor=GitHub&url=" + QueryEscape("https://html.example/post"));
  EXPECT_EQ(named.status, 400);
  EXPECT_TRUE(named.body.starts_with("no extractor found")) << named.body;
  RawResponse unknown = s.Do("GET", "/api/preview?extractor=nosuch&url=" + QueryEscape("https://html.example/post"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.body.starts_with("no extractor found")) << unknown.body;
  nlohmann::json chain = s.JSON("GET", "/api/preview?url=" + QueryEscape("https://html.example/post"));
  EXPECT_NE(chain["content"].get<std::string>().find("body text of the post"), std::string::npos);
}

TEST_P(DocumentReadTest, PreviewOfAnEarlierVersion) {
  const std::string url = "https://versions.example/page";
  // Copies B, C and D followed each other; versions 2, 4 and 7 each undo
  // one replacement (2: A->B, 4: B->C, 7: C->D).
  const char* texts[] = {"alpha text", "bravo text here", "charlie text there", "delta text everywhere"};
  std::vector<document::Document> copies;
  for (const char* t : texts) copies.push_back(Page(url, "Versioned", t));
  // Only the newest copy is stored as a document. The older three exist solely as diffs, so a
  // preview showing one of them proves that patches were undone.
  AddPage(copies[3]);
  const std::uint64_t ids[] = {2, 4, 7};
  for (int i = 0; i < 3; ++i) {
    // Each diff leads from the older copy to the newer one, and applyPatchReverse walks it
    // backwards. For i = 1, row 4 holds the step from bravo to charlie.
    const auto [html_diff, text_diff] = computeDocumentDiff(copies[i], copies[i + 1]);
    // The ids are given, not generated, to leave gaps between them. user_id is 0 to match the
    // owner of the stored page, by which servePreview looks versions up.
    Exec("INSERT INTO document_versions (id, created_at, url, user_id, html_diff, text_diff) VALUES (?, ?, ?, ?, ?, ?)",
         {static_cast<std::int64_t>(ids[i]), Now(), url, std::int64_t{0}, html_diff, text_diff});
  }
  DocumentsServer s(cfg_, idx_.get());
  // Version 3 falls between 2 and 4: rows 7 and 4 are undone, delta to charlie to bravo, and row
  // 4, the last one undone, is reported.
  nlohmann::json v3 = s.JSON("GET", "/api/preview?version=3&url=" + QueryEscape(url));
  EXPECT_EQ(v3["content"], "bravo text here");
  EXPECT_EQ(v3["version_id"], 4);
  EXPECT_TRUE(v3.contains("version_created_at"));
  EXPECT_EQ(v3["version_count"], 3);

  // No row is as new as 8, so nothing is undone and no version is named.
  nlohmann::json latest = s.JSON("GET", "/api/preview?version=8&url=" + QueryEscape(url));
  EXPECT_EQ(latest["content"], "delta text everywhere");
  EXPECT_FALSE(latest.contains("version_id"));
  // The minus sign makes readParseUint give no number, so the field is ignored; the count does not
  // depend on it.
  nlohmann::json bad = s.JSON("GET", "/api/preview?version=-1&url=" + QueryEscape(url));
  EXPECT_EQ(bad["content"], "delta text everywhere");
  EXPECT_EQ(bad["version_count"], 3);
}

TEST_P(DocumentReadTest, FacetSizesDatesAndErrors) {
  // Twelve hosts with one page each give twelve domain terms, two more than the default facet size
  // seen below.
  for (int i = 0; i < 12; ++i) {
    AddPage(Page("https://site" + std::to_string(i) + ".example/", "Common page", "common words everywhere"));
  }
  DocumentsServer s(cfg_, idx_.get());
  // 25 exceeds the twelve domains, so all are listed. The size 0 is dropped and languages keeps
  // its default; size_nothing names no facet in the schema and is skipped.
  nlohmann::json sized = s.JSON("GET", "/api/facets?q=common&size_domains=25&size_languages=0&size_nothing=4");
  ASSERT_TRUE(sized.is_object());
  ASSERT_TRUE(sized.contains("terms"));
  ASSERT_TRUE(sized.contains("date_histogram"));
  EXPECT_TRUE(sized["date_histogram"].is_array());
  EXPECT_EQ(sized["terms"]["domains"]["terms"].size(), 12u);
  EXPECT_EQ(sized["terms"]["languages"]["terms"].size(), 1u);

  nlohmann::json plain = s.JSON("GET", "/api/facets?q=common");
  EXPECT_EQ(plain["terms"]["domains"]["terms"].size(), 10u);
  // Counts what the ten listed terms leave out: 12 - 10 = 2.
  EXPECT_EQ(plain["terms"]["domains"]["other"], 2);
  // A date is no number of seconds: ignored.
  EXPECT_EQ(s.JSON("GET", "/api/facets?q=common&date_from=2024-01-01"), plain);
  // Numbers are taken as they are: nothing was updated before 1000.
  nlohmann::json early = s.JSON("GET", "/api/facets?q=common&date_to=1000");
  // The defaults given to value() accept an answer without these keys, such as {}, as well as one
  // with an empty list.
  EXPECT_EQ(early.value("terms", nlohmann::json::object()).value("domains", nlohmann::json::object())
                .value("terms", nlohmann::json::array())
                .size(),
            0u);

  RawResponse invalid = s.Do("GET", "/api/facets?q=" + QueryEscape("\"unclosed"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "invalid query at character 1: unclosed quote; add a closing double quote\n");

  // A search that fails for another reason is no empty answer.
  idx_->Close();
  // The closed index makes the search fail with an error other than an invalid query. Closing must
  // come last, since the server shares this index.
  EXPECT_EQ(s.Do("GET", "/api/facets?q=common").status, 500);
}

TEST_P(DocumentReadTest, ExtractorListAndMatchingNeedsASignedInCaller) {
  cfg_.app.access_token = "a-configured-token";
  cfg_.app.public_ = true;
  document::Document html = Page("https://extract.example/post", "Post", "text");
  html.HTML = "<html><body><article><p>text</p></article></body></html>";
  AddPage(html);
  DocumentsServer s(cfg_, idx_.get());
  nlohmann::json all = s.JSON("GET", "/api/extractors");
  ASSERT_TRUE(all.is_array());
  // A fixed count: adding an extractor to the registry or removing one has to change it.
  EXPECT_EQ(all.size(), 20u);
  for (const auto& e : all) EXPECT_FALSE(e.contains("options")) << e["name"];

  const std::string target = "/api/extractors?url=" + QueryEscape("https://extract.example/post");
  EXPECT_EQ(s.Do("GET", target).status, 403);
  nlohmann::json matching = s.JSON("GET", target, {}, "a-configured-token");
  ASSERT_TRUE(matching.is_array());
  ASSERT_FALSE(matching.empty());
  for (const auto& e : matching) {
    EXPECT_TRUE(e["enabled"].get<bool>());
    EXPECT_TRUE(e["capabilities"]["preview"].get<bool>());
  }
  // With the token the request passes the sign-in check, so the missing document shows as 404 and
  // not as 403.
  EXPECT_EQ(s.Do("GET", "/api/extractors?url=nope", {}, "a-configured-token").status, 404);
}

VESKO_DOCUMENTS_SQLITE_SUITE(DocumentReadTest);

// The versions live in the store: both databases.
class DocumentVersionPreviewTest : public DocumentsTest {};

TEST_P(DocumentVersionPreviewTest, CountsVersionsOfTheOwner) {
  const std::string url = "https://owned.example/";
  AddPage(Page(url, "Owned", "current"));
  // Two rows for the same URL differ in user_id. The page belongs to 0, so the row of 9 must not
  // be counted. The diffs are not applied, as the request names no version.
  Exec("INSERT INTO document_versions (created_at, url, user_id, html_diff, text_diff) VALUES (?, ?, ?, ?, ?)",
       {Now(), url, std::int64_t{0}, std::string(), std::string()});
  Exec("INSERT INTO document_versions (created_at, url, user_id, html_diff, text_diff) VALUES (?, ?, ?, ?, ?)",
       {Now(), url, std::int64_t{9}, std::string(), std::string()});
  DocumentsServer s(cfg_, idx_.get());
  nlohmann::json p = s.JSON("GET", "/api/preview?url=" + QueryEscape(url));
  EXPECT_EQ(p["version_count"], 1);
  EXPECT_EQ(p["content"], "current");
}

VESKO_STORE_TEST_SUITE(DocumentVersionPreviewTest);

}  // namespace
}  // namespace vesko::server::webserver::documents_testing
