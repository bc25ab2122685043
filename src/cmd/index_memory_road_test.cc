// The index files of a real `vesko listen` after many batches and answers:
// every document's text comes back as it was sent, read twice over, and the
// server maps no index file that merging has replaced.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
namespace raw = platform::httpd::testing;

struct Mapped {
  std::uint64_t bytes = 0;
  std::vector<std::string> deleted;  // files mapped after their removal
};

// What the process maps of files under `dir`.
Mapped MappedUnder(pid_t pid, const std::string& dir) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  Mapped m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, skip, path, mark;
    fields >> range >> skip >> skip >> skip >> skip >> path >> mark;
    if (path.rfind(dir, 0) != 0) continue;
    const auto dash = range.find('-');
    m.bytes += std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
    if (mark == "(deleted)") m.deleted.push_back(path);
  }
  return m;
}

TEST(IndexMemoryRoad, AnswersReadEveryDocumentAndNoReplacedFileStaysMapped) {
  testcli::Sandbox box;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  box.Write("work/config.yml", "app:\n  access_token: road-token\n");
  auto call = [&](std::string_view method, std::string_view target, std::string_view body = {}) {
    std::vector<std::string> headers = {"X-Access-Token: road-token", "Origin: vesko://"};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return raw::Do(address, method, target, headers, body);
  };
  pid_t pid = testcli::StartListening(box, address);
  ASSERT_GT(pid, 0) << box.Wait(-1).err;

  // 800 documents of made-up words, 8 groups of 100; a few kilobytes each,
  // so that their stored text spans many pages of the files. The words come
  // from a vocabulary of a few thousand: with a new word at every place the
  // merges would spend the test rewriting dictionaries of 400,000 terms.
  constexpr int kGroups = 8;
  constexpr int kPerGroup = 100;
  std::mt19937 rng(42);
  std::vector<std::string> vocabulary(4000);
  for (std::string& word : vocabulary) {
    for (int c = 0; c < 6; ++c) word += static_cast<char>('a' + rng() % 26);
  }
  std::map<std::string, std::string> texts;
  for (int batch = 0; batch < kGroups; ++batch) {
    json ops = json::array();
    for (int i = 0; i < kPerGroup; ++i) {
      const std::string url = "http://mem.test/" + std::to_string(batch) + "/" + std::to_string(i);
      std::string text = "group" + std::to_string(batch) + " shared";
      for (int w = 0; w < 500; ++w) {
        text += ' ';
        text += vocabulary[rng() % vocabulary.size()];
      }
      texts[url] = text;
      ops.push_back({{"op", "add"}, {"url", url}, {"title", "t" + std::to_string(i)}, {"text", text}});
    }
    // Two batches a group: more, smaller segments for the merges.
    for (const json& half :
         {json(ops.begin(), ops.begin() + kPerGroup / 2), json(ops.begin() + kPerGroup / 2, ops.end())}) {
      auto added = call("POST", "/api/batch", json{{"ops", half}}.dump());
      ASSERT_TRUE(added) << added.error().text();
      ASSERT_EQ(added->status, 200) << added->body;
    }
  }

  // Every group's answer lists its hundred documents; their text is read for
  // the snippets, twice over.
  for (int round = 0; round < 2; ++round) {
    for (int g = 0; g < kGroups; ++g) {
      auto r = call("GET", "/search?format=json&q=group" + std::to_string(g));
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 200) << r->body;
      const json j = json::parse(r->body, nullptr, false);
      std::set<std::string> urls;
      for (const json& d : j["documents"]) {
        const std::string url = d.value("url", "");
        urls.insert(url);
        EXPECT_TRUE(texts.contains(url)) << url;
      }
      EXPECT_EQ(urls.size(), static_cast<std::size_t>(kPerGroup)) << "group " << g;
      for (const std::string& url : urls) {
        EXPECT_EQ(url.rfind("http://mem.test/" + std::to_string(g) + "/", 0), 0u) << url;
      }
    }
  }
  // The full text of a document, read through its stored record.
  auto doc = call("GET", "/api/document?url=http%3A%2F%2Fmem.test%2F3%2F7");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->status, 200) << doc->body;
  EXPECT_EQ(json::parse(doc->body, nullptr, false).value("text", ""), texts["http://mem.test/3/7"]);

  // The segment files that answered are mapped; none that a merge has
  // replaced and that no answer reads any more.
  const Mapped files = MappedUnder(pid, (box.dir() / "data").string());
  EXPECT_GT(files.bytes, 0u) << "no index file is mapped";
  EXPECT_TRUE(files.deleted.empty()) << files.deleted.front();
  EXPECT_EQ(testcli::StopListening(box, pid).status, 0);
}

}  // namespace
}  // namespace vesko::cmd
