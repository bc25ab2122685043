// The text of a parsed page as a reader sees it, for showing HTML as plain
// text in a terminal: what is hidden or embedded left out, white space
// collapsed as a browser collapses it, and line breaks where blocks begin
// and end.
#pragma once

#include <string>

#include "platform/html/dom.h"

namespace vesko::platform::html {

// The visible text below `node` (the node itself included):
// - left out with everything inside: elements marked aria-hidden="true" or
//   hidden, and head, script, style, noscript, template, iframe, frame,
//   object, embed, canvas and svg;
// - runs of white space in text collapse to one blank; blanks at the start
//   and end of a line are dropped;
// - a line break for each br, and one before and after each block element
//   (div, headings, lists and their items, table rows, sections, ...);
//   table cells of a row are separated by a blank;
// - a blank line before and after paragraphs, definition lists and block
//   quotations (never more than one blank line for block boundaries);
// - text inside pre is kept as it stands, line breaks and blanks included.
// The result has no white space at either end. The tree is walked without
// recursion, so a deep page cannot exhaust the stack.
std::string VisibleText(const Node* node);

}  // namespace vesko::platform::html
