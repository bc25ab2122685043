#include "cmd/import/xml.h"

#include <cstring>

#include <fmt/format.h>

#include "base/percent.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace vesko::cmd {

namespace {

// Unicode white space, as the space-trimming of the URL rules sees it.
constexpr bool ImportXMLSpaceChar(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A character that XML allows in a document.
constexpr bool ImportXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// UTF-16 or UTF-32 text (by byte-order mark or the zero bytes of a "<"):
// NUL bytes belong to its characters.
bool ImportXMLWideText(std::string_view text) {
  if (text.size() >= 2 && ((text[0] == '\xFE' && text[1] == '\xFF') || (text[0] == '\xFF' && text[1] == '\xFE'))) {
    return true;
  }
  return text.substr(0, 4).find('\0') != std::string_view::npos;
}

std::string ImportXMLLowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The binding of `prefix` ("" for the default namespace) in scope at
// `element`: found, and its URI appended to `out`.
Result<bool> ImportXMLLookupNamespace(pugi::xml_node element, std::string_view prefix, std::string& out) {
  std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) {
      VESKO_RETURN_IF_ERROR(AppendImportXMLText(a.value(), out));
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ImportXMLDocument>> ImportXMLDocument::Parse(std::string text) {
  std::unique_ptr<ImportXMLDocument> d(new ImportXMLDocument());
  const bool wide = ImportXMLWideText(text);
  // The parser treats a NUL as the end of its input; XML allows none.
  if (!wide && std::memchr(text.data(), 0, text.size()) != nullptr) return Fail("illegal NUL character");
  d->text_ = std::move(text);
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_fragment;
  pugi::xml_parse_result r;
  if (wide) {
    // Converted into a buffer of the parser's own.
    r = d->doc_.load_buffer(d->text_.data(), d->text_.size(), kOptions, pugi::encoding_auto);
    std::string().swap(d->text_);
  } else {
    // Parsing in place drops the last byte of text that ends the input; a
    // terminator of its own keeps such text whole. A document that ends
    // with a tag or white space needs none (and is not copied for one).
    const char last = d->text_.empty() ? '>' : d->text_.back();
    const bool ends_clean = last == '>' || last == ' ' || last == '\n' || last == '\r' || last == '\t';
    if (!ends_clean || d->text_.capacity() > d->text_.size()) d->text_.push_back('\0');
    r = d->doc_.load_buffer_inplace(d->text_.data(), d->text_.size(), kOptions, pugi::encoding_auto);
  }
  if (!r) return Fail(fmt::format("{} at byte {}", ImportXMLLowerFirst(r.description()), r.offset));
  return d;
}

Result<ImportXMLName> ResolveImportXMLName(const pugi::xml_node& element) {
  const std::string_view name = element.name();
  const std::size_t colon = name.find(':');
  ImportXMLName out;
  if (colon == std::string_view::npos) {
    out.local = name;
    VESKO_RETURN_IF_ERROR(ImportXMLLookupNamespace(element, "", out.space));
    return out;
  }
  const std::string_view prefix = name.substr(0, colon);
  out.local = name.substr(colon + 1);
  if (prefix == "xml") {
    out.space = "http://www.w3.org/XML/1998/namespace";
    return out;
  }
  VESKO_ASSIGN_OR_RETURN(const bool bound, ImportXMLLookupNamespace(element, prefix, out.space));
  if (!bound || prefix == "xmlns" || out.space.empty()) {
    return Fail(fmt::format("unbound namespace prefix {}", Quote(prefix)));
  }
  return out;
}

Status AppendImportXMLText(std::string_view raw, std::string& out) {
  std::size_t amp = raw.find('&');
  if (amp == std::string_view::npos) {
    out.append(raw);
    return Ok();
  }
  out.reserve(out.size() + raw.size());
  while (amp != std::string_view::npos) {
    out.append(raw.substr(0, amp));
    raw.remove_prefix(amp);
    const std::size_t semi = raw.find(';');
    if (semi == std::string_view::npos || semi > 32) {
      return Fail(fmt::format("invalid character entity {}", Quote(raw.substr(0, std::min<std::size_t>(raw.size(), 12)))));
    }
    const std::string_view ref = raw.substr(1, semi - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      char32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') {
          v = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          v = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          v = c - 'A' + 10;
        } else {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
        if (cp > 0x10FFFF) {
          ok = false;
          break;
        }
      }
      if (!ok || !ImportXMLChar(cp)) {
        return Fail(fmt::format("invalid character reference {}", Quote(raw.substr(0, semi + 1))));
      }
      AppendUTF8(out, cp);
    } else {
      return Fail(fmt::format("undefined entity {}", Quote(raw.substr(0, semi + 1))));
    }
    raw.remove_prefix(semi + 1);
    amp = raw.find('&');
  }
  out.append(raw);
  return Ok();
}

Result<std::string> ImportXMLDirectText(const pugi::xml_node& element) {
  std::string out;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata) {
      VESKO_RETURN_IF_ERROR(AppendImportXMLText(c.value(), out));
    } else if (c.type() == pugi::node_cdata) {
      out += c.value();
    }
  }
  return out;
}

bool ImportXMLIsBlank(std::string_view text) { return ImportXMLTrimSpace(text).empty(); }

bool ImportXMLHasSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (ImportXMLSpaceChar(NextUTF8Lossy(text, &i))) return true;
  }
  return false;
}

std::string_view ImportXMLTrimSpace(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeUTF8Lossy(text, b, &cp);
    if (!ImportXMLSpaceChar(cp)) break;
    b += n;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Back to the start of the last character.
    std::size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && e - s < 4) --s;
    char32_t cp;
    const std::size_t n = DecodeUTF8Lossy(text, s, &cp);
    if (s + n != e) {
      // Not one whole character: a stray byte, never space.
      break;
    }
    if (!ImportXMLSpaceChar(cp)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

std::string ImportEscapeURLText(std::string_view text) {
  std::string out;
  AppendPercentEncoded(out, text, [](unsigned char c) {
    return c < 0x80 && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  });
  return out;
}

}  // namespace vesko::cmd
