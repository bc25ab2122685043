/*
 * Turns parsed HTML into plain text in two steps. A walk over the tree first collects raw text in
 * one buffer, with a line break around block elements; a second pass over that buffer then tidies
 * spaces and empty lines. The walk can therefore be careless about white space, and its output is
 * not meant to be shown before the second pass. The same code supplies the Unicode white space
 * test used in both trimming and word joining, and the escaping of text for HTML.
 */
#include "server/extractor/textutil/textutil.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "platform/html/dom.h"

namespace vesko::server::extractor::textutil {

namespace {

// Names must be in lower case, as IsBlock compares exactly and its callers lower the tag first.
// The array size has to follow the list: too small does not compile, too large leaves empty names
// at the end.
constexpr std::array<std::string_view, 28> kBlocks = {
    "address", "article", "blockquote", "dd", "div", "dl", "dt", "figcaption", "figure", "footer",
    "h1", "h2", "h3", "h4", "h5", "h6", "header", "li", "main", "ol", "p", "pre", "section", "table",
    "td", "th", "tr", "ul"};

bool IsBlock(std::string_view tag) { return std::find(kBlocks.begin(), kBlocks.end(), tag) != kBlocks.end(); }

// Changes A to Z and leaves other bytes alone, so UTF-8 text stays intact and the locale plays no
// part.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends the words of `line` joined by single spaces.
void AppendWords(std::string& out, std::string_view line) {
  // A space is owed once white space is seen and written just before the next word, so none
  // appears at either end: "  a \t b " gives "a b". `any` tells whether this call has written a
  // word, whatever `out` held before.
  bool pending = false;
  bool any = false;
  for (std::size_t i = 0; i < line.size();) {
    char32_t cp;
    std::size_t n = DecodeUTF8(line, i, &cp);
    // A byte that does not decode is copied as part of a word. Moving on by one byte keeps the
    // loop from standing still.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
      if (pending && any) out += ' ';
      pending = false;
      any = true;
      out.append(line.data() + i, 1);
      i += n;
      continue;
    }
    if (IsUnicodeSpace(cp)) {
      pending = true;
    } else {
      if (pending && any) out += ' ';
      pending = false;
      any = true;
      out.append(line.data() + i, n);
    }
    i += n;
  }
}

}  // namespace

// Adds nothing to an empty buffer or after a line break, so nested blocks that open or close
// together give one break, not several.
void writeTextBreak(std::string& buffer) {
  if (buffer.empty() || buffer.back() == '\n') return;
  buffer += '\n';
}

void writeNodeText(std::string& buffer, const platform::html::Node* node) {
  using platform::html::Node;
  using platform::html::NodeKind;
  // Without recursion: pages nest as deep as the parser allows.
  auto enter = [&](const Node* n) {
    // The result tells the walk whether to go into the node's children.
    switch (n->kind()) {
      case NodeKind::kText:
        buffer.append(n->data());
        return false;
      case NodeKind::kComment:
        return false;
      case NodeKind::kElement: {
        const std::string tag = LowerASCII(n->tag());
        if (tag == "script" || tag == "style" || tag == "svg" || tag == "button") return false;
        if (tag == "br") {
          writeTextBreak(buffer);
          return false;
        }
        if (IsBlock(tag)) writeTextBreak(buffer);
        return true;
      }
      // Other kinds, such as a document node, add no text themselves but their children are
      // visited.
      default:
        return true;
    }
  };
  // Also runs for nodes whose children were skipped. That adds no break for script, style, svg,
  // button or br, as none of them is in kBlocks.
  auto leave = [&](const Node* n) {
    if (n->kind() == NodeKind::kElement && IsBlock(LowerASCII(n->tag()))) writeTextBreak(buffer);
  };
  const Node* n = node;
  for (;;) {
    if (enter(n) && n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    for (;;) {
      leave(n);
      // Tested before the sibling is looked at, so the walk stays inside `node` and does not run
      // on into what follows it.
      if (n == node) return;
      if (n->next_sibling() != nullptr) {
        n = n->next_sibling();
        break;
      }
      n = n->parent();
    }
  }
}

// First brings line ends and no-break spaces to one form, then rebuilds the text line by line.
// Empty lines at the start are dropped and later runs of them shrink to one.
std::string normalizeText(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // C2 A0 is the no-break space in UTF-8. In valid text C2 can't occur inside another character,
    // so comparing bytes is enough.
    if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      s += ' ';
      ++i;
    } else if (c == '\r') {
      s += '\n';
      // Skips the second half of a CR LF pair, which would otherwise count as two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s += c;
    }
  }
  std::string out;
  out.reserve(s.size());
  bool kept_any = false;
  bool last_empty = false;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last line break is handled too. `start`
  // then becomes size + 1 or more, which ends the loop, also for empty text.
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    std::string line;
    AppendWords(line, std::string_view(s).substr(start, nl - start));
    start = nl + 1;
    if (!line.empty()) {
      if (kept_any) out += '\n';
      out += line;
      kept_any = true;
      last_empty = false;
    } else if (kept_any && !last_empty) {
      // One break is added here and another before the next kept line, which makes one empty line:
      // "a\n\n\nb" becomes "a\n\nb".
      out += '\n';
      last_empty = true;
    }
  }
  // Surrounding white space goes (a trailing empty line among it).
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The nodes share one buffer, so neighbouring inline elements join without a space, while block
// elements are parted by a line break. If a node and one of its descendants are both selected, the
// inner text appears twice.
std::string SelectionText(std::span<platform::html::Node* const> selection) {
  if (selection.empty()) return "";
  std::string buffer;
  for (const platform::html::Node* n : selection) {
    if (n != nullptr) writeNodeText(buffer, n);
  }
  return normalizeText(buffer);
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero width space U+200B is not white space here.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into the caller's bytes, valid just as long as they are.
std::string_view TrimUnicodeSpace(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    const std::size_t n = DecodeUTF8(s, 0, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Goes back over at most three continuation bytes to find where the last character starts. For
    // U+3000, stored as E3 80 80, it steps back two bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = DecodeUTF8(s, start, &cp);
    // The character must reach exactly to the end. With 'a' followed by a stray 80, the step back
    // lands on 'a', which is one byte long and ends too early, so trimming stops.
    if (n == 0 || start + n != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Works byte by byte, as the five characters are ASCII. Text that is already escaped is escaped
// again: "&amp;" becomes "&amp;amp;".
void AppendEscapedHTML(std::string& out, std::string_view s) {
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

}  // namespace vesko::server::extractor::textutil
