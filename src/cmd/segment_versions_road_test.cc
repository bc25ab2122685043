// The road of an index kept in an older segment version: a data directory
// whose search index was made in that version (with the indexer's own
// mapping) is served by a real `vesko listen`; pages added through /api/add
// are found through the JSON search (the server has no /api/search; /search
// answers JSON with format=json), also after a restart, and every segment
// file the server wrote, merged ones included, is still in that version with
// its chunk word (and, in version 16, its 52-byte footer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/file.h"
#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "korvi/config.h"
#include "korvi/index_impl.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/mapping.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;

class SegmentVersionRoad {
 public:
  SegmentVersionRoad() : address_("127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort())) {}
  ~SegmentVersionRoad() { (void)Stop(); }

  fs::path Index() const { return box_.dir() / "data" / "index.db"; }

  // As testcli::StartListening, with every page going to the main index:
  // language detection would send English pages to an index of their own.
  bool Start() {
    pid_ = box_.Start({"listen", "--address", address_}, {}, {{"VESKO__INDEXER__DETECT_LANGUAGES", "false"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      auto r = platform::httpd::testing::Do(address_, "GET", "/health");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    (void)box_.Wait(pid_);
    pid_ = -1;
    return false;
  }

  testcli::Outcome Stop() { return testcli::StopListening(box_, pid_); }

  int Add(const std::string& slug, const std::string& title, const std::string& text) {
    auto r = platform::httpd::testing::Do(address_, "POST", "/api/add",
                                          {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                          "url=http%3A%2F%2Fold.test%2F" + slug + "&title=" + title + "&text=" + text);
    return r ? r->status : -1;
  }

  // The URLs of the JSON search's hits for `q`, sorted.
  std::vector<std::string> Search(const std::string& q) {
    std::vector<std::string> urls;
    // The whole query as JSON, for a page large enough for every hit.
    const std::string query = nlohmann::json{{"text", q}, {"limit", 100}}.dump();
    std::string encoded;
    for (unsigned char ch : query) {
      if (std::isalnum(ch) != 0) {
        encoded += static_cast<char>(ch);
      } else {
        encoded += fmt::format("%{:02X}", ch);
      }
    }
    auto r = platform::httpd::testing::Do(address_, "GET", "/search?format=json&query=" + encoded,
                                          {"Origin: vesko://"});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return urls;
    EXPECT_EQ(r->status, 200) << r->body;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("documents") || !j["documents"].is_array()) {
      ADD_FAILURE() << r->body;
      return urls;
    }
    for (const auto& d : j["documents"]) urls.push_back(d.value("url", ""));
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  // Name -> (version, chunk mode) of every segment file of the main index.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> Segments() const {
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Index(), ec)) {
      if (!e.is_regular_file() || e.path().extension() != ".dru") continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() < 44) {
        out[e.path().filename().string()] = {0, 0};
        continue;
      }
      auto be32 = [&](std::size_t at) {
        return vesko::LoadBEUnchecked<std::uint32_t>(reinterpret_cast<const std::byte*>(bytes.data() + at));
      };
      const std::uint32_t version = be32(bytes.size() - 8);
      if (version == 16) {
        auto be64 = [&](std::size_t at) {
          return vesko::LoadBEUnchecked<std::uint64_t>(reinterpret_cast<const std::byte*>(bytes.data() + at));
        };
        // A 52-byte footer: fields index offset = sections index offset,
        // doc-value offset 0; anything else reads as no version.
        if (bytes.size() < 52 || be64(bytes.size() - 36) != be64(bytes.size() - 28) || be64(bytes.size() - 20) != 0) {
          out[e.path().filename().string()] = {0, 0};
          continue;
        }
      }
      out[e.path().filename().string()] = {version, be32(bytes.size() - 12)};
    }
    return out;
  }

  std::string Err() const { return testcli::ReadAll(box_.dir() / "stderr"); }

 private:
  testcli::Sandbox box_;
  std::string address_;
  pid_t pid_ = -1;
};

struct SegmentVersionCase {
  std::uint32_t version;
  std::uint32_t chunk_word;
};

class SegmentVersionRoadTest : public ::testing::TestWithParam<SegmentVersionCase> {};

TEST_P(SegmentVersionRoadTest, ListenGrowsTheIndexInItsOwnVersion) {
  const SegmentVersionCase c = GetParam();
  SegmentVersionRoad road;
  {
    ASSERT_TRUE(server::indexer::RegisterEngineComponents().has_value());
    fs::create_directories(road.Index().parent_path());
    const auto& engine = korvi::Config();
    auto options = std::make_shared<nlohmann::json>(
        nlohmann::json{{"forceSegmentType", "dru"}, {"forceSegmentVersion", c.version}});
    auto index = korvi::NewIndexUsing(road.Index().string(), server::indexer::createMapping("default", false),
                                      engine.DefaultIndexType, engine.DefaultMemKVStore, options);
    ASSERT_TRUE(index.has_value()) << index.error().text();
    ASSERT_TRUE((*index)->Close().has_value());
  }
  auto in_version = [&](const auto& segments) {
    for (const auto& [name, footer] : segments) {
      EXPECT_EQ(footer.first, c.version) << name;
      EXPECT_EQ(footer.second, c.chunk_word) << name;
    }
  };

  ASSERT_TRUE(road.Start()) << "the server never answered /health: " << road.Err();
  // Enough pages, one batch each, for the index to persist several
  // segments together and merge them.
  std::vector<std::string> fruit;
  for (int i = 0; i < 30; ++i) {
    const std::string slug = fmt::format("page{:02}", i);
    ASSERT_EQ(road.Add(slug, "Orchard", fmt::format("orchard+fruit+number+w{:02}", i)), 201) << road.Err();
    fruit.push_back("http://old.test/" + slug);
  }
  EXPECT_EQ(road.Add("quince", "Quince", "quince+jelly+recipe"), 201);
  EXPECT_EQ(road.Add("quince", "Quince", "quince+paste+recipe"), 201);  // the same page again
  EXPECT_EQ(road.Search("quince"), std::vector<std::string>{"http://old.test/quince"});
  EXPECT_TRUE(road.Search("jelly").empty());
  EXPECT_EQ(road.Search("w07"), std::vector<std::string>{"http://old.test/page07"});
  EXPECT_EQ(road.Search("orchard"), fruit);
  const testcli::Outcome stopped = road.Stop();
  ASSERT_EQ(stopped.status, 0) << stopped.err;

  auto segments = road.Segments();
  ASSERT_FALSE(segments.empty());
  // Segment ids count up, one per batch and one per merge: a file past the
  // 32 batches' ids was written by a merge, in the index's version.
  EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const auto& s) {
    return std::stoull(s.first.substr(0, 12), nullptr, 16) > 32;
  })) << segments.size() << " segment files, none merged";
  in_version(segments);

  // Everything is there after a restart, and pages added then land in the
  // same version.
  ASSERT_TRUE(road.Start()) << road.Err();
  EXPECT_EQ(road.Search("paste"), std::vector<std::string>{"http://old.test/quince"});
  EXPECT_EQ(road.Search("orchard"), fruit);
  EXPECT_EQ(road.Add("medlar", "Medlar", "bletted+medlar+fruit"), 201);
  EXPECT_EQ(road.Search("bletted"), std::vector<std::string>{"http://old.test/medlar"});
  ASSERT_EQ(road.Stop().status, 0);
  const auto after = road.Segments();
  EXPECT_NE(after, segments);
  in_version(after);
}

INSTANTIATE_TEST_SUITE_P(Versions, SegmentVersionRoadTest,
                         ::testing::Values(SegmentVersionCase{12, 1025}, SegmentVersionCase{15, 1026},
                                           SegmentVersionCase{16, 1026}),
                         [](const auto& info) { return "V" + std::to_string(info.param.version); });

}  // namespace
}  // namespace vesko::cmd
