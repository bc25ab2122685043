// The reindex over real pages: Debian's HTML documentation under
// /usr/share/doc, each page stored as a web page with its HTML (repeated
// under new addresses up to the document count; stored unextracted, which
// keeps the set-up short), then every index rebuilt
// from the stored pages: the HTML is read back from the content store and
// extracted again, languages resolved, documents written into fresh indexes
// and swapped in.
//
// Reported per run: wall time of the reindex, the same scaled to 10,000
// documents, documents per second, and the peak resident set size during
// the reindex (the kernel's high-water mark is reset before it starts).
// Without documentation pages the benchmark skips.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "config/config.h"
#include "lexota/models/embedded.h"
#include "server/document/document.h"
#include "server/indexer/indexer.h"
#include "server/indexer/multi_batch.h"

namespace {

namespace fs = std::filesystem;
using vesko::server::document::Document;
using vesko::server::indexer::Indexer;

struct ReindexBenchPage {
  std::string path;
  std::string html;
};

// The documentation pages, sorted by path; generated pages over 1 MiB are
// left out.
const std::vector<ReindexBenchPage>& ReindexBenchPages() {
  static const std::vector<ReindexBenchPage> pages = [] {
    std::vector<ReindexBenchPage> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".html") continue;
      if (it->file_size(ec) > (1u << 20)) continue;
      auto html = vesko::ReadFile(it->path());
      if (!html || html->empty()) continue;
      out.push_back({it->path().string(), *std::move(html)});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }();
  return pages;
}

Document ReindexBenchDocument(const std::vector<ReindexBenchPage>& pages, std::size_t n) {
  const ReindexBenchPage& page = pages[n % pages.size()];
  Document d;
  d.URL = "https://docs.example" + page.path;
  std::replace(d.URL.begin(), d.URL.end(), ' ', '_');
  if (n >= pages.size()) d.URL += "?copy=" + std::to_string(n / pages.size());
  d.HTML = page.html;
  // Stored without extraction: filling is not what is measured, and the
  // reindex extracts every page from its stored HTML anyway.
  d.Title = fs::path(page.path).filename().string();
  d.Text = d.Title;
  d.Processed = true;
  return d;
}

// The peak resident set size of the process in KiB (VmHWM).
long ReindexBenchPeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Resets the high-water mark to the current resident size.
void ReindexBenchResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_Reindex(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto& pages = ReindexBenchPages();
  if (pages.size() < 100) {
    state.SkipWithError("too few HTML pages under /usr/share/doc");
    return;
  }
  lexota::RegisterEmbeddedModels();
  const fs::path dir = fs::temp_directory_path() / ("vesko-reindex-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() { fs::remove_all(dir); }
  } remove_dir{dir};
  auto cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = dir.string();
  cfg.indexer.languages = {"en", "de", "fr"};
  auto opened = Indexer::New(cfg);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  auto ix = std::move(*opened);
  std::size_t stored = 0;
  for (std::size_t first = 0; first < count; first += 200) {
    auto batch = ix->NewMultiBatch();
    for (std::size_t n = first; n < std::min(count, first + 200); ++n) {
      Document d = ReindexBenchDocument(pages, n);
      if (batch.Add(d)) ++stored;
    }
    if (auto st = batch.Save(); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }

  vesko::server::indexer::ReindexOptions options;
  options.detect_languages = cfg.indexer.detect_languages;
  options.keep_stopwords = cfg.indexer.keep_stopwords;
  double seconds = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    ReindexBenchResetPeak();
    const auto start = std::chrono::steady_clock::now();
    auto st = ix->Reindex(options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    state.SetIterationTime(s);
    seconds += s;
    peak_kib = std::max(peak_kib, ReindexBenchPeakKiB());
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs > 0 && stored > 0) {
    state.counters["docs"] = static_cast<double>(stored);
    state.counters["docs/s"] = static_cast<double>(stored) * runs / seconds;
    state.counters["s_per_10k"] = seconds / runs * 10'000.0 / static_cast<double>(stored);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  }
  ix->Close();
}
BENCHMARK(BM_Reindex)->Arg(2'000)->Arg(10'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
