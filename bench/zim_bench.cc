// ZIM import: the first pass (URL identification and the redirect map) over
// an archive of 100,000 small pages and 10,000 redirects, and the second
// pass's reading and link rewriting of every identified page.
//
// First pass: entries per second ("entries/s"), the peak of heap bytes in
// use during the pass above the level before it ("peak_MiB"), and the heap
// bytes the page and redirect maps hold once it is over, per entry
// ("map_bytes_per_entry"). Second pass: MB/s of page HTML read and
// rewritten. The archive is written once into a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <zim/archive.h>
#include <zim/entry.h>
#include <zim/item.h>
#include <zim/writer/creator.h>
#include <zim/writer/item.h>

#include "cmd/import/common.h"
#include "cmd/import/zim.h"
#include "cmd/import/zim_url.h"

namespace {

// Both counters are fed by the replaced operator new and operator delete at the end of the file,
// so memory taken by calling malloc directly is not in them. They are atomic because allocations
// can come from several threads at once.
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

// Returns null on failure with the counters untouched; the operators that call it decide between
// throwing and passing the null on. The size added is what malloc_usable_size reports, not `n`, so
// the allocator's rounding counts as heap in use.
[[gnu::noinline]] void* CountedAlloc(std::size_t n) {
  // malloc(0) may return null, which the throwing operators would take for exhausted memory, so
  // zero bytes become one.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = g_in_use.fetch_add(size) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once this value is stored or another thread
  // has stored one at least as high. With `now` at 500 and 300 read, a concurrent 600 makes the
  // exchange fail, and 500 is then dropped.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

[[gnu::noinline]] void CountedFree(void* p) {
  if (p == nullptr) return;
  // The size has to be read before the block is freed, and by the same measure that CountedAlloc
  // added, or the running sum would drift.
  g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

constexpr int kPages = 100000;
constexpr int kRedirects = 10000;

std::string PagePath(int i) { return "wiki/Page_" + std::to_string(i); }

// The archive, written on first use.
const std::string& Archive() {
  static const std::string file = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "vesko-zim-bench").string();
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/pages.zim";
    // An archive from an earlier run is reused as it stands, so a change to the counts or the page
    // text shows only once that file is deleted.
    if (std::filesystem::exists(path)) return path;
    zim::writer::Creator c;
    c.configIndexing(false, "");
    c.configNbWorkers(2);
    c.startZimCreation(path);
    for (int i = 0; i < kPages; ++i) {
      std::string html = "<!doctype html><html><head><title>Page " + std::to_string(i) +
                         "</title><link rel=\"canonical\" href=\"https://wiki.example/" + PagePath(i) +
                         "\"></head><body><h1>Page " + std::to_string(i) + "</h1><p>";
      for (int k = 1; k <= 8; ++k) {
        // The modulo keeps each target an existing page: for page 99999 and k = 1, 107918 wraps to
        // 7918. The eight targets of a page differ, as the largest step, 63352, is below kPages.
        // The links are relative to "wiki/", where the pages lie.
        html += "See <a href=\"Page_" + std::to_string((i + k * 7919) % kPages) + "#s" + std::to_string(k) +
                "\">page " + std::to_string(k) + "</a> about a topic of some length. ";
      }
      html += "<a href=\"Redirect_" + std::to_string(i % kRedirects) + "\">redirect</a></p></body></html>";
      c.addItem(zim::writer::StringItem::create(PagePath(i), "text/html", "Page " + std::to_string(i),
                                                zim::writer::Hints(), html));
    }
    for (int i = 0; i < kRedirects; ++i) {
      // The highest target is page 29997, so each redirect leads to a page that exists; this holds
      // only while kRedirects stays within about a third of kPages.
      c.addRedirection("wiki/Redirect_" + std::to_string(i), "Redirect " + std::to_string(i), PagePath(i * 3));
    }
    c.addMetadata("Name", "bench");
    c.finishZimCreation();
    return path;
  }();
  return file;
}

void BM_ZIMFirstPass(benchmark::State& state) {
  zim::Archive archive(Archive());
  double peak = 0, per_entry = 0;
  for (auto _ : state) {
    std::ostringstream err;
    vesko::cmd::ImportCounts counts;
    const std::int64_t before = g_in_use.load();
    // The peak starts again from the current level; otherwise the higher mark left by writing the
    // archive or by an earlier iteration would hide that of this pass.
    g_peak.store(before);
    {
      auto resolver = vesko::cmd::ZIMURLResolver::New("");
      auto kept = vesko::cmd::IdentifyZIMEntries({}, archive, *resolver, counts, 1 << 20, err);
      if (!kept || kept->size() != kPages) state.SkipWithError("first pass failed");
      // Read while `resolver` and `kept` are still alive, since their memory is what is being
      // measured; after the closing brace it would be gone. Each iteration overwrites both
      // figures, so the last one is reported.
      per_entry = static_cast<double>(g_in_use.load() - before) / (kPages + kRedirects);
      peak = static_cast<double>(g_peak.load() - before) / (1 << 20);
    }
  }
  state.SetItemsProcessed(state.iterations() * (kPages + kRedirects));
  // The value is the count for one iteration; the flag multiplies it by the number of iterations
  // and divides by the measured time.
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(kPages + kRedirects), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MiB"] = peak;
  state.counters["map_bytes_per_entry"] = per_entry;
}
BENCHMARK(BM_ZIMFirstPass)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ZIMSecondPassRewrite(benchmark::State& state) {
  zim::Archive archive(Archive());
  std::ostringstream err;
  vesko::cmd::ImportCounts counts;
  auto resolver = vesko::cmd::ZIMURLResolver::New("");
  // Runs ahead of the timed loop, so its cost stays out of the result. It also fills the resolver,
  // whose pages() the loop looks up by path.
  auto kept = vesko::cmd::IdentifyZIMEntries({}, archive, *resolver, counts, 1 << 20, err);
  if (!kept) {
    state.SkipWithError("first pass failed");
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::uint32_t index : *kept) {
      // The argument is a position in path order, not a path string.
      const zim::Entry entry = archive.getEntryByPath(static_cast<zim::entry_index_type>(index));
      // Passing false means redirects are not followed, so the indexes in `kept` must name real
      // items. `blob` has to stay alive through the rewrite, which reads its bytes through a view.
      const zim::Blob blob = entry.getItem(false).getData();
      const std::string path = entry.getPath();
      auto out = resolver->RewriteLinks(path, std::string_view(blob.data(), blob.size()),
                                        resolver->pages().at(path));
      if (!out) state.SkipWithError("rewrite failed");
      benchmark::DoNotOptimize(out);
      // Counts the HTML read, not the rewritten text, so the rate does not shift when rewriting
      // makes pages longer or shorter.
      bytes += static_cast<std::int64_t>(blob.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ZIMSecondPassRewrite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// These replacements must stand in the global namespace and apply to the whole program, not just
// to the benchmarks. Each form of new and delete here goes through the same malloc and free pair,
// so blocks may be counted in and out by different forms.
void* operator new(std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
// The size argument is ignored, because CountedFree asks the allocator for the size that was
// added.
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

BENCHMARK_MAIN();
