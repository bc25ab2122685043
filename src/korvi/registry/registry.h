// The component registry: everything the engine can choose by name.
//
// Two levels: global registries, one per component kind, mapping a type name
// to a constructor (filled by each library's explicit start-up registration
// call, before any index is opened); and a Cache per index mapping holding
// the components built for it, each built once on first use or defined from a
// configuration map under its own name.
#ifndef KORVI_REGISTRY_REGISTRY_H_
#define KORVI_REGISTRY_REGISTRY_H_

#include <functional>
#include <mutex>
#include <type_traits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/token_map.h"
#include "korvi/registry/cache.h"
#include "korvi/registry/kvstore.h"
#include "korvi_index_api/analysis_queue.h"
#include "korvi_index_api/index.h"

namespace korvi::registry {

// The two kinds without a cache.
using IndexTypeConstructor = std::function<vesko::Result<std::unique_ptr<Index>>(
    std::string_view storeName, const Config& storeConfig, AnalysisQueue& queue)>;
using KVStoreConstructor =
    std::function<vesko::Result<std::unique_ptr<KVStore>>(std::shared_ptr<MergeOperator> mergeOperator,
                                                          const Config& config)>;

// The twelve global registries.
using AnalyzerRegistry = ComponentRegistry<const analysis::Analyzer>;
using CharFilterRegistry = ComponentRegistry<const analysis::CharFilter>;
using TokenizerRegistry = ComponentRegistry<const analysis::Tokenizer>;
using TokenMapRegistry = ComponentRegistry<const analysis::TokenMap>;
using TokenFilterRegistry = ComponentRegistry<const analysis::TokenFilter>;
using DateTimeParserRegistry = ComponentRegistry<const analysis::DateTimeParser>;
using HighlighterRegistry = ComponentRegistry<const search::highlight::Highlighter>;
using FragmenterRegistry = ComponentRegistry<const search::highlight::Fragmenter>;
using FragmentFormatterRegistry = ComponentRegistry<const search::highlight::FragmentFormatter>;
using SynonymSourceRegistry = ComponentRegistry<const analysis::SynonymSource>;

class IndexTypeRegistry {
 public:
  vesko::Status Register(std::string_view name, IndexTypeConstructor constructor);
  // An empty function when nothing is registered under `name`.
  IndexTypeConstructor Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, IndexTypeConstructor> map_;
};

class KVStoreRegistry {
 public:
  vesko::Status Register(std::string_view name, KVStoreConstructor constructor);
  KVStoreConstructor Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, KVStoreConstructor> map_;
};

// The process-wide registries.
AnalyzerRegistry& Analyzers();
CharFilterRegistry& CharFilters();
TokenizerRegistry& Tokenizers();
TokenMapRegistry& TokenMaps();
TokenFilterRegistry& TokenFilters();
DateTimeParserRegistry& DateTimeParsers();
HighlighterRegistry& Highlighters();
FragmenterRegistry& Fragmenters();
FragmentFormatterRegistry& FragmentFormatters();
SynonymSourceRegistry& SynonymSources();
IndexTypeRegistry& IndexTypes();
KVStoreRegistry& KVStores();

// Registration: the constructor is stored under a free name; a taken name
// changes nothing and fails ("attempted to register duplicate ...").
// Start-up code treats a failure as fatal.
// Runs a library's start-up registration once, however often and from however
// many threads it is called, and gives every call the first result. Pass a
// lambda: each lambda is a type of its own and so gets its own once-flag
// (a function pointer would share one flag with every other pointer).
template <class F>
vesko::Status RegisterOnce(F registration) {
  static_assert(std::is_class_v<F>, "RegisterOnce takes a lambda");
  static std::once_flag once;
  static vesko::Status status;
  std::call_once(once, [&] { status = registration(); });
  return status;
}

vesko::Status RegisterAnalyzer(std::string_view name, AnalyzerConstructor constructor);
vesko::Status RegisterCharFilter(std::string_view name, CharFilterConstructor constructor);
vesko::Status RegisterTokenizer(std::string_view name, TokenizerConstructor constructor);
vesko::Status RegisterTokenMap(std::string_view name, TokenMapConstructor constructor);
vesko::Status RegisterTokenFilter(std::string_view name, TokenFilterConstructor constructor);
vesko::Status RegisterDateTimeParser(std::string_view name, DateTimeParserConstructor constructor);
vesko::Status RegisterHighlighter(std::string_view name, HighlighterConstructor constructor);
vesko::Status RegisterFragmenter(std::string_view name, FragmenterConstructor constructor);
vesko::Status RegisterFragmentFormatter(std::string_view name, FragmentFormatterConstructor constructor);
vesko::Status RegisterSynonymSource(std::string_view name, SynonymSourceConstructor constructor);
vesko::Status RegisterIndexType(std::string_view name, IndexTypeConstructor constructor);
vesko::Status RegisterKVStore(std::string_view name, KVStoreConstructor constructor);

// An empty function when nothing is registered under `name`.
IndexTypeConstructor IndexTypeConstructorByName(std::string_view name);
KVStoreConstructor KVStoreConstructorByName(std::string_view name);

// Build functions: look `type` up in the kind's registry and call its
// constructor ("no ... with name or type '%s' registered" when absent,
// "error building ...: <cause>" when the constructor fails).
vesko::Result<std::shared_ptr<const analysis::Analyzer>> AnalyzerBuild(std::string_view type, const Config& config,
                                                                      Cache& cache);
vesko::Result<std::shared_ptr<const analysis::CharFilter>> CharFilterBuild(std::string_view type,
                                                                          const Config& config, Cache& cache);
vesko::Result<std::shared_ptr<const analysis::Tokenizer>> TokenizerBuild(std::string_view type,
                                                                        const Config& config, Cache& cache);
vesko::Result<std::shared_ptr<const analysis::TokenMap>> TokenMapBuild(std::string_view type, const Config& config,
                                                                      Cache& cache);
vesko::Result<std::shared_ptr<const analysis::TokenFilter>> TokenFilterBuild(std::string_view type,
                                                                            const Config& config, Cache& cache);
vesko::Result<std::shared_ptr<const analysis::DateTimeParser>> DateTimeParserBuild(std::string_view type,
                                                                                  const Config& config,
                                                                                  Cache& cache);
vesko::Result<std::shared_ptr<const search::highlight::Highlighter>> HighlighterBuild(std::string_view type,
                                                                                     const Config& config,
                                                                                     Cache& cache);
vesko::Result<std::shared_ptr<const search::highlight::Fragmenter>> FragmenterBuild(std::string_view type,
                                                                                   const Config& config,
                                                                                   Cache& cache);
vesko::Result<std::shared_ptr<const search::highlight::FragmentFormatter>> FragmentFormatterBuild(
    std::string_view type, const Config& config, Cache& cache);
vesko::Result<std::shared_ptr<const analysis::SynonymSource>> SynonymSourceBuild(std::string_view type,
                                                                                const Config& config,
                                                                                Cache& cache);

}  // namespace korvi::registry

#endif  // KORVI_REGISTRY_REGISTRY_H_
