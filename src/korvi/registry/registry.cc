/*
 * Holds the process-wide tables that map a component name to the function that makes it, and the
 * free functions that fill and query them. Start-up code calls a Register function, which stores
 * the constructor in the table of its kind. Later a Build function finds the constructor by type
 * and runs it with a configuration map and the caller's cache. Index types and stores take another
 * path: their tables are implemented here, and a lookup hands the constructor itself to the
 * caller, who runs it.
 */
#include "korvi/registry/registry.h"

#include <mutex>

#include <fmt/format.h>

namespace korvi::registry {

namespace {

// The texts are matched to the fields of KindMessages by position: name taken at registration,
// type not found, constructor failed, name already defined in a cache. Swapping two strings still
// compiles but reports the wrong thing. Each '{}' takes the name, except in the build message,
// where it takes the cause.
constexpr KindMessages kAnalyzer{
    "attempted to register duplicate analyzer named '{}'", "no analyzer with name or type '{}' registered",
    "error building analyzer: {}", "analyzer named '{}' already defined"};
constexpr KindMessages kCharFilter{
    "attempted to register duplicate char filter named '{}'", "no char filter with name or type '{}' registered",
    "error building char filter: {}", "char filter named '{}' already defined"};
constexpr KindMessages kTokenizer{
    "attempted to register duplicate tokenizer named '{}'", "no tokenizer with name or type '{}' registered",
    "error building tokenizer: {}", "tokenizer named '{}' already defined"};
constexpr KindMessages kTokenMap{
    "attempted to register duplicate token map named '{}'", "no token map with name or type '{}' registered",
    "error building token map: {}", "token map named '{}' already defined"};
constexpr KindMessages kTokenFilter{
    "attempted to register duplicate token filter named '{}'", "no token filter with name or type '{}' registered",
    "error building token filter: {}", "token filter named '{}' already defined"};
constexpr KindMessages kDateTimeParser{"attempted to register duplicate date time parser named '{}'",
                                       "no date time parser with name or type '{}' registered",
                                       "error building date time parser: {}",
                                       "date time parser named '{}' already defined"};
constexpr KindMessages kHighlighter{
    "attempted to register duplicate highlighter named '{}'", "no highlighter with name or type '{}' registered",
    "error building highlighter: {}", "highlighter named '{}' already defined"};
constexpr KindMessages kFragmenter{
    "attempted to register duplicate fragmenter named '{}'", "no fragmenter with name or type '{}' registered",
    "error building fragmenter: {}", "fragmenter named '{}' already defined"};
constexpr KindMessages kFragmentFormatter{"attempted to register duplicate fragment formatter named '{}'",
                                          "no fragment formatter with name or type '{}' registered",
                                          "error building fragment formatter: {}",
                                          "fragment formatter named '{}' already defined"};
// The first two texts depart from the pattern of the other kinds: a duplicate is reported "with
// type" and a failed lookup mentions "name" only. The tests compare both word for word.
constexpr KindMessages kSynonymSource{"attempted to register duplicate synonym source with type '{}'",
                                      "no synonym source with name '{}' registered",
                                      "error building synonym source: {}", "synonym source named '{}' already defined"};

// Takes no lock itself, so the caller must hold one on the map for the whole call. The keys are
// copied, which keeps the list valid after that lock is gone. Their order is the hash map's and
// unspecified.
template <class Map>
std::vector<std::string> KeysOf(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& [name, c] : map) names.push_back(name);
  return names;
}

}  // namespace

// A function-local static is built on the first call, and concurrent first calls wait for that one
// construction. A namespace-scope object would have no fixed construction order against start-up
// code in other source files. The accessors below work the same way.
AnalyzerRegistry& Analyzers() {
  static AnalyzerRegistry r(kAnalyzer);
  return r;
}
CharFilterRegistry& CharFilters() {
  static CharFilterRegistry r(kCharFilter);
  return r;
}
TokenizerRegistry& Tokenizers() {
  static TokenizerRegistry r(kTokenizer);
  return r;
}
TokenMapRegistry& TokenMaps() {
  static TokenMapRegistry r(kTokenMap);
  return r;
}
TokenFilterRegistry& TokenFilters() {
  static TokenFilterRegistry r(kTokenFilter);
  return r;
}
DateTimeParserRegistry& DateTimeParsers() {
  static DateTimeParserRegistry r(kDateTimeParser);
  return r;
}
HighlighterRegistry& Highlighters() {
  static HighlighterRegistry r(kHighlighter);
  return r;
}
FragmenterRegistry& Fragmenters() {
  static FragmenterRegistry r(kFragmenter);
  return r;
}
FragmentFormatterRegistry& FragmentFormatters() {
  static FragmentFormatterRegistry r(kFragmentFormatter);
  return r;
}
SynonymSourceRegistry& SynonymSources() {
  static SynonymSourceRegistry r(kSynonymSource);
  return r;
}
// Takes no message table: without a cache the kind needs only the duplicate text, which Register
// formats itself. The store registry does the same.
IndexTypeRegistry& IndexTypes() {
  static IndexTypeRegistry r;
  return r;
}
KVStoreRegistry& KVStores() {
  static KVStoreRegistry r;
  return r;
}

// The test and the insert run under one exclusive lock, so when two threads offer the same name
// just one succeeds. A taken name returns before the map is changed, and the constructor passed in
// is dropped.
vesko::Status IndexTypeRegistry::Register(std::string_view name, IndexTypeConstructor constructor) {
  std::unique_lock lock(mu_);
  if (map_.contains(std::string(name))) {
    return vesko::Fail(fmt::format("attempted to register duplicate index encoding named '{}'", name));
  }
  map_.emplace(std::string(name), std::move(constructor));
  return vesko::Ok();
}

// Returns a copy of the constructor, so the caller runs it after the shared lock is released and
// it may use this registry again. The caller must test for an empty function first, since calling
// one throws std::bad_function_call.
IndexTypeConstructor IndexTypeRegistry::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(std::string(name));
  return it == map_.end() ? IndexTypeConstructor() : it->second;
}

// The shared lock spans the copying in KeysOf, so a registration on another thread cannot rehash
// the map midway.
std::vector<std::string> IndexTypeRegistry::Names() const {
  std::shared_lock lock(mu_);
  return KeysOf(map_);
}

// Has a lock and a map of its own, so a store and an index type may carry the same name without
// clashing.
vesko::Status KVStoreRegistry::Register(std::string_view name, KVStoreConstructor constructor) {
  std::unique_lock lock(mu_);
  if (map_.contains(std::string(name))) {
    return vesko::Fail(fmt::format("attempted to register duplicate store named '{}'", name));
  }
  map_.emplace(std::string(name), std::move(constructor));
  return vesko::Ok();
}

// An unknown name gives an empty function, as for index types, and the store is made by the caller
// with no lock held here.
KVStoreConstructor KVStoreRegistry::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(std::string(name));
  return it == map_.end() ? KVStoreConstructor() : it->second;
}

std::vector<std::string> KVStoreRegistry::Names() const {
  std::shared_lock lock(mu_);
  return KeysOf(map_);
}

// Forwards to the registry of its kind, as do the functions below. The status comes back
// unchanged, so the caller sees the duplicate error.
vesko::Status RegisterAnalyzer(std::string_view name, AnalyzerConstructor c) {
  return Analyzers().Register(name, std::move(c));
}
vesko::Status RegisterCharFilter(std::string_view name, CharFilterConstructor c) {
  return CharFilters().Register(name, std::move(c));
}
vesko::Status RegisterTokenizer(std::string_view name, TokenizerConstructor c) {
  return Tokenizers().Register(name, std::move(c));
}
vesko::Status RegisterTokenMap(std::string_view name, TokenMapConstructor c) {
  return TokenMaps().Register(name, std::move(c));
}
vesko::Status RegisterTokenFilter(std::string_view name, TokenFilterConstructor c) {
  return TokenFilters().Register(name, std::move(c));
}
vesko::Status RegisterDateTimeParser(std::string_view name, DateTimeParserConstructor c) {
  return DateTimeParsers().Register(name, std::move(c));
}
vesko::Status RegisterHighlighter(std::string_view name, HighlighterConstructor c) {
  return Highlighters().Register(name, std::move(c));
}
vesko::Status RegisterFragmenter(std::string_view name, FragmenterConstructor c) {
  return Fragmenters().Register(name, std::move(c));
}
vesko::Status RegisterFragmentFormatter(std::string_view name, FragmentFormatterConstructor c) {
  return FragmentFormatters().Register(name, std::move(c));
}
vesko::Status RegisterSynonymSource(std::string_view name, SynonymSourceConstructor c) {
  return SynonymSources().Register(name, std::move(c));
}
vesko::Status RegisterIndexType(std::string_view name, IndexTypeConstructor c) {
  return IndexTypes().Register(name, std::move(c));
}
vesko::Status RegisterKVStore(std::string_view name, KVStoreConstructor c) {
  return KVStores().Register(name, std::move(c));
}

// The caller supplies the store name, store configuration and analysis queue when it runs the
// constructor. An unknown name is no error here, so the caller has to report it.
IndexTypeConstructor IndexTypeConstructorByName(std::string_view name) { return IndexTypes().Find(name); }
KVStoreConstructor KVStoreConstructorByName(std::string_view name) { return KVStores().Find(name); }

// The cache goes on to the constructor, which may look up its own parts in it, as an analyzer does
// for its tokenizer. If type "nope" is not registered, the error reads "no analyzer with name or
// type 'nope' registered".
vesko::Result<std::shared_ptr<const analysis::Analyzer>> AnalyzerBuild(std::string_view type, const Config& config,
                                                                      Cache& cache) {
  return Analyzers().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const analysis::CharFilter>> CharFilterBuild(std::string_view type,
                                                                          const Config& config, Cache& cache) {
  return CharFilters().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const analysis::Tokenizer>> TokenizerBuild(std::string_view type,
                                                                        const Config& config, Cache& cache) {
  return Tokenizers().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const analysis::TokenMap>> TokenMapBuild(std::string_view type, const Config& config,
                                                                      Cache& cache) {
  return TokenMaps().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const analysis::TokenFilter>> TokenFilterBuild(std::string_view type,
                                                                            const Config& config, Cache& cache) {
  return TokenFilters().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const analysis::DateTimeParser>> DateTimeParserBuild(std::string_view type,
                                                                                  const Config& config,
                                                                                  Cache& cache) {
  return DateTimeParsers().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const search::highlight::Highlighter>> HighlighterBuild(std::string_view type,
                                                                                     const Config& config,
                                                                                     Cache& cache) {
  return Highlighters().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const search::highlight::Fragmenter>> FragmenterBuild(std::string_view type,
                                                                                   const Config& config,
                                                                                   Cache& cache) {
  return Fragmenters().Build(type, config, cache);
}
vesko::Result<std::shared_ptr<const search::highlight::FragmentFormatter>> FragmentFormatterBuild(
    std::string_view type, const Config& config, Cache& cache) {
  return FragmentFormatters().Build(type, config, cache);
}
// Looks up whatever type it is given. The rule that a defined synonym source uses the type
// "synonym" is not applied here.
vesko::Result<std::shared_ptr<const analysis::SynonymSource>> SynonymSourceBuild(std::string_view type,
                                                                                const Config& config,
                                                                                Cache& cache) {
  return SynonymSources().Build(type, config, cache);
}

}  // namespace korvi::registry
