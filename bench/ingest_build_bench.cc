// The engine's share of POST /api/batch, one thread, no server: documents
// shaped as the server maps a page (a title and a text for the English
// analyzer with term vectors, six address-like fields indexed whole, five
// numbers, a flag, stored-only fields), each field analysed, then the
// batch's version-17 segment built in memory. The words are those of the
// product benchmark: a title of 5 and a text of 150 to 450 drawn with a
// Zipf-like frequency from 30,000 words of /usr/share/dict/words (without
// it the benchmark skips).
//
// BM_Analyze times the analysis of a batch of 100 documents and BM_Build
// the segment build of such a batch; both run a fixed number of batches so
// that instruction counts (valgrind --tool=callgrind) compare between
// builds: the documents are the same in every run and the analysis memos of
// the thread warm up alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drux/v17/segment_base.h"
#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/lang/en/english.h"
#include "korvi/analysis/lang/snowball/snowball_filters.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/document/document.h"
#include "korvi/registry/registry.h"
#include "product_words.h"

namespace {

using korvi::FieldIndexingOptions;
using Analyzer = std::shared_ptr<const korvi::analysis::Analyzer>;

struct Page {
  std::string url, title, text;
  double added = 0;
};

// `batches` batches of 100 pages, the same in every run.
std::vector<std::vector<Page>> Pages(std::size_t batches) {
  const std::vector<std::string> words = bench_words::ProductWords();
  std::vector<std::vector<Page>> out;
  if (words.size() < 1000) return out;
  bench_words::ProductText make(words);
  std::size_t n = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    auto& batch = out.emplace_back();
    for (int i = 0; i < 100; ++i, ++n) {
      Page p;
      p.url = "http://bench.test/doc/" + std::to_string(n);
      p.title = make.Title();
      p.text = make.Text();
      p.added = 1.7e9 + static_cast<double>(n);
      batch.push_back(std::move(p));
    }
  }
  return out;
}

struct Analyzers {
  Analyzer en;
  Analyzer whole;
};

const Analyzers& TheAnalyzers() {
  static const Analyzers* a = [] {
    (void)korvi::analysis::RegisterTokenizers();
    (void)korvi::analysis::RegisterTokenFilters();
    (void)korvi::analysis::RegisterStopWordLists();
    (void)korvi::analysis::RegisterSnowballStemmers();
    (void)korvi::analysis::RegisterAnalyzers();
    (void)korvi::analysis::en::RegisterEnglish();
    auto* cache = new korvi::registry::Cache();
    (void)cache->DefineAnalyzer("whole", nlohmann::json{{"type", "custom"},
                                                        {"tokenizer", "single"},
                                                        {"token_filters", nlohmann::json::array()}});
    auto* r = new Analyzers;
    if (auto en = cache->AnalyzerNamed("en")) r->en = *en;
    if (auto whole = cache->AnalyzerNamed("whole")) r->whole = *whole;
    return r;
  }();
  return *a;
}

std::vector<std::unique_ptr<korvi::document::Document>> MakeDocuments(const std::vector<Page>& pages) {
  namespace kd = korvi::document;
  const Analyzers& a = TheAnalyzers();
  const FieldIndexingOptions full(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                  FieldIndexingOptions::kIncludeTermVectors);
  const FieldIndexingOptions whole(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                   FieldIndexingOptions::kDocValues);
  const FieldIndexingOptions stored(FieldIndexingOptions::kStoreField);
  const FieldIndexingOptions value(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                   FieldIndexingOptions::kDocValues);
  std::vector<std::unique_ptr<kd::Document>> docs;
  for (const Page& p : pages) {
    auto d = std::make_unique<kd::Document>(p.url);
    d->AddIDField();
    d->AddField(std::make_unique<kd::TextField>("title", std::vector<std::uint64_t>{}, p.title, full, a.en));
    d->AddField(std::make_unique<kd::TextField>("text", std::vector<std::uint64_t>{}, p.text, full, a.en));
    d->AddField(std::make_unique<kd::TextField>("url", std::vector<std::uint64_t>{}, p.url, whole, a.whole));
    d->AddField(std::make_unique<kd::TextField>("domain", std::vector<std::uint64_t>{}, "bench.test", whole, a.whole));
    d->AddField(std::make_unique<kd::TextField>("language", std::vector<std::uint64_t>{}, "en", whole, a.whole));
    d->AddField(std::make_unique<kd::TextField>("label", std::vector<std::uint64_t>{}, "", whole, a.whole));
    d->AddField(std::make_unique<kd::TextField>("favicon_key", std::vector<std::uint64_t>{}, "", whole, a.whole));
    d->AddField(std::make_unique<kd::TextField>("html_key", std::vector<std::uint64_t>{}, "", whole, a.whole));
    d->AddField(std::make_unique<kd::TextField>("metadata", std::vector<std::uint64_t>{}, "{}", stored, nullptr));
    d->AddField(std::make_unique<kd::NumericField>("added", std::vector<std::uint64_t>{}, value, p.added));
    d->AddField(std::make_unique<kd::NumericField>("updated", std::vector<std::uint64_t>{}, value, p.added));
    d->AddField(std::make_unique<kd::NumericField>("add_count", std::vector<std::uint64_t>{}, value, 1));
    d->AddField(std::make_unique<kd::NumericField>("type", std::vector<std::uint64_t>{}, value, 0));
    d->AddField(std::make_unique<kd::NumericField>("user_id", std::vector<std::uint64_t>{}, value, 0));
    d->AddField(std::make_unique<kd::BooleanField>("processed", std::vector<std::uint64_t>{}, true, value));
    docs.push_back(std::move(d));
  }
  return docs;
}

void Analyze(std::vector<std::unique_ptr<korvi::document::Document>>& docs) {
  for (auto& d : docs) {
    d->VisitFields([](korvi::Field& f) {
      if (f.Options().IsIndexed()) f.Analyze();
    });
  }
}

constexpr std::size_t kBatches = 30;

void BM_Analyze(benchmark::State& state) {
  const auto pages = Pages(kBatches);
  if (pages.empty() || !TheAnalyzers().en || !TheAnalyzers().whole) {
    state.SkipWithError("no word list or analyzers");
    return;
  }
  std::size_t b = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto docs = MakeDocuments(pages[b++ % pages.size()]);
    state.ResumeTiming();
    Analyze(docs);
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Analyze)->Iterations(kBatches)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
  const auto pages = Pages(kBatches);
  if (pages.empty() || !TheAnalyzers().en || !TheAnalyzers().whole) {
    state.SkipWithError("no word list or analyzers");
    return;
  }
  std::size_t b = 0;
  // The checksums of the segments built, folded together: the same in every
  // build of the code that makes the same segments.
  std::uint64_t checksums = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto docs = MakeDocuments(pages[b++ % pages.size()]);
    Analyze(docs);
    std::vector<korvi::Document*> batch;
    for (auto& d : docs) batch.push_back(d.get());
    state.ResumeTiming();
    auto seg = drux::v17::NewUsing(batch, nullptr);
    if (!seg) {
      state.SkipWithError(seg.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(seg->second);
    checksums = ((checksums << 7) | (checksums >> 57)) ^ seg->first->MemCRC() ^ (seg->second << 32);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["checksums"] = static_cast<double>(checksums % (std::uint64_t{1} << 52));
}
BENCHMARK(BM_Build)->Iterations(kBatches)->Unit(benchmark::kMillisecond);

}  // namespace
