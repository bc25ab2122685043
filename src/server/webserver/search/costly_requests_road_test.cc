// Requests that would cost the server far more than their bytes, against a
// real `vesko listen`: each is answered with 400 and the limit it crossed
// (or, where a search has nothing to report, an empty answer), never with a
// 500; what a person types still searches.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpd/testing/raw_client.h"
#include "server/webserver/listen_process_test.h"

namespace vesko::server::webserver {
namespace {

namespace http = platform::httpd::testing;

// Every request here must be answered.
class CostlyServer : public ListenProcess {
 public:
  http::RawResponse Get(const std::string& target) {
    std::string why;
    http::RawResponse r = ListenProcess::Get(target, &why);
    EXPECT_NE(r.status, 0) << why;
    return r;
  }

  http::RawResponse Post(const std::string& target, const std::string& type, const std::string& body) {
    std::string why;
    http::RawResponse r = ListenProcess::Post(target, type, body, &why);
    EXPECT_NE(r.status, 0) << why;
    return r;
  }
};

std::string Join(const std::string& part, std::size_t n, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += part;
  }
  return out;
}

std::string Words(std::size_t n, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += "w" + std::to_string(i);
  }
  return out;
}

std::vector<std::string> DocumentURLs(const http::RawResponse& r) {
  std::vector<std::string> urls;
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("documents") && j["documents"].is_array()) {
    for (const auto& d : j["documents"]) urls.push_back(d.value("url", ""));
  }
  return urls;
}

TEST(CostlyRequests, RefusedWithTheLimitTheyCross) {
  CostlyServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  const std::string run(600, 'b');
  for (const std::string& form : {std::string("url=http%3A%2F%2Fbbb.test%2Fa&title=Kettle&text=kettle+tea+bbb"),
                                 std::string("url=http%3A%2F%2Fcups.test%2Fb&title=Cups&text=cups+tea"),
                                 "url=http%3A%2F%2Frun.test%2Fc&title=Run&text=a+" + run + "+z"}) {
    ASSERT_EQ(server.Post("/api/add", "application/x-www-form-urlencoded", form).status, 201);
  }

  struct Case {
    std::string q;        // URL-encoded query text
    std::string message;  // what the 400 says
  };
  const std::vector<Case> cases = {
      {std::string(10000, 'b'), "search word has more than 2048 characters"},
      {"*" + std::string(300, 'b'), "wildcard term has more than 256 characters"},
      {Words(3000, "%20OR%20"), "query has more than 128 OR operators"},
      {Words(3000, "%20"), "query has more than 256 terms"},
      {"x%20" + Join("-y", 5000, "%20"), "query has more than 64 negations"},
      {"%22" + Words(600, "%20") + "%22", "quoted phrase has more than 512 words"},
      {"%22" + Join("tea", 512, "%20") + "%22", "a word stands more than 16 times in a quoted phrase"},
      {"tea%20" + Join("sort:date", 40, "%20"), "query has more than 16 sort directives"},
      // Words within their own limit, but too long together.
      {std::string(2048, 'x') + "%20" + std::string(2048, 'y') + "%20z",
       "query has more than 4096 characters of unquoted words"},
  };
  for (const Case& c : cases) {
    const http::RawResponse r = server.Get("/search?format=json&q=" + c.q);
    EXPECT_EQ(r.status, 400) << c.message << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body.substr(0, 200);
  }

  // The facets go through the same budget.
  const http::RawResponse facets =
      server.Get("/api/facets?q=" + std::string(2048, 'x') + "%20" + std::string(2048, 'y') + "%20z");
  EXPECT_EQ(facets.status, 400) << facets.body.substr(0, 200);
  EXPECT_NE(facets.body.find("query has more than 4096 characters of unquoted words"), std::string::npos);

  // What a person types or pastes still searches, and a long run of one
  // character finds the page that holds it.
  EXPECT_EQ(DocumentURLs(server.Get("/search?format=json&q=kettle")), std::vector<std::string>{"http://bbb.test/a"});
  EXPECT_EQ(DocumentURLs(server.Get("/search?format=json&q=" + run)), std::vector<std::string>{"http://run.test/c"});
  const http::RawResponse paragraph = server.Get("/search?format=json&q=" + Words(200, "%20"));
  EXPECT_EQ(paragraph.status, 200) << paragraph.body.substr(0, 200);
  const http::RawResponse quoted = server.Get("/search?format=json&q=%22" + Words(200, "%20") + "%22");
  EXPECT_EQ(quoted.status, 200) << quoted.body.substr(0, 200);

  // The suggestions of a refused query are empty, not an error.
  const http::RawResponse suggest = server.Get("/suggest?q=" + std::string(10000, 'b'));
  EXPECT_EQ(suggest.status, 200);
  EXPECT_EQ(nlohmann::json::parse(suggest.body, nullptr, false),
            nlohmann::json::parse("[\"" + std::string(10000, 'b') + "\",[],[],[]]"));

  // A history filter longer than any address or title term can hold.
  for (const std::string target : {"/api/history?filter=", "/api/history/timeline?filter="}) {
    const http::RawResponse r = server.Get(target + std::string(10000, 'b'));
    EXPECT_EQ(r.status, 400) << target << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("filter has more than 2048 characters"), std::string::npos) << r.body.substr(0, 200);
  }
  const http::RawResponse short_filter = server.Get("/api/history?filter=kett");
  EXPECT_EQ(short_filter.status, 200);
  EXPECT_EQ(DocumentURLs(short_filter), std::vector<std::string>{"http://bbb.test/a"});

  // A dry-run delete goes through the same compiler.
  nlohmann::json del = {{"query", Words(10000, " OR ")}, {"dry_run", true}};
  const http::RawResponse dry = server.Post("/api/delete", "application/json", del.dump());
  EXPECT_EQ(dry.status, 400) << dry.body.substr(0, 200);
  EXPECT_NE(dry.body.find("query has more than 128 OR operators"), std::string::npos) << dry.body.substr(0, 200);
}

TEST(CostlyRequests, RuleGroupsOverTheLimitAreRefused) {
  CostlyServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  for (const char* form : {"url=http%3A%2F%2Falpha.test%2Fp&title=A&text=tea", "url=http%3A%2F%2Fbeta.test%2Fp&title=B&text=tea"}) {
    ASSERT_EQ(server.Post("/api/add", "application/x-www-form-urlencoded", form).status, 201);
  }
  std::string many = "priority=";
  for (int i = 0; i < 50000; ++i) many += "r" + std::to_string(i) + "%0A";
  const http::RawResponse refused = server.Post("/api/rules", "application/x-www-form-urlencoded", many);
  EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 200);
  EXPECT_EQ(refused.body, "priority: more than 20000 patterns; a rule group holds at most 20000\n");

  // Nothing changed; a list within the limit is taken and ranks the search.
  std::string some = "priority=";
  for (int i = 0; i < 1500; ++i) some += "site" + std::to_string(i) + "%0A";
  some += "beta%5C.test";
  EXPECT_EQ(server.Post("/api/rules", "application/x-www-form-urlencoded", some).status, 200);
  EXPECT_EQ(DocumentURLs(server.Get("/search?format=json&q=tea")),
            (std::vector<std::string>{"http://beta.test/p", "http://alpha.test/p"}));
}

}  // namespace
}  // namespace vesko::server::webserver
