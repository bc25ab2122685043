// What people type, on a real `vesko listen`: titles with their small words
// and dashes find their own pages before the pages whose addresses merely
// hold the letters, each language index deciding which words it drops; and
// a long English page that ends with a list of Finnish names is stored as
// English.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace searchwords {

struct TypedPage {
  std::string url, title, text;
};

class SearchWordsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
    pid_ = testcli::StartListening(server_, address_);
    ASSERT_GT(pid_, 0) << testcli::ReadAll(server_.dir() / "stderr");
  }
  void TearDown() override {
    const testcli::Outcome o = testcli::StopListening(server_, pid_);
    EXPECT_EQ(o.status, 0) << o.err;
  }

  void Add(const TypedPage& p) {
    const nlohmann::json body = {{"url", p.url}, {"title", p.title}, {"text", p.text}};
    auto r = platform::httpd::testing::Do(address_, "POST", "/api/add",
                                          {"Content-Type: application/json", "Origin: vesko://"}, body.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 201) << r->body;
  }

  // The results of `vesko search`, best first.
  nlohmann::json Search(const std::string& query) {
    const testcli::Outcome o = cli_.Run({"-u", "http://" + address_, "search", "--format", "json", query});
    EXPECT_EQ(o.status, 0) << query << ": " << o.err;
    nlohmann::json arr = nlohmann::json::parse(o.out, nullptr, false);
    EXPECT_TRUE(arr.is_array()) << query << ": " << o.out;
    return arr.is_array() ? arr : nlohmann::json::array();
  }
  std::vector<std::string> URLs(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& hit : Search(query)) out.push_back(hit.value("url", ""));
    return out;
  }

  testcli::Sandbox server_, cli_;
  std::string address_;
  pid_t pid_ = -1;
};

const std::string kPythonDocs = "https://docs.python.org/3/";

TEST_F(SearchWordsRoad, TitlesWithSmallWordsAndDashesFindTheirPages) {
  const std::vector<TypedPage> pages = {
      {kPythonDocs + "tutorial/errors.html", "8. Errors and Exceptions",
       "Until now error messages have not been more than mentioned, but if you have tried out the examples you "
       "have probably seen some. There are at least two distinguishable kinds of errors: syntax errors and "
       "exceptions."},
      {kPythonDocs + "tutorial/appetite.html", "1. Whetting Your Appetite",
       "If you do much work on computers, eventually you find that there is some task you would like to "
       "automate. For example, you may wish to perform a search and replace over a large number of text files."},
      {kPythonDocs + "tutorial/interpreter.html", "2. Using the Python Interpreter",
       "The Python interpreter is usually installed as a program on those machines where it is available; "
       "putting its directory in your search path makes it possible to start it by typing the command."},
      {kPythonDocs + "tutorial/index.html", "The Python Tutorial",
       "Python is an easy to learn, powerful programming language. It has efficient high level data structures "
       "and a simple but effective approach to object oriented programming."},
      // Addresses that hold the letters of the small words: h-and-ler.
      {kPythonDocs + "library/xml.sax.handler.html", "xml.sax.handler: Base classes for SAX handlers",
       "The SAX API defines content handlers, error handlers, and other handlers. The error handler receives "
       "errors and warnings; fatal errors raise exceptions in the parser."},
      {kPythonDocs + "library/faulthandler.html", "faulthandler: Dump the Python traceback",
       "This module contains functions to dump Python tracebacks explicitly, on a fault, after a timeout, or on "
       "a user signal. Errors of the interpreter and exceptions are reported."},
      {kPythonDocs + "library/logging.handlers.html", "logging.handlers: Logging handlers",
       "The following useful handlers are provided in the package. Errors and exceptions raised while a "
       "record is emitted are handled by the handleError method."},
  };
  for (const TypedPage& p : pages) Add(p);

  struct Case {
    std::string query, first;
  };
  const std::vector<Case> cases = {
      {"Errors and Exceptions", "tutorial/errors.html"},
      {"errors and exceptions", "tutorial/errors.html"},
      {"Whetting Your Appetite", "tutorial/appetite.html"},
      {"Using the Python Interpreter", "tutorial/interpreter.html"},
      {"python \u2014 tutorial", "tutorial/index.html"},
      {"python \u00b7 tutorial", "tutorial/index.html"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> urls = URLs(c.query);
    ASSERT_FALSE(urls.empty()) << c.query;
    EXPECT_EQ(urls.front(), kPythonDocs + c.first) << c.query;
  }
  // A lone dash restricts nothing: every page with the word is found.
  EXPECT_EQ(URLs("python \u2014").size(), pages.size());
  // A query of small words only means them: found only in addresses.
  const std::vector<std::string> small = URLs("and the");
  EXPECT_TRUE(small.empty()) << small.front();
}

TEST_F(SearchWordsRoad, EachLanguageIndexDecidesForItself) {
  // "die" is a German stop word and an English word.
  Add({"https://tiere.example/katze", "Katze im Haus",
       "Eine Katze lebt gern im Haus. Sie schl\u00e4ft am Tag auf dem Sofa und spielt am Abend mit einem Ball. "
       "Am Morgen frisst sie und geht dann in den Garten."});
  Add({"https://words.example/katze", "Katze",
       "Katze is the German word for a cat. It is a common word in children's books and appears in many "
       "songs that people learn at school."});
  const nlohmann::json hits = Search("die katze");
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["url"], "https://tiere.example/katze");
  EXPECT_EQ(hits[0]["language"], "de");
}

// Held-out English text of the language detector, at least `bytes` long.
std::string HeldOutEnglish(std::size_t bytes) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/tools/lexota_train/heldout/en.txt");
  std::string out;
  for (std::string line; out.size() < bytes && std::getline(in, line);) out += line + "\n";
  return out;
}

TEST_F(SearchWordsRoad, LongEnglishPageEndingInFinnishNamesIsEnglish) {
  // A README's text, then its contributors: names of Finnish syllables,
  // nearly all different, whose n-grams outweigh the English when the
  // text is scored as one piece.
  std::string text = HeldOutEnglish(11000) + "\nContributors:\n";
  const char* syllables[] = {"ka", "la", "mi", "nen", "tu", "vi", "j\u00e4", "rvi", "kko", "lai", "ppi", "sa",
                             "ri", "ta", "hi", "ei", "uo", "yl", "\u00f6n", "k\u00e4", "ho", "ne", "pe", "so",
                             "ai", "ni", "va", "ar", "lu", "ok", "ki", "m\u00e4", "ie", "su", "us", "et"};
  std::uint64_t x = 88172645463325252ull;
  for (const std::size_t start = text.size(); text.size() - start < 2500;) {
    text += "    ";
    for (int part = 0; part < 2; ++part) {
      std::string name;
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const int n = 2 + static_cast<int>(x % 3);
      for (int k = 0; k < n; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        name += syllables[x % std::size(syllables)];
      }
      if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
      text += name + (part == 0 ? " " : "\n");
    }
  }
  Add({"https://krb5.example/README", "Kerberos README", text});
  const nlohmann::json hits = Search("url:https://krb5.example/README");
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["language"], "en");
}

}  // namespace searchwords
}  // namespace vesko::cmd
