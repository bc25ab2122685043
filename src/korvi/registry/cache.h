// Registry building blocks: configuration maps, per-kind constructor
// registries, the build-once component caches and the per-mapping Cache.
#ifndef KORVI_REGISTRY_CACHE_H_
#define KORVI_REGISTRY_CACHE_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/function_ref.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/token_map.h"

namespace korvi::search::highlight {
class Highlighter;
class Fragmenter;
class FragmentFormatter;
}  // namespace korvi::search::highlight

namespace korvi::registry {

// A configuration map: the decoded JSON object of a custom component. A
// component looked up by name gets an empty object.
using Config = nlohmann::json;

class Cache;

// The empty configuration handed to components looked up by name.
const Config& EmptyConfig();

// How many ItemNamed builds the calling thread is running (in any cache).
int& BuildsInFlightOnThisThread();

// "item already defined"
extern const vesko::Error ErrAlreadyDefined;

template <class T>
using Constructor = std::function<vesko::Result<std::shared_ptr<T>>(const Config& config, Cache& cache)>;

using AnalyzerConstructor = Constructor<const analysis::Analyzer>;
using CharFilterConstructor = Constructor<const analysis::CharFilter>;
using TokenizerConstructor = Constructor<const analysis::Tokenizer>;
using TokenMapConstructor = Constructor<const analysis::TokenMap>;
using TokenFilterConstructor = Constructor<const analysis::TokenFilter>;
using DateTimeParserConstructor = Constructor<const analysis::DateTimeParser>;
using HighlighterConstructor = Constructor<const search::highlight::Highlighter>;
using FragmenterConstructor = Constructor<const search::highlight::Fragmenter>;
using FragmentFormatterConstructor = Constructor<const search::highlight::FragmentFormatter>;
using SynonymSourceConstructor = Constructor<const analysis::SynonymSource>;

// The messages of one component kind; each "{}" is a name.
struct KindMessages {
  const char* duplicate;       // duplicate registration
  const char* not_registered;  // type not registered
  const char* build_failed;    // constructor failed; "{}" is the cause
  const char* already_defined;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// A global registry of one kind: type name -> constructor. Filled during
// start-up and only read afterwards; the lock only guards against misuse.
template <class T>
class ComponentRegistry {
 public:
  explicit ComponentRegistry(const KindMessages& messages) : messages_(messages) {}

  vesko::Status Register(std::string_view name, Constructor<T> constructor) {
    std::unique_lock lock(mu_);
    if (map_.find(name) != map_.end()) {
      return vesko::Fail(fmt::format(fmt::runtime(messages_.duplicate), name));
    }
    map_.emplace(std::string(name), std::move(constructor));
    return vesko::Ok();
  }

  bool Contains(std::string_view name) const {
    std::shared_lock lock(mu_);
    return map_.find(name) != map_.end();
  }

  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    names.reserve(map_.size());
    for (const auto& [name, c] : map_) names.push_back(name);
    return names;
  }

  // The kind's build function: looks `type` up and calls its constructor.
  vesko::Result<std::shared_ptr<T>> Build(std::string_view type, const Config& config, Cache& cache) const {
    Constructor<T> constructor;
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(type);
      if (it == map_.end()) return vesko::Fail(fmt::format(fmt::runtime(messages_.not_registered), type));
      constructor = it->second;
    }
    auto built = constructor(config, cache);
    if (!built) {
      return vesko::Fail(vesko::Error::WithCause(
          fmt::format(fmt::runtime(messages_.build_failed), built.error().text()), built.error()));
    }
    if (!*built) {
      // A constructor must return a component or an error.
      return vesko::Fail(fmt::format(fmt::runtime(messages_.build_failed), "constructor returned no component"));
    }
    return std::move(*built);
  }

  const KindMessages& messages() const { return messages_; }

 private:
  const KindMessages& messages_;
  mutable std::shared_mutex mu_;
  StringMap<Constructor<T>> map_;
};

// Components of one kind built for one mapping, one instance per name: the
// first one stored. Lookups of present names take only the read lock; no
// lock is held while a constructor runs, so constructors may use the cache.
template <class T>
class ConcurrentCache {
 public:
  using BuildFn = vesko::FunctionRef<vesko::Result<std::shared_ptr<T>>(std::string_view type, const Config& config,
                                                                Cache& cache)>;

  // The component called `name`, built on first use from the registered type
  // of that name with no configuration. Concurrent first lookups of one name
  // build it once: later callers wait for the first builder and get its
  // component (or retry when it failed); only lookups made from inside a
  // constructor skip the wait and may build a second instance, of which the
  // first stored wins. A failed build stores nothing.
  vesko::Result<std::shared_ptr<T>> ItemNamed(std::string_view name, Cache& cache, BuildFn build);

  // Builds a component of `type` from `config` and stores it as `name`;
  // ErrAlreadyDefined when the name is taken (before or after the build).
  vesko::Result<std::shared_ptr<T>> DefineItem(std::string_view name, std::string_view type, const Config& config,
                                               Cache& cache, BuildFn build);

  // Calls `visitor` for every stored component under the read lock; stops at
  // and returns the first error.
  vesko::Status Visit(vesko::FunctionRef<vesko::Status(std::string_view, const std::shared_ptr<T>&)> visitor) const {
    std::shared_lock lock(mu_);
    for (const auto& [name, item] : data_) VESKO_RETURN_IF_ERROR(visitor(name, item));
    return vesko::Ok();
  }

  std::shared_ptr<T> Lookup(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = data_.find(name);
    return it == data_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  StringMap<std::shared_ptr<T>> data_;

  // Names being built by ItemNamed.
  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  StringMap<bool> building_;
};

template <class T>
vesko::Result<std::shared_ptr<T>> ConcurrentCache<T>::ItemNamed(std::string_view name, Cache& cache, BuildFn build) {
  if (auto found = Lookup(name)) return found;

  bool marked = false;
  {
    std::unique_lock flight(flight_mu_);
    while (true) {
      if (auto found = Lookup(name)) return found;
      auto it = building_.find(name);
      if (it == building_.end()) {
        building_.emplace(std::string(name), true);
        marked = true;
        break;
      }
      // Only a thread that is building nothing itself waits, so waiting can
      // never form a cycle (a constructor looking up a name that another
      // constructor, or itself, is building just builds it too).
      if (BuildsInFlightOnThisThread() > 0) break;
      flight_cv_.wait(flight);
    }
  }
  if (marked) ++BuildsInFlightOnThisThread();
  auto unmark = [&] {
    if (!marked) return;
    --BuildsInFlightOnThisThread();
    std::lock_guard flight(flight_mu_);
    building_.erase(building_.find(name));
    flight_cv_.notify_all();
  };

  auto built = build(name, EmptyConfig(), cache);
  if (!built) {
    unmark();
    return built;
  }
  std::shared_ptr<T> result;
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = data_.try_emplace(std::string(name), std::move(*built));
    result = it->second;
  }
  unmark();
  return result;
}

template <class T>
vesko::Result<std::shared_ptr<T>> ConcurrentCache<T>::DefineItem(std::string_view name, std::string_view type,
                                                                 const Config& config, Cache& cache, BuildFn build) {
  if (Lookup(name)) return vesko::Fail(ErrAlreadyDefined);
  auto built = build(type, config, cache);
  if (!built) return built;
  std::unique_lock lock(mu_);
  auto [it, inserted] = data_.try_emplace(std::string(name), *built);
  if (!inserted) return vesko::Fail(ErrAlreadyDefined);
  return it->second;
}

// The cache of one kind bound to its global registry.
template <class T>
class TypedCache {
 public:
  explicit TypedCache(const ComponentRegistry<T>& registry) : registry_(registry) {}

  // The lookup by name.
  vesko::Result<std::shared_ptr<T>> Named(std::string_view name, Cache& cache) {
    return cache_.ItemNamed(name, cache, MakeBuild());
  }
  // The definition; ErrAlreadyDefined becomes the kind's "already defined"
  // message, other errors pass unchanged.
  vesko::Result<std::shared_ptr<T>> Define(std::string_view name, std::string_view type, const Config& config,
                                           Cache& cache) {
    auto r = cache_.DefineItem(name, type, config, cache, MakeBuild());
    if (!r && r.error().Is(ErrAlreadyDefined)) {
      return vesko::Fail(fmt::format(fmt::runtime(registry_.messages().already_defined), name));
    }
    return r;
  }
  ConcurrentCache<T>& items() { return cache_; }
  const ConcurrentCache<T>& items() const { return cache_; }

 private:
  // The lambda is a temporary that lives until the end of the call it is
  // passed to, which is all a FunctionRef parameter needs.
  auto MakeBuild() const {
    return [this](std::string_view type, const Config& config, Cache& cache) {
      return registry_.Build(type, config, cache);
    };
  }

  const ComponentRegistry<T>& registry_;
  ConcurrentCache<T> cache_;
};

using CharFilterCache = TypedCache<const analysis::CharFilter>;
using TokenizerCache = TypedCache<const analysis::Tokenizer>;
using TokenMapCache = TypedCache<const analysis::TokenMap>;
using TokenFilterCache = TypedCache<const analysis::TokenFilter>;
using AnalyzerCache = TypedCache<const analysis::Analyzer>;
using DateTimeParserCache = TypedCache<const analysis::DateTimeParser>;
using FragmentFormatterCache = TypedCache<const search::highlight::FragmentFormatter>;
using FragmenterCache = TypedCache<const search::highlight::Fragmenter>;
using HighlighterCache = TypedCache<const search::highlight::Highlighter>;
using SynonymSourceCache = TypedCache<const analysis::SynonymSource>;

// The nested-field prefix table of a mapping: the dotted path of every
// nested sub-document mapping and its nesting depth (1 directly under a type
// mapping, 2 inside that, ...). Built at most once, on first need.
class NestedFieldCache {
 public:
  using PrefixDepth = std::unordered_map<std::string, int>;

  // The first call runs `builder` under the write lock and keeps its table;
  // later calls do nothing.
  void InitOnce(vesko::FunctionRef<PrefixDepth()> builder);

  // (the deepest level all `fields` share, the deepest level any reaches);
  // a field matches a prefix when its name begins with the prefix text.
  template <class FieldSet>
  std::pair<int, int> NestedDepth(const FieldSet& fields) const;
  int CountNested() const;
  // Whether any field begins with any nested prefix.
  template <class FieldSet>
  bool IntersectsPrefix(const FieldSet& fields) const;

 private:
  std::pair<int, int> NestedDepthOf(std::span<const std::string_view> fields) const;
  bool IntersectsPrefixOf(std::span<const std::string_view> fields) const;
  template <class FieldSet>
  static std::vector<std::string_view> Views(const FieldSet& fields) {
    std::vector<std::string_view> v;
    v.reserve(fields.size());
    for (const auto& f : fields) v.emplace_back(f);
    return v;
  }

  PrefixDepth prefix_depth_;
  std::once_flag once_;
  mutable std::shared_mutex mu_;
};

template <class FieldSet>
std::pair<int, int> NestedFieldCache::NestedDepth(const FieldSet& fields) const {
  if (fields.size() == 0) return {0, 0};
  const auto views = Views(fields);
  return NestedDepthOf(views);
}

template <class FieldSet>
bool NestedFieldCache::IntersectsPrefix(const FieldSet& fields) const {
  if (fields.size() == 0) return false;
  const auto views = Views(fields);
  return IntersectsPrefixOf(views);
}

// The per-mapping set of component caches. Safe for concurrent use.
class Cache {
 public:
  Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  vesko::Result<std::shared_ptr<const analysis::CharFilter>> CharFilterNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const analysis::Tokenizer>> TokenizerNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const analysis::TokenMap>> TokenMapNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const analysis::TokenFilter>> TokenFilterNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const analysis::Analyzer>> AnalyzerNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const analysis::DateTimeParser>> DateTimeParserNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const analysis::SynonymSource>> SynonymSourceNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const search::highlight::FragmentFormatter>> FragmentFormatterNamed(
      std::string_view name);
  vesko::Result<std::shared_ptr<const search::highlight::Fragmenter>> FragmenterNamed(std::string_view name);
  vesko::Result<std::shared_ptr<const search::highlight::Highlighter>> HighlighterNamed(std::string_view name);

  // Definitions from a configuration map whose "type" names the registered
  // type to build.
  vesko::Result<std::shared_ptr<const analysis::CharFilter>> DefineCharFilter(std::string_view name,
                                                                              const Config& config);
  vesko::Result<std::shared_ptr<const analysis::Tokenizer>> DefineTokenizer(std::string_view name,
                                                                            const Config& config);
  vesko::Result<std::shared_ptr<const analysis::TokenMap>> DefineTokenMap(std::string_view name,
                                                                          const Config& config);
  vesko::Result<std::shared_ptr<const analysis::TokenFilter>> DefineTokenFilter(std::string_view name,
                                                                                const Config& config);
  vesko::Result<std::shared_ptr<const analysis::Analyzer>> DefineAnalyzer(std::string_view name,
                                                                          const Config& config);
  vesko::Result<std::shared_ptr<const analysis::DateTimeParser>> DefineDateTimeParser(std::string_view name,
                                                                                      const Config& config);
  vesko::Result<std::shared_ptr<const search::highlight::FragmentFormatter>> DefineFragmentFormatter(
      std::string_view name, const Config& config);
  vesko::Result<std::shared_ptr<const search::highlight::Fragmenter>> DefineFragmenter(std::string_view name,
                                                                                      const Config& config);
  vesko::Result<std::shared_ptr<const search::highlight::Highlighter>> DefineHighlighter(std::string_view name,
                                                                                        const Config& config);
  // Always builds the type "synonym"; the configuration's "type" is not read.
  vesko::Result<std::shared_ptr<const analysis::SynonymSource>> DefineSynonymSource(std::string_view name,
                                                                                    const Config& config);

  // Calls `visitor` for every synonym source, under the synonym cache's read
  // lock (so the visitor must not define synonym sources); stops at and
  // returns the first error.
  vesko::Status VisitSynonymSources(
      vesko::FunctionRef<vesko::Status(std::string_view name, const std::shared_ptr<const analysis::SynonymSource>&)>
          visitor) const;

  CharFilterCache CharFilters;
  TokenizerCache Tokenizers;
  TokenMapCache TokenMaps;
  TokenFilterCache TokenFilters;
  AnalyzerCache Analyzers;
  DateTimeParserCache DateTimeParsers;
  FragmentFormatterCache FragmentFormatters;
  FragmenterCache Fragmenters;
  HighlighterCache Highlighters;
  SynonymSourceCache SynonymSources;
  NestedFieldCache NestedPrefixes;
};

inline std::unique_ptr<Cache> NewCache() { return std::make_unique<Cache>(); }

// The "type" of a component configuration: "'type' property is not defined"
// when absent, "'type' property must be a string, not %T" when not text.
vesko::Result<std::string> TypeFromConfig(const Config& config);

}  // namespace korvi::registry

#endif  // KORVI_REGISTRY_CACHE_H_
