// The test bed of the document endpoints: a SQLite (or PostgreSQL) store, a
// real indexer in a temporary data directory and the endpoint table with
// this package's handlers, served on 127.0.0.1.
#ifndef VESKO_SERVER_WEBSERVER_DOCUMENTS_DOCUMENTS_ENV_TEST_H_
#define VESKO_SERVER_WEBSERVER_DOCUMENTS_DOCUMENTS_ENV_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/webserver/documents/documents.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver::documents_testing {

using platform::httpd::testing::RawResponse;

// `s` percent-encoded for a query value.
inline std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// One generation of the table served on an ephemeral port of 127.0.0.1.
class DocumentsServer {
 public:
  DocumentsServer(const config::Config& cfg, indexer::Indexer* idx) {
    std::vector<Endpoint> table = NewEndpointTable();
    InstallDocumentEndpoints(table);
    gen_ = registerEndpoints(cfg, idx, {}, table);
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    serving_ =
        std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  ~DocumentsServer() {
    server_->Close();
    serving_.wait();
  }
  DocumentsServer(const DocumentsServer&) = delete;
  DocumentsServer& operator=(const DocumentsServer&) = delete;

  // One request as a native client (exempt from the CSRF check); `token`,
  // when given, is presented as the access token.
  RawResponse Do(std::string_view method, std::string_view target, std::string_view body = {},
                 std::string_view token = {}, std::vector<std::string> headers = {}) {
    headers.push_back("Origin: vesko://");
    if (!token.empty()) headers.push_back("X-Access-Token: " + std::string(token));
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = platform::httpd::testing::Do(address_, method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RawResponse{};
  }
  nlohmann::json JSON(std::string_view method, std::string_view target, std::string_view body = {},
                      std::string_view token = {}, int want = 200) {
    RawResponse r = Do(method, target, body, token);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << target;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

 private:
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

// The process log as JSON lines at debug level while it lives.
class DocumentsLogCapture {
 public:
  DocumentsLogCapture() : path_(dir_ / "log.jsonl") {
    auto change = logging::DefaultManager().Prepare({"debug", "json", path_.string()});
    EXPECT_TRUE(change.has_value());
    if (change) {
      EXPECT_TRUE(change->Apply().has_value());
    }
  }
  ~DocumentsLogCapture() {
    (void)logging::DefaultManager().Close();
    logging::SetGlobalLevel(logging::Level::kInfo);
  }
  std::vector<nlohmann::json> Lines() const {
    std::ifstream in(path_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  bool Has(std::string_view message) const {
    for (const auto& l : Lines()) {
      if (l.value("message", "") == message) return true;
    }
    return false;
  }

 private:
  vesko::testing::TempDir dir_;
  std::filesystem::path path_;
};

// A store, an indexer in a fresh data directory and the configuration they
// were opened with.
class DocumentsTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dataDir_ / "data").string();
    cfg_.indexer.detect_languages = false;
    cfg_.server.base_url = "http://127.0.0.1:4433";
    ASSERT_TRUE(cfg_.UpdateBaseURL(cfg_.server.base_url));
    std::filesystem::create_directories(cfg_.app.directory);
    AdjustConfig(cfg_);
    if (HasFatalFailure()) return;
    auto idx = indexer::Indexer::New(cfg_);
    ASSERT_TRUE(idx) << idx.error().text();
    idx_ = std::move(*idx);
  }
  void TearDown() override {
    if (idx_) idx_->Close();
    idx_.reset();
    StoreTest::TearDown();
  }

  // Runs before the indexer opens (users may be created here).
  virtual void AdjustConfig(config::Config&) {}

  // Indexes a web page as given (no HTML unless set).
  void AddPage(document::Document doc) {
    if (doc.LanguageOverride.empty()) doc.LanguageOverride = "en";
    auto st = idx_->Add(doc);
    ASSERT_TRUE(st) << st.error().text();
  }
  static document::Document Page(std::string url, std::string title, std::string text) {
    document::Document d;
    d.URL = std::move(url);
    d.Title = std::move(title);
    d.Text = std::move(text);
    return d;
  }
  model::User CreateUser(std::string_view name, bool admin) {
    auto u = model::CreateUser(name, "password-1234", admin);
    EXPECT_TRUE(u) << u.error().text();
    return u ? *u : model::User{};
  }

  model::testing::FastTempDir dataDir_;
  config::Config cfg_;
  std::unique_ptr<indexer::Indexer> idx_;
};

}  // namespace vesko::server::webserver::documents_testing

// Runs a suite of DocumentsTest on SQLite only.
#define VESKO_DOCUMENTS_SQLITE_SUITE(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(SQLite, suite, ::testing::Values(::vesko::server::model::DatabaseKind::kSQLite), \
                           [](const auto& info) { return ::vesko::server::model::testing::KindName(info.param); })

#endif  // VESKO_SERVER_WEBSERVER_DOCUMENTS_DOCUMENTS_ENV_TEST_H_
