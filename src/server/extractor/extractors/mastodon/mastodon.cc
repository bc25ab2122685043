/*
 * Splits a Mastodon page into one document per status and renders the preview of such a document.
 * Match accepts a page by its marker and a split-off toot by its "type" metadata, which Extract
 * writes. Extract collects the toots in a local list first and touches the page's document only
 * once at least one was found. Preview works on the stored HTML alone and sanitises everything it
 * puts out.
 */
#include "server/extractor/extractors/mastodon/mastodon.h"

#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "logging/log.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::mastodon {

namespace html = platform::html;

namespace {

constexpr std::string_view kTootType = "toot";

// The selector texts are literals, so Must takes the parsed value directly; a text that does not
// parse shows up on the first use of mastoSel, whichever selector is wanted.
struct mastoSelectors {
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector statuses = Must(".status, .detailed-status");
  html::Selector content = Must(".status__content");
  html::Selector permalink = Must(".status__relative-time, .detailed-status__datetime");
  html::Selector displayName = Must(".display-name");
  html::Selector h1 = Must("h1");
};

// Parsed once, on the first call, and then shared; initialising a function's static is
// thread-safe.
const mastoSelectors& mastoSel() {
  static const mastoSelectors s;
  return s;
}

bool mastoIsToot(const document::Document& doc) {
  if (!doc.Metadata) return false;
  auto it = doc.Metadata->find("type");
  // The is_string test must come before get_ref, which throws for a JSON value of another type.
  return it != doc.Metadata->end() && it->second.is_string() && it->second.get_ref<const std::string&>() == kTootType;
}

// The port is not part of the host, so "SOCIAL.example:443" gives "social.example".
std::string mastoHost(const boost::urls::url_view& u) {
  std::string host(u.encoded_host());
  for (char& c : host) c = LowerASCII(c);
  return host;
}

// Only an http or https permalink on the page's own host may name a toot:
// anything else would let a page store a document under another site's
// address.
bool mastoSameSite(std::string_view permalink, const boost::urls::url_view& page) {
  auto u = boost::urls::parse_uri_reference(permalink);
  // Needs an absolute URL, so the caller resolves the link first. "javascript:alert(1)" has a
  // scheme but no authority and ends here.
  if (!u || !u->has_scheme() || !u->has_authority()) return false;
  if (!EqualFoldASCII(u->scheme(), "http") && !EqualFoldASCII(u->scheme(), "https")) return false;
  const std::string host = mastoHost(*u);
  return !host.empty() && host == mastoHost(page);
}

}  // namespace

std::string MastodonExtractor::Description() const {
  return "Extracts toots as individual documents from Mastodon websites.";
}

bool MastodonExtractor::Match(const document::Document& doc) const {
  return doc.HTML.find(kMarker) != std::string::npos || mastoIsToot(doc);
}

sdk::ExtractResult MastodonExtractor::Extract(document::Document& doc) const {
  // A toot is already in its final form; being done here keeps it from being split or flagged as
  // not to be indexed.
  if (mastoIsToot(doc)) return sdk::Extracted();
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback();
  const mastoSelectors& sel = mastoSel();
  const std::vector<html::Node*> statuses = page->FindAll(sel.statuses);
  if (statuses.empty()) return sdk::ExtractFallback();
  auto parsed = boost::urls::parse_uri_reference(doc.URL);
  if (!parsed) return sdk::ExtractFallback();
  // The view points into doc.URL, which must stay unchanged while the loop uses it.
  const boost::urls::url_view base = *parsed;

  std::vector<document::Document> toots;
  for (html::Node* status : statuses) {
    const std::vector<html::Node*> contents = status->FindAll(sel.content);
    // Changes the parsed tree, not doc.HTML, and has to run before InnerHTML is read so that the
    // toot stores the rewritten links.
    urlutil::RewriteURLs(contents, &base);
    const html::Node* permalink = status->Find(sel.permalink);
    if (permalink == nullptr || !permalink->HasAttr("href")) {
      logging::Debug().Str("URL", doc.URL).Msg("Failed to find URL for toot");
      continue;
    }
    std::string url = urlutil::ResolveURL(base, permalink->AttrOr("href"));
    if (!mastoSameSite(url, base)) {
      logging::Debug().Str("URL", doc.URL).Msg("Failed to find URL for toot");
      continue;
    }
    document::Document toot;
    toot.URL = std::move(url);
    toot.UserID = doc.UserID;
    // The HTML comes from the first content element, while the text below joins all of them.
    if (!contents.empty()) toot.HTML = contents.front()->InnerHTML();
    std::string author;
    for (const html::Node* n : status->FindAll(sel.displayName)) n->AppendTextContent(author);
    toot.Title = "Mastodon toot: " + author;
    for (const html::Node* n : contents) n->AppendTextContent(toot.Text);
    // This mark is what mastoIsToot looks for when the toot itself comes to Match or Extract.
    toot.AddMetadata("type", kTootType);
    toots.push_back(std::move(toot));
  }
  // A page without toots stays as it came, so that the fallbacks index it.
  if (toots.empty()) return sdk::ExtractFallback();
  doc.SkipIndexing = true;
  doc.ExtraDocuments.reserve(doc.ExtraDocuments.size() + toots.size());
  for (document::Document& t : toots) doc.ExtraDocuments.push_back(std::move(t));
  return sdk::Extracted();
}

sdk::PreviewResult MastodonExtractor::Preview(const document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  std::string out;
  // The heading is a view into text, so text must outlive it. TextContent gives decoded
  // characters, hence the escaping: " a <b> c " becomes "<h2>a &lt;b&gt; c</h2>".
  if (const html::Node* h1 = page->Find(mastoSel().h1)) {
    const std::string text = h1->TextContent();
    if (const std::string_view heading = textutil::TrimUnicodeSpace(text); !heading.empty()) {
      out += "<h2>";
      textutil::AppendEscapedHTML(out, heading);
      out += "</h2>\n";
    }
  }
  out += doc.HTML;
  // The stored HTML was appended raw, so this call has to cover the whole string.
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(out), "");
}

}  // namespace vesko::server::extractor::mastodon
