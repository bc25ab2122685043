// The preview: the article body laid out with inline styles, so that it
// needs none of the site's style sheets.
#include <span>
#include <unordered_set>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "server/extractor/extractors/wikipedia/internal.h"
#include "server/extractor/extractors/wikipedia/wikipedia.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::wikipedia {

namespace html = platform::html;

namespace {

// The translucent greys in these styles tint whatever background lies underneath instead of
// painting one of their own.
constexpr const char* kInfoboxTableStyle =
    "float: right; clear: right; width: 22em; max-width: 100%; margin: 0 0 1em 1.5em; padding: 0; "
    "border: 1px solid rgba(128,128,128,0.25); border-collapse: collapse; background-color: rgba(128,128,128,0.06); "
    "font-size: 0.875em; line-height: 1.5";
constexpr const char* kInfoboxSectionStyle =
    "background-color: rgba(100,150,220,0.18); padding: 0.5em; text-align: center; font-weight: bold; font-size: 1.1em";
constexpr const char* kInfoboxLabelStyle =
    "padding: 0.25em 0.5em; text-align: left; vertical-align: top; font-weight: bold; width: 40%; "
    "border-top: 1px solid rgba(128,128,128,0.25)";
constexpr const char* kInfoboxValueStyle =
    "padding: 0.25em 0.5em; vertical-align: top; border-top: 1px solid rgba(128,128,128,0.25)";
constexpr const char* kInfoboxImageStyle =
    "padding: 0.4em; text-align: center; border-top: 1px solid rgba(128,128,128,0.25)";

constexpr const char* kDataTableStyle =
    "border-collapse: collapse; border: 1px solid rgba(128,128,128,0.25); margin: 1em 0; "
    "background-color: rgba(128,128,128,0.06); font-size: 0.875em";
// Put around each data table by styleWikitables: a table wider than the pane then scrolls inside
// its wrapper instead of stretching the page.
constexpr const char* kScrollWrapper = "<div style=\"overflow-x: auto; max-width: 100%\"></div>";

// For figures in a row: as inline blocks they share a line and wrap onto the next, where the
// floats below would stack at one edge.
constexpr const char* kClusterStyle =
    "display: inline-block; vertical-align: top; margin: 4px; max-width: 180px; "
    "border: 1px solid rgba(128,128,128,0.25); background-color: rgba(128,128,128,0.06); padding: 3px; "
    "overflow: hidden";
constexpr const char* kLeftStyle =
    "float: left; clear: left; margin: 0 1.4em 0.8em 0; max-width: 220px; border: 1px solid rgba(128,128,128,0.25); "
    "background-color: rgba(128,128,128,0.06); padding: 3px; overflow: hidden";
constexpr const char* kCenterStyle =
    "margin: 1em auto; display: table; max-width: 100%; border: 1px solid rgba(128,128,128,0.25); "
    "background-color: rgba(128,128,128,0.06); padding: 3px";
constexpr const char* kRightStyle =
    "float: right; clear: right; margin: 0 0 0.8em 1.4em; max-width: 220px; border: 1px solid rgba(128,128,128,0.25); "
    "background-color: rgba(128,128,128,0.06); padding: 3px; overflow: hidden";

constexpr const char* kGalleryStyle =
    "display: flex; flex-wrap: wrap; gap: 4px; margin: 1em 0; padding: 0; list-style-type: none";
constexpr const char* kGalleryBoxStyle = "width: 155px; text-align: center";

constexpr const char* kQuoteTableStyle = "margin: 1em auto; border-collapse: collapse; border: none; width: auto";
constexpr const char* kQuoteMarkStyle =
    "vertical-align: top; border: none; font-size: 2em; line-height: 0.6em; padding: 0.2em 0.3em; opacity: 0.3";
constexpr const char* kQuoteTextStyle = "vertical-align: top; border: none; padding: 0.25em 0.5em";

// Has to end with a semicolon and a space, since styleLegends appends the swatch's own
// declarations directly; without the separator the last border declaration would run into the
// first of them.
constexpr std::string_view kLegendPrefix =
    "display: inline-block; width: 1.2em; height: 1.2em; margin-right: 0.4em; vertical-align: middle; "
    "border: 1px solid rgba(128,128,128,0.25); ";
constexpr const char* kPieLegendStyle = "margin: 0.5em 0; padding: 0";
constexpr const char* kImageStyle = "max-width: 100%; height: auto";
// The same declarations as the "img" rows in styleTables(), so a poster that lands inside a figure
// looks the same after that pass sets its style again.
constexpr const char* kPosterStyle = "max-width: 100%; height: auto; display: block";

// One row of an alignment table: an element whose class attribute contains `fragment` gets
// `style`.
struct Alignment {
  std::string_view fragment;
  const char* style;
};
// Rows are tried from the top, so a class attribute with both fragments is laid out as left. There
// is no row for the right, which alignmentStyle falls back to.
constexpr Alignment kFigureAlignments[] = {{"mw-halign-left", kLeftStyle}, {"mw-halign-center", kCenterStyle}};
constexpr Alignment kThumbAlignments[] = {{"tleft", kLeftStyle}, {"tcenter", kCenterStyle}};

// The style tables whose rows are selectors, compiled once.
struct StyleTables {
  // Applied to the whole article before the other passes, which may overwrite it.
  std::vector<internal::StyleRow> base;
  std::vector<internal::StyleRow> dataTableChildren;
  std::vector<internal::StyleRow> figureChildren;
  std::vector<internal::StyleRow> galleryBoxChildren;
};

// Compiles each selector and pairs it with its style, keeping the order given. The parse result is
// unwrapped without a check, so every row must hold a valid selector.
std::vector<internal::StyleRow> styleRows(std::initializer_list<std::pair<std::string_view, const char*>> rows) {
  std::vector<internal::StyleRow> out;
  out.reserve(rows.size());
  for (const auto& [selector, style] : rows) out.push_back({html::Selector::Parse(selector).value(), style});
  return out;
}

// Built on the first call and shared from then on. Row order matters, because a later row replaces
// the style of an element that an earlier row also matched: an h2 with class "hatnote" ends up
// with the h2 style alone.
const StyleTables& styleTables() {
  static const StyleTables t{
      .base = styleRows({
          {".hatnote", "font-style: italic; padding-left: 1.6em; margin-bottom: 0.5em; font-size: 0.9em"},
          {"h2", "border-bottom: 1px solid rgba(128,128,128,0.25); padding-bottom: 0.25em; margin-top: 1.5em"},
          {"h3", "margin-top: 1.2em"},
          {"table.sidebar, .sidebar",
           "float: right; clear: right; width: 18em; max-width: 100%; margin: 0 0 1em 1.5em; padding: 0.5em; "
           "border: 1px solid rgba(128,128,128,0.25); background-color: rgba(128,128,128,0.06); font-size: 0.85em"},
          {".mw-references-wrap", "font-size: 0.8em; line-height: 1.6; margin-top: 0.5em; padding-top: 0.5em"},
          {"ol.references", "margin: 0; padding-left: 2em; list-style-type: decimal"},
      }),
      .dataTableChildren = styleRows({
          {"caption", "font-weight: bold; padding: 0.5em; text-align: left; font-size: 1.05em"},
          {"th",
           "background-color: rgba(128,128,128,0.12); border: 1px solid rgba(128,128,128,0.25); "
           "padding: 0.35em 0.65em; text-align: left; font-weight: bold"},
          {"td", "border: 1px solid rgba(128,128,128,0.25); padding: 0.35em 0.65em; vertical-align: top"},
      }),
      .figureChildren = styleRows({
          {"figcaption, .thumbcaption", "font-size: 0.85em; line-height: 1.4; padding: 4px"},
          {"img", "max-width: 100%; height: auto; display: block"},
      }),
      .galleryBoxChildren = styleRows({
          {"div.thumb",
           "width: 150px; height: 150px; display: flex; align-items: center; justify-content: center; "
           "border: 1px solid rgba(128,128,128,0.25); background-color: rgba(128,128,128,0.06); padding: 3px; "
           "overflow: hidden"},
          {".gallerytext", "font-size: 0.85em; line-height: 1.4; padding: 2px 4px; max-width: 150px"},
          {"img", "max-width: 100%; height: auto; display: block"},
      }),
  };
  return t;
}

// Replaces the whole attribute and merges nothing, so the last pass to touch an element decides
// its look. A pass that wants to keep earlier declarations must read them first, as styleLegends
// does.
void setStyle(html::Node* n, std::string_view style) { (void)n->SetAttr("style", style); }

void setStyles(const std::vector<html::Node*>& nodes, std::string_view style) {
  for (html::Node* n : nodes) setStyle(n, style);
}

// For each row in order, the descendants of `n` that match get its style.
void applyChildStyles(const html::Node* n, const std::vector<internal::StyleRow>& rows) {
  // The search reaches any depth, so a cell of a nested table is matched from the outer table too.
  for (const internal::StyleRow& row : rows) setStyles(n->FindAll(row.selector), row.style);
}

// Looks for each fragment anywhere in the class attribute, not as a whole class name:
// "xmw-halign-lefty mw-halign-center" contains "mw-halign-left" and floats left. Without a match,
// as with an empty attribute, the box floats right.
const char* alignmentStyle(std::string_view cls, std::span<const Alignment> table) {
  for (const Alignment& a : table) {
    if (cls.find(a.fragment) != std::string_view::npos) return a.style;
  }
  return kRightStyle;
}

// Infobox rows carry no dependable class, so each row is judged by its mix of th and td cells and
// by the colspan of the first one. A row with neither kind of cell is left alone.
void styleInfoboxes(const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  for (html::Node* table : body->FindAll(sel.infobox)) {
    setStyle(table, kInfoboxTableStyle);
    for (const html::Node* row : table->FindAll(sel.row)) {
      const std::vector<html::Node*> headers = row->FindAll(sel.header);
      const std::vector<html::Node*> cells = row->FindAll(sel.data);
      // Headers only: a first header that spans columns makes the row a section bar, any other
      // makes it a plain label. The first header decides for all of them.
      if (!headers.empty() && cells.empty()) {
        setStyles(headers, headers.front()->AttrOr("colspan").empty() ? kInfoboxLabelStyle : kInfoboxSectionStyle);
      } else if (headers.empty() && !cells.empty()) {
        // Cells only, the first without a colspan: an ordinary row, whose cells keep the styles
        // they came with.
        if (cells.front()->AttrOr("colspan").empty()) continue;
        bool image = false;
        for (const html::Node* c : cells) {
          // One image in any of the cells is enough to give the whole row the image style;
          // otherwise a spanning cell is treated as a section bar like a spanning header.
          if (c->Find(sel.img) != nullptr) {
            image = true;
            break;
          }
        }
        setStyles(cells, image ? kInfoboxImageStyle : kInfoboxSectionStyle);
      } else if (!headers.empty()) {
        // Both kinds present: the usual pair of a label on the left and its value on the right.
        setStyles(headers, kInfoboxLabelStyle);
        setStyles(cells, kInfoboxValueStyle);
      }
    }
  }
}

void styleWikitables(const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  // The list of tables is complete before the first one is wrapped, so moving tables into wrappers
  // does not disturb the loop. A data table nested in a cell of another is in the list as well and
  // gets its own wrapper.
  for (html::Node* table : body->FindAll(sel.dataTable)) {
    // A table can be both, for example class "wikitable infobox". It keeps what styleInfoboxes
    // gave it, which is why that pass may run first, and it gets no scroll wrapper, which would
    // enclose its float.
    if (table->HasClass("infobox")) continue;
    setStyle(table, kDataTableStyle);
    applyChildStyles(table, styleTables().dataTableChildren);
    (void)table->WrapHTML(kScrollWrapper);
  }
}

// Compares the whole text, so only a cell that holds nothing but one mark qualifies; a quotation
// that merely starts with a mark does not.
bool isQuoteMark(std::string_view s) { return s == "\u201C" || s == "\u201D" || s == "\""; }

void styleQuotes(const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  // One buffer for all cells, cleared before each; the trimmed view below points into it and is
  // used before the next change.
  std::string content;
  for (html::Node* table : body->FindAll(sel.quote)) {
    setStyle(table, kQuoteTableStyle);
    for (html::Node* td : table->FindAll(sel.data)) {
      content.clear();
      td->AppendTextContent(content);
      if (isQuoteMark(trimSpace(content))) {
        // Cells come in three kinds: a lone quotation mark is drawn large and faint, a cell with a
        // cite element keeps its style, and the rest are quotation text.
        setStyle(td, kQuoteMarkStyle);
      } else if (td->Find(sel.cite) == nullptr) {
        setStyle(td, kQuoteTextStyle);
      }
    }
  }
}

// Figures that stand next to another figure (text and comments between them
// do not count): a row of them is laid out as one cluster.
std::unordered_set<const html::Node*> markFigureClusters(const std::vector<html::Node*>& figures) {
  // Each figure looks only at its successor and marks both. For figures A, B, C in a row, A marks
  // A and B, then B marks B and C, so the last one is included although no figure follows it; the
  // set absorbs the repeats.
  std::unordered_set<const html::Node*> marked;
  for (const html::Node* f : figures) {
    const html::Node* next = f->next_element_sibling();
    if (next != nullptr && next->Is("figure")) {
      marked.insert(f);
      marked.insert(next);
    }
  }
  return marked;
}

void styleFigures(const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  const StyleTables& tables = styleTables();
  const std::vector<html::Node*> figures = body->FindAll(sel.figure);
  const std::unordered_set<const html::Node*> marked = markFigureClusters(figures);
  for (html::Node* f : figures) {
    // Standing in a row beats the alignment class: a figure marked as left that has a neighbouring
    // figure joins the cluster and does not float.
    setStyle(f, marked.contains(f) ? kClusterStyle : alignmentStyle(f->AttrOr("class"), kFigureAlignments));
    applyChildStyles(f, tables.figureChildren);
  }
  // Legacy thumbnails outside galleries; a gallery gives its own a fixed
  // square instead. The galleries are counted on the way down, so the test
  // costs nothing per element.
  std::vector<html::Node*> thumbs;
  // The number of gallery lists enclosing the current node, raised on entering one and lowered on
  // leaving it. Both callbacks must use the same test, or the count would not return to zero and
  // later thumbnails would be missed.
  int galleries = 0;
  internal::walkDescendants(
      body,
      [&](html::Node* n) {
        if (!n->IsElement()) return false;
        if (galleries == 0 && n->Is("div") && n->HasClass("thumb")) thumbs.push_back(n);
        if (n->Is("ul") && n->HasClass("gallery")) ++galleries;
        return true;
      },
      [&](const html::Node* n) {
        if (n->Is("ul") && n->HasClass("gallery")) --galleries;
      });
  // Styled only after the walk has gathered them. A "thumb tleft" box floats left, one with
  // neither fragment floats right.
  for (html::Node* t : thumbs) {
    setStyle(t, alignmentStyle(t->AttrOr("class"), kThumbAlignments));
    applyChildStyles(t, tables.figureChildren);
  }
}

// Sets the flex row, then each box, then the parts inside the box. The thumbnails found here are
// those that styleFigures passed over.
void styleGalleries(const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  for (html::Node* gallery : body->FindAll(sel.gallery)) {
    setStyle(gallery, kGalleryStyle);
    for (html::Node* box : gallery->FindAll(sel.galleryBox)) {
      setStyle(box, kGalleryBoxStyle);
      applyChildStyles(box, styleTables().galleryBoxChildren);
    }
  }
}

// The swatch's own declarations (its colour) follow the prefix and so stay
// in force.
void styleLegends(const html::Node* body) {
  std::string style;
  for (html::Node* swatch : body->FindAll(internal::selectors().legend)) {
    // The old value has to be read before setStyle replaces it. A swatch with "background-color:
    // #1f77b4" ends up with the prefix followed by that declaration; one without a style gets the
    // prefix alone.
    style.assign(kLegendPrefix);
    style += swatch->AttrOr("style");
    setStyle(swatch, style);
  }
}

void stylePieCharts(const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  // The charts go first, so a border or legend inside a detached chart is no longer below `body`
  // when the next two searches run. Only legends that stand outside a chart remain to be styled.
  for (html::Node* n : body->FindAll(sel.pie)) n->Detach();
  for (html::Node* n : body->FindAll(sel.pieBorder)) n->Detach();
  setStyles(body->FindAll(sel.pieLegend), kPieLegendStyle);
}

// Images with a width of their own outside figures and thumbnails are kept
// within the pane. Enclosing figures are counted on the way down.
void styleImages(const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  int enclosing = 0;
  internal::walkDescendants(
      body,
      [&](html::Node* n) {
        if (!n->IsElement()) return false;
        // Tested before the element itself is counted below, so an image that carries the class
        // "thumb" itself still counts as free-standing unless something else encloses it.
        if (enclosing == 0 && n->Is("img") && n->HasAttr("width")) setStyle(n, kImageStyle);
        if (sel.figureOrThumb.Matches(*n)) ++enclosing;
        return true;
      },
      [&](const html::Node* n) {
        // Has to mirror the test made on entering. That holds because the pass changes only style
        // attributes, never the tag or class the selector looks at.
        if (n->IsElement() && sel.figureOrThumb.Matches(*n)) --enclosing;
      });
}

}  // namespace

void replaceVideos(html::Document& page, html::Node* body) {
  for (html::Node* video : body->FindAll(internal::selectors().video)) {
    // May be relative, such as "/p.jpg"; it is copied as it stands, and Preview makes it absolute
    // later together with the other links.
    const std::string_view poster = video->AttrOr("poster");
    if (poster.empty()) {
      video->Detach();
      continue;
    }
    // The new image has no width attribute, so styleImages skips it and the poster style set here
    // remains.
    auto img = page.CreateElement("img");
    if (!img) continue;
    (void)(*img)->SetAttr("src", poster);
    (void)(*img)->SetAttr("style", kPosterStyle);
    (void)video->ReplaceWith(*img);
  }
}

// The general rows run first so that the specific passes can overwrite them. Infoboxes come before
// data tables, which skip them by class, and the pie charts are removed before the images are
// visited.
void styleContent(html::Node* body) {
  for (const internal::StyleRow& row : styleTables().base) setStyles(body->FindAll(row.selector), row.style);
  styleInfoboxes(body);
  styleWikitables(body);
  styleQuotes(body);
  styleFigures(body);
  styleGalleries(body);
  styleLegends(body);
  stylePieCharts(body);
  styleImages(body);
}

// Works on a tree parsed for this call, so `doc` keeps its HTML. The steps depend on their order:
// unwanted boxes go before any styling, videos become images before links are rewritten, and the
// result is sanitized last.
sdk::PreviewResult WikipediaExtractor::Preview(const document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  html::Node* body = articleContent(*page);
  if (body == nullptr) return sdk::PreviewFallback(Error("no mw-parser-output found"));
  // A URL that does not parse does not end the preview; the rewriting below is then given a null
  // base.
  auto base = boost::urls::parse_uri(doc.URL);
  removePreviewNoise(body);
  replaceVideos(*page, body);
  styleContent(body);
  urlutil::RewriteURLs(std::span<html::Node* const>(&body, 1), base ? &*base : nullptr);
  // Takes what is inside the body, not the body element itself. As the sanitizer sees the final
  // markup, any tag or style added by the steps above reaches the reader only if the sanitizer
  // lets it through.
  return sdk::Previewed(platform::sanitizer::SanitizeTrustedHTML(body->InnerHTML()), "");
}

}  // namespace vesko::server::extractor::wikipedia
