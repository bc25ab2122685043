// Pages beyond what the index analyses of one value, through a real
// `vesko listen`: a page whose text holds a word of a megabyte is taken
// and found by its other words, while the giant word itself makes no term.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "korvi/analysis/limits.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/webserver/listen_process_test.h"

namespace vesko::server::webserver {
namespace {

namespace http = platform::httpd::testing;

class LargeAddServer : public ListenProcess {
 public:
  // The URLs a search for `q` finds.
  std::vector<std::string> Found(const std::string& q) {
    std::vector<std::string> urls;
    auto r = http::Do(address(), "GET", "/search?format=json&q=" + q, {"Origin: vesko://"});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return urls;
    EXPECT_EQ(r->status, 200) << r->body;
    const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_object() && j.contains("documents")) {
      for (const auto& d : j["documents"]) urls.push_back(d.value("url", ""));
    }
    return urls;
  }

  // POST /api/add of a form; the status, or 0 when the exchange failed.
  int Add(const std::string& form) {
    auto conn = http::RawConn::Dial(address());
    if (!conn) return 0;
    if (!conn->Send(http::FormatRequest(
            "POST", "/api/add", {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"}, form))) {
      return 0;
    }
    auto r = conn->Read(false, std::chrono::minutes(5));
    return r ? r->status : 0;
  }
};

TEST(SubmitLargePage, AGiantWordMakesNoTermButThePageIsFound) {
  LargeAddServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  std::string giant;
  for (std::size_t i = 0; i < 512 * 1024; ++i) giant += "zq";
  // One word just within the limit, so that the limit is seen to be the
  // giant's length and not the field's size.
  const std::string longest = "yx" + std::string(korvi::analysis::kMaxIndexedTermBytes - 2, 'w');
  ASSERT_EQ(server.Add("url=http%3A%2F%2Flarge.test%2Fblob&title=Blob&text=kiwi+" + giant + "+lime+" + longest), 201);
  EXPECT_EQ(server.Found("lime"), std::vector<std::string>{"http://large.test/blob"});
  EXPECT_EQ(server.Found("kiwi"), std::vector<std::string>{"http://large.test/blob"});
  EXPECT_EQ(server.Found("text:yxww*"), std::vector<std::string>{"http://large.test/blob"});
  EXPECT_EQ(server.Found("text:zqzq*"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesko::server::webserver
