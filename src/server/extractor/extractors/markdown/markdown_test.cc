/*
 * Tests the Markdown extractor through its public methods alone, on documents built in memory from
 * a URL and optional HTML. Each test makes its own extractor, so a config set in one cannot reach
 * another. Sanitising is checked by what must survive and what must be gone, not by the exact
 * output.
 */
#include "server/extractor/extractors/markdown/markdown.h"

#include <gtest/gtest.h>

namespace vesko::server::extractor::markdown {
namespace {

document::Document Doc(std::string url, std::string html = {}) {
  document::Document doc;
  doc.URL = std::move(url);
  doc.HTML = std::move(html);
  return doc;
}

TEST(MarkdownTest, Describes) {
  MarkdownExtractor e;
  EXPECT_EQ(e.Name(), "Markdown");
  EXPECT_EQ(e.Description(), "Renders locally indexed Markdown files (.md, .markdown) as HTML for preview.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
  // An option the extractor does not know makes the whole config fail, so the result holds no
  // value.
  auto cfg = std::make_shared<config::Extractor>();
  cfg->options["x"] = config::Value(true);
  EXPECT_FALSE(e.SetConfig(cfg).has_value());
}

TEST(MarkdownTest, Match) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"file:///n/README.md", true},       {"file:///n/README.MD", true},  {"file:///n/a.Markdown", true},
      {"file:///x.markdown", true},        {"FILE:///x.md", false},        {"file:///x.md#a", false},
      {"file:///x.md?q=1", false},         {"https://h/x.md", false},      {"file:///x.org", false},
      {"file:///x.mdx", false},            {"file://", false},             {"", false},
  };
  MarkdownExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(Doc(c.url)), c.want) << c.url;
}

TEST(MarkdownTest, Preview) {
  MarkdownExtractor e;
  const sdk::PreviewResult r =
      e.Preview(Doc("file:///a.md", "<h1 onclick=\"x()\">Title</h1><script>alert(1)</script><p>Body</p>"));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Template, "");
  EXPECT_NE(r.Response().Content.find("Title"), std::string::npos);
  EXPECT_NE(r.Response().Content.find("<p>Body</p>"), std::string::npos);
  EXPECT_EQ(r.Response().Content.find("script"), std::string::npos);
  EXPECT_EQ(r.Response().Content.find("onclick"), std::string::npos);

  // Missing HTML is no error: the decision is to continue, and Err stays empty.
  const sdk::PreviewResult empty = e.Preview(Doc("file:///a.md"));
  EXPECT_EQ(empty.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(empty.Err());
  EXPECT_EQ(empty.Response().Content, "");

  document::Document doc = Doc("file:///a.md", "<p>x</p>");
  // Extraction passes on even when HTML is present.
  EXPECT_EQ(e.Extract(doc).Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(e.Extract(doc).Err());
}

}  // namespace
}  // namespace vesko::server::extractor::markdown
