// Submission, owner headers, versions and PDF submission through the real
// request pipeline on 127.0.0.1, with a real index and database.
#include "server/webserver/submit/submit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/model/user_rules.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {
namespace {

using platform::httpd::testing::RawResponse;

class SubmitServer {
 public:
  SubmitServer(const config::Config& cfg, indexer::Indexer* idx) {
    std::vector<Endpoint> table = NewEndpointTable();
    InstallSubmissionEndpoints(table);
    InstallSearchEndpoints(table);
    gen_ = registerEndpoints(cfg, idx, {}, table);
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    serving_ =
        std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  ~SubmitServer() {
    server_->Close();
    serving_.wait();
  }
  RawResponse Do(std::string_view method, std::string_view target, std::vector<std::string> headers = {},
                 std::string_view body = {}) {
    headers.push_back("Origin: vesko://");
    auto r = platform::httpd::testing::Do(address_, method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }
  RawResponse PostJSON(std::string_view target, const nlohmann::json& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return Do("POST", target, headers, body.dump());
  }

 private:
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

class SubmitTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dir_ / "data").string();
    cfg_.indexer.detect_languages = false;
    cfg_.server.base_url = "http://127.0.0.1:4433";
    ASSERT_TRUE(cfg_.UpdateBaseURL(cfg_.server.base_url));
    config::Rules rules;
    rules.Skip = config::Rule({"skipped\\.test"});
    rules.Versioning = config::Rule({"ex\\.test/v"});
    rules.Complete();
    ASSERT_TRUE(rules.Compile());
    cfg_.rules = rules;
    cfg_.sensitive_content_patterns["private key"] = "BEGIN PRIVATE KEY";
  }
  void TearDown() override {
    if (idx_) idx_->Close();
    idx_.reset();
    StoreTest::TearDown();
  }
  SubmitServer& Serve() {
    auto idx = indexer::Indexer::New(cfg_);
    EXPECT_TRUE(idx) << (idx ? "" : idx.error().text());
    idx_ = std::move(*idx);
    server_ = std::make_unique<SubmitServer>(cfg_, idx_.get());
    return *server_;
  }

  config::Config cfg_;
  std::unique_ptr<indexer::Indexer> idx_;
  std::unique_ptr<SubmitServer> server_;
};

struct SubmissionCase {
  std::string name;
  std::string contentType;
  std::string target;
  std::string body;
  int status;
  std::string reply;
};

TEST_P(SubmitTest, SubmissionTable) {
  SubmitServer& s = Serve();
  auto json = [](nlohmann::json j) { return j.dump(); };
  const std::vector<SubmissionCase> cases = {
      {"form without url reads no query", "application/x-www-form-urlencoded",
       "/api/add?url=https%3A%2F%2Fex.test%2Fq&title=T", "title=Only+a+title", 400, "missing url\n"},
      {"form", "application/x-www-form-urlencoded", "/api/add",
       "url=https%3A%2F%2Fex.test%2Fa&title=Espresso&text=espresso+grinder+notes", 201, ""},
      {"invalid URL", "application/json", "/api/add", json({{"url", "http://[::1"}}), 400, ""},
      {"remote file upper-case scheme", "application/json", "/api/add",
       json({{"url", "REMOTE-FILE://host/a.txt"}, {"type", 2}, {"text", "x"}}), 400,
       "remote file URL must use the remote-file scheme and include a source host\n"},
      {"remote file without host", "application/json", "/api/add",
       json({{"url", "remote-file:///a.txt"}, {"type", 2}, {"text", "x"}}), 400,
       "remote file URL must use the remote-file scheme and include a source host\n"},
      {"remote file with query", "application/json", "/api/add",
       json({{"url", "remote-file://host/a.txt?x=1"}, {"type", 2}, {"text", "x"}}), 400,
       "remote file URL must not contain user information, a query, or a fragment\n"},
      {"remote file root path", "application/json", "/api/add",
       json({{"url", "remote-file://host/"}, {"type", 2}, {"text", "x"}}), 400,
       "remote file URL must contain an absolute file path\n"},
      {"remote file without content", "application/json", "/api/add",
       json({{"url", "remote-file://host/a.txt"}, {"type", 2}}), 400,
       "remote file document must contain extracted text or HTML\n"},
      {"remote scheme on a web page", "application/json", "/api/add",
       json({{"url", "Remote-File://host/a.txt"}, {"type", 0}, {"text", "x"}}), 400,
       "remote-file URLs require the remote document type\n"},
      {"skip rule", "application/json", "/api/add", json({{"url", "https://skipped.test/a"}, {"text", "x"}}), 406,
       "url skipped by rules\n"},
      {"ignore_skip_rules as a string", "application/json", "/api/add",
       json({{"url", "https://skipped.test/b"}, {"text", "x"}, {"metadata", {{"ignore_skip_rules", "true"}}}}), 406,
       "url skipped by rules\n"},
      {"ignore_skip_rules as a boolean", "application/json", "/api/add",
       json({{"url", "https://skipped.test/c"}, {"text", "x"}, {"metadata", {{"ignore_skip_rules", true}}}}), 201, ""},
      {"this server's own URL", "application/json", "/api/add",
       json({{"url", "http://127.0.0.1:4433/search"}, {"text", "x"}}), 406, "url skipped by rules\n"},
      {"sensitive content", "application/json", "/api/add",
       json({{"url", "https://ex.test/key"}, {"text", "-----BEGIN PRIVATE KEY-----"}}), 422,
       "document contains sensitive data\n"},
      {"bad language override", "application/json", "/api/add",
       json({{"url", "https://ex.test/lang"}, {"text", "x"}, {"language_override", "not a language!"}}), 400,
       "invalid document language \"not a language!\"\n"},
      {"not JSON", "application/json", "/api/add", "{", 400, ""},
      {"file URL outside the watched directories", "application/json", "/api/add",
       json({{"url", "file:///elsewhere/notes.txt"}, {"type", 1}, {"text", "x"}, {"processed", true}}), 400,
       "file URL is not allowed\n"},
      {"remote file accepted", "application/json", "/api/add",
       json({{"url", "remote-file://laptop/home/me/notes.txt"},
             {"type", 2},
             {"text", "remote notes"},
             {"score", 99},
             {"add_count", 42}}),
       201, ""},
  };
  for (const auto& c : cases) {
    RawResponse r = s.Do("POST", c.target, {"Content-Type: " + c.contentType}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty() || c.status == 201) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    if (c.status != 201) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  EXPECT_TRUE(s.PostJSON("/api/add", {{"url", "http://[::1"}}).body.starts_with("invalid document URL: "));
  EXPECT_TRUE(s.Do("POST", "/api/add", {"Content-Type: application/json"}, "{").body.starts_with("invalid JSON: "));

  auto stored = idx_->GetByURLAndUser("https://ex.test/a", 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "Espresso");
  EXPECT_EQ(stored->Text, "espresso grinder notes");
  EXPECT_TRUE(idx_->GetByURLAndUser("https://skipped.test/c", 0));
  EXPECT_FALSE(idx_->GetByURLAndUser("https://skipped.test/b", 0));
  EXPECT_FALSE(idx_->GetByURLAndUser("https://ex.test/q", 0));
  auto remote = idx_->GetByURLAndUser("remote-file://laptop/home/me/notes.txt", 0);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->AddCount, 1u);
}

// The main road: a page the extension submits is found by a search.
TEST_P(SubmitTest, AddedPageIsFoundBySearch) {
  SubmitServer& s = Serve();
  RawResponse add =
      s.PostJSON("/api/add", {{"url", "https://ex.test/a"}, {"title", "Espresso"}, {"text", "espresso grinder notes"}});
  ASSERT_EQ(add.status, 201) << add.body;
  EXPECT_EQ(add.body, "");
  RawResponse r = s.Do("GET", "/search?q=espresso&format=json");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  ASSERT_FALSE(j["documents"].empty()) << r.body;
  EXPECT_EQ(j["documents"][0]["url"], "https://ex.test/a");
  EXPECT_GE(j["total"].get<std::int64_t>(), 1);
  EXPECT_TRUE(j["search_duration"].get<std::string>().ends_with(" seconds")) << r.body;
}

TEST_P(SubmitTest, APageAnExtractorRefusesIsAnsweredWithItsReason) {
  SubmitServer& s = Serve();
  RawResponse r = s.PostJSON(
      "/api/add", {{"url", "https://chatgpt.com/share/abc"},
                   {"html", "<html><head><title>ChatGPT</title></head><body><article><h1>ChatGPT</h1><p>Only the "
                            "application shell, long enough for the generic readers to find an article.</p>"
                            "</article></body></html>"}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("extractor ChatGPT: extractor aborted: no visible user or assistant turns"), std::string::npos)
      << r.body;
  EXPECT_FALSE(idx_->GetByURLAndUser("https://chatgpt.com/share/abc", 0));
}

TEST_P(SubmitTest, ServerOwnedFieldsAreCleared) {
  SubmitServer& s = Serve();
  RawResponse r = s.PostJSON("/api/add", {{"url", "https://ex.test/keys"},
                                          {"title", "Keys"},
                                          {"text", "keys text"},
                                          {"html_key", std::string(64, 'a')},
                                          {"favicon_key", std::string(64, 'b')},
                                          {"user_id", 77}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto stored = idx_->GetByURLAndUser("https://ex.test/keys", 77);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UserID, 0u);
  EXPECT_NE(stored->HTMLKey, std::string(64, 'a'));
  EXPECT_NE(stored->FaviconKey, std::string(64, 'b'));
}

struct OwnerCase {
  std::string name;
  bool admin;
  std::vector<std::string> headers;
  std::string expectOwner;  // "self", "shared" or a number
};

TEST_P(SubmitTest, OwnerHeaders) {
  cfg_.app.user_handling = true;
  auto admin = model::CreateUser("admin", "correct horse", true);
  ASSERT_TRUE(admin) << admin.error().text();
  auto user = model::CreateUser("user", "battery staple", false);
  ASSERT_TRUE(user) << user.error().text();
  SubmitServer& s = Serve();
  const std::vector<OwnerCase> cases = {
      {"no headers", false, {}, "self"},
      {"target from a non-administrator", false, {"X-Vesko-Target-User-ID: 7"}, "self"},
      {"target from an administrator", true, {"X-Vesko-Target-User-ID: 7"}, "7"},
      {"legacy target header", true, {"X-Marvik-Target-User-ID: 8"}, "8"},
      {"target 0 shares", true, {"X-Vesko-Target-User-ID: 0"}, "shared"},
      {"non-numeric target", true, {"X-Vesko-Target-User-ID: seven"}, "self"},
      {"public False", false, {"X-Vesko-Public: False"}, "self"},
      {"public NO", false, {"X-Vesko-Public:  NO "}, "self"},
      {"public 0", false, {"X-Vesko-Public: 0"}, "self"},
      {"public yes", false, {"X-Vesko-Public: yes"}, "shared"},
      {"public other text", false, {"X-Vesko-Public: please"}, "shared"},
      {"legacy public", false, {"X-Marvik-Public: 1"}, "shared"},
      {"empty public blocks the fallback", false, {"X-Vesko-Public:", "X-Marvik-Public: 1"}, "self"},
      {"public beats target", true, {"X-Vesko-Public: true", "X-Vesko-Target-User-ID: 7"}, "shared"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const model::User& who = c.admin ? *admin : *user;
    const std::string url = "https://ex.test/owner/" + std::to_string(n++);
    std::vector<std::string> headers = c.headers;
    headers.push_back("X-Access-Token: " + who.token);
    RawResponse r = s.PostJSON("/api/add", {{"url", url}, {"text", "owned"}}, headers);
    ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
    const std::string key = c.expectOwner == "shared" ? url
                            : c.expectOwner == "self" ? std::to_string(who.common.id) + ":" + url
                                                      : c.expectOwner + ":" + url;
    auto doc = idx_->GetByDocID(key);
    EXPECT_TRUE(doc) << c.name << " expected key " << key;
  }
}

TEST_P(SubmitTest, Versions) {
  SubmitServer& s = Serve();
  const std::string url = "https://ex.test/v/page";
  const std::string firstText = "Grüße aus Köln — the first copy of the page.";
  const std::string secondText = "Grüße aus Zürich — the second copy of the page, longer.";
  ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"title", "V"}, {"text", firstText}}).status, 201);
  // The first copy has nothing earlier: no version.
  EXPECT_EQ(s.Do("GET", "/api/versions?url=" + url).body, "[]\n");
  // Identical and title-only resubmissions store none.
  ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"title", "V"}, {"text", firstText}}).status, 201);
  ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"title", "V2"}, {"text", firstText}}).status, 201);
  EXPECT_EQ(s.Do("GET", "/api/versions?url=" + url).body, "[]\n");

  ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"title", "V"}, {"text", secondText}}).status, 201);
  RawResponse r = s.Do("GET", "/api/versions?url=" + url);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  auto versions = nlohmann::json::parse(r.body);
  ASSERT_EQ(versions.size(), 1u) << r.body;
  const auto& v = versions[0];
  EXPECT_EQ(v["url"], url);
  EXPECT_EQ(v["user_id"], 0);
  EXPECT_TRUE(v["id"].is_number());
  EXPECT_TRUE(v["created_at"].is_string());
  const std::string textDiff = v["text_diff"];
  EXPECT_TRUE(textDiff.starts_with("@@ -")) << textDiff;
  auto stored = idx_->GetByURLAndUser(url, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(applyPatchReverse(textDiff, stored->Text), firstText);
  EXPECT_EQ(v["html_diff"], "");

  // The read side: errors and document_id.
  EXPECT_EQ(s.Do("GET", "/api/versions").body, "url parameter is required\n");
  EXPECT_EQ(s.Do("GET", "/api/versions?url=https://ex.test/none").status, 404);
  EXPECT_EQ(s.Do("GET", "/api/versions?url=" + url + "&document_id=https://ex.test/a").status, 404);
  EXPECT_EQ(s.Do("GET", "/api/versions?url=" + url + "&document_id=" + url).status, 200);
}

// A user's own rules replace the global lists they set; for everything
// they leave out (all of it for an account whose rules are "{}") the
// global skip and versioning rules still apply.
TEST_P(SubmitTest, GlobalRulesApplyUnlessTheUsersOwnSayOtherwise) {
  cfg_.app.user_handling = true;
  struct Case {
    std::string name;
    std::string rules_json;
    int skipped_test;   // status of a page the global skip list names
    int other_test;     // status of a page only the user's skip list names
    bool versioned;     // whether a changed page under the global versioning rule keeps a version
  } const cases[] = {
      {"empty", "{}", 406, 201, true},
      {"nothing stored", "", 406, 201, true},
      {"own skip list", R"({"skip": ["other\\.test"]})", 201, 406, true},
      {"explicitly empty lists", R"({"skip": [], "versioning": []})", 201, 201, false},
      {"null lists", R"({"skip": null, "versioning": null, "aliases": {}})", 406, 201, true},
  };
  SubmitServer& s = Serve();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = model::CreateUser("user" + std::to_string(n++), "battery staple", false);
    ASSERT_TRUE(user) << user.error().text();
    ASSERT_TRUE(model::SaveUserRulesJSON(user->common.id, c.rules_json));
    const std::string token = "X-Access-Token: " + user->token;
    EXPECT_EQ(s.PostJSON("/api/add", {{"url", "https://skipped.test/" + std::to_string(n)}, {"text", "x"}}, {token}).status,
              c.skipped_test);
    EXPECT_EQ(s.PostJSON("/api/add", {{"url", "https://other.test/" + std::to_string(n)}, {"text", "x"}}, {token}).status,
              c.other_test);
    const std::string url = "https://ex.test/v/" + std::to_string(n);
    ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"text", "first copy"}}, {token}).status, 201);
    ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"text", "second copy"}}, {token}).status, 201);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM document_versions WHERE url = ?", {url}), c.versioned ? 1 : 0);
  }
}

TEST_P(SubmitTest, VersionsNeverDiffAnotherOwnersCopy) {
  cfg_.app.user_handling = true;
  auto user = model::CreateUser("user", "battery staple", false);
  ASSERT_TRUE(user);
  // With user handling on, a user's own rules are the rules in force.
  ASSERT_TRUE(model::SaveUserRules(user->common.id, *cfg_.rules));
  SubmitServer& s = Serve();
  const std::string url = "https://ex.test/v/shared";
  const std::string token = "X-Access-Token: " + user->token;
  ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"text", "shared copy"}}, {token, "X-Vesko-Public: yes"}).status,
            201);
  ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"text", "own copy"}}, {token}).status, 201);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM document_versions"), 0);
  ASSERT_EQ(s.PostJSON("/api/add", {{"url", url}, {"text", "own copy, changed"}}, {token}).status, 201);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM document_versions WHERE user_id = ?", {user->common.id}), 1);
  RawResponse r = s.Do("GET", "/api/versions?url=" + url, {token});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body).size(), 1u);
}

TEST_P(SubmitTest, AddPDF) {
  SubmitServer& s = Serve();
  auto bad = s.PostJSON("/api/add_pdf", {{"document", {{"url", "https://ex.test/p.pdf"}}}, {"pdf", "%%%"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("pdf must be base64-encoded: ")) << bad.body;
  EXPECT_EQ(s.PostJSON("/api/add_pdf", {{"pdf", "AAAA"}}).body, "missing document field\n");
  EXPECT_EQ(s.PostJSON("/api/add_pdf", {{"document", {{"url", "https://ex.test/p.pdf"}}}}).body, "missing pdf field\n");
  EXPECT_EQ(s.PostJSON("/api/add_pdf", {{"document", {{"title", "x"}}}, {"pdf", "AAAA"}}).body, "missing url\n");
  EXPECT_EQ(s.PostJSON("/api/add_pdf", {{"document", {{"url", "remote-file://h/a.pdf"}}}, {"pdf", "AAAA"}}).body,
            "remote-file URLs require the remote document type\n");
  auto skipped = s.PostJSON("/api/add_pdf", {{"document", {{"url", "https://skipped.test/p.pdf"}}}, {"pdf", "AAAA"}});
  EXPECT_EQ(skipped.status, 406);
  EXPECT_EQ(skipped.body, "");

  // A real PDF made by Ghostscript.
  vesko::testing::TempDir tmp;
  const auto ps = tmp.path() / "page.ps";
  const auto pdf = tmp.path() / "page.pdf";
  std::ofstream(ps) << "%!PS\n/Helvetica findfont 14 scalefont setfont\n72 720 moveto (espresso portafilter "
                       "tamping guide) show\nshowpage\n";
  if (std::system(("ps2pdf " + ps.string() + " " + pdf.string() + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "ps2pdf (ghostscript) is not installed";
  }
  std::stringstream bytes;
  bytes << std::ifstream(pdf, std::ios::binary).rdbuf();
  auto r = s.PostJSON("/api/add_pdf", {{"document", {{"url", "https://ex.test/guide.pdf"}, {"title", "Guide"}}},
                                       {"pdf", EncodeBase64(bytes.str())}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "");
  auto stored = idx_->GetByURLAndUser("https://ex.test/guide.pdf", 0);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->Text.find("portafilter"), std::string::npos) << stored->Text;
  ASSERT_TRUE(stored->Metadata);
  EXPECT_EQ(stored->Metadata->at("type"), "pdf");
}

VESKO_STORE_TEST_SUITE(SubmitTest);

TEST(SubmitPatchTest, ApplyPatchReverseRebuildsEarlierMultiByteCopies) {
  std::mt19937 rng(6706);
  const std::vector<std::string> pieces = {"espresso ", "grinder ", "ü",  "ß", "€", "日本語",
                                           "😀",         " ",        "\n", "é", "—", "."};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 150; ++round) {
    document::Document earlier, newer;
    earlier.Text = text(static_cast<int>(rng() % 300));
    newer.Text = earlier.Text;
    const int edits = static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      if (newer.Text.empty() || rng() % 2 == 0) {
        std::size_t at = newer.Text.empty() ? 0 : rng() % newer.Text.size();
        while (at > 0 && (static_cast<unsigned char>(newer.Text[at]) & 0xC0) == 0x80) --at;
        newer.Text.insert(at, text(1 + static_cast<int>(rng() % 5)));
      } else {
        std::size_t at = rng() % newer.Text.size();
        while (at > 0 && (static_cast<unsigned char>(newer.Text[at]) & 0xC0) == 0x80) --at;
        std::size_t end = std::min(newer.Text.size(), at + 1 + rng() % 12);
        while (end < newer.Text.size() && (static_cast<unsigned char>(newer.Text[end]) & 0xC0) == 0x80) ++end;
        newer.Text.erase(at, end - at);
      }
    }
    const auto [htmlDiff, textDiff] = computeDocumentDiff(earlier, newer);
    EXPECT_TRUE(htmlDiff.empty());
    EXPECT_EQ(textDiff.empty(), earlier.Text == newer.Text);
    EXPECT_EQ(applyPatchReverse(textDiff, newer.Text), earlier.Text) << "round " << round << "\n" << textDiff;
  }
  // Pages of a few repeated words with edits close together: hunks whose
  // context overlaps a neighbour's change, and passages that repeat.
  const std::vector<std::string> words = {"espresso", "Köln", "日本語", "crema", "—", "bar"};
  for (int round = 0; round < 30; ++round) {
    document::Document earlier, newer;
    std::vector<std::string> paras;
    for (int p = 0; p < 40; ++p) {
      std::string para;
      for (int w = 0; w < 8; ++w) para += words[rng() % words.size()] + " ";
      paras.push_back(para + "\n");
    }
    for (const auto& p : paras) earlier.Text += p;
    for (int e = 0; e < 12; ++e) {
      std::string& para = paras[rng() % paras.size()];
      para.insert(para.size() / 2 / 4 * 4 % para.size(), words[rng() % words.size()]);
      para[0] = 'x';
    }
    paras.erase(paras.begin() + static_cast<long>(rng() % paras.size()));
    for (const auto& p : paras) newer.Text += p;
    const auto diff = computeDocumentDiff(earlier, newer);
    EXPECT_EQ(applyPatchReverse(diff.second, newer.Text), earlier.Text) << "repetitive round " << round;
  }

  document::Document a, b;
  a.HTML = "<p>one</p><p>same</p>";
  b.HTML = "<p>two</p><p>same</p>";
  a.Text = b.Text = "same";
  const auto [htmlDiff, textDiff] = computeDocumentDiff(a, b);
  EXPECT_TRUE(htmlDiff.starts_with("@@ -1,"));
  EXPECT_EQ(textDiff, "");
  EXPECT_EQ(applyPatchReverse(htmlDiff, b.HTML), a.HTML);
  EXPECT_EQ(applyPatchReverse("", "unchanged"), "unchanged");
  EXPECT_EQ(applyPatchReverse("not a patch\n", "unchanged"), "unchanged");
}

TEST(SubmitPatchTest, DocumentHeaderPrefersTheProductHeader) {
  platform::httpd::Request req;
  req.headers.Add("x-marvik-public", "1");
  EXPECT_EQ(documentHeader(req, "Public"), "1");
  req.headers.Add("X-VESKO-PUBLIC", "");
  EXPECT_EQ(documentHeader(req, "Public"), "");
  EXPECT_EQ(documentHeader(req, "Target-User-ID"), "");
}

}  // namespace
}  // namespace vesko::server::webserver
