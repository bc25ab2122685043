// The main road of `search`: a page submitted to a real `vesko listen` on
// 127.0.0.1 is found by `vesko search` in each output form.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

// A listening server in a sandbox of its own, stopped with SIGTERM.
class SearchRoadServer {
 public:
  SearchRoadServer() : port_(vesko::testing::FreeLoopbackPort()) {
    address_ = "127.0.0.1:" + std::to_string(port_);
    pid_ = server_box_.Start({"listen", "--address", address_});
    for (int i = 0; i < 300 && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto r = platform::httpd::testing::Do(address_, "GET", "/health");
      up_ = r && r->status == 200;
    }
  }
  ~SearchRoadServer() { Stop(); }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      stopped_ = server_box_.Wait(pid_);
      EXPECT_EQ(stopped_.status, 0) << stopped_.err;
      pid_ = -1;
    }
  }
  // What the stopped server wrote.
  const testcli::Outcome& stopped() const { return stopped_; }
  // The sandbox whose data directory the server uses.
  testcli::Sandbox& box() { return server_box_; }

  bool up() const { return up_; }
  const std::string& address() const { return address_; }
  std::string URL() const { return "http://" + address_; }

 private:
  testcli::Sandbox server_box_;
  int port_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
  testcli::Outcome stopped_;
};

// With the server gone, search and list-urls name the server's address and
// that it cannot be reached, not the encoded request; no usage text
// follows, since nothing was wrong with the command line.
TEST(SearchMainRoad, AStoppedServerIsNamedByItsAddress) {
  SearchRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  testcli::Sandbox cli;
  const testcli::Outcome up = cli.Run({"-u", server.URL(), "search", "berry"});
  EXPECT_EQ(up.status, 0) << up.err;
  server.Stop();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u", server.URL(), "search", "berry", "pie"},
        std::vector<std::string>{"-u", server.URL(), "list-urls"}}) {
    const testcli::Outcome down = cli.Run(args);
    EXPECT_EQ(down.status, 1) << args[2];
    EXPECT_TRUE(testcli::Has(down.err, "cannot reach the server at " + server.URL() + ": ")) << down.err;
    EXPECT_FALSE(testcli::Has(down.err, "query=")) << down.err;
    EXPECT_FALSE(testcli::Has(down.err, "Usage:")) << down.err;
  }
}

// Each request leaves one "WEB" line on the console, its fields by name
// after the message; an address with a space in it is written quoted.
TEST(SearchMainRoad, RequestsAreLoggedOneLineEach) {
  SearchRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  auto found = platform::httpd::testing::Do(server.address(), "GET", "/search?q=berry%20pie&format=json");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, 200);
  auto missing = platform::httpd::testing::Do(server.address(), "GET", "/no/such/page?q=a\\b");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 302);  // to the login page
  server.Stop();
  const std::string& log = server.stopped().out + server.stopped().err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find(" > WEB ") != std::string::npos && line.find("URL=/health") == std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  const struct {
    const std::string& line;
    const char* tail;
  } want[] = {{lines[0], " Method=GET Status=200 URL=/search?q=berry%20pie&format=json"},
              {lines[1], R"( Method=GET Status=302 URL="/no/such/page?q=a\\b")"}};
  for (const auto& w : want) {
    EXPECT_TRUE(testcli::Has(w.line, "| INFO   | webserver/request_log.cc:")) << w.line;
    EXPECT_TRUE(testcli::Has(w.line, " > WEB LoadTimeMS=")) << w.line;
    EXPECT_TRUE(w.line.ends_with(w.tail)) << w.line;
  }
}

TEST(SearchMainRoad, SubmittedPageIsFound) {
  SearchRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  // The form a shell user would send with curl -d, as a native client.
  auto added = platform::httpd::testing::Do(server.address(), "POST", "/api/add",
                                            {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                            "url=http%3A%2F%2Fx.test%2Fkiwi&title=Kiwi&text=kiwi+fruit");
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_EQ(added->status, 201) << added->body;

  testcli::Sandbox box;
  const testcli::Outcome js = box.Run({"-u", server.URL(), "search", "--format", "json", "kiwi"});
  ASSERT_EQ(js.status, 0) << js.err;
  const nlohmann::json arr = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_TRUE(arr.is_array()) << js.out;
  ASSERT_EQ(arr.size(), 1u) << js.out;
  EXPECT_EQ(arr[0].size(), 14u) << js.out;
  EXPECT_EQ(arr[0]["url"], "http://x.test/kiwi");
  EXPECT_EQ(arr[0]["title"], "Kiwi");
  EXPECT_EQ(arr[0]["html"], "");  // not asked for
  EXPECT_TRUE(testcli::Has(arr[0]["text"].get<std::string>(), "kiwi fruit")) << js.out;

  const testcli::Outcome text = box.Run({"-u", server.URL(), "search", "kiwi"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Kiwi\nhttp://x.test/kiwi\n\n");

  const testcli::Outcome html_json = box.Run({"-u", server.URL(), "search", "-f", "jsonl", "-F", "html", "kiwi"});
  ASSERT_EQ(html_json.status, 0) << html_json.err;
  const nlohmann::json line = nlohmann::json::parse(html_json.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << html_json.out;
  ASSERT_EQ(line.size(), 1u) << html_json.out;
  const testcli::Outcome html = box.Run({"-u", server.URL(), "search", "--fields", "html", "kiwi"});
  ASSERT_EQ(html.status, 0) << html.err;
  EXPECT_EQ(html.out, line["html"].get<std::string>() + "\n");
}

TEST(SearchMainRoad, DocumentCommandsOnARealServer) {
  SearchRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  for (const char* name : {"kiwi", "lime"}) {
    const std::string form = std::string("url=http%3A%2F%2Fx.test%2F") + name + "&title=" + name + "&text=" + name;
    auto added =
        platform::httpd::testing::Do(server.address(), "POST", "/api/add",
                                     {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"}, form);
    ASSERT_TRUE(added) << added.error().text();
    ASSERT_EQ(added->status, 201) << added->body;
  }

  testcli::Sandbox box;
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", server.URL()});
    return box.Run(std::move(args));
  };
  const testcli::Outcome urls = run({"list-urls"});
  ASSERT_EQ(urls.status, 0) << urls.err;
  EXPECT_EQ(urls.out, "http://x.test/kiwi\nhttp://x.test/lime\n");

  const testcli::Outcome update = run({"update", "--title", "Green", "--yes", "url:\"http://x.test/lime\""});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "1 document(s) matched; 1 updated\n");
  const testcli::Outcome renamed = run({"search", "-F", "title", "lime"});
  EXPECT_EQ(renamed.out, "Green\n") << renamed.err;

  const testcli::Outcome dry = run({"delete", "--dry", "domain:x.test"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "2 document(s) would be deleted\n");
  const testcli::Outcome deleted = run({"delete", "--yes", "url:\"http://x.test/kiwi\""});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(run({"search", "-f", "json", "kiwi"}).out, "[]\n");

  const testcli::Outcome reindex = run({"reindex"});
  ASSERT_EQ(reindex.status, 0) << reindex.err;
  // A real reindex takes what it takes; the fake servers pin the seconds.
  EXPECT_TRUE(reindex.err.starts_with("Reindexing...\nReindex completed in ")) << reindex.err;
  EXPECT_TRUE(reindex.err.ends_with("s.\n")) << reindex.err;

  // Straight from the index once the server has stopped.
  server.Stop();
  const testcli::Outcome offline = server.box().Run({"list-urls", "--offline"});
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, "http://x.test/lime\n");
}

// A word's first letter typed as a prefix expands to its most frequent
// terms only (256 of them: here the 255 first of the terms in one
// document each, and "eagle"), so it stays cheap on a large dictionary; from
// the second letter on the prefix expands to every term again.
TEST(SearchMainRoad, FirstLetterPrefixIsBounded) {
  SearchRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  // 300 documents, each with a term of its own beginning with "ec"; "eagle"
  // is in the first five. The addresses hold no "e".
  constexpr int kDocs = 300;
  for (int from = 0; from < kDocs; from += 100) {
    nlohmann::json ops = nlohmann::json::array();
    for (int i = from; i < from + 100; ++i) {
      std::string word;
      for (int n = i, k = 0; k < 3; ++k, n /= 26) word.push_back(static_cast<char>('a' + n % 26));
      std::string text = "ecoz" + word;
      if (i < 5) text += " eagle";
      ops.push_back({{"op", "add"}, {"url", "http://x.io/" + std::to_string(i)}, {"title", "t"}, {"text", text}});
  }
  auto added = platform::httpd::testing::Do(server.address(), "POST", "/api/batch",
                                            {"Content-Type: application/json", "Origin: vesko://"},
                                            nlohmann::json{{"ops", ops}}.dump());
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_EQ(added->status, 200) << added->body;
  }

  auto total = [&](std::string_view q) -> std::pair<long, std::string> {
    auto r = platform::httpd::testing::Do(server.address(), "GET",
                                          "/search?format=json&q=" + std::string(q),
                                          {"Accept: application/json"});
    if (!r || r->status != 200) return {-1, r ? r->body : r.error().text()};
    const auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("total")) return {-1, r->body};
    bool eagle = false;
    for (const auto& d : j.value("documents", nlohmann::json::array())) {
      const std::string url = d.value("url", "");
      if (url.size() == 13 && url.starts_with("http://x.io/") && url.back() <= '4') eagle = true;
    }
    return {j["total"].get<long>(), eagle ? "eagle" : ""};
  };
  const auto two = total("ec*");
  EXPECT_EQ(two.first, kDocs) << two.second;
  const auto one = total("e*");
  EXPECT_GE(one.first, 255) << one.second;
  EXPECT_LT(one.first, kDocs) << one.second;
  // The most frequent term is among those kept, and scores first.
  EXPECT_EQ(one.second, "eagle");
}

// An answer leaves the page's full text and HTML out unless asked for;
// asked for, they are there whole, and a snippet of the text is cut from
// it even when the full text is not shown.
TEST(SearchMainRoad, TextAndHTMLAreInTheAnswerWhenAskedFor) {
  SearchRoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  const std::string text = "the quokka smiles at every visitor of the island all day long";
  const std::string html = "<html><body><p>" + text + "</p></body></html>";
  nlohmann::json ops = nlohmann::json::array();
  ops.push_back({{"op", "add"}, {"url", "http://x.test/quokka"}, {"title", "Quokka"}, {"text", text}, {"html", html}});
  auto added = platform::httpd::testing::Do(server.address(), "POST", "/api/batch",
                                            {"Content-Type: application/json", "Origin: vesko://"},
                                            nlohmann::json{{"ops", ops}}.dump());
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_EQ(added->status, 200) << added->body;

  struct Case {
    const char* query;  // the "query" parameter, URL-encoded
    std::string text;   // the answer's text; empty: left out
    bool html;          // the answer holds the page's HTML
    const char* snippet;  // when not null, the text is a snippet holding this
  };
  const Case cases[] = {
      {"", "", false, nullptr},
      {"%7B%22include_text%22%3Atrue%7D", text, false, nullptr},
      {"%7B%22include_html%22%3Atrue%7D", "", true, nullptr},
      {"%7B%22include_text%22%3Atrue%2C%22include_html%22%3Atrue%7D", text, true, nullptr},
      {"%7B%22highlight%22%3A%22HTML%22%7D", "", false, "<mark>quokka</mark>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string target = "/search?format=json&q=quokka";
    if (*c.query != '\0') target += std::string("&query=") + c.query;
    auto r = platform::httpd::testing::Do(server.address(), "GET", target, {"Accept: application/json"});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    const auto j = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    ASSERT_EQ(j["documents"].size(), 1u) << r->body;
    const nlohmann::json& doc = j["documents"][0];
    EXPECT_EQ(doc["title"], "Quokka");
    EXPECT_EQ(doc["url"], "http://x.test/quokka");
    EXPECT_EQ(doc["domain"], "x.test");
    if (c.snippet != nullptr) {
      EXPECT_TRUE(testcli::Has(doc["text"].get<std::string>(), c.snippet)) << r->body;
    } else {
      EXPECT_EQ(doc["text"], c.text) << r->body;
    }
    EXPECT_EQ(!doc["html"].get<std::string>().empty(), c.html) << r->body;
  }
}

}  // namespace
}  // namespace vesko::cmd
