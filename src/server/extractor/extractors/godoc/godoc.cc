/*
 * Previews Go package pages by copying the documentation container out of the HTML token by token,
 * without building a tree. Match selects documents by URL prefix; Preview then has extractArticle
 * find the container and copy up to its matching end tag, with writeTag making addresses absolute
 * on the way. The copy is sanitised before it is returned, and a result without text is passed on
 * as a fallback.
 */
#include "server/extractor/extractors/godoc/godoc.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/html/tokenizer.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::godoc {

namespace html = platform::html;

namespace {

constexpr std::string_view kPrefix = "https://pkg.go.dev/";
constexpr std::string_view kContainerClass = "Documentation-content";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Elements without content: their start tag opens nothing, so it must not
// raise the depth that finds the container's end.
bool IsVoid(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area",  "base",   "br",   "col",   "embed", "hr",    "img",
                                               "input", "keygen", "link", "meta",  "param", "source", "track",
                                               "wbr"};
  for (std::string_view v : kVoid) {
    if (tag == v) return true;
  }
  return false;
}

// Covers both kinds of quote because writeTag puts values between double quotes. Each input
// character is handled once, so the "&" of an entity just written is not escaped again: "a&b"
// becomes "a&amp;b".
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

bool IsContainer(const html::Tokenizer& tok) {
  const html::Token& t = tok.token();
  if (t.data != "div" || t.attr_count == 0) return false;
  const std::string* cls = t.Attr("class");
  return cls != nullptr && hasClass(*cls, kContainerClass);
}

bool Blank(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::string GoDocExtractor::Description() const {
  return "Extracts and renders Go package documentation from " + std::string(kHost) + " pages.";
}

bool GoDocExtractor::Match(const document::Document& doc) const {
  return doc.URL.size() > kPrefix.size() && std::string_view(doc.URL).starts_with(kPrefix);
}

// Compares whole words of the attribute, so "x Documentation-content" matches but
// "Documentation-content-x" does not. Trailing whitespace produces no word, and an empty name
// matches nothing.
bool hasClass(std::string_view value, std::string_view name) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsSpace(value[i])) ++i;
    const std::size_t start = i;
    while (i < value.size() && !IsSpace(value[i])) ++i;
    if (i > start && value.substr(start, i - start) == name) return true;
  }
  return false;
}

void writeTag(std::string& out, std::string_view name, const html::Tokenizer& tok, bool self_closing,
              const boost::urls::url_view& base) {
  out += '<';
  out += name;
  for (const html::TokenAttribute* a = tok.attrs_begin(); a != tok.attrs_end(); ++a) {
    // An attribute without a name is dropped; one with an empty value is written as name="".
    if (a->name.empty()) continue;
    out += ' ';
    out += a->name;
    out += "=\"";
    if (a->name == "href" || a->name == "src") {
      // Resolved first and escaped afterwards, so that characters in the finished address cannot
      // end the quoted value.
      AppendEscaped(out, urlutil::ResolveURL(base, a->value));
    } else {
      AppendEscaped(out, a->value);
    }
    out += '"';
  }
  out += self_closing ? "/>" : ">";
}

// Depth counts the open elements, the container included. For a container holding "<p>x</p>" it
// goes 1, 2, 1, and the next end tag finds it at 1 and finishes. A page without the container
// gives an empty string, not an error, and one that ends early gives what was copied so far.
Result<std::string> extractArticle(std::string_view page, bool keep_markup, const boost::urls::url_view& base) {
  std::string out;
  html::Tokenizer tok(page);
  bool inside = false;
  int depth = 0;
  while (tok.Next()) {
    const html::Token& t = tok.token();
    if (!inside) {
      if ((t.kind == html::TokenKind::kStartTag || t.kind == html::TokenKind::kSelfClosingTag) && IsContainer(tok)) {
        inside = true;
        depth = 1;
        // Written as an open tag even if the source closed it itself, because what follows is
        // copied as its content.
        if (keep_markup) writeTag(out, t.data, tok, false, base);
      }
      continue;
    }
    switch (t.kind) {
      case html::TokenKind::kStartTag:
        if (!IsVoid(t.data)) ++depth;
        if (keep_markup) writeTag(out, t.data, tok, false, base);
        break;
      case html::TokenKind::kSelfClosingTag:
        // Leaves the depth alone, since no end tag will follow.
        if (keep_markup) writeTag(out, t.data, tok, true, base);
        break;
      case html::TokenKind::kEndTag:
        if (depth == 1) {
          // The container is known to be a div, so its end tag is written out directly. Returning
          // here means that a second container is not read.
          if (keep_markup) out += "</div>";
          return out;
        }
        --depth;
        if (keep_markup) out += t.raw;
        break;
      case html::TokenKind::kText:
        // With markup the source text is copied unchanged, entities included; without it the
        // token's data is used.
        out += keep_markup ? std::string_view(t.raw) : std::string_view(t.data);
        break;
      case html::TokenKind::kComment:
      case html::TokenKind::kDoctype:
        if (keep_markup) out += t.raw;
        break;
    }
  }
  return out;
}

sdk::PreviewResult GoDocExtractor::Preview(const document::Document& doc) const {
  auto base = boost::urls::parse_uri_reference(doc.URL);
  if (!base) return sdk::PreviewFallback(Error(base.error().message()));
  // A missing container is no error here; it arrives as an empty article and is caught by the
  // blank test below.
  Result<std::string> article = extractArticle(doc.HTML, true, *base);
  if (!article) return sdk::PreviewFallback(article.error());
  // Without the container, or with an empty one, the readable preview of
  // a later extractor serves better than an empty pane.
  std::string content = platform::sanitizer::SanitizeHTML(*article);
  // Tested after sanitising and on text alone, so a container with markup but no words also counts
  // as empty.
  if (Blank(platform::sanitizer::SanitizeText(content))) return sdk::PreviewFallback();
  return sdk::Previewed(std::move(content), "");
}

}  // namespace vesko::server::extractor::godoc
