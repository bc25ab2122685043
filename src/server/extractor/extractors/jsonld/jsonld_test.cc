/*
 * Runs the JSON-LD extractor over small synthetic pages and two saved ones, and calls its helper
 * functions directly for edge cases. Script and Page build the input, Extract stores its results
 * as document metadata, and Meta reads them back for comparison. Extract is usually called without
 * asking Match first, so a page can be extracted here that Match would refuse. One test points the
 * process-wide logging at a temporary file and has to reset it before it ends.
 */
#include "server/extractor/extractors/jsonld/jsonld.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.h"
#include "logging/log.h"
#include "logging/manager.h"

namespace vesko::server::extractor::jsonld {
namespace {

using nlohmann::json;

// Both arguments go in unescaped: a double quote in `type` would end the attribute, and a
// "</script>" in `body` would end the element early.
std::string Script(std::string_view body, std::string_view type = "application/ld+json") {
  return "<script type=\"" + std::string(type) + "\">" + std::string(body) + "</script>";
}

document::Document Page(std::string html) {
  document::Document doc;
  doc.URL = "https://example.org/post";
  doc.HTML = "<html><head>" + html + "</head><body><p>x</p></body></html>";
  return doc;
}

std::string Meta(const document::Document& doc, const std::string& key) {
  if (!doc.Metadata) return "<none>";
  auto it = doc.Metadata->find(key);
  if (it == doc.Metadata->end()) return "<none>";
  return it->second.get<std::string>();
}

TEST(JSONLDTest, Describes) {
  JSONLDExtractor e;
  EXPECT_EQ(e.Name(), "JSONLD");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = true}));
  EXPECT_EQ(e.Description(),
            "Parses application/ld+json script tags and stores normalized schema.org metadata on the document.");
  EXPECT_EQ(e.Preview(Page(Script("{}"))).Decision(), sdk::DecisionContinue);
  EXPECT_TRUE(e.GetConfig()->enable);
}

TEST(JSONLDTest, Match) {
  JSONLDExtractor e;
  EXPECT_TRUE(e.Match(Page(Script("{}"))));
  // A mention in plain text is enough for Match; NothingUsablePassesOn shows Extract then passing
  // on the same markup.
  EXPECT_TRUE(e.Match(Page("<p>application/ld+json</p>")));
  EXPECT_FALSE(e.Match(Page(Script("{}", "APPLICATION/LD+JSON"))));
  EXPECT_FALSE(e.Match(document::Document{}));
}

TEST(JSONLDTest, MainNodeTypeAndHeadline) {
  struct Case {
    std::string name;
    std::string html;
    std::string type, headline;
  };
  const Case cases[] = {
      {"graph prefers Article",
       Script(R"({"@context":"https://schema.org","@graph":[{"@type":"Organization","name":"Org"},)"
              R"({"@type":"Article","headline":"Title"}]})"),
       "Article", "Title"},
      {"array type", Script(R"({"@type":["WebPage","Article"],"headline":"H"})"), "WebPage", "H"},
      {"blank headline falls back to name", Script(R"({"@type":"Thing","headline":"  ","name":" N "})"), "Thing",
       "N"},
      {"only a name", Script(R"({"name":"Just"})"), "<none>", "Just"},
      {"first node when none preferred", Script(R"([{"@type":"Thing","name":"A"},{"@type":"Place","name":"B"}])"),
       "Thing", "A"},
      {"mixed-case type attribute", Script(R"({"@type":"Event","name":"E"})", "  Application/LD+JSON "),
       "Event", "E"},
      {"type array skips empty", Script(R"({"@type":["",7,"Recipe"],"name":"R"})"), "Recipe", "R"},
  };
  for (const Case& c : cases) {
    JSONLDExtractor e;
    document::Document doc = Page(c.html);
    EXPECT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone) << c.name;
    EXPECT_EQ(Meta(doc, "type"), c.type) << c.name;
    EXPECT_EQ(Meta(doc, "headline"), c.headline) << c.name;
  }
}

TEST(JSONLDTest, CleansTextButKeepsAtMembers) {
  JSONLDExtractor e;
  document::Document doc = Page(Script(
      R"({"@id":"<b>id</b>","@type":"Article","articleBody":"<p>One &amp; two</p>",)"
      R"("author":[{"@type":"Person","name":"<i>Ann</i>"}],"wordCount":3,"free":true,"none":null})"));
  doc.AddMetadata("other", "kept");
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  // Members come out in key order, not page order, because nlohmann::json sorts objects by
  // default: "free" and "none" now precede "wordCount". Cleaning also reaches the name inside the
  // author array, while the number, boolean and null stay as they were.
  EXPECT_EQ(Meta(doc, "jsonld"),
            R"([{"@id":"<b>id</b>","@type":"Article","articleBody":"One & two",)"
            R"("author":[{"@type":"Person","name":"Ann"}],"free":true,"none":null,"wordCount":3}])");
  EXPECT_EQ(Meta(doc, "other"), "kept");
}

TEST(JSONLDTest, BlobsMergeInOrderAndBadOnesAreSkipped) {
  vesko::testing::TempDir dir;
  auto change = logging::DefaultManager().Prepare({"debug", "json", (dir / "log.jsonl").string()});
  ASSERT_TRUE(change);
  (void)change->Apply();

  JSONLDExtractor e;
  document::Document doc =
      Page(Script(R"({"@type":"Person","name":"A"})") + Script(R"({"a":1}{"b":2})") +
           "<script type=\"application/ld+json\">  </script>" + Script(R"({"@type":"WebSite","name":"S"})"));
  ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone);
  EXPECT_EQ(Meta(doc, "jsonld"), R"([{"@type":"Person","name":"A"},{"@type":"WebSite","name":"S"}])");
  EXPECT_EQ(Meta(doc, "type"), "Person");  // WebSite is not a preferred type

  (void)logging::DefaultManager().Close();
  // The level is global and outlives this test, so it is set again for tests that run later in the
  // same process.
  logging::SetGlobalLevel(logging::Level::kInfo);
  std::ifstream in(dir / "log.jsonl");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("Failed to parse JSON-LD blob"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("\"URL\":\"https://example.org/post\""), std::string::npos) << log.str();
}

TEST(JSONLDTest, NothingUsablePassesOn) {
  // Every page here contains the text "application/ld+json", so Match would accept it, yet none
  // yields an object. The unclosed script swallows the rest of the page and never becomes a
  // finished blob. In the last page the script has no type and the words stand only in a comment.
  const std::string pages[] = {
      "<p>application/ld+json</p>",
      Script(R"(["a","b"])"),
      Script("not json"),
      "<script type=\"application/ld+json\">{\"@type\":\"Article\"}",  // never closed
      "<script>" + std::string(R"({"@type":"Article"})") + "</script><!-- application/ld+json -->",
  };
  for (const std::string& html : pages) {
    JSONLDExtractor e;
    document::Document doc = Page(html);
    const sdk::ExtractResult r = e.Extract(doc);
    EXPECT_EQ(r.Decision(), sdk::DecisionContinue) << html;
    EXPECT_FALSE(r.Err()) << html;
    EXPECT_FALSE(doc.Metadata) << html;
  }
}

TEST(JSONLDTest, FindBlobs) {
  EXPECT_EQ(findJSONLDBlobs(R"(<script type="application/ld+json">{"a":"</p>"}</script>)"),
            (std::vector<std::string>{R"({"a":"</p>"})"}));
  // The first script is refused because its first type attribute decides, the second is trimmed to
  // "2" and closed by an end tag in capitals, and the third never ends.
  EXPECT_EQ(findJSONLDBlobs("<script id=x type=text/javascript type=application/ld+json>1</script>"
                            "<script type=application/ld+json>\n 2 \n</SCRIPT><script type=application/ld+json>3"),
            (std::vector<std::string>{"2"}));
}

TEST(JSONLDTest, DeepNestingIsBounded) {
  // The object lies inside 100000 arrays, far past the 256 levels that flatten follows, so it is
  // not found.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  deep += R"({"@type":"Article","name":"deep"})";
  for (int i = 0; i < 100000; ++i) deep += "]";
  EXPECT_TRUE(flatten(json::parse(deep)).empty());

  // The text is enclosed by 301 objects, the outer one and 300 nested. That is past the 256
  // levels, so its markup disappears with a container that becomes null, not by cleaning.
  std::string nested = R"({"@type":"Article","x":)";
  for (int i = 0; i < 300; ++i) nested += R"({"y":)";
  nested += R"("<b>t</b>")";
  for (int i = 0; i < 300; ++i) nested += "}";
  nested += "}";
  json node = json::parse(nested);
  sanitizeMap(node);
  EXPECT_EQ(node.dump().find("<b>"), std::string::npos);
}

TEST(JSONLDTest, FirstString) {
  const json node = json::parse(R"({"headline":7,"name":"  n  ","alt":"a"})");
  EXPECT_EQ(firstString(node, {"headline", "name"}), "n");
  EXPECT_EQ(firstString(node, {"missing"}), "");
}

// Pages of a small blog built with Debian's jekyll and its SEO tag plugin.
TEST(JSONLDTest, JekyllSite) {
  const struct {
    const char* file;
    const char* type;
    const char* headline;
  } cases[] = {
      {"jekyll-index.html", "WebSite", "Home"},
      {"jekyll-post.html", "BlogPosting", "First post: tags & more"},
  };
  for (const auto& c : cases) {
    std::ifstream in(std::string(VESKO_SOURCE_DIR) + "/src/server/extractor/extractors/jsonld/testdata/" + c.file);
    ASSERT_TRUE(in) << c.file;
    std::stringstream ss;
    ss << in.rdbuf();
    document::Document doc;
    doc.URL = "https://blog.example.org/";
    doc.HTML = ss.str();
    JSONLDExtractor e;
    ASSERT_TRUE(e.Match(doc)) << c.file;
    ASSERT_EQ(e.Extract(doc).Decision(), sdk::DecisionDone) << c.file;
    EXPECT_EQ(Meta(doc, "type"), c.type) << c.file;
    EXPECT_EQ(Meta(doc, "headline"), c.headline) << c.file;
    const json nodes = json::parse(Meta(doc, "jsonld"));
    // Has to be fatal, because indexing the const array at 0 below is undefined when it is empty.
    ASSERT_EQ(nodes.size(), 1u) << c.file;
    EXPECT_EQ(nodes[0]["@type"], c.type);
    EXPECT_EQ(nodes[0]["author"]["@type"], "Person");
    EXPECT_EQ(nodes[0]["author"]["name"], "Ann Writer");
  }
}

}  // namespace
}  // namespace vesko::server::extractor::jsonld
