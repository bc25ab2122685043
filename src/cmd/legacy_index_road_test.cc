// The road of a legacy row index: a data directory whose search index was
// made as a row index in its file store (with the indexer's own mapping) is
// served by a real `vesko listen`: pages are added through /api/add and found
// through the JSON search, also after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "korvi/index_impl.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/mapping.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;

class LegacyRoad {
 public:
  LegacyRoad() : address_("127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort())) {}
  ~LegacyRoad() { (void)Stop(); }

  fs::path Index() const { return box_.dir() / "data" / "index.db"; }

  bool Start() {
    pid_ = testcli::StartListening(box_, address_);
    return pid_ > 0;
  }

  testcli::Outcome Stop() { return testcli::StopListening(box_, pid_); }

  int Add(const std::string& slug, const std::string& title, const std::string& text) {
    auto r = platform::httpd::testing::Do(address_, "POST", "/api/add",
                                          {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                          "url=http%3A%2F%2Flegacy.test%2F" + slug + "&title=" + title + "&text=" + text);
    return r ? r->status : -1;
  }

  // The URLs of the JSON search's hits for `q`.
  std::vector<std::string> Search(const std::string& q) {
    std::vector<std::string> urls;
    auto r = platform::httpd::testing::Do(address_, "GET", "/search?format=json&q=" + q, {"Origin: vesko://"});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return urls;
    EXPECT_EQ(r->status, 200) << r->body;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("documents") || !j["documents"].is_array()) {
      ADD_FAILURE() << r->body;
      return urls;
    }
    for (const auto& d : j["documents"]) urls.push_back(d.value("url", ""));
    return urls;
  }

  std::string Err() const { return testcli::ReadAll(box_.dir() / "stderr"); }

 private:
  testcli::Sandbox box_;
  std::string address_;
  pid_t pid_ = -1;
};

TEST(LegacyIndexRoad, ListenServesAddAndSearchOverARowIndex) {
  LegacyRoad road;
  {
    ASSERT_TRUE(server::indexer::RegisterEngineComponents().has_value());
    fs::create_directories(road.Index().parent_path());
    auto index = korvi::NewIndexUsing(road.Index().string(), server::indexer::createMapping("default", false),
                                      "umbra_nix", "skorndb", nullptr);
    ASSERT_TRUE(index.has_value()) << index.error().text();
    ASSERT_TRUE((*index)->Close().has_value());
  }
  auto meta = vesko::ReadFile(road.Index() / "index_meta.json");
  ASSERT_TRUE(meta.has_value());
  ASSERT_NE(meta->find("umbra_nix"), std::string::npos) << *meta;

  ASSERT_TRUE(road.Start()) << "the server never answered /health: " << road.Err();
  EXPECT_EQ(road.Add("quince", "Quince", "quince+jelly+recipe"), 201);
  EXPECT_EQ(road.Add("medlar", "Medlar", "bletted+medlar+fruit"), 201);
  EXPECT_EQ(road.Add("quince", "Quince", "quince+paste+recipe"), 201);  // the same page again
  EXPECT_EQ(road.Search("quince"), std::vector<std::string>{"http://legacy.test/quince"});
  EXPECT_EQ(road.Search("bletted"), std::vector<std::string>{"http://legacy.test/medlar"});
  EXPECT_TRUE(road.Search("jelly").empty());
  const testcli::Outcome stopped = road.Stop();
  ASSERT_EQ(stopped.status, 0) << stopped.err;

  // Still a row index, and everything is there after a restart.
  meta = vesko::ReadFile(road.Index() / "index_meta.json");
  ASSERT_TRUE(meta.has_value());
  EXPECT_NE(meta->find("umbra_nix"), std::string::npos) << *meta;
  ASSERT_TRUE(road.Start()) << road.Err();
  EXPECT_EQ(road.Search("paste"), std::vector<std::string>{"http://legacy.test/quince"});
  EXPECT_EQ(road.Search("medlar"), std::vector<std::string>{"http://legacy.test/medlar"});
  ASSERT_EQ(road.Stop().status, 0);
}

}  // namespace
}  // namespace vesko::cmd
