// Document processing and HTML sanitising throughput.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>

#include "server/document/document.h"
#include "server/sanitizer/sanitizer.h"

namespace {

// Whole paragraphs are appended while the size is below `bytes`, so at the sizes used here a page
// overshoots by less than one paragraph plus the closing tags. The "-----BEGIN" text starts like
// the key pattern in BM_Process but goes on in lower case, so the matcher starts on it and then
// fails.
std::string Page(std::size_t bytes) {
  std::string html = "<html lang=\"en\"><head><title>Bench</title></head><body>";
  const std::string para =
      "<p class=\"c\" style=\"color: red\">Some <b>bold</b> words and a <a href=\"https://e.example/x\">link</a> "
      "with -----BEGIN almost a key but not quite.</p>\n";
  while (html.size() < bytes) html += para;
  html += "</body></html>";
  return html;
}

void BM_Process(benchmark::State& state) {
  // Compiled before the loop, so only matching is timed.
  const re2::RE2 pattern("-----BEGIN [A-Z ]*PRIVATE KEY-----|AKIA[0-9A-Z]{16}");
  const std::string html = Page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Each iteration fills a new Document, which puts both copies of `html` inside the timed work.
    vesko::server::document::Document d;
    d.URL = "https://a.example/p?b=2&utm_source=x&a=1#f";
    d.HTML = html;
    d.Text = html;
    auto st = d.ProcessWithSensitivePattern(nullptr, nullptr, &pattern);
    benchmark::DoNotOptimize(st);
  }
  // The page counts once per iteration, although it fills both HTML and Text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_Process)->Arg(10 << 10)->Arg(100 << 10)->Arg(2 << 20);

void BM_SanitizeHTML(benchmark::State& state) {
  const std::string html = Page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vesko::server::sanitizer::SanitizeHTML(html));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_SanitizeHTML)->Arg(10 << 10)->Arg(100 << 10);

}  // namespace

BENCHMARK_MAIN();
