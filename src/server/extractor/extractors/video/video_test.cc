/*
 * Checks the extractor from its parts up to a whole run: the byte search, the address prefixes,
 * the token scan, then Extract on a document. The table tests feed small pages or addresses to one
 * function and print the failing case. The later tests cover what is written to the metadata, that
 * a page without videos stays as it was, and that huge unclosed markup is handled.
 */
#include "server/extractor/extractors/video/video.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesko::server::extractor::video {
namespace {

// Builds the least a document needs here; the extractor reads the HTML, and the URL is a fixed
// placeholder.
document::Document VideoPage(std::string html) {
  document::Document doc;
  doc.URL = "https://example.org/post";
  doc.HTML = std::move(html);
  return doc;
}

TEST(EmbeddedVideoTest, Describes) {
  EmbeddedVideoExtractor e;
  EXPECT_EQ(e.Name(), "EmbeddedVideo");
  EXPECT_EQ(e.Description(),
            "Scans HTML for embedded video tags (iframe, video, embed, object) and stores discovered video URLs in "
            "document metadata.");
  EXPECT_EQ(e.Capabilities(), (sdk::Capabilities{.Enrich = true}));
  // The page does hold a video, which shows that the preview passes regardless of content.
  const auto p = e.Preview(VideoPage("<video src=a.mp4></video>"));
  EXPECT_EQ(p.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(p.Err());
  EXPECT_EQ(p.Response(), sdk::PreviewResponse{});
  EXPECT_TRUE(e.GetConfig()->enable);
  auto cfg = std::make_shared<config::Extractor>();
  // Any option name will do, as this extractor accepts none of its own; the error must quote the
  // name given.
  cfg->options["x"] = config::Value(1);
  EXPECT_EQ(e.SetConfig(cfg).error().text(), "unknown option \"x\"");
}

// The search looks at bytes, not at markup: a tag inside a script string counts, an unfinished
// "<iframe" counts, and "< iframe>" fails because the name must follow the bracket directly. A
// source element alone is no marker.
TEST(EmbeddedVideoTest, Match) {
  const struct {
    const char* html;
    bool want;
  } cases[] = {
      {"<p>no video</p><source src=a.mp4>", false},
      {"", false},
      {"<IFRAME src=x>", true},
      {"<Video>", true},
      {"<embed>", true},
      {"<object data=x>", true},
      {"< iframe>", false},
      {"text <iframe", true},
      {"<script>var s = '<video>';</script>", true},
      {"<", false},
  };
  EmbeddedVideoExtractor e;
  for (const auto& c : cases) EXPECT_EQ(e.Match(VideoPage(c.html)), c.want) << c.html;
}

// Letter case is ignored, but scheme, host and path start must fit exactly, so "http:", "//" and a
// leading space all fail. The "video.php" address passes because its table row ends in "video"
// without a slash.
TEST(EmbeddedVideoTest, EmbedURLs) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://www.youtube.com/embed/abc", true},
      {"https://youtube.com/v/abc", true},
      {"https://youtu.be/abc", true},
      {"https://PLAYER.VIMEO.COM/video/1", true},
      {"https://www.facebook.com/plugins/video.php?href=x", true},
      {"https://odysee.com/$/embed/x", true},
      {"https://players.brightcove.net/1/default_default/index.html", true},
      {"//www.youtube.com/embed/abc", false},
      {"http://www.youtube.com/embed/abc", false},
      {" https://www.youtube.com/embed/abc", false},
      {"https://www.youtube.com/watch?v=abc", false},
      {"https://maps.example.com/embed/map", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVideoEmbedURL(c.url), c.want) << c.url;
}

// Each case gives a page and the full list expected from it. Iframe, embed and object need a known
// player address, while video and the source tags inside it take any non-empty URL. That is why
// "x.swf" is dropped from an object but " a.mp4 " is kept, trimmed, from a video.
TEST(EmbeddedVideoTest, Scanning) {
  struct Case {
    std::string name;
    std::string html;
    std::vector<videoEntry> want;
  };
  const Case cases[] = {
      {"player iframe and direct files",
       "<iframe src=\"https://www.youtube.com/embed/x\"></iframe>"
       "<video src=\" a.mp4 \"><source src=b.webm type=video/webm><source src=c.ogv></video>",
       {{"https://www.youtube.com/embed/x", "iframe", ""},
        {"a.mp4", "video", ""},
        {"b.webm", "video", "video/webm"},
        {"c.ogv", "video", ""}}},
      {"scheme-relative and http iframes",
       "<iframe src=\"//www.youtube.com/embed/x\"></iframe><iframe src=\"http://www.youtube.com/embed/y\"></iframe>",
       {}},
      {"upper case kept as written",
       "<iframe src=\"HTTPS://WWW.YOUTUBE.COM/EMBED/X\"></iframe>",
       {{"HTTPS://WWW.YOUTUBE.COM/EMBED/X", "iframe", ""}}},
      {"leading space fails the prefix", "<iframe src=\" https://www.youtube.com/embed/x\"></iframe>", {}},
      {"source outside video",
       "<audio><source src=a.mp3></audio><video></video><source src=b.mp4>",
       {}},
      {"video without src records its sources",
       "<video><source src=a.mp4 type=video/mp4></video>",
       {{"a.mp4", "video", "video/mp4"}}},
      {"first occurrence wins",
       "<iframe src=\"https://player.vimeo.com/video/1\"></iframe>"
       "<embed src=\"https://player.vimeo.com/video/1\" type=application/x-shockwave-flash>"
       "<iframe src=\"https://player.vimeo.com/video/1\"></iframe>",
       {{"https://player.vimeo.com/video/1", "iframe", ""}}},
      {"embed and object",
       "<embed src=\"https://www.dailymotion.com/embed/video/x\" type=video/mp4>"
       "<object data=\"https://rumble.com/embed/v1/\" type=text/html></object><object data=x.swf></object>",
       {{"https://www.dailymotion.com/embed/video/x", "embed", "video/mp4"},
        {"https://rumble.com/embed/v1/", "object", "text/html"}}},
      {"service not listed", "<iframe src=\"https://www.openstreetmap.org/export/embed.html\"></iframe>", {}},
      {"repeated attribute keeps the first",
       "<video src=first.mp4 src=second.mp4></video>",
       {{"first.mp4", "video", ""}}},
      {"references decoded", "<video src=\"a.mp4?x=1&amp;y=2\"></video>", {{"a.mp4?x=1&y=2", "video", ""}}},
      {"marker only inside a script", "<script>document.write('<video src=a.mp4></video>')</script>", {}},
      {"self-closing source inside video", "<video><source src=a.mp4 /></video>", {{"a.mp4", "video", ""}}},
  };
  // Compares through the defaulted equality of videoEntry, so order, URL, kind and MIME type must
  // all agree.
  for (const Case& c : cases) EXPECT_EQ(extractVideos(c.html), c.want) << c.name;
}

TEST(EmbeddedVideoTest, EnrichesTheDocument) {
  EmbeddedVideoExtractor e;
  document::Document doc = VideoPage(
      "<html><body><iframe src=\"https://www.youtube.com/embed/abc\"></iframe>"
      "<video src=a.mp4><source src=b.webm type=video/webm></video></body></html>");
  // An earlier value under the same key shows that Extract replaces it rather than adding a second
  // one.
  doc.AddMetadata("videos", "old");
  ASSERT_TRUE(e.Match(doc));
  const auto r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionDone);
  EXPECT_FALSE(r.Err());
  ASSERT_TRUE(doc.Metadata);
  const nlohmann::json& videos = doc.Metadata->at("videos");
  // The list is stored as JSON text, not as a nested array, so it has to be parsed before use.
  ASSERT_TRUE(videos.is_string());
  // Compared as raw text to pin the key order and the absence of "mime" where the element had no
  // type.
  EXPECT_EQ(videos.get<std::string>(),
            R"([{"url":"https://www.youtube.com/embed/abc","type":"iframe"},{"url":"a.mp4","type":"video"},)"
            R"({"url":"b.webm","type":"video","mime":"video/webm"}])");
  // The extractor only enriches: title and text are left for others to fill.
  EXPECT_TRUE(doc.Title.empty());
  EXPECT_TRUE(doc.Text.empty());

  // The preview metadata carries the list parsed.
  const auto meta = doc.GetPreviewMeta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("videos"), nlohmann::json::parse(videos.get<std::string>()));
}

// The two stages disagree on purpose here. Match sees "<iframe" in the script, but the tokenizer
// treats script content as text, so no start tag appears and Extract passes.
TEST(EmbeddedVideoTest, NoVideoLeavesTheDocumentUnchanged) {
  EmbeddedVideoExtractor e;
  document::Document doc = VideoPage("<script>var x = '<iframe src=\"https://youtu.be/x\">';</script><p>x</p>");
  ASSERT_TRUE(e.Match(doc));
  // The serialised form taken before the run lets one comparison cover the whole document.
  const std::string before = doc.ToJSON();
  const auto r = e.Extract(doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(doc.ToJSON(), before);
  // Metadata must stay unset, not become an empty object.
  EXPECT_FALSE(doc.Metadata);
}

// Opens 200,000 elements without closing any. The scan keeps one flag instead of a stack or tree,
// so depth costs it nothing, and the late source still counts as inside a video.
TEST(EmbeddedVideoTest, DeepAndBrokenMarkup) {
  std::string page;
  for (int i = 0; i < 100000; ++i) page += "<div><video>";
  page += "<source src=deep.mp4>";
  // The missing quote and bracket leave this tag incomplete, so it yields no entry although the
  // address has a known prefix.
  page += "<iframe src=\"https://youtu.be/cut";  // a tag cut off by the end
  const std::vector<videoEntry> got = extractVideos(page);
  // Stops the test on a wrong count, since the next line indexes the first entry.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].URL, "deep.mp4");
}

}  // namespace
}  // namespace vesko::server::extractor::video
