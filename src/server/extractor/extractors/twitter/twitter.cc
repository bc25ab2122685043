/*
 * Finds the tweets in a parsed page and makes a separate document of each one that has a status
 * URL. Extract hands each tweet element to tweetDocument, which reads author, address and text,
 * rewrites links in the parsed tree and then serializes the body from it. If no element yields a
 * tweet, tweetDocumentFromPage builds one from the page's address and meta tags. Both paths use
 * twNewTweet, whose "type" metadata lets Match and Extract recognize a finished tweet later. The
 * helpers pass raw node pointers, so the parsed page must outlive them.
 */
#include "server/extractor/extractors/twitter/twitter.h"

#include <unordered_set>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::twitter {

namespace html = platform::html;

namespace {

constexpr std::string_view kTweetType = "tweet";
constexpr std::string_view kBareTweetTitle = "Twitter tweet";

struct twSelectors {
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector tweets = Must(
      "[itemtype$=\"/SocialMediaPosting\"], article[data-tweet-id], article[data-testid=\"tweet\"], "
      "article[role=\"article\"], [data-testid=\"tweet\"]");
  html::Selector structured[2] = {Must("meta[itemprop=\"articleBody\"]"), Must("meta[itemprop=\"text\"]")};
  // Tried in order, from dedicated text markers down to a bare dir="auto", which can also match
  // unrelated content; the order decides which element wins. Meta tags are excluded because they
  // carry their text in an attribute, not as child text.
  html::Selector visible[6] = {
      Must("[data-testid=\"tweetText\"]"), Must("[itemprop=\"articleBody\"]:not(meta)"),
      Must("[itemprop=\"text\"]:not(meta)"), Must("[data-contents=\"true\"]"),
      Must("[lang][dir=\"auto\"]"), Must("[dir=\"auto\"]"),
  };
  html::Selector media = Must(std::string("[data-testid=\"tweetPhoto\"] img, img[src*=\"") + std::string(kMediaHost) +
                              "/media/\"], video[poster]");
  html::Selector ogDescription = Must("meta[property=\"og:description\"]");
  html::Selector twitterDescription = Must("meta[name=\"twitter:description\"]");
  html::Selector description = Must("meta[name=\"description\"]");
  html::Selector ogTitle = Must("meta[property=\"og:title\"]");
  html::Selector twitterTitle = Must("meta[name=\"twitter:title\"]");
  html::Selector titleMeta = Must("meta[name=\"title\"]");
  html::Selector articleAuthor = Must("meta[property=\"article:author\"]");
  html::Selector published = Must("meta[property=\"article:published_time\"]");
  html::Selector ogImage = Must("meta[property=\"og:image\"]");
  html::Selector twitterImage = Must("meta[name=\"twitter:image\"]");
};

// Built on first use and then shared. C++ guarantees that even concurrent first calls construct a
// local static once.
const twSelectors& twSel() {
  static const twSelectors s;
  return s;
}

std::string_view twPageTrim(std::string_view s) { return textutil::TrimUnicodeSpace(s); }

bool twIsTweetDocument(const document::Document& doc) {
  if (!doc.Metadata) return false;
  auto it = doc.Metadata->find("type");
  // get_ref throws if the JSON value is not a string, so is_string has to come first.
  return it != doc.Metadata->end() && it->second.is_string() &&
         it->second.get_ref<const std::string&>() == kTweetType;
}

// Sets what both extraction paths share; the callers add text, HTML and date. "Ann" and "ann_1"
// give the title "Twitter tweet: Ann (@ann_1)" and the handle "@ann_1". With neither, the bare
// title is used and the author and handle keys are left out.
document::Document twNewTweet(std::string url, std::uint64_t user_id, std::string_view name, std::string_view handle) {
  document::Document d;
  d.URL = std::move(url);
  d.UserID = user_id;
  const std::string author = formatAuthor(name, handle);
  d.Title = author.empty() ? std::string(kBareTweetTitle) : std::string(kBareTweetTitle) + ": " + author;
  d.AddMetadata("type", kTweetType);
  if (!author.empty()) d.AddMetadata("author", std::string_view(author));
  if (!handle.empty()) d.AddMetadata("handle", std::string_view("@" + std::string(handle)));
  return d;
}

}  // namespace

// The loop runs one step past the end so that the last piece is flushed by the same code as the
// others. CR LF counts as one break, while a lone CR stays in the text. For "x\r\ny" the CR at 1
// flushes "x", i moves on to the LF at 2, and the next piece starts at 3.
std::string paragraphHTML(std::string_view text) {
  std::string out = "<p>";
  out.reserve(text.size() + text.size() / 8 + 8);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      continue;
    }
    textutil::AppendEscapedHTML(out, text.substr(start, i - start));
    if (i == text.size()) break;
    if (text[i] == '\r') ++i;
    out += "<br>";
    start = i + 1;
  }
  out += "</p>";
  return out;
}

std::vector<html::Node*> findTweetSelections(const html::Document& page) { return page.FindAll(twSel().tweets); }

// Keeps a caption from being taken for the tweet. Once links are replaced by one placeholder,
// either text may contain the other, so a shortened version still counts. An empty candidate is
// contained in any text, which is why tweetText skips blank ones first.
bool relatedTweetText(std::string_view structured, std::string_view candidate) {
  if (structured.empty()) return true;
  const std::string a = normalizeTweetTextLinks(structured);
  const std::string b = normalizeTweetTextLinks(candidate);
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

// The structured text mainly serves as a check: the first visible element that agrees with it
// supplies both text and node, since link rewriting and the HTML body work on a node. If none
// agrees, the structured text is returned with a null node.
std::pair<std::string, html::Node*> tweetText(const html::Node& tweet) {
  const twSelectors& sel = twSel();
  std::string structured;
  for (const html::Selector& s : sel.structured) {
    for (const html::Node* m : tweet.FindAll(s)) {
      const std::string_view v = twPageTrim(m->AttrOr("content"));
      if (!v.empty()) {
        structured = v;
        break;
      }
    }
    if (!structured.empty()) break;
  }
  for (const html::Selector& s : sel.visible) {
    for (html::Node* el : tweet.FindAll(s)) {
      // v below points into this string, so it needs a name that lives until the return has copied
      // v.
      const std::string content = el->TextContent();
      const std::string_view v = twPageTrim(content);
      if (v.empty() || !relatedTweetText(structured, v)) continue;
      return {std::string(v), el};
    }
  }
  return {std::move(structured), nullptr};
}

std::string tweetContentHTML(const html::Node& tweet, const html::Node* text_element, std::string_view text) {
  std::string out;
  if (text_element != nullptr) {
    out = text_element->InnerHTML();
    // An element with blank markup is treated like a missing one, and the paragraph built from
    // text takes over.
    if (IsBlankASCII(out)) out.clear();
  }
  if (out.empty() && !text.empty()) out = paragraphHTML(text);
  const std::vector<html::Node*> media = tweet.FindAll(twSel().media);
  if (!media.empty()) {
    out += "<figure>";
    for (const html::Node* m : media) m->AppendOuterHTML(out);
    out += "</figure>";
  }
  return out;
}

std::string pageTweetHTML(std::string_view description, std::string_view image_url,
                          const boost::urls::url_view* page_url) {
  std::string out = paragraphHTML(description);
  const std::string_view image = twPageTrim(image_url);
  if (image.empty()) return out;
  const std::string resolved = page_url == nullptr ? std::string(image) : urlutil::ResolveURL(*page_url, image);
  auto u = boost::urls::parse_uri_reference(resolved);
  // An address such as "javascript:alert(1)" has a scheme but no host and ends here. The paragraph
  // is still returned, just without a figure.
  if (!u || !u->has_scheme() || hostOf(*u).empty()) return out;
  if (!EqualFoldASCII(u->scheme(), "http") && !EqualFoldASCII(u->scheme(), "https")) return out;
  out += "<figure><img src=\"";
  textutil::AppendEscapedHTML(out, resolved);
  out += "\" alt=\"\"></figure>";
  return out;
}

// The order of steps matters. The author comes first because its handle can complete a status URL
// that names none. The text is read before the links are rewritten, so short addresses in it are
// replaced separately. The body is serialized last, from the tree that was changed in place.
std::optional<document::Document> tweetDocument(html::Node* tweet, const boost::urls::url_view* page_url,
                                                std::uint64_t user_id) {
  auto [name, author_handle] = tweetAuthor(*tweet);
  std::optional<statusURL> status = tweetStatusURL(*tweet, page_url, author_handle);
  if (!status) return std::nullopt;
  auto [text, text_element] = tweetText(*tweet);
  const std::vector<tweetLink> links = rewriteTweetLinks(text_element, page_url);
  if (!links.empty()) text = replaceTweetLinkURLs(std::move(text), links);
  html::Node* const one[] = {tweet};
  urlutil::RewriteURLs(one, page_url);
  std::string body = tweetContentHTML(*tweet, text_element, text);

  // The handle in the status URL wins, so the metadata agrees with the address: a link to
  // /bob/status/5 in a tweet by ann gives "@bob". The reference stays valid because only
  // status->url is moved from.
  const std::string& handle = status->handle.empty() ? author_handle : status->handle;
  document::Document d = twNewTweet(std::move(status->url), user_id, name, handle);
  if (std::string published = tweetPublished(*tweet); !published.empty()) {
    d.AddMetadata("published", std::string_view(published));
  }
  d.Text = std::move(text);
  d.HTML = std::move(body);
  return d;
}

std::optional<document::Document> tweetDocumentFromPage(const html::Document& page,
                                                        const boost::urls::url_view* page_url,
                                                        std::uint64_t user_id) {
  if (page_url == nullptr) return std::nullopt;
  std::optional<statusURL> status = canonicalStatusURL(page_url->buffer(), page_url);
  if (!status) return std::nullopt;
  const twSelectors& sel = twSel();
  std::string text = firstPageMeta(page, {&sel.ogDescription, &sel.twitterDescription, &sel.description});
  if (text.empty()) return std::nullopt;
  auto [name, handle] = authorFromPageTitle(firstPageMeta(page, {&sel.ogTitle, &sel.twitterTitle, &sel.titleMeta}));
  std::string url;
  if (!handle.empty()) {
    url = buildStatusURL(handle, statusID(status->url));
  } else {
    url = std::move(status->url);
    handle = std::move(status->handle);
  }
  if (handle.empty()) {
    // The parsed author address is a view into this string, so the string is kept in a variable.
    const std::string author_url = firstPageMeta(page, {&sel.articleAuthor});
    auto author = boost::urls::parse_uri_reference(author_url);
    if (author && isTwitterHost(hostOf(*author))) {
      std::string path = author->path();
      std::string_view p = path;
      while (p.starts_with('/')) p.remove_prefix(1);
      while (p.ends_with('/')) p.remove_suffix(1);
      if (validHandle(p)) {
        handle = std::string(p);
        url = buildStatusURL(handle, statusID(url));
      }
    }
  }
  const std::string image = firstPageMeta(page, {&sel.ogImage, &sel.twitterImage});
  document::Document d = twNewTweet(std::move(url), user_id, name, handle);
  if (std::string published = firstPageMeta(page, {&sel.published}); !published.empty()) {
    d.AddMetadata("published", std::string_view(published));
  }
  // Stored as the page gave it, possibly relative; the resolved form appears in the HTML alone.
  if (!image.empty()) d.AddMetadata("image", std::string_view(image));
  d.HTML = pageTweetHTML(text, image, page_url);
  // Moved after the HTML has been built from it.
  d.Text = std::move(text);
  return d;
}

std::string TwitterExtractor::Description() const {
  return "Extracts tweets as individual documents from Twitter and X feeds, profiles, and tweet pages.";
}

bool TwitterExtractor::Match(const document::Document& doc) const {
  if (twIsTweetDocument(doc)) return true;
  auto u = boost::urls::parse_uri_reference(doc.URL);
  return u && isTwitterHost(hostOf(*u));
}

sdk::ExtractResult TwitterExtractor::Extract(document::Document& doc) const {
  // Returning before SkipIndexing is touched keeps a finished tweet indexable and stops it from
  // being split again.
  if (twIsTweetDocument(doc)) return sdk::Extracted();
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  auto parsed = boost::urls::parse_uri_reference(doc.URL);
  if (!parsed) return sdk::ExtractFallback(Error(parsed.error().message()));
  // The view refers to the characters of doc.URL, which must not change while base is in use.
  const boost::urls::url_view base = *parsed;

  std::vector<document::Document> tweets;
  // Keyed by canonical URL, because nested elements or repeats in a feed can yield the same tweet
  // again. The first in document order is kept.
  std::unordered_set<std::string> seen;
  for (html::Node* tweet : findTweetSelections(*page)) {
    std::optional<document::Document> d = tweetDocument(tweet, &base, doc.UserID);
    if (!d || !seen.insert(d->URL).second) continue;
    tweets.push_back(std::move(*d));
  }
  if (tweets.empty()) {
    if (std::optional<document::Document> d = tweetDocumentFromPage(*page, &base, doc.UserID)) {
      tweets.push_back(std::move(*d));
    }
  }
  // A page without tweets stays as it came, so that the fallbacks index it.
  if (tweets.empty()) return sdk::ExtractFallback();
  // Set once there is at least one tweet to take the page's place; the fallback returns above
  // leave doc unflagged.
  doc.SkipIndexing = true;
  doc.ExtraDocuments.reserve(doc.ExtraDocuments.size() + tweets.size());
  for (document::Document& t : tweets) doc.ExtraDocuments.push_back(std::move(t));
  return sdk::Extracted();
}

// Title and text are escaped here, but the document's HTML is joined in raw, so the sanitizer has
// to run last, over the whole string. Text is used when the HTML is blank.
sdk::PreviewResult TwitterExtractor::Preview(const document::Document& doc) const {
  std::string out;
  if (const std::string_view title = twPageTrim(doc.Title); !title.empty()) {
    out += "<h2>";
    textutil::AppendEscapedHTML(out, title);
    out += "</h2>";
  }
  if (!IsBlankASCII(doc.HTML)) {
    out += doc.HTML;
  } else if (!IsBlankASCII(doc.Text)) {
    out += paragraphHTML(doc.Text);
  }
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(out), "");
}

}  // namespace vesko::server::extractor::twitter
