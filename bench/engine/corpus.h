// The benchmark corpus: Debian's HTML documentation, pages in sorted path
// order, title and visible text extracted with the project's HTML layer.
#ifndef BENCH_ENGINE_CORPUS_H_
#define BENCH_ENGINE_CORPUS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine.h"

namespace engine_bench {

struct CorpusOptions {
  std::vector<std::filesystem::path> roots;
  // Pages are taken in sorted path order until their HTML reaches this size.
  std::uint64_t max_html_bytes = 100ull << 20;
  // Larger files (generated index pages) are left out.
  std::uint64_t max_file_bytes = 1ull << 20;
  // Where the extracted corpus is kept between runs; empty: no cache.
  std::filesystem::path cache_dir;
};

struct Corpus {
  std::vector<Page> pages;
  std::uint64_t html_bytes = 0;
  std::uint64_t text_bytes = 0;  // title + text, as handed to the engines
  std::size_t skipped = 0;        // pages without text or that did not parse
  bool from_cache = false;
};

// The three documentation trees of the Debian packages the benchmark uses.
std::vector<std::filesystem::path> DefaultRoots();

vesko::Result<Corpus> BuildCorpus(const CorpusOptions& options);

// Title and visible text of one page (exposed for checking by hand).
vesko::Status ExtractPage(std::string_view html, std::string& title, std::string& text);

}  // namespace engine_bench

#endif  // BENCH_ENGINE_CORPUS_H_
