/*
 * Scans HTML once, models the elements a parser would have open, and edits the text where a page
 * passes the limits on attributes, depth, open formatting elements or reopened ones. Run splits
 * the input into text and markup and hands each piece to OnText, StartTag, EndTag or Declaration,
 * which return or imply where scanning goes on. These keep three linked structures: the stack of
 * open elements, the list of formatting elements and the positions of markers in that list. Edits
 * go through Replace, which copies the untouched input in between, so they have to come in
 * ascending input order. When no edit is needed, the output string is not touched.
 */
#include "platform/html/bound.h"

#include <cstdint>
#include <vector>

namespace vesko::platform::html::internal {

namespace {

// What the tree construction does with an HTML element, as far as the
// limits need to know.
enum BoundTagFlag : std::uint32_t {
  // Void elements get no stack entry: OpenElement returns before its push, and EndTag ignores
  // their end tags.
  kBoundVoid = 1u << 0,
  kBoundRawText = 1u << 1,    // content is text up to the end tag
  kBoundScriptData = 1u << 2,  // script: raw text with its escape states
  kBoundPlaintext = 1u << 3,   // the rest of the input is text
  // Gets an entry in list_ as well as on the stack, so that it can be reopened after an ancestor
  // closes it.
  kBoundFormatting = 1u << 4,
  kBoundMarker = 1u << 5,      // opens a new run of formatting elements
  // Stops the search of ordinary end tags, and counts as an open block when a formatting element
  // ends around it.
  kBoundSpecial = 1u << 6,
  kBoundScope = 1u << 7,       // ends the search for an element in scope
  kBoundClosesP = 1u << 8,
  kBoundHeading = 1u << 9,
  kBoundBreakout = 1u << 10,   // leaves SVG and MathML content
  kBoundIgnored = 1u << 11,    // html, head, body, frameset: never reopened
  kBoundReconstruct = 1u << 12,  // reopens closed formatting elements first
  kBoundTableEnd = 1u << 13,   // end tag searched in table scope
};

// Xors and multiplies byte by byte. Elements are compared by this hash rather than by their text,
// so the constants below and the names read from tags must both go through this function.
constexpr std::uint64_t BoundHash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    // Folding ASCII capitals first gives "DIV" and "div" one hash, so tag names need no lower-case
    // copy.
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    h = (h ^ static_cast<unsigned char>(l)) * 1099511628211ull;
  }
  return h;
}

enum class BoundNs : std::uint8_t { kHTML, kSVG, kMathML };

struct BoundTagInfo {
  const char* name;
  std::uint32_t flags;
};

constexpr std::uint32_t kSp = kBoundSpecial;
constexpr std::uint32_t kBlock = kBoundSpecial | kBoundClosesP;

// A name that is not listed, such as option, svg or a custom element, has flags 0. OpenElement
// then still reopens formatting elements for it, because it is not special, and pushes it as an
// ordinary element.
const BoundTagInfo kBoundTags[] = {
    {"a", kBoundFormatting | kBoundReconstruct},
    {"address", kBlock},
    {"applet", kSp | kBoundScope | kBoundMarker | kBoundReconstruct},
    {"area", kSp | kBoundVoid | kBoundReconstruct},
    {"article", kBlock},
    {"aside", kBlock},
    {"b", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"base", kSp | kBoundVoid},
    {"basefont", kSp | kBoundVoid},
    {"bgsound", kSp | kBoundVoid},
    {"big", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"blockquote", kBlock | kBoundBreakout},
    {"body", kSp | kBoundIgnored | kBoundBreakout},
    {"br", kSp | kBoundVoid | kBoundReconstruct | kBoundBreakout},
    {"button", kSp | kBoundReconstruct},
    {"caption", kSp | kBoundScope | kBoundMarker | kBoundTableEnd},
    {"center", kBlock | kBoundBreakout},
    {"code", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"col", kSp | kBoundVoid},
    {"colgroup", kSp | kBoundTableEnd},
    {"dd", kBlock | kBoundBreakout},
    {"details", kBlock},
    {"dialog", kBoundClosesP},
    {"dir", kBlock},
    {"div", kBlock | kBoundBreakout},
    {"dl", kBlock | kBoundBreakout},
    {"dt", kBlock | kBoundBreakout},
    {"em", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"embed", kSp | kBoundVoid | kBoundReconstruct | kBoundBreakout},
    {"fieldset", kBlock},
    {"figcaption", kBlock},
    {"figure", kBlock},
    {"font", kBoundFormatting | kBoundReconstruct},
    {"footer", kBlock},
    {"form", kBlock},
    {"frame", kSp | kBoundVoid},
    {"frameset", kSp | kBoundIgnored},
    {"h1", kBlock | kBoundHeading | kBoundBreakout},
    {"h2", kBlock | kBoundHeading | kBoundBreakout},
    {"h3", kBlock | kBoundHeading | kBoundBreakout},
    {"h4", kBlock | kBoundHeading | kBoundBreakout},
    {"h5", kBlock | kBoundHeading | kBoundBreakout},
    {"h6", kBlock | kBoundHeading | kBoundBreakout},
    {"head", kSp | kBoundIgnored | kBoundBreakout},
    {"header", kBlock},
    {"hgroup", kBlock},
    {"hr", kBlock | kBoundVoid | kBoundBreakout},
    {"html", kSp | kBoundIgnored | kBoundScope},
    {"i", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"iframe", kSp | kBoundRawText},
    {"image", kSp | kBoundVoid | kBoundReconstruct},
    {"img", kSp | kBoundVoid | kBoundReconstruct | kBoundBreakout},
    {"input", kSp | kBoundVoid | kBoundReconstruct},
    {"keygen", kSp | kBoundVoid | kBoundReconstruct},
    {"li", kBlock | kBoundBreakout},
    {"link", kSp | kBoundVoid},
    {"listing", kBlock | kBoundBreakout},
    {"main", kBlock},
    {"marquee", kSp | kBoundScope | kBoundMarker | kBoundReconstruct},
    {"menu", kBlock | kBoundBreakout},
    {"meta", kSp | kBoundVoid | kBoundBreakout},
    {"nav", kBlock},
    {"nobr", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"noembed", kSp | kBoundRawText},
    {"noframes", kSp | kBoundRawText},
    {"noscript", kSp},
    {"object", kSp | kBoundScope | kBoundMarker | kBoundReconstruct},
    {"ol", kBlock | kBoundBreakout},
    {"p", kBlock | kBoundBreakout},
    {"param", kSp | kBoundVoid},
    {"plaintext", kBlock | kBoundPlaintext},
    {"pre", kBlock | kBoundBreakout},
    {"ruby", kBoundReconstruct | kBoundBreakout},
    {"s", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"script", kSp | kBoundScriptData},
    {"search", kBlock},
    {"section", kBlock},
    {"select", kSp | kBoundReconstruct},
    {"small", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"source", kSp | kBoundVoid},
    {"span", kBoundReconstruct | kBoundBreakout},
    {"strike", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"strong", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"style", kSp | kBoundRawText},
    {"sub", kBoundReconstruct | kBoundBreakout},
    {"summary", kBlock},
    {"sup", kBoundReconstruct | kBoundBreakout},
    {"table", kSp | kBoundScope | kBoundTableEnd | kBoundBreakout},
    {"tbody", kSp | kBoundTableEnd},
    {"td", kSp | kBoundScope | kBoundMarker | kBoundTableEnd},
    {"template", kSp | kBoundScope | kBoundMarker},
    {"textarea", kSp | kBoundRawText},
    {"tfoot", kSp | kBoundTableEnd},
    {"th", kSp | kBoundScope | kBoundMarker | kBoundTableEnd},
    {"thead", kSp | kBoundTableEnd},
    {"title", kSp | kBoundRawText},
    {"tr", kSp | kBoundTableEnd},
    {"track", kSp | kBoundVoid},
    {"tt", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"u", kBoundFormatting | kBoundReconstruct | kBoundBreakout},
    {"ul", kBlock | kBoundBreakout},
    {"var", kBoundReconstruct | kBoundBreakout},
    {"wbr", kSp | kBoundVoid | kBoundReconstruct},
    {"xmp", kBlock | kBoundRawText},
};

// Names with behaviour of their own.
constexpr std::uint64_t kHashA = BoundHash("a");
constexpr std::uint64_t kHashP = BoundHash("p");
constexpr std::uint64_t kHashLi = BoundHash("li");
constexpr std::uint64_t kHashDd = BoundHash("dd");
constexpr std::uint64_t kHashDt = BoundHash("dt");
constexpr std::uint64_t kHashOl = BoundHash("ol");
constexpr std::uint64_t kHashUl = BoundHash("ul");
constexpr std::uint64_t kHashAddress = BoundHash("address");
constexpr std::uint64_t kHashDiv = BoundHash("div");
constexpr std::uint64_t kHashOption = BoundHash("option");
constexpr std::uint64_t kHashOptgroup = BoundHash("optgroup");
constexpr std::uint64_t kHashTd = BoundHash("td");
constexpr std::uint64_t kHashTh = BoundHash("th");
constexpr std::uint64_t kHashTr = BoundHash("tr");
constexpr std::uint64_t kHashTbody = BoundHash("tbody");
constexpr std::uint64_t kHashThead = BoundHash("thead");
constexpr std::uint64_t kHashTfoot = BoundHash("tfoot");
constexpr std::uint64_t kHashTable = BoundHash("table");
constexpr std::uint64_t kHashCaption = BoundHash("caption");
constexpr std::uint64_t kHashColgroup = BoundHash("colgroup");
constexpr std::uint64_t kHashTemplate = BoundHash("template");
constexpr std::uint64_t kHashHtml = BoundHash("html");
constexpr std::uint64_t kHashNobr = BoundHash("nobr");
constexpr std::uint64_t kHashButton = BoundHash("button");
constexpr std::uint64_t kHashSelect = BoundHash("select");
constexpr std::uint64_t kHashSvg = BoundHash("svg");
constexpr std::uint64_t kHashMath = BoundHash("math");
constexpr std::uint64_t kHashFont = BoundHash("font");
// Written in lower case, yet it matches the usual spelling foreignObject because BoundHash folds
// case.
constexpr std::uint64_t kHashForeignObject = BoundHash("foreignobject");
constexpr std::uint64_t kHashDesc = BoundHash("desc");
constexpr std::uint64_t kHashTitle = BoundHash("title");
constexpr std::uint64_t kHashAnnotationXml = BoundHash("annotation-xml");
constexpr std::uint64_t kHashMglyph = BoundHash("mglyph");
constexpr std::uint64_t kHashMalignmark = BoundHash("malignmark");
constexpr std::uint64_t kHashRb = BoundHash("rb");
constexpr std::uint64_t kHashRp = BoundHash("rp");
constexpr std::uint64_t kHashRt = BoundHash("rt");
constexpr std::uint64_t kHashRtc = BoundHash("rtc");
// These last names are attributes: color, face or size on a font tag makes it leave SVG or MathML
// content.
constexpr std::uint64_t kHashColor = BoundHash("color");
constexpr std::uint64_t kHashFace = BoundHash("face");
constexpr std::uint64_t kHashSize = BoundHash("size");
constexpr std::uint64_t kHashBr = BoundHash("br");

// Inside these MathML elements start tags follow the HTML rules, apart from mglyph and malignmark,
// which OpenElement keeps in MathML.
bool BoundMathTextPoint(std::uint64_t h) {
  return h == BoundHash("mi") || h == BoundHash("mo") || h == BoundHash("mn") || h == BoundHash("ms") ||
         h == BoundHash("mtext");
}

// The flags of the known names: an open-addressed table, looked up once
// for every tag.
class BoundFlagTable {
 public:
  BoundFlagTable() {
    for (const BoundTagInfo& t : kBoundTags) {
      const std::uint64_t h = BoundHash(t.name);
      // The mask stands in for a modulo, which works because kSlots is a power of two. Key 0 marks
      // an empty slot, and a taken slot sends the name on to the next one, wrapping at the end.
      std::size_t i = h & (kSlots - 1);
      while (keys_[i] != 0) i = (i + 1) & (kSlots - 1);
      keys_[i] = h;
      flags_[i] = t.flags;
    }
  }
  std::uint32_t Find(std::uint64_t h) const {
    // Probing stops at the first empty slot, so kBoundTags must stay smaller than kSlots; in a
    // full table the search for an unknown name would not end.
    for (std::size_t i = h & (kSlots - 1); keys_[i] != 0; i = (i + 1) & (kSlots - 1)) {
      if (keys_[i] == h) return flags_[i];
    }
    return 0;
  }

 private:
  static constexpr std::size_t kSlots = 512;
  std::uint64_t keys_[kSlots] = {};
  std::uint32_t flags_[kSlots] = {};
};

std::uint32_t BoundFlagsOf(std::uint64_t hash) {
  // Built on the first call and only read afterwards.
  static const BoundFlagTable table;
  return table.Find(hash);
}

bool BoundSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool BoundAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char BoundLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// True when in[p..] starts with `lower` compared without regard to ASCII case.
bool BoundStartsWith(std::string_view in, std::size_t p, std::string_view lower) {
  // Needs p to be at most in.size(), since the unsigned subtraction would wrap otherwise. Callers
  // pass a position just after characters they have already matched.
  if (in.size() - p < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (BoundLower(in[p + i]) != lower[i]) return false;
  }
  return true;
}

// One tag as the tokenizer reads it.
struct BoundTag {
  std::size_t begin = 0;  // at '<'
  std::size_t end = 0;    // after '>', or the input's size when cut off
  std::string_view name;
  std::uint64_t hash = 0;
  std::uint32_t flags = 0;
  std::uint64_t key = 0;      // formatting elements: name and kept attributes
  std::size_t attrs = 0;
  std::size_t cut = 0;        // after the last kept attribute
  bool self_closing = false;
  bool complete = false;
  bool font_breakout = false;  // a color, face or size attribute
};

// An entry of the stack of open elements. The name is a view into the input, or a string literal
// for an implied tbody or tr, so the input has to outlive the pass.
struct BoundOpen {
  std::uint64_t hash;
  std::string_view name;  // as written, for an end tag written by this pass
  std::uint32_t flags;    // of an HTML element; 0 for foreign ones
  std::uint32_t serial;   // a formatting element's list entry; else 0
  BoundNs ns;
  bool html_point;  // a foreign element whose content is HTML
  bool text_point;  // a MathML text integration point
};

// An entry of the formatting list. One with all fields zero is a marker. on_stack turns false when
// the element was closed along with an ancestor, which is what makes Reconstruct reopen it; serial
// ties the entry to its stack entry while it is open.
struct BoundFormat {
  std::uint64_t hash;
  std::uint64_t key;
  std::string_view name;
  std::uint32_t flags;
  std::uint32_t serial;
  bool on_stack;
};

class Bounder {
 public:
  Bounder(std::string_view in, std::string& out) : in_(in), out_(out) {}

  // p is the start of input not yet handled. Text before a piece of markup is reported first,
  // because it can reopen formatting elements that the markup then finds on the stack.
  bool Run() {
    const std::size_t n = in_.size();
    std::size_t p = 0;
    while (p < n) {
      std::size_t lt = in_.find('<', p);
      // A '<' as the last character opens nothing and belongs to the text.
      if (lt == std::string_view::npos || lt + 1 >= n) {
        if (n > p) OnText(p);
        break;
      }
      const char c = in_[lt + 1];
      if (BoundAlpha(c)) {
        if (lt > p) OnText(p);
        p = StartTag(lt);
      } else if (c == '/') {
        if (lt > p) OnText(p);
        if (lt + 2 < n && BoundAlpha(in_[lt + 2])) {
          p = EndTag(lt);
        } else if (lt + 2 < n && in_[lt + 2] == '>') {
          // "</>" produces nothing, so its three characters are stepped over.
          p = lt + 3;
        } else {
          // "</" before any other character starts a comment that runs to the next '>'.
          p = SkipTo(lt + 2, ">");
        }
      } else if (c == '!') {
        if (lt > p) OnText(p);
        p = Declaration(lt);
      } else if (c == '?') {
        if (lt > p) OnText(p);
        p = SkipTo(lt + 2, ">");
      } else {
        // A '<' that opens nothing is text; keep looking.
        std::size_t q = lt + 1;
        while (q < n) {
          q = in_.find('<', q);
          if (q == std::string_view::npos || q + 1 >= n) break;
          const char d = in_[q + 1];
          if (BoundAlpha(d) || d == '/' || d == '!' || d == '?') break;
          ++q;
        }
        // The text is reported once, however many stray '<' it holds. In "a < b<i>" the '<' at 2
        // opens nothing, q moves on to 5, and the text from 0 up to 5 gets a single call before
        // scanning resumes at the tag.
        OnText(p);
        p = (q == std::string_view::npos || q + 1 >= n) ? n : q;
      }
    }
    if (!rewriting_) return false;
    // Everything after the last edit is still missing from the output at this point.
    out_.append(in_.substr(copied_));
    return true;
  }

 private:
  // ---- output ---------------------------------------------------------------

  // Replaces in[from, to) by `with` in the output.
  void Replace(std::size_t from, std::size_t to, std::string_view with) {
    // The output is cleared and reserved at the first edit, so a page within the limits costs no
    // copy.
    if (!rewriting_) {
      rewriting_ = true;
      out_.clear();
      out_.reserve(in_.size());
    }
    // Needs from >= copied_, or the unsigned length wraps. With from equal to to, this is an
    // insertion: for "<b>x", Replace(3, 3, "</b>") leaves "<b></b>" in the output and copied_ at
    // 3, and Run adds the "x" at the end.
    out_.append(in_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
  }

  // ---- scanning ---------------------------------------------------------------

  // The position after the first `end` at or after p, or the input's end.
  std::size_t SkipTo(std::size_t p, std::string_view end) const {
    const std::size_t at = in_.find(end, p);
    return at == std::string_view::npos ? in_.size() : at + end.size();
  }

  // After "<!".
  std::size_t Declaration(std::size_t lt) {
    // Run has checked that a character follows '<', so p is at most the input's size and the
    // substr calls, which throw past it, stay in range.
    const std::size_t p = lt + 2;
    if (in_.substr(p, 2) == "--") {
      const std::size_t q = p + 2;
      // "<!-->" and "<!--->" are complete, empty comments; searching for "-->" after the opening
      // would run past them.
      if (in_.substr(q, 1) == ">") return q + 1;
      if (in_.substr(q, 2) == "->") return q + 2;
      for (std::size_t r = q; r < in_.size(); ++r) {
        if (in_[r] != '-') continue;
        if (in_.substr(r, 3) == "-->") return r + 3;
        if (in_.substr(r, 4) == "--!>") return r + 4;
      }
      return in_.size();
    }
    // CDATA exists only in foreign content. For "<![CDATA[a>b]]>" inside svg the whole section is
    // skipped, while in HTML it is a comment that ends after "a>", and "b]]>" is text.
    if (in_.substr(p, 7) == "[CDATA[" && InForeign()) return SkipTo(p + 7, "]]>");
    return SkipTo(p, ">");
  }

  // Reads the tag at `lt`; the tokenizer's states for tag and attribute
  // names and values.
  BoundTag ReadTag(std::size_t lt, bool end_tag) const {
    const std::size_t n = in_.size();
    BoundTag t;
    t.begin = lt;
    std::size_t p = lt + (end_tag ? 2 : 1);
    const std::size_t name_begin = p;
    while (p < n && !BoundSpace(in_[p]) && in_[p] != '/' && in_[p] != '>') ++p;
    t.name = in_.substr(name_begin, p - name_begin);
    t.hash = BoundHash(t.name);
    t.flags = BoundFlagsOf(t.hash);
    // The key starts from the name and takes in each kept attribute below. It depends on attribute
    // order and on the case of values, but not on the case of attribute names.
    t.key = t.hash;
    // With no attributes, the place to cut is right after the name.
    t.cut = p;
    const bool want_key = !end_tag && (t.flags & kBoundFormatting) != 0;
    const bool font = !end_tag && t.hash == kHashFont;
    for (;;) {
      while (p < n && BoundSpace(in_[p])) ++p;
      if (p >= n) break;
      if (in_[p] == '>') {
        t.end = p + 1;
        t.complete = true;
        return t;
      }
      if (in_[p] == '/') {
        // Only "/" directly before '>' makes the tag self-closing; elsewhere it separates
        // attributes like a space.
        if (p + 1 < n && in_[p + 1] == '>') {
          t.end = p + 2;
          t.self_closing = true;
          t.complete = true;
          return t;
        }
        ++p;
        continue;
      }
      // An attribute; its first character may be '='.
      const std::size_t an = p++;
      while (p < n && !BoundSpace(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      const std::string_view attr_name = in_.substr(an, p - an);
      std::string_view value;
      std::size_t q = p;
      while (q < n && BoundSpace(in_[q])) ++q;
      if (q < n && in_[q] == '=') {
        ++q;
        while (q < n && BoundSpace(in_[q])) ++q;
        // The input ends before the value does. Leaving the loop here, as for an unclosed quote
        // below, reports the tag as incomplete and does not count the attribute.
        if (q >= n) break;
        if (in_[q] == '"' || in_[q] == '\'') {
          const std::size_t close = in_.find(in_[q], q + 1);
          if (close == std::string_view::npos) break;
          value = in_.substr(q + 1, close - q - 1);
          p = close + 1;
        } else if (in_[q] != '>') {
          const std::size_t vs = q;
          while (q < n && !BoundSpace(in_[q]) && in_[q] != '>') ++q;
          value = in_.substr(vs, q - vs);
          p = q;
        } else {
          // With "x=>" the value is empty and p stays on '>', so the next turn of the loop ends
          // the tag.
          p = q;
        }
      }
      // Attributes past the limit are still read, because a '>' inside a quoted value must not end
      // the tag, but cut stays after the last one kept. A repeated attribute name counts again
      // each time.
      ++t.attrs;
      if (t.attrs <= kMaxAttributes) {
        t.cut = p;
        if (want_key) {
          const std::uint64_t ah = BoundHash(attr_name);
          t.key = (t.key ^ ah) * 1099511628211ull;
          for (char c : value) t.key = (t.key ^ static_cast<unsigned char>(c)) * 1099511628211ull;
          // Marks the end of one attribute's value, so that it does not run into the next
          // attribute in the key.
          t.key = (t.key ^ 0xff) * 1099511628211ull;
          if (font && (ah == kHashColor || ah == kHashFace || ah == kHashSize)) t.font_breakout = true;
        }
      }
    }
    // The input ran out inside the tag: complete stays false, and the callers stop scanning.
    t.end = n;
    return t;
  }

  // Leaves out the attributes past the limit; true when the tag is complete.
  bool TrimAttributes(const BoundTag& t) {
    if (t.attrs > kMaxAttributes) {
      if (!t.complete) {
        Replace(t.cut, t.end, "");
      } else {
        // The tag's own ending lies in the removed range, so it is written again; a lost "/>"
        // would leave an SVG or MathML element open.
        Replace(t.cut, t.end, t.self_closing ? "/>" : ">");
      }
    }
    return t.complete;
  }

  // ---- the tree's shape ---------------------------------------------------------

  bool InForeign() const {
    // An empty stack counts as HTML, and so does the inside of an HTML integration point such as
    // foreignObject.
    if (stack_.empty()) return false;
    const BoundOpen& top = stack_.back();
    return top.ns != BoundNs::kHTML && !top.html_point;
  }

  // The first list index of the current run. With the list b, marker, i, markers_ holds 1 and the
  // run starts at 2, so searches in a table cell do not see the b outside it.
  std::size_t RunStart() const { return markers_.empty() ? 0 : markers_.back() + 1; }

  void Push(std::uint64_t hash, std::string_view name, std::uint32_t flags, BoundNs ns, bool html_point,
            bool text_point) {
    // The entry starts with serial 0. A caller that opens a formatting element sets the serial
    // afterwards.
    stack_.push_back(BoundOpen{hash, name, flags, 0, ns, html_point, text_point});
    if (ns == BoundNs::kHTML && (flags & kBoundMarker) != 0) {
      // The marker's index is recorded before the marker is appended. Later erasures happen behind
      // the last marker, so recorded indexes stay valid.
      markers_.push_back(list_.size());
      list_.push_back(BoundFormat{});
    }
  }

  // Every removal from the top goes through here so that the list follows the stack. The stack
  // must not be empty.
  void PopTop() {
    const BoundOpen e = stack_.back();
    stack_.pop_back();
    // Undoes what Push did for this element: the marker and the formatting entries added since
    // then are forgotten, so they are not reopened outside the cell or object.
    if (e.ns == BoundNs::kHTML && (e.flags & kBoundMarker) != 0 && !markers_.empty()) {
      list_.resize(markers_.back());
      markers_.pop_back();
    }
    // The list entry is kept but marked closed. In "<div><b>x</div>y" the end of div pops b as
    // well, and the text y reopens it. An element ended by its own end tag has serial 0 by now, or
    // finds no entry.
    if (e.serial != 0) {
      for (std::size_t i = list_.size(); i-- > RunStart();) {
        if (list_[i].serial == e.serial) {
          list_[i].on_stack = false;
          break;
        }
      }
    }
  }

  // Pops the entry at `index` and every entry above it.
  void PopTo(std::size_t index) {
    while (stack_.size() > index) PopTop();
  }

  // Reopens the formatting elements of the current run that were closed by
  // the end of an element around them. Each text can reopen the whole run,
  // so a page can make the parser create far more elements than it has
  // bytes; past one reopened element per four input bytes, the run is
  // written closed instead (an end tag of an element that is no longer open
  // only takes it off the list).
  void Reconstruct(std::size_t at) {
    const std::size_t start = RunStart();
    // Either the run is empty or its newest entry is open, and there is nothing to reopen.
    if (list_.size() <= start || list_.back().on_stack) return;
    std::size_t i = list_.size() - 1;
    while (i > start && !list_[i - 1].on_stack) --i;
    // After the walk back, i is the oldest entry of the closed group at the end of the list. The
    // counter covers the whole input and is not reset between calls.
    reopened_ += list_.size() - i;
    // An input of 400 bytes allows 100 reopened elements in total. The call that takes the count
    // past 100 writes end tags in place of reopening, and so does each later call that finds
    // closed entries.
    if (reopened_ > in_.size() / 4) {
      std::string end_tags;
      // From the newest entry to the oldest, the order in which nested elements close.
      for (std::size_t k = list_.size(); k-- > i;) {
        end_tags += "</";
        end_tags.append(list_[k].name);
        end_tags += '>';
      }
      Replace(at, at, end_tags);
      // The written end tags take these entries off the parser's list, so the model drops them
      // too.
      list_.resize(i);
      return;
    }
    for (; i < list_.size(); ++i) {
      BoundFormat& f = list_[i];
      // A reopened element is a new element, so it gets a new serial. The list entry and the stack
      // entry must carry the same one for PopTop to match them.
      f.serial = ++serial_;
      f.on_stack = true;
      stack_.push_back(BoundOpen{f.hash, f.name, f.flags, f.serial, BoundNs::kHTML, false, false});
    }
  }

  // The topmost open entry named `hash` above the first entry that `stop`
  // accepts, or npos.
  template <class Stop>
  std::size_t FindOpen(std::uint64_t hash, Stop stop) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      // The name is tested before the stop, so an element that would itself end the search can
      // still be found, as when looking for a table in table scope.
      if (stack_[i].hash == hash) return i;
      if (stop(stack_[i])) return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  // HTML elements stop the search by their flag. Foreign elements carry flags 0 and stop it only
  // where their content is treated as HTML.
  static bool InScopeStop(const BoundOpen& e) {
    if (e.ns != BoundNs::kHTML) return e.html_point || e.text_point;
    return (e.flags & kBoundScope) != 0;
  }
  // A button shields an open p around it: in "<p><button><p>" the second p does not close the
  // first.
  static bool ButtonScopeStop(const BoundOpen& e) { return InScopeStop(e) || (e.ns == BoundNs::kHTML && e.hash == kHashButton); }
  // Cells and captions do not stop this search, unlike InScopeStop, so "</tr>" can close a row
  // while its td is still open.
  static bool TableScopeStop(const BoundOpen& e) {
    return e.ns == BoundNs::kHTML && (e.hash == kHashTable || e.hash == kHashTemplate || e.hash == kHashHtml);
  }

  // Popping the p also closes formatting elements inside it. In "<p><b>x<div>y" the div closes p
  // and b, and the text y reopens b inside the div.
  void ClosePInButtonScope() {
    const std::size_t i = FindOpen(kHashP, ButtonScopeStop);
    if (i != std::string_view::npos) PopTo(i);
  }

  // li, dd and dt close the nearest open one of `a` or `b`, unless a special
  // element other than address, div and p comes first.
  void CloseListItem(std::uint64_t a, std::uint64_t b) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const BoundOpen& e = stack_[i];
      if (e.ns == BoundNs::kHTML && (e.hash == a || e.hash == b)) {
        PopTo(i);
        return;
      }
      // In "<li><div><li>" the div is passed over and the first li closes. In "<li><ul><li>" the
      // ul is special and ends the search, so the lists nest.
      if (e.ns == BoundNs::kHTML && (e.flags & kBoundSpecial) != 0 && e.hash != kHashAddress && e.hash != kHashDiv &&
          e.hash != kHashP) {
        return;
      }
      if (e.ns != BoundNs::kHTML && (e.html_point || e.text_point)) return;
    }
  }

  // Table parts: what the nearest table-related open element is.
  std::size_t NearestTablePart(std::uint64_t* which) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const BoundOpen& e = stack_[i];
      // Foreign elements are skipped, since an SVG element that happens to be named like a table
      // part is none.
      if (e.ns != BoundNs::kHTML) continue;
      const std::uint64_t h = e.hash;
      if (h == kHashTd || h == kHashTh || h == kHashTr || h == kHashTbody || h == kHashThead || h == kHashTfoot ||
          h == kHashTable || h == kHashCaption || h == kHashTemplate) {
        *which = h;
        return i;
      }
    }
    // Leaves `which` unset, so callers check the returned index before they rely on the name.
    return std::string_view::npos;
  }

  // For a tbody or tr that the parser adds although the page has no tag for it. It takes a place
  // on the stack and so counts towards the depth.
  void PushImplied(std::uint64_t hash, std::string_view name) {
    Push(hash, name, BoundFlagsOf(hash), BoundNs::kHTML, false, false);
  }

  // Prepares the stack for a table part start tag; false when the parser
  // ignores the tag.
  bool OpenTablePart(std::uint64_t h) {
    std::uint64_t part = 0;
    std::size_t at = NearestTablePart(&part);
    if (h == kHashTd || h == kHashTh) {
      // A cell that is still open ends first; the part around it is then looked up again.
      if (at != std::string_view::npos && (part == kHashTd || part == kHashTh)) {
        PopTo(at);
        at = NearestTablePart(&part);
      }
      if (at == std::string_view::npos || part == kHashCaption || part == kHashTemplate) return false;
      PopTo(at + 1);
      // For "<table><td>" the nearest part is the table, so tbody and tr are pushed and the caller
      // adds td, which gives table, tbody, tr, td. Under a tbody only the tr is added.
      if (part == kHashTable) PushImplied(kHashTbody, "tbody");
      if (part != kHashTr) PushImplied(kHashTr, "tr");
      return true;
    }
    if (h == kHashTr) {
      if (at != std::string_view::npos && (part == kHashTd || part == kHashTh)) {
        PopTo(at);
        at = NearestTablePart(&part);
      }
      // Ends the open row, so that the new one becomes its sibling in the same section.
      if (at != std::string_view::npos && part == kHashTr) {
        PopTo(at);
        at = NearestTablePart(&part);
      }
      if (at == std::string_view::npos || part == kHashCaption || part == kHashTemplate) return false;
      PopTo(at + 1);
      if (part == kHashTable) PushImplied(kHashTbody, "tbody");
      return true;
    }
    // tbody, thead, tfoot, caption, colgroup: back to the table.
    while (at != std::string_view::npos && part != kHashTable && part != kHashTemplate) {
      // Unwinds one table part at a time. With table, tbody, tr, td open, a new tbody pops td, tr
      // and tbody and stops at the table. A template on the way stops the loop too, and the tag is
      // then ignored.
      PopTo(at);
      at = NearestTablePart(&part);
    }
    if (at == std::string_view::npos || part != kHashTable) return false;
    PopTo(at + 1);
    return true;
  }

  // The formatting list entry of the current run named `hash`, or npos.
  std::size_t FindFormatting(std::uint64_t hash) const {
    // Newest first and not past the last marker, so an end tag in a cell does not reach a
    // formatting element opened outside it.
    for (std::size_t i = list_.size(); i-- > RunStart();) {
      if (list_[i].hash == hash) return i;
    }
    return std::string_view::npos;
  }

  // To be called with the serial of an open formatting element; 0 is shared by all other entries
  // and would match any of them.
  std::size_t FindSerial(std::uint32_t serial) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].serial == serial) return i;
    }
    return std::string_view::npos;
  }

  // The end of a formatting element (also implied by a new a or nobr).
  // When a block inside it is still open, the block stays open, and the
  // element's content up to the block and its copy inside the block end
  // with it. False when there is no such element in the current run.
  bool EndFormatting(std::uint64_t hash) {
    const std::size_t f = FindFormatting(hash);
    if (f == std::string_view::npos) return false;
    const std::size_t at = list_[f].on_stack ? FindSerial(list_[f].serial) : std::string_view::npos;
    if (at == std::string_view::npos) {
      // Already closed by an ancestor, so leaving the list is all that happens. The end tags
      // written by Reconstruct rely on this.
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(f));
      return true;
    }
    bool block_above = false;
    for (std::size_t i = at + 1; i < stack_.size(); ++i) {
      // Returning true with nothing changed keeps EndTag from searching further. In
      // "<b><table></b>" the table stops the tag and b stays open.
      if (InScopeStop(stack_[i])) return true;  // not in scope: ignored
      if (stack_[i].ns == BoundNs::kHTML && (stack_[i].flags & kBoundSpecial) != 0) block_above = true;
    }
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(f));
    // The list entry is gone, so the stack entry must not look for it when popped.
    stack_[at].serial = 0;
    if (block_above) {
      // In "<b><div>x</b>y" only b leaves the stack; div stays open, and y goes into it without a
      // b.
      stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      // In "<b><i>x</b>y" i is popped with b but stays in the list, so y reopens it.
      PopTo(at);
    }
    return true;
  }

  void OnText(std::size_t at) {
    // Text directly in an SVG or MathML element does not reopen formatting elements.
    if (stack_.empty() || stack_.back().ns == BoundNs::kHTML) Reconstruct(at);
  }

  // Makes room for one more open element: at the limit, the deepest open
  // element is closed first, so that the new one opens beside it.
  void MakeRoom(std::size_t at) {
    if (stack_.size() < kMaxDepth) return;
    // A reference into the stack, so the end tag has to be built before PopTop removes the entry.
    const BoundOpen& top = stack_.back();
    std::string end_tag = "</";
    end_tag.append(top.name);
    end_tag.push_back('>');
    Replace(at, at, end_tag);
    PopTop();
  }

  std::size_t StartTag(std::size_t lt) {
    const BoundTag t = ReadTag(lt, false);
    if (!t.complete) {
      // A tag cut off by the end of the input opens no element, but its excess attributes are
      // still removed.
      TrimAttributes(t);
      return in_.size();
    }
    bool drop = false;
    // Runs before the attributes are trimmed: it inserts end tags at t.begin, and trimming edits
    // further on, at t.cut. The returned position can lie far beyond the tag when its content is
    // raw text.
    const std::size_t next = OpenElement(t, &drop);
    if (drop) {
      Replace(t.begin, t.end, "");
    } else {
      TrimAttributes(t);
    }
    return next;
  }

  // Applies a start tag to the open elements; returns where scanning goes on.
  std::size_t OpenElement(const BoundTag& t, bool* drop) {
    const std::uint64_t h = t.hash;
    const std::uint32_t flags = t.flags;

    // Foreign content: the tag belongs to SVG or MathML unless it breaks
    // out or the current element takes HTML content.
    if (!stack_.empty() && stack_.back().ns != BoundNs::kHTML) {
      const BoundOpen& top = stack_.back();
      const bool html_here =
          top.html_point || (top.text_point && h != kHashMglyph && h != kHashMalignmark);
      if (!html_here) {
        // font leaves foreign content only with a color, face or size attribute; without one it is
        // an ordinary SVG or MathML element.
        const bool breakout = (flags & kBoundBreakout) != 0 && (h != kHashFont || t.font_breakout);
        if (!breakout) {
          // "/>" closes an element here. The HTML rules below do not look at it, except for svg
          // and math, so "<div/>" still opens a div.
          if (t.self_closing) return t.end;
          // Copied because MakeRoom may pop the entry that `top` refers to.
          const BoundNs ns = top.ns;
          const bool html_point =
              (ns == BoundNs::kSVG && (h == kHashForeignObject || h == kHashDesc || h == kHashTitle)) ||
              (ns == BoundNs::kMathML && h == kHashAnnotationXml);
          const bool text_point = ns == BoundNs::kMathML && BoundMathTextPoint(h);
          MakeRoom(t.begin);
          // Flags 0 keep the HTML behaviour of equal names away: a title inside svg is not raw
          // text, and an a there gets no list entry.
          Push(h, t.name, 0, ns, html_point, text_point);
          return t.end;
        }
        // In "<svg><g><div>" this pops g and svg, and the div then goes through the HTML rules
        // below.
        while (!stack_.empty() && stack_.back().ns != BoundNs::kHTML && !stack_.back().html_point &&
               !stack_.back().text_point) {
          PopTop();
        }
      }
    }

    if ((flags & kBoundIgnored) != 0) return t.end;
    if (h == kHashSvg || h == kHashMath) {
      Reconstruct(t.begin);
      if (t.self_closing) return t.end;
      MakeRoom(t.begin);
      Push(h, t.name, 0, h == kHashSvg ? BoundNs::kSVG : BoundNs::kMathML, false, false);
      return t.end;
    }

    // Elements the start tag closes.
    if (h == kHashLi) CloseListItem(kHashLi, kHashLi);
    if (h == kHashDd || h == kHashDt) CloseListItem(kHashDd, kHashDt);
    if (h == kHashTable) {
      std::uint64_t part = 0;
      const std::size_t at = NearestTablePart(&part);
      // A table directly inside another table's structure closes the outer one, so
      // "<table><table>" gives siblings. Inside a cell or caption the new table nests.
      if (at != std::string_view::npos && part != kHashTd && part != kHashTh && part != kHashCaption &&
          part != kHashTemplate) {
        const std::size_t table = FindOpen(kHashTable, TableScopeStop);
        if (table != std::string_view::npos) PopTo(table);
      }
    }
    if ((flags & kBoundClosesP) != 0) ClosePInButtonScope();
    // Only a heading on top of the stack is closed: "<h1><h2>" gives siblings, while in
    // "<h1><span><h2>" the h2 nests.
    if ((flags & kBoundHeading) != 0 && !stack_.empty() && stack_.back().ns == BoundNs::kHTML &&
        (stack_.back().flags & kBoundHeading) != 0) {
      PopTop();
    }
    if (h == kHashOption || h == kHashOptgroup) {
      // The option goes first, because it may be what hides an open optgroup from the second test.
      if (!stack_.empty() && stack_.back().hash == kHashOption) PopTop();
      if (h == kHashOptgroup && !stack_.empty() && stack_.back().hash == kHashOptgroup) PopTop();
    }
    if (h == kHashRb || h == kHashRtc || h == kHashRp || h == kHashRt) {
      // rb and rtc also close an open rtc, while rp and rt stay inside it.
      while (!stack_.empty() && (stack_.back().hash == kHashRb || stack_.back().hash == kHashRp ||
                                 stack_.back().hash == kHashRt || (h != kHashRp && h != kHashRt && stack_.back().hash == kHashRtc))) {
        PopTop();
      }
    }
    if (h == kHashButton) {
      const std::size_t at = FindOpen(kHashButton, InScopeStop);
      if (at != std::string_view::npos) PopTo(at);
    }
    if (h == kHashSelect) {
      const std::size_t at = FindOpen(kHashSelect, InScopeStop);
      if (at != std::string_view::npos) {
        PopTo(at);
        // A select inside a select acts as the end tag of the open one and opens nothing itself.
        return t.end;
      }
    }
    if (h == kHashTd || h == kHashTh || h == kHashTr || h == kHashTbody || h == kHashThead || h == kHashTfoot ||
        h == kHashCaption || h == kHashColgroup) {
      // Has to run before the push, since it leaves the right parent on top of the stack. An
      // ignored tag stays in the text but opens nothing.
      if (!OpenTablePart(h)) return t.end;
    }
    // Links do not nest: in "<a>x<a>y" the second tag first ends the first a.
    if (h == kHashA) EndFormatting(kHashA);
    if (h == kHashNobr) {
      if (FindOpen(kHashNobr, InScopeStop) != std::string_view::npos) EndFormatting(kHashNobr);
    }
    // Placed after the closing steps and before the push, so that reopened elements become parents
    // of the new one. Special elements without the flag, such as div, leave it to the text inside
    // them. Void elements such as br and img reopen too, before the return below.
    if ((flags & kBoundSpecial) == 0 || (flags & kBoundReconstruct) != 0) Reconstruct(t.begin);

    if ((flags & kBoundVoid) != 0) return t.end;

    if ((flags & kBoundFormatting) != 0) {
      // Three identical entries in a run are the most the list keeps.
      std::size_t same = 0, earliest = 0;
      for (std::size_t i = list_.size(); i-- > RunStart();) {
        if (list_[i].key == t.key) {
          ++same;
          earliest = i;
        }
      }
      // A fourth identical entry pushes out the oldest one. The loop runs backwards, so `earliest`
      // ends at the lowest index. The element itself stays on the stack.
      if (same >= 3) list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(earliest));
      if (list_.size() - RunStart() >= kMaxFormatting) {
        *drop = true;
        return t.end;
      }
      MakeRoom(t.begin);
      Push(h, t.name, flags, BoundNs::kHTML, false, false);
      // Push left the serial at 0; from here on the stack entry and the list entry below share the
      // new one.
      stack_.back().serial = ++serial_;
      list_.push_back(BoundFormat{h, t.key, t.name, flags, serial_, true});
      return t.end;
    }

    MakeRoom(t.begin);
    Push(h, t.name, flags, BoundNs::kHTML, false, false);
    // No end tag can close plaintext, so scanning is finished.
    if ((flags & kBoundPlaintext) != 0) return in_.size();
    if ((flags & kBoundScriptData) != 0) return ScriptEnd(t.end);
    // Continues at the '<' of the matching end tag rather than after it, so that Run passes it to
    // EndTag and the element is popped. Markup in between is never read as tags.
    if ((flags & kBoundRawText) != 0) return RawTextEnd(t.end, t.name);
    return t.end;
  }

  // The '<' of the end tag that closes raw text named `name`, or the end.
  std::size_t RawTextEnd(std::size_t p, std::string_view name) const {
    const std::size_t n = in_.size();
    for (;;) {
      const std::size_t lt = in_.find("</", p);
      if (lt == std::string_view::npos) return n;
      if (IsEndTagOf(lt, name)) return lt;
      p = lt + 2;
    }
  }

  bool IsEndTagOf(std::size_t lt, std::string_view name) const {
    const std::size_t after = lt + 2 + name.size();
    // The character after the name has to exist: "</title" at the very end of the input is still
    // content.
    if (after >= in_.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      // Both sides are folded, because the name is kept as the page wrote it.
      if (BoundLower(in_[lt + 2 + i]) != BoundLower(name[i])) return false;
    }
    // The name must end here, so "</titles>" does not close a title.
    return BoundSpace(in_[after]) || in_[after] == '/' || in_[after] == '>';
  }

  bool IsScriptWordAt(std::size_t p) const {
    return BoundStartsWith(in_, p, "script") && p + 6 < in_.size() &&
           (BoundSpace(in_[p + 6]) || in_[p + 6] == '/' || in_[p + 6] == '>');
  }

  // The end of script content, through the escaped and double-escaped
  // states ("<!--" ... "<script>" ... "-->").
  std::size_t ScriptEnd(std::size_t p) const {
    enum { kData, kEscaped, kEscapedDash, kEscapedDashDash, kDouble, kDoubleDash, kDoubleDashDash } s = kData;
    const std::size_t n = in_.size();
    while (p < n) {
      if (s == kData) {
        const std::size_t lt = in_.find('<', p);
        if (lt == std::string_view::npos) return n;
        if (in_.substr(lt, 4) == "<!--") {
          // The two dashes of "<!--" already count, so "<!-->" returns to plain script data at
          // once.
          s = kEscapedDashDash;
          p = lt + 4;
          continue;
        }
        // Outside an escape the first script end tag ends the content; a "<script" in the text has
        // no effect here.
        if (in_.substr(lt, 2) == "</" && IsScriptWordAt(lt + 2)) return lt;
        p = lt + 1;
        continue;
      }
      const char c = in_[p];
      const bool dbl = s == kDouble || s == kDoubleDash || s == kDoubleDashDash;
      if (c == '-') {
        // Counts dashes up to two; further ones stay at two, so "--->" ends the escape just as
        // "-->" does.
        s = (s == kEscaped) ? kEscapedDash : (s == kDouble) ? kDoubleDash : dbl ? kDoubleDashDash : kEscapedDashDash;
        ++p;
        continue;
      }
      if (c == '>' && (s == kEscapedDashDash || s == kDoubleDashDash)) {
        s = kData;
        ++p;
        continue;
      }
      if (c == '<') {
        if (!dbl) {
          if (p + 1 < n && in_[p + 1] == '/' && IsScriptWordAt(p + 2)) return p;
          if (IsScriptWordAt(p + 1)) {
            s = kDouble;
            // Steps over '<' and the six letters. The delimiter is read in the new state.
            p += 7;
            continue;
          }
          s = kEscaped;
        } else {
          if (p + 1 < n && in_[p + 1] == '/' && IsScriptWordAt(p + 2)) {
            // Inside a double escape the end tag only leads back to the single one. In
            // "<!--<script>a</script>b</script>" the first "</script>" leaves the double escape
            // and the second one ends the content.
            s = kEscaped;
            p += 8;
            continue;
          }
          s = kDouble;
        }
        ++p;
        continue;
      }
      // Any other character resets the count of dashes.
      s = dbl ? kDouble : kEscaped;
      ++p;
    }
    return n;
  }

  std::size_t EndTag(std::size_t lt) {
    const BoundTag t = ReadTag(lt, true);
    // Attributes on an end tag mean nothing to the tree but are limited all the same. An end tag
    // that is cut off closes nothing.
    if (!TrimAttributes(t)) return in_.size();
    const std::uint64_t h = t.hash;

    // In foreign content an end tag closes the nearest foreign element of
    // its name; an HTML element on the way hands it to the HTML rules.
    if (!stack_.empty() && stack_.back().ns != BoundNs::kHTML) {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        // Only the foreign elements above the nearest HTML one are searched. "<svg><g></svg>" pops
        // g and svg together; without a match the HTML rules below apply.
        if (stack_[i].ns == BoundNs::kHTML) break;
        if (stack_[i].hash == h) {
          PopTo(i);
          return t.end;
        }
      }
    }

    const std::uint32_t flags = t.flags;
    if ((flags & (kBoundIgnored | kBoundVoid)) != 0 || h == kHashBr) return t.end;
    // Goes on to the stack search when the list has no entry. After four identical b tags the
    // oldest entry is gone, so the fourth "</b>" fails here and finds its element through
    // FindOpen.
    if ((flags & kBoundFormatting) != 0 && EndFormatting(h)) return t.end;

    std::size_t at = std::string_view::npos;
    // Any heading end tag closes the nearest open heading in scope, so "<h1>x</h2>" closes the h1.
    if ((flags & kBoundHeading) != 0) {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].ns == BoundNs::kHTML && (stack_[i].flags & kBoundHeading) != 0) {
          at = i;
          break;
        }
        if (InScopeStop(stack_[i])) break;
      }
    } else if ((flags & kBoundTableEnd) != 0) {
      at = FindOpen(h, TableScopeStop);
    } else if (h == kHashP) {
      at = FindOpen(h, ButtonScopeStop);
    } else if (h == kHashLi) {
      at = FindOpen(h, [](const BoundOpen& e) {
        // A list in between protects the outer item: in "<li><ul></li>" the ul ends the search and
        // nothing is popped.
        return InScopeStop(e) || (e.ns == BoundNs::kHTML && (e.hash == kHashOl || e.hash == kHashUl));
      });
    } else if ((flags & (kBoundSpecial | kBoundFormatting)) != 0) {
      at = FindOpen(h, InScopeStop);
    } else {
      // Any other end tag: a special element on the way ends the search.
      at = FindOpen(h, [](const BoundOpen& e) {
        // In "<span><div></span>" the div ends the search, so the tag is ignored and both stay
        // open.
        return e.ns == BoundNs::kHTML ? (e.flags & kBoundSpecial) != 0 : (e.html_point || e.text_point);
      });
    }
    // Takes everything above the match too; formatting elements among it stay in the list and can
    // be reopened.
    if (at != std::string_view::npos) PopTo(at);
    return t.end;
  }

  // Not owned. The tag names held in stack_ and list_ point into it.
  std::string_view in_;
  std::string& out_;
  bool rewriting_ = false;
  // Input before this position has already been copied or replaced; it never moves back.
  std::size_t copied_ = 0;
  std::vector<BoundOpen> stack_;
  std::vector<BoundFormat> list_;     // the open formatting elements, with markers
  std::vector<std::size_t> markers_;  // positions of the markers in list_
  // Incremented before use, so the first element gets 1 and 0 stays free to mean that an entry is
  // not a formatting element.
  std::uint32_t serial_ = 0;
  std::size_t reopened_ = 0;  // formatting elements reopened so far
};

}  // namespace

// Returns true when `out` holds the edited page, and false when `in` can be used as it is. `in`
// must not be a view of `out`, which is cleared at the first edit while `in` is still being read.
bool BoundMarkup(std::string_view in, std::string& out) {
  Bounder b(in, out);
  return b.Run();
}

}  // namespace vesko::platform::html::internal
