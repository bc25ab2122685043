// A real `vesko listen` on 127.0.0.1 that is killed without warning right
// after it answered a run of batches: every document it acknowledged is
// found by the next start, whichever language index it went to.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

// Posts batches of documents to a server process over HTTP and checks from outside what it stored.
// Each test has a sandbox of its own, and StartServer hands the request code a process that
// already answers. The durability test starts a process twice on one sandbox, so the second opens
// the data directory the first left behind. The order test keeps one process and compares what its
// batch, get and search routes say about the same documents.
const std::vector<std::string> kNative = {"Origin: vesko://", "Content-Type: application/json"};

// Starts `vesko listen` in `box` and waits for its health probe.
pid_t StartServer(testcli::Sandbox& box, const std::string& address) {
  // Language detection is switched on through the environment of this process; the order test
  // expects the German text back with language "de".
  const pid_t pid = box.Start({"listen", "--address", address}, {}, {{"VESKO__INDEXER__DETECT_LANGUAGES", "true"}});
  // A refused connection is just another try: 600 rounds with 100 ms pauses give the server about
  // a minute.
  for (int i = 0; i < 600; ++i) {
    auto r = platform::httpd::testing::Do(address, "GET", "/health");
    if (r && r->status == 200) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // ADD_FAILURE marks the test as failed without leaving it, since a fatal assertion cannot be
  // used in a function that returns a value.
  ADD_FAILURE() << "server did not start: " << testcli::ReadAll(box.dir() / "stderr");
  return pid;
}

TEST(BatchDurabilityRoad, AcknowledgedBatchesOutliveAKill) {
  testcli::Sandbox box;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  // Texts in three languages, so that each batch writes several language
  // indexes side by side.
  const std::vector<std::string> texts = {
      "the quick brown fox jumps over the lazy dog while the farmer watches from his old wooden porch",
      "der schnelle braune Fuchs springt über den faulen Hund während der Bauer von seiner alten Veranda zusieht",
      "le renard brun rapide saute par-dessus le chien paresseux pendant que le fermier regarde depuis son porche",
  };
  // Six batches of nine make documents 0 to 53. Nine is a multiple of the three texts, so each
  // batch holds three documents of each language.
  const int kBatches = 6;
  const int kPerBatch = 9;
  pid_t pid = StartServer(box, address);
  for (int b = 0; b < kBatches; ++b) {
    nlohmann::json ops = nlohmann::json::array();
    for (int i = 0; i < kPerBatch; ++i) {
      // The number runs on across batches, so no document replaces another. With b = 2 and i = 4,
      // n is 22, and 22 % 3 = 1 picks the German text.
      const int n = b * kPerBatch + i;
      ops.push_back({{"op", "add"},
                     {"url", "http://durable.test/doc/" + std::to_string(n)},
                     {"title", "marker" + std::to_string(n)},
                     {"text", texts[static_cast<std::size_t>(n) % texts.size()] + " zylofant" + std::to_string(n)}});
    }
    // Do returns with the answer before the next batch goes out, so no batch is still under way
    // when the kill comes.
    auto r = platform::httpd::testing::Do(address, "POST", "/api/batch", kNative,
                                          nlohmann::json{{"ops", ops}}.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    const auto results = nlohmann::json::parse(r->body)["results"];
    // Checked before the loop, which would pass without testing anything if the list were empty.
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kPerBatch)) << r->body;
    for (const auto& one : results) EXPECT_EQ(one["status"], 201) << r->body;
  }
  // No chance to save anything at exit: what was answered must be on disk.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Wait also reaps the process, so the first server is gone before the second takes its address
  // and data directory. SIGKILL is 9, hence status 137.
  EXPECT_EQ(box.Wait(pid).status, 128 + SIGKILL);

  pid = StartServer(box, address);
  for (int n = 0; n < kBatches * kPerBatch; ++n) {
    auto r = platform::httpd::testing::Do(address, "GET", "/search?format=json&q=marker" + std::to_string(n));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    // The closing quote is part of the searched text; without it, document 1 would also count as
    // found when only document 10 came back.
    EXPECT_NE(r->body.find("\"http://durable.test/doc/" + std::to_string(n) + "\""), std::string::npos)
        << "document " << n << " lost: " << r->body.substr(0, 2000);
  }
  ::kill(pid, SIGTERM);
  const testcli::Outcome o = box.Wait(pid);
  // Prints at most the last 4000 bytes; the size test keeps the unsigned subtraction from wrapping
  // on shorter output.
  EXPECT_EQ(o.status, 0) << o.err.substr(o.err.size() > 4000 ? o.err.size() - 4000 : 0);
}

// The operations of one batch take effect in their order, whatever index
// each document goes to: a delete removes the adds before it and not the
// ones after, and every stored text is the one submitted.
TEST(BatchOrderRoad, OperationsOfOneBatchTakeEffectInTheirOrder) {
  testcli::Sandbox box;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  const std::string en = "the quick brown fox jumps over the lazy dog while the farmer watches from his porch";
  const std::string de = "der schnelle braune Fuchs springt über den faulen Hund während der Bauer zusieht";
  const auto add = [](const std::string& url, const std::string& text) {
    return nlohmann::json{{"op", "add"}, {"url", url}, {"title", "t"}, {"text", text}};
  };
  const auto del = [](const std::string& url) { return nlohmann::json{{"op", "delete"}, {"url", url}}; };
  const pid_t pid = StartServer(box, address);
  // Document a is added in English, deleted and added again in German, while c is added and then
  // deleted. Running all deletes last would lose a, and running them first would keep c, so one
  // batch tells both wrong orders apart.
  const nlohmann::json ops = {add("http://order.test/a", en + " firstkvarn"), add("http://order.test/b", de + " bkvarn"),
                              del("http://order.test/a"),                     add("http://order.test/c", en + " ckvarn"),
                              add("http://order.test/a", de + " secondkvarn"), del("http://order.test/c")};
  auto r = platform::httpd::testing::Do(address, "POST", "/api/batch", kNative, nlohmann::json{{"ops", ops}}.dump());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  // The whole array is compared, so an additional field in a result fails the test as well as a
  // wrong status.
  EXPECT_EQ(nlohmann::json::parse(r->body)["results"],
            nlohmann::json::parse(R"([{"status":201},{"status":201},{"status":200},{"status":201},{"status":201},)"
                                  R"({"status":200}])"));
  // nlohmann makes an object of a brace list whose elements are all pairs starting with a string,
  // and an array otherwise: three objects in an array here.
  const nlohmann::json gets = {{{"op", "get"}, {"url", "http://order.test/a"}},
                               {{"op", "get"}, {"url", "http://order.test/b"}},
                               {{"op", "get"}, {"url", "http://order.test/c"}}};
  r = platform::httpd::testing::Do(address, "POST", "/api/batch", kNative, nlohmann::json{{"ops", gets}}.dump());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  const auto results = nlohmann::json::parse(r->body)["results"];
  // Must be fatal: indexing a const array past its end is undefined.
  ASSERT_EQ(results.size(), 3u) << r->body;
  EXPECT_EQ(results[0]["document"]["text"], de + " secondkvarn") << r->body;
  EXPECT_EQ(results[0]["document"]["language"], "de") << r->body;
  EXPECT_EQ(results[1]["document"]["text"], de + " bkvarn") << r->body;
  EXPECT_EQ(results[2]["status"], 404) << r->body;
  // Each word occurs in one submitted text only, so the searches show whether the index, and not
  // just the stored document, forgot the deleted versions.
  for (const auto& [word, found] : std::vector<std::pair<std::string, bool>>{
           {"firstkvarn", false}, {"secondkvarn", true}, {"bkvarn", true}, {"ckvarn", false}}) {
    auto s = platform::httpd::testing::Do(address, "GET", "/search?format=json&q=" + word);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->body.find("http://order.test/") != std::string::npos, found) << word << ": " << s->body;
  }
  ::kill(pid, SIGTERM);
  const testcli::Outcome o = box.Wait(pid);
  EXPECT_EQ(o.status, 0) << o.err.substr(o.err.size() > 4000 ? o.err.size() - 4000 : 0);
}

}  // namespace
}  // namespace vesko::cmd
