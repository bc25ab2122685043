// HTML parse, tokenizer, selector search, copy and serialisation
// throughput on real pages: the Debian documentation installed on the
// machine, or a generated page when none is installed; and the time of a
// parse and of the sanitiser on hostile pages, which the parser's markup
// limits keep short.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "platform/html/tokenizer.h"
#include "server/extractor/extractors/jsonld/jsonld.h"
#include "server/sanitizer/sanitizer.h"

namespace {

namespace html = vesko::platform::html;

// Adds whole blocks until the page reaches 256 KiB, so it ends slightly above that. Each block
// holds four matches for the selectors of Group(): the link, the heading, the pre and the first
// list item. The lead paragraph is there for :not(.lead) to reject.
std::string Generated() {
  std::string page = "<!DOCTYPE html><html><head><title>Generated</title></head><body>";
  while (page.size() < (256 << 10)) {
    page +=
        "<div class=\"section\"><h2 id=\"s\">Heading</h2><p class=\"lead\">Some <b>bold</b> words and a "
        "<a href=\"https://e.example/x?a=1&amp;b=2\">link</a>.</p><ul><li>one</li><li>two</li></ul>"
        "<pre class=\"programlisting\">if (a &lt; b) return;</pre></div>\n";
  }
  return page + "</body></html>";
}

// Up to a few megabytes of pages, largest first.
const std::vector<std::string>& Pages() {
  // The pages are read once per process, on the first call, and the same strings are handed out
  // from then on. All benchmarks therefore work on the same input and may keep references to it.
  static const std::vector<std::string> pages = [] {
    std::vector<std::filesystem::path> paths;
    for (const char* dir : {"/usr/share/doc/valgrind/html", "/usr/share/doc/libxslt1-dev/html",
                            "/usr/share/doc/python3.11-doc/html/library", "/usr/share/doc/postgresql-doc-15/html"}) {
      std::error_code ec;
      // A directory that isn't installed sets ec and the loop body never runs. Advancing with
      // increment(ec) reports an error the same way and ends the loop, where ++ would throw.
      // Subdirectories are not entered.
      for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".html") paths.push_back(it->path());
      }
    }
    std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
      return std::filesystem::file_size(a) > std::filesystem::file_size(b);
    });
    std::vector<std::string> out;
    std::size_t total = 0;
    for (const auto& p : paths) {
      // The total is checked before a page is read, so the set may pass 4 MiB by part of one page.
      // With pages of 1.5 MiB each, three are taken and the fourth is not.
      if (total > (4 << 20)) break;
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      total += ss.str().size();
      out.push_back(ss.str());
    }
    // Guarantees at least one page. BigPage() depends on this when it calls front().
    if (out.empty()) out.push_back(Generated());
    return out;
  }();
  return pages;
}

// The bytes of one pass over the pages. The benchmarks multiply it by the iterations, so it is
// only right for those that visit every page once per iteration.
std::int64_t TotalBytes() {
  std::int64_t n = 0;
  for (const auto& p : Pages()) n += static_cast<std::int64_t>(p.size());
  return n;
}

const html::Selector& Group() {
  // Selectors of the kind the extractors use.
  static const html::Selector s = *html::Selector::Parse(
      "a[href^=\"http\"], div.section > h2, pre.programlisting, table tr:nth-child(odd) td, "
      "[id$=\"-1\"], p:not(.lead) code, li:first-child");
  return s;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    // The parsed document is a temporary, so the time includes freeing its tree as well as
    // building it.
    for (const auto& p : Pages()) benchmark::DoNotOptimize(html::Document::Parse(p));
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Select(benchmark::State& state) {
  std::vector<html::Document> docs;
  // Parsing is done up front, so the loop times the selector search alone. The result is
  // dereferenced without a check, so every page has to parse.
  for (const auto& p : Pages()) docs.push_back(std::move(*html::Document::Parse(p)));
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& d : docs) found += d.FindAll(Group()).size();
  }
  // The sum is used after the loop so that the compiler can't drop the searches as unused work.
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Select)->Unit(benchmark::kMillisecond);

void BM_Serialize(benchmark::State& state) {
  std::vector<html::Document> docs;
  for (const auto& p : Pages()) docs.push_back(std::move(*html::Document::Parse(p)));
  std::string out;
  for (auto _ : state) {
    for (const auto& d : docs) {
      // clear() keeps the capacity. After the first pass the buffer is as large as the largest
      // page needs, and the loop measures serialisation and not memory growth.
      out.clear();
      d.root()->AppendInnerHTML(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

void BM_ParseSelectSerialize(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (const auto& p : Pages()) {
      auto d = html::Document::Parse(p);
      out.clear();
      // The matched nodes point into d, so the document has to stay alive until they are written.
      // A match inside another match is written again with it, and the whole tree follows once
      // more, so the output is larger than the page.
      for (const html::Node* n : d->FindAll(Group())) n->AppendOuterHTML(out);
      d->root()->AppendInnerHTML(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_ParseSelectSerialize)->Unit(benchmark::kMillisecond);

void BM_TextContent(benchmark::State& state) {
  std::vector<html::Document> docs;
  for (const auto& p : Pages()) docs.push_back(std::move(*html::Document::Parse(p)));
  std::string out;
  for (auto _ : state) {
    for (const auto& d : docs) {
      // As in BM_Serialize, one buffer is reused so that allocation drops out after the first
      // pass.
      out.clear();
      d.root()->AppendTextContent(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_TextContent)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State& state) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& p : Pages()) {
      // A tokenizer goes through its input once, so each page gets a new one in every iteration.
      // No tree is built, and the gap to BM_Parse is roughly the cost of the tree.
      html::Tokenizer tok(p);
      while (tok.Next()) ++tokens;
    }
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

void BM_TokenizeRaw(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& p : Pages()) {
      // With decoding of character references turned off, the difference from BM_Tokenize shows
      // what decoding costs. Summing the raw sizes makes the loop touch each token.
      html::Tokenizer tok(p, /*decode_references=*/false);
      while (tok.Next()) bytes += tok.token().raw.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_TokenizeRaw)->Unit(benchmark::kMillisecond);

// The JSON-LD enricher's scan for script blobs over pages that mostly have
// none, the common case.
void BM_JSONLDScan(benchmark::State& state) {
  std::size_t blobs = 0;
  for (auto _ : state) {
    // Works on the page text directly, without parsing it into a document first.
    for (const auto& p : Pages()) blobs += vesko::server::extractor::jsonld::findJSONLDBlobs(p).size();
  }
  benchmark::DoNotOptimize(blobs);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_JSONLDScan)->Unit(benchmark::kMillisecond);

// A page of about 2 MB, repeated `times` times inside one body.
std::string BigPage(int times) {
  // The repeated unit is made once, so all scale benchmarks grow the same text. It is made of
  // whole pages joined end to end, each with its own html and body tags. If all pages together
  // stay under 2 MiB, the first one is repeated to fill up: a generated page of just over 256 KiB
  // is used eight times.
  static const std::string unit = [] {
    std::string body;
    for (const auto& p : Pages()) {
      if (body.size() > (2 << 20)) break;
      body += p;
    }
    while (body.size() < (2 << 20)) body += Pages().front();
    return body;
  }();
  std::string page;
  // Reserving the full size first avoids copying the text again and again as it grows to some 20
  // MB at ten times.
  page.reserve(unit.size() * times);
  for (int i = 0; i < times; ++i) page += unit;
  return page;
}

// Selector finds, deep copy and serialisation at 1x to 10x the 2 MB page:
// the time per byte should stay flat.
void BM_ScaleSelect(benchmark::State& state) {
  const std::string page = BigPage(static_cast<int>(state.range(0)));
  auto doc = html::Document::Parse(page);
  std::size_t found = 0;
  // The document is parsed once before the loop. Only the search is timed, while the rate is given
  // in bytes of the HTML source.
  for (auto _ : state) found += doc->FindAll(Group()).size();
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ScaleSelect)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ScaleClone(benchmark::State& state) {
  const std::string page = BigPage(static_cast<int>(state.range(0)));
  auto doc = html::Document::Parse(page);
  for (auto _ : state) {
    // Each iteration imports into an empty document, since importing into one kept across
    // iterations would pile up copies. Freeing the copy is part of the time.
    html::Document copy;
    benchmark::DoNotOptimize(copy.Import(doc->root()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ScaleClone)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ScaleSerialize(benchmark::State& state) {
  const std::string page = BigPage(static_cast<int>(state.range(0)));
  auto doc = html::Document::Parse(page);
  std::string out;
  for (auto _ : state) {
    out.clear();
    doc->root()->AppendInnerHTML(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ScaleSerialize)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// The sanitiser's standard policy over the real pages.
void BM_SanitizePages(benchmark::State& state) {
  std::size_t out = 0;
  for (auto _ : state) {
    for (const auto& p : Pages()) out += vesko::server::sanitizer::SanitizeHTML(p).size();
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_SanitizePages)->Unit(benchmark::kMillisecond);

// Hostile pages: each was once seconds of work for the parser alone. Each
// benchmark runs once untimed first: the first parse of a large page in a
// process maps the memory the parser and the tree need, which on some
// machines takes longer than the parse; later parses reuse that memory.
enum HostileKind { kAttributes, kNestedFormatting, kReopenedFormatting, kNestedDivs, kLinks, kHostileKinds };

// The pages are built together on the first call and kept for the whole process. kind indexes the
// list directly and must be below kHostileKinds; a new kind needs its enum value before
// kHostileKinds, its page here and its name in HostileName().
const std::string& Hostile(int kind) {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> out(kHostileKinds);
    // 50,000 attributes on one element.
    out[kAttributes] = "<p";
    // The names a0 to a49999 are all different, so none can be dropped as a duplicate and the
    // parser has to keep each of them.
    for (int i = 0; i < 50000; ++i) out[kAttributes] += " a" + std::to_string(i) + "=\"x\"";
    out[kAttributes] += ">text</p>";
    // 20,000 nested formatting elements of ten kinds.
    const char* kinds[] = {"b", "i", "u", "em", "strong", "s", "small", "big", "tt", "code"};
    for (int i = 0; i < 20000; ++i) out[kNestedFormatting] += std::string("<") + kinds[i % 10] + ">";
    out[kNestedFormatting] += "x";
    // The end tags are written in reverse, so that they nest properly. i-- > 0 makes the body see
    // 19999 first and 0 last: the last element opened, kinds[9], is the first one closed.
    for (int i = 20000; i-- > 0;) out[kNestedFormatting] += std::string("</") + kinds[i % 10] + ">";
    // 20,000 formatting elements left open in paragraphs, each reopened in
    // the next one.
    for (int i = 0; i < 20000; ++i) out[kReopenedFormatting] += "<p><b id=" + std::to_string(i) + "></p>x";
    // 50,000 nested divs.
    for (int i = 0; i < 50000; ++i) out[kNestedDivs] += "<div>";
    // The text sits in the innermost div. No end tags follow, so all the divs are still open when
    // the input ends.
    out[kNestedDivs] += "x";
    // 100,000 links.
    for (int i = 0; i < 100000; ++i) out[kLinks] += "<a href=\"https://e.example/" + std::to_string(i) + "\">l</a>\n";
    return out;
  }();
  return pages[kind];
}

const char* HostileName(int kind) {
  // Listed in the order of HostileKind, because the label is picked by position alone.
  static const char* const names[] = {"attributes_50000", "nested_formatting_20000", "reopened_formatting_20000",
                                      "nested_divs_50000", "links_100000"};
  return names[kind];
}

void BM_HostileParse(benchmark::State& state) {
  const std::string& page = Hostile(static_cast<int>(state.range(0)));
  state.SetLabel(HostileName(static_cast<int>(state.range(0))));
  benchmark::DoNotOptimize(html::Document::Parse(page));  // warm-up, untimed
  for (auto _ : state) benchmark::DoNotOptimize(html::Document::Parse(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
// DenseRange includes both ends, so this runs kinds 0 to 4, one benchmark for each page. The count
// kHostileKinds itself isn't a page and must stay out.
BENCHMARK(BM_HostileParse)->DenseRange(0, kHostileKinds - 1)->Unit(benchmark::kMillisecond);

void BM_HostileSanitize(benchmark::State& state) {
  const std::string& page = Hostile(static_cast<int>(state.range(0)));
  state.SetLabel(HostileName(static_cast<int>(state.range(0))));
  benchmark::DoNotOptimize(vesko::server::sanitizer::SanitizeHTML(page));  // warm-up, untimed
  for (auto _ : state) benchmark::DoNotOptimize(vesko::server::sanitizer::SanitizeHTML(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HostileSanitize)->DenseRange(0, kHostileKinds - 1)->Unit(benchmark::kMillisecond);

// A second pass over the sanitiser's own output.
void BM_HostileSanitizeAgain(benchmark::State& state) {
  // The first pass is done before the loop. The rate below is therefore per byte of the sanitised
  // text, not of the hostile page, and can't be set directly against that of BM_HostileSanitize.
  const std::string once = vesko::server::sanitizer::SanitizeHTML(Hostile(static_cast<int>(state.range(0))));
  state.SetLabel(HostileName(static_cast<int>(state.range(0))));
  benchmark::DoNotOptimize(vesko::server::sanitizer::SanitizeHTML(once));  // warm-up, untimed
  for (auto _ : state) benchmark::DoNotOptimize(vesko::server::sanitizer::SanitizeHTML(once));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(once.size()));
}
BENCHMARK(BM_HostileSanitizeAgain)->DenseRange(0, kHostileKinds - 1)->Unit(benchmark::kMillisecond);

void BM_HostileText(benchmark::State& state) {
  const std::string& page = Hostile(static_cast<int>(state.range(0)));
  state.SetLabel(HostileName(static_cast<int>(state.range(0))));
  // Uses the text-only entry point of the sanitiser on the same pages, so its figures can be
  // compared with those of BM_HostileSanitize kind by kind.
  benchmark::DoNotOptimize(vesko::server::sanitizer::SanitizeText(page));  // warm-up, untimed
  for (auto _ : state) benchmark::DoNotOptimize(vesko::server::sanitizer::SanitizeText(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HostileText)->DenseRange(0, kHostileKinds - 1)->Unit(benchmark::kMillisecond);

void BM_HostileTokenize(benchmark::State& state) {
  const std::string& page = Hostile(static_cast<int>(state.range(0)));
  state.SetLabel(HostileName(static_cast<int>(state.range(0))));
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Made inside the loop because a tokenizer that has reached the end has nothing more to give.
    // Without a tree to build, this shows how much of BM_HostileParse is spent on splitting the
    // markup.
    html::Tokenizer tok(page);
    while (tok.Next()) ++tokens;
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HostileTokenize)->DenseRange(0, kHostileKinds - 1)->Unit(benchmark::kMillisecond);

}  // namespace
