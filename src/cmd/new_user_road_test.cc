// Roads a new user takes with the built program against a real `vesko
// listen` on 127.0.0.1: pages in three languages, each analysed in its own
// language; client mistakes answered as such; search results of the MCP
// endpoint with snippets; log lines that a user can read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"
#include "platform/process/process.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
namespace httpd_client = platform::httpd::testing;

// A listening server in a sandbox of its own, stopped with SIGTERM.
class RoadServer {
 public:
  explicit RoadServer(std::map<std::string, std::string> env = {}) : port_(vesko::testing::FreeLoopbackPort()) {
    address_ = "127.0.0.1:" + std::to_string(port_);
    pid_ = box_.Start({"listen", "--address", address_}, {}, std::move(env));
    // Polls with a deadline that only bounds a failure.
    for (int i = 0; i < 600 && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto r = httpd_client::Do(address_, "GET", "/health");
      up_ = r && r->status == 200;
    }
  }
  ~RoadServer() { Stop(); }

  testcli::Outcome Stop() {
    testcli::Outcome o;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      o = box_.Wait(pid_);
      EXPECT_EQ(o.status, 0) << o.err;
      pid_ = -1;
    }
    return o;
  }

  bool up() const { return up_; }
  const std::string& address() const { return address_; }
  std::string URL() const { return "http://" + address_; }
  // What the server has written to standard error so far.
  std::string Log() const { return testcli::ReadAll(box_.dir() / "stderr"); }

  Result<httpd_client::RawResponse> Post(std::string_view target, std::string_view content_type, std::string_view body) const {
    return httpd_client::Do(address_, "POST", target, {"Content-Type: " + std::string(content_type), "Origin: vesko://"},
                    body);
  }
  Result<httpd_client::RawResponse> AddJSON(const json& doc) const {
    return Post("/api/add", "application/json", doc.dump());
  }

 private:
  testcli::Sandbox box_;
  int port_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// `vesko search --format json` against the server: the hits' records.
json SearchJSON(const RoadServer& server, testcli::Sandbox& box, const std::string& query) {
  const testcli::Outcome o = box.Run({"-u", server.URL(), "search", "--format", "json", query});
  EXPECT_EQ(o.status, 0) << query << ": " << o.err;
  json arr = json::parse(o.out, nullptr, false);
  EXPECT_TRUE(arr.is_array()) << query << ": " << o.out;
  return arr.is_array() ? arr : json::array();
}

// URL to language of the hits.
std::map<std::string, std::string> Languages(const json& hits) {
  std::map<std::string, std::string> out;
  for (const json& h : hits) out[h["url"].get<std::string>()] = h["language"].get<std::string>();
  return out;
}

constexpr std::string_view kEnglishURL = "http://en.test/fox";
constexpr std::string_view kGermanURL = "http://de.test/fuchs";
constexpr std::string_view kFrenchURL = "http://fr.test/renard";

TEST(NewUserRoad, PagesAreAnalysedInTheirLanguage) {
  RoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health\n" << server.Log();

  // The English page as a browser extension sends it: the whole page, its
  // language named by the html element.
  auto en = server.AddJSON(
      {{"url", kEnglishURL},
       {"html",
        "<!DOCTYPE html><html lang=\"en\"><head><title>The fox and the dog</title></head><body><article>"
        "<h1>The fox and the dog</h1><p>The quick brown fox jumps over the lazy dog. These documents describe "
        "how the animals of the forest live, where they sleep and what they eat during the long winter months, "
        "when the snow covers the fields and the nights are cold.</p></article></body></html>"}});
  ASSERT_TRUE(en) << en.error().text();
  ASSERT_EQ(en->status, 201) << en->body;
  // The German and French pages as documents of title and text.
  for (const auto& [url, title, text] : {
           std::tuple{kGermanURL, "Der Fuchs",
                      "Der schnelle braune Fuchs springt über den faulen Hund. Diese Seiten beschreiben, wie die "
                      "Tiere des Waldes leben, wo sie schlafen und was sie in den langen Wintermonaten fressen."},
           std::tuple{kFrenchURL, "Le renard",
                      "Le renard brun et rapide saute par-dessus le chien paresseux. Ces pages racontent comment "
                      "vivent les animaux de la forêt, où ils dorment et ce qu'ils mangent pendant les longs mois "
                      "d'hiver."},
       }) {
    auto added = server.AddJSON({{"url", url}, {"title", title}, {"text", text}});
    ASSERT_TRUE(added) << added.error().text();
    ASSERT_EQ(added->status, 201) << added->body;
  }

  testcli::Sandbox box;
  // Each page in its language, found by a word of it.
  EXPECT_EQ(Languages(SearchJSON(server, box, "fox")), (std::map<std::string, std::string>{{std::string(kEnglishURL), "en"}}));
  EXPECT_EQ(Languages(SearchJSON(server, box, "Fuchs")), (std::map<std::string, std::string>{{std::string(kGermanURL), "de"}}));
  EXPECT_EQ(Languages(SearchJSON(server, box, "renard")), (std::map<std::string, std::string>{{std::string(kFrenchURL), "fr"}}));
  // The English analyser stems: other forms of a word find the page.
  for (const char* word : {"jumping", "document", "sleeping"}) {
    EXPECT_EQ(Languages(SearchJSON(server, box, word)),
              (std::map<std::string, std::string>{{std::string(kEnglishURL), "en"}}))
        << word;
  }

  // The language facet lists the three languages.
  auto facets = httpd_client::Do(server.address(), "GET", "/api/facets?q=*", {"Origin: vesko://"});
  ASSERT_TRUE(facets) << facets.error().text();
  ASSERT_EQ(facets->status, 200) << facets->body;
  const json f = json::parse(facets->body, nullptr, false);
  std::map<std::string, int> languages;
  for (const json& t : f["terms"]["languages"]["terms"]) languages[t["term"].get<std::string>()] = t["count"].get<int>();
  EXPECT_EQ(languages, (std::map<std::string, int>{{"de", 1}, {"en", 1}, {"fr", 1}})) << facets->body;

  // A pinned language, then detection again.
  const std::string selector = "url:\"" + std::string(kEnglishURL) + "\"";
  for (const auto& [language, want] : {std::pair{"de", "de"}, std::pair{"auto", "en"}}) {
    const testcli::Outcome update =
        box.Run({"-u", server.URL(), "update", "--language", language, "--yes", selector});
    ASSERT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(update.out, "1 document(s) matched; 1 updated\n") << language;
    EXPECT_EQ(Languages(SearchJSON(server, box, "fox")),
              (std::map<std::string, std::string>{{std::string(kEnglishURL), want}}))
        << language;
  }
}

// Once writes pause, the analysing threads give back what they remember of
// words; pages written after the pause are analysed and stemmed as before.
TEST(NewUserRoad, PagesAddedAfterAPauseAreStemmedAsBefore) {
  RoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health\n" << server.Log();
  testcli::Sandbox box;
  const std::string first = "http://en.test/before";
  const std::string second = "http://en.test/after";
  auto added = server.AddJSON({{"url", first},
                               {"title", "Walking the hills"},
                               {"text", "The walkers were climbing the hills and watching the foxes running."}});
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_EQ(added->status, 201) << added->body;
  EXPECT_EQ(Languages(SearchJSON(server, box, "climbed")), (std::map<std::string, std::string>{{first, "en"}}));
  // Longer than the analysing threads wait before they let their memos go.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  added = server.AddJSON({{"url", second},
                          {"title", "Sailing the lakes"},
                          {"text", "The sailors were rowing the boats and watching the walkers climbing the hills."}});
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_EQ(added->status, 201) << added->body;
  EXPECT_EQ(Languages(SearchJSON(server, box, "rowed")), (std::map<std::string, std::string>{{second, "en"}}));
  EXPECT_EQ(Languages(SearchJSON(server, box, "climbed")),
            (std::map<std::string, std::string>{{first, "en"}, {second, "en"}}));
}

// A batch of pages in three languages is processed on all cores: each page
// still gets its own language, and the answers keep the batch's order with
// each operation's own outcome.
TEST(NewUserRoad, ABatchOfPagesKeepsEachPagesLanguageAndOrder) {
  RoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health\n" << server.Log();
  const std::map<std::string, std::string> texts = {
      {"en", "The quick brown fox jumps over the lazy dog while the farmer watches from his old wooden porch."},
      {"de", "Der schnelle braune Fuchs springt über den faulen Hund, während der Bauer von seiner Veranda zusieht."},
      {"fr", "Le renard brun et rapide saute par-dessus le chien paresseux pendant que le fermier le regarde."},
  };
  json ops = json::array();
  std::vector<json> want;
  std::map<std::string, std::string> languages;
  for (int i = 0; i < 10; ++i) {
    for (const auto& [language, text] : texts) {
      const std::string url = "http://batch" + language + ".test/" + std::to_string(i);
      ops.push_back({{"op", "add"}, {"url", url}, {"title", "page " + std::to_string(i)}, {"text", text}});
      want.push_back({{"status", 201}});
      languages[url] = language;
    }
    if (i == 3) {
      ops.push_back({{"op", "add"}, {"url", "ftp://files.test/a"}, {"text", texts.at("en")}});
      want.push_back({{"status", 400}, {"error", "invalid URL: unsupported scheme \"ftp\""}});
    }
    if (i == 6) {
      ops.push_back({{"op", "get"}, {"url", "http://batchen.test/0"}});
      want.push_back({{"status", 404}, {"error", "document not found"}});
      // An add and a delete of one page in one batch: the later wins.
      ops.push_back({{"op", "add"}, {"url", "http://gone.test/"}, {"text", texts.at("de")}});
      want.push_back({{"status", 201}});
      ops.push_back({{"op", "delete"}, {"url", "http://gone.test/"}});
      want.push_back({{"status", 200}});
    }
  }
  auto batch = server.Post("/api/batch", "application/json", json{{"ops", ops}}.dump());
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(batch->status, 200) << batch->body;
  const json results = json::parse(batch->body, nullptr, false)["results"];
  ASSERT_EQ(results.size(), want.size()) << batch->body;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(results[i], want[i]) << i << ": " << ops[i].dump();

  testcli::Sandbox box;
  const testcli::Outcome o =
      box.Run({"-u", server.URL(), "search", "--format", "json", "--limit", "100", "*"});
  ASSERT_EQ(o.status, 0) << o.err;
  const json hits = json::parse(o.out, nullptr, false);
  ASSERT_TRUE(hits.is_array()) << o.out;
  EXPECT_EQ(Languages(hits), languages);
  // A page of hits from several language indexes is loaded side by side:
  // each hit still carries its own stored title.
  for (const json& h : hits) {
    const std::string url = h["url"].get<std::string>();
    EXPECT_EQ(h.value("title", ""), "page " + url.substr(url.rfind('/') + 1)) << h.dump();
  }
}

// The program carries the models of the 30 languages it detects: a change
// of how it is linked cannot drop them unnoticed.
TEST(NewUserRoad, DoctorFindsTheLanguageModels) {
  RoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health\n" << server.Log();
  testcli::Sandbox box;
  const testcli::Outcome doctor = box.Run({"-u", server.URL(), "doctor", "--format", "json"});
  const json records = json::parse(doctor.out, nullptr, false);
  ASSERT_TRUE(records.is_array()) << doctor.out << doctor.err;
  bool found = false;
  for (const json& r : records) {
    if (r["name"] != "local.languages") continue;
    found = true;
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["message"], "Language models are available for 30 languages") << r.dump();
  }
  EXPECT_TRUE(found) << doctor.out;
}

TEST(NewUserRoad, ClientMistakesAreAnsweredAsSuch) {
  RoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health\n" << server.Log();
  struct Case {
    std::string url, reason;
  };
  const Case cases[] = {
      {"notaurl", "invalid URL: missing scheme/host"},
      {"ftp://files.test/a", "invalid URL: unsupported scheme \"ftp\""},
      {"javascript:alert(1)", "invalid URL: missing scheme/host"},
      {"http://", "invalid URL: missing scheme/host"},
  };
  json ops = json::array();
  for (const Case& c : cases) {
    auto r = server.AddJSON({{"url", c.url}, {"title", "t"}, {"text", "some text"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 400) << c.url;
    EXPECT_EQ(r->body, c.reason + "\n") << c.url;
    ops.push_back({{"op", "add"}, {"url", c.url}, {"text", "some text"}});
  }
  ops.push_back({{"op", "add"}, {"url", "http://fine.test/"}, {"text", "some text"}});
  auto batch = server.Post("/api/batch", "application/json", json{{"ops", ops}}.dump());
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(batch->status, 200) << batch->body;
  const json results = json::parse(batch->body, nullptr, false)["results"];
  ASSERT_EQ(results.size(), std::size(cases) + 1) << batch->body;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], (json{{"status", 400}, {"error", cases[i].reason}})) << cases[i].url;
  }
  EXPECT_EQ(results[std::size(cases)], (json{{"status", 201}}));

  // Nothing of it was a failure of the server's.
  const std::string log = server.Stop().err;
  for (const char* failure : {"failed to create index", "batch add error"}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << failure << "\n" << log;
  }
}

// Every line names its source as directory and file, not with the build
// machine's path; a step of the extraction chain that fails when a later
// step extracts the page all the same is no warning.
TEST(NewUserRoad, LogLinesAreForTheUser) {
  RoadServer server({{"VESKO__APP__LOG_LEVEL", "debug"}, {"VESKO__APP__LOG_FORMAT", "json"}});
  ASSERT_TRUE(server.up()) << "the server never answered /health\n" << server.Log();
  // Too short for an article: the readable-article step fails, the basic
  // step takes the page.
  auto r = server.AddJSON({{"url", "http://short.test/"},
                           {"html", "<html><body><p>Too short to be an article, really.</p></body></html>"}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 201) << r->body;
  const std::string log = server.Stop().err;

  const std::regex caller(R"([A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+\.(cc|h):[0-9]+)");
  std::istringstream in(log);
  int lines = 0, failures = 0;
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;  // not a log line (a sanitizer's report, say)
    ++lines;
    EXPECT_TRUE(std::regex_match(j.value("caller", ""), caller)) << line;
    if (j.value("message", "") == "Failed to extract content") {
      ++failures;
      EXPECT_EQ(j.value("level", ""), "debug") << line;
      EXPECT_EQ(j.value("error", ""), "no article found") << line;
    }
  }
  EXPECT_GT(lines, 3) << log;
  EXPECT_EQ(failures, 1) << log;
  EXPECT_EQ(log.find(VESKO_SOURCE_DIR), std::string::npos) << log;
}

// The MCP endpoint of the running program, driven by the protocol's
// reference client (installed by the server_mcp_client_install test).
TEST(NewUserRoad, MCPSearchResultsCarrySnippets) {
  const char* client_dir = std::getenv("VESKO_MCP_CLIENT_DIR");
  if (client_dir == nullptr) GTEST_SKIP() << "needs the installed MCP client (the cmd_mcp_road test)";
  RoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health\n" << server.Log();
  std::string long_text = "Espresso is brewed by forcing hot water through finely ground coffee.";
  for (int i = 0; i < 40; ++i) long_text += " Filler sentence number " + std::to_string(i) + " about nothing much.";
  auto added = server.AddJSON({{"url", "http://cafe.test/espresso"}, {"title", "Espresso"}, {"text", long_text}});
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_EQ(added->status, 201) << added->body;

  platform::process::Command cmd;
  cmd.program = "node";
  cmd.args = {std::string(client_dir) + "/search_snippets.mjs", server.URL() + "/mcp", "espresso",
              "http://cafe.test/espresso", "forcing hot water"};
  CancelSource deadline = CancelSource::WithTimeout(CancelToken(), std::chrono::minutes(2));
  std::string out;
  Status st = platform::process::Run(deadline.token(), cmd, "", [&](std::string_view chunk) -> Status {
    out += chunk;
    return Ok();
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().text()) << "\n" << out;
  EXPECT_TRUE(out.starts_with("OK ")) << out;
}

}  // namespace
}  // namespace vesko::cmd
