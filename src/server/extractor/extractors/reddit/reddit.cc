/*
 * Reads a Reddit post page into a post with its comments and writes that out as index text or
 * preview HTML. Extract and Preview both run parseRedditPost, which takes the post ID from the
 * URL, finds the post's element, reads it and the comment elements, and then fills gaps from the
 * page's JSON-LD. Sources for a value are tried in order of preference, and blank ones are passed
 * over. Body and comment HTML keep the page's own markup, so the assembled preview has to go
 * through the sanitiser last. Recursion over JSON-LD ends once its level passes kMaxDepth.
 */
#include "server/extractor/extractors/reddit/reddit.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::reddit {

namespace html = platform::html;
using nlohmann::json;

namespace {

// Parsed selectors shared by the lookups below. In the arrays the order is the preference: the
// lookups walk them from the front and stop at the first usable match, so a broad selector such as
// the bare h1 or "main article" has to stay at the end, or it would hide the precise ones.
struct rdSelectors {
  // The texts are constants, so a selector that does not parse shows up when the set is first
  // built, whatever page is being read.
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector posts[6] = {Must("shreddit-post"),
                             Must("[data-fullname^=\"t3_\"]"),
                             Must("[data-testid=\"post-container\"]"),
                             Must("[itemtype$=\"/DiscussionForumPosting\"]"),
                             Must("[itemtype$=\"/SocialMediaPosting\"]"),
                             Must("main article")};
  // Marks a candidate that holds a post title. findPost uses it to choose between several matches
  // when neither the ID nor the view context settles it.
  html::Selector titled = Must("h1[slot=\"title\"], [itemprop=\"headline\"], p.title a.title");

  html::Selector title[5] = {Must("h1[slot=\"title\"]"), Must("[data-testid=\"post-title\"]"),
                             Must("[itemprop=\"headline\"]"), Must("p.title a.title"), Must("h1")};
  html::Selector ogTitle = Must("meta[property=\"og:title\"]");
  html::Selector twitterTitle = Must("meta[name=\"twitter:title\"]");
  html::Selector pageTitle = Must("title");
  html::Selector author[5] = {Must("[slot=\"authorName\"]"), Must("[noun=\"post_author\"]"),
                              Must("[data-testid=\"post_author_link\"]"), Must(".tagline .author"),
                              Must("[rel=\"author\"]")};
  html::Selector score[4] = {Must("[data-testid=\"post-score\"]"), Must("[data-click-id=\"score\"]"),
                             Must(".score.unvoted"), Must("[itemprop=\"upvoteCount\"]")};
  html::Selector timeDatetime = Must("time[datetime]");
  html::Selector datePublished = Must("[itemprop=\"datePublished\"]");
  html::Selector flair[3] = {Must("shreddit-post-flair"), Must("[slot=\"post-flair\"]"), Must(".linkflairlabel")};
  html::Selector link[3] = {Must("p.title a.title"), Must("a[data-click-id=\"body\"]"),
                            Must("[slot=\"outbound-link\"]")};
  // The two itemprop entries leave out meta elements: those carry their text in the content
  // attribute and have no inner text, so metaBody covers them separately.
  html::Selector body[7] = {Must("[slot=\"text-body\"]"),
                            Must("shreddit-post-text-body"),
                            Must("[data-testid=\"post-content\"]"),
                            Must("[data-click-id=\"text\"]"),
                            Must(".usertext-body .md"),
                            Must("[itemprop=\"articleBody\"]:not(meta)"),
                            Must("[itemprop=\"text\"]:not(meta)")};
  // Lets firstBodySelection accept a body without text, such as a post made of a single image.
  html::Selector media = Must("img, video, audio");
  html::Selector metaBody[2] = {Must("meta[itemprop=\"articleBody\"]"), Must("meta[itemprop=\"text\"]")};

  html::Selector scopes[4] = {Must("shreddit-comment-tree"), Must("#comment-tree"), Must(".commentarea"),
                              Must("[data-testid=\"comment-tree\"]")};
  html::Selector comments[4] = {Must("shreddit-comment"), Must("[data-fullname^=\"t1_\"]"),
                                Must("[data-testid=\"comment\"]"), Must("[itemtype$=\"/Comment\"]")};
  html::Selector commentAuthor[5] = {Must("[noun=\"comment_author\"]"), Must("[data-testid=\"comment_author_link\"]"),
                                     Must(".tagline .author"), Must("[rel=\"author\"]"),
                                     Must("[slot=\"commentMeta\"] a")};
  html::Selector commentScore[3] = {Must("[data-testid=\"comment-score\"]"), Must(".score.unvoted"),
                                    Must("[itemprop=\"upvoteCount\"]")};
  html::Selector commentSlot = Must("[slot=\"comment\"]");
  html::Selector commentBody[7] = {Must("[slot=\"comment\"]"),          Must("[data-testid=\"comment-body\"]"),
                                   Must("[data-click-id=\"text\"]"),    Must(".entry .usertext-body .md"),
                                   Must("[id$=\"-comment-rtjson-content\"]"), Must("[itemprop=\"text\"]"),
                                   Must("[itemprop=\"commentText\"]")};
  // Controls and metadata inside a comment's element. fallbackCommentText steps over these
  // subtrees so that button labels and the like do not end up in the comment's text.
  html::Selector commentChrome = Must(
      "button, script, style, svg, shreddit-comment-action-row, [slot=actionRow], [slot=commentMeta], "
      "[slot=commentAvatar]");
  html::Selector ldScript = Must("script[type=\"application/ld+json\"]");
};

// Built on the first call and then shared. Initialisation of a function-local static is
// thread-safe and the set is const afterwards, so the selector texts are parsed once.
const rdSelectors& rdSel() {
  static const rdSelectors s;
  return s;
}

std::string rdTrim(std::string_view s) { return std::string(textutil::TrimUnicodeSpace(s)); }

// Null gives an empty string, so the result of a Find can be passed in untested. The cast only
// fits the node into the list of mutable pointers built for SelectionText.
std::string rdText(const html::Node* n) {
  if (n == nullptr) return {};
  html::Node* const one[] = {const_cast<html::Node*>(n)};
  return textutil::SelectionText(one);
}

std::string rdLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Uses plain ASCII ranges, independent of the locale. Empty input is refused, so callers can use
// this as the whole test of an ID.
bool rdIsAlnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A field's chosen value, trimmed and reduced to plain text. Text without
// markup or character references reads back as itself, so it skips the
// parse (a thread asks this for every field of every comment).
std::string rdPlain(std::string_view value) {
  const std::string_view t = textutil::TrimUnicodeSpace(value);
  // CR and NUL are in the set because an HTML parse can change them even where there is no markup.
  // The explicit length 4 keeps the NUL, which would otherwise end the literal. "Tom & Jo" goes
  // through the parser, "Tom" comes back as it is.
  if (t.find_first_of(std::string_view("<&\r\0", 4)) == std::string_view::npos) return std::string(t);
  return platform::sanitizer::SanitizeText(t);
}

// Blank counts as missing: with a post-title of two spaces and a data-title of "Foo", the result
// is "Foo".
std::string firstAttr(const html::Node* el, std::initializer_list<std::string_view> names) {
  if (el == nullptr) return {};
  for (std::string_view name : names) {
    std::string v = rdTrim(el->AttrOr(name));
    if (!v.empty()) return v;
  }
  return {};
}

// Looks at one match per selector. If that match has no text, the next selector is tried, not the
// same selector's next match.
template <std::size_t N>
std::string firstSelectionText(const html::Node* el, const html::Selector (&selectors)[N]) {
  if (el == nullptr) return {};
  for (const html::Selector& s : selectors) {
    std::string v = rdText(el->Find(s));
    if (!v.empty()) return v;
  }
  return {};
}

std::string firstSelectionAttr(const html::Node* el, std::string_view attr,
                               std::initializer_list<const html::Selector*> selectors) {
  if (el == nullptr) return {};
  for (const html::Selector* s : selectors) {
    const html::Node* m = el->Find(*s);
    if (m == nullptr) continue;
    std::string v = rdTrim(m->AttrOr(attr));
    if (!v.empty()) return v;
  }
  return {};
}

std::string firstPageMeta(const html::Node* finder, std::initializer_list<const html::Selector*> selectors) {
  return firstSelectionAttr(finder, "content", selectors);
}

template <std::size_t N>
std::string firstSelectionAttr(const html::Node* el, std::string_view attr, const html::Selector (&selectors)[N]) {
  if (el == nullptr) return {};
  for (const html::Selector& s : selectors) {
    const html::Node* m = el->Find(s);
    if (m == nullptr) continue;
    std::string v = rdTrim(m->AttrOr(attr));
    if (!v.empty()) return v;
  }
  return {};
}

void rdEscape(std::string& out, std::string_view s) { textutil::AppendEscapedHTML(out, s); }

// ---- Page elements ---------------------------------------------------------

const html::Node* firstBodySelection(const html::Node* post) {
  // Unlike firstSelectionText, this goes through all matches of a selector, so an empty container
  // does not hide a filled one behind it.
  const rdSelectors& sel = rdSel();
  for (const html::Selector& s : sel.body) {
    for (const html::Node* m : post->FindAll(s)) {
      if (!rdText(m).empty() || m->Find(sel.media) != nullptr) return m;
    }
  }
  return nullptr;
}

// Fills post from its element. On entry post.Subreddit holds the name from the URL and stays as
// the fallback; PostID is likewise replaced only if the element names one. The title has the
// longest chain: attributes, title selectors, the page's meta tags, then its title element.
// Subreddit, Title and Link still need the clean-up that parseRedditPost does afterwards.
void parsePostElement(redditPost& post, const html::Node* el, const html::Document& page,
                      const boost::urls::url_view* base) {
  const rdSelectors& sel = rdSel();
  const html::Node* root = page.root();

  std::string v = firstAttr(el, {"post-title", "data-title"});
  if (v.empty()) v = firstSelectionText(el, sel.title);
  if (v.empty()) v = firstPageMeta(root, {&sel.ogTitle, &sel.twitterTitle});
  if (v.empty()) v = rdText(page.Find(sel.pageTitle));
  post.Title = rdPlain(v);

  v = firstAttr(el, {"author", "data-author"});
  if (v.empty()) v = firstSelectionText(el, sel.author);
  post.Author = rdPlain(v);

  v = firstAttr(el, {"subreddit-prefixed-name", "data-subreddit-prefixed-name", "subreddit"});
  if (v.empty()) v = post.Subreddit;
  post.Subreddit = rdPlain(v);

  v = firstAttr(el, {"score", "data-score"});
  if (v.empty()) v = firstSelectionText(el, sel.score);
  post.Score = rdPlain(v);

  v = firstAttr(el, {"created-timestamp", "date-created", "published"});
  if (v.empty()) v = firstSelectionAttr(el, "datetime", {&sel.timeDatetime, &sel.datePublished});
  post.Published = rdPlain(v);

  v = firstAttr(el, {"post-flair", "post-flair-text", "data-flair"});
  if (v.empty()) v = firstSelectionText(el, sel.flair);
  post.Flair = rdPlain(v);

  v = firstAttr(el, {"content-href", "data-url", "url"});
  if (v.empty()) v = firstSelectionAttr(el, "href", sel.link);
  post.Link = rdPlain(v);

  if (const html::Node* body = firstBodySelection(el)) {
    post.BodyText = rdText(body);
    html::Node* const one[] = {const_cast<html::Node*>(body)};
    // Changes the node itself, so InnerHTML has to be read after it to get the rewritten
    // addresses. The const_cast above relies on the page being a non-const object, which
    // parseRedditPost owns.
    urlutil::RewriteURLs(one, base);
    post.BodyHTML = body->InnerHTML();
  }
  if (post.BodyText.empty()) {
    post.BodyText = firstPageMeta(el, {&sel.metaBody[0], &sel.metaBody[1]});
    if (!post.BodyText.empty()) post.BodyHTML = paragraphHTML(post.BodyText);
  }
  // Resolving comes before meaningfulPostLink sees the link: that function rejects anything
  // without a scheme, so a relative link such as "/gallery/x" would be lost.
  const std::string link = rdTrim(post.Link);
  post.Link = base != nullptr ? urlutil::ResolveURL(*base, link) : link;
  if (std::string id = selectionPostID(el); !id.empty()) post.PostID = std::move(id);
}

// ---- Comments --------------------------------------------------------------

const html::Node* commentScope(const html::Document& page) {
  // The first scope present wins, and without one the whole page is searched. A scope keeps
  // elements outside the comment tree from being read as comments.
  for (const html::Selector& s : rdSel().scopes) {
    if (const html::Node* n = page.Find(s)) return n;
  }
  return page.root();
}

const html::Node* commentBody(const html::Node* el) {
  const rdSelectors& sel = rdSel();
  // Direct children go first. Replies can be nested inside a comment's element, and a search of
  // the whole subtree could meet a reply's slot before the comment's own.
  for (const html::Node* c = el->first_element_child(); c != nullptr; c = c->next_element_sibling()) {
    if (c->Matches(sel.commentSlot)) return c;
  }
  for (const html::Selector& s : sel.commentBody) {
    if (const html::Node* n = el->Find(s)) return n;
  }
  return nullptr;
}

// comment_selector has to be the one that found el: the depth count uses it to recognise enclosing
// comments and the fallback text uses it to recognise nested ones.
std::optional<redditComment> parseComment(const html::Node* el, const html::Selector& comment_selector,
                                          const boost::urls::url_view* base) {
  const rdSelectors& sel = rdSel();
  redditComment c;
  std::string v = firstAttr(el, {"author", "data-author"});
  if (v.empty()) v = firstSelectionText(el, sel.commentAuthor);
  c.Author = rdPlain(v);
  v = firstAttr(el, {"score", "data-score"});
  if (v.empty()) v = firstSelectionText(el, sel.commentScore);
  c.Score = rdPlain(v);
  v = firstAttr(el, {"created-timestamp", "date-created", "published"});
  if (v.empty()) v = firstSelectionAttr(el, "datetime", {&sel.timeDatetime, &sel.datePublished});
  c.Published = rdPlain(v);
  c.ID = commentID(el);
  c.Depth = commentDepth(el, comment_selector);
  if (const html::Node* body = commentBody(el)) {
    c.Text = rdText(body);
    html::Node* const one[] = {const_cast<html::Node*>(body)};
    urlutil::RewriteURLs(one, base);
    c.HTML = body->InnerHTML();
  } else {
    // Without a body element the text is gathered from el itself, leaving out nested replies. It
    // is plain text, so it has to be turned into HTML here.
    c.Text = fallbackCommentText(el, comment_selector);
    if (!c.Text.empty()) c.HTML = paragraphHTML(c.Text);
  }
  // With text, author and ID all missing there is nothing to show or identify, so the element is
  // dropped. One of them is enough to keep it, which is why a comment can reach the output with
  // empty text.
  if (c.Text.empty() && c.Author.empty() && c.ID.empty()) return std::nullopt;
  return c;
}

// A depth attribute's value: a decimal integer with an optional sign; none
// when it does not read or is negative; kMaxDepth when larger or too large
// to read.
std::optional<int> rdDepthValue(std::string_view raw) {
  std::string_view s = textutil::TrimUnicodeSpace(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Leading zeros are taken off before the length test, so "0007" and "000007" both read as 7.
  const std::size_t digits = s.find_first_not_of('0');
  if (digits == std::string_view::npos) return 0;  // "-0" reads as 0
  if (negative) return std::nullopt;
  s.remove_prefix(digits);
  // After this at most four digits are left, so the value is 9999 or less and from_chars cannot
  // overflow an int. "12345" returns kMaxDepth without being converted.
  if (s.size() > 4) return kMaxDepth;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return std::min(v, kMaxDepth);
}

// ---- JSON-LD ---------------------------------------------------------------

std::string structuredString(const json& obj, std::initializer_list<const char*> keys) {
  // The keys are in order of preference. A value that is not a string, or is blank once reduced to
  // plain text, counts as absent: with "text" set to "" and "articleBody" set to "Hi", the result
  // is "Hi".
  if (!obj.is_object()) return {};
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    std::string v = rdPlain(it->get_ref<const std::string&>());
    if (!v.empty()) return v;
  }
  return {};
}

// Takes a name, an object holding a name, or an array of these, possibly nested. An array gives
// its first usable entry: an object with an empty name followed by the string "ann" gives "ann".
std::string structuredAuthor(const json& value, int level) {
  if (level > kMaxDepth) return {};
  if (value.is_string()) return rdPlain(value.get_ref<const std::string&>());
  if (value.is_object()) return structuredString(value, {"name", "alternateName"});
  if (value.is_array()) {
    for (const json& e : value) {
      std::string v = structuredAuthor(e, level + 1);
      if (!v.empty()) return v;
    }
  }
  return {};
}

// Accepts a bare name, an address ending in the name, an array with at least one match, or an
// object whose "@type" matches. A string loses one trailing slash and then everything up to the
// last "/" or "#": "x/Comment/" becomes "x/Comment" and then "Comment", which is compared without
// regard to ASCII case.
bool rdTypeMatches(const json& value, std::string_view name, int level) {
  if (level > kMaxDepth) return false;
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    if (s.ends_with('/')) s.remove_suffix(1);
    if (const std::size_t cut = s.find_last_of("/#"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
    return EqualFoldASCII(s, name);
  }
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [&](const json& e) { return rdTypeMatches(e, name, level + 1); });
  }
  if (value.is_object()) {
    auto it = value.find("@type");
    return it != value.end() && rdTypeMatches(*it, name, level + 1);
  }
  return false;
}

// The direct key settles the answer when it is present; the interaction statistics are read only
// in its absence. An entry there has to be a LikeAction, so one of that type with a
// userInteractionCount of 12 gives "12", while entries for other actions are passed over. The
// statistics may be a single object or an array.
std::string structuredCount(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  if (auto it = obj.find(key); it != obj.end()) return formatStructuredNumber(*it);
  auto stats = obj.find("interactionStatistic");
  if (stats == obj.end()) return {};
  auto counted = [](const json& entry) -> std::string {
    if (!entry.is_object()) return {};
    auto type = entry.find("interactionType");
    if (type == entry.end() || !rdTypeMatches(*type, "LikeAction", 0)) return {};
    auto count = entry.find("userInteractionCount");
    return count == entry.end() ? std::string() : formatStructuredNumber(*count);
  };
  if (!stats->is_array()) return counted(*stats);
  for (const json& entry : *stats) {
    std::string v = counted(entry);
    if (!v.empty()) return v;
  }
  return {};
}

// Searches depth first and returns an object of a matching type before looking at its children.
// The pointer refers into value, so it is good only while the caller keeps that JSON alive. Arrays
// cost a level too: if the top object's "@graph" is an array, its entries are at level 2.
const json* findStructuredPosting(const json& value, int level) {
  if (level > kMaxDepth) return nullptr;
  if (value.is_object()) {
    if (auto t = value.find("@type"); t != value.end()) {
      if (rdTypeMatches(*t, "DiscussionForumPosting", 0) || rdTypeMatches(*t, "SocialMediaPosting", 0)) {
        return &value;
      }
    }
    for (const char* key : {"mainEntity", "@graph", "itemListElement"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (const json* found = findStructuredPosting(*it, level + 1)) return found;
    }
    return nullptr;
  }
  if (value.is_array()) {
    for (const json& e : value) {
      if (const json* found = findStructuredPosting(e, level + 1)) return found;
    }
  }
  return nullptr;
}

// depth is the reply depth stored in the comment, level guards the recursion. An array raises
// level but not depth: called for a post's array at depth 0 and level 0, it visits the entries at
// depth 0 and level 1, and the entries of a reply array below them at depth 1 and level 3. An
// object that is not a Comment is skipped together with whatever it holds.
void structuredComments(const json& value, int depth, int level, std::vector<redditComment>& out) {
  if (level > kMaxDepth) return;
  if (value.is_array()) {
    for (const json& e : value) structuredComments(e, depth, level + 1, out);
    return;
  }
  if (!value.is_object()) return;
  auto type = value.find("@type");
  if (type == value.end() || !rdTypeMatches(*type, "Comment", 0)) return;
  redditComment c;
  c.Text = structuredString(value, {"text", "commentText", "articleBody"});
  c.ID = structuredString(value, {"identifier", "@id"});
  if (auto a = value.find("author"); a != value.end()) c.Author = structuredAuthor(*a, 0);
  c.Published = structuredString(value, {"datePublished", "dateCreated"});
  c.Score = structuredCount(value, "upvoteCount");
  c.Depth = depth;
  if (!c.Text.empty()) c.HTML = paragraphHTML(c.Text);
  // Added before the recursion, so a comment stands directly ahead of its replies in out. The
  // output functions walk the list in order and show nesting by indentation alone, so they depend
  // on this.
  out.push_back(std::move(c));
  for (const char* key : {"comment", "comments"}) {
    if (auto it = value.find(key); it != value.end()) structuredComments(*it, depth + 1, level + 1, out);
  }
}

// posting is an object, since findStructuredPosting returns nothing else. Subreddit, Flair, Link
// and PostID are not read from JSON-LD, and mergeStructuredPost does not touch them either.
redditPost postFromStructuredNode(const json& posting) {
  redditPost post;
  post.Title = structuredString(posting, {"headline", "name"});
  if (auto a = posting.find("author"); a != posting.end()) post.Author = structuredAuthor(*a, 0);
  post.Published = structuredString(posting, {"datePublished", "dateCreated"});
  post.BodyText = structuredString(posting, {"articleBody", "text"});
  if (!post.BodyText.empty()) post.BodyHTML = paragraphHTML(post.BodyText);
  post.Score = structuredCount(posting, "upvoteCount");
  for (const char* key : {"comment", "comments"}) {
    if (auto it = posting.find(key); it != posting.end()) structuredComments(*it, 0, 0, post.Comments);
  }
  return post;
}

// The smallest depth becomes the left edge of the output, so a page that shows only part of a
// thread, with depths 3, 4 and 5, is indented as 0, 1 and 2. An empty list gives the largest int;
// both callers check for comments first.
int rdMinDepth(const std::vector<redditComment>& comments) {
  int min = std::numeric_limits<int>::max();
  for (const redditComment& c : comments) min = std::min(min, c.Depth);
  return min;
}

}  // namespace

// ---- URLs and IDs ------------------------------------------------------------

std::optional<postURL> redditPostURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  const std::string_view scheme = u->scheme();
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return std::nullopt;
  std::string host = u->host();
  // A fully qualified name may end in the root dot, which has to go before the host comparisons.
  if (host.ends_with('.')) host.pop_back();
  host = rdLower(host);
  const std::string path = u->path();
  const std::vector<std::string> parts = urlutil::PathSegments(path);
  if (host == kShortHost) {
    // On the short host the path is just the ID: "/AbC1" gives "abc1", and a second segment
    // rejects the URL. No subreddit is known in this form.
    if (parts.size() != 1 || !rdIsAlnum(parts[0])) return std::nullopt;
    return postURL{rdLower(parts[0]), {}};
  }
  // A subdomain has to end in a dot followed by the main host. Testing the character in front
  // rejects a different domain whose name merely ends in the same letters.
  if (host != kMainHost && !(host.size() > kMainHost.size() && host.ends_with(kMainHost) &&
                             host[host.size() - kMainHost.size() - 1] == '.')) {
    return std::nullopt;
  }
  std::string_view trimmed = path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string lower = rdLower(trimmed);
  // Data and feed forms of a post's address are not pages. The ID test below would let
  // "/r/cpp/comments/abc1/.json" through, because the fourth segment is a valid ID there.
  for (std::string_view ext : {".json", ".rss", ".xml"}) {
    if (std::string_view(lower).ends_with(ext)) return std::nullopt;
  }
  // "/r/cpp/comments/AbC1/some_title/" gives the ID "abc1" and the subreddit "cpp"; segments after
  // the ID are ignored. IDs are lowercased here and in normalizeThingID, so they can be compared
  // directly.
  if (parts.size() >= 4 && EqualFoldASCII(parts[0], "r") && EqualFoldASCII(parts[2], "comments") &&
      rdIsAlnum(parts[3])) {
    return postURL{rdLower(parts[3]), parts[1]};
  }
  if (parts.size() >= 2 && EqualFoldASCII(parts[0], "comments") && rdIsAlnum(parts[1])) {
    return postURL{rdLower(parts[1]), {}};
  }
  return std::nullopt;
}

// Reduces an ID to its bare lower-case form. With the prefix "t3_", "T3_AbC" and "abc" both give
// "abc", while "t1_abc" gives an empty string because it names another kind of thing. Whatever is
// not purely alphanumeric afterwards gives an empty string too.
std::string normalizeThingID(std::string_view value, std::string_view prefix) {
  std::string id = rdLower(textutil::TrimUnicodeSpace(value));
  if (id.starts_with(prefix)) {
    id.erase(0, prefix.size());
  } else if (id.starts_with("t1_") || id.starts_with("t2_") || id.starts_with("t3_")) {
    return {};
  }
  return rdIsAlnum(id) ? id : std::string();
}

// Tries the most explicit sources first. These three attributes may hold a bare ID, so the prefix
// is optional for them.
std::string selectionPostID(const html::Node* el) {
  if (el == nullptr) return {};
  for (std::string_view name : {"post-id", "postid", "data-post-id"}) {
    if (auto v = el->Attr(name)) {
      std::string id = normalizeThingID(*v, "t3_");
      if (!id.empty()) return id;
    }
  }
  // These attributes are general and "id" can hold any name used by the page, so the "t3_" prefix
  // is required. Without that test an id of "main" would pass as a post ID.
  for (std::string_view name : {"id", "thingid", "thing-id", "data-fullname"}) {
    const std::string v = rdLower(textutil::TrimUnicodeSpace(el->AttrOr(name)));
    if (!v.starts_with("t3_")) continue;
    std::string id = normalizeThingID(v, "t3_");
    if (!id.empty()) return id;
  }
  for (std::string_view name : {"permalink", "data-permalink"}) {
    const std::string_view v = textutil::TrimUnicodeSpace(el->AttrOr(name));
    if (v.empty()) continue;
    auto ref = boost::urls::parse_uri_reference(v);
    if (!ref) continue;
    // Only the path of the permalink is kept and set behind a fixed base, so relative and absolute
    // permalinks both go through the URL rules of redditPostURL. "/r/cpp/comments/abc1/t/" gives
    // "abc1".
    std::string full(kPermalinkBase);
    full += ref->path();
    if (auto accepted = redditPostURL(full)) return accepted->postID;
  }
  return {};
}

// Works like selectionPostID, with "t1_" as the prefix: comment-id may hold a bare ID, the general
// attributes must carry the prefix. el must not be null.
std::string commentID(const html::Node* el) {
  if (auto v = el->Attr("comment-id")) {
    std::string id = normalizeThingID(*v, "t1_");
    if (!id.empty()) return id;
  }
  for (std::string_view name : {"thingid", "thing-id", "data-fullname", "id"}) {
    const std::string v = rdLower(textutil::TrimUnicodeSpace(el->AttrOr(name)));
    if (!v.starts_with("t1_")) continue;
    std::string id = normalizeThingID(v, "t1_");
    if (!id.empty()) return id;
  }
  return {};
}

// A readable depth attribute wins. Otherwise the depth is the number of enclosing elements that
// match the selector: a reply inside a reply to a top-level comment gets 2, the top-level comment
// 0.
int commentDepth(const html::Node* el, const html::Selector& comment_selector) {
  for (std::string_view name : {"depth", "data-depth"}) {
    if (auto v = el->Attr(name)) {
      if (auto d = rdDepthValue(*v)) return *d;
    }
  }
  int depth = 0;
  for (const html::Node* up = el->parent_element(); up != nullptr; up = up->parent_element()) {
    if (up->Matches(comment_selector)) ++depth;
  }
  return depth;
}

std::string fallbackCommentText(const html::Node* el, const html::Selector& comment_selector) {
  // The plain text of the element as if its nested replies and its controls
  // had been cut from a copy of it: the walk steps over those subtrees, so
  // a long thread is read once and not once more per enclosing comment.
  static constexpr std::string_view kBlocks[] = {
      "address", "article", "blockquote", "dd", "div", "dl", "dt", "figcaption", "figure", "footer",
      "h1",      "h2",      "h3",         "h4", "h5",  "h6", "header", "li", "main", "ol",
      "p",       "pre",     "section",    "table", "td", "th", "tr", "ul"};
  const html::Selector& chrome = rdSel().commentChrome;
  std::string buffer;
  // Nodes still to visit, last first; `closing` marks the break due after a
  // block element's content.
  std::vector<std::pair<const html::Node*, bool>> work;
  // Starts with the children, because el itself matches comment_selector and would be skipped
  // whole. They are pushed last to first, so the first child is on top of the stack and text comes
  // out in document order.
  for (const html::Node* c = el->last_child(); c != nullptr; c = c->prev_sibling()) work.emplace_back(c, false);
  while (!work.empty()) {
    // Copied, not bound by reference: pop_back destroys the entry, and the pushes below may move
    // the whole vector.
    const auto [node, closing] = work.back();
    work.pop_back();
    if (closing) {
      textutil::writeTextBreak(buffer);
      continue;
    }
    if (node->IsElement() && (node->Matches(comment_selector) || node->Matches(chrome))) continue;
    const std::string_view tag = node->tag();
    if (!node->IsElement() || node->first_child() == nullptr || tag == "script" || tag == "style" ||
        tag == "svg" || tag == "button" || tag == "br") {
      // Nothing below it can be cut: the plain-text rules apply as they are.
      textutil::writeNodeText(buffer, node);
      continue;
    }
    if (std::find(std::begin(kBlocks), std::end(kBlocks), tag) != std::end(kBlocks)) {
      textutil::writeTextBreak(buffer);
      // The closing mark goes in before the children, so it is popped after all of them. A block's
      // text is thereby separated from what precedes and what follows it.
      work.emplace_back(node, true);
    }
    for (const html::Node* c = node->last_child(); c != nullptr; c = c->prev_sibling()) work.emplace_back(c, false);
  }
  return textutil::normalizeText(buffer);
}

std::vector<redditComment> parseComments(const html::Document& page, const boost::urls::url_view* base) {
  std::vector<redditComment> out;
  const html::Node* scope = commentScope(page);
  // The first selector with any match is used alone. One element can match several selectors, so
  // combining their results would list a comment twice.
  for (const html::Selector& s : rdSel().comments) {
    const std::vector<html::Node*> found = scope->FindAll(s);
    if (found.empty()) continue;
    out.reserve(found.size());
    for (const html::Node* el : found) {
      if (auto c = parseComment(el, s, base)) out.push_back(std::move(*c));
    }
    break;
  }
  return out;
}

// Picks the post's element. For each selector the order is: the element with the wanted ID, one
// marked as the comments page, a sole match, the first one holding a title. If several match and
// none of these applies, the next selector is tried. The ID can end the search at once; the other
// signs have to wait until all matches have been checked for it.
html::Node* findPost(const html::Document& page, std::string_view post_id) {
  const rdSelectors& sel = rdSel();
  for (const html::Selector& s : sel.posts) {
    const std::vector<html::Node*> found = page.FindAll(s);
    if (found.empty()) continue;
    html::Node* comments_page = nullptr;
    html::Node* titled = nullptr;
    for (html::Node* el : found) {
      if (!post_id.empty() && selectionPostID(el) == post_id) return el;
      if (EqualFoldASCII(el->AttrOr("view-context"), "CommentsPage")) comments_page = el;
      if (titled == nullptr && el->Find(sel.titled) != nullptr) titled = el;
    }
    if (comments_page != nullptr) return comments_page;
    // A sole match is accepted without an ID or title. With more than one, such as recommended
    // posts beside the real one, guessing by position is avoided.
    if (found.size() == 1) return found[0];
    if (titled != nullptr) return titled;
  }
  return nullptr;
}

// ---- Shared helpers --------------------------------------------------------

std::string paragraphHTML(std::string_view text) {
  // Turns plain text into one escaped paragraph with a line break for each newline. Of a CR LF
  // pair the CR is skipped, so "a", CR, LF, "b" gets a single break. The reserve is only a
  // starting size; breaks and escapes may grow the string beyond it.
  std::string out = "<p>";
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "<br>";
      continue;
    }
    rdEscape(out, text.substr(i, 1));
  }
  out += "</p>";
  return out;
}

// Gives one form for the various spellings: "/r/cpp/", "R/cpp" and "cpp" all become "r/cpp". The
// case of the name itself is kept.
std::string normalizeSubreddit(std::string_view value) {
  std::string_view s = textutil::TrimUnicodeSpace(value);
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.size() >= 2 && (s[0] == 'r' || s[0] == 'R') && s[1] == '/') s.remove_prefix(2);
  std::string out = "r/";
  out += s;
  return out;
}

// Removes site suffixes from a title. subreddit must already be in the form "r/cpp", since the
// suffixes are compared exactly: "Foo : r/cpp" becomes "Foo". An empty subreddit skips its two
// suffixes, as " : " alone would cut into ordinary titles.
std::string cleanRedditTitle(std::string_view title, std::string_view subreddit) {
  std::string t = platform::sanitizer::SanitizeText(title);
  auto strip = [&t](std::string_view suffix) {
    if (std::string_view(t).ends_with(suffix)) t.resize(t.size() - suffix.size());
    t = rdTrim(t);
  };
  if (!subreddit.empty()) {
    strip(std::string(" : ") + std::string(subreddit));
    strip(std::string(" | ") + std::string(subreddit));
  }
  strip(" - Reddit");
  strip(" : Reddit");
  return t;
}

// Returns a link only if it is an absolute http or https address that leads away from the post;
// otherwise the result is empty, which the output functions take as no link.
std::string meaningfulPostLink(std::string_view link, std::string_view page_url, std::string_view post_id) {
  const std::string_view l = textutil::TrimUnicodeSpace(link);
  if (l.empty()) return {};
  auto u = boost::urls::parse_uri_reference(l);
  if (!u || !u->has_scheme()) return {};
  const std::string_view scheme = u->scheme();
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return {};
  // Comparing by ID also catches other addresses of the same post, such as the short host or a
  // different subdomain. The check after it compares scheme, host and path with the page itself,
  // so a different query or fragment does not make a link count as new.
  if (auto accepted = redditPostURL(l); accepted && accepted->postID == post_id) return {};
  if (auto page = boost::urls::parse_uri_reference(page_url)) {
    if (page->scheme() == u->scheme() && EqualFoldASCII(page->encoded_host_and_port(), u->encoded_host_and_port()) &&
        page->path() == u->path()) {
      return {};
    }
  }
  return std::string(u->buffer());
}

// ---- Post assembly -----------------------------------------------------------

std::optional<redditPost> structuredRedditPost(const html::Document& page) {
  for (const html::Node* script : page.FindAll(rdSel().ldScript)) {
    auto value = ParseJson(script->TextContent());
    if (!value) continue;
    // The post is built while value is still in scope, because posting points into it. Scripts
    // that do not parse or hold no posting are passed over, and the first posting found ends the
    // search.
    if (const json* posting = findStructuredPosting(*value, 0)) return postFromStructuredNode(*posting);
  }
  return std::nullopt;
}

std::string formatStructuredNumber(const json& value) {
  // Unsigned has to be tested first: nlohmann's is_number_integer is true for unsigned values as
  // well, and one above the int64 range would come out wrong through the signed branch.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    // Fixed notation writes 12.0 as "12" and uses no exponent, so very large or small values get
    // long: the largest double has 309 digits, the smallest needs over 320 characters. The buffer
    // holds both.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>(), std::chars_format::fixed);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
  }
  if (value.is_string()) return rdPlain(value.get_ref<const std::string&>());
  return {};
}

bool schemaTypeMatches(const json& value, std::string_view name) { return rdTypeMatches(value, name, 0); }

// What was read from the elements takes precedence; JSON-LD only fills gaps. Comments are taken
// over as a whole list when the page gave none, not matched one by one.
void mergeStructuredPost(redditPost& post, std::optional<redditPost> structured) {
  if (!structured) return;
  redditPost& s = *structured;
  if (post.Title.empty()) post.Title = std::move(s.Title);
  if (post.Author.empty()) post.Author = std::move(s.Author);
  if (post.Published.empty()) post.Published = std::move(s.Published);
  if (post.Score.empty()) post.Score = std::move(s.Score);
  if (post.BodyText.empty()) {
    post.BodyText = std::move(s.BodyText);
    post.BodyHTML = std::move(s.BodyHTML);
  }
  if (post.Comments.empty()) post.Comments = std::move(s.Comments);
}

// Both sources are read before either is judged, since a page may have only one. doc has to
// outlive the call's use of base, which is a view into doc.URL, and parsed_base is kept as a local
// because base points to it.
Result<redditPost> parseRedditPost(const document::Document& doc) {
  const std::optional<postURL> where = redditPostURL(doc.URL);
  if (!where) return std::unexpected(Error("not a Reddit post page"));
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return std::unexpected(page.error());
  std::optional<redditPost> structured = structuredRedditPost(*page);
  const html::Node* element = findPost(*page, where->postID);
  if (element == nullptr && !structured) return std::unexpected(Error("no Reddit post found"));
  redditPost post;
  post.PostID = where->postID;
  post.Subreddit = where->subreddit;
  auto parsed_base = boost::urls::parse_uri_reference(doc.URL);
  const boost::urls::url_view* base = parsed_base ? &*parsed_base : nullptr;
  if (element != nullptr) parsePostElement(post, element, *page, base);
  post.Comments = parseComments(*page, base);
  mergeStructuredPost(post, std::move(structured));
  // The order matters from here on. Merging comes first so that a title from JSON-LD is cleaned as
  // well, and the subreddit is normalised before the title because its suffix is looked for in the
  // "r/" form.
  post.Subreddit = normalizeSubreddit(post.Subreddit);
  post.Title = cleanRedditTitle(post.Title, post.Subreddit);
  post.Link = meaningfulPostLink(post.Link, doc.URL, post.PostID);
  // Tested after the clean-up, when a link back to the post itself has already become empty.
  // Author, score or flair alone do not count as content.
  if (post.Title.empty() && post.BodyText.empty() && post.Link.empty() && post.Comments.empty()) {
    return std::unexpected(Error("reddit post has no content"));
  }
  return post;
}

// ---- Output ------------------------------------------------------------------

std::string redditPostText(const redditPost& post) {
  std::string out = post.Title;
  // Adds a labelled line and leaves it out for an empty value, so a missing field leaves no bare
  // label in the index.
  auto line = [&out](std::string_view label, const std::string& value) {
    if (value.empty()) return;
    out += '\n';
    out += label;
    out += value;
  };
  line("submitted by ", post.Author);
  line("subreddit: ", post.Subreddit);
  line("score: ", post.Score);
  line("flair: ", post.Flair);
  if (!post.BodyText.empty()) {
    out += "\n\n";
    out += post.BodyText;
  }
  if (!post.Link.empty()) {
    out += "\n\nlink: ";
    out += post.Link;
  }
  if (!post.Comments.empty()) {
    out += "\n\nComments";
    const int min = rdMinDepth(post.Comments);
    for (const redditComment& c : post.Comments) {
      // Two spaces per level below the shallowest comment: with depths 3 and 4 the indents are 0
      // and 2.
      const std::size_t indent = 2 * static_cast<std::size_t>(std::max(0, c.Depth - min));
      out += "\n\n";
      out.append(indent, ' ');
      out += c.Author;
      if (!c.Score.empty()) {
        out += " [";
        out += c.Score;
        out += " points]";
      }
      if (c.Text.empty()) continue;
      std::string_view rest = c.Text;
      for (;;) {
        const std::size_t nl = rest.find('\n');
        out += '\n';
        out.append(indent, ' ');
        // Each line of the comment gets the indent, not just the first. For the last line nl is
        // npos and substr takes all that is left, so the loop ends after writing it.
        out += rest.substr(0, nl);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  // With an empty title the text starts with the newline of the first labelled line; trimming
  // removes it.
  return rdTrim(out);
}

// Plain fields and addresses are escaped here, but BodyHTML and each comment's HTML go in as they
// are. The result must therefore be sanitised before it is shown, which Preview does.
std::string redditPreviewHTML(const redditPost& post, std::string_view url) {
  std::string out;
  if (!post.Title.empty()) {
    out += "<h2><a href=\"";
    rdEscape(out, url);
    out += "\">";
    rdEscape(out, post.Title);
    out += "</a></h2>";
  }
  bool any = false;
  // Joins the non-empty parts of a details line. The first one opens the paragraph and sets any,
  // later ones put a separator in front; the caller closes the paragraph only if any is set.
  auto part = [&](std::string_view before, const std::string& value, std::string_view after) {
    if (value.empty()) return;
    out += any ? " &middot; " : "<p>";
    any = true;
    out += before;
    rdEscape(out, value);
    out += after;
  };
  part("submitted by <strong>", post.Author, "</strong>");
  part("to ", post.Subreddit, "");
  part("", post.Score, " points");
  part("", post.Published, "");
  part("flair: ", post.Flair, "");
  if (any) out += "</p>";
  out += post.BodyHTML;
  if (!post.Link.empty()) {
    out += "<p><a href=\"";
    rdEscape(out, post.Link);
    out += "\">View linked content</a></p>";
  }
  if (!post.Comments.empty()) {
    out += "<hr><h2>Comments</h2>";
    const int min = rdMinDepth(post.Comments);
    for (const redditComment& c : post.Comments) {
      // Two em per level, held at 12 levels so that deep threads stay readable: 3 levels below the
      // shallowest gives 6em, 20 levels gives 24em.
      fmt::format_to(std::back_inserter(out), "<div style=\"margin-left:{}em\">",
                     2 * std::clamp(c.Depth - min, 0, 12));
      // part captures any by reference, so it has to be reset for each comment; otherwise the
      // first detail would get a separator instead of opening a paragraph.
      any = false;
      part("<strong>", c.Author, "</strong>");
      part("", c.Score, " points");
      part("", c.Published, "");
      if (any) out += "</p>";
      out += c.HTML;
      out += "</div>";
    }
  }
  return out;
}

std::string RedditExtractor::Description() const {
  return "Extracts a Reddit post and every comment already present on its post page.";
}

// Uses the same URL test that parseRedditPost begins with, so a matched document can still fail
// there on its content but not on its URL.
bool RedditExtractor::Match(const document::Document& doc) const { return redditPostURL(doc.URL).has_value(); }

// doc is written to only after parsing has succeeded, so on failure the fallback gets it
// unchanged, along with the reason.
sdk::ExtractResult RedditExtractor::Extract(document::Document& doc) const {
  auto post = parseRedditPost(doc);
  if (!post) return sdk::ExtractFallback(post.error());
  doc.Title = post->Title;
  doc.Text = redditPostText(*post);
  doc.AddMetadata("type", "reddit");
  const std::pair<const char*, const std::string*> values[] = {
      {"author", &post->Author}, {"subreddit", &post->Subreddit}, {"published", &post->Published},
      {"score", &post->Score},   {"flair", &post->Flair},         {"link", &post->Link},
      {"post_id", &post->PostID},
  };
  for (const auto& [key, value] : values) {
    if (!value->empty()) doc.AddMetadata(key, std::string_view(*value));
  }
  // Written even when it is 0, unlike the fields above, which are left out when empty. It counts
  // the comments found on the page, including those without text.
  doc.AddMetadata("comments", json(static_cast<std::int64_t>(post->Comments.size())));
  return sdk::Extracted();
}

// Parses the stored page again, since nothing is kept from Extract. Sanitising the finished string
// in one go covers the page's own markup and the markup added around it.
sdk::PreviewResult RedditExtractor::Preview(const document::Document& doc) const {
  auto post = parseRedditPost(doc);
  if (!post) return sdk::PreviewFallback(post.error());
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(redditPreviewHTML(*post, doc.URL)), "");
}

}  // namespace vesko::server::extractor::reddit
