// The memory bounds of the caches through a real `vesko`: a value out
// of range stops the program at start with its message; accepted values are
// shown by `config show` and the settings route, the web settings editor
// saves a new one, and a server that keeps no cache at all still answers
// prefix searches.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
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

// Runs the program with cache limits from a file or the environment and looks at how it refuses,
// shows, changes and uses them. Refused values need only runs that end by themselves. Accepted
// ones need a living server, which CacheRoadServer starts, queries and stops. Its address is
// chosen at construction, because the configuration file has to name it before the process starts,
// and the access token in that file has to match the one sent with each call.
std::string Address() { return "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort()); }

TEST(CacheSettingsRoad, OutOfRangeValuesAreRefusedAtStart) {
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // The cases reach past both ends of a range, with -1 below 0 and 65537 above 65536, and use both
  // the file and the environment as the source.
  const std::vector<Case> cases = {
      {"negative search cache", "indexer:\n  search_cache_mb: -1\n", {},
       "indexer.search_cache_mb: Use a search cache size between 0 and 8796093022207 MiB."},
      {"too many patterns from the environment", "", {{"VESKO__INDEXER__REGEXP_CACHE_SIZE", "65537"}},
       "indexer.regexp_cache_size: Use between 0 and 65536 compiled patterns."},
      {"analysis cache too large", "indexer:\n  analysis_cache_kb: 65537\n", {},
       "indexer.analysis_cache_kb: Use an analysis cache size between 0 and 65536 KiB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so that the configuration file of one case is not read in the
    // next.
    testcli::Sandbox box;
    if (!c.yaml.empty()) box.Write("work/config.yml", c.yaml);
    // Run returns once the program has ended, so this call relies on `listen` refusing the value.
    const testcli::Outcome listen = box.Run({"listen", "--address", Address()}, {}, c.env);
    EXPECT_EQ(listen.status, 1) << listen.err;
    EXPECT_TRUE(listen.err.starts_with("Error! ")) << listen.err;
    EXPECT_NE(listen.err.find(c.message), std::string::npos) << listen.err;
    // The same message has to come from the command that only checks the configuration, given the
    // same file and environment.
    const testcli::Outcome validate = box.Run({"config", "validate"}, {}, c.env);
    EXPECT_EQ(validate.status, 1) << validate.err;
    EXPECT_NE(validate.err.find(c.message), std::string::npos) << validate.err;
  }
}

// Keeps a reference to the sandbox, so the sandbox must be declared first: locals are destroyed in
// reverse order, and the destructor still needs it to stop the process.
class CacheRoadServer {
 public:
  explicit CacheRoadServer(testcli::Sandbox& box) : box_(box), address_(Address()) {}
  ~CacheRoadServer() { (void)Stop(); }
  bool Start() {
    pid_ = testcli::StartListening(box_, address_);
    return pid_ > 0;
  }
  testcli::Outcome Stop() { return testcli::StopListening(box_, pid_); }
  const std::string& address() const { return address_; }

  Result<raw::RawResponse> Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    // The token has to equal app.access_token in the configuration the test writes.
    std::vector<std::string> headers = {"X-Access-Token: road-token", "Origin: vesko://"};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return raw::Do(address_, method, target, headers, body);
  }
  // The value the settings route shows for `path`.
  json Setting(const std::string& path, std::string* revision = nullptr) {
    auto r = Call("GET", "/api/settings");
    // Failures come back as text, which never equals the expected number and shows up in the
    // assertion's output.
    if (!r || r->status != 200) return "unreadable settings";
    const json s = json::parse(r->body, nullptr, false);
    // Filled in before the scan, so the caller gets the revision even when `path` is not listed.
    if (revision != nullptr) *revision = s.value("revision", "");
    for (const json& v : s["values"]) {
      if (v.value("path", "") == path) return v.value("value", json());
    }
    return "no " + path;
  }
  // The URLs a search answers with, in order.
  std::vector<std::string> Search(const std::string& q) {
    // `q` goes into the target unescaped, so callers pass only characters a query may hold, such
    // as "kiw*".
    auto r = Call("GET", "/search?format=json&q=" + q);
    // A failed search gives a one-element list with the reason, which cannot match a list of
    // expected URLs.
    if (!r || r->status != 200) return {"failed: " + (r ? r->body : r.error().text())};
    std::vector<std::string> urls;
    const json j = json::parse(r->body, nullptr, false);
    for (const json& d : j["documents"]) urls.push_back(d.value("url", ""));
    // Sorted by URL, so the comparison does not depend on how the search ranks its hits.
    std::sort(urls.begin(), urls.end());
    return urls;
  }

 private:
  testcli::Sandbox& box_;
  std::string address_;
  pid_t pid_ = -1;
};

TEST(CacheSettingsRoad, AcceptedValuesAreShownSavedAndServed) {
  testcli::Sandbox box;
  CacheRoadServer server(box);
  box.Write("work/config.yml", "app:\n  access_token: road-token\nserver:\n  base_url: http://" + server.address() +
                                   "\nindexer:\n  search_cache_mb: 0\n  analysis_cache_kb: 0\n");
  const testcli::Outcome show = box.Run({"config", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("\n  search_cache_mb: 0\n"), std::string::npos) << show.out;
  // The file written above does not set this value, so 128 is the program's own default.
  EXPECT_NE(show.out.find("\n  regexp_cache_size: 128\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\n  analysis_cache_kb: 0\n"), std::string::npos) << show.out;

  // Wait(-1) waits for no process and just reads the captured output, here to explain a failed
  // start.
  ASSERT_TRUE(server.Start()) << box.Wait(-1).err;
  EXPECT_EQ(server.Setting("indexer.search_cache_mb"), 0);
  EXPECT_EQ(server.Setting("indexer.regexp_cache_size"), 128);
  EXPECT_EQ(server.Setting("indexer.analysis_cache_kb"), 0);
  // The third page is the counterexample: "kiw*" has to leave melon out.
  for (const char* page : {"kiwi", "kiwano", "melon"}) {
    const std::string body = json{{"url", std::string("http://fruit.test/") + page},
                                  {"title", page},
                                  {"text", std::string(page) + " fruit"}}
                                 .dump();
    auto added = server.Call("POST", "/api/add", body);
    ASSERT_TRUE(added) << added.error().text();
    ASSERT_EQ(added->status, 201) << added->body;
  }
  // In the sorted order of Search, kiwano precedes kiwi because "a" comes before "i".
  const std::vector<std::string> kiw = {"http://fruit.test/kiwano", "http://fruit.test/kiwi"};
  // Nothing is kept between searches, and the same answer comes each time.
  EXPECT_EQ(server.Search("kiw*"), kiw);
  EXPECT_EQ(server.Search("kiw*"), kiw);

  // The settings editor saves a new bound and the server, opened anew with
  // it, answers the same.
  std::string revision;
  // Reads the value and the revision in one call; the edit below is sent with that revision.
  ASSERT_EQ(server.Setting("indexer.regexp_cache_size", &revision), 128);
  // json::array keeps the list an array although it holds a single edit.
  const json edits = json::array({{{"path", "indexer.regexp_cache_size"}, {"action", "set"}, {"value", 0}}});
  auto saved = server.Call("POST", "/api/settings/apply", json{{"revision", revision}, {"edits", edits}}.dump());
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(server.Setting("indexer.regexp_cache_size"), 0);
  EXPECT_EQ(server.Search("kiw*"), kiw);
  EXPECT_EQ(server.Search("kiw*"), kiw);
  const auto refused = server.Call(
      "POST", "/api/settings/validate",
      json{{"revision", revision}, {"edits", json::array({{{"path", "indexer.search_cache_mb"}, {"action", "set"},
                                                           {"value", -5}}})}}
          .dump());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200) << refused->body;
  // Stopped here and not left to the destructor, which ignores the exit status.
  EXPECT_EQ(server.Stop().status, 0);
}

}  // namespace
}  // namespace vesko::cmd
