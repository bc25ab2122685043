#include "platform/sanitizer/sanitizer.h"

#include <re2/re2.h>

#include <boost/url.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/html/dom.h"

namespace vesko::platform::sanitizer {

namespace {

namespace html = vesko::platform::html;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Elements dropped together with everything inside them.
const std::unordered_set<std::string> kDropWhole = {
    "script", "style",  "iframe", "object",   "embed",  "template", "noembed", "noframes",
    "xmp",    "applet", "frame",  "frameset", "select", "textarea", "plaintext"};

const std::unordered_set<std::string> kVoid = {"br", "hr", "img", "source", "col", "wbr", "area", "input"};

const char* const kElements[] = {
    "a",      "abbr",   "b",       "br",      "canvas",     "caption", "center", "cite",    "code",  "dd",
    "del",    "details", "div",    "dl",      "dt",         "em",      "figcaption", "figure", "h1", "h2",
    "h3",     "h4",     "h5",      "h6",      "hr",         "i",       "img",    "ins",     "kbd",   "label",
    "li",     "math",   "marquee", "media",   "mediagroup", "noscript", "ol",    "p",       "pre",   "source",
    "span",   "strong", "sub",     "summary", "sup",        "table",   "tbody",  "td",      "tfoot", "th",
    "thead",  "title",  "tr",      "tt",      "u",          "ul",      "video"};

const char* const kSVG[] = {"svg",     "g",     "path",     "rect",     "circle",   "ellipse",        "line",
                            "polyline", "polygon", "text",  "tspan",    "defs",     "clippath",       "mask",
                            "lineargradient", "radialgradient", "stop", "marker", "pattern"};

// Table elements the standard table allowance adds.
const char* const kTableExtra[] = {"col", "colgroup"};

const char* const kStyles[] = {
    "text-decoration", "color", "font-size", "font-weight", "font-style", "text-align", "background-color",
    "border", "border-top", "border-bottom", "border-left", "border-right", "border-collapse", "border-spacing",
    "border-color", "border-radius", "padding", "padding-top", "padding-bottom", "padding-left",
    "padding-right", "margin", "margin-top", "margin-bottom", "margin-left", "margin-right", "width",
    "max-width", "min-width", "height", "max-height", "clear", "z-index", "vertical-align", "line-height",
    "white-space", "overflow", "overflow-x", "overflow-y", "flex-wrap", "align-items", "justify-content", "gap",
    "caption-side", "empty-cells", "transform", "opacity", "list-style-type", "-webkit-print-color-adjust",
    "print-color-adjust"};

const char* const kTrustedStyles[] = {"display", "position", "float", "top", "left", "right", "bottom"};

constexpr const char* kLength = R"(^-?[\d.]+(%|em|ex|px|pt|cm|mm|in)?$)";
constexpr const char* kLengthOrNone = R"(^(-?[\d.]+(%|em|ex|px|pt|cm|mm|in)?|none)$)";
constexpr const char* kNumberPair = R"(^-?[\d.]+ -?[\d.]+$)";
constexpr const char* kViewBox = R"(^[\d.\- ]+$)";
constexpr const char* kTransform = R"(^[a-zA-Z(),.\d\s\-]+$)";
constexpr const char* kPaint =
    R"(^(none|currentColor|transparent|#[0-9a-fA-F]{3,8}|[a-zA-Z]+|var\(\s*--[a-zA-Z0-9-]+\s*(,\s*#?[a-zA-Z0-9]+\s*)?\))$)";
constexpr const char* kReference = R"(^(none|url\(#[a-zA-Z0-9_-]+\))$)";
constexpr const char* kPlain = R"(^[\p{L}\p{N}\s\-_',\[\]!\./\\\(\)]*$)";

struct AttrRule {
  std::set<std::string> elements;  // empty: every element
  std::shared_ptr<re2::RE2> pattern;  // null: any value
};

struct Policy {
  bool strip_all = false;
  std::unordered_set<std::string> elements;
  std::unordered_map<std::string, std::vector<AttrRule>> attrs;  // lower-case name
  std::unordered_set<std::string> styles;
};

std::shared_ptr<re2::RE2> Re(const char* p) { return std::make_shared<re2::RE2>(p); }

void Allow(Policy& p, std::initializer_list<const char*> names, std::set<std::string> on, const char* pattern) {
  for (const char* n : names) p.attrs[Lower(n)].push_back({on, pattern ? Re(pattern) : nullptr});
}

void applySVGAttrRules(Policy& p) {
  const std::set<std::string> svg(std::begin(kSVG), std::end(kSVG));
  auto rule = [&](std::initializer_list<const char*> names, std::set<std::string> on, const char* pattern) {
    Allow(p, names, on.empty() ? svg : on, pattern ? pattern : kPlain);
  };
  rule({"x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry", "width", "height", "dx", "dy"}, {}, kLength);
  rule({"viewBox"}, {"svg", "symbol", "pattern", "marker"}, kViewBox);
  rule({"preserveAspectRatio"}, {"svg", "symbol", "pattern", "marker"},
       R"(^(none|xMi[dn]YMi[dn]|xMa[dx]YMa[dx]|xMi[dn]YMa[dx]|xMa[dx]YMi[dn])(\s+(meet|slice))?$)");
  rule({"d"}, {"path"}, R"(^[MmZzLlHhVvCcSsQqTtAaEe\d\s,.\-+]+$)");
  rule({"points"}, {"polyline", "polygon"}, R"(^[\d\s,.\-]+$)");
  rule({"fill", "stroke", "stop-color"}, {}, kPaint);
  rule({"fill-opacity", "stroke-opacity", "opacity", "stop-opacity", "stroke-width"}, {}, kLength);
  rule({"stroke-dasharray"}, {}, R"(^[\d., ]+|none$)");
  rule({"stroke-linecap"}, {}, "^(butt|round|square)$");
  rule({"stroke-linejoin"}, {}, "^(miter|round|bevel)$");
  rule({"fill-rule", "clip-rule"}, {}, "^(nonzero|evenodd)$");
  rule({"text-anchor"}, {"text", "tspan"}, "^(start|middle|end)$");
  rule({"font-size", "font-family", "font-weight"}, {"text", "tspan", "svg"}, nullptr);
  rule({"transform"}, {}, kTransform);
  rule({"offset"}, {"stop"}, kLengthOrNone);
  rule({"gradientTransform"}, {"lineargradient", "radialgradient"}, kTransform);
  rule({"gradientUnits", "patternUnits"}, {"lineargradient", "radialgradient", "pattern"},
       "^(userSpaceOnUse|objectBoundingBox)$");
  rule({"markerWidth", "markerHeight", "refX", "refY"}, {"marker"}, kLength);
  rule({"orient"}, {"marker"}, R"(^(auto|auto-start-reverse|[\d.]+)$)");
  rule({"span"}, {"col", "colgroup"}, R"(^\d+$)");
  rule({"pointer-events"}, {},
       "^(none|auto|visible|visiblePainted|visibleFill|visibleStroke|painted|fill|stroke|all)$");
  rule({"baseProfile"}, {"svg"}, "^[a-zA-Z]+$");
  rule({"xmlns", "xmlns:xlink"}, {"svg"}, "^https?://");
  rule({"version"}, {"svg"}, kNumberPair);
  rule({"clip-path", "mask"}, {}, kReference);
}

Policy buildHTMLPolicy(bool trusted) {
  Policy p;
  for (const char* e : kElements) p.elements.insert(e);
  for (const char* e : kSVG) p.elements.insert(e);
  applySVGAttrRules(p);
  for (const char* s : kStyles) p.styles.insert(s);
  Allow(p, {"href"}, {"a"}, nullptr);
  Allow(p, {"src", "srcset"}, {"img", "source"}, nullptr);
  Allow(p, {"alt", "title"}, {}, nullptr);
  Allow(p, {"id"}, std::set<std::string>(std::begin(kSVG), std::end(kSVG)), "^[a-zA-Z0-9_-]+$");
  Allow(p, {"aria-hidden"}, {}, nullptr);
  // Standard image and table allowances.
  Allow(p, {"width", "height"}, {"img"}, R"(^[0-9]+$)");
  Allow(p, {"align"}, {"img"}, "^(?i)(left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom)$");
  for (const char* e : kTableExtra) p.elements.insert(e);
  Allow(p, {"align"}, {"table", "tbody", "td", "tfoot", "th", "thead", "tr", "col", "colgroup", "caption"},
        "^(?i)(center|justify|left|right|char|top|bottom|middle|baseline)$");
  Allow(p, {"valign"}, {"tbody", "td", "tfoot", "th", "thead", "tr", "col", "colgroup"},
        "^(?i)(baseline|bottom|middle|top)$");
  Allow(p, {"colspan", "rowspan"}, {"td", "th"}, R"(^[0-9]+$)");
  Allow(p, {"scope"}, {"td", "th"}, "^(?i)(row|col|rowgroup|colgroup)$");
  Allow(p, {"abbr", "headers"}, {"td", "th"}, R"(^[\p{L}\p{N}\s\-_',\.]*$)");
  Allow(p, {"summary"}, {"table"}, nullptr);
  if (trusted) {
    for (const char* s : kTrustedStyles) p.styles.insert(s);
  }
  return p;
}

const Policy& StripPolicy() {
  static const Policy p = [] {
    Policy s;
    s.strip_all = true;
    return s;
  }();
  return p;
}
const Policy& StandardPolicy() {
  static const Policy p = buildHTMLPolicy(false);
  return p;
}
const Policy& TrustedPolicy() {
  static const Policy p = buildHTMLPolicy(true);
  return p;
}

bool IsURLAttr(const std::string& name) { return name == "href" || name == "src" || name == "srcset"; }

bool ValidBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || (c == '=' && i >= s.size() - 2 && (i == s.size() - 1 || s.back() == '='));
    if (!ok) return false;
  }
  return true;
}

bool AsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when `s` equals `lower` without regard to ASCII case.
bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// True for the plainest absolute http and https URLs, the links of nearly
// every page: a host of letters, digits, dots and hyphens, a port number or
// none, and then only characters a URL holds unescaped, with at most one
// '#'. The URL parser accepts each of them, with its host; every other form
// is left to it.
bool PlainWebURL(std::string_view v) {
  std::size_t i;
  if (v.size() > 7 && EqualsLower(v.substr(0, 7), "http://")) {
    i = 7;
  } else if (v.size() > 8 && EqualsLower(v.substr(0, 8), "https://")) {
    i = 8;
  } else {
    return false;
  }
  const std::size_t host = i;
  while (i < v.size() && (AsciiAlnum(v[i]) || v[i] == '.' || v[i] == '-')) ++i;
  if (i == host) return false;
  if (i < v.size() && v[i] == ':') {
    const std::size_t port = ++i;
    unsigned number = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - port < 5) number = number * 10 + (v[i++] - '0');
    if (i == port || number > 65535) return false;
  }
  if (i < v.size() && v[i] != '/' && v[i] != '?' && v[i] != '#') return false;
  bool fragment = false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (AsciiAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?':
        continue;
      case '#':
        if (fragment) return false;
        fragment = true;
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool SafeURL(std::string_view raw, bool image) {
  const std::string_view v = Trim(raw);
  if (image && v.size() >= 5 && Lower(v.substr(0, 5)) == "data:") {
    static const re2::RE2 kData(R"(^data:image/(gif|jpeg|png|svg\+xml|webp);base64,([A-Za-z0-9+/=]+)$)");
    std::string b64;
    return re2::RE2::FullMatch(std::string(v), kData, nullptr, &b64) && ValidBase64(b64);
  }
  if (PlainWebURL(v)) return true;
  auto u = boost::urls::parse_uri(v);
  if (!u) return false;  // relative or malformed
  const std::string scheme = Lower(u->scheme());
  if (scheme == "mailto") return true;
  if (scheme != "http" && scheme != "https") return false;
  // "http:/path" and "http:path" have a scheme but no host: a browser
  // resolves them against the page when the schemes match, so they would
  // reach the web application's own origin with the user's cookies.
  return u->has_authority() && !u->encoded_host().empty();
}

bool SafeSrcset(std::string_view v) {
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    if (comma == std::string_view::npos) comma = v.size();
    std::string_view cand = Trim(v.substr(start, comma - start));
    if (!cand.empty()) {
      const std::size_t sp = cand.find_first_of(" \t\n");
      if (!SafeURL(cand.substr(0, sp), true)) return false;
    }
    start = comma + 1;
  }
  return true;
}

// A style value is kept when it carries nothing that could load or run
// anything: no url(), expression(), escapes, comments or markup.
bool SafeStyleValue(std::string_view v) {
  static const re2::RE2 kSafe(R"(^[a-zA-Z0-9#%.,()\s+\-!/"']*$)");
  const std::string lower = Lower(v);
  if (lower.find("url(") != std::string::npos || lower.find("expression") != std::string::npos ||
      lower.find("javascript") != std::string::npos) {
    return false;
  }
  return !v.empty() && re2::RE2::FullMatch(std::string(v), kSafe);
}

std::string FilterStyle(const Policy& p, std::string_view style) {
  std::string out;
  std::size_t start = 0;
  while (start < style.size()) {
    std::size_t semi = style.find(';', start);
    if (semi == std::string_view::npos) semi = style.size();
    const std::string_view decl = style.substr(start, semi - start);
    start = semi + 1;
    const std::size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string prop = Lower(Trim(decl.substr(0, colon)));
    const std::string_view value = Trim(decl.substr(colon + 1));
    if (!p.styles.contains(prop) || !SafeStyleValue(value)) continue;
    if (!out.empty()) out += "; ";
    out += prop;
    out += ": ";
    out += value;
  }
  return out;
}

void Escape(std::string& out, std::string_view s) {
  // Runs of characters that need no reference are copied whole.
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* ref;
    switch (s[i]) {
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '&':
        ref = "&amp;";
        break;
      case '"':
        ref = "&#34;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      default:
        continue;
    }
    out.append(s.data() + from, i - from);
    out.append(ref);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

// The element's name in lower case, written into `buf` (reused between calls
// so that the walk does not allocate per element).
const std::string& LowerName(const html::Node& n, std::string& buf) {
  const std::string_view tag = n.tag();
  buf.assign(tag.data(), tag.size());
  for (char& c : buf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return buf;
}

bool AttrAllowed(const Policy& p, const std::string& elem, const std::string& name, std::string_view value) {
  auto it = p.attrs.find(name);
  if (it == p.attrs.end()) return false;
  for (const AttrRule& r : it->second) {
    if (!r.elements.empty() && !r.elements.contains(elem)) continue;
    if (r.pattern && !re2::RE2::PartialMatch(value, *r.pattern)) continue;
    if (IsURLAttr(name)) {
      const bool image = elem == "img" || elem == "source";
      if (name == "srcset" ? !SafeSrcset(value) : !SafeURL(value, image && name == "src")) continue;
    }
    return true;
  }
  return false;
}

// Writes the opening tag of a kept element with its allowed attributes.
void OpenTag(const Policy& p, const html::Node& e, const std::string& name, std::string& out) {
  out += '<';
  out += name;
  for (const html::Attribute& a : e.attributes()) {
    const std::string an = Lower(a.name);
    std::string style;
    std::string_view value = a.value;
    if (an == "style") {
      style = FilterStyle(p, value);
      if (style.empty()) continue;
      value = style;
    } else if (!AttrAllowed(p, name, an, value)) {
      continue;
    }
    out += ' ';
    out += an;
    out += "=\"";
    Escape(out, value);
    out += '"';
  }
  out += '>';
}

bool Kept(const Policy& p, const std::string& name) { return !p.strip_all && p.elements.contains(name); }

// What the policy does with the elements of one name.
struct TagRule {
  std::string name;  // lower case
  bool drop_whole = false;
  bool kept = false;
  bool closed = false;  // kept and not void: its closing tag is written
};

// The rules of the element names met in one walk, each looked up once: a
// page repeats a few names many times, and the tree spells the name of every
// known element with the same characters, so the memo is keyed by where the
// name is (two names at the same place are the same name).
class TagRules {
 public:
  explicit TagRules(const Policy& p) : p_(p) {}

  const TagRule& Of(const html::Node& n) {
    const std::string_view tag = n.tag();
    const std::size_t slot = ((reinterpret_cast<std::uintptr_t>(tag.data()) >> 3) ^ tag.size()) % kTagSlots;
    Entry& e = entries_[slot];
    if (!e.used || e.data != tag.data() || e.size != tag.size()) {
      e.used = true;
      e.data = tag.data();
      e.size = tag.size();
      TagRule& r = e.rule;
      LowerName(n, r.name);
      r.drop_whole = kDropWhole.contains(r.name);
      r.kept = Kept(p_, r.name);
      r.closed = r.kept && !kVoid.contains(r.name);
    }
    return e.rule;
  }

 private:
  static constexpr std::size_t kTagSlots = 64;
  struct Entry {
    bool used = false;
    const char* data = nullptr;
    std::size_t size = 0;
    TagRule rule;
  };
  const Policy& p_;
  Entry entries_[kTagSlots];
};

// Writes the closing tag of an element whose children are done.
void CloseTag(TagRules& rules, const html::Node& e, std::string& out) {
  const TagRule& r = rules.Of(e);
  if (!r.closed) return;
  out += "</";
  out += r.name;
  out += '>';
}

// Applies the policy to the children of `top`. The walk is a loop over the
// tree's links rather than a recursion: hostile pages nest elements far
// deeper than a thread's stack would allow.
void Walk(const Policy& p, const html::Node* top, std::string& out) {
  TagRules rules(p);
  const html::Node* n = top->first_child();
  while (n != nullptr) {
    bool entered = false;  // an element whose closing tag is still due
    if (n->IsText()) {
      Escape(out, n->data());
    } else if (n->IsElement()) {
      const TagRule& r = rules.Of(*n);
      if (!r.drop_whole) {
        if (r.kept) OpenTag(p, *n, r.name, out);
        entered = true;
      }
    }
    // Comments and doctypes go.
    if (entered && n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    if (entered) CloseTag(rules, *n, out);
    // Move on: to the next sibling, or up, closing each finished element.
    for (;;) {
      if (n->next_sibling() != nullptr) {
        n = n->next_sibling();
        break;
      }
      n = n->parent();
      if (n == nullptr || n == top) {
        n = nullptr;
        break;
      }
      CloseTag(rules, *n, out);
    }
  }
}

// The fragment's tree, or nothing when the parser gave up on the input.
// Callers then return an empty result: passing markup the policy never saw
// through, even escaped, would show the user a page they cannot read.
std::optional<html::Document> ParseFragment(std::string_view text) {
  auto doc = html::Document::ParseFragment(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::string Apply(const Policy& p, std::string_view text) {
  std::string out;
  auto doc = ParseFragment(text);
  if (!doc) return out;
  out.reserve(text.size());
  Walk(p, doc->root(), out);
  return out;
}

// Appends the text below `top`, leaving out the elements dropped whole.
void PlainText(const html::Node* top, std::string& out) {
  std::string buf;
  const html::Node* n = top->first_child();
  while (n != nullptr) {
    if (n->IsText()) {
      out += n->data();
    } else if (n->IsElement() && n->first_child() != nullptr && !kDropWhole.contains(LowerName(*n, buf))) {
      n = n->first_child();
      continue;
    }
    while (n != nullptr && n != top && n->next_sibling() == nullptr) n = n->parent();
    n = (n == nullptr || n == top) ? nullptr : n->next_sibling();
  }
}

}  // namespace

std::string SanitizeText(std::string_view text) {
  const std::string_view t = Trim(text);
  if (t.empty()) return "";
  // The strip-all policy escapes the text it keeps and the references are
  // decoded again afterwards, so the plain text is the parser's text.
  (void)StripPolicy();
  auto doc = ParseFragment(t);
  std::string out;
  if (!doc) return out;
  PlainText(doc->root(), out);
  return std::string(Trim(out));
}

std::string SanitizeHTML(std::string_view html) { return Apply(StandardPolicy(), html); }

std::string SanitizeTrustedHTML(std::string_view html) { return Apply(TrustedPolicy(), html); }

}  // namespace vesko::platform::sanitizer
