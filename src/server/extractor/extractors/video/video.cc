/*
 * Turns the video embeds of a page into one JSON metadata string, in two stages. Match is a cheap
 * byte search that may let through pages without a video; Extract then tokenizes the page through
 * extractVideos, which decides what really counts, and passes the list to videosJSON. A page with
 * no entries, or a list that cannot be serialised, ends in a fallback before the document is
 * touched. The working state lives inside each call, so the extractor carries nothing from one
 * page to the next.
 */
#include "server/extractor/extractors/video/video.h"

#include <cstring>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/html/tokenizer.h"
#include "server/extractor/textutil/textutil.h"

namespace vesko::server::extractor::video {

namespace html = platform::html;

namespace {

// The player addresses of the supported services, lower case.
constexpr std::string_view kVideoEmbedPrefixes[] = {
    "https://www.youtube.com/embed/",
    "https://www.youtube.com/v/",
    "https://youtube.com/embed/",
    "https://youtube.com/v/",
    "https://youtu.be/",
    "https://player.vimeo.com/video/",
    "https://vimeo.com/video/",
    "https://www.dailymotion.com/embed/",
    "https://www.bitchute.com/embed/",
    "https://bitchute.com/embed/",
    "https://rumble.com/embed/",
    "https://player.twitch.tv/",
    "https://www.facebook.com/plugins/video",
    "https://www.instagram.com/p/",
    "https://www.tiktok.com/embed/",
    "https://ok.ru/videoembed/",
    "https://rutube.ru/play/embed/",
    "https://www.ted.com/talks/",
    "https://fast.wistia.net/embed/",
    "https://cdn.jwplayer.com/players/",
    "https://players.brightcove.net/",
    "https://www.metacafe.com/embed/",
    "https://streamable.com/e/",
    "https://odysee.com/$/embed/",
};

// The element names after "<" that make a page worth scanning.
constexpr std::string_view kVideoMarkerNames[] = {"iframe", "video", "embed", "object"};

// Folds s alone, so lower_prefix must already be lower case: a capital letter in either table
// above would keep its row from matching.
bool videoHasPrefixFold(std::string_view s, std::string_view lower_prefix) {
  // Keeps the index below in bounds, as when a page ends in "<if" and "if" is tested against
  // "iframe".
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (LowerASCII(s[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// The first attribute of that name wins. The result points into the tokenizer's current token, so
// it is used before the next call to Next().
const std::string* videoAttr(const html::Tokenizer& tok, std::string_view name) {
  for (const html::TokenAttribute* a = tok.attrs_begin(); a != tok.attrs_end(); ++a) {
    if (a->name == name) return &a->value;
  }
  return nullptr;
}

// Merges a missing attribute with an empty one, which lets callers test empty() alone.
std::string_view videoAttrOr(const html::Tokenizer& tok, std::string_view name) {
  const std::string* v = videoAttr(tok, name);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

}  // namespace

std::string EmbeddedVideoExtractor::Description() const {
  return "Scans HTML for embedded video tags (iframe, video, embed, object) and stores discovered video URLs in "
         "document metadata.";
}

bool EmbeddedVideoExtractor::Match(const document::Document& doc) const {
  // A plain search for "<" followed by a marker name in any case: no copy
  // of the page is made.
  const std::string_view page = doc.HTML;
  const char* p = page.data();
  const char* const end = p + page.size();
  while (p < end) {
    const void* lt = std::memchr(p, '<', static_cast<std::size_t>(end - p));
    if (lt == nullptr) return false;
    // Stepping past the "<" makes the loop advance. When it was the last byte, rest is empty, no
    // name fits and the loop ends.
    p = static_cast<const char*>(lt) + 1;
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    for (std::string_view name : kVideoMarkerNames) {
      // The name need not end here, so "<videos>" passes too; the cost is one tokenizer pass that
      // finds nothing.
      if (videoHasPrefixFold(rest, name)) return true;
    }
  }
  return false;
}

bool isVideoEmbedURL(std::string_view url) {
  for (std::string_view prefix : kVideoEmbedPrefixes) {
    if (videoHasPrefixFold(url, prefix)) return true;
  }
  return false;
}

std::vector<videoEntry> extractVideos(std::string_view page) {
  std::vector<videoEntry> entries;
  // Keyed by the trimmed URL without its element kind, so one address in an iframe and an embed
  // gives a single entry.
  std::unordered_set<std::string> seen;
  // A flag, not a depth: however many video tags are open, the first end tag clears it, and an
  // unclosed one leaves it set to the end of the page.
  bool in_video = false;
  const auto add = [&](std::string_view url, std::string_view type, std::string_view mime) {
    const std::string_view trimmed = textutil::TrimUnicodeSpace(url);
    if (trimmed.empty()) return;
    auto [it, inserted] = seen.emplace(trimmed);
    if (!inserted) return;
    // Copies the strings, since the views refer to attributes of a token that the next step
    // replaces.
    entries.push_back({std::string(trimmed), std::string(type), std::string(mime)});
  };
  // Text is of no interest here: leave its references undecoded.
  html::Tokenizer tok(page, /*decode_references=*/false);
  while (tok.Next()) {
    const html::Token& t = tok.token();
    if (t.kind == html::TokenKind::kEndTag) {
      if (t.data == "video") in_video = false;
      continue;
    }
    if (t.kind != html::TokenKind::kStartTag && t.kind != html::TokenKind::kSelfClosingTag) continue;
    const std::string& name = t.data;
    if (name == "iframe") {
      const std::string_view src = videoAttrOr(tok, "src");
      if (!src.empty() && isVideoEmbedURL(src)) add(src, "iframe", {});
    } else if (name == "embed") {
      const std::string_view src = videoAttrOr(tok, "src");
      if (!src.empty() && isVideoEmbedURL(src)) add(src, "embed", videoAttrOr(tok, "type"));
    } else if (name == "object") {
      const std::string_view data = videoAttrOr(tok, "data");
      if (!data.empty() && isVideoEmbedURL(data)) add(data, "object", videoAttrOr(tok, "type"));
    } else if (name == "video") {
      const std::string_view src = videoAttrOr(tok, "src");
      // No service check here: a video element's own file counts whatever its host, relative paths
      // included.
      if (!src.empty()) add(src, "video", videoAttrOr(tok, "type"));
      // Set even without a src, because the files may be named by the source children alone.
      in_video = true;
    } else if (name == "source") {
      // Skips the source children of other elements, such as audio and picture.
      if (!in_video) continue;
      const std::string_view src = videoAttrOr(tok, "src");
      if (!src.empty()) add(src, "video", videoAttrOr(tok, "type"));
    }
  }
  return entries;
}

// The ordered JSON type keeps keys as inserted, url, type, then mime, so the stored text is
// stable.
std::string videosJSON(const std::vector<videoEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const videoEntry& e : entries) {
    nlohmann::ordered_json item = {{"url", e.URL}, {"type", e.Type}};
    if (!e.Mime.empty()) item["mime"] = e.Mime;
    list.push_back(std::move(item));
  }
  return list.dump();
}

sdk::ExtractResult EmbeddedVideoExtractor::Extract(document::Document& doc) const {
  const std::vector<videoEntry> entries = extractVideos(doc.HTML);
  if (entries.empty()) return sdk::ExtractFallback();
  std::string text;
  // dump() throws on strings that are not valid UTF-8, which a page's attributes may contain; the
  // error then travels with the fallback.
  try {
    text = videosJSON(entries);
  } catch (const nlohmann::json::exception& e) {
    return sdk::ExtractFallback(Error(e.what()));
  }
  doc.AddMetadata("videos", std::string_view(text));
  return sdk::Extracted();
}

}  // namespace vesko::server::extractor::video
