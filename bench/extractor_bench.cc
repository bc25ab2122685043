// The extraction chain that runs on every added page: ExtractContext with
// the default chain (Readability, falling back to Basic) and with Basic
// alone, over the engine benchmark's Debian HTML pages (or the HTML
// documentation that is installed, or a generated page). Reports MB/s of
// HTML and the 99th percentile of the time per page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/corpus.h"
#include "server/extractor/builtin.h"
#include "server/extractor/registry.h"

namespace {

namespace fs = std::filesystem;
namespace extractor = vesko::server::extractor;
namespace document = vesko::server::document;

constexpr std::uint64_t kMaxBytes = 16ull << 20;

std::string Generated() {
  std::string page =
      "<!DOCTYPE html><html lang=en><head><title>Generated | Site</title></head><body>"
      "<nav><a href=/>Home</a> <a href=/docs>Docs</a></nav><div class=content>";
  while (page.size() < (128 << 10)) {
    page +=
        "<h2>Section</h2><p>Some words of a paragraph, with a comma, and a <a href=x.html>link</a> to "
        "another page of the documentation.</p><pre>if (a &lt; b) return;</pre>\n";
  }
  return page + "</div><footer>Footer</footer></body></html>";
}

// Pages in sorted path order up to kMaxBytes, as the engine benchmark takes
// them.
const std::vector<document::Document>& Pages() {
  static const std::vector<document::Document> pages = [] {
    std::vector<fs::path> roots = engine_bench::DefaultRoots();
    roots.insert(roots.end(), {"/usr/share/doc/valgrind/html", "/usr/share/doc/libxslt1-dev/html"});
    std::vector<fs::path> paths;
    for (const auto& root : roots) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".html" && it->file_size() <= (1u << 20)) {
          paths.push_back(it->path());
        }
      }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<document::Document> out;
    std::uint64_t total = 0;
    for (const auto& p : paths) {
      if (total >= kMaxBytes) break;
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      document::Document d;
      d.URL = "file://" + p.string();
      d.HTML = ss.str();
      total += d.HTML.size();
      out.push_back(std::move(d));
    }
    if (out.empty()) {
      document::Document d;
      d.URL = "https://example.com/generated.html";
      d.HTML = Generated();
      out.push_back(std::move(d));
    }
    return out;
  }();
  return pages;
}

void Run(benchmark::State& state, const extractor::Registry& registry) {
  const auto& pages = Pages();
  std::vector<document::Document> work = pages;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::size_t i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    document::Document& d = work[i];
    // Extraction leaves the HTML alone; only the fields it writes are reset.
    d.Title.clear();
    d.Text.clear();
    d.Metadata.reset();
    const auto start = std::chrono::steady_clock::now();
    auto st = registry.ExtractContext(vesko::CancelToken(), d);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(st);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    bytes += static_cast<std::int64_t>(d.HTML.size());
    i = (i + 1) % work.size();
  }
  state.SetBytesProcessed(bytes);
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["pages"] = static_cast<double>(pages.size());
  }
}

void BM_ExtractContext_Readability(benchmark::State& state) {
  static const auto registry = extractor::NewDefaultRegistry();
  Run(state, *registry);
}
BENCHMARK(BM_ExtractContext_Readability)->Unit(benchmark::kMicrosecond);

void BM_ExtractContext_Basic(benchmark::State& state) {
  static const auto registry = extractor::mustNewRegistry({std::make_shared<extractor::basicExtractor>()});
  Run(state, *registry);
}
BENCHMARK(BM_ExtractContext_Basic)->Unit(benchmark::kMicrosecond);

}  // namespace
