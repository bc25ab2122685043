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

}  // namespace vesko::server::extractor::textutil

#endif  // VESKO_SERVER_EXTRACTOR_TEXTUTIL_TEXTUTIL_H_
