/*
 * Builds analyzers by resolving component names through the registry cache and storing the results
 * in a DefaultAnalyzer. Two routes lead there: fixed name lists for "keyword" and "standard", and
 * names read from a JSON configuration for "custom". Both resolve character filters, then the
 * tokenizer, then token filters, and stop at the first error, so a half-filled analyzer is not
 * returned. Registration only stores constructors; the component lookups run when one of them is
 * called.
 */
#include "korvi/analysis/analyzer/analyzers.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::analysis {

namespace {

// Reads a list of names at `key`: absent is an empty list; a list whose
// members are all texts is the list; anything else is an error.
vesko::Result<std::vector<std::string>> NameList(const registry::Config& config, const char* key, const char* kind) {
  std::vector<std::string> names;
  if (!config.is_object()) return names;
  auto it = config.find(key);
  if (it == config.end()) return names;
  // A key that is present with a null value also fails here, because find() locates it and null is
  // not an array. Only a missing key counts as an empty list.
  if (!it->is_array()) return vesko::Fail(fmt::format("unsupported type for {}, must be slice", key));
  names.reserve(it->size());
  for (const auto& member : *it) {
    if (!member.is_string()) return vesko::Fail(fmt::format("{} name must be a string", kind));
    names.push_back(member.get<std::string>());
  }
  return names;
}

}  // namespace

vesko::Result<std::shared_ptr<const Analyzer>> NamedChainAnalyzer(registry::Cache& cache,
                                                                 const std::vector<std::string_view>& char_filters,
                                                                 std::string_view tokenizer,
                                                                 const std::vector<std::string_view>& token_filters) {
  auto analyzer = std::make_shared<DefaultAnalyzer>();
  for (std::string_view name : char_filters) {
    VESKO_ASSIGN_OR_RETURN(auto cf, cache.CharFilterNamed(name));
    analyzer->CharFilters.push_back(std::move(cf));
  }
  VESKO_ASSIGN_OR_RETURN(analyzer->Tokenizer, cache.TokenizerNamed(tokenizer));
  for (std::string_view name : token_filters) {
    VESKO_ASSIGN_OR_RETURN(auto tf, cache.TokenFilterNamed(name));
    analyzer->TokenFilters.push_back(std::move(tf));
  }
  return analyzer;
}

vesko::Result<std::shared_ptr<const Analyzer>> CustomAnalyzerConstructor(const registry::Config& config,
                                                                        registry::Cache& cache) {
  auto analyzer = std::make_shared<DefaultAnalyzer>();
  // NameList checks the whole list before the first name is looked up, so ["nope", 5] reports the
  // non-string member, not the unknown name. Character filters are handled first, so their errors
  // also win over a missing tokenizer.
  VESKO_ASSIGN_OR_RETURN(const auto char_filters, NameList(config, "char_filters", "char filter"));
  for (const auto& name : char_filters) {
    VESKO_ASSIGN_OR_RETURN(auto cf, cache.CharFilterNamed(name));
    analyzer->CharFilters.push_back(std::move(cf));
  }
  const auto tokenizer = config.is_object() ? config.find("tokenizer") : config.end();
  // The tokenizer has no default, unlike the two filter lists: a configuration that is not an
  // object gets through NameList as an empty list and is rejected here.
  if (!config.is_object() || tokenizer == config.end()) return vesko::Fail("must specify tokenizer");
  if (!tokenizer->is_string()) return vesko::Fail("must specify tokenizer as string");
  VESKO_ASSIGN_OR_RETURN(analyzer->Tokenizer, cache.TokenizerNamed(tokenizer->get_ref<const std::string&>()));
  VESKO_ASSIGN_OR_RETURN(const auto token_filters, NameList(config, "token_filters", "token filter"));
  for (const auto& name : token_filters) {
    VESKO_ASSIGN_OR_RETURN(auto tf, cache.TokenFilterNamed(name));
    analyzer->TokenFilters.push_back(std::move(tf));
  }
  return analyzer;
}

vesko::Status RegisterAnalyzers() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterAnalyzer(
        "keyword", [](const registry::Config&, registry::Cache& cache) {
          return NamedChainAnalyzer(cache, {}, "single", {});
        }));
    VESKO_RETURN_IF_ERROR(registry::RegisterAnalyzer("custom", CustomAnalyzerConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterAnalyzer(
        "standard", [](const registry::Config&, registry::Cache& cache) {
          // to_lower is listed ahead of stop_en, so "The" reaches the stop filter as "the".
          return NamedChainAnalyzer(cache, {}, "unicode", {"to_lower", "stop_en"});
        }));
    return vesko::Ok();
  });
}

}  // namespace korvi::analysis
