/*
 * Tests the Mastodon extractor on small pages put together from a marker script and status
 * elements. The helpers keep to the class names that the extractor selects by, so a change to its
 * selectors needs a change here too. The main test runs Match and then Extract on one page with
 * good and bad permalinks and checks each resulting document. The others cover pages that yield
 * nothing, toots that come back to the extractor, and the preview.
 */
#include "server/extractor/extractors/mastodon/mastodon.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::mastodon {
namespace {

// Must contain kMarker byte for byte, with no space after the colon.
constexpr std::string_view kMastoMarkerScript =
    "<script id=\"initial-state\" type=\"application/json\">{\"repository\":\"mastodon/mastodon\"}</script>";

document::Document MastoDoc(std::string_view url, std::string html) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::move(html);
  // Any value other than the default would do; it shows that a toot takes over the user of its
  // page.
  doc.UserID = 5;
  return doc;
}

// The permalink attributes go in as raw text, so an empty string gives a link element without href
// rather than one with an empty address.
std::string MastoStatus(std::string_view permalink_attrs, std::string_view name, std::string_view body) {
  return "<div class=\"status\"><a class=\"status__display-name\"><span class=\"display-name\">" + std::string(name) +
         "</span></a><a class=\"status__relative-time\" " + std::string(permalink_attrs) +
         "><time>1h</time></a><div class=\"status__content\">" + std::string(body) + "</div></div>";
}

TEST(MastodonTest, Describes) {
  MastodonExtractor e;
  EXPECT_EQ(e.Name(), "Mastodon");
  EXPECT_EQ(e.Description(), "Extracts toots as individual documents from Mastodon websites.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  EXPECT_TRUE(e.GetConfig()->enable);
  auto cfg = std::make_shared<config::Extractor>();
  cfg->options["x"] = config::Value("y");
  // The error names the option that was refused.
  EXPECT_EQ(e.SetConfig(cfg).error().text(), "unknown option \"x\"");
}

TEST(MastodonTest, Match) {
  MastodonExtractor e;
  // The host plays no part: an unknown one with the marker matches, and a well-known one does not
  // when a space breaks the marker.
  EXPECT_TRUE(e.Match(MastoDoc("https://any.example/@a", std::string(kMastoMarkerScript))));
  EXPECT_FALSE(e.Match(MastoDoc("https://mastodon.social/@a", "{\"repository\": \"mastodon/mastodon\"}")));
  document::Document toot = MastoDoc("https://mastodon.social/@a/1", "<p>x</p>");
  EXPECT_FALSE(e.Match(toot));
  // The same document matches as soon as it has the type, though its HTML lacks the marker.
  toot.AddMetadata("type", "toot");
  EXPECT_TRUE(e.Match(toot));
  // A toot is done at once and neither flagged nor split again.
  EXPECT_EQ(e.Extract(toot).Decision(), sdk::DecisionDone);
  EXPECT_FALSE(toot.SkipIndexing);
  EXPECT_TRUE(toot.ExtraDocuments.empty());
  EXPECT_EQ(toot.HTML, "<p>x</p>");
}

TEST(MastodonTest, OneDocumentPerStatus) {
  // Six statuses, of which three must drop out: one without href, one on another host and one with
  // a script address. The remaining permalinks are a path from the root, a full URL and a relative
  // name.
  const std::string html =
      "<html><head>" + std::string(kMastoMarkerScript) + "</head><body>" +
      MastoStatus("href=\"/@ann/1\"", "Ann", "<p>First <a href=\"/tags/x\">#x</a></p><img src=\"/a.png\">") +
      MastoStatus("", "Nobody", "<p>No permalink</p>") +
      MastoStatus("href=\"https://elsewhere.example/@eve/9\"", "Eve", "<p>Other host</p>") +
      MastoStatus("href=\"javascript:alert(1)\"", "Eve", "<p>Script</p>") +
      "<div class=\"detailed-status\"><span class=\"display-name\">Bob</span><span class=\"display-name\"> boosted"
      "</span><a class=\"detailed-status__datetime\" href=\"https://SOCIAL.example:443/@bob/2\">now</a>"
      "<div class=\"status__content\"><p>Second</p></div><div class=\"status__content\"><p> more</p></div></div>" +
      MastoStatus("href=\"@cat/3\"", "Cat", "<p>Third</p>") + "</body></html>";
  MastodonExtractor e;
  document::Document doc = MastoDoc("https://social.example/@ann", html);
  ASSERT_TRUE(e.Match(doc));
  const sdk::ExtractResult r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_FALSE(r.Err());
  EXPECT_TRUE(doc.SkipIndexing);
  // Ann, Bob and Cat remain, in page order.
  ASSERT_EQ(doc.ExtraDocuments.size(), 3u);

  const document::Document& first = doc.ExtraDocuments[0];
  EXPECT_EQ(first.URL, "https://social.example/@ann/1");
  EXPECT_EQ(first.Title, "Mastodon toot: Ann");
  EXPECT_EQ(first.Text, "First #x");
  // Links and image sources in the stored HTML are absolute, since the toot is kept apart from its
  // page.
  EXPECT_EQ(first.HTML, "<p>First <a href=\"https://social.example/tags/x\">#x</a></p>"
                        "<img src=\"https://social.example/a.png\">");
  EXPECT_EQ(first.UserID, 5u);
  ASSERT_TRUE(first.Metadata);
  EXPECT_EQ(nlohmann::json(*first.Metadata), (nlohmann::json{{"type", "toot"}}));

  const document::Document& boosted = doc.ExtraDocuments[1];
  // Host comparison ignores letter case and port, but the URL is stored as the page wrote it.
  EXPECT_EQ(boosted.URL, "https://SOCIAL.example:443/@bob/2");
  // Both display names are joined as they stand; the space comes from the second one.
  EXPECT_EQ(boosted.Title, "Mastodon toot: Bob boosted");
  EXPECT_EQ(boosted.Text, "Second more");
  // Only the first content element gives the HTML, though the text above holds both.
  EXPECT_EQ(boosted.HTML, "<p>Second</p>");

  // "@cat/3" replaces the last segment of the page's path "/@ann".
  EXPECT_EQ(doc.ExtraDocuments[2].URL, "https://social.example/@cat/3");
}

TEST(MastodonTest, PagesWithoutTootsPassOnUnflagged) {
  MastodonExtractor e;
  // No status at all, a status without a permalink, and a status whose permalink leads to another
  // host.
  const std::string cases[] = {
      "<html><head>" + std::string(kMastoMarkerScript) + "</head><body><p>About this server</p></body></html>",
      std::string(kMastoMarkerScript) + MastoStatus("", "Ann", "<p>No permalink</p>"),
      std::string(kMastoMarkerScript) + MastoStatus("href=\"https://other.example/@a/1\"", "Ann", "<p>x</p>"),
  };
  for (const std::string& html : cases) {
    document::Document doc = MastoDoc("https://social.example/about", html);
    const sdk::ExtractResult r = e.Extract(doc);
    EXPECT_EQ(r.Decision(), sdk::DecisionContinue) << html;
    EXPECT_FALSE(r.Err());
    EXPECT_FALSE(doc.SkipIndexing);
    EXPECT_TRUE(doc.ExtraDocuments.empty());
    // Link rewriting may have run on the parsed tree by now, yet the document's own HTML must be
    // the same.
    EXPECT_EQ(doc.HTML, html);
  }
}

TEST(MastodonTest, Preview) {
  MastodonExtractor e;
  document::Document doc = MastoDoc("https://social.example/@a/1", "<h1> a &lt;b&gt; c </h1><p>Hi<script>x</script></p>");
  const sdk::PreviewResult p = e.Preview(doc);
  EXPECT_EQ(p.Decision(), sdk::DecisionDone);
  EXPECT_EQ(p.Response().Template, "");
  // The h1 appears as an added h2 and again within the original HTML. The expected text goes
  // through the same sanitiser, so the test does not depend on which tags that keeps.
  EXPECT_EQ(p.Response().Content, platform::sanitizer::SanitizeHTML("<h2>a &lt;b&gt; c</h2>\n" + doc.HTML));
  EXPECT_NE(p.Response().Content.find("a &lt;b&gt; c"), std::string::npos) << p.Response().Content;

  document::Document plain = MastoDoc("https://social.example/@a/1", "<p>Only <em>content</em></p>");
  // Without an h1 nothing is put in front.
  EXPECT_EQ(e.Preview(plain).Response().Content, platform::sanitizer::SanitizeHTML(plain.HTML));
}

}  // namespace
}  // namespace vesko::server::extractor::mastodon
