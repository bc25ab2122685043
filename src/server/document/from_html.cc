// Documents made from saved HTML pages.
#include <string>
#include <vector>

#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/document/document.h"

namespace vesko::server::document {

namespace {

namespace html = vesko::platform::html;

std::string_view Trim(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The selectors are fixed texts; they are parsed once.
struct Selectors {
  html::Selector canonical;
  std::vector<html::Selector> url_metas;
  std::vector<html::Selector> title_metas;
  html::Selector title;
};

html::Selector Must(std::string_view text) { return std::move(html::Selector::Parse(text).value()); }

const Selectors& Sel() {
  static const Selectors s{
      Must(R"(link[rel="canonical"])"),
      {Must(R"(meta[property="og:url"])"), Must(R"(meta[name="og:url"])"), Must(R"(meta[name="twitter:url"])"),
       Must(R"(meta[property="twitter:url"])")},
      {Must(R"(meta[property="og:title"])"), Must(R"(meta[name="og:title"])"), Must(R"(meta[name="twitter:title"])"),
       Must(R"(meta[property="twitter:title"])")},
      Must("title"),
  };
  return s;
}

// True for an http or https address (the scheme in any case). A saved
// page's own file:// location, or a relative link, is no web address the
// page could be imported under.
bool WebAddress(std::string_view url) {
  const auto starts = [url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// The trimmed `content` of the first element of the first selector whose
// first element has a non-empty one that `accept` takes.
std::string FirstContent(const html::Document& doc, const std::vector<html::Selector>& sels,
                         bool (*accept)(std::string_view) = nullptr) {
  for (const html::Selector& s : sels) {
    const html::Node* e = doc.Find(s);
    if (e == nullptr) continue;
    const std::string_view v = Trim(e->AttrOr("content"));
    if (!v.empty() && (accept == nullptr || accept(v))) return std::string(v);
  }
  return "";
}

}  // namespace

Result<Document> FromHTMLWithFallbackURL(std::string_view html, std::string_view fallback_url) {
  auto parsed = html::Document::Parse(html);
  if (!parsed) return Fail(parsed.error());
  const html::Document& doc = *parsed;
  const Selectors& sel = Sel();
  std::string url;
  // Only a web address counts: a page saved from a local file names that
  // file, and its only source is the saved copy itself.
  if (const html::Node* link = doc.Find(sel.canonical)) url = std::string(Trim(link->AttrOr("href")));
  if (!WebAddress(url)) url = FirstContent(doc, sel.url_metas, WebAddress);
  std::string title = FirstContent(doc, sel.title_metas);
  if (title.empty()) {
    if (const html::Node* t = doc.Find(sel.title)) title = std::string(Trim(t->TextContent()));
  }
  if (url.empty()) url = std::string(Trim(fallback_url));
  if (url.empty()) return Fail(ErrNoURLFound);
  Document d;
  d.URL = std::move(url);
  d.HTML = std::string(html);
  d.Title = std::move(title);
  return d;
}

}  // namespace vesko::server::document
