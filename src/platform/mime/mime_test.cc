/*
 * Checks the media type parser and the multipart reader against tables of inputs, each row holding
 * either the expected result or the exact error text. An empty error field marks a row that must
 * succeed, so both tests branch on it. The reader is pulled part by part until it reports an error
 * or the end, and the outcome is compared after the loop.
 */
#include "platform/mime/mime.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesko::platform::mime {
namespace {

TEST(Mime, MediaTypes) {
  struct Case {
    std::string text;
    std::string type;
    std::map<std::string, std::string> params;
    std::string error;
  };
  // The second row pins the folding rules: the type and parameter names come out in lower case,
  // while the quoted value keeps its spaces and loses only its quotes and the backslash. The last
  // row shows that names differing only in case count as duplicates.
  const Case cases[] = {
      {"multipart/mixed; boundary=abc", "multipart/mixed", {{"boundary", "abc"}}, ""},
      {" Multipart/MIXED ;BOUNDARY=\"===a b\\\"c==\"; charset=utf-8;", "multipart/mixed",
       {{"boundary", "===a b\"c=="}, {"charset", "utf-8"}}, ""},
      {"application/json", "application/json", {}, ""},
      {"", "", {}, "no media type"},
      {"multipart", "", {}, "expected a slash after the media type"},
      {"multipart/mixed; boundary", "", {}, "invalid media type parameter"},
      {"multipart/mixed; boundary=\"abc", "", {}, "unterminated quoted media type parameter"},
      {"multipart/mixed; boundary=a; Boundary=b", "", {}, "duplicate media type parameter boundary"},
  };
  for (const Case& c : cases) {
    auto got = ParseMediaType(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->type, c.type) << c.text;
      EXPECT_EQ(got->params, c.params) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

TEST(Mime, MultipartParts) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> parts;  // Type header, body
    std::string error;
  };
  // A delimiter line may end in blanks, but "--bb" is body text. The line break before a delimiter
  // belongs to the delimiter, which is how three newlines after "Type: json" leave an empty body.
  const Case cases[] = {
      {"crlf with preamble and epilogue",
       "preamble\r\n--b\r\nType: json\r\n\r\n{\"a\":1}\r\n--b  \r\nType:  html\r\nX: 1\r\n\r\n<p>x\r\n--bb</p>\r\n"
       "--b--\r\nepilogue",
       {{"json", "{\"a\":1}"}, {"html", "<p>x\r\n--bb</p>"}},
       ""},
      {"lf only, empty body", "--b\nType: json\n\n\n--b\nType: html\n\n--b--", {{"json", ""}, {"html", ""}}, ""},
      {"no parts", "--b--\r\n", {}, ""},
      {"no delimiter", "nothing here", {}, "multipart body has no delimiter"},
      {"cut short", "--b\r\nType: json\r\n\r\n{\"a\":1}", {}, "multipart body ends without its closing delimiter"},
      {"bad header", "--b\r\nno colon\r\n\r\nx\r\n--b--", {}, "malformed multipart header line \"no colon\""},
  };
  for (const Case& c : cases) {
    MultipartReader reader(c.body, "b");
    std::vector<std::pair<std::string, std::string>> got;
    std::string error;
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        error = next.error().text();
        break;
      }
      // Success without a part means that the closing delimiter was reached.
      if (!*next) break;
      got.emplace_back(std::string((*next)->Header("type")), std::string((*next)->body));
    }
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got, c.parts) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesko::platform::mime
