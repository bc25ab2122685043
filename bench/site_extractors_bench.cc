// Match of the Discourse and embedded-video extractors over a generated
// forum page of about 2 MB: both read the page without building a tree, so
// their cost is one pass over the bytes. The pages come with the marker
// near the end (the whole page is read) and without any marker. The video
// scan itself (Extract) is measured over the same page.
#include <benchmark/benchmark.h>

#include <string>

#include "server/extractor/extractors/discourse/discourse.h"
#include "server/extractor/extractors/video/video.h"

namespace {

namespace extractor = vesko::server::extractor;
namespace document = vesko::server::document;

constexpr std::size_t kPageBytes = 2u << 20;

// About 2 MB of rendered posts with links, quotes and code; `tail` is
// appended last.
std::string ForumPage(std::string_view tail) {
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Topic - Forum</title>"
      "<meta name=\"description\" content=\"A long topic\"><link rel=\"stylesheet\" href=\"/a.css\"></head><body>"
      "<div class=\"post-stream\">";
  for (int n = 1; out.size() < kPageBytes; ++n) {
    const std::string id = std::to_string(n);
    out += "<article id=\"post_" + id + "\" data-post-id=\"" + id + "\" data-post-number=\"" + id +
           "\" class=\"topic-post\"><div class=\"names\"><span class=\"username\"><a href=\"/u/user" + id +
           "\">user" + id + "</a></span></div><div class=\"cooked\"><p>The build fails after the update &amp; "
           "the log shows <code>error: missing symbol</code> in the <a href=\"/t/other/" + id +
           "\">linked topic</a>.</p><aside class=\"quote\"><blockquote><p>Try a clean build first.</p>"
           "</blockquote></aside><pre><code>make clean &amp;&amp; make -j8</code></pre></div></article>";
  }
  out += "</div>";
  out += tail;
  out += "</body></html>";
  return out;
}

document::Document BenchDoc(std::string html) {
  document::Document doc;
  doc.URL = "https://forum.example.org/t/build-fails/12345";
  doc.HTML = std::move(html);
  return doc;
}

void BM_DiscourseMatch(benchmark::State& state, std::string_view tail, bool want) {
  const document::Document doc = BenchDoc(ForumPage(tail));
  const extractor::discourse::DiscourseExtractor e;
  for (auto _ : state) {
    const bool got = e.Match(doc);
    if (got != want) state.SkipWithError("unexpected match result");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.HTML.size()));
}

void BM_VideoMatch(benchmark::State& state, std::string_view tail, bool want) {
  const document::Document doc = BenchDoc(ForumPage(tail));
  const extractor::video::EmbeddedVideoExtractor e;
  for (auto _ : state) {
    const bool got = e.Match(doc);
    if (got != want) state.SkipWithError("unexpected match result");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.HTML.size()));
}

void BM_VideoExtract(benchmark::State& state) {
  const document::Document page =
      BenchDoc(ForumPage("<iframe src=\"https://www.youtube.com/embed/abc\"></iframe><video src=\"a.mp4\"></video>"));
  const extractor::video::EmbeddedVideoExtractor e;
  for (auto _ : state) {
    document::Document doc = page;
    benchmark::DoNotOptimize(e.Extract(doc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.HTML.size()));
}

constexpr std::string_view kDiscourseTail = "<meta name=\"generator\" content=\"Discourse 3.2\">";
constexpr std::string_view kVideoTail = "<video src=\"a.mp4\"></video>";

BENCHMARK_CAPTURE(BM_DiscourseMatch, marker_at_end, kDiscourseTail, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DiscourseMatch, no_marker, "", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoMatch, marker_at_end, kVideoTail, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoMatch, no_marker, "", false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoExtract)->Unit(benchmark::kMillisecond);

}  // namespace
