// The maintenance endpoints through the real pipeline with a real index.
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "server/model/history.h"
#include "server/webserver/documents/documents_env_test.h"

namespace vesko::server::webserver::documents_testing {
namespace {

// Sends HTTP requests to a DocumentsServer built on the fixture's cfg_ and idx_, then checks the
// answer and its effects directly in that same index, in the link history and in the database.
// Tests that need other settings change cfg_ before they construct the server. Pages are seeded
// through AddPage, and history or version rows beside them, so a test can see whether an operation
// touched both. A failed history lookup in OpenedLinks is recorded as a test failure and counted
// as 0, so the test goes on without reading a missing value.
class MaintenanceTest : public DocumentsTest {
 protected:
  std::size_t OpenedLinks(std::uint64_t user, std::string_view query) {
    auto urls = model::GetURLsByQuery(user, query);
    EXPECT_TRUE(urls) << urls.error().text();
    return urls ? urls->size() : 0;
  }
};

TEST_P(MaintenanceTest, LabelAndDeleteByQuery) {
  DocumentsServer s(cfg_, idx_.get());
  AddPage(Page("https://label.example/", "Labelled", "keep this page"));
  AddPage(Page("https://gone.example/", "Doomed", "remove this page"));
  // The history entry uses the same word that later serves as the delete query, so OpenedLinks(0,
  // "doomed") shows whether deleting the page also drops its opened link.
  ASSERT_TRUE(model::UpdateHistory(0, "doomed", "https://gone.example/", "Doomed"));

  EXPECT_EQ(s.JSON("POST", "/api/label", R"({"url":"https://label.example/","label":"work"})"),
            nlohmann::json({{"ok", true}}));
  EXPECT_EQ(idx_->GetByDocID("https://label.example/")->Label, "work");
  RawResponse no_url = s.Do("POST", "/api/label", R"({"label":"x"})");
  EXPECT_EQ(no_url.status, 400);
  EXPECT_EQ(no_url.body, "missing url\n");
  // A url that is present but not stored gives 404, while the request above without any url gives
  // 400.
  EXPECT_EQ(s.Do("POST", "/api/label", R"({"url":"https://none.example/"})").status, 404);

  // A dry run answers with "matched" and the real run with "deleted". After the dry run both the
  // page and its history link must still be there.
  EXPECT_EQ(s.JSON("POST", "/api/delete", R"({"query":"doomed","dry_run":true})"), nlohmann::json({{"matched", 1}}));
  EXPECT_TRUE(idx_->GetByDocID("https://gone.example/"));
  EXPECT_EQ(OpenedLinks(0, "doomed"), 1u);
  EXPECT_EQ(s.JSON("POST", "/api/delete", R"({"query":"doomed"})"), nlohmann::json({{"deleted", 1}}));
  EXPECT_FALSE(idx_->GetByDocID("https://gone.example/"));
  EXPECT_EQ(OpenedLinks(0, "doomed"), 0u);
  EXPECT_TRUE(idx_->GetByDocID("https://label.example/"));

  RawResponse empty = s.Do("POST", "/api/delete", R"({"query":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "query must not be empty\n");
  // Inside the raw string, \" is a JSON escape, so the body is valid JSON and the query is "open
  // with an unclosed quote. The refusal therefore comes from query parsing, not from JSON parsing
  // as with the lone brace below.
  RawResponse bad = s.Do("POST", "/api/delete", R"({"query":"\"open"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("invalid query at character")) << bad.body;
  RawResponse not_json = s.Do("POST", "/api/delete", "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with("invalid JSON: ")) << not_json.body;
}

TEST_P(MaintenanceTest, BatchLimitsAndPerOperationResults) {
  config::Rules rules;
  rules.Skip = config::Rule({"skipped\\.example"});
  cfg_.rules = rules;
  DocumentsServer s(cfg_, idx_.get());

  nlohmann::json many = {{"ops", nlohmann::json::array()}};
  // 101 operations are one more than the maximum.
  for (int i = 0; i < 101; ++i) many["ops"].push_back({{"op", "get"}, {"url", "https://x.example/"}});
  RawResponse too_many = s.Do("POST", "/api/batch", many.dump());
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, "{\"error\":\"too many operations (max 100)\"}\n");
  // Removing index 100, the last of 101, leaves exactly 100 operations, which must be accepted:
  // the limit is inclusive.
  many["ops"].erase(100);
  EXPECT_EQ(s.Do("POST", "/api/batch", many.dump()).status, 200);
  RawResponse empty = s.Do("POST", "/api/batch", R"({"ops":[]})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"empty batch\"}\n");
  // Each body breaks the expected shape one level deeper: truncated JSON, ops as an object instead
  // of an array, an element that is a number, and an op name that is a number. All are refused as
  // a whole with the same answer, unlike an unknown op name, which only fails its own operation.
  for (const char* body : {"{", R"({"ops":{}})", R"({"ops":[1]})", R"({"ops":[{"op":7}]})"}) {
    RawResponse r = s.Do("POST", "/api/batch", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"invalid JSON\"}\n") << body;
  }

  const std::uint64_t before = idx_->Total();
  // Failures of single operations are reported in request order inside results, each with its own
  // status, and do not turn the batch into an error. The unchanged total afterwards shows that the
  // skipped add stored nothing.
  nlohmann::json mixed = s.JSON("POST", "/api/batch", R"({"ops":[
      {"op":"add","url":"https://skipped.example/page","title":"T","text":"words"},
      {"op":"get","url":"https://missing.example/"},
      {"op":"update","url":"https://missing.example/"}]})");
  EXPECT_EQ(mixed, nlohmann::json::parse(R"({"results":[
      {"status":406,"error":"url skipped by rules"},
      {"status":404,"error":"document not found"},
      {"status":400,"error":"unknown op: \"update\""}]})"));
  EXPECT_EQ(idx_->Total(), before);

  nlohmann::json done = s.JSON("POST", "/api/batch", R"({"ops":[
      {"op":"add","url":"https://one.example/","title":"One","text":"first page","language_override":"en"},
      {"op":"add","url":"","title":"no address"},
      {"op":"delete","url":"https://never-stored.example/"},
      {"op":"delete"},
      {"op":"get"},
      {"op":"add","url":"file:///elsewhere/notes.txt","type":1,"text":"notes","processed":true}]})");
  // Results are read by fixed position below, so a wrong count has to end the test here.
  ASSERT_EQ(done["results"].size(), 6u);
  // A file this server does not watch is the caller's to fix, not a fault.
  EXPECT_EQ(done["results"][5], nlohmann::json({{"status", 400}, {"error", "file URL is not allowed"}}));
  EXPECT_EQ(done["results"][0], nlohmann::json({{"status", 201}}));
  EXPECT_EQ(done["results"][1], nlohmann::json({{"status", 400}, {"error", "missing url"}}));
  // Deleting a url that was never stored still counts as success, whereas a get for an absent url
  // gives 404.
  EXPECT_EQ(done["results"][2], nlohmann::json({{"status", 200}}));
  EXPECT_EQ(done["results"][3], nlohmann::json({{"status", 400}, {"error", "missing url"}}));
  EXPECT_EQ(done["results"][4], nlohmann::json({{"status", 400}, {"error", "missing url"}}));
  auto one = idx_->GetByDocID("https://one.example/");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->AddCount, 1u);
  nlohmann::json got = s.JSON("POST", "/api/batch", R"({"ops":[{"op":"get","url":"https://one.example/"}]})");
  EXPECT_EQ(got["results"][0]["status"], 200);
  EXPECT_EQ(got["results"][0]["document"]["text"], "first page");
}

// What a batch's documents carry arrives as sent: escapes and characters
// outside ASCII in every text, labels and metadata, the last of a repeated
// key; keys the batch does not know are passed over; a body that is not
// JSON is refused whole.
TEST_P(MaintenanceTest, BatchBodyKeepsEveryFieldAndEscape) {
  DocumentsServer s(cfg_, idx_.get());
  const std::string body = "\xEF\xBB\xBF" R"({"comment":{"nested":[1,2.5e3,null]},"ops":[
      {"op":"add","url":"https:\/\/esc.example\/a?q=1\u0026r=2","title":"Quote \" slash \\ \/ tab\t",
       "text":"line\nnext caf\u00e9 \ud83d\ude00 \u4e2d\u6587 na\u00efve \"done\"","label":"l\u00e4bel",
       "metadata":{"author":"A. \u00d6","n":-3,"f":0.25,"flags":[true,false]},"unknown":{"deep":["x"]},
       "language_override":"en"},
      {"op":"add","url":"https://esc.example/b","title":"first","title":"second","text":"zwei W\u00f6rter",
       "language_override":"de"}],
    "trailing":"ignored"})";
  nlohmann::json done = s.JSON("POST", "/api/batch", body);
  ASSERT_EQ(done["results"].size(), 2u) << done.dump();
  EXPECT_EQ(done["results"][0], nlohmann::json({{"status", 201}}));
  EXPECT_EQ(done["results"][1], nlohmann::json({{"status", 201}}));

  auto a = idx_->GetByDocID("https://esc.example/a?q=1&r=2");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Title, "Quote \" slash \\ / tab\t");
  EXPECT_EQ(a->Text, "line\nnext caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87 na\xC3\xAFve \"done\"");
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // b and e of "bel" would be read as part of \xA4.
  EXPECT_EQ(a->Label, "l\xC3\xA4" "bel");
  ASSERT_TRUE(a->Metadata);
  EXPECT_EQ((*a->Metadata)["author"], "A. \xC3\x96");
  EXPECT_EQ((*a->Metadata)["n"], -3);
  EXPECT_EQ((*a->Metadata)["f"], 0.25);
  EXPECT_EQ((*a->Metadata)["flags"], nlohmann::json::parse("[true,false]"));
  auto b = idx_->GetByDocID("https://esc.example/b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Title, "second");
  EXPECT_EQ(b->Text, "zwei W\xC3\xB6rter");

  const std::uint64_t before = idx_->Total();
  // Each body has one defect: a high surrogate without its partner, a C3 byte followed by 28 which
  // is no continuation byte, a raw newline inside a string, a trailing comma, a number with a
  // leading zero, and a second value after the complete object.
  for (const std::string& bad : {
           std::string(R"({"ops":[{"op":"add","url":"https://bad.example/","text":"lone \ud83d"}]})"),
           std::string(R"({"ops":[{"op":"add","url":"https://bad.example/","text":"bad )") + "\xC3\x28" + "\"}]}",
           std::string(R"({"ops":[{"op":"add","url":"https://bad.example/","text":"raw )") + "\n" + "\"}]}",
           std::string(R"({"ops":[{"op":"add","url":"https://bad.example/","text":"x"},]})"),
           std::string(R"({"ops":[{"op":"add","url":"https://bad.example/","score":01}]})"),
           std::string(R"({"ops":[{"op":"add","url":"https://bad.example/","text":"x"}]} [])"),
       }) {
    RawResponse r = s.Do("POST", "/api/batch", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"invalid JSON\"}\n") << bad;
  }
  EXPECT_EQ(idx_->Total(), before);
}

// A batch body many times the size of one network read arrives whole: every
// document's text is stored exactly as sent.
TEST_P(MaintenanceTest, LargeBatchBodyArrivesWhole) {
  DocumentsServer s(cfg_, idx_.get());
  nlohmann::json ops = nlohmann::json::array();
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    // Each text grows to at least 6000 bytes, so 40 of them come to at least 240000, above the
    // 204800 asserted below. The document and word numbers make every stretch different, so a
    // lost, repeated or swapped piece shows up in the comparison, and the two-byte letters may
    // fall across a read boundary.
    for (int w = 0; text.size() < 6000; ++w) text += fmt::format("wort{}x{} größe ", i, w);
    texts.push_back(text);
    ops.push_back({{"op", "add"}, {"url", fmt::format("https://big.example/{}", i)}, {"title", "Big"}, {"text", text}});
  }
  const std::string body = nlohmann::json{{"ops", ops}}.dump();
  ASSERT_GT(body.size(), 200u * 1024);
  nlohmann::json done = s.JSON("POST", "/api/batch", body);
  ASSERT_EQ(done["results"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(done["results"][i], nlohmann::json({{"status", 201}})) << i;
    auto doc = idx_->GetByDocID(fmt::format("https://big.example/{}", i));
    ASSERT_TRUE(doc) << i;
    EXPECT_EQ(doc->Text, texts[i]) << i;
  }
}

TEST_P(MaintenanceTest, BatchDeleteKeepsHistoryWhenTheSaveFails) {
  DocumentsLogCapture log;
  AddPage(Page("https://kept.example/", "Kept", "kept page"));
  ASSERT_TRUE(model::UpdateHistory(0, "kept", "https://kept.example/", "Kept"));
  DocumentsServer s(cfg_, idx_.get());
  const std::string body = R"({"ops":[{"op":"delete","url":"https://kept.example/"}]})";

  // The hook makes the batch save report a failure. It is cleared right after the request, because
  // the second attempt below has to save normally.
  SetBatchSaveHookForTesting([] { return Status(Fail("disk full")); });
  RawResponse failed = s.Do("POST", "/api/batch", body);
  SetBatchSaveHookForTesting(nullptr);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"internal error\"}\n");
  EXPECT_TRUE(log.Has("batch save error"));
  // After a failed save the link and the document must both still exist, so history may not be
  // removed ahead of a successful save. The identical request then succeeds, which shows that the
  // failure left nothing half done.
  EXPECT_EQ(OpenedLinks(0, "kept"), 1u);
  EXPECT_TRUE(idx_->GetByDocID("https://kept.example/"));

  EXPECT_EQ(s.JSON("POST", "/api/batch", body), nlohmann::json::parse(R"({"results":[{"status":200}]})"));
  EXPECT_EQ(OpenedLinks(0, "kept"), 0u);
  EXPECT_FALSE(idx_->GetByDocID("https://kept.example/"));
  EXPECT_TRUE(log.Has("batch request processed"));
}

TEST_P(MaintenanceTest, PurgeChecksItsRequest) {
  DocumentsServer s(cfg_, idx_.get());
  const std::string future = FormatRFC3339(Now() + std::chrono::hours(24));
  struct Case {
    std::string body;
    std::string answer;
  };
  // Three kinds of refusal are kept apart: a body that does not parse into the expected fields,
  // extra content after a complete object, and a well-formed request whose values are unusable or
  // select nothing. Unlike the batch endpoint, purge rejects a key it does not know.
  const Case cases[] = {
      {R"({"before":")" + future + R"(","versions":true})", "before must be a nonzero timestamp in the past"},
      {R"({"before":"2020-01-01T00:00:00Z","versions":true,"extra":1})", "invalid purge request"},
      {R"({"before":"2020-01-01T00:00:00Z","versions":"yes"})", "invalid purge request"},
      {R"({"before":"2020-01-01T00:00:00Z","versions":true} {"history":true})", "expected one purge request"},
      {R"({"before":"2020-01-01T00:00:00Z","versions":true} x)", "expected one purge request"},
      {R"({"before":"2020-01-01T00:00:00Z"})", "select versions, history, or crawl_jobs to purge"},
      {"", "invalid purge request"},
      {"[", "invalid purge request"},
  };
  for (const Case& c : cases) {
    RawResponse r = s.Do("POST", "/api/purge", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.answer + "\n") << c.body;
  }

  // The row is dated 400 days back and the cutoff lies 30 days back, so it falls in the range to
  // purge. The dry run must report the same count of 1 as the real run while leaving the row in
  // place.
  Exec("INSERT INTO document_versions (created_at, url, user_id, html_diff, text_diff) VALUES (?, ?, ?, ?, ?)",
       {Now() - std::chrono::hours(24 * 400), std::string("https://old.example/"), std::int64_t{0}, std::string(),
        std::string()});
  const std::string cutoff = FormatRFC3339(Now() - std::chrono::hours(24 * 30));
  nlohmann::json dry = s.JSON("POST", "/api/purge", R"({"before":")" + cutoff + R"(","versions":true,"dry_run":true})");
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["versions"], 1);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM document_versions"), 1);
  nlohmann::json real = s.JSON("POST", "/api/purge", R"({"before":")" + cutoff + R"(","versions":true})");
  EXPECT_EQ(real["dry_run"], false);
  EXPECT_EQ(real["versions"], 1);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM document_versions"), 0);
}

TEST_P(MaintenanceTest, Cleanup) {
  DocumentsServer s(cfg_, idx_.get());
  nlohmann::json r = s.JSON("POST", "/api/cleanup");
  // Only the presence of the counters is checked, not their values.
  for (const char* key : {"localDocumentsChecked", "localDocumentsSkipped", "localDocumentsRemoved", "htmlRemoved",
                          "faviconRemoved"}) {
    EXPECT_TRUE(r.contains(key)) << key;
  }
}

TEST_P(MaintenanceTest, ReindexRequestsAndASecondConcurrentOne) {
  document::Document page = Page("https://reindexed.example/", "Reindexed", "survives the rebuild");
  page.HTML = "<html><body><p>survives the rebuild</p></body></html>";
  AddPage(page);
  DocumentsServer s(cfg_, idx_.get());
  // An empty body is refused, but an empty object is accepted, so every reindex option may be left
  // out.
  RawResponse empty = s.Do("POST", "/api/reindex");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.body.starts_with("invalid JSON: ")) << empty.body;

  RawResponse plain = s.Do("POST", "/api/reindex", "{}");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "");
  EXPECT_TRUE(idx_->GetByDocID("https://reindexed.example/"));

  // Hold the first rebuild while it copies the page, and ask for a second.
  std::promise<void> copying, release;
  std::shared_future<void> released = release.get_future().share();
  // exchange lets only the first extraction of this page block. A second pass through the branch
  // would call set_value again on the same promise, which throws.
  std::atomic<bool> armed{true};
  idx_->SetExtractHook([&](const CancelToken&, document::Document& doc) -> Status {
    if (doc.URL == "https://reindexed.example/" && armed.exchange(false)) {
      copying.set_value();
      released.wait();
    }
    return Ok();
  });
  // The async policy is required: a deferred call would not start until first.get(), and the wait
  // on copying would never end.
  auto first = std::async(std::launch::async, [&] { return s.Do("POST", "/api/reindex", R"({"detectLanguages":false})"); });
  copying.get_future().wait();
  // Sent only once the first rebuild is known to be inside the hook, and answered before release
  // is set, so the two requests are certain to overlap.
  RawResponse second = s.Do("POST", "/api/reindex", "{}");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "Internal Server Error\n");
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_TRUE(idx_->GetByDocID("https://reindexed.example/"));
}

TEST_P(MaintenanceTest, UpdateByQueryChecksOwnershipChanges) {
  {
    // Without user handling there are no owners to change.
    DocumentsServer s(cfg_, idx_.get());
    RawResponse r = s.Do("POST", "/api/update", R"({"query":"x","changes":{"user_id":1}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "changing document ownership requires user handling\n");
  }
  const model::User admin = CreateUser("root", true);
  const model::User alice = CreateUser("alice", false);
  // Set after the server in the block above is gone and before the next one is constructed, since
  // that one must run with user handling.
  cfg_.app.user_handling = true;
  document::Document owned = Page("https://moving.example/", "Moving", "moving house");
  owned.UserID = alice.common.id;
  AddPage(owned);
  const std::string owned_key = std::to_string(alice.common.id) + ":https://moving.example/";
  Exec("INSERT INTO document_versions (created_at, url, user_id, html_diff, text_diff) VALUES (?, ?, ?, ?, ?)",
       {Now(), std::string("https://moving.example/"), static_cast<std::int64_t>(alice.common.id), std::string(),
        std::string()});
  DocumentsServer s(cfg_, idx_.get());

  struct Case {
    std::string body;
    const model::User* caller;
    int status;
    std::string answer;  // a prefix of the body
  };
  // Alice is refused even though the document is her own, because any change of owner needs an
  // admin. No user 999 was created, so the admin's request passes the permission check and fails
  // on the target.
  const Case cases[] = {
      {R"({"query":"moving","changes":{}})", &admin, 400, "at least one document attribute must be changed\n"},
      {R"({"query":"moving","changes":{"user_id":0}})", &alice, 403,
       "admin permission required to change document ownership\n"},
      {R"({"query":"moving","changes":{"user_id":999}})", &admin, 400, "target user not found\n"},
      {R"({"query":"","changes":{"label":"x"}})", &admin, 400, "query must not be empty\n"},
      {R"({"query":"\"open","changes":{"label":"x"}})", &admin, 400, "invalid query at character"},
  };
  for (const Case& c : cases) {
    RawResponse r = s.Do("POST", "/api/update", c.body, c.caller->token);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.answer)) << c.body << ": " << r.body;
  }
  RawResponse lang = s.Do("POST", "/api/update", R"({"query":"moving","changes":{"language":""}})", admin.token);
  EXPECT_EQ(lang.status, 400);
  EXPECT_NE(lang.body.find("\"unknown\""), std::string::npos) << lang.body;

  // Counts stored versions per owner, to show that they follow the document when it changes hands.
  const auto versionsOf = [&](std::uint64_t owner) {
    return QueryInt("SELECT count(*) FROM document_versions WHERE user_id = ?", {static_cast<std::int64_t>(owner)});
  };
  nlohmann::json dry = s.JSON("POST", "/api/update", R"({"query":"moving","changes":{"user_id":0},"dry_run":true})",
                              admin.token);
  EXPECT_EQ(dry["matched"], 1);
  EXPECT_EQ(versionsOf(alice.common.id), 1);
  EXPECT_TRUE(idx_->GetByDocID(owned_key));

  // The move has to change both stores: the version row goes from alice to user 0, and the index
  // entry goes from the prefixed key to the bare url without leaving the old one behind.
  nlohmann::json moved = s.JSON("POST", "/api/update", R"({"query":"moving","changes":{"user_id":0}})", admin.token);
  EXPECT_EQ(moved["matched"], 1);
  EXPECT_EQ(moved["updated"], 1);
  EXPECT_FALSE(moved.contains("ownership_changes"));
  EXPECT_EQ(versionsOf(alice.common.id), 0);
  EXPECT_EQ(versionsOf(0), 1);
  EXPECT_TRUE(idx_->GetByDocID("https://moving.example/"));
  EXPECT_FALSE(idx_->GetByDocID(owned_key));

  // A user's deletes reach only their own documents.
  nlohmann::json none = s.JSON("POST", "/api/delete", R"({"query":"moving"})", alice.token);
  EXPECT_EQ(none, nlohmann::json({{"deleted", 0}}));
  EXPECT_TRUE(idx_->GetByDocID("https://moving.example/"));
}

// TEST_P only defines parameterised tests; they need an instantiation of the suite to run.
VESKO_STORE_TEST_SUITE(MaintenanceTest);

}  // namespace
}  // namespace vesko::server::webserver::documents_testing
