// Documents made from saved HTML pages.
#include <gumbo.h>

#include <string>

#include "server/document/document.h"

namespace vesko::server::document {

namespace {

std::string_view Trim(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

const char* Attr(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a == nullptr ? nullptr : a->value;
}

// The first element, in document order, with this tag and attribute value.
const GumboElement* FindFirst(const GumboNode* node, std::string_view tag, const char* attr,
                              std::string_view value) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE) {
    return nullptr;
  }
  const GumboVector* children = &node->v.document.children;
  if (node->type != GUMBO_NODE_DOCUMENT) {
    const GumboElement& e = node->v.element;
    if (gumbo_normalized_tagname(e.tag) == tag) {
      const char* v = attr == nullptr ? "" : Attr(e, attr);
      if (v != nullptr && (attr == nullptr || value == v)) return &e;
    }
    children = &e.children;
  }
  for (unsigned i = 0; i < children->length; ++i) {
    if (auto* hit = FindFirst(static_cast<const GumboNode*>(children->data[i]), tag, attr, value)) return hit;
  }
  return nullptr;
}

void TextOf(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& c = node->v.element.children;
  for (unsigned i = 0; i < c.length; ++i) TextOf(static_cast<const GumboNode*>(c.data[i]), out);
}

struct MetaSel {
  const char* attr;
  const char* value;
};

std::string FirstContent(const GumboNode* root, std::initializer_list<MetaSel> sels) {
  for (const MetaSel& s : sels) {
    const GumboElement* e = FindFirst(root, "meta", s.attr, s.value);
    if (e == nullptr) continue;
    const char* content = Attr(*e, "content");
    if (content == nullptr) continue;
    std::string_view v = Trim(content);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

}  // namespace

Result<Document> FromHTMLWithFallbackURL(std::string_view html, std::string_view fallback_url) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (out == nullptr) return Fail("parse HTML: parser failed");
  const GumboNode* root = out->document;
  std::string url;
  if (const GumboElement* link = FindFirst(root, "link", "rel", "canonical")) {
    if (const char* href = Attr(*link, "href")) url = std::string(Trim(href));
  }
  if (url.empty()) {
    url = FirstContent(root, {{"property", "og:url"}, {"name", "og:url"}, {"name", "twitter:url"},
                              {"property", "twitter:url"}});
  }
  std::string title = FirstContent(root, {{"property", "og:title"}, {"name", "og:title"},
                                          {"name", "twitter:title"}, {"property", "twitter:title"}});
  if (title.empty()) {
    if (const GumboElement* t = FindFirst(root, "title", nullptr, "")) {
      std::string text;
      const GumboVector& c = t->children;
      for (unsigned i = 0; i < c.length; ++i) TextOf(static_cast<const GumboNode*>(c.data[i]), text);
      title = std::string(Trim(text));
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  if (url.empty()) url = std::string(Trim(fallback_url));
  if (url.empty()) return Fail(ErrNoURLFound);
  Document d;
  d.URL = std::move(url);
  d.HTML = std::string(html);
  d.Title = std::move(title);
  return d;
}

}  // namespace vesko::server::document
