// Status URLs, authors and short links of tweets.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/extractors/twitter/twitter.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::twitter {

namespace html = platform::html;

namespace {

struct twLinkSelectors {
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector metaURL = Must("meta[itemprop=\"url\"]");
  html::Selector linkURL = Must("link[itemprop=\"url\"]");
  html::Selector time = Must("time");
  html::Selector hrefAnchor = Must("a[href]");
  html::Selector statusAnchor = Must("a[href*=\"/status/\"]");
  html::Selector author = Must("[itemprop=\"author\"]");
  html::Selector authorName = Must("meta[itemprop=\"name\"]");
  html::Selector authorAlternate = Must("meta[itemprop=\"alternateName\"]");
  html::Selector userName = Must("[data-testid=\"User-Name\"]");
  html::Selector anchor = Must("a");
  html::Selector datePublished = Must("meta[itemprop=\"datePublished\"]");
  html::Selector dateCreated = Must("meta[itemprop=\"dateCreated\"]");
  html::Selector timeDatetime = Must("time[datetime]");
};

const twLinkSelectors& twLinkSel() {
  static const twLinkSelectors s;
  return s;
}

std::string_view twTrim(std::string_view s) { return textutil::TrimUnicodeSpace(s); }

std::string twResolve(std::string_view text, const boost::urls::url_view* base) {
  if (base == nullptr) return std::string(text);
  return urlutil::ResolveURL(*base, text);
}

bool twDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view twStripAt(std::string_view s) {
  if (s.starts_with('@')) s.remove_prefix(1);
  return s;
}

bool twIsShortHost(std::string_view host) {
  return std::find(std::begin(kShortLinkHosts), std::end(kShortLinkHosts), host) != std::end(kShortLinkHosts);
}

// Splits at runs of Unicode white space; invalid bytes belong to words.
std::vector<std::string_view> twFields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = DecodeUTF8(text, i, &cp);
    const bool space = n > 0 && textutil::IsUnicodeSpace(cp);
    if (n == 0) n = 1;
    if (space) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool twIsCorePunct(char c) {
  switch (c) {
    case '.': case ',': case '!': case '?': case ';': case ':': case '(': case ')': case '[': case ']':
    case '{': case '}': case '<': case '>': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string hostOf(const boost::urls::url_view& u) {
  if (!u.has_authority()) return {};
  std::string host(u.encoded_host());
  for (char& c : host) c = LowerASCII(c);
  return host;
}

std::optional<std::string> decodeSegment(std::string_view segment) {
  auto pct = boost::urls::make_pct_string_view(segment);
  if (!pct) return std::nullopt;
  return pct->decode();
}

bool isTwitterHost(std::string_view host) {
  return std::find(std::begin(kHosts), std::end(kHosts), host) != std::end(kHosts);
}

bool validHandle(std::string_view handle) {
  if (handle.empty() || EqualFoldASCII(handle, "i") || EqualFoldASCII(handle, "web")) return false;
  return std::all_of(handle.begin(), handle.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string statusID(std::string_view text) {
  const std::vector<std::string> pieces = urlutil::PathSegments(text);
  return pieces.empty() ? std::string() : pieces.back();
}

std::string buildStatusURL(std::string_view handle, std::string_view id) {
  std::string out = "https://";
  out += kCanonicalHost;
  if (validHandle(handle)) {
    out += '/';
    out += handle;
    out += "/status/";
  } else {
    out += "/i/status/";
  }
  out += id;
  return out;
}

std::optional<statusURL> canonicalStatusURL(std::string_view text, const boost::urls::url_view* base) {
  text = twTrim(text);
  if (text.empty()) return std::nullopt;
  const std::string resolved = twResolve(text, base);
  auto u = boost::urls::parse_uri_reference(resolved);
  if (!u || !isTwitterHost(hostOf(*u))) return std::nullopt;
  const std::vector<std::string> pieces = urlutil::PathSegments(u->encoded_path());
  std::size_t at = pieces.size();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "status") {
      at = i;
      break;
    }
  }
  if (at == pieces.size()) return std::nullopt;
  std::optional<std::string> id = decodeSegment(pieces[at + 1]);
  if (!id || !twDigits(*id)) return std::nullopt;
  std::string handle;
  if (at == 1) {
    if (std::optional<std::string> h = decodeSegment(pieces[0]); h && validHandle(*h)) handle = std::move(*h);
  }
  return statusURL{.url = buildStatusURL(handle, *id), .handle = std::move(handle)};
}

std::optional<statusURL> tweetStatusURL(const html::Node& tweet, const boost::urls::url_view* page_url,
                                        std::string_view author_handle) {
  const twLinkSelectors& sel = twLinkSel();
  std::vector<std::string_view> candidates;
  for (const html::Node* m : tweet.FindAll(sel.metaURL)) candidates.push_back(m->AttrOr("content"));
  for (const html::Node* l : tweet.FindAll(sel.linkURL)) candidates.push_back(l->AttrOr("href"));
  if (auto id = tweet.Attr("itemid")) candidates.push_back(*id);
  for (const html::Node* t : tweet.FindAll(sel.time)) {
    if (const html::Node* a = t->Closest(sel.hrefAnchor)) candidates.push_back(a->AttrOr("href"));
  }
  for (const html::Node* a : tweet.FindAll(sel.statusAnchor)) candidates.push_back(a->AttrOr("href"));

  for (std::string_view c : candidates) {
    std::optional<statusURL> found = canonicalStatusURL(c, page_url);
    if (!found) continue;
    if (!found->handle.empty()) return found;
    if (validHandle(author_handle)) {
      return statusURL{.url = buildStatusURL(author_handle, statusID(found->url)),
                       .handle = std::string(author_handle)};
    }
    return found;
  }
  if (auto id = tweet.Attr("data-tweet-id"); id && twDigits(*id)) {
    if (validHandle(author_handle)) {
      return statusURL{.url = buildStatusURL(author_handle, *id), .handle = std::string(author_handle)};
    }
    return statusURL{.url = buildStatusURL({}, *id), .handle = {}};
  }
  if (page_url != nullptr) return canonicalStatusURL(page_url->buffer(), page_url);
  return std::nullopt;
}

std::optional<std::string> twitterProfileHandle(std::string_view address) {
  auto u = boost::urls::parse_uri_reference(twTrim(address));
  if (!u) return std::nullopt;
  if (u->has_scheme() && !isTwitterHost(hostOf(*u))) return std::nullopt;
  const std::vector<std::string> pieces = urlutil::PathSegments(u->encoded_path());
  if (pieces.size() != 1) return std::nullopt;
  std::optional<std::string> handle = decodeSegment(pieces[0]);
  if (!handle || !validHandle(*handle)) return std::nullopt;
  return handle;
}

std::pair<std::string, std::string> cleanAuthor(std::string_view name, std::string_view handle) {
  std::string h = platform::sanitizer::SanitizeText(handle);
  if (!validHandle(h)) h.clear();
  return {platform::sanitizer::SanitizeText(name), std::move(h)};
}

std::pair<std::string, std::string> tweetAuthor(const html::Node& tweet) {
  const twLinkSelectors& sel = twLinkSel();
  if (const html::Node* author = tweet.Find(sel.author)) {
    const std::string name = firstMetaContent(*author, sel.authorName);
    const std::string handle(twStripAt(firstMetaContent(*author, sel.authorAlternate)));
    if (!name.empty() || !handle.empty()) return cleanAuthor(name, handle);
  }
  std::string name, handle;
  if (const html::Node* user = tweet.Find(sel.userName)) {
    for (const html::Node* a : user->FindAll(sel.anchor)) {
      const std::string text(twTrim(a->TextContent()));
      if (text.starts_with('@')) {
        if (handle.empty()) handle = text.substr(1);
      } else if (!text.empty() && name.empty()) {
        name = text;
      }
      if (!name.empty() && !handle.empty()) break;
    }
  }
  if (name.empty() || handle.empty()) {
    for (const html::Node* a : tweet.FindAll(sel.hrefAnchor)) {
      const std::optional<std::string> profile = twitterProfileHandle(a->AttrOr("href"));
      if (!profile) continue;
      const std::string text(twTrim(a->TextContent()));
      if (text.empty()) continue;
      if (text.starts_with('@')) {
        if (handle.empty()) handle = text.substr(1);
      } else if (name.empty() && (handle.empty() || EqualFoldASCII(handle, *profile))) {
        name = text;
      }
      if (handle.empty()) handle = *profile;
      if (!name.empty() && !handle.empty()) break;
    }
  }
  return cleanAuthor(name, handle);
}

std::string formatAuthor(std::string_view name, std::string_view handle) {
  const std::string_view n = twTrim(name);
  const std::string_view h = twStripAt(twTrim(handle));
  std::string out;
  if (!n.empty() && !h.empty()) {
    out.reserve(n.size() + h.size() + 4);
    out += n;
    out += " (@";
    out += h;
    out += ')';
  } else if (!n.empty()) {
    out = n;
  } else if (!h.empty()) {
    out = "@";
    out += h;
  }
  return out;
}

std::pair<std::string, std::string> authorFromPageTitle(std::string_view title) {
  title = twTrim(title);
  if (std::size_t at = title.find(" on X:"); at != std::string_view::npos) {
    title = title.substr(0, at);
  } else if (at = title.find(" on Twitter:"); at != std::string_view::npos) {
    title = title.substr(0, at);
  }
  if (title.ends_with(" on X")) title.remove_suffix(5);
  if (title.ends_with(" on Twitter")) title.remove_suffix(11);
  if (const std::size_t open = title.rfind(" (@"); open != std::string_view::npos && title.ends_with(')')) {
    const std::string_view candidate = title.substr(open + 3, title.size() - open - 4);
    if (validHandle(candidate)) {
      return {platform::sanitizer::SanitizeText(twTrim(title.substr(0, open))), platform::sanitizer::SanitizeText(candidate)};
    }
  }
  return {platform::sanitizer::SanitizeText(title), {}};
}

std::string tweetPublished(const html::Node& tweet) {
  const twLinkSelectors& sel = twLinkSel();
  std::string out = firstMetaContent(tweet, sel.datePublished);
  if (out.empty()) out = firstMetaContent(tweet, sel.dateCreated);
  if (out.empty()) {
    if (const html::Node* t = tweet.Find(sel.timeDatetime)) out = std::string(twTrim(t->AttrOr("datetime")));
  }
  return out;
}

std::string firstMetaContent(const html::Node& element, const html::Selector& selector) {
  const html::Node* m = element.Find(selector);
  return m == nullptr ? std::string() : std::string(twTrim(m->AttrOr("content")));
}

std::string firstPageMeta(const html::Document& page, std::initializer_list<const html::Selector*> selectors) {
  for (const html::Selector* s : selectors) {
    std::string v = firstMetaContent(*page.root(), *s);
    if (!v.empty()) return v;
  }
  return {};
}

bool isTCOURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  return u && twIsShortHost(hostOf(*u));
}

std::string parseOriginalTweetLinkURL(std::string_view text, bool bare_host) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos ||
      text.find("\u2026") != std::string_view::npos || text.find("...") != std::string_view::npos) {
    return {};
  }
  std::string candidate;
  if (bare_host && text.find("://") == std::string_view::npos) candidate = "https://";
  candidate += text;
  auto parsed = boost::urls::parse_uri_reference(candidate);
  if (!parsed || !parsed->has_scheme()) return {};
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (char& c : scheme) c = LowerASCII(c);
  if (scheme != "http" && scheme != "https") return {};
  u.set_scheme(scheme);
  if (u.encoded_host().find('.') == std::string_view::npos) return {};
  std::string out(u.buffer());
  if (isTCOURL(out)) return {};
  return out;
}

std::string originalTweetLinkURL(const html::Node& anchor) {
  for (std::string_view attr : {std::string_view("data-expanded-url"), std::string_view("title")}) {
    std::string out = parseOriginalTweetLinkURL(twTrim(anchor.AttrOr(attr)), false);
    if (!out.empty()) return out;
  }
  return parseOriginalTweetLinkURL(twTrim(anchor.TextContent()), true);
}

std::vector<tweetLink> rewriteTweetLinks(html::Node* text_element, const boost::urls::url_view* page_url) {
  std::vector<tweetLink> links;
  if (text_element == nullptr) return links;
  for (html::Node* a : text_element->FindAll(twLinkSel().hrefAnchor)) {
    std::string resolved = twResolve(twTrim(a->AttrOr("href")), page_url);
    if (!isTCOURL(resolved)) continue;
    std::string full = originalTweetLinkURL(*a);
    if (full.empty()) {
      a->RemoveAttr("href");
      continue;
    }
    (void)a->SetAttr("href", full);
    if (twTrim(a->TextContent()) == resolved) {
      // The visible short address becomes the full one.
      html::Node* first = a->first_child();
      while (first->next_sibling() != nullptr) first->next_sibling()->Detach();
      if (first->IsText()) {
        (void)first->SetText(full);
      } else {
        (void)first->ReplaceWithHTML(html::Escape(full));
      }
    }
    links.push_back(tweetLink{.shortURL = std::move(resolved), .originalURL = std::move(full)});
  }
  return links;
}

std::string replaceTweetLinkURLs(std::string text, const std::vector<tweetLink>& links) {
  for (const tweetLink& l : links) {
    if (l.shortURL.empty()) continue;
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(l.shortURL); at != std::string::npos; at = text.find(l.shortURL, start)) {
      out.append(text, start, at - start);
      out += l.originalURL;
      start = at + l.shortURL.size();
    }
    if (start == 0) continue;
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string normalizeTweetTextLinks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view word : twFields(text)) {
    std::size_t b = 0, e = word.size();
    while (b < e && twIsCorePunct(word[b])) ++b;
    while (e > b && twIsCorePunct(word[e - 1])) --e;
    const std::string_view core = word.substr(b, e - b);
    if (!out.empty()) out += ' ';
    if (!core.empty() && (isTCOURL(core) || !parseOriginalTweetLinkURL(core, true).empty())) {
      const std::size_t at = word.find(core);
      out += word.substr(0, at);
      out += "{url}";
      out += word.substr(at + core.size());
    } else {
      out += word;
    }
  }
  return out;
}

}  // namespace vesko::server::extractor::twitter
