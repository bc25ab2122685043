// Search latency over indexers on disk holding 10,000 or 100,000 generated
// pages spread over five language indexes: plain word queries, a phrase, a
// field filter, anchored and unanchored url_re:, has:, facets, sort:date and
// the tenth page reached by page keys.
//
// Reported per case: the median and 99th percentile of one search's
// latency (microseconds) and the heap allocations per search.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "server/indexer/indexer.h"
#include "server/indexer/search.h"
#include "alloc_count.h"

namespace {

namespace fs = std::filesystem;
using vesko::server::document::Document;
using vesko::server::indexer::Indexer;
using vesko::server::indexer::Query;

// Pages take these in turn by number (n % 5), so each language index receives a fifth of the
// corpus: 2,000 of 10,000 pages.
constexpr const char* kLanguages[] = {"en", "de", "fr", "es", "it"};
constexpr const char* kWords[] = {
    "search", "engine", "garden", "river", "mountain", "coffee", "library", "window", "market", "planet",
    "signal", "forest", "bridge", "winter", "summer", "castle", "engine", "rocket", "harbor", "silver",
    "orange", "pepper", "violin", "canvas", "shadow", "meadow", "thunder", "crystal", "lantern", "compass"};
// Taken from the array itself, so a word added to the list joins both the random draw and the
// cycle of URL paths.
constexpr std::size_t kWordCount = std::size(kWords);

// Owns an indexer together with the directory it writes to. Build keeps these in a static map, so
// the destructor runs when the program exits, not after each case.
struct Corpus {
  fs::path dir;
  std::unique_ptr<Indexer> ix;
  std::string error;
  ~Corpus() {
    // The indexer is closed before its files go. The member would otherwise be destroyed only
    // after this body, when the directory is already removed. ix is null if Indexer::New failed.
    if (ix) ix->Close();
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The indexer of `size` pages, built once per size and kept for the run.
Corpus& Build(std::size_t size) {
  // Map nodes don't move on insertion, so a reference returned for 10,000 pages stays valid when
  // the 100,000 entry is added.
  static std::map<std::size_t, Corpus> built;
  auto [it, inserted] = built.try_emplace(size);
  Corpus& c = it->second;
  if (!inserted) return c;
  // The size separates the two corpora that exist at once, and the process id separates runs going
  // on at the same time.
  c.dir = fs::temp_directory_path() / fmt::format("vesko-search-bench-{}-{}", size, ::getpid());
  fs::remove_all(c.dir);
  auto cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = c.dir.string();
  cfg.indexer.detect_languages = false;
  auto ix = Indexer::New(cfg);
  if (!ix) {
    c.error = ix.error().text();
    return c;
  }
  c.ix = std::move(*ix);
  // The fixed seed repeats the same word sequence from run to run, which keeps timings comparable.
  // Only the dates depend on the clock.
  std::mt19937_64 rng(42);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> word(0, kWordCount - 1);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (std::size_t n = 0; n < size; ++n) {
    Document d;
    // Sites repeat every 200 pages, which sets how selective the filters are: of 10,000 pages,
    // site7 holds 50, and the anchored pattern, covering site10 to site19, fits 500.
    d.URL = fmt::format("https://site{}.example/{}/page{}", n % 200, kWords[n % kWordCount], n);
    d.Title = fmt::format("{} {} {}", kWords[word(rng)], kWords[word(rng)], n);
    std::string text;
    // Sixty draws from 30 entries leave out a given word such as "garden" in about 13% of the
    // texts, so a one-word query has a very large set of hits to rank.
    for (int w = 0; w < 60; ++w) {
      text += kWords[word(rng)];
      text.push_back(' ');
    }
    d.Text = std::move(text);
    d.LanguageOverride = kLanguages[n % std::size(kLanguages)];
    // Dates step back an hour per page and start over after 1,000 pages, so ten pages of 10,000
    // share each timestamp and sort:date has ties to handle.
    d.Updated = now - static_cast<std::int64_t>(n % 1000) * 3600;
    if (n % 7 == 0) d.AddMetadata("author", "someone");
    if (auto st = c.ix->Add(d); !st) {
      c.error = st.error().text();
      return c;
    }
  }
  return c;
}

struct Case {
  const char* name;
  const char* text;
  bool facets = false;
  int pages = 1;  // the search timed is the last of this many pages
};

// A row's position is the benchmark's second argument. Args takes the count from this table, so a
// new row is registered without further edits, while reordering rows changes the argument numbers
// but not the labels.
const Case kCases[] = {
    {"one_word", "garden"},
    {"two_words", "garden river"},
    {"five_words", "garden river coffee winter bridge"},
    {"phrase", "\"garden river\""},
    {"field_filter", "site:site7.example garden"},
    {"url_re_anchored", "url_re:^https://site1[0-9]\\.example/ garden"},
    {"url_re_unanchored", "url_re:page12 garden"},
    {"has", "has:metadata.author garden"},
    {"facets", "garden", true},
    {"sort_date", "sort:date garden"},
    {"page_10", "garden", false, 10},
};

void BM_Search(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Case& c = kCases[state.range(1)];
  Corpus& corpus = Build(size);
  if (!corpus.ix) {
    state.SkipWithError(corpus.error.c_str());
    return;
  }
  state.SetLabel(c.name);
  std::vector<double> micros;
  std::uint64_t allocations = 0;
  std::uint64_t searches = 0;
  for (auto _ : state) {
    Query q;
    q.Text = c.text;
    q.Limit = 10;
    q.Highlight = "HTML";
    q.Facets = c.facets;
    for (int page = 1; page < c.pages; ++page) {
      auto r = corpus.ix->Search(q);
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
    }
    // The counter is read just outside the clock readings, so neither filling the query nor
    // storing the sample is counted.
    const auto before = g_allocations.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    auto r = corpus.ix->Search(q);
    const auto took = std::chrono::steady_clock::now() - start;
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++searches;
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Documents.data());
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  // With no samples, size() - 1 would wrap round and the lookups below would read past the end.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // An even count takes the upper of the two middle samples: with 10, index 5.
  state.counters["p50_us"] = micros[micros.size() / 2];
  // Integer arithmetic picks the rank: 200 samples give index 198. Up to 100 samples it is the
  // slowest one, e.g. 50 * 99 / 100 = 49.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["allocs_per_query"] = static_cast<double>(allocations) / static_cast<double>(searches);
}

// Registers 2 x 11 combinations, the smaller size first.
void Args(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {10'000, 100'000}) {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(std::size(kCases)); ++i) b->Args({size, i});
  }
}

BENCHMARK(BM_Search)->Apply(Args)->Unit(benchmark::kMicrosecond);

}  // namespace
