// Text analysis: every page's title and text and every query pass through an
// analyzer, and indexing also counts the tokens into term frequencies with
// term vectors. Measured on real English prose: Debian's HTML documentation
// with its markup stripped.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/freq.h"
#include "korvi/analysis/lang/en/english.h"
#include "korvi/analysis/lang/snowball/snowball_filters.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"
#include "korvi_index_api/options.h"

namespace {

using korvi::analysis::Analyzer;

// Removes tags, scripts and styles and decodes nothing: entities stay as
// they are, which is what a careless extractor would hand over too.
std::string StripTags(const std::string& html) {
  std::string out;
  // Each tag is at least two characters and leaves one space, so the output never outgrows the
  // input and this one reservation is enough.
  out.reserve(html.size());
  bool in_tag = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        // One space stands in for each closed tag, so that words on either side stay separate
        // tokens: "one" and "two" around a line break tag come out as "one two", not "onetwo".
        out.push_back(' ');
      }
      continue;
    }
    if (c == '<') {
      for (const char* skip : {"<script", "<style"}) {
        if (html.compare(i, std::char_traits<char>::length(skip), skip) == 0) {
          // skip + 1 steps over the opening bracket, so the search is for the matching closing
          // tag, in lower case like the two names above.
          const std::string close = std::string("</") + (skip + 1);
          const std::size_t end = html.find(close, i);
          // Jumping to the closing tag drops the whole script or style body, and the in_tag state
          // set below then consumes the closing tag itself. If there is none, i stays put and just
          // the opening tag is removed.
          if (end != std::string::npos) i = end;
        }
      }
      in_tag = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// About 4 MB of documentation text, split into page-sized documents.
const std::vector<std::string>& Documents() {
  // Built on the first call and kept until the process ends, so every benchmark of a run shares
  // one corpus and none pays for reading it twice.
  static const auto* docs = [] {
    auto* v = new std::vector<std::string>();
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With an error code instead of exceptions, a missing directory gives the end iterator and no
    // files, and a failure on the way ends the walk with the files found so far.
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && it->path().extension() == ".html") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the size limit below pick the same files on
    // each run over the same tree.
    std::sort(files.begin(), files.end());
    std::size_t total = 0;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string text = StripTags(html);
      // The limit is tested before each piece, so the total can pass 4 MiB by less than one piece
      // of 16384 bytes; 256 full pieces reach it exactly. Cuts fall at byte offsets and may split
      // a word.
      for (std::size_t off = 0; off < text.size() && total < (4u << 20); off += 16384) {
        v->push_back(text.substr(off, 16384));
        total += v->back().size();
      }
      if (total >= (4u << 20)) break;
    }
    // Without any documentation installed the corpus is a single 1 MiB run of one letter, so the
    // benchmarks still run, but their rates don't compare with those on prose.
    if (v->empty()) v->push_back(std::string(1 << 20, 'x'));
    return v;
  }();
  return *docs;
}

korvi::registry::Cache& Cache() {
  static auto* cache = [] {
    (void)korvi::analysis::RegisterTokenizers();
    (void)korvi::analysis::RegisterTokenFilters();
    (void)korvi::analysis::RegisterCharFilters();
    (void)korvi::analysis::RegisterStopWordLists();
    (void)korvi::analysis::RegisterSnowballStemmers();
    (void)korvi::analysis::RegisterAnalyzers();
    (void)korvi::analysis::en::RegisterEnglish();
    // The components are registered before the cache looks any of them up by name. "default" is
    // defined here and only lower-cases the tokens, with no stop words or stemming.
    auto* c = new korvi::registry::Cache();
    (void)c->DefineAnalyzer("default", nlohmann::json{{"type", "custom"},
                                                      {"tokenizer", "unicode"},
                                                      {"token_filters", nlohmann::json::array({"to_lower"})}});
    return c;
  }();
  return *cache;
}

// Times one full pass over the corpus per iteration: analysis of each document, then its term
// frequencies. An unknown analyzer name skips the benchmark with the lookup's error.
void RunAnalyzer(benchmark::State& state, const char* name, bool term_vectors) {
  auto analyzer = Cache().AnalyzerNamed(name);
  if (!analyzer) {
    state.SkipWithError(analyzer.error().text().c_str());
    return;
  }
  // Fetched before the timed loop, so that reading and stripping the files is not measured.
  const auto& docs = Documents();
  const auto options = term_vectors ? korvi::FieldIndexingOptions(korvi::FieldIndexingOptions::kIndexField | korvi::FieldIndexingOptions::kIncludeTermVectors)
                                    : korvi::FieldIndexingOptions(korvi::FieldIndexingOptions::kIndexField);
  // Both totals grow over all iterations, as the library divides them by the total time: 10 passes
  // over 4 MiB count as 40 MiB.
  std::int64_t bytes = 0, tokens = 0;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      auto stream = (*analyzer)->Analyze(doc);
      tokens += static_cast<std::int64_t>(stream.size());
      auto freqs = korvi::analysis::TokenFrequency(stream, {}, options);
      benchmark::DoNotOptimize(freqs);
      bytes += static_cast<std::int64_t>(doc.size());
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_DefaultAnalyzer(benchmark::State& state) { RunAnalyzer(state, "default", true); }
void BM_StandardAnalyzer(benchmark::State& state) { RunAnalyzer(state, "standard", true); }
// The same analyzer and corpus as BM_StandardAnalyzer without the TokenFrequency step, so the gap
// between the two is roughly the cost of counting terms.
void BM_StandardAnalyzerNoFrequencies(benchmark::State& state) {
  auto analyzer = Cache().AnalyzerNamed("standard");
  const auto& docs = Documents();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      benchmark::DoNotOptimize((*analyzer)->Analyze(doc));
      bytes += static_cast<std::int64_t>(doc.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
void BM_EnglishAnalyzer(benchmark::State& state) { RunAnalyzer(state, "en", true); }

// Calls the tokenizer directly, without the registry, token filters or frequencies, as a floor to
// hold the analyzers against.
void BM_UnicodeTokenizer(benchmark::State& state) {
  const korvi::analysis::UnicodeTokenizer tokenizer;
  const auto& docs = Documents();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      benchmark::DoNotOptimize(tokenizer.Tokenize(doc));
      bytes += static_cast<std::int64_t>(doc.size());
    }
  }
  state.SetBytesProcessed(bytes);
}

// Milliseconds suit these because one iteration covers the whole corpus, not one document.
BENCHMARK(BM_DefaultAnalyzer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardAnalyzer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardAnalyzerNoFrequencies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnglishAnalyzer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnicodeTokenizer)->Unit(benchmark::kMillisecond);

}  // namespace
