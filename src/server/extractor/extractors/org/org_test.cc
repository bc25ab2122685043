/*
 * Checks the extractor's fixed answers, its URL matching and its preview, including the case with
 * no stored HTML.
 */
#include "server/extractor/extractors/org/org.h"

#include <gtest/gtest.h>

namespace vesko::server::extractor::org {
namespace {

// Leaving out html gives a document with empty HTML, the case in which Preview passes on.
document::Document Doc(std::string url, std::string html = {}) {
  document::Document doc;
  doc.URL = std::move(url);
  doc.HTML = std::move(html);
  return doc;
}

TEST(OrgModeTest, Describes) {
  OrgModeExtractor e;
  EXPECT_EQ(e.Name(), "OrgMode");
  EXPECT_EQ(e.Description(), "Renders locally indexed Org files (.org) as HTML for preview.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
}

TEST(OrgModeTest, Match) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"file:///n/notes.org", true}, {"file:///n/NOTES.ORG", true}, {"FILE:///x.org", false},
      {"file:///x.org#a", false},    {"https://h/x.org", false},    {"file:///x.md", false},
      {"file:///.org", true},        {"file://", false},
  };
  OrgModeExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(Doc(c.url)), c.want) << c.url;
}

TEST(OrgModeTest, Preview) {
  OrgModeExtractor e;
  const sdk::PreviewResult r = e.Preview(Doc("file:///a.org", "<p onclick=\"x()\">Body</p><script>alert(1)</script>"));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_EQ(r.Response().Content.find("script"), std::string::npos);
  EXPECT_EQ(r.Response().Content.find("onclick"), std::string::npos);
  EXPECT_NE(r.Response().Content.find("Body"), std::string::npos);
  EXPECT_EQ(e.Preview(Doc("file:///a.org")).Decision(), sdk::DecisionContinue);
  // Passing on is not a failure: the decision is to continue and no error is attached.
  EXPECT_FALSE(e.Preview(Doc("file:///a.org")).Err());
}

}  // namespace
}  // namespace vesko::server::extractor::org
