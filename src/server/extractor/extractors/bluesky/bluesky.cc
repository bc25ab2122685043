/*
 * Turns a Bluesky page into separate post documents, which are attached to the page document as
 * extra documents. Extract gathers posts from JSON-LD scripts first, then from rendered containers
 * in the markup, and falls back to the page's meta tags when neither gives a post. Each source
 * builds its documents through newPost and identifies a post by the URL that canonicalPostURL
 * returns. bskyPosts merges by that URL, so the order in which the sources run decides whose
 * values win. Preview renders a finished document as sanitized HTML.
 */
#include "server/extractor/extractors/bluesky/bluesky.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::bluesky {

namespace html = platform::html;
using nlohmann::json;

namespace {

// Also serves as a marker: a title equal to this text means that no author was known.
// bskyPosts::Add relies on that to decide whether a title may be replaced, so newPost and Add must
// use the same constant.
constexpr std::string_view kBarePostTitle = "Bluesky post";

struct bskySelectors {
  // The parse result is unwrapped without a check, so each selector text below has to be valid.
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector ldScript = Must("script[type]");
  html::Selector containers =
      Must("[data-testid^=\"feedItem-by-\"], [data-testid^=\"postThreadItem-by-\"], article, [role=\"article\"]");
  html::Selector postLinks = Must("a[href*=\"/profile/\"][href*=\"/post/\"]");
  html::Selector time = Must("time");
  html::Selector postText = Must("[data-testid=\"postText\"]");
  html::Selector anyLink = Must("a[href]");
  html::Selector metaURL = Must("meta[itemprop=\"url\"]");
  html::Selector linkURL = Must("link[itemprop=\"url\"]");
  // Tried in this order until one gives text. Both spellings are listed because the values of data
  // attributes are compared with regard to case.
  html::Selector displayName[3] = {Must("[data-testid*=\"DisplayName\"]"), Must("[data-testid*=\"displayName\"]"),
                                   Must("[itemprop=\"author\"] [itemprop=\"name\"]")};
  html::Selector avatar = Must("[aria-label$=\"'s avatar\"]");
  // content finds the block whose HTML is kept, and textEl the element for the plain text, so
  // their orders differ. Meta elements are excluded because they hold their value in an attribute
  // and have no text of their own.
  html::Selector content[3] = {Must("[data-testid=\"contentHider-post\"]"),
                               Must("[itemprop=\"articleBody\"]:not(meta)"), Must("[data-testid=\"postText\"]")};
  html::Selector textEl[2] = {Must("[data-testid=\"postText\"]"), Must("[itemprop=\"articleBody\"]:not(meta)")};
  html::Selector media = Must("img, video");
  html::Selector timeDatetime = Must("time[datetime]");
  html::Selector ogDescription = Must("meta[property=\"og:description\"]");
  html::Selector twitterDescription = Must("meta[name=\"twitter:description\"]");
  html::Selector description = Must("meta[name=\"description\"]");
  html::Selector ogTitle = Must("meta[property=\"og:title\"]");
  html::Selector twitterTitle = Must("meta[name=\"twitter:title\"]");
  html::Selector titleMeta = Must("meta[name=\"title\"]");
  html::Selector ogImage = Must("meta[property=\"og:image\"]");
  html::Selector twitterImage = Must("meta[name=\"twitter:image\"]");
  html::Selector published = Must("meta[property=\"article:published_time\"]");
};

// The selectors are parsed once, on first use. Initialization of a function-local static is
// thread-safe, and callers get a const reference.
const bskySelectors& bskySel() {
  static const bskySelectors s;
  return s;
}

std::string_view bskyTrim(std::string_view s) { return textutil::TrimUnicodeSpace(s); }

std::string bskyLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// The prefix is compared without regard to case. The length test comes first so that a shorter
// string is turned down before the substring is taken.
bool bskyStartsDID(std::string_view s) { return s.size() >= 4 && EqualFoldASCII(s.substr(0, 4), "did:"); }

// A relative reference has no authority and is refused, so callers resolve against a base first.
// Just the host is compared, in lower case; the scheme and port play no part.
bool bskyHostAllowed(const boost::urls::url_view& u) {
  if (!u.has_authority()) return false;
  const std::string host = bskyLower(u.encoded_host());
  return host == kCanonicalHost || host == kWWWHost || host == kEmbedHost;
}

// Splits a path into views of the caller's string, which must outlive them. Slashes at both ends
// are dropped, but inner empty segments are kept: "/a//b/" gives "a", "" and "b", so the segment
// counts checked by callers still notice a doubled slash.
std::vector<std::string_view> bskySegments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Returns nullopt for a malformed percent escape, as opposed to an empty string for empty input.
// "did%3Aplc" becomes "did:plc".
std::optional<std::string> bskyUnescape(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  return pct->decode();
}

std::string bskyText(const html::Node* n) { return n == nullptr ? std::string() : n->TextContent(); }

void bskyEscape(std::string& out, std::string_view s) { textutil::AppendEscapedHTML(out, s); }

std::string bskyResolve(std::string_view text, const boost::urls::url_view* base) {
  if (base == nullptr) return std::string(text);
  return urlutil::ResolveURL(*base, text);
}

// ---- Link URLs and HTML pieces ----------------------------------------------

std::string safeHTTPURL(std::string_view text, const boost::urls::url_view* base) {
  // Gives an empty string unless the resolved URL is absolute, has a host and uses http or https.
  // Callers treat empty as "no link", which keeps schemes such as javascript: and mailto: out of
  // the generated HTML.
  const std::string_view t = bskyTrim(text);
  if (t.empty()) return {};
  const std::string resolved = bskyResolve(t, base);
  auto u = boost::urls::parse_uri_reference(resolved);
  if (!u || !u->has_scheme() || u->encoded_host().empty()) return {};
  const std::string scheme = bskyLower(u->scheme());
  if (scheme != "http" && scheme != "https") return {};
  return std::string(u->buffer());
}

// The URL is escaped because it is placed inside a quoted attribute.
void appendImagePiece(std::string& out, std::string_view url) {
  out += "<img src=\"";
  bskyEscape(out, url);
  out += "\" alt=\"\">";
}

void appendFigure(std::string& out, const std::vector<std::string>& images) {
  out += "<figure>";
  for (const std::string& img : images) appendImagePiece(out, img);
  out += "</figure>";
}

// ---- Structured data ----------------------------------------------------------

std::string firstSchemaString(const json& obj, std::initializer_list<std::string_view> keys, int depth = 0) {
  if (!obj.is_object() || depth > kMaxValueDepth) return {};
  for (std::string_view key : keys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->is_string()) {
      std::string_view v = bskyTrim(it->get_ref<const std::string&>());
      if (!v.empty()) return std::string(v);
    } else if (it->is_object()) {
      std::string v = firstSchemaString(*it, {"url", "@id"}, depth + 1);
      if (!v.empty()) return v;
    }
  }
  return {};
}

bool isSchemaTypeName(std::string_view name) {
  name = bskyTrim(name);
  const std::size_t cut = name.find_last_of("/#");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return name == "DiscussionForumPosting" || name == "SocialMediaPosting" || name == "Comment";
}

// The type may be one string or an array of them; a single matching entry is enough, and entries
// that are not strings are ignored.
bool isSchemaPost(const json& obj) {
  auto it = obj.find("@type");
  if (it == obj.end()) return false;
  if (it->is_string()) return isSchemaTypeName(it->get_ref<const std::string&>());
  if (it->is_array()) {
    for (const json& t : *it) {
      if (t.is_string() && isSchemaTypeName(t.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

// Appends pointers into the caller's JSON tree, so that tree must outlive the list. Arrays use up
// depth as well as objects do. The depth limit keeps deeply nested input from exhausting the
// stack.
void collectSchemaPosts(const json& value, int depth, std::vector<const json*>& out) {
  if (depth > kMaxSchemaDepth || value.is_null()) return;
  if (value.is_array()) {
    for (const json& el : value) collectSchemaPosts(el, depth + 1, out);
    return;
  }
  if (!value.is_object()) return;
  if (isSchemaPost(value)) {
    out.push_back(&value);
    // Inside a post just the comments are followed. Posts nested under other keys, such as a
    // quoted one in isBasedOn, are not collected as posts of their own.
    if (auto it = value.find("comment"); it != value.end()) collectSchemaPosts(*it, depth + 1, out);
    return;
  }
  // An object that is not a post is searched under these keys alone; other keys are not visited.
  for (const char* key : {"@graph", "mainEntity", "hasPart", "itemListElement", "item", "comment"}) {
    if (auto it = value.find(key); it != value.end()) collectSchemaPosts(*it, depth + 1, out);
  }
}

// Duplicates are detected after resolving, so a relative and an absolute form of the same image
// count once. The order of arrival is kept because callers use the first entry as the main image.
void appendImage(std::vector<std::string>& images, std::string_view raw, const boost::urls::url_view* base) {
  std::string url = safeHTTPURL(raw, base);
  if (url.empty() || std::find(images.begin(), images.end(), url) != images.end()) return;
  images.push_back(std::move(url));
}

// A string is one image, an object gives at most one through the first usable key, and an array
// contributes each of its elements. So {"contentUrl": "a", "thumbnailUrl": "b"} adds the first URL
// and not the thumbnail.
void collectSchemaImages(const json& value, std::vector<std::string>& images, const boost::urls::url_view* base,
                         int depth) {
  if (depth > kMaxValueDepth) return;
  if (value.is_string()) {
    appendImage(images, value.get_ref<const std::string&>(), base);
  } else if (value.is_object()) {
    appendImage(images, firstSchemaString(value, {"contentUrl", "url", "thumbnailUrl"}), base);
  } else if (value.is_array()) {
    for (const json& el : value) collectSchemaImages(el, images, base, depth + 1);
  }
}

std::vector<std::string> schemaImages(const json& obj, const boost::urls::url_view* base) {
  std::vector<std::string> images;
  // "image" is read before "thumbnailUrl", so a thumbnail comes first just when no usable image
  // was given.
  for (const char* key : {"image", "thumbnailUrl"}) {
    if (auto it = obj.find(key); it != obj.end()) collectSchemaImages(*it, images, base, 0);
  }
  return images;
}

// An empty field means unknown. The handle is kept without its leading "@", which is added again
// for display and metadata.
struct bskyAuthor {
  std::string name;
  std::string handle;
  std::string did;
};

// Removes a single "@" at most, so "@@ann" becomes "@ann", which validHandle then refuses.
std::string stripOneAt(std::string_view s) {
  if (s.starts_with('@')) s.remove_prefix(1);
  return std::string(s);
}

// If the author is an array, the first object in it is used and the rest are ignored. An author
// given as a plain string yields no author data.
bskyAuthor schemaAuthor(const json& post) {
  bskyAuthor a;
  auto it = post.find("author");
  if (it == post.end()) return a;
  const json* author = nullptr;
  if (it->is_object()) {
    author = &*it;
  } else if (it->is_array()) {
    for (const json& el : *it) {
      if (el.is_object()) {
        author = &el;
        break;
      }
    }
  }
  if (author == nullptr) return a;
  a.name = platform::sanitizer::SanitizeText(firstSchemaString(*author, {"name"}));
  std::string handle = stripOneAt(platform::sanitizer::SanitizeText(firstSchemaString(*author, {"alternateName"})));
  // A value that fails the check is dropped, not repaired, so the caller can fall back to the
  // actor in the post URL.
  if (validHandle(handle)) a.handle = std::move(handle);
  std::string id = platform::sanitizer::SanitizeText(firstSchemaString(*author, {"identifier"}));
  if (bskyStartsDID(id)) a.did = std::move(id);
  return a;
}

// ---- Post documents ----------------------------------------------------------

document::Document newPost(const document::Document& page, std::string url, std::string_view name,
                           std::string_view handle, std::string_view date) {
  // Fills the fields that posts from all three sources share. The user is taken over from the
  // page. With the name "Ann" and the handle "ann.example" the title becomes "Bluesky post: Ann
  // (@ann.example)"; with neither it stays the bare title that merging looks for.
  document::Document d;
  d.URL = std::move(url);
  d.UserID = page.UserID;
  const std::string author = formatAuthor(name, handle);
  d.Title = author.empty() ? std::string(kBarePostTitle) : std::string(kBarePostTitle) + ": " + author;
  d.AddMetadata("type", "bluesky");
  if (!author.empty()) d.AddMetadata("author", std::string_view(author));
  // One leading "@" is stripped before one is added, so "ann.example" and "@ann.example" are
  // stored alike.
  if (std::string h = stripOneAt(bskyTrim(handle)); !h.empty()) d.AddMetadata("handle", std::string_view("@" + h));
  if (std::string p = platform::sanitizer::SanitizeText(date); !p.empty()) d.AddMetadata("published", std::string_view(p));
  return d;
}

std::optional<document::Document> schemaPostDocument(const document::Document& page, const json& post,
                                                     const boost::urls::url_view* base) {
  // A post without a usable post URL is dropped, because merging needs that URL as its key. One
  // with neither text nor images is dropped as well.
  auto loc = canonicalPostURL(firstSchemaString(post, {"url", "mainEntityOfPage"}), base);
  if (!loc) return std::nullopt;
  std::string text = platform::sanitizer::SanitizeText(firstSchemaString(post, {"text", "articleBody", "description"}));
  std::vector<std::string> images = schemaImages(post, base);
  if (text.empty() && images.empty()) return std::nullopt;
  bskyAuthor author = schemaAuthor(post);
  // The actor in the URL may be a handle or a DID, and just the former may stand in for the handle
  // here.
  if (author.handle.empty() && !bskyStartsDID(loc->actor)) author.handle = loc->actor;

  document::Document d = newPost(page, loc->url, author.name, author.handle,
                                 firstSchemaString(post, {"datePublished", "dateCreated"}));
  if (!author.did.empty()) d.AddMetadata("did", std::string_view(author.did));
  if (std::string id = firstSchemaString(post, {"identifier"}); id.starts_with("at://")) {
    d.AddMetadata("at_uri", std::string_view(platform::sanitizer::SanitizeText(id)));
  }
  if (std::string lang = platform::sanitizer::SanitizeText(firstSchemaString(post, {"inLanguage"})); !lang.empty()) {
    d.AddMetadata("language", std::string_view(lang));
  }
  if (!images.empty()) d.AddMetadata("image", std::string_view(images.front()));

  std::string body;
  if (!text.empty()) body += paragraphHTML(text);
  if (!images.empty()) appendFigure(body, images);

  // The quoted post may be an object or a plain string. For any other type the string stays empty,
  // and canonicalPostURL then returns nullopt, so no quote is added.
  if (auto it = post.find("isBasedOn"); it != post.end()) {
    std::string quoted;
    if (it->is_object()) {
      quoted = firstSchemaString(*it, {"url", "@id"});
    } else if (it->is_string()) {
      quoted = it->get<std::string>();
    }
    if (auto q = canonicalPostURL(quoted, base)) {
      d.AddMetadata("quoted_post", std::string_view(q->url));
      body += "<blockquote><p><a href=\"";
      bskyEscape(body, q->url);
      body += "\">Quoted Bluesky post</a></p></blockquote>";
    }
  }

  // The link card is added just when its URL passes safeHTTPURL. If it has no headline, the link
  // itself becomes the visible text.
  if (auto it = post.find("sharedContent"); it != post.end() && it->is_object()) {
    const json& card = *it;
    std::string link = safeHTTPURL(firstSchemaString(card, {"url"}), base);
    if (!link.empty()) {
      const std::string headline = platform::sanitizer::SanitizeText(firstSchemaString(card, {"headline", "name"}));
      const std::string desc = platform::sanitizer::SanitizeText(firstSchemaString(card, {"description"}));
      const std::vector<std::string> card_images = schemaImages(card, base);
      body += "<aside><p><a href=\"";
      bskyEscape(body, link);
      body += "\">";
      bskyEscape(body, headline.empty() ? link : headline);
      body += "</a></p>";
      if (!desc.empty()) body += paragraphHTML(desc);
      if (!card_images.empty()) appendImagePiece(body, card_images.front());
      body += "</aside>";
      d.AddMetadata("external_url", std::string_view(link));
    }
  }
  // The text is moved last because the body above was built from it.
  d.Text = std::move(text);
  d.HTML = std::move(body);
  return d;
}

// ---- Rendered containers -----------------------------------------------------

std::vector<html::Node*> renderedPostSelections(const html::Document& page) {
  // Finds candidates in two passes: elements that match a container selector, then ancestors of
  // post links for markup without such an element. The set keeps a container that several links
  // lead to from being returned twice.
  const bskySelectors& sel = bskySel();
  std::vector<html::Node*> out;
  std::unordered_set<const html::Node*> seen;
  auto add = [&](html::Node* n) {
    if (seen.insert(n).second) out.push_back(n);
  };
  for (html::Node* n : page.FindAll(sel.containers)) add(n);
  for (html::Node* link : page.FindAll(sel.postLinks)) {
    // A post link counts if it holds a time element or has a tooltip or label, the signs of a
    // timestamp link. Other links to posts, for instance inside running text, do not lead to a
    // container.
    const bool marked = link->Find(sel.time) != nullptr || !bskyTrim(link->AttrOr("data-tooltip")).empty() ||
                        !bskyTrim(link->AttrOr("aria-label")).empty();
    if (!marked) continue;
    html::Node* anc = link->parent_element();
    // Climbs to the nearest ancestor that is a container or holds post text. The limit on levels
    // keeps a stray link from claiming an element far up the page.
    for (int level = 0; anc != nullptr && level < kMaxContainerClimb; ++level, anc = anc->parent_element()) {
      if (anc->Matches(sel.containers) || anc->Find(sel.postText) != nullptr) {
        add(anc);
        break;
      }
    }
  }
  return out;
}

// "feedItem-by-ann.example" gives "ann.example". The first marker that is found decides: if what
// follows it is not a valid handle, the result is empty and the next marker is not tried.
std::string handleFromTestID(const html::Node* container) {
  const std::string_view id = container->AttrOr("data-testid");
  for (std::string_view marker : {std::string_view("feedItem-by-"), std::string_view("postThreadItem-by-")}) {
    const std::size_t at = id.find(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = id.substr(at + marker.size());
    return validHandle(rest) ? std::string(rest) : std::string();
  }
  return {};
}

std::string tooltipOf(const html::Node* link) {
  std::string_view v = bskyTrim(link->AttrOr("data-tooltip"));
  if (v.empty()) v = bskyTrim(link->AttrOr("aria-label"));
  return std::string(v);
}

std::optional<postLocation> renderedPostURL(const html::Node* container, std::string_view handle,
                                            const boost::urls::url_view* base) {
  // Picks the container's own post URL by score, since it may also link to quoted or other posts.
  // A link with a time, a tooltip and the matching handle gets 6 + 4 + 3 = 13, while a similar
  // link to someone else's post gets 10. On a tie the earlier candidate stays, as a later one must
  // score strictly higher.
  const bskySelectors& sel = bskySel();
  std::optional<postLocation> best;
  int best_score = 0;
  auto consider = [&](std::string_view raw, int score) {
    auto loc = canonicalPostURL(bskyTrim(raw), base);
    if (!loc) return;
    if (!best || score > best_score) {
      best = std::move(loc);
      best_score = score;
    }
  };
  for (const html::Node* link : container->FindAll(sel.anyLink)) {
    auto loc = canonicalPostURL(bskyTrim(link->AttrOr("href")), base);
    if (!loc) continue;
    int score = (link->Find(sel.time) != nullptr || link->Is("time")) ? 6 : 1;
    if (!tooltipOf(link).empty()) score += 4;
    if (!handle.empty() && EqualFoldASCII(handle, loc->actor)) score += 3;
    if (!best || score > best_score) {
      best = std::move(loc);
      best_score = score;
    }
  }
  // Declared URLs score 8: above a plain link with the matching handle (1 + 3 = 4), but below a
  // time link that also has a tooltip (10).
  for (const html::Node* m : container->FindAll(sel.metaURL)) consider(m->AttrOr("content"), 8);
  for (const html::Node* m : container->FindAll(sel.linkURL)) consider(m->AttrOr("href"), 8);
  // The container's own attributes are weak evidence. At 2 they beat just a link with nothing else
  // in its favour, which scores 1.
  for (std::string_view attr : {std::string_view("href"), std::string_view("itemid")}) {
    const std::string_view v = container->AttrOr(attr);
    if (!v.empty()) consider(v, 2);
  }
  return best;
}

// The actor of a profile link ("/profile/<actor>"), or empty.
std::string profileActor(std::string_view href) {
  auto u = boost::urls::parse_uri_reference(bskyTrim(href));
  if (!u) return {};
  // A relative link has no host to check, so the host test applies to links with a scheme.
  if (u->has_scheme() && !bskyHostAllowed(*u)) return {};
  const std::vector<std::string_view> segs = bskySegments(u->encoded_path());
  // Exactly two segments are required, so a link to a post, with its four segments, is not taken
  // for a profile link.
  if (segs.size() != 2 || segs[0] != "profile") return {};
  auto actor = bskyUnescape(segs[1]);
  return actor ? *actor : std::string();
}

bskyAuthor renderedAuthor(const html::Node* container, std::string handle, std::string_view actor) {
  const bskySelectors& sel = bskySel();
  bskyAuthor a;
  // Looks for the name in display name elements, then in the text of profile links, then in avatar
  // labels, and stops at the first that gives one. The handle from the container wins over the
  // actor in the post URL; a DID is not used as a handle here.
  if (handle.empty() && !bskyStartsDID(actor) && validHandle(actor)) handle = std::string(actor);
  for (const html::Selector& s : sel.displayName) {
    const std::string text = bskyText(container->Find(s));
    if (std::string_view v = bskyTrim(text); !v.empty()) {
      a.name = std::string(v);
      break;
    }
  }
  if (a.name.empty()) {
    for (const html::Node* link : container->FindAll(sel.anyLink)) {
      const std::string link_actor = profileActor(link->AttrOr("href"));
      if (link_actor.empty()) continue;
      // Once the handle is known, links to other profiles are skipped, so a mentioned or quoted
      // person does not become the author.
      if (!handle.empty() && !EqualFoldASCII(handle, link_actor)) continue;
      const std::string text(bskyTrim(link->TextContent()));
      // Text that is just the handle, with or without "@", is not a display name.
      if (text.empty() || text.starts_with('@') || EqualFoldASCII(text, link_actor)) continue;
      a.name = text;
      if (handle.empty() && validHandle(link_actor)) handle = link_actor;
      break;
    }
  }
  if (a.name.empty()) {
    for (const html::Node* el : container->FindAll(sel.avatar)) {
      std::string_view label = bskyTrim(el->AttrOr("aria-label"));
      // "Ann's avatar" gives "Ann". A label consisting of the suffix alone becomes empty, and the
      // next avatar is tried.
      if (label.ends_with("'s avatar")) label.remove_suffix(std::string_view("'s avatar").size());
      if (!label.empty()) {
        a.name = std::string(label);
        break;
      }
    }
  }
  a.name = platform::sanitizer::SanitizeText(a.name);
  a.handle = platform::sanitizer::SanitizeText(handle);
  return a;
}

template <std::size_t N>
html::Node* firstSelection(const html::Node* root, const html::Selector (&selectors)[N]) {
  // The order of the selectors outranks the order in the document: a later selector is used just
  // when the earlier ones match nothing. The array size N is deduced from the argument.
  for (const html::Selector& s : selectors) {
    if (html::Node* n = root->Find(s)) return n;
  }
  return nullptr;
}

std::optional<document::Document> renderedPostDocument(const document::Document& page, html::Node* container,
                                                       const boost::urls::url_view* base) {
  const bskySelectors& sel = bskySel();
  // The steps depend on each other: the handle from the test id helps to score the URLs, and the
  // actor of the chosen URL helps to find the author.
  const std::string test_handle = handleFromTestID(container);
  auto loc = renderedPostURL(container, test_handle, base);
  if (!loc) return std::nullopt;
  bskyAuthor author = renderedAuthor(container, test_handle, loc->actor);
  // Unlike the structured data path, this also accepts a DID, so the handle field of a rendered
  // post can hold one.
  if (author.handle.empty()) author.handle = loc->actor;

  html::Node* content = firstSelection(container, sel.content);
  const html::Node* text_el = firstSelection(container, sel.textEl);
  if (text_el == nullptr) text_el = content;
  std::string text = text_el == nullptr ? std::string() : platform::sanitizer::SanitizeText(text_el->TextContent());
  // An empty text is accepted just when the content holds an image or video; otherwise the
  // container is not a usable post.
  if (text.empty() && (content == nullptr || content->Find(sel.media) == nullptr)) return std::nullopt;

  std::string body;
  if (content != nullptr) {
    html::Node* const one[] = {content};
    // Rewrites the URLs in the page's own tree against the base. It has to run before InnerHTML,
    // or the stored body would keep relative links that mean nothing outside the page.
    urlutil::RewriteURLs(one, base);
    body = content->InnerHTML();
  }
  // Covers containers where a text was found but the content block gave no HTML.
  if (bskyTrim(body).empty() && !text.empty()) body = paragraphHTML(text);

  std::string date;
  if (const html::Node* t = container->Find(sel.timeDatetime)) date = platform::sanitizer::SanitizeText(t->AttrOr("datetime"));
  // Without a time element, the tooltip of a link to this same post serves as the date. Comparing
  // canonical URLs keeps out the dates of quoted posts. The tooltip is stored as sanitized text
  // and is not parsed as a date.
  if (date.empty()) {
    for (const html::Node* link : container->FindAll(sel.anyLink)) {
      auto l = canonicalPostURL(bskyTrim(link->AttrOr("href")), base);
      if (!l || l->url != loc->url) continue;
      const std::string tip = tooltipOf(link);
      if (tip.empty()) continue;
      date = platform::sanitizer::SanitizeText(tip);
      break;
    }
  }
  document::Document d = newPost(page, loc->url, author.name, author.handle, date);
  d.Text = std::move(text);
  d.HTML = std::move(body);
  return d;
}

// ---- Page meta tags ----------------------------------------------------------

std::string firstPageMeta(const html::Document& page, std::initializer_list<const html::Selector*> selectors) {
  // Just the first element for each selector is read. If its content is blank, the next selector
  // is tried, not the next element.
  for (const html::Selector* s : selectors) {
    const html::Node* m = page.Find(*s);
    if (m == nullptr) continue;
    std::string_view v = bskyTrim(m->AttrOr("content"));
    if (!v.empty()) return std::string(v);
  }
  return {};
}

void authorFromPageTitle(std::string_view raw, std::string& name, std::string& handle) {
  std::string title = platform::sanitizer::SanitizeText(raw);
  for (std::string_view suffix : {" on Bluesky", " | Bluesky", " • Bluesky"}) {
    if (std::string_view(title).ends_with(suffix)) title.resize(title.size() - suffix.size());
  }
  const std::size_t open = title.rfind(" (@");
  // For "Ann (@ann.example) on Bluesky" the suffix goes first, leaving 18 characters with " (@" at
  // 3. The handle is then the 18 - 3 - 4 = 11 characters from position 6, and the name is what
  // stands before position 3. Searching from the end copes with names that contain " (@"
  // themselves.
  if (open != std::string::npos && title.ends_with(')')) {
    const std::string h = title.substr(open + 3, title.size() - open - 4);
    if (validHandle(h)) {
      name = std::string(bskyTrim(std::string_view(title).substr(0, open)));
      handle = h;
      return;
    }
  }
  // Without a valid handle in brackets the whole title is taken as the name, and the handle is
  // cleared for the caller to fill in.
  name = std::move(title);
  handle.clear();
}

std::optional<document::Document> pagePostDocument(const document::Document& doc, const html::Document& page,
                                                   const boost::urls::url_view& base) {
  const bskySelectors& sel = bskySel();
  // The page's own URL must be that of a post. On a profile or feed page the description tells
  // about something else, so no document is made from it.
  auto loc = canonicalPostURL(base.buffer(), nullptr);
  if (!loc) return std::nullopt;
  std::string text = platform::sanitizer::SanitizeText(
      firstPageMeta(page, {&sel.ogDescription, &sel.twitterDescription, &sel.description}));
  if (text.empty()) return std::nullopt;
  std::string name, handle;
  authorFromPageTitle(firstPageMeta(page, {&sel.ogTitle, &sel.twitterTitle, &sel.titleMeta}), name, handle);
  if (handle.empty() && !bskyStartsDID(loc->actor)) handle = loc->actor;
  const std::string image = safeHTTPURL(firstPageMeta(page, {&sel.ogImage, &sel.twitterImage}), &base);
  document::Document d = newPost(doc, loc->url, name, handle, firstPageMeta(page, {&sel.published}));
  if (!image.empty()) d.AddMetadata("image", std::string_view(image));
  d.HTML = paragraphHTML(text);
  if (!image.empty()) appendFigure(d.HTML, {image});
  d.Text = std::move(text);
  return d;
}

// ---- Merging -----------------------------------------------------------------

struct bskyPosts {
  // index maps a post URL to its position in list. Positions are stored rather than pointers
  // because the vector may move its elements as it grows. Entries are not removed, so the
  // positions stay valid.
  std::vector<document::Document> list;
  std::unordered_map<std::string, std::size_t> index;

  void Add(document::Document post) {
    // The key is copied from post.URL before the post is moved into the list, and the position is
    // the size before the push.
    auto [it, fresh] = index.try_emplace(post.URL, list.size());
    if (fresh) {
      list.push_back(std::move(post));
      return;
    }
    document::Document& old = list[it->second];
    // For text and HTML the later source wins if it has a value. Extract adds structured data
    // first and rendered containers after it, so the rendered version replaces the structured one.
    if (!post.Text.empty()) old.Text = std::move(post.Text);
    if (!post.HTML.empty()) old.HTML = std::move(post.HTML);
    // A title with an author in it is kept; just the bare title gives way.
    if (!post.Title.empty() && old.Title == kBarePostTitle) old.Title = std::move(post.Title);
    if (!old.Metadata) old.AddMetadata("type", "bluesky");
    if (!post.Metadata) return;
    // Metadata follows the opposite rule to the text: existing values stay, and just absent or
    // empty ones are filled in. A date from structured data thus survives a tooltip date from the
    // rendered page.
    for (auto& [key, value] : *post.Metadata) {
      auto at = old.Metadata->find(key);
      if (at == old.Metadata->end() || (at->second.is_string() && at->second.get_ref<const std::string&>().empty())) {
        (*old.Metadata)[key] = std::move(value);
      }
    }
  }
};

// Recognizes documents by the type that newPost sets. Match and Extract use it to tell finished
// posts from pages.
bool isBlueskyDocument(const document::Document& doc) {
  if (!doc.Metadata) return false;
  auto it = doc.Metadata->find("type");
  return it != doc.Metadata->end() && it->second.is_string() && it->second.get_ref<const std::string&>() == "bluesky";
}

}  // namespace

// Accepts ASCII letters, digits, hyphens and dots, with no dot at either end. Surrounding space is
// ignored in the check, so a caller that needs the trimmed form has to trim for itself. A dot is
// not required: "ann" passes.
bool validHandle(std::string_view handle) {
  handle = bskyTrim(handle);
  if (handle.empty() || handle.front() == '.' || handle.back() == '.') return false;
  return std::all_of(handle.begin(), handle.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool validActor(std::string_view actor) {
  // The characters excluded from a DID would change the structure of the URL path that the actor
  // is placed in.
  if (bskyStartsDID(actor)) return actor.find_first_of("/?# ") == std::string_view::npos;
  return validHandle(actor);
}

std::optional<postLocation> canonicalPostURL(std::string_view text, const boost::urls::url_view* base) {
  // Reduces the different links to a post to one form, which serves as the merge key. On an
  // allowed host "/profile/ann.example/post/3kabc/?x=1" becomes https on the canonical host with
  // the path "/profile/ann.example/post/3kabc"; query and fragment are dropped. A fifth segment
  // after the key makes it a different page and gives nullopt.
  const std::string_view t = bskyTrim(text);
  if (t.empty()) return std::nullopt;
  const std::string resolved = bskyResolve(t, base);
  auto u = boost::urls::parse_uri_reference(resolved);
  if (!u || !bskyHostAllowed(*u)) return std::nullopt;
  const std::vector<std::string_view> segs = bskySegments(u->encoded_path());
  if (segs.size() != 4 || segs[0] != "profile" || segs[2] != "post") return std::nullopt;
  // The path is split before decoding, so an encoded slash cannot add a segment. The decoded value
  // is then checked, which refuses an actor such as "a%2Fb".
  auto actor = bskyUnescape(segs[1]);
  if (!actor || !validActor(*actor)) return std::nullopt;
  auto rkey = bskyUnescape(segs[3]);
  if (!rkey || rkey->empty() ||
      !std::all_of(rkey->begin(), rkey->end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
    return std::nullopt;
  }
  boost::urls::url out;
  out.set_scheme("https");
  out.set_host_name(kCanonicalHost);
  out.set_path("/profile/" + *actor + "/post/" + *rkey);
  return postLocation{.url = std::string(out.buffer()), .actor = std::move(*actor), .rkey = std::move(*rkey)};
}

// "Ann" with "@ann.example" gives "Ann (@ann.example)", a handle alone gives "@ann.example", and
// two blank values give an empty string, which newPost reads as no author.
std::string formatAuthor(std::string_view name, std::string_view handle) {
  const std::string n(bskyTrim(name));
  const std::string h = stripOneAt(bskyTrim(handle));
  if (!n.empty() && !h.empty()) return n + " (@" + h + ")";
  if (!n.empty()) return n;
  if (!h.empty()) return "@" + h;
  return {};
}

std::string paragraphHTML(std::string_view text) {
  std::string out = "<p>";
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  // Runs one step past the end so that the text after the last line break is written too. For
  // "a\r\nb\n" the result is "<p>a<br>b<br></p>", and for empty input "<p></p>".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    bskyEscape(out, text.substr(start, i - start));
    if (i == text.size()) break;
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        out += "<br>";
        // Skips the line feed of a CRLF pair, so the pair gives one break and not two. A carriage
        // return on its own is copied as it is.
        ++i;
      } else {
        out += '\r';
      }
    } else {
      out += "<br>";
    }
    start = i + 1;
  }
  out += "</p>";
  return out;
}

std::string BlueskyExtractor::Description() const {
  return "Extracts Bluesky posts as individual documents from profiles, feeds, and post pages.";
}

// The type is checked first, so a finished post is claimed whatever its URL looks like.
bool BlueskyExtractor::Match(const document::Document& doc) const {
  if (isBlueskyDocument(doc)) return true;
  auto u = boost::urls::parse_uri_reference(doc.URL);
  return u && bskyHostAllowed(*u);
}

sdk::ExtractResult BlueskyExtractor::Extract(document::Document& doc) const {
  // Documents produced below carry the type marker. If one comes back here, it is accepted as it
  // is and not split again.
  if (isBlueskyDocument(doc)) return sdk::Extracted();
  // Set before anything can fail, so the page stays out of the index even when the chain falls
  // back to another extractor. The posts get documents of their own, which do not inherit the
  // flag.
  doc.SkipIndexing = true;
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  auto parsed = boost::urls::parse_uri_reference(doc.URL);
  if (!parsed) return sdk::ExtractFallback(Error(parsed.error().message()));
  // The view refers to the characters of doc.URL, which therefore must not change while base is in
  // use.
  const boost::urls::url_view base = *parsed;

  bskyPosts posts;
  for (const html::Node* script : page->FindAll(bskySel().ldScript)) {
    if (!EqualFoldASCII(bskyTrim(script->AttrOr("type")), "application/ld+json")) continue;
    auto value = ParseJson(script->TextContent());
    // A script with broken JSON is skipped, and the other sources are still tried.
    if (!value) continue;
    // The pointers refer to value, which lives for this iteration only, so the documents are built
    // before it ends.
    std::vector<const json*> found;
    collectSchemaPosts(*value, 0, found);
    for (const json* post : found) {
      if (auto d = schemaPostDocument(doc, *post, &base)) posts.Add(std::move(*d));
    }
  }
  // Runs after the structured data on purpose: bskyPosts::Add lets the later text and HTML win but
  // keeps the metadata already gathered.
  for (html::Node* container : renderedPostSelections(*page)) {
    if (auto d = renderedPostDocument(doc, container, &base)) posts.Add(std::move(*d));
  }
  if (posts.list.empty()) {
    if (auto d = pagePostDocument(doc, *page, base)) posts.Add(std::move(*d));
  }
  doc.ExtraDocuments.reserve(doc.ExtraDocuments.size() + posts.list.size());
  // The posts are appended to extra documents that may already be there. A page without posts
  // still counts as extracted, with nothing added.
  for (document::Document& d : posts.list) doc.ExtraDocuments.push_back(std::move(d));
  return sdk::Extracted();
}

sdk::PreviewResult BlueskyExtractor::Preview(const document::Document& doc) const {
  // The title and plain text are escaped, but doc.HTML is inserted as markup, so the sanitizer has
  // to run over the finished string. The stored HTML is preferred, and the text serves just when
  // that is blank. A document with none of the three gives an empty preview, not a fallback.
  std::string out;
  const std::string_view title = bskyTrim(doc.Title);
  if (!title.empty()) {
    out += "<h2>";
    bskyEscape(out, title);
    out += "</h2>";
  }
  if (!bskyTrim(doc.HTML).empty()) {
    out += doc.HTML;
  } else if (!bskyTrim(doc.Text).empty()) {
    out += paragraphHTML(doc.Text);
  }
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(out), "");
}

}  // namespace vesko::server::extractor::bluesky
