// The query set, drawn deterministically from the corpus: single common and
// rare terms, two- and three-term AND queries and two-word phrases.
#ifndef BENCH_ENGINE_QUERIES_H_
#define BENCH_ENGINE_QUERIES_H_

#include <cstdint>
#include <vector>

#include "engine.h"

namespace engine_bench {

struct QueryOptions {
  std::size_t per_class = 60;
  std::uint64_t seed = 20261214;
};

// Words are plain lower-case ASCII words of 3 to 20 letters that stand
// alone in the text (no apostrophe, digit, dot or hyphen joined to them, so
// every engine's tokenizer sees the same word) and are not stop words.
std::vector<Query> MakeQueries(const std::vector<Page>& pages, const QueryOptions& options);

}  // namespace engine_bench

#endif  // BENCH_ENGINE_QUERIES_H_
