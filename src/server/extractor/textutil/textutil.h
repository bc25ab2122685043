// Readable plain text of a selection of parsed HTML: line breaks at block
// boundaries, white space normalised.
#ifndef VESKO_SERVER_EXTRACTOR_TEXTUTIL_TEXTUTIL_H_
#define VESKO_SERVER_EXTRACTOR_TEXTUTIL_TEXTUTIL_H_

#include <span>
#include <string>
#include <string_view>

namespace vesko::platform::html {
class Node;
}

namespace vesko::server::extractor::textutil {

// The text of the selection's elements in order: script, style, svg and
// button left out; a line break for "br" and around every block element;
// words of a line joined by single spaces; runs of empty lines shrunk to
// one; no leading or trailing white space.
std::string SelectionText(std::span<platform::html::Node* const> selection);

// The steps of SelectionText.
void writeNodeText(std::string& buffer, const platform::html::Node* node);
void writeTextBreak(std::string& buffer);
std::string normalizeText(std::string_view text);

// Unicode white space: the ASCII controls tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
bool IsUnicodeSpace(char32_t c);

// `s` without Unicode white space at either end; bytes that are not valid
// UTF-8 stop the trimming.
std::string_view TrimUnicodeSpace(std::string_view s);

// Appends `s` to `out` with the five characters that matter in HTML text and
// attribute values escaped ("&amp;", "&#39;", "&lt;", "&gt;", "&#34;").
void AppendEscapedHTML(std::string& out, std::string_view s);

}  // namespace vesko::server::extractor::textutil

#endif  // VESKO_SERVER_EXTRACTOR_TEXTUTIL_TEXTUTIL_H_
