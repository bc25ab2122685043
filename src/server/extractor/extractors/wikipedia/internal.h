// Selectors and tree walks shared by the files of this package; not part of
// its interface.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_WIKIPEDIA_INTERNAL_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_WIKIPEDIA_INTERNAL_H_

#include "platform/html/dom.h"
#include "platform/html/selector.h"

namespace vesko::server::extractor::wikipedia::internal {

namespace html = platform::html;

// Every selector of the package, compiled once.
struct Selectors {
  html::Selector contentInText;   // "#mw-content-text .mw-parser-output"
  html::Selector content;         // ".mw-parser-output"
  html::Selector titleMain;       // "#firstHeading .mw-page-title-main"
  html::Selector firstHeading;    // "#firstHeading"
  html::Selector shortDesc;       // ".shortdescription"
  html::Selector categoryLinks;   // "#catlinks .mw-normal-catlinks li a"
  html::Selector textNoise;       // the furniture and the text-only removals
  html::Selector previewNoise;    // the furniture and the message boxes
  html::Selector infobox;         // "table.infobox"
  html::Selector dataTable;       // "table.wikitable, table.sortable"
  html::Selector row;             // "tr"
  html::Selector header;          // "th"
  html::Selector data;            // "td"
  html::Selector cell;            // "th, td"
  html::Selector caption;         // "caption"
  html::Selector video;           // "video"
  html::Selector quote;           // "table.cquote, table.pullquote"
  html::Selector cite;            // "cite"
  html::Selector img;             // "img"
  html::Selector figure;          // "figure"
  html::Selector figureOrThumb;   // "figure, .thumb"
  html::Selector gallery;         // "ul.gallery"
  html::Selector galleryBox;      // "li.gallerybox"
  html::Selector legend;          // ".legend-color"
  html::Selector pie;             // ".smooth-pie"
  html::Selector pieBorder;       // ".smooth-pie-border"
  html::Selector pieLegend;       // ".smooth-pie-legend"
};
const Selectors& selectors();

// A style table row: elements matching `selector` get `style`.
struct StyleRow {
  html::Selector selector;
  const char* style;
};

// The node after `n` in document order within `root`'s subtree, not
// entering `n`'s children; null at the end.
inline html::Node* nextSkippingChildren(html::Node* n, const html::Node* root) {
  while (n != root) {
    if (n->next_sibling() != nullptr) return n->next_sibling();
    n = n->parent();
  }
  return nullptr;
}

// Visits the descendants of `root` in document order, without recursion:
// enter(node) before its children (returning whether to visit them),
// leave(node) after them, for every node entered. The callbacks must not
// move nodes.
template <class Enter, class Leave>
void walkDescendants(const html::Node* root, Enter&& enter, Leave&& leave) {
  html::Node* n = root->first_child();
  while (n != nullptr) {
    if (enter(n) && n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    for (;;) {
      leave(n);
      if (n->next_sibling() != nullptr) {
        n = n->next_sibling();
        break;
      }
      n = n->parent();
      if (n == root) return;
    }
  }
}

// Detaches every element below `root` that matches `sel`, with its subtree.
// Only simple selectors are passed here (no combinators or positions), so
// one pass removes what removing selector by selector would.
void removeMatching(html::Node* root, const html::Selector& sel);

}  // namespace vesko::server::extractor::wikipedia::internal

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_WIKIPEDIA_INTERNAL_H_
