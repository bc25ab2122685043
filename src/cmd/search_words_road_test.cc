// What people type, on a real `vesko listen`: titles with their small words
// and dashes find their own pages before the pages whose addresses merely
// hold the letters, each language index deciding which words it drops;
// words with hyphens and runs of CJK characters find the pages that hold
// them whole before the pages that hold their pieces; and
// a long English page that ends with a list of Finnish names is stored as
// English.
#include <gtest/gtest.h>

#include <algorithm>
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

// A word the analysis splits at a hyphen, a dot or a slash is one word to
// the person who typed it: the page that holds it whole comes before pages
// that hold one of its pieces many times, or all of them apart.
TEST_F(SearchWordsRoad, SplitWordsFindThePagesThatHoldThemWhole) {
  const std::string deb = "https://www.debian.org/doc/manuals/debian-reference/";
  const std::vector<TypedPage> pages = {
      // The answers.
      {kPythonDocs + "library/urllib.parse.html", "urllib.parse: Parse URLs into components",
       "The urlencode function converts a mapping to a percent-encoded text for a POST request body of the "
       "content type application/x-www-form-urlencoded."},
      {kPythonDocs + "howto/unicode.html", "Unicode HOWTO",
       "Python source code may hold non-ASCII characters in string literals; reading files with non-ASCII "
       "characters needs the right encoding."},
      {kPythonDocs + "library/textwrap.html", "textwrap: Text wrapping and filling",
       "dedent removes the common leading whitespace of every line of a multi-line string, such as a "
       "triple-quoted docstring."},
      {kPythonDocs + "library/os.html", "os: Miscellaneous operating system interfaces",
       "os.chmod changes the mode of a path: clear the write bits to make a read-only file."},
      {kPythonDocs + "library/string.html", "string: Common string operations",
       "The format specification mini-language is used within replacement fields to define how values are "
       "presented."},
      {kPythonDocs + "reference/lexical_analysis.html", "Lexical analysis",
       "A formatted string literal or f-string is a string literal prefixed with 'f' that contains "
       "replacement fields."},
      {kPythonDocs + "library/codecs.html", "codecs: Codec registry and base classes",
       "Decoding bytes that are not valid UTF-8 raises UnicodeDecodeError: a utf-8 decode error, which the "
       "errors handler may ignore."},
      {deb + "ch02.en.html", "Chapter 2. Debian package management",
       "apt-get upgrade installs the newest versions of all packages; apt-get dist-upgrade also handles "
       "changed dependencies."},
      {kPythonDocs + "library/functions.html", "Built-in Functions",
       "The Python interpreter has a number of functions and types built into it that are always available."},
      {kPythonDocs + "library/socket.html", "socket: Low-level networking interface",
       "setblocking(False) puts a socket into non-blocking mode; a non-blocking socket raises BlockingIOError "
       "when no data is ready."},
      {"https://git-scm.example/docs/git-subtree.html", "git-subtree(1)",
       "git-subtree: merge subtrees together and split a repository into subtrees."},
      {deb + "index.en.html", "Debian Reference", "The debian-reference package holds this manual."},
      // Pages that hold one piece many times, or the pieces apart.
      {"https://forms.example/", "Form and WWW",
       "form form form form form www www www www: a form on the www, x marks the field."},
      {"https://ascii.example/", "ASCII characters",
       "ASCII characters: the ASCII table lists 128 characters; ASCII art draws with characters."},
      {"https://lines.example/", "Line by line",
       "A line of text per line: multi is a prefix; line by line the string grows, line after line."},
      {"https://only.example/", "Only one file",
       "Only the file you name is opened: one file only, and only once; file after file."},
      {"https://pg.example/sql-alterlanguage.html", "ALTER LANGUAGE",
       "ALTER LANGUAGE changes the definition of a procedural language: the format of its specification."},
      {"https://pg.example/sql-droplanguage.html", "DROP LANGUAGE",
       "DROP LANGUAGE removes a procedural language; see the format specification of the language."},
      {"https://pg.example/query-string.html", "Query string",
       "The query string of a string of parameters: each string is a key and a string value."},
      {"https://node.example/string_decoder.html", "String decoder",
       "The string decoder decodes a buffer into a string; f is short for the file descriptor."},
      {"https://kernel.example/doc/README.S390", "8. README.S390",
       "8. Decode error messages of the channel subsystem: chapter 8 explains each decode error."},
      {"https://functions.example/get.html", "Function get",
       "The function get returns a value; get an apt name for it, then upgrade: get, get, get."},
      {"https://functions.example/get-set.html", "Function get and set",
       "get reads and set writes; an apt upgrade to get: get the value."},
  };
  for (const TypedPage& p : pages) Add(p);

  struct Case {
    std::string query, first;
  };
  const std::vector<Case> cases = {
      {"x-www-form-urlencoded", kPythonDocs + "library/urllib.parse.html"},
      {"non-ascii characters", kPythonDocs + "howto/unicode.html"},
      {"multi-line string", kPythonDocs + "library/textwrap.html"},
      {"read-only file", kPythonDocs + "library/os.html"},
      {"format specification mini-language", kPythonDocs + "library/string.html"},
      {"f-string", kPythonDocs + "reference/lexical_analysis.html"},
      {"utf-8 decode error", kPythonDocs + "library/codecs.html"},
      {"apt-get upgrade", deb + "ch02.en.html"},
      // Found first before, and still.
      {"built-in functions", kPythonDocs + "library/functions.html"},
      {"non-blocking socket", kPythonDocs + "library/socket.html"},
      {"git-subtree", "https://git-scm.example/docs/git-subtree.html"},
      {"debian-reference", deb + "index.en.html"},
  };
  for (const Case& c : cases) {
    for (const std::string& query : {c.query, "\"" + c.query + "\""}) {
      const std::vector<std::string> urls = URLs(query);
      ASSERT_FALSE(urls.empty()) << query;
      EXPECT_EQ(urls.front(), c.first) << query;
    }
  }
  // A piece alone decides nothing: "read-only" is not every page with
  // "only" (a word English drops, leaving "read").
  const std::vector<std::string> readOnly = URLs("read-only");
  EXPECT_EQ(std::count(readOnly.begin(), readOnly.end(), kPythonDocs + "library/os.html"), 1);
  EXPECT_EQ(std::count(readOnly.begin(), readOnly.end(), "https://only.example/"), 0);
  EXPECT_EQ(URLs("title:mini-language"), (std::vector<std::string>{}));
  EXPECT_EQ(URLs("text:mini-language"), (std::vector<std::string>{kPythonDocs + "library/string.html"}));
}

// A run of CJK characters is searched as its bigrams: the page holding the
// run whole comes before a page holding its bigrams apart, more often.
TEST_F(SearchWordsRoad, CJKWordWholeBeforeItsBigramsApart) {
  Add({"https://ja.example/whole", "\u5730\u56F3",
       "\u6771\u4EAC\u90FD\u306E\u5730\u56F3\u3067\u3059\u3002"});
  Add({"https://ja.example/apart", "\u65C5\u884C",
       "\u6771\u4EAC\u304B\u3089\u4EAC\u90FD\u3078\u3001\u4EAC\u90FD\u304B\u3089\u6771\u4EAC\u3078\u3002"
       "\u6771\u4EAC\u3068\u4EAC\u90FD\u3002"});
  EXPECT_EQ(URLs("\u6771\u4EAC\u90FD"),
            (std::vector<std::string>{"https://ja.example/whole", "https://ja.example/apart"}));
  EXPECT_EQ(URLs("\"\u6771\u4EAC\u90FD\""), (std::vector<std::string>{"https://ja.example/whole"}));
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
