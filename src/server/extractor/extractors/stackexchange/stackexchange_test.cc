#include "server/extractor/extractors/stackexchange/stackexchange.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/html/dom.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::stackexchange {
namespace {

constexpr std::string_view kSEQuestionURL = "https://stackoverflow.com/questions/123/how-do-i-sort";

std::string SEFixture(const std::string& name) {
  std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/stackexchange/testdata/" +
                   name);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

document::Document SEDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  return doc;
}

TEST(StackExchangeTest, Describes) {
  StackExchangeExtractor e;
  EXPECT_EQ(e.Name(), "StackExchange");
  EXPECT_TRUE(e.Description().starts_with(
      "Extracts the question and all answers from Stack Exchange network question pages ("));
  EXPECT_TRUE(e.Description().ends_with(" and more)."));
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
}

TEST(StackExchangeTest, Match) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://stackoverflow.com/questions/123/title", true},
      {"https://stackoverflow.com/questions/1", true},
      {"http://unix.stackexchange.com/questions/9", true},
      {"https://meta.askubuntu.com/questions/9/x", true},
      {"https://mathoverflow.net/questions/9", true},
      {"https://stackapps.com/questions/9", true},
      {"https://SERVERFAULT.COM:8443/questions/9", true},
      {"ftp://superuser.com/questions/9", true},
      {"https://stackoverflow.com/questions/abc", false},
      {"https://stackoverflow.com/questions/", false},
      {"https://stackoverflow.com/questions", false},
      {"https://stackoverflow.com./questions/1", false},
      {"https://notstackoverflow.com/questions/1", false},
      {"https://stackoverflow.com.example/questions/1", false},
      {"https://example.org/questions/1", false},
      {"https://stackoverflow.com/q/1", false},
      {"/questions/1", false},
  };
  StackExchangeExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(SEDoc(c.url, "")), c.want) << c.url;
}

TEST(StackExchangeTest, ExtractText) {
  StackExchangeExtractor e;
  document::Document doc = SEDoc(
      kSEQuestionURL,
      "<title> Page title </title><div class=\"question\"><div class=\"js-post-body\"> question </div></div>"
      "<div class=\"answer\"><div class=\"js-post-body\"> </div></div>"
      "<div class=\"answer accepted-answer\"><div class=\"s-prose\">answer</div></div>");
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Text, "question\n\n[Accepted Answer]\nanswer");
  EXPECT_EQ(doc.Title, "Page title");
  ASSERT_TRUE(doc.Metadata);
  EXPECT_EQ(doc.Metadata->at("answers"), 2);
  EXPECT_FALSE(doc.Metadata->contains("author"));
  EXPECT_FALSE(doc.Metadata->contains("published"));

  // No ".question .js-post-body": the page's first post body is the question.
  document::Document loose = SEDoc(
      kSEQuestionURL, "<div id=\"question-header\"><h1>One</h1></div><div id=\"question-header\"><h1>Two</h1></div>"
                      "<div class=\"js-post-body\">q</div><div class=\"answer\"><div class=\"js-post-body\">a</div></div>");
  ASSERT_EQ(e.Extract(loose).Decision(), sdk::DecisionDone);
  EXPECT_EQ(loose.Text, "q\n\na");
  EXPECT_EQ(loose.Title, "OneTwo");
}

TEST(StackExchangeTest, ExtractFixture) {
  StackExchangeExtractor e;
  document::Document doc = SEDoc(kSEQuestionURL, SEFixture("question.html"));
  ASSERT_TRUE(e.Match(doc));
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(doc.Title, "How do I sort a map by value?");
  EXPECT_TRUE(doc.Text.starts_with("I have a map[string]int & want it sorted.")) << doc.Text;
  EXPECT_NE(doc.Text.find("Copy code"), std::string::npos) << doc.Text;
  EXPECT_NE(doc.Text.find("this.\n\nFirst answer.\n\n[Accepted Answer]\nUse sort.Slice."), std::string::npos)
      << doc.Text;
  const auto& m = *doc.Metadata;
  EXPECT_EQ(m.at("author"), "asker");
  EXPECT_EQ(m.at("published"), "2024-03-05T14:07:09Z");
  EXPECT_EQ(m.at("tags"), "go, sorting");
  EXPECT_EQ(m.at("score"), "42");
  EXPECT_EQ(m.at("answers"), 3);
}

TEST(StackExchangeTest, PublishedForms) {
  const struct {
    const char* datetime;
    const char* stored;
    const char* meta;
  } cases[] = {
      {"2024-03-05 14:07:09Z", "2024-03-05T14:07:09Z", "asked 2024-03-05"},
      {"2024-03-06T01:30:00.25+02:00", "2024-03-06T01:30:00+02:00", "asked 2024-03-06"},
      {"2024-03-05 23:30:00-05:00", "2024-03-05T23:30:00-05:00", "asked 2024-03-05"},
      {"2024-03-05 14:07:09", "2024-03-05 14:07:09", "asked 2024-03-05 14:07:09"},
      {"yesterday", "yesterday", "asked yesterday"},
  };
  StackExchangeExtractor e;
  for (const auto& c : cases) {
    const std::string page = std::string("<div class=\"question\"><div class=\"js-post-body\">q</div>"
                                         "<time itemprop=\"dateCreated\" datetime=\"") +
                             c.datetime + "\"></time></div>";
    document::Document doc = SEDoc(kSEQuestionURL, page);
    ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
    EXPECT_EQ(doc.Metadata->at("published"), c.stored) << c.datetime;
    const auto p = e.Preview(doc);
    ASSERT_EQ(p.Decision(), sdk::DecisionDone);
    EXPECT_NE(p.Response().Content.find(std::string("<em>") + c.meta + "</em>"), std::string::npos)
        << p.Response().Content;
  }
  // The time outside the question is used when the question has none.
  document::Document outside = SEDoc(kSEQuestionURL, "<div class=\"question\"><div class=\"js-post-body\">q</div></div>"
                                                     "<span itemprop=\"dateCreated\" datetime=\"2020-01-01T00:00:00Z\">");
  ASSERT_EQ(e.Extract(outside).Decision(), sdk::DecisionDone);
  EXPECT_EQ(outside.Metadata->at("published"), "2020-01-01T00:00:00Z");
  EXPECT_FALSE(parseSEDate("2024-03-05"));
  EXPECT_TRUE(parseSEDate("2024-03-05T14:07:09.123Z"));
}

TEST(StackExchangeTest, MetaLine) {
  const struct {
    const char* verb;
    const char* time;
    const char* author;
    const char* score;
    const char* want;
  } cases[] = {
      {"asked", "", "", "", ""},
      {"asked", "", "", "5", "<p style=\"font-size:0.9em;color:#888\"><em>5 votes</em></p>"},
      {"asked", "2024-03-06 01:00:00+02:00", "a<b>", "1",
       "<p style=\"font-size:0.9em;color:#888\"><em>asked 2024-03-06 \u00B7 by a&lt;b&gt; \u00B7 1 votes</em></p>"},
      {"answered", "soon", "", "", "<p style=\"font-size:0.9em;color:#888\"><em>answered soon</em></p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(postMetaLine(c.verb, c.time, c.author, c.score), c.want) << c.time;
}

TEST(StackExchangeTest, Preview) {
  StackExchangeExtractor e;
  const document::Document doc = SEDoc(kSEQuestionURL, SEFixture("question.html"));
  const auto p = e.Preview(doc);
  ASSERT_EQ(p.Decision(), sdk::DecisionDone);
  const std::string& html = p.Response().Content;
  EXPECT_EQ(p.Response().Template, "");
  EXPECT_TRUE(html.starts_with("<h2>Question</h2><p style=\"font-size: 0.9em; color: #888\"><em>asked 2024-03-05 "
                               "\u00B7 by asker \u00B7 42 votes</em></p>"))
      << html;
  EXPECT_NE(html.find("<h2>Answer #1</h2><p style=\"font-size: 0.9em; color: #888\"><em>answered 2024-03-06 \u00B7 "
                      "by one \u00B7 3 votes</em></p>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<h2>Answer #2 (accepted)</h2><p style=\"font-size: 0.9em; color: #888\"><em>by two \u00B7 10 "
                      "votes</em></p>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("Answer #3"), std::string::npos);
  EXPECT_EQ(html.find("Copy code"), std::string::npos) << html;
  EXPECT_NE(html.find("m := map[string]int{}"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"https://stackoverflow.com/q/1\""), std::string::npos) << html;
  EXPECT_NE(html.find("src=\"https://stackoverflow.com/img/a.png\""), std::string::npos) << html;
  EXPECT_EQ(platform::sanitizer::SanitizeHTML(html), html);

  // Nothing but a score: the meta line holds the score alone.
  const auto bare = e.Preview(SEDoc(kSEQuestionURL, "<div class=\"question\"><span class=\"js-vote-count\">7</span>"
                                                    "<div class=\"js-post-body\">q</div></div>"));
  EXPECT_EQ(bare.Response().Content,
            "<h2>Question</h2><p style=\"font-size: 0.9em; color: #888\"><em>7 votes</em></p>q");
}

TEST(StackExchangeTest, FailureLeavesDocument) {
  StackExchangeExtractor e;
  document::Document doc = SEDoc(kSEQuestionURL, "<div class=\"question\"><p>no body</p></div>");
  doc.Title = "keep";
  doc.Text = "keep text";
  const auto r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err()->text(), "no question body found");
  EXPECT_EQ(doc.Title, "keep");
  EXPECT_EQ(doc.Text, "keep text");
  EXPECT_FALSE(doc.Metadata.has_value());
  const auto p = e.Preview(doc);
  EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(p.Err());
  EXPECT_EQ(p.Err()->text(), "no question body found");
}

}  // namespace
}  // namespace vesko::server::extractor::stackexchange
