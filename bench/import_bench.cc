// Sitemap import: parsing a 50,000-entry sitemap (plain and gzip) and
// collecting the pages of a sitemap index of 100 sitemaps served from
// 127.0.0.1. Besides the time, each benchmark reports the peak of heap
// bytes in use during one run above what was in use before it ("peak_MiB";
// operator new and the XML parser's allocations are counted; the parsing
// benchmarks hold the response body before they start) next to the size of
// the document text ("doc_MiB").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "cmd/import_sitemap.h"
#include "config/config.h"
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
