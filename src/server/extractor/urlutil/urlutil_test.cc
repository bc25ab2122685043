/*
 * Checks link resolution against one fixed page address. ResolveURL is compared with a table of
 * references, ResolveSrcset with whole attribute values, and RewriteURLs with small parsed
 * documents whose attributes are read back afterwards. The rewriting tests change their document
 * in place, so expectations about untouched attributes have to come before the call that has a
 * base.
 */
#include "server/extractor/urlutil/urlutil.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "platform/html/dom.h"
#include "platform/html/selector.h"

namespace vesko::server::extractor::urlutil {
namespace {

namespace html = platform::html;

// The view owns no characters. It can be returned because it points into a string literal, which
// lives as long as the program.
boost::urls::url_view Base() { return boost::urls::parse_uri("https://example.com/a/b/page.html?q=1").value(); }

TEST(ResolveURLTest, Cases) {
  struct Case {
    std::string_view ref;
    std::string_view want;
  };
  // Relative references start from the directory /a/b/, so "../up.html" gives /a/up.html. "?p=2"
  // keeps the whole path and replaces only the base's own query "q=1".
  const Case cases[] = {
      {"", ""},
      {"#top", "#top"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"//cdn.example.net/x.js", "https://cdn.example.net/x.js"},
      {"../up.html", "https://example.com/a/up.html"},
      {"./same.html", "https://example.com/a/b/same.html"},
      {"/root", "https://example.com/root"},
      {"?p=2", "https://example.com/a/b/page.html?p=2"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"javascript:void(0)", "javascript:void(0)"},
      {"http://other.example/x", "http://other.example/x"},
      {"a b", "a b"},  // does not parse: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveURL(Base(), c.ref), c.want) << c.ref;
}

TEST(ResolveSrcsetTest, Candidates) {
  EXPECT_EQ(ResolveSrcset(Base(), "small.png 1x, large.png   2x"),
            "https://example.com/a/b/small.png 1x, https://example.com/a/b/large.png 2x");
  // The doubled comma leaves an empty candidate between the two images, which must not show up as
  // a stray ", " in the result.
  EXPECT_EQ(ResolveSrcset(Base(), "a.png 1x,, b.png 2x"),
            "https://example.com/a/b/a.png 1x, https://example.com/a/b/b.png 2x");
  EXPECT_EQ(ResolveSrcset(Base(), " /w.png 100w "), "https://example.com/w.png 100w");
  EXPECT_EQ(ResolveSrcset(Base(), ""), "");
}

TEST(RewriteURLsTest, DescendantsOnly) {
  auto doc = html::Document::Parse(
      "<div id=s><a id=self href=rel.html>x</a></div>"
      "<div id=d><a href=x.html>x</a><img src=/i.png srcset='a.png 1x, b.png 2x'></div>");
  ASSERT_TRUE(doc);
  auto self = html::Selector::Parse("#self").value();
  auto d = html::Selector::Parse("#d").value();
  std::vector<html::Node*> sel = {doc->Find(self), doc->Find(d)};
  // Without a base the call must leave the document as parsed, which the relative "x.html" below
  // shows.
  RewriteURLs(sel, nullptr);
  EXPECT_EQ(doc->Find(d)->first_child()->AttrOr("href"), "x.html");
  const boost::urls::url_view base = Base();
  RewriteURLs(sel, &base);
  // The link was itself a selected element, and only descendants are rewritten, so it stays
  // relative.
  EXPECT_EQ(doc->Find(self)->AttrOr("href"), "rel.html");
  html::Node* div = doc->Find(d);
  EXPECT_EQ(div->first_child()->AttrOr("href"), "https://example.com/a/b/x.html");
  EXPECT_EQ(div->last_child()->AttrOr("src"), "https://example.com/i.png");
  EXPECT_EQ(div->last_child()->AttrOr("srcset"), "https://example.com/a/b/a.png 1x, https://example.com/a/b/b.png 2x");
}

TEST(RewriteURLsTest, DeeplyNested) {
  std::string page = "<div id=d>";
  // The spans are never closed, so the link ends up below 20000 nested elements. A walk using one
  // stack frame per level would need as many frames here.
  for (int i = 0; i < 20000; ++i) page += "<span>";
  page += "<a href=x.html>x</a>";
  auto doc = html::Document::Parse(page);
  ASSERT_TRUE(doc);
  std::vector<html::Node*> sel = {doc->Find(html::Selector::Parse("#d").value())};
  const boost::urls::url_view base = Base();
  RewriteURLs(sel, &base);
  EXPECT_EQ(doc->Find(html::Selector::Parse("a").value())->AttrOr("href"), "https://example.com/a/b/x.html");
}

}  // namespace
TEST(URLUtil, PathSegments) {
  EXPECT_EQ(PathSegments("/r/go/comments/abc/"), (std::vector<std::string>{"r", "go", "comments", "abc"}));
  // Both leading slashes go, while the empty segment between "a" and "b" stays.
  EXPECT_EQ(PathSegments("//a//b/"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(PathSegments("/").empty());
  EXPECT_TRUE(PathSegments("").empty());
}

}  // namespace vesko::server::extractor::urlutil
