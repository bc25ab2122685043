#include "server/extractor/builtin.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "platform/html/tokenizer.h"
#include "platform/readability/readability.h"
#include "server/extractor/extractors/bluesky/bluesky.h"
#include "server/extractor/extractors/chatgpt/chatgpt.h"
#include "server/extractor/extractors/discourse/discourse.h"
#include "server/extractor/extractors/github/github.h"
#include "server/extractor/extractors/godoc/godoc.h"
#include "server/extractor/extractors/hackernews/hackernews.h"
#include "server/extractor/extractors/jsonld/jsonld.h"
#include "server/extractor/extractors/lobsters/lobsters.h"
#include "server/extractor/extractors/markdown/markdown.h"
#include "server/extractor/extractors/mastodon/mastodon.h"
#include "server/extractor/extractors/notion/notion.h"
#include "server/extractor/extractors/org/org.h"
#include "server/extractor/extractors/reddit/reddit.h"
#include "server/extractor/extractors/stackexchange/stackexchange.h"
#include "server/extractor/extractors/twitter/twitter.h"
#include "server/extractor/extractors/video/video.h"
#include "server/extractor/extractors/wikipedia/wikipedia.h"
#include "server/extractor/extractors/ytdlp/ytdlp.h"
#include "server/extractor/registry.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor {

namespace {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character that ends s[0, end), or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  char32_t cp;
  const std::size_t n = DecodeUTF8(s, start, &cp);
  return n == end - start && IsUnicodeSpace(cp) ? n : 0;
}

std::string_view TrimSpace(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    const std::size_t n = DecodeUTF8(s, 0, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = SpaceBefore(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

Status CheckURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail("parse " + Quote(url) + ": " + parsed.error().message());
  return Ok();
}

void AddTime(document::Document& doc, const char* key, const Result<ZonedTime>& t) {
  if (!t || IsZeroTime(t->time)) return;
  doc.AddMetadata(key, std::string_view(FormatRFC3339(t->time, t->offset_seconds)));
}

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string readabilityExtractor::Description() const {
  return "Extracts the main article content from any web page with an article-extraction library, filtering out "
         "navigation, ads and other boilerplate.";
}

sdk::ExtractResult readabilityExtractor::Extract(document::Document& doc) const {
  if (auto ok = CheckURL(doc.URL); !ok) return sdk::AbortExtraction(ok.error());
  auto article = platform::readability::FromHTML(doc.HTML, doc.URL);
  if (!article) return sdk::ExtractFallback(article.error());
  auto text = article->RenderText();
  if (!text) return sdk::ExtractFallback(text.error());
  doc.Text = *std::move(text);
  if (!article->Title().empty()) doc.Title = article->Title();
  doc.SetFaviconURL(article->FaviconURL());
  const std::pair<const char*, const std::string*> values[] = {
      {"author", &article->Byline()},     {"description", &article->Excerpt()}, {"site_name", &article->SiteName()},
      {"image", &article->ImageURL()},    {"language", &article->Language()},
  };
  for (const auto& [key, value] : values) {
    if (!value->empty()) doc.AddMetadata(key, std::string_view(*value));
  }
  AddTime(doc, "published", article->PublishedTime());
  AddTime(doc, "modified", article->ModifiedTime());
  return sdk::Extracted();
}

sdk::PreviewResult readabilityExtractor::Preview(const document::Document& doc) const {
  if (auto ok = CheckURL(doc.URL); !ok) return sdk::AbortPreview(ok.error());
  auto article = platform::readability::FromHTML(doc.HTML, doc.URL);
  if (!article) return sdk::PreviewFallback(article.error());
  auto html = article->RenderHTML();
  if (!html) return sdk::PreviewFallback(html.error());
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(*html), "");
}

std::string basicExtractor::Description() const {
  return "Fallback extractor that strips HTML tags and extracts plain text from any web page.";
}

namespace {

// Elements that start a line of their own in a browser.
bool basicBreaksLine(std::string_view tag) {
  static constexpr std::string_view kTags[] = {
      "address", "article", "aside", "blockquote", "br", "caption", "dd", "div", "dl", "dt", "figcaption",
      "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main", "nav",
      "ol", "p", "pre", "section", "table", "td", "th", "tr", "ul"};
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

bool basicSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r'; }

}  // namespace

sdk::ExtractResult basicExtractor::Extract(document::Document& doc) const {
  using platform::html::TokenKind;
  platform::html::Tokenizer tok(doc.HTML);
  std::string recent;
  bool in_body = false;
  bool skip = false;
  // A block boundary lies between the text collected and the next text:
  // minified pages ("<h1>A</h1><p>B") would otherwise glue two words into
  // one ("AB") that no search finds.
  bool boundary = false;
  std::string title;
  std::string text;
  while (tok.Next()) {
    const platform::html::Token& t = tok.token();
    switch (t.kind) {
      case TokenKind::kStartTag:
      case TokenKind::kSelfClosingTag:
        recent = t.data;
        if (t.data == "body") in_body = true;
        if (t.data == "style" || t.data == "script" || t.data == "noscript") skip = true;
        if (basicBreaksLine(t.data)) boundary = true;
        break;
      case TokenKind::kEndTag:
        if (t.data == "body") in_body = false;
        if (t.data == "style" || t.data == "script" || t.data == "noscript") skip = false;
        if (basicBreaksLine(t.data)) boundary = true;
        break;
      case TokenKind::kText:
        if (recent == "title") title += TrimSpace(t.data);
        if (in_body && !skip && !t.data.empty()) {
          if (boundary && !text.empty() && !basicSpace(text.back()) && !basicSpace(t.data.front())) text += '\n';
          boundary = false;
          text += t.data;
        }
        break;
      case TokenKind::kComment:
      case TokenKind::kDoctype:
        break;
    }
  }
  doc.Text = std::string(TrimSpace(text));
  if (!title.empty()) doc.Title = std::move(title);
  if (doc.Text.empty() && doc.Title.empty()) return sdk::ExtractFallback(Error("no content found"));
  return sdk::Extracted();
}

sdk::PreviewResult basicExtractor::Preview(const document::Document& doc) const {
  return sdk::Previewed(EscapeHTML(doc.Text), "");
}

siteExtractorPlace::siteExtractorPlace(std::string name, std::string description, sdk::Capabilities caps,
                                       bool enabled_by_default)
    : name_(std::move(name)), description_(std::move(description)), caps_(caps) {
  if (!enabled_by_default) {
    config::Extractor defaults;
    defaults.enable = false;
    config_ = sdk::ConfigSupport(std::move(defaults), {});
  }
}

std::vector<ExtractorPtr> DefaultExtractors() {
  constexpr sdk::Capabilities kPreview{.Preview = true};
  constexpr sdk::Capabilities kEnrich{.Enrich = true};
  constexpr sdk::Capabilities kFull{.Extract = true, .Preview = true};
  struct Place {
    const char* name;
    const char* description;
    sdk::Capabilities caps;
  };
  static constexpr Place kPlaces[] = {
      {"Markdown", "Renders previews of local Markdown files.", kPreview},
      {"OrgMode", "Renders previews of local Org files.", kPreview},
      {"EmbeddedVideo", "Records the videos embedded in a page.", kEnrich},
      {"Discourse", "Extracts the posts of Discourse forum topics.", kFull},
      {"JSONLD", "Records the JSON-LD structured data of a page.", kEnrich},
      {"Reddit", "Extracts Reddit posts and their comments.", kFull},
      {"StackExchange", "Extracts Stack Exchange questions and their answers.", kFull},
      {"GoDoc", "Renders previews of Go package documentation pages.", kPreview},
      {"GitHub", "Extracts GitHub repositories, issues and pull requests.", kFull},
      {"Lobsters", "Extracts Lobsters stories and their comments.", kFull},
      {"HackerNews", "Extracts Hacker News items and their comments.", kFull},
      {"Wikipedia", "Extracts Wikipedia articles.", kFull},
      {"Mastodon", "Extracts Mastodon statuses.", kFull},
      {"Bluesky", "Extracts Bluesky posts.", kFull},
      {"Twitter", "Extracts Twitter posts.", kFull},
      {"Notion", "Extracts rendered Notion pages.", kFull},
      {"Ytdlp", "Extracts video pages through the external yt-dlp program.", kFull},
      {"ChatGPT", "Extracts shared ChatGPT conversations.", kFull},
  };
  std::vector<ExtractorPtr> out;
  out.reserve(std::size(kPlaces) + 2);
  for (const Place& p : kPlaces) {
    const std::string_view name = p.name;
    if (name == "Markdown") {
      out.push_back(std::make_shared<markdown::MarkdownExtractor>());
    } else if (name == "OrgMode") {
      out.push_back(std::make_shared<org::OrgModeExtractor>());
    } else if (name == "EmbeddedVideo") {
      out.push_back(std::make_shared<video::EmbeddedVideoExtractor>());
    } else if (name == "Discourse") {
      out.push_back(std::make_shared<discourse::DiscourseExtractor>());
    } else if (name == "GitHub") {
      out.push_back(std::make_shared<github::GitHubExtractor>());
    } else if (name == "JSONLD") {
      out.push_back(std::make_shared<jsonld::JSONLDExtractor>());
    } else if (name == "Reddit") {
      out.push_back(std::make_shared<reddit::RedditExtractor>());
    } else if (name == "StackExchange") {
      out.push_back(std::make_shared<stackexchange::StackExchangeExtractor>());
    } else if (name == "GoDoc") {
      out.push_back(std::make_shared<godoc::GoDocExtractor>());
    } else if (name == "Lobsters") {
      out.push_back(std::make_shared<lobsters::LobstersExtractor>());
    } else if (name == "HackerNews") {
      out.push_back(std::make_shared<hackernews::HackerNewsExtractor>());
    } else if (name == "Wikipedia") {
      out.push_back(std::make_shared<wikipedia::WikipediaExtractor>());
    } else if (name == "Mastodon") {
      out.push_back(std::make_shared<mastodon::MastodonExtractor>());
    } else if (name == "Twitter") {
      out.push_back(std::make_shared<twitter::TwitterExtractor>());
    } else if (name == "Notion") {
      out.push_back(std::make_shared<notion::NotionExtractor>());
    } else if (name == "Bluesky") {
      out.push_back(std::make_shared<bluesky::BlueskyExtractor>());
    } else if (name == "Ytdlp") {
      out.push_back(std::make_shared<ytdlp::YtdlpExtractor>());
    } else if (name == "ChatGPT") {
      out.push_back(std::make_shared<chatgpt::ChatGPTExtractor>());
    } else {
      out.push_back(std::make_shared<siteExtractorPlace>(p.name, p.description, p.caps, name != "Ytdlp"));
    }
  }
  out.push_back(std::make_shared<readabilityExtractor>());
  out.push_back(std::make_shared<basicExtractor>());
  return out;
}

}  // namespace vesko::server::extractor
