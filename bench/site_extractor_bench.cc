// Extract and Preview of the Wikipedia and Hacker News extractors over
// generated pages: a Wikipedia article of about 2 MB and a Hacker News
// thread of 1,500 comment rows, each at 1x to 10x. The complexity line of
// each benchmark shows whether the time grows linearly with the input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "server/extractor/extractors/hackernews/hackernews.h"
#include "server/extractor/extractors/wikipedia/wikipedia.h"

namespace {

namespace extractor = vesko::server::extractor;
namespace document = vesko::server::document;

// One section of an article: heading, paragraphs with reference markers,
// a nested list, a data table, figures side by side, a gallery and a
// navigation box.
void AppendSection(std::string& out, int n) {
  // The section number goes into link targets, note anchors and table cells, so sections differ in
  // content while their structure stays the same.
  const std::string id = std::to_string(n);
  out += "<h2><span class=\"mw-headline\">Section " + id + "</span><span class=\"mw-editsection\">[edit]</span></h2>";
  // The six paragraphs of a section are identical, including the note they refer to, so a note
  // anchor recurs within its section.
  for (int p = 0; p < 6; ++p) {
    out += "<p>The <b>river</b> passes the <a href=\"/wiki/Mill_" + id + "\">mill</a> and the bridge, where the "
           "valley opens towards the plain and the road turns north.<sup class=\"reference\"><a href=\"#cite_note-" +
           id + "\">[" + id + "]</a></sup> Fishermen keep their boats along the bank in summer.</p>";
  }
  out += "<ul><li>Mill<ul><li>Wheel</li><li>Pond</li></ul></li><li>Bridge</li></ul>";
  out += "<table class=\"wikitable sortable\"><caption>Figures " + id + "</caption><tr><th>Year</th><th>People</th></tr>";
  // Rows run from 1900 to 1970. The second cell wraps its text in a paragraph, so a table
  // conversion meets block content inside a cell.
  for (int r = 0; r < 8; ++r) out += "<tr><td>" + std::to_string(1900 + r * 10) + "</td><td><p>" + id + "</p></td></tr>";
  out += "</table>";
  // The two figures differ in form: the first image sits inside a link, the second stands directly
  // in its figure.
  out += "<figure class=\"mw-default-size\"><a href=\"/wiki/File:A.png\"><img src=\"/images/a.png\" width=\"4\" "
         "height=\"3\"></a><figcaption>A</figcaption></figure><figure class=\"mw-halign-left\"><img src=\"/i/b.png\" "
         "width=\"4\"><figcaption>B</figcaption></figure>";
  out += "<ul class=\"gallery\"><li class=\"gallerybox\"><div class=\"thumb\"><img src=\"/g.png\" width=\"9\"></div>"
         "<div class=\"gallerytext\">G</div></li></ul>";
  // The swatch's only text is a non-breaking space; its colour exists solely in the style
  // attribute.
  out += "<div class=\"legend\"><span class=\"legend-color\" style=\"background-color:#123456\">&#160;</span>L</div>";
  out += "<div class=\"navbox\"><a href=\"/wiki/X\">X</a></div>";
}

// Returns a page of at least `bytes` bytes. Whole sections are appended, so it runs over by less
// than one section plus the closing markup.
std::string Article(std::size_t bytes) {
  std::string out =
      "<html><body><h1 id=\"firstHeading\"><span class=\"mw-page-title-main\">Generated</span></h1>"
      "<div id=\"mw-content-text\"><div class=\"mw-parser-output\"><div class=\"shortdescription\">Made up</div>"
      "<table class=\"infobox\"><tr><th colspan=\"2\">Generated</th></tr><tr><th>Country</th><td>Nowhere</td></tr>"
      "</table>";
  // The size is tested before each section and already includes the page head; a target smaller
  // than the head yields an article without sections.
  for (int n = 0; out.size() < bytes; ++n) AppendSection(out, n);
  // The first two closing tags end the parser output and the content element, which places the
  // category links outside the article text.
  out += "</div></div><div id=\"catlinks\"><div class=\"mw-normal-catlinks\"><ul><li><a>Towns</a></li></ul></div>"
         "</div></body></html>";
  return out;
}

// Builds two sibling tables, the first for the item and the second for its comments. Zero rows
// leave the second one empty.
std::string Thread(int rows) {
  std::string out =
      "<html><body><table class=\"fatitem\"><tr><td><span class=\"titleline\"><a href=\"https://example.com/\">Item"
      "</a><span class=\"sitestr\">example.com</span></span></td></tr><tr><td><span class=\"subline\"><span "
      "class=\"score\">10 points</span><a class=\"hnuser\">a</a><span class=\"age\" title=\"2024-01-01\"></span>"
      "</span></td></tr><tr><td><div class=\"toptext\">Top text.</div></td></tr></table><table>";
  for (int i = 0; i < rows; ++i) {
    // Depths repeat as 0, 1, 2, 3, 0, 1, 2 over seven rows. Depth rises by one step at a time, so
    // a nested row follows a row one level above it, and falls straight back to 0 when a new
    // thread starts.
    const int depth = i % 7 == 0 ? 0 : (i % 7) % 4;
    out += "<tr class=\"athing comtr\"><td><table><tr><td class=\"ind\" indent=\"" + std::to_string(depth) +
           "\"></td><td><span class=\"comhead\"><a href=\"user?id=u\" class=\"hnuser\">user" + std::to_string(i) +
           "</a> <span class=\"age\" title=\"2024-01-01T00:00:00\"><a href=\"item?id=2\">1 hour ago</a></span></span>"
           "<div class=\"commtext c00\">A reply with a <a href=\"https://example.org/\">link</a> and some more words "
           "about the subject.<p>Second paragraph of the reply.</p></div></td></tr></table></td></tr>";
  }
  return out + "</table></body></html>";
}

// Times Extract on a page built by the caller beforehand. The extractor is constructed once and
// used as const, so a type passed here needs a default constructor and a const Extract.
template <class Extractor>
void RunExtract(benchmark::State& state, const std::string& url, const std::string& html) {
  const Extractor e;
  for (auto _ : state) {
    // A new document each round keeps whatever Extract leaves in it out of the next one. The price
    // is that copying the page into doc.HTML is part of the measured time.
    document::Document doc;
    doc.URL = url;
    doc.HTML = html;
    benchmark::DoNotOptimize(e.Extract(doc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  // The complexity fit uses the page's real length in bytes, not the benchmark argument, because
  // generated pages overshoot their nominal size.
  state.SetComplexityN(static_cast<std::int64_t>(html.size()));
}

// Unlike RunExtract, this fills one document before the loop and reuses it, so no page copy is
// timed. Keep that in mind when comparing the two figures. It relies on Preview leaving the
// document as it found it.
template <class Extractor>
void RunPreview(benchmark::State& state, const std::string& url, const std::string& html) {
  const Extractor e;
  document::Document doc;
  doc.URL = url;
  doc.HTML = html;
  for (auto _ : state) benchmark::DoNotOptimize(e.Preview(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.SetComplexityN(static_cast<std::int64_t>(html.size()));
}

constexpr const char* kArticleURL = "https://en.wikipedia.org/wiki/Generated";
constexpr const char* kItemURL = "https://news.ycombinator.com/item?id=1";

// The shift by 21 multiplies by 2,097,152: argument 1 asks for 2 MiB and argument 10 for 20 MiB.
// The page is generated before the timed loop starts.
void BM_WikipediaExtract(benchmark::State& state) {
  RunExtract<extractor::wikipedia::WikipediaExtractor>(state, kArticleURL,
                                                       Article(static_cast<std::size_t>(state.range(0)) << 21));
}
void BM_WikipediaPreview(benchmark::State& state) {
  RunPreview<extractor::wikipedia::WikipediaExtractor>(state, kArticleURL,
                                                       Article(static_cast<std::size_t>(state.range(0)) << 21));
}
// The argument scales the row count, from 1,500 up to 15,000 comments; the byte length follows
// from it and is what the complexity fit sees.
void BM_HackerNewsExtract(benchmark::State& state) {
  RunExtract<extractor::hackernews::HackerNewsExtractor>(state, kItemURL,
                                                         Thread(1500 * static_cast<int>(state.range(0))));
}
void BM_HackerNewsPreview(benchmark::State& state) {
  RunPreview<extractor::hackernews::HackerNewsExtractor>(state, kItemURL,
                                                         Thread(1500 * static_cast<int>(state.range(0))));
}

// Complexity() fits one curve through the results of the four sizes, so it needs several arguments
// in the same registration. Without a given order, the library picks the best fitting one.
BENCHMARK(BM_WikipediaExtract)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_WikipediaPreview)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_HackerNewsExtract)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_HackerNewsPreview)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
