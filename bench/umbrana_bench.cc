// The legacy row index on both stores: documents per second written in
// batches of 100, and the latency of one term search (open a reader, walk a
// term's postings, close).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "korvi/document/document.h"
#include "korvi/index/umbrana/umbrana.h"

namespace {

using korvi::umbrana::UmbranaIndex;

// Splits at spaces, as a plain analyzer would, so the figures are the
// index's rather than the analysis chain's.
class SpaceAnalyzer final : public korvi::analysis::Analyzer {
 public:
  // Offsets are byte positions with an exclusive end, and positions count from 1. A run of spaces
  // yields no empty token and uses up no position: "echo  golf" with two spaces gives echo at 0 to
  // 4, position 1, and golf at 6 to 10, position 2.
  korvi::analysis::TokenStream Analyze(std::string_view input) const override {
    korvi::analysis::TokenStream out;
    std::size_t start = 0;
    std::int64_t pos = 1;
    while (start < input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      if (end > start) {
        korvi::analysis::Token t;
        t.Start = static_cast<std::int64_t>(start);
        t.End = static_cast<std::int64_t>(end);
        t.Term.assign(input.substr(start, end - start));
        t.Position = pos++;
        out.push_back(std::move(t));
      }
      start = end + 1;
    }
    return out;
  }
};

const char* kStores[] = {"lindel", "skorndb"};

const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo",     "foxtrot", "golf",  "hotel",
                              "india", "juliet", "kilo",   "lima",  "mike", "november", "oscar", "papa"};

// Draws min_words to min_words + spread - 1 words, so (3, 4) gives 3 to 6 and (40, 40) gives 40 to
// 79. spread must be above zero, as it is the divisor.
std::string Body(std::mt19937& rng, int min_words, int spread) {
  std::string body;
  const int words = min_words + static_cast<int>(rng() % static_cast<unsigned>(spread));
  for (int w = 0; w < words; ++w) {
    if (w > 0) body += ' ';
    body += kWords[rng() % std::size(kWords)];
  }
  return body;
}

// The index keeps company with a queue passed by pointer, so the queue is declared first and
// destroyed last. The fixed seed gives both stores the same documents.
struct Fixture {
  std::filesystem::path dir;
  korvi::AnalysisQueue queue{4};
  std::unique_ptr<UmbranaIndex> index;
  std::shared_ptr<const korvi::analysis::Analyzer> analyzer = std::make_shared<SpaceAnalyzer>();
  std::mt19937 rng{42};
  std::uint64_t next = 0;

  explicit Fixture(const std::string& store) {
    (void)korvi::umbrana::RegisterUmbranaIndexType();
    // Process id and store name keep parallel runs and the two stores apart.
    dir = std::filesystem::temp_directory_path() / ("umbrana_bench_" + std::to_string(::getpid()) + "_" + store);
    std::filesystem::create_directories(dir);
    korvi::registry::Config c = korvi::registry::Config::object();
    c["path"] = store == "lindel" ? std::string() : (dir / "store.db").string();
    index = std::make_unique<UmbranaIndex>(store, c, &queue);
    if (!index->Open()) std::abort();
  }
  ~Fixture() {
    (void)index->Close();
    // Removed only after the index is closed, so the next fixture of the same name starts empty.
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<korvi::Document> Doc() {
    namespace d = korvi::document;
    // Ids are never reused within a fixture, so each update adds a document instead of replacing
    // one.
    auto doc = std::make_shared<d::Document>("doc" + std::to_string(next++));
    doc->AddField(std::make_unique<d::TextField>("title", std::vector<std::uint64_t>{}, Body(rng, 3, 4),
                                                 3, analyzer));
    doc->AddField(std::make_unique<d::TextField>("body", std::vector<std::uint64_t>{},
                                                 Body(rng, 40, 40), 1 | 2 | 4, analyzer));
    return doc;
  }

  void Batch(int n) {
    korvi::Batch b;
    for (int i = 0; i < n; ++i) b.Update(Doc());
    if (!index->Batch(b)) std::abort();
  }
};

void BM_UmbranaBatch100(benchmark::State& state) {
  Fixture f(kStores[state.range(0)]);
  // Generating the documents is timed too, and the index grows from one iteration to the next.
  for (auto _ : state) f.Batch(100);
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetLabel(kStores[state.range(0)]);
}
// Wall-clock time is used because the default CPU time covers the calling thread alone and would
// miss work done on other threads.
BENCHMARK(BM_UmbranaBatch100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A term held by about a third of 10,000 documents.
void BM_UmbranaTermSearch(benchmark::State& state) {
  // A title draws 3 to 6 of 16 words, so it contains "alpha" with a chance of 18% to 32%, about a
  // quarter overall.
  Fixture f(kStores[state.range(0)]);
  for (int i = 0; i < 100; ++i) f.Batch(100);
  korvi::TermFieldDoc rec;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    auto r = f.index->Reader();
    auto t = (*r)->TermFieldReader(nullptr, "alpha", "title", true, true, false);
    for (;;) {
      // The record is reused for every hit, so it is cleared before each Next.
      rec.Reset();
      auto d = (*t)->Next(&rec);
      // An error and a null record both end the walk.
      if (!d || *d == nullptr) break;
      ++hits;
    }
    (void)(*t)->Close();
    (void)(*r)->Close();
  }
  benchmark::DoNotOptimize(hits);
  state.SetLabel(kStores[state.range(0)]);
}
BENCHMARK(BM_UmbranaTermSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
