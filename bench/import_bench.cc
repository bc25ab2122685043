// Sitemap import: parsing a 50,000-entry sitemap (plain and gzip) and
// collecting the pages of a sitemap index of 100 sitemaps served from
// 127.0.0.1. JSON export and import: encoding and reading back 100,000
// documents of about 100 KB of HTML; the watch queue over 100,000 paths. Besides the time, each benchmark reports the peak of heap
// bytes in use during one run above what was in use before it ("peak_MiB";
// operator new and the XML parser's allocations are counted; the parsing
// benchmarks hold the response body before they start) next to the size of
// the document text ("doc_MiB").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "client/records.h"
#include "cmd/export_command.h"
#include "cmd/import/json.h"
#include "cmd/import/sitemap.h"
#include "cmd/import/watch.h"
#include "config/config.h"
#include "logging/log.h"
#include "platform/http/testing/server.h"

namespace {

std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

[[gnu::noinline]] void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const std::int64_t now = g_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

[[gnu::noinline]] void CountedFree(void* p) {
  if (p == nullptr) return;
  g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

// Peak bytes in use while `fn` runs, above the level before it.
template <class Fn>
double PeakMiB(Fn&& fn) {
  const std::int64_t base = g_in_use.load();
  g_peak.store(base);
  fn();
  return static_cast<double>(g_peak.load() - base) / (1 << 20);
}

std::string ImportBenchURLSet(int n, int sitemap) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  doc.reserve(static_cast<std::size_t>(n) * 180 + 200);
  for (int i = 0; i < n; ++i) {
    doc += "  <url>\n    <loc>https://www.example.org/section-" + std::to_string(sitemap) + "/article-" +
           std::to_string(i) + ".html</loc>\n    <lastmod>2024-05-01T10:00:00+00:00</lastmod>\n"
           "    <changefreq>weekly</changefreq>\n    <priority>0.5</priority>\n  </url>\n";
  }
  return doc + "</urlset>\n";
}

std::string ImportBenchGzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void ImportBenchParse(benchmark::State& state, bool gzip) {
  const std::string text = ImportBenchURLSet(50000, 0);
  const std::string bytes = gzip ? ImportBenchGzip(text) : text;
  double peak = 0;
  for (auto _ : state) {
    // The body as the HTTP client hands it over, before the measured part.
    state.PauseTiming();
    std::string body = bytes;
    state.ResumeTiming();
    peak = PeakMiB([&] {
      auto parsed = vesko::cmd::ParseSitemapBytes(std::move(body));
      if (!parsed || parsed->urls.size() != 50000) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(parsed);
    });
  }
  state.counters["doc_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["body_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["peak_MiB"] = peak;
  state.counters["urls/s"] = benchmark::Counter(50000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_SitemapParsePlain50k(benchmark::State& state) { ImportBenchParse(state, false); }
void BM_SitemapParseGzip50k(benchmark::State& state) { ImportBenchParse(state, true); }

// An index naming 100 sitemaps of 1,000 pages each (100,000 pages), all
// fetched over loopback HTTP one after another.
void BM_SitemapCollectIndex100(benchmark::State& state) {
  constexpr int kSitemaps = 100;
  constexpr int kPerSitemap = 1000;
  std::vector<std::string> docs;
  for (int s = 0; s < kSitemaps; ++s) docs.push_back(ImportBenchURLSet(kPerSitemap, s));
  std::string index;
  vesko::platform::http::testing::Server server([&](const vesko::platform::http::testing::ServerRequest& r) {
    const std::string path = r.Path();
    if (path == "/index.xml") return vesko::platform::http::testing::Reply(200, "application/xml", index);
    const int n = std::atoi(path.c_str() + 1);
    return vesko::platform::http::testing::Reply(200, "application/xml", docs[static_cast<std::size_t>(n)]);
  });
  index = "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (int s = 0; s < kSitemaps; ++s) {
    index += "<sitemap><loc>" + server.URL("/" + std::to_string(s) + ".xml") + "</loc></sitemap>";
  }
  index += "</sitemapindex>";
  vesko::config::CrawlerConfig cfg;
  auto reader = vesko::cmd::SitemapReader::New(cfg, nullptr);
  if (!reader) {
    state.SkipWithError("reader");
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    peak = PeakMiB([&] {
      auto urls = reader->Fetch(vesko::CancelToken(), server.URL("/index.xml"));
      if (!urls || urls->size() != static_cast<std::size_t>(kSitemaps * kPerSitemap)) state.SkipWithError("collect");
      benchmark::DoNotOptimize(urls);
    });
  }
  state.counters["doc_MiB"] = static_cast<double>(docs[0].size()) / (1 << 20);
  state.counters["peak_MiB"] = peak;
  state.counters["pages"] = kSitemaps * kPerSitemap;
}

BENCHMARK(BM_SitemapParsePlain50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SitemapParseGzip50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SitemapCollectIndex100)->Unit(benchmark::kMillisecond);

// --- export and import of the JSON export ---

constexpr int kExportBenchDocs = 100000;

// A page of about 100 KB of HTML (tags, entities and quotes to escape) and
// its text.
vesko::client::Document ExportBenchDocument() {
  vesko::client::Document d;
  d.URL = "https://www.example.org/articles/orchard-notes";
  d.Domain = "www.example.org";
  d.Title = "Orchard notes & <pruning> \"tips\"";
  d.HTML = "<!doctype html><html lang=\"en\"><head><title>Orchard notes</title></head><body><article>";
  while (d.HTML.size() < 100000) {
    d.HTML += "<p class=\"note\">Medlars &amp; quinces ripen late; prune the pear tree <em>after</em> the frost, "
              "then mulch.\tKeep \\ the \"old\" wall ties.</p>\n";
  }
  d.HTML += "</article></body></html>";
  while (d.Text.size() < 20000) d.Text += "Medlars & quinces ripen late; prune the pear tree after the frost.\n";
  d.Score = 1.2345;
  d.Added = 1714557600;
  d.Updated = 1714557600;
  d.Language = "en";
  d.Label = "garden";
  d.AddCount = 3;
  d.Metadata = vesko::client::JSONMap{{"source", "bench"}, {"rating", 4.5}};
  d.Processed = true;
  return d;
}

// Export encoding: each document becomes its line and goes through the
// export's write path to /dev/null.
void BM_ExportEncode100k(benchmark::State& state) {
  const vesko::client::Document doc = ExportBenchDocument();
  std::FILE* null = std::fopen("/dev/null", "wb");
  std::int64_t bytes = 0;
  double peak = 0;
  for (auto _ : state) {
    bytes = 0;
    peak = PeakMiB([&] {
      std::string line;
      for (int i = 0; i < kExportBenchDocs; ++i) {
        vesko::client::Document d = doc;
        line.clear();
        if (!vesko::cmd::AppendExportDocument(line, std::move(d))) state.SkipWithError("encode");
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), null);
        bytes += static_cast<std::int64_t>(line.size());
      }
    });
  }
  std::fclose(null);
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.counters["line_KiB"] = static_cast<double>(bytes) / kExportBenchDocs / 1024;
  state.counters["peak_MiB"] = peak;
}

// Import reading: the lines of a 100,000-document export (generated as it
// is read, never held whole) split, decoded and gathered in batches of 100.
void BM_ImportReadLines100k(benchmark::State& state) {
  std::string line;
  if (!vesko::cmd::AppendExportDocument(line, ExportBenchDocument())) state.SkipWithError("encode");
  std::int64_t bytes = 0;
  double peak = 0;
  for (auto _ : state) {
    int docs = 0;
    std::size_t part = 0, at = 0;  // part 0: "[\n"; odd: a line; even: ",\n"; last: "]\n"
    const auto piece = [&](std::size_t p) -> std::string_view {
      if (p == 0) return "[\n";
      if (p == 2 * kExportBenchDocs) return "]\n";
      if (p % 2 == 1) return line;
      return ",\n";
    };
    bytes = 0;
    vesko::ReadFn read = [&](std::span<char> buf) -> vesko::Result<std::size_t> {
      std::size_t n = 0;
      while (n < buf.size() && part <= 2 * kExportBenchDocs) {
        std::string_view p = piece(part);
        const bool with_lf = part % 2 == 1;
        const std::size_t size = p.size() + (with_lf ? 1 : 0);
        const std::size_t take = std::min(buf.size() - n, size - at);
        for (std::size_t i = 0; i < take; ++i) {
          const std::size_t k = at + i;
          buf[n + i] = k < p.size() ? p[k] : '\n';
        }
        n += take;
        at += take;
        if (at == size) {
          ++part;
          at = 0;
        }
      }
      bytes += static_cast<std::int64_t>(n);
      return n;
    };
    peak = PeakMiB([&] {
      vesko::cmd::JSONExportReader reader(read);
      std::vector<vesko::client::Document> batch;
      batch.reserve(100);
      for (;;) {
        auto got = reader.NextLine();
        if (!got) {
          state.SkipWithError(got.error().text().c_str());
          break;
        }
        if (!got->has_value()) break;
        vesko::client::Document d;
        if (!vesko::cmd::DecodeExportDocument(**got, d)) state.SkipWithError("decode");
        batch.push_back(std::move(d));
        ++docs;
        if (batch.size() == 100) batch.clear();
      }
    });
    if (docs != kExportBenchDocs) state.SkipWithError("documents missing");
  }
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
  state.counters["line_KiB"] = static_cast<double>(line.size()) / 1024;
  state.counters["peak_MiB"] = peak;
}

// Watch mode's queue: 100,000 changed paths enqueued, then imported one at
// a time by a no-op import.
void BM_WatchQueue100k(benchmark::State& state) {
  // The per-import log line is not the queue's cost.
  const vesko::logging::Level level = vesko::logging::GlobalLevel();
  vesko::logging::SetGlobalLevel(vesko::logging::Level::kWarn);
  std::vector<std::string> paths;
  paths.reserve(100000);
  for (int i = 0; i < 100000; ++i) paths.push_back("/home/me/notes/dir-" + std::to_string(i % 100) + "/note-" + std::to_string(i) + ".md");
  for (auto _ : state) {
    vesko::cmd::FileImportQueue q;
    const auto now = vesko::cmd::FileImportQueue::Clock::now();
    for (const std::string& p : paths) q.Enqueue(p, false, now, false);
    vesko::CancelSource stop;
    int done = 0;
    const vesko::cmd::ImportCounts counts = q.Run(
        stop.token(),
        [&](const vesko::CancelToken&, const std::string&, bool) -> vesko::Result<bool> {
          if (++done == static_cast<int>(paths.size())) stop.Cancel();
          return false;
        },
        std::chrono::seconds(5));
    benchmark::DoNotOptimize(counts);
    if (done != static_cast<int>(paths.size())) state.SkipWithError("paths missing");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(paths.size()) * static_cast<std::int64_t>(state.iterations()));
  vesko::logging::SetGlobalLevel(level);
}

BENCHMARK(BM_ExportEncode100k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ImportReadLines100k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WatchQueue100k)->Unit(benchmark::kMillisecond);

struct ImportBenchPugiHooks {
  ImportBenchPugiHooks() { pugi::set_memory_management_functions(CountedAlloc, CountedFree); }
} g_pugi_hooks;

}  // namespace

void* operator new(std::size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
