// What the engine-index benchmarks share: the components they register and
// the vocabulary of their synthetic articles.
#ifndef VESKO_BENCH_KORVI_BENCH_CORPUS_H_
#define VESKO_BENCH_KORVI_BENCH_CORPUS_H_

#include <iterator>
#include <random>
#include <string>

#include "korvi/analysis/datetime/datetime.h"
#include "korvi/analysis/lang/all/catalogue.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/mapping/mapping.h"
#include "korvi/search/highlight/highlighter/html/html.h"

namespace korvi_bench {

inline const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo",     "foxtrot", "golf",  "hotel",
                                     "india", "juliet", "kilo",   "lima",  "mike", "november", "oscar", "papa"};
inline const char* const kCategories[] = {"news", "sport", "tech", "arts", "travel"};

// Registers analyzers, date parsers, mapping and highlight components and the
// segmented index type, once.
inline void Register() {
  static const bool done = [] {
    (void)korvi::analysis::lang::RegisterLanguageAnalyzers();
    (void)korvi::analysis::datetime::RegisterDateTimeParsers();
    (void)korvi::mapping::RegisterMappingComponents();
    (void)korvi::search::highlight::highlighter::html::RegisterHighlightComponents();
    brenix::dru::RegisterSegmentPlugins();
    (void)brenix::RegisterBrenixIndexType();
    return true;
  }();
  (void)done;
}

// An article body of `min_words` to `min_words + spread - 1` vocabulary words.
inline std::string Body(std::mt19937& rng, int min_words, int spread) {
  std::string body;
  const int words = min_words + static_cast<int>(rng() % static_cast<unsigned>(spread));
  for (int w = 0; w < words; ++w) {
    if (w > 0) body += ' ';
    body += kWords[rng() % std::size(kWords)];
  }
  return body;
}

inline const char* Category(std::mt19937& rng) { return kCategories[rng() % std::size(kCategories)]; }

}  // namespace korvi_bench

#endif  // VESKO_BENCH_KORVI_BENCH_CORPUS_H_
