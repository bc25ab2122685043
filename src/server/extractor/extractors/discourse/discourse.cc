/*
 * Turns a stored Discourse topic page into a title, category, tags and ordered posts, then renders
 * these as plain text with metadata or as an HTML preview. The URL and the page's meta tags are
 * checked first; after that up to three sources are read: the preloaded JSON, the rendered DOM and
 * the JSON-LD structured data. Each source yields posts with a rank (2, 3 and 1), and mergePosts
 * folds them together by post ID or number, the higher rank supplying the body and the others
 * filling gaps. Cleaning and sorting come last, since the merge appends posts in source order.
 * Extraction and preview each run the whole parse anew; what they share is one read-only table of
 * selectors.
 */
#include "server/extractor/extractors/discourse/discourse.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "platform/html/tokenizer.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::discourse {

namespace html = platform::html;
using nlohmann::json;

namespace {

// Structured data nested deeper than this is not searched: no real page
// needs it, and a hostile one must not exhaust the stack.
constexpr int kDiscourseMaxDepth = 64;

// Selectors are parsed once, as default member initialisers. Must calls value() on the parse
// result, so a malformed selector fails on the first use of dcSel() rather than quietly matching
// nothing. Where a member is an array, its order is the order of preference.
struct dcSelectors {
  html::Selector preloaded = Must("#data-preloaded");
  html::Selector headerTitleLink = Must("#topic-title h1 a");
  html::Selector topicHeading = Must("h1[data-topic-id]");
  html::Selector ogTitle = Must("meta[property=\"og:title\"]");
  html::Selector twitterTitle = Must("meta[name=\"twitter:title\"]");
  html::Selector badgeCategory = Must("#topic-title .badge-category__name");
  html::Selector categoryName = Must("#topic-title .category-name");
  html::Selector ogSection = Must("meta[property=\"og:article:section\"]");
  html::Selector headerTag = Must("#topic-title .discourse-tag");
  html::Selector post = Must(".post-stream article[data-post-id], article[data-post-id], .crawler-post");
  html::Selector topicPost = Must(".topic-post");
  // Tested against the post element itself and against its nearest ".topic-post" ancestor, because
  // the marker can sit on either.
  html::Selector hiddenPost = Must("[hidden], .post-hidden, .deleted");
  html::Selector cooked = Must(".cooked");
  html::Selector postText = Must(".post[itemprop=\"text\"]");
  html::Selector itemText = Must("[itemprop=\"text\"]");
  // These nodes are detached from a post body before its text and HTML are taken, so button labels
  // and script source do not end up in the post.
  html::Selector removed = Must("script, style, button, .cooked-selection-barrier, .post-menu-area");
  html::Selector postNumber = Must("[data-post-number]");
  html::Selector fullNames[4] = {Must(".names .full-name a"), Must(".names .full-name"),
                                 Must(".creator [itemprop=\"name\"]"),
                                 Must("[itemprop=\"author\"] [itemprop=\"name\"]")};
  html::Selector userNames[2] = {Must(".names .username a"), Must(".names .username")};
  html::Selector userCard = Must(".names [data-user-card]");
  html::Selector timeDatetime = Must("time[datetime]");
  html::Selector datePublished = Must("[itemprop=\"datePublished\"][datetime]");
  html::Selector relativeTime = Must(".relative-date[data-time]");
  html::Selector relativeTitle = Must(".relative-date[title]");
  html::Selector accepted = Must("[itemprop=\"acceptedAnswer\"], .accepted-answer, .accepted-text");
  html::Selector likes[3] = {Must("[data-action-id=\"2\"]"), Must(".like-count"),
                             Must(".post-action-menu__like-count")};
  html::Selector ldScript = Must("script[type=\"application/ld+json\"]");
  // Finds the div that extractContentHTML puts round a fragment; the HTML parser places that div
  // directly under body.
  html::Selector wrapper = Must("body > div");

  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }
};

// The function-local static is built on the first call, and C++ guarantees that concurrent first
// calls construct it once. It is const afterwards, so callers may keep references to it.
const dcSelectors& dcSel() {
  static const dcSelectors s;
  return s;
}

std::string dcTrim(std::string_view s) { return std::string(textutil::TrimUnicodeSpace(s)); }

// Accepts null, so the result of Find can be passed straight in and a missing element reads as
// empty text. The const_cast is there because SelectionText takes a list of mutable node pointers.
std::string dcSelectionText(const html::Node* n) {
  if (n == nullptr) return {};
  html::Node* const one[] = {const_cast<html::Node*>(n)};
  return textutil::SelectionText(one);
}

// Equality under Unicode simple case folding.
bool dcEqualFold(std::string_view a, std::string_view b) {
  // Each string needs its own index, since characters that fold alike can differ in byte length:
  // the Kelvin sign takes three bytes in UTF-8 and folds to the one-byte "k".
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = NextUTF8Lossy(a, &i);
    const char32_t cb = NextUTF8Lossy(b, &j);
    if (ca == cb) continue;
    if (u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both strings must be used up, otherwise "tag" would equal "tags".
  return i == a.size() && j == b.size();
}

// Checks the form, not the size: "007", "00" and a run of forty digits pass. Callers that need the
// value must still convert it and check the range.
bool dcIsPositiveNumber(std::string_view s) {
  if (s.empty() || s == "0") return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A strictly decimal 64-bit integer (sign allowed), without clamping.
std::optional<std::int64_t> dcExactInt64(std::string_view s) {
  std::int64_t v = 0;
  const char* first = s.data();
  // from_chars accepts a minus sign but not a plus, so a leading plus is stepped over by hand.
  if (!s.empty() && s.front() == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  // Reaching the end of the input is required, so "12a" is refused although from_chars reads 12
  // from it. A value beyond 64 bits comes back as an error code and also gives nullopt, unlike
  // parseInt64, which clamps.
  if (ec != std::errc() || ptr != s.data() + s.size() || first == s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- Reading the preloaded JSON as typed records -------------------------
//
// A member that is absent or null keeps its zero value; a member of the
// wrong type spoils the whole record, as a typed decoder would.

bool dcReadString(const json& obj, const char* key, std::string& out) {
  // The return value means "not spoiled", not "found": true with out unchanged covers both an
  // absent and a null member.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The JSON library stores non-negative integers as unsigned and negative ones as signed, hence two
// branches. An unsigned value above the signed maximum is refused instead of wrapping to a
// negative number, and a float such as 3.0 counts as the wrong type.
bool dcReadInt(const json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool dcReadInt(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  return dcReadInt(*it, out);
}

bool dcReadBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// One post as the preloaded JSON states it, before any filtering. Zero, empty and false stand for
// absent members; the two optionals keep "not given" apart from an explicit 0 until
// parsePreloadedTopic flattens them.
struct dcPreloadedPost {
  std::int64_t id = 0;
  std::string name, username, displayUsername, createdAt, cooked;
  std::int64_t postNumber = 0, postType = 0;
  std::optional<std::int64_t> replyTo;
  bool acceptedAnswer = false, hidden = false, deleted = false;
  std::optional<std::int64_t> likes;  // the last "actions_summary" entry of id 2
  struct Reaction {
    std::string id;
    std::int64_t count = 0;
  };
  std::vector<Reaction> reactions;
};

// nullopt means a member had the wrong type, and parsePreloadedTopic then gives up the whole
// preloaded topic. A null post is not an error: it gives a default record, which is dropped later
// because its body is empty.
std::optional<dcPreloadedPost> dcReadPost(const json& p) {
  dcPreloadedPost out;
  if (p.is_null()) return out;
  if (!p.is_object()) return std::nullopt;
  if (!dcReadInt(p, "id", out.id) || !dcReadString(p, "name", out.name) ||
      !dcReadString(p, "username", out.username) || !dcReadString(p, "display_username", out.displayUsername) ||
      !dcReadString(p, "created_at", out.createdAt) || !dcReadString(p, "cooked", out.cooked) ||
      !dcReadInt(p, "post_number", out.postNumber) || !dcReadInt(p, "post_type", out.postType) ||
      !dcReadBool(p, "accepted_answer", out.acceptedAnswer) || !dcReadBool(p, "hidden", out.hidden)) {
    return std::nullopt;
  }
  // Read into a local first, so that replyTo stays unset when the member is absent or null.
  if (auto it = p.find("reply_to_post_number"); it != p.end() && !it->is_null()) {
    std::int64_t n = 0;
    if (!dcReadInt(*it, n)) return std::nullopt;
    out.replyTo = n;
  }
  // Any value but null marks a deleted post.
  if (auto it = p.find("deleted_at"); it != p.end() && !it->is_null()) out.deleted = true;
  if (auto it = p.find("actions_summary"); it != p.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json& a : *it) {
      if (a.is_null()) continue;
      if (!a.is_object()) return std::nullopt;
      std::int64_t id = 0, count = 0;
      if (!dcReadInt(a, "id", id) || !dcReadInt(a, "count", count)) return std::nullopt;
      // Both variables start at 0 for each entry, so an entry of id 2 without a count sets likes
      // to 0.
      if (id == 2) out.likes = count;
    }
  }
  if (auto it = p.find("reactions"); it != p.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json& r : *it) {
      dcPreloadedPost::Reaction reaction;
      // A null reaction is kept as an entry with an empty id and count 0, which adds nothing to
      // the total.
      if (!r.is_null()) {
        if (!r.is_object() || !dcReadString(r, "id", reaction.id) || !dcReadInt(r, "count", reaction.count)) {
          return std::nullopt;
        }
      }
      out.reactions.push_back(std::move(reaction));
    }
  }
  return out;
}

// Text and cleaned HTML of a post fragment, links made absolute.
struct dcContent {
  std::string text;
  std::string html;
};

// Parses a fragment in a document of its own, strips the unwanted nodes, makes links absolute and
// returns both forms. Used for preloaded and structured-data bodies; parseRenderedPost does the
// same work on a clone of the page's nodes. An empty text tells the caller that there is no usable
// body.
dcContent extractContentHTML(std::string_view fragment, const boost::urls::url_view* base) {
  if (textutil::TrimUnicodeSpace(fragment).empty()) return {};
  std::string wrapped;
  // 11 is the length of the two wrapper tags, 5 for the opening one and 6 for the closing one.
  wrapped.reserve(fragment.size() + 11);
  wrapped += "<div>";
  wrapped += fragment;
  wrapped += "</div>";
  auto page = html::Document::Parse(wrapped);
  // When parsing fails the post keeps its sanitised text and has no HTML, rather than being lost.
  if (!page) return {platform::sanitizer::SanitizeText(fragment), {}};
  const dcSelectors& sel = dcSel();
  html::Node* wrapper = page->Find(sel.wrapper);
  if (wrapper == nullptr) return {};
  // Detaching must come before both SelectionText and InnerHTML, so that the text and the HTML
  // describe the same content.
  for (html::Node* n : wrapper->FindAll(sel.removed)) n->Detach();
  html::Node* const one[] = {wrapper};
  urlutil::RewriteURLs(one, base);
  return {textutil::SelectionText(one), wrapper->InnerHTML()};
}

// Tags of the preloaded topic: a list of strings, or a list of objects
// with a "name" or "id" each.
std::vector<std::string> parsePreloadedTags(const json* raw) {
  // A raw value that is null, absent or not an array gives no tags; it does not spoil the topic,
  // unlike a title of the wrong type.
  std::vector<std::string> tags;
  if (raw == nullptr || raw->is_null()) return tags;
  if (!raw->is_array()) return tags;
  // Null elements are allowed in either kind of list. Here they become empty strings, which
  // cleanStrings removes: ["a", null] gives "a" and "", then just "a". A list mixing strings and
  // objects passes neither test and gives no tags.
  const bool strings = std::all_of(raw->begin(), raw->end(), [](const json& t) { return t.is_string() || t.is_null(); });
  if (strings) {
    for (const json& t : *raw) tags.push_back(t.is_string() ? t.get<std::string>() : std::string());
    return tags;
  }
  const bool objects = std::all_of(raw->begin(), raw->end(), [](const json& t) { return t.is_object() || t.is_null(); });
  if (!objects) return {};
  for (const json& t : *raw) {
    if (t.is_null()) continue;
    // "name" is preferred. "id" serves only when the name is missing, empty or not a string, and a
    // numeric id is skipped.
    for (const char* key : {"name", "id"}) {
      auto it = t.find(key);
      if (it != t.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        tags.push_back(it->get<std::string>());
        break;
      }
    }
  }
  return tags;
}

// Tags through SanitizeText; empty ones and repeats (ignoring case) dropped.
std::vector<std::string> cleanStrings(const std::vector<std::string>& in) {
  // The first spelling wins and the order is kept: "Linux", "linux", "kernel" gives "Linux",
  // "kernel". The comparison runs on sanitised values, so tags that differ only in what
  // SanitizeText removes also fall together.
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string clean = platform::sanitizer::SanitizeText(s);
    if (clean.empty()) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return dcEqualFold(o, clean); });
    if (!seen) out.push_back(std::move(clean));
  }
  return out;
}

// Reads the topic from the JSON text held by the "#data-preloaded" element. nullopt means this
// source is unusable as a whole; parseDiscourseTopic then carries on with an empty topic and
// relies on the other two sources.
std::optional<discourseTopic> parsePreloadedTopic(const html::Document& page, std::int64_t id,
                                                  const boost::urls::url_view* base) {
  const html::Node* holder = page.Find(dcSel().preloaded);
  if (holder == nullptr) return std::nullopt;
  const std::string text = dcTrim(holder->TextContent());
  if (text.empty()) return std::nullopt;
  auto all = ParseJson(text);
  if (!all || !all->is_object()) return std::nullopt;
  // The key carries the id from the URL, so data preloaded for another topic is ignored.
  auto member = all->find("topic_" + std::to_string(id));
  if (member == all->end()) return std::nullopt;
  json topicValue;
  // The member may be a string that itself holds JSON, in which case it is parsed a second time,
  // or it may be the object directly.
  if (member->is_string()) {
    auto inner = ParseJson(member->get_ref<const std::string&>());
    if (!inner) return std::nullopt;
    topicValue = std::move(*inner);
  } else {
    // Moving out of the parsed document is fine here because it is not read again.
    topicValue = std::move(*member);
  }
  discourseTopic topic;
  topic.ID = id;
  if (topicValue.is_null()) return topic;
  if (!topicValue.is_object()) return std::nullopt;
  std::string title, fancy;
  if (!dcReadString(topicValue, "title", title) || !dcReadString(topicValue, "fancy_title", fancy)) {
    return std::nullopt;
  }
  // All posts are read before the topic is filled, so one malformed post discards the source
  // completely and no half-filled topic gets out.
  std::vector<dcPreloadedPost> posts;
  if (auto ps = topicValue.find("post_stream"); ps != topicValue.end() && !ps->is_null()) {
    if (!ps->is_object()) return std::nullopt;
    if (auto list = ps->find("posts"); list != ps->end() && !list->is_null()) {
      if (!list->is_array()) return std::nullopt;
      for (const json& p : *list) {
        auto post = dcReadPost(p);
        if (!post) return std::nullopt;
        posts.push_back(std::move(*post));
      }
    }
  }
  topic.Title = dcTrim(title);
  // "fancy_title" may hold markup or entities, so it goes through SanitizeText at once. The plain
  // title waits for finalizeTopic.
  if (topic.Title.empty()) topic.Title = dcTrim(platform::sanitizer::SanitizeText(fancy));
  auto tags = topicValue.find("tags");
  topic.Tags = cleanStrings(parsePreloadedTags(tags == topicValue.end() ? nullptr : &*tags));
  for (dcPreloadedPost& p : posts) {
    // A missing "post_type" reads as 0 and passes; types above 1 are left out along with hidden
    // and deleted posts.
    if (p.postType > 1 || p.hidden || p.deleted) continue;
    dcContent content = extractContentHTML(p.cooked, base);
    if (content.text.empty()) continue;
    discoursePost post;
    post.ID = p.id;
    post.Number = p.postNumber;
    // The strings are moved out of the record, which is why nothing below may read them from p or
    // content again.
    post.Published = std::move(p.createdAt);
    post.Text = std::move(content.text);
    post.HTML = std::move(content.html);
    post.Accepted = p.acceptedAnswer;
    post.ReplyTo = p.replyTo.value_or(0);
    post.Author = formatAuthor(p.name, p.displayUsername, p.username);
    post.SourceRank = 2;
    post.Likes = p.likes.value_or(0);
    for (const auto& r : p.reactions) {
      // A positive like count already covers the heart or like reaction, so adding it again would
      // count those people twice. With 5 likes and reactions heart 5 and laugh 2, Reactions is 2;
      // with no like count it is 7.
      if (post.Likes > 0 && (r.id == "heart" || r.id == "like")) continue;
      post.Reactions += r.count;
    }
    topic.Posts.push_back(std::move(post));
  }
  return topic;
}

// Tries the selectors in the order given and returns the first non-blank "content". Only the first
// element found for each selector is looked at, so a blank first match moves on to the next
// selector.
std::string metaContent(const html::Document& page, std::initializer_list<const html::Selector*> selectors) {
  for (const html::Selector* s : selectors) {
    const html::Node* n = page.Find(*s);
    if (n == nullptr) continue;
    std::string v = dcTrim(n->AttrOr("content"));
    if (!v.empty()) return v;
  }
  return {};
}

// Runs after the preloaded topic is read, because that topic's title is the last fallback here:
// page heading first, then the meta tags, then the preloaded title. Running it on an empty topic
// also works.
void readTopicHeader(const html::Document& page, discourseTopic& topic) {
  const dcSelectors& sel = dcSel();
  std::string title = dcTrim(dcSelectionText(page.Find(sel.headerTitleLink)));
  if (title.empty()) title = dcTrim(dcSelectionText(page.Find(sel.topicHeading)));
  if (title.empty()) title = metaContent(page, {&sel.ogTitle, &sel.twitterTitle});
  if (title.empty()) title = dcTrim(topic.Title);
  topic.Title = std::move(title);
  if (topic.Category.empty()) {
    std::string category = dcTrim(dcSelectionText(page.Find(sel.badgeCategory)));
    if (category.empty()) category = dcTrim(dcSelectionText(page.Find(sel.categoryName)));
    if (category.empty()) category = metaContent(page, {&sel.ogSection});
    topic.Category = std::move(category);
  }
  // Header tags are used only when the preloaded data gave none; the two lists are not combined.
  // Blanks and repeats within the header list are left for finalizeTopic.
  if (topic.Tags.empty()) {
    for (const html::Node* t : page.FindAll(sel.headerTag)) {
      std::string tag = dcSelectionText(t);
      if (!tag.empty()) topic.Tags.push_back(std::move(tag));
    }
  }
}

// Looks at the element's own attribute, then at the nearest element carrying one, then at an id
// such as "post_12", which gives 12. 0 means unknown, and mergePosts does not match on it.
std::int64_t renderedPostNumber(const html::Node* el) {
  if (const std::int64_t n = parseInt64(el->AttrOr("data-post-number")); n > 0) return n;
  if (const html::Node* up = el->Closest(dcSel().postNumber); up != nullptr) {
    if (const std::int64_t n = parseInt64(up->AttrOr("data-post-number")); n > 0) return n;
  }
  const std::string_view id = el->AttrOr("id");
  // The length test makes sure something follows the five-character prefix; a suffix that is not a
  // number becomes 0 in parseInt64.
  if (id.size() > 5 && id.starts_with("post_")) return parseInt64(id.substr(5));
  return 0;
}

// Takes the first non-empty full name and the first non-empty user name independently of each
// other. If no selector gives text, the last attempt leaves the string empty, which formatAuthor
// accepts.
std::string renderedAuthor(const html::Node* el) {
  const dcSelectors& sel = dcSel();
  std::string full;
  for (const html::Selector& s : sel.fullNames) {
    full = dcSelectionText(el->Find(s));
    if (!full.empty()) break;
  }
  std::string user;
  for (const html::Selector& s : sel.userNames) {
    user = dcSelectionText(el->Find(s));
    if (!user.empty()) break;
  }
  // The user card attribute is a fallback for layouts where the user name is not shown as text.
  if (user.empty()) {
    if (const html::Node* card = el->Find(sel.userCard); card != nullptr) user = dcTrim(card->AttrOr("data-user-card"));
  }
  return formatAuthor(full, "", user);
}

// Prefers an explicit datetime, then an epoch number in "data-time", then the human-readable
// title. The first and last are returned as the page writes them, so the result is not certain to
// be an RFC 3339 time.
std::string renderedPublished(const html::Node* el) {
  const dcSelectors& sel = dcSel();
  for (const html::Selector* s : {&sel.timeDatetime, &sel.datePublished}) {
    if (const html::Node* n = el->Find(*s); n != nullptr) {
      std::string v = dcTrim(n->AttrOr("datetime"));
      if (!v.empty()) return v;
    }
  }
  if (const html::Node* n = el->Find(sel.relativeTime); n != nullptr) {
    // The exact parser is used because a clamped number would turn into a made-up time. A number
    // that fails here, or that formatDataTime refuses, falls through to the title.
    if (auto v = dcExactInt64(dcTrim(n->AttrOr("data-time")))) {
      if (auto text = formatDataTime(*v)) return *std::move(text);
    }
  }
  if (const html::Node* n = el->Find(sel.relativeTitle); n != nullptr) return dcTrim(n->AttrOr("title"));
  return {};
}

// For each like selector in turn, splits the first match's text at ASCII whitespace and returns
// the first positive integer, or 0 if there is none. "Liked by (12) people" gives 12.
std::int64_t firstSelectionInt(const html::Node* el) {
  for (const html::Selector& s : dcSel().likes) {
    const std::string text = dcSelectionText(el->Find(s));
    std::string_view rest = text;
    while (!rest.empty()) {
      while (!rest.empty() && IsASCIISpace(rest.front())) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !IsASCIISpace(rest[end])) ++end;
      std::string_view word = rest.substr(0, end);
      // The word is cut off the rest before it is trimmed, so the continue below still moves
      // forward and the loop ends.
      rest.remove_prefix(end);
      // Punctuation is removed only at the ends of a word: "(12)," becomes 12, while "1.2k" keeps
      // its inner dot, is not a number, and is passed over.
      constexpr std::string_view kPunct = "()[]{}.,";
      while (!word.empty() && kPunct.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
      while (!word.empty() && kPunct.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
      if (word.empty()) continue;
      if (const std::int64_t n = parseInt64(word); n > 0) return n;
    }
  }
  return 0;
}

// Reads one post from the DOM. nullopt means skip this element: it is hidden, has no body, or its
// body has no text after cleaning.
std::optional<discoursePost> parseRenderedPost(const html::Node* el, const boost::urls::url_view* base) {
  const dcSelectors& sel = dcSel();
  if (el->Matches(sel.hiddenPost)) return std::nullopt;
  if (const html::Node* tp = el->Closest(sel.topicPost); tp != nullptr && tp->Matches(sel.hiddenPost)) {
    return std::nullopt;
  }
  // The cooked body is preferred; the two itemprop forms serve pages that lack it.
  const html::Node* body = el->Find(sel.cooked);
  if (body == nullptr) body = el->Find(sel.postText);
  if (body == nullptr) body = el->Find(sel.itemText);
  if (body == nullptr) return std::nullopt;
  // The cleaning works on a clone, because the page is const here and the lookups below still read
  // the original element, as do the posts that follow.
  html::Node* copy = body->Clone();
  for (html::Node* n : copy->FindAll(sel.removed)) n->Detach();
  html::Node* const one[] = {copy};
  urlutil::RewriteURLs(one, base);
  discoursePost post;
  post.Text = textutil::SelectionText(one);
  if (post.Text.empty()) return std::nullopt;
  post.HTML = copy->InnerHTML();
  // A missing or malformed attribute gives 0, which mergePosts treats as unknown and fills from
  // another source if it can.
  post.ID = parseInt64(el->AttrOr("data-post-id"));
  post.Number = renderedPostNumber(el);
  post.ReplyTo = parseInt64(el->AttrOr("data-reply-to-post-number"));
  post.Author = renderedAuthor(el);
  post.Published = renderedPublished(el);
  post.Accepted = el->Matches(sel.accepted) || el->Find(sel.accepted) != nullptr;
  post.Likes = firstSelectionInt(el);
  // The highest of the three ranks: when sources disagree, what the page displays wins over the
  // preloaded JSON (2) and the structured data (1).
  post.SourceRank = 3;
  return post;
}

// Keeps document order and does not look for repeats. If two elements describe one post,
// mergePosts joins them, since it also compares against posts added earlier in the same batch.
std::vector<discoursePost> parseRenderedPosts(const html::Document& page, const boost::urls::url_view* base) {
  std::vector<discoursePost> posts;
  for (const html::Node* el : page.FindAll(dcSel().post)) {
    if (auto post = parseRenderedPost(el, base)) posts.push_back(std::move(*post));
  }
  return posts;
}

// ---- Structured data ------------------------------------------------------

bool schemaTypeMatches(const json& value, std::string_view type, int depth = 0) {
  // The recursion follows nested "@type" values and arrays; past the limit it answers "no match"
  // instead of going deeper.
  if (depth > kDiscourseMaxDepth) return false;
  if (value.is_object()) {
    auto it = value.find("@type");
    return it != value.end() && schemaTypeMatches(*it, type, depth + 1);
  }
  // "@type" may be a list, and one matching entry is enough.
  if (value.is_array()) {
    for (const json& v : value) {
      if (schemaTypeMatches(v, type, depth + 1)) return true;
    }
    return false;
  }
  if (!value.is_string()) return false;
  std::string_view s = value.get_ref<const std::string&>();
  // Reduces a type written as an address to its last part: "vocab#QAPage/" loses the slash, then
  // everything up to "#", and leaves "QAPage". The case is ignored in the comparison.
  if (s.ends_with('/')) s.remove_suffix(1);
  if (const std::size_t cut = s.find_last_of("/#"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  return dcEqualFold(s, type);
}

// The first object of the type: the value itself, else in its "@graph",
// then its "mainEntity"; arrays element by element. Walked with an explicit
// stack, nesting beyond the limit left out.
const json* findSchemaType(const json& root, std::string_view type) {
  // The returned pointer points into root, so root must outlive its use.
  std::vector<std::pair<const json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    // The entry is copied, not referenced, because pop_back destroys it on the next line.
    const auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > kDiscourseMaxDepth) continue;
    if (v->is_object()) {
      if (auto t = v->find("@type"); t != v->end() && schemaTypeMatches(*t, type)) return v;
      // Pushed in reverse: "@graph" is searched first.
      if (auto m = v->find("mainEntity"); m != v->end()) stack.emplace_back(&*m, depth + 1);
      if (auto g = v->find("@graph"); g != v->end()) stack.emplace_back(&*g, depth + 1);
    } else if (v->is_array()) {
      // Elements are pushed from last to first so that they are popped in document order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.emplace_back(&*it, depth + 1);
    }
  }
  return nullptr;
}

// Returns the first non-blank string among the keys, in the order given. Numbers, objects and
// lists under a key are passed over, so a caller cannot tell a wrong type from a missing one.
std::string schemaString(const json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return {};
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    std::string v = dcTrim(it->get_ref<const std::string&>());
    if (!v.empty()) return v;
  }
  return {};
}

// An author may be a plain name, an object, or a list of either; a list gives the first usable
// name. [{"name": ""}, {"alternateName": "sam"}] gives "sam".
std::string schemaAuthor(const json& value, int depth = 0) {
  if (depth > kDiscourseMaxDepth) return {};
  if (value.is_string()) return platform::sanitizer::SanitizeText(value.get_ref<const std::string&>());
  if (value.is_object()) return platform::sanitizer::SanitizeText(schemaString(value, {"name", "alternateName"}));
  if (value.is_array()) {
    for (const json& v : value) {
      std::string a = schemaAuthor(v, depth + 1);
      if (!a.empty()) return a;
    }
  }
  return {};
}

// Takes the last path segment as the number: "/t/slug/42/7" gives 7. An empty or unparsable
// address, or a last segment that is not a number, gives 0, and schemaPost then uses its default.
std::int64_t schemaPostNumber(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return 0;
  const std::vector<std::string> parts = urlutil::PathSegments(parsed->path());
  return parts.empty() ? 0 : parseInt64(parts.back());
}

// Builds a post from a question or answer object. It does not check that there is a body: a post
// without text is returned all the same, and mergePosts drops it.
discoursePost schemaPost(const json& obj, std::int64_t default_number, bool accepted,
                         const boost::urls::url_view* base) {
  discoursePost post;
  dcContent content = extractContentHTML(schemaString(obj, {"text", "articleBody"}), base);
  post.Text = std::move(content.text);
  post.HTML = std::move(content.html);
  post.Number = schemaPostNumber(schemaString(obj, {"url", "@id"}));
  if (post.Number == 0) post.Number = default_number;
  if (auto a = obj.find("author"); a != obj.end()) post.Author = schemaAuthor(*a);
  post.Published = schemaString(obj, {"datePublished", "dateCreated"});
  if (auto up = obj.find("upvoteCount"); up != obj.end()) {
    if (up->is_number_float()) {
      // The range test must come before the cast, since converting a double that does not fit is
      // undefined in C++. The cast cuts the fraction off, so 12.7 becomes 12.
      const double d = up->get<double>();
      // Outside the 64-bit range the count is taken as unknown.
      if (d > -9.2e18 && d < 9.2e18) post.Likes = static_cast<std::int64_t>(d);
    } else if (up->is_number()) {
      std::int64_t n = 0;
      // An integer too large for 64 signed bits is refused by dcReadInt, and Likes keeps its
      // default.
      if (dcReadInt(*up, n)) post.Likes = n;
    } else if (up->is_string()) {
      post.Likes = parseInt64(up->get_ref<const std::string&>());
    }
  }
  post.Accepted = accepted;
  // The lowest rank: against the other sources these posts fill gaps, or add posts that neither of
  // them had.
  post.SourceRank = 1;
  return post;
}

// The member may be one object or a list; other values, and list elements that are not objects,
// are ignored. The default number 0 leaves an answer's position unknown when its address does not
// give one.
void schemaAnswers(const json& main, const char* key, bool accepted, const boost::urls::url_view* base,
                   std::vector<discoursePost>& out) {
  auto it = main.find(key);
  if (it == main.end()) return;
  if (it->is_object()) {
    out.push_back(schemaPost(*it, 0, accepted, base));
  } else if (it->is_array()) {
    for (const json& a : *it) {
      if (a.is_object()) out.push_back(schemaPost(a, 0, accepted, base));
    }
  }
}

// The first script holding a QAPage decides the result, and later scripts are not read. A QAPage
// without a proper question still returns its title, which can serve when the other sources gave
// none.
std::optional<discourseTopic> parseSchemaTopic(const html::Document& page, const boost::urls::url_view* base) {
  for (const html::Node* script : page.FindAll(dcSel().ldScript)) {
    auto value = ParseJson(script->TextContent());
    if (!value) continue;
    const json* qa = findSchemaType(*value, "QAPage");
    if (qa == nullptr) continue;
    discourseTopic topic;
    topic.Title = schemaString(*qa, {"name", "headline"});
    auto main = qa->find("mainEntity");
    if (main == qa->end() || !main->is_object()) return topic;
    auto mt = main->find("@type");
    if (mt == main->end() || !schemaTypeMatches(*mt, "Question")) return topic;
    // The question opens the topic, hence the default number 1. That also lets it merge with post
    // 1 from the other sources, as structured data gives no post ID.
    topic.Posts.push_back(schemaPost(*main, 1, false, base));
    schemaAnswers(*main, "acceptedAnswer", true, base, topic.Posts);
    schemaAnswers(*main, "suggestedAnswer", false, base, topic.Posts);
    return topic;
  }
  return std::nullopt;
}

// Runs after all merging, so it sees titles and tags from every source.
void finalizeTopic(discourseTopic& topic) {
  topic.Title = platform::sanitizer::SanitizeText(topic.Title);
  topic.Category = platform::sanitizer::SanitizeText(topic.Category);
  topic.Tags = cleanStrings(topic.Tags);
  // Numbered posts come first in ascending order. Posts numbered 0 go last, and the stable sort
  // keeps them in the order they were added: 3, 0, 1, 0 becomes 1, 3, 0, 0.
  std::stable_sort(topic.Posts.begin(), topic.Posts.end(), [](const discoursePost& a, const discoursePost& b) {
    if (a.Number == 0 || b.Number == 0) return a.Number != 0 && b.Number == 0;
    return a.Number < b.Number;
  });
}

// Escaping applies to the items but not to the separator, so a caller can pass markup such as "
// &middot; " between escaped items.
void dcJoin(std::string& out, const std::vector<std::string>& items, std::string_view sep, bool escape) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    if (escape) {
      textutil::AppendEscapedHTML(out, items[i]);
    } else {
      out += items[i];
    }
  }
}

}  // namespace

std::string DiscourseExtractor::Description() const {
  return "Extracts a Discourse topic and every post already present in the page.";
}

// Accepts http and https addresses whose path ends in "t", an optional slug, the topic id and an
// optional post number, and returns the topic id. "/t/some-slug/42/7" and "/t/42" both give 42.
std::optional<std::int64_t> discourseTopicURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const std::string_view scheme = parsed->scheme();
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return std::nullopt;
  if (parsed->encoded_host().empty()) return std::nullopt;
  const std::vector<std::string> parts = urlutil::PathSegments(parsed->path());
  // The "t" segment need not come first, so a forum under a subpath works: "/forum/t/slug/42". The
  // first "t" with something after it is taken, with no second try at a later one.
  std::size_t t = 0;
  while (t < parts.size() && !(parts[t] == "t" && t + 1 < parts.size())) ++t;
  if (t >= parts.size()) return std::nullopt;
  std::size_t id = t + 1;
  if (!dcIsPositiveNumber(parts[id])) ++id;  // a slug comes first
  if (id >= parts.size() || !dcIsPositiveNumber(parts[id])) return std::nullopt;
  // After the id at most one segment may follow, and it must be a number; "/t/slug/42/print" is
  // refused.
  if (parts.size() > id + 2) return std::nullopt;
  if (parts.size() == id + 2 && !dcIsPositiveNumber(parts[id + 1])) return std::nullopt;
  // The digit test has no upper bound, so the exact conversion is what refuses ids beyond 64 bits.
  // The check for zero catches ids such as "00", which pass the digit test.
  auto value = dcExactInt64(parts[id]);
  if (!value || *value <= 0) return std::nullopt;
  return *value;
}

// Scans tokens instead of building a tree, and stops at the first telling meta tag. Any one of
// three markers is enough: the setup id, the environment name, or a generator that names
// Discourse.
bool isDiscourseHTML(std::string_view page) {
  html::Tokenizer tok(page, /*decode_references=*/false);
  while (tok.Next()) {
    const html::Token& t = tok.token();
    if (t.kind != html::TokenKind::kStartTag && t.kind != html::TokenKind::kSelfClosingTag) continue;
    if (t.data != "meta") continue;
    // Declared inside the loop, so attributes of one meta tag cannot combine with those of
    // another.
    std::string_view name, content, id;
    for (const html::TokenAttribute* a = tok.attrs_begin(); a != tok.attrs_end(); ++a) {
      if (a->name == "name") name = a->value;
      if (a->name == "content") content = a->value;
      if (a->name == "id") id = a->value;
    }
    if (EqualFoldASCII(id, "data-discourse-setup")) return true;
    if (EqualFoldASCII(name, "discourse/config/environment")) return true;
    if (EqualFoldASCII(name, "generator")) {
      const std::string_view c = textutil::TrimUnicodeSpace(content);
      constexpr std::string_view kWord = "discourse";
      // The word must end there or be followed by a space: "Discourse" and "discourse x" match,
      // "DiscourseHub" does not. The size test comes first, so the substr and index stay in range.
      if (c.size() >= kWord.size() && EqualFoldASCII(c.substr(0, kWord.size()), kWord) &&
          (c.size() == kWord.size() || c[kWord.size()] == ' ')) {
        return true;
      }
    }
  }
  return false;
}

// The URL test comes first, so the HTML is scanned only for addresses that look like a topic.
// parseDiscourseTopic repeats both tests and does not depend on Match having been called.
bool DiscourseExtractor::Match(const document::Document& doc) const {
  return discourseTopicURL(doc.URL).has_value() && isDiscourseHTML(doc.HTML);
}

// A lenient reader for page attributes: trims, accepts a sign, gives 0 for anything that is not a
// whole number, and clamps to the 64-bit range. As 0 also means failure, callers treat it as
// unknown; dcExactInt64 is the strict counterpart.
std::int64_t parseInt64(std::string_view text) {
  const std::string_view s = textutil::TrimUnicodeSpace(text);
  if (s.empty()) return 0;
  std::size_t i = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i == s.size()) return 0;
  std::int64_t v = 0;
  bool clamped = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return 0;
    // After clamping the loop goes on only to check the remaining characters, so a long run of
    // digits ending in "x" still gives 0.
    if (clamped) continue;
    const int d = c - '0';
    if (negative) {
      // Negative values are built downwards, because the minimum has no positive counterpart. The
      // test runs before the multiplication, which would otherwise overflow. With v at
      // -922337203685477580, the digit 8 gives exactly the minimum, while the digit 9 clamps.
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        v = std::numeric_limits<std::int64_t>::min();
        clamped = true;
      } else {
        v = v * 10 - d;
      }
    } else {
      // The mirror case: with v at 922337203685477580, the digit 7 reaches the maximum exactly and
      // 8 clamps.
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        v = std::numeric_limits<std::int64_t>::max();
        clamped = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  return v;
}

// Formats an epoch count as a UTC time, or returns nullopt when the year would not fit four
// digits. The unit is judged by size alone, seconds or milliseconds.
std::optional<std::string> formatDataTime(std::int64_t value) {
  using namespace std::chrono;
  std::int64_t secs = value;
  std::int64_t millis = 0;
  // From this size on the value is taken as milliseconds: 1'500'000'000'250 splits into
  // 1'500'000'000 seconds and 250 milliseconds. Smaller values, negative ones included, are whole
  // seconds, so millis is never negative.
  if (value >= 1'000'000'000'000) {
    secs = value / 1000;
    millis = value % 1000;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division rounds towards zero, so times before the epoch need a step down: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Years 0 to 9999 only: RFC 3339 has four year digits.
  constexpr std::int64_t kFirstDay = -719528;  // 0000-01-01
  constexpr std::int64_t kLastDay = 2932896;   // 9999-12-31
  // Checked before the calendar conversion, so that a huge day count does not reach the narrower
  // chrono types.
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (millis != 0) {
    // Padding to three digits keeps the place value, and trailing zeros are then dropped: 250
    // becomes ".25" and 5 becomes ".005". As millis is not 0, a digit always remains.
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.ends_with('0')) frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

// Chooses the display name, or the full name if that is blank, and adds the user name when it says
// something new: "Site Admin" with "admin" gives "Site Admin (@admin)", while "Admin" with "admin"
// gives just "Admin". With no name the user name stands alone, and the result may be empty.
std::string formatAuthor(std::string_view full_name, std::string_view display_name, std::string_view user_name) {
  std::string_view chosen = textutil::TrimUnicodeSpace(display_name);
  if (chosen.empty()) chosen = textutil::TrimUnicodeSpace(full_name);
  const std::string name = chosen.empty() ? std::string() : platform::sanitizer::SanitizeText(chosen);
  std::string user = platform::sanitizer::SanitizeText(user_name);
  if (name.empty()) return user;
  if (user.empty() || dcEqualFold(name, user)) return name;
  return name + " (@" + user + ")";
}

// Folds incoming into posts, keeping the position of each post already there and appending new
// ones. The result depends on SourceRank more than on call order, though between equal ranks the
// later post wins.
void mergePosts(std::vector<discoursePost>& posts, std::vector<discoursePost> incoming) {
  for (discoursePost& in : incoming) {
    if (in.Text.empty()) continue;
    // Only positive IDs and numbers can match, so two posts with unknown values are never taken
    // for the same one.
    auto match = std::find_if(posts.begin(), posts.end(), [&](const discoursePost& p) {
      return (in.ID > 0 && p.ID == in.ID) || (in.Number > 0 && p.Number == in.Number);
    });
    if (match == posts.end()) {
      posts.push_back(std::move(in));
      continue;
    }
    discoursePost& old = *match;
    // Worked out before either post is moved from, and written back at the end, because one source
    // marking the answer as accepted is enough whichever post survives.
    const bool accepted = old.Accepted || in.Accepted;
    // A lower-ranked post only fills what the existing one lacks; text and HTML stay as they are.
    if (in.SourceRank < old.SourceRank) {
      if (old.Author.empty()) old.Author = std::move(in.Author);
      if (old.Published.empty()) old.Published = std::move(in.Published);
      if (old.ReplyTo == 0) old.ReplyTo = in.ReplyTo;
      if (old.Likes == 0) old.Likes = in.Likes;
      if (old.Reactions == 0) old.Reactions = in.Reactions;
    } else {
      // Here the incoming post replaces the old one but first inherits whatever it lacks. A
      // preloaded post with 4 likes, followed by its rendered version without a count, ends with
      // the rendered text and 4 likes. This must happen before the move below overwrites old.
      if (in.ID == 0) in.ID = old.ID;
      if (in.Number == 0) in.Number = old.Number;
      if (in.ReplyTo == 0) in.ReplyTo = old.ReplyTo;
      if (in.Likes == 0) in.Likes = old.Likes;
      if (in.Reactions == 0) in.Reactions = old.Reactions;
      if (in.Author.empty()) in.Author = std::move(old.Author);
      if (in.Published.empty()) in.Published = std::move(old.Published);
      old = std::move(in);
    }
    old.Accepted = accepted;
  }
}

// The single entry point for both Extract and Preview. It fails on a wrong address, a page without
// Discourse markers, a parse error, or a topic left without a title or posts; a broken source on
// its own is not an error.
Result<discourseTopic> parseDiscourseTopic(const document::Document& doc) {
  const std::optional<std::int64_t> id = discourseTopicURL(doc.URL);
  if (!id) return std::unexpected(Error("not a Discourse topic page"));
  if (!isDiscourseHTML(doc.HTML)) return std::unexpected(Error("page is not generated by Discourse"));
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return std::unexpected(page.error());
  auto parsed_base = boost::urls::parse_uri_reference(doc.URL);
  // base points into parsed_base and is null when the address does not parse, so parsed_base has
  // to stay alive until the last source has been read.
  const boost::urls::url_view* base = parsed_base ? &*parsed_base : nullptr;

  discourseTopic topic = parsePreloadedTopic(*page, *id, base).value_or(discourseTopic{});
  // Set again because the empty fallback topic has no ID.
  topic.ID = *id;
  readTopicHeader(*page, topic);
  mergePosts(topic.Posts, parseRenderedPosts(*page, base));
  if (auto schema = parseSchemaTopic(*page, base)) {
    // The structured-data title is the last resort, used after the heading, the meta tags and the
    // preloaded title.
    if (topic.Title.empty()) topic.Title = std::move(schema->Title);
    mergePosts(topic.Posts, std::move(schema->Posts));
  }
  finalizeTopic(topic);
  // Tested after finalizeTopic, since sanitising can leave a title empty that was not empty
  // before.
  if (topic.Title.empty() || topic.Posts.empty()) return std::unexpected(Error("discourse topic has no posts"));
  return topic;
}

// Writes the heading block, then each post after a blank line under a line such as "#3 sam [reply
// to #1] [2 likes]". Unknown numbers and zero counts are left out. The output is plain text, so
// nothing is escaped.
std::string topicText(const discourseTopic& topic) {
  std::string out = topic.Title;
  if (!topic.Category.empty()) {
    out += "\ncategory: ";
    out += topic.Category;
  }
  if (!topic.Tags.empty()) {
    out += "\ntags: ";
    dcJoin(out, topic.Tags, ", ", false);
  }
  for (const discoursePost& p : topic.Posts) {
    out += "\n\n";
    if (p.Number > 0) fmt::format_to(std::back_inserter(out), "#{} ", p.Number);
    out += p.Author;
    if (p.Accepted) out += " [Accepted Solution]";
    if (p.ReplyTo > 0) fmt::format_to(std::back_inserter(out), " [reply to #{}]", p.ReplyTo);
    if (p.Likes > 0) fmt::format_to(std::back_inserter(out), " [{} likes]", p.Likes);
    if (p.Reactions > 0) fmt::format_to(std::back_inserter(out), " [{} reactions]", p.Reactions);
    out += '\n';
    out += p.Text;
  }
  return dcTrim(out);
}

// Builds the preview markup. Titles, tags, labels and details are escaped here, but post bodies
// are inserted as HTML, so the result has to pass through SanitizeHTML, as Preview does.
std::string topicPreviewHTML(const discourseTopic& topic, std::string_view url) {
  std::string out;
  if (!topic.Title.empty()) {
    out += "<h2><a href=\"";
    textutil::AppendEscapedHTML(out, url);
    out += "\">";
    textutil::AppendEscapedHTML(out, topic.Title);
    out += "</a></h2>";
  }
  if (!topic.Category.empty() || !topic.Tags.empty()) {
    out += "<p>";
    if (!topic.Category.empty()) {
      out += "category: ";
      textutil::AppendEscapedHTML(out, topic.Category);
    }
    if (!topic.Tags.empty()) {
      if (!topic.Category.empty()) out += " &middot; ";
      out += "tags: ";
      dcJoin(out, topic.Tags, ", ", true);
    }
    out += "</p>";
  }
  bool first = true;
  for (const discoursePost& p : topic.Posts) {
    if (!first) out += "<hr>";
    first = false;
    // Number 1 is the opening post and higher numbers are replies. A post of unknown number is
    // just "Post", as its place in the topic cannot be told.
    std::string label = p.Number == 1 ? std::string("Original post")
                        : p.Number > 1 ? fmt::format("Reply #{}", p.Number)
                                       : std::string("Post");
    if (p.Accepted) label += " (accepted solution)";
    out += "<h3>";
    textutil::AppendEscapedHTML(out, label);
    out += "</h3>";
    std::vector<std::string> details;
    if (!p.Author.empty()) details.push_back(p.Author);
    if (!p.Published.empty()) details.push_back(p.Published);
    if (p.ReplyTo > 0) details.push_back(fmt::format("reply to #{}", p.ReplyTo));
    if (p.Likes > 0) details.push_back(fmt::format("{} likes", p.Likes));
    if (p.Reactions > 0) details.push_back(fmt::format("{} reactions", p.Reactions));
    if (!details.empty()) {
      out += "<p>";
      // The separator is markup and stays unescaped, while the details, which come from the page,
      // are escaped.
      dcJoin(out, details, " &middot; ", true);
      out += "</p>";
    }
    out += p.HTML;
  }
  return out;
}

// On failure it returns a fallback with the error before touching doc, so the title, text and
// metadata are either all written or left alone.
sdk::ExtractResult DiscourseExtractor::Extract(document::Document& doc) const {
  auto topic = parseDiscourseTopic(doc);
  if (!topic) return sdk::ExtractFallback(topic.error());
  doc.Title = topic->Title;
  doc.Text = topicText(*topic);
  const auto posts = static_cast<std::int64_t>(topic->Posts.size());
  doc.AddMetadata("type", "discourse");
  doc.AddMetadata("topic_id", std::string_view(std::to_string(topic->ID)));
  doc.AddMetadata("posts", json(posts));
  // Without post 1 on the page, every post counts as a reply. If the loop below finds it,
  // "replies" is added again with one fewer: 5 posts give 4 replies. Author and published time are
  // likewise taken from post 1 alone.
  doc.AddMetadata("replies", json(posts));
  for (const discoursePost& p : topic->Posts) {
    if (p.Number != 1) continue;
    doc.AddMetadata("replies", json(posts - 1));
    if (!p.Author.empty()) doc.AddMetadata("author", std::string_view(p.Author));
    if (!p.Published.empty()) doc.AddMetadata("published", std::string_view(p.Published));
    break;
  }
  if (!topic->Category.empty()) doc.AddMetadata("category", std::string_view(topic->Category));
  if (!topic->Tags.empty()) {
    std::string tags;
    dcJoin(tags, topic->Tags, ", ", false);
    doc.AddMetadata("tags", std::string_view(tags));
  }
  for (const discoursePost& p : topic->Posts) {
    // Posts are sorted by now, so this is the accepted post with the lowest known number. An
    // accepted post without a number cannot be referred to and is skipped.
    if (p.Accepted && p.Number > 0) {
      doc.AddMetadata("accepted_answer", json(p.Number));
      break;
    }
  }
  return sdk::Extracted();
}

// Parses the page again, as no result is kept from Extract. The whole preview goes through
// SanitizeHTML, which is what covers the post bodies inserted without escaping.
sdk::PreviewResult DiscourseExtractor::Preview(const document::Document& doc) const {
  auto topic = parseDiscourseTopic(doc);
  if (!topic) return sdk::PreviewFallback(topic.error());
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(topicPreviewHTML(*topic, doc.URL)), "");
}

}  // namespace vesko::server::extractor::discourse
