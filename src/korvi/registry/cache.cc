/*
 * Gives one mapping its set of named components, built on demand or from a configuration, and
 * answers questions about its nested-field prefixes. Cache methods forward to one TypedCache per
 * kind, which ties that kind's stored instances to its registry of constructors. They pass *this
 * along so that a constructor can fetch the components it depends on from the same cache. The
 * prefix table is separate: InitOnce fills it, and the queries then read it under a shared lock.
 */
#include "korvi/registry/cache.h"

#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::registry {

// Carries no name or kind. TypedCache::Define recognises it with Is and replaces it with the
// kind's own message, which includes the name.
const vesko::Error ErrAlreadyDefined = vesko::Error::Sentinel("item already defined");

const Config& EmptyConfig() {
  // An empty object rather than null, so constructors can read keys from it.
  static const Config empty = Config::object();
  return empty;
}

// One counter per thread, shared by the caches of all kinds, because a constructor of one kind may
// look up another kind. ItemNamed raises it around a build it has marked, and a thread with a
// count above zero does not wait for other builders. Otherwise two threads, each building what the
// other needs, would wait forever. Builds made by DefineItem are not counted; they are not marked
// either, so no thread waits for them.
int& BuildsInFlightOnThisThread() {
  thread_local int count = 0;
  return count;
}

vesko::Result<std::string> TypeFromConfig(const Config& config) {
  // A null or an array gets the same message as an object without the key.
  if (!config.is_object()) return vesko::Fail("'type' property is not defined");
  auto it = config.find("type");
  if (it == config.end()) return vesko::Fail("'type' property is not defined");
  // Must come before get, which throws on a value of another type. A "type" of 5 gives "'type'
  // property must be a string, not number".
  if (!it->is_string()) return vesko::Fail(fmt::format("'type' property must be a string, not {}", it->type_name()));
  return it->get<std::string>();
}

void NestedFieldCache::InitOnce(vesko::FunctionRef<PrefixDepth()> builder) {
  // Callers that arrive during the first run block until it ends. The write lock is still needed,
  // because readers do not go through once_. The builder must not call back into this object,
  // since neither lock can be taken twice by one thread. If it throws, the table stays unchanged
  // and the next call tries again.
  std::call_once(once_, [&] {
    std::unique_lock lock(mu_);
    prefix_depth_ = builder();
  });
}

// With prefixes "a" at depth 1 and "a.b" at depth 2, the fields "a.b.x" and "a.c" give (1, 2):
// both begin with "a", only one with "a.b". An empty table, also one not yet filled, gives (0, 0).
std::pair<int, int> NestedFieldCache::NestedDepthOf(std::span<const std::string_view> fields) const {
  std::shared_lock lock(mu_);
  if (prefix_depth_.empty()) return {0, 0};
  int common = 0;
  int maximum = 0;
  for (const auto& [prefix, depth] : prefix_depth_) {
    // Both tests are needed because the map has no order: after a deep prefix has raised maximum,
    // a shallower one can still raise common.
    if (depth <= common && depth <= maximum) continue;
    bool any_match = false;
    bool any_miss = false;
    for (std::string_view field : fields) {
      if (field.starts_with(prefix)) {
        any_match = true;
      } else {
        any_miss = true;
      }
      // One match and one miss settle this prefix: it can raise maximum but not common.
      if (any_match && any_miss) break;
    }
    if (!any_miss && any_match && depth > common) common = depth;
    if (any_match && depth > maximum) maximum = depth;
  }
  return {common, maximum};
}

int NestedFieldCache::CountNested() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(prefix_depth_.size());
}

// One pair is enough, so this stops at the first match. A table not yet filled answers false.
bool NestedFieldCache::IntersectsPrefixOf(std::span<const std::string_view> fields) const {
  std::shared_lock lock(mu_);
  for (const auto& [prefix, depth] : prefix_depth_) {
    for (std::string_view field : fields) {
      if (field.starts_with(prefix)) return true;
    }
  }
  return false;
}

// The registry:: qualifier is needed because the members have the same names as the functions and
// would hide them here. The caches keep references to the registries, which must therefore outlive
// this object.
Cache::Cache()
    : CharFilters(registry::CharFilters()),
      Tokenizers(registry::Tokenizers()),
      TokenMaps(registry::TokenMaps()),
      TokenFilters(registry::TokenFilters()),
      Analyzers(registry::Analyzers()),
      DateTimeParsers(registry::DateTimeParsers()),
      FragmentFormatters(registry::FragmentFormatters()),
      Fragmenters(registry::Fragmenters()),
      Highlighters(registry::Highlighters()),
      SynonymSources(registry::SynonymSources()) {}

// A name not stored yet is also taken as the registered type to build, with an empty
// configuration. If no such type is registered, the error is returned and nothing is stored, so a
// later call tries again.
vesko::Result<std::shared_ptr<const analysis::CharFilter>> Cache::CharFilterNamed(std::string_view name) {
  return CharFilters.Named(name, *this);
}
vesko::Result<std::shared_ptr<const analysis::Tokenizer>> Cache::TokenizerNamed(std::string_view name) {
  return Tokenizers.Named(name, *this);
}
vesko::Result<std::shared_ptr<const analysis::TokenMap>> Cache::TokenMapNamed(std::string_view name) {
  return TokenMaps.Named(name, *this);
}
vesko::Result<std::shared_ptr<const analysis::TokenFilter>> Cache::TokenFilterNamed(std::string_view name) {
  return TokenFilters.Named(name, *this);
}
vesko::Result<std::shared_ptr<const analysis::Analyzer>> Cache::AnalyzerNamed(std::string_view name) {
  return Analyzers.Named(name, *this);
}
vesko::Result<std::shared_ptr<const analysis::DateTimeParser>> Cache::DateTimeParserNamed(std::string_view name) {
  return DateTimeParsers.Named(name, *this);
}
vesko::Result<std::shared_ptr<const analysis::SynonymSource>> Cache::SynonymSourceNamed(std::string_view name) {
  return SynonymSources.Named(name, *this);
}
vesko::Result<std::shared_ptr<const search::highlight::FragmentFormatter>> Cache::FragmentFormatterNamed(
    std::string_view name) {
  return FragmentFormatters.Named(name, *this);
}
vesko::Result<std::shared_ptr<const search::highlight::Fragmenter>> Cache::FragmenterNamed(std::string_view name) {
  return Fragmenters.Named(name, *this);
}
vesko::Result<std::shared_ptr<const search::highlight::Highlighter>> Cache::HighlighterNamed(
    std::string_view name) {
  return Highlighters.Named(name, *this);
}

namespace {

// Reads the type before it looks at the cache, so a configuration without one fails with that
// message even when the name is already taken.
template <class T>
vesko::Result<std::shared_ptr<T>> DefineTyped(TypedCache<T>& typed, std::string_view name, const Config& config,
                                              Cache& cache) {
  VESKO_ASSIGN_OR_RETURN(const std::string type, TypeFromConfig(config));
  return typed.Define(name, type, config, cache);
}

}  // namespace

// Two threads defining the same name may both run the constructor; one result is stored and the
// other caller gets the "already defined" error.
vesko::Result<std::shared_ptr<const analysis::CharFilter>> Cache::DefineCharFilter(std::string_view name,
                                                                                  const Config& config) {
  return DefineTyped(CharFilters, name, config, *this);
}
vesko::Result<std::shared_ptr<const analysis::Tokenizer>> Cache::DefineTokenizer(std::string_view name,
                                                                                const Config& config) {
  // Does not use DefineTyped, because a bad type is reported here with the tokenizer's name, and
  // the original error is kept as the cause. Errors from Define itself are not wrapped this way.
  auto type = TypeFromConfig(config);
  if (!type) {
    return vesko::Fail(vesko::Error::WithCause(
        fmt::format("cannot resolve '{}' tokenizer type: {}", name, type.error().text()), type.error()));
  }
  return Tokenizers.Define(name, *type, config, *this);
}
vesko::Result<std::shared_ptr<const analysis::TokenMap>> Cache::DefineTokenMap(std::string_view name,
                                                                              const Config& config) {
  return DefineTyped(TokenMaps, name, config, *this);
}
vesko::Result<std::shared_ptr<const analysis::TokenFilter>> Cache::DefineTokenFilter(std::string_view name,
                                                                                    const Config& config) {
  return DefineTyped(TokenFilters, name, config, *this);
}
// A name is also taken once AnalyzerNamed has built it, so a custom definition must come before
// the first lookup of that name.
vesko::Result<std::shared_ptr<const analysis::Analyzer>> Cache::DefineAnalyzer(std::string_view name,
                                                                              const Config& config) {
  return DefineTyped(Analyzers, name, config, *this);
}
vesko::Result<std::shared_ptr<const analysis::DateTimeParser>> Cache::DefineDateTimeParser(std::string_view name,
                                                                                          const Config& config) {
  return DefineTyped(DateTimeParsers, name, config, *this);
}
vesko::Result<std::shared_ptr<const search::highlight::FragmentFormatter>> Cache::DefineFragmentFormatter(
    std::string_view name, const Config& config) {
  return DefineTyped(FragmentFormatters, name, config, *this);
}
vesko::Result<std::shared_ptr<const search::highlight::Fragmenter>> Cache::DefineFragmenter(std::string_view name,
                                                                                          const Config& config) {
  return DefineTyped(Fragmenters, name, config, *this);
}
vesko::Result<std::shared_ptr<const search::highlight::Highlighter>> Cache::DefineHighlighter(
    std::string_view name, const Config& config) {
  return DefineTyped(Highlighters, name, config, *this);
}
vesko::Result<std::shared_ptr<const analysis::SynonymSource>> Cache::DefineSynonymSource(std::string_view name,
                                                                                        const Config& config) {
  // The type is fixed, so a configuration without "type" is accepted; the constructor still
  // receives the whole configuration.
  return SynonymSources.Define(name, "synonym", config, *this);
}

vesko::Status Cache::VisitSynonymSources(
    vesko::FunctionRef<vesko::Status(std::string_view name, const std::shared_ptr<const analysis::SynonymSource>&)> visitor)
    const {
  // The order of visits is unspecified, as the items live in a hash map. The visitor must not call
  // SynonymSourceNamed either, since that locks the same mutex again.
  return SynonymSources.items().Visit(visitor);
}

}  // namespace korvi::registry
