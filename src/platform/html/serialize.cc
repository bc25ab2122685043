// Serialisation of the document tree as HTML.
#include <array>
#include <string>
#include <string_view>

#include "platform/html/dom.h"
#include "platform/html/internal.h"

namespace vesko::platform::html {

namespace {

constexpr std::array<std::string_view, 18> kVoidElements = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                                            "embed", "frame", "hr",       "img",     "input", "keygen",
                                                            "link",  "meta",  "param",    "source",  "track", "wbr"};

constexpr std::array<std::string_view, 7> kRawTextElements = {"style",   "script",   "xmp",      "iframe",
                                                              "noembed", "noframes", "plaintext"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

bool IsVoid(const Node* n) { return n->ns() == Namespace::kHTML && In(kVoidElements, n->tag()); }

// True for the SVG and MathML elements whose content is parsed as HTML.
bool IsIntegrationPoint(const Node* n) {
  if (n->ns() == Namespace::kSVG) return n->tag() == "foreignObject" || n->tag() == "desc" || n->tag() == "title";
  if (n->ns() == Namespace::kMathML) {
    const std::string_view t = n->tag();
    return t == "mi" || t == "mo" || t == "mn" || t == "ms" || t == "mtext";
  }
  return false;
}

// The text of a raw-text element is written as it is, so that a style sheet
// or script survives a round trip. It is escaped instead where a reader could
// take it for markup: when it holds the element's own end tag (possible only
// after an edit), and when the element lies inside SVG or MathML content
// without an HTML integration point between, where a reader would parse the
// same start tag as a foreign element whose content is markup.
bool WriteRaw(const Node* text) {
  const Node* p = text->parent();
  if (p == nullptr || !p->IsElement() || p->ns() != Namespace::kHTML || !In(kRawTextElements, p->tag())) return false;
  for (const Node* a = p->parent(); a != nullptr && a->IsElement(); a = a->parent()) {
    if (a->ns() == Namespace::kHTML) continue;
    if (IsIntegrationPoint(a)) break;
    return false;
  }
  const std::string_view data = text->data();
  const std::string_view tag = p->tag();
  for (std::size_t i = data.find("</"); i != std::string_view::npos; i = data.find("</", i + 2)) {
    if (internal::EqualsIgnoreCase(data.substr(i + 2, tag.size()), tag)) return false;
  }
  return true;
}

// Writes the start of `n`; true when its children follow.
bool Open(const Node* n, std::string& out) {
  switch (n->kind()) {
    case NodeKind::kDocument:
      return n->first_child() != nullptr;
    case NodeKind::kDoctype:
      out.append("<!DOCTYPE ");
      out.append(n->tag());
      out.push_back('>');
      return false;
    case NodeKind::kComment:
      out.append("<!--");
      out.append(n->data());
      out.append("-->");
      return false;
    case NodeKind::kText:
      if (WriteRaw(n)) {
        out.append(n->data());
      } else {
        AppendEscaped(out, n->data());
      }
      return false;
    case NodeKind::kElement:
      break;
  }
  out.push_back('<');
  out.append(n->tag());
  for (const Attribute& a : n->attributes()) {
    out.push_back(' ');
    out.append(a.name);
    out.append("=\"");
    AppendEscaped(out, a.value);
    out.push_back('"');
  }
  out.push_back('>');
  if (IsVoid(n)) return false;
  // The parser drops one line feed right after these start tags; write an
  // extra one so that a leading line feed of the content survives.
  if (n->ns() == Namespace::kHTML && (n->tag() == "pre" || n->tag() == "textarea" || n->tag() == "listing")) {
    const Node* c = n->first_child();
    if (c != nullptr && c->IsText() && !c->data().empty() && c->data()[0] == '\n') out.push_back('\n');
  }
  return n->first_child() != nullptr;
}

void Close(const Node* n, std::string& out) {
  if (!n->IsElement() || IsVoid(n)) return;
  out.append("</");
  out.append(n->tag());
  out.push_back('>');
}

// Writes `top` and its subtree, without recursion.
void WriteSubtree(const Node* top, std::string& out) {
  const Node* cur = top;
  for (;;) {
    if (Open(cur, out)) {
      cur = cur->first_child();
      continue;
    }
    Close(cur, out);
    for (;;) {
      if (cur == top) return;
      if (cur->next_sibling() != nullptr) {
        cur = cur->next_sibling();
        break;
      }
      cur = cur->parent();
      Close(cur, out);
    }
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rep;
    switch (text[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      default:
        continue;
    }
    out.append(text.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

void Node::AppendInnerHTML(std::string& out) const {
  if (IsVoid(this)) return;
  for (const Node* c = first_child_; c != nullptr; c = c->next_) WriteSubtree(c, out);
}

void Node::AppendOuterHTML(std::string& out) const {
  if (kind_ == NodeKind::kDocument) {
    AppendInnerHTML(out);
    return;
  }
  WriteSubtree(this, out);
}

std::string Node::InnerHTML() const {
  std::string out;
  AppendInnerHTML(out);
  return out;
}

std::string Node::OuterHTML() const {
  std::string out;
  AppendOuterHTML(out);
  return out;
}

}  // namespace vesko::platform::html
