/*
 * Keeps the table of language codes and algorithm names and turns each row into a registered token
 * filter. The stemmers are created during registration, so an algorithm that cannot be created is
 * reported there and not at first use.
 */
#include "korvi/analysis/lang/snowball/snowball_filters.h"

#include <memory>
#include <string>

#include "korvi/analysis/token/snowball.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<SnowballLanguage>& SnowballLanguages() {
  static const std::vector<SnowballLanguage> languages = {
      {"da", "danish"},    {"de", "german"},   {"en", "english"},  {"es", "spanish"}, {"fi", "finnish"},
      {"fr", "french"},    {"hu", "hungarian"}, {"it", "italian"}, {"nl", "dutch"},   {"no", "norwegian"},
      {"ro", "romanian"},  {"ru", "russian"},  {"sv", "swedish"},  {"tr", "turkish"},
  };
  return languages;
}

vesko::Status RegisterSnowballStemmers() {
  return registry::RegisterOnce([]() -> vesko::Status {
    for (const auto& lang : SnowballLanguages()) {
      VESKO_ASSIGN_OR_RETURN(auto stemmer, SnowballStemmer::New(lang.algorithm));
      // One filter per language: the constructor below captures it and hands out the same instance
      // for every request.
      auto filter = std::make_shared<const SnowballStemmerFilter>(std::move(stemmer));
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter(
          "stemmer_" + std::string(lang.code) + "_snowball",
          [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
            return filter;
          }));
    }
    return vesko::Ok();
  });
}

}  // namespace korvi::analysis
