/*
 * Runs a fixed table of registration functions for the generic components and the languages, and
 * derives variants of already built analyzers that keep stop words. The table runs inside a
 * once-guard, so callers reach it only through the public entry point. The two variant helpers
 * register nothing: one makes a name, the other a new chain, and joining the two is left to the
 * caller.
 */
#include "korvi/analysis/lang/all/catalogue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/lang/ar/arabic.h"
#include "korvi/analysis/lang/cjk/cjk.h"
#include "korvi/analysis/lang/ckb/sorani.h"
#include "korvi/analysis/lang/da/danish.h"
#include "korvi/analysis/lang/de/german.h"
#include "korvi/analysis/lang/en/english.h"
#include "korvi/analysis/lang/es/spanish.h"
#include "korvi/analysis/lang/fa/persian.h"
#include "korvi/analysis/lang/fi/finnish.h"
#include "korvi/analysis/lang/fr/french.h"
#include "korvi/analysis/lang/hi/hindi.h"
#include "korvi/analysis/lang/hr/croatian.h"
#include "korvi/analysis/lang/hu/hungarian.h"
#include "korvi/analysis/lang/in/indic.h"
#include "korvi/analysis/lang/it/italian.h"
#include "korvi/analysis/lang/nl/dutch.h"
#include "korvi/analysis/lang/no/norwegian.h"
#include "korvi/analysis/lang/pl/polish.h"
#include "korvi/analysis/lang/pt/portuguese.h"
#include "korvi/analysis/lang/ro/romanian.h"
#include "korvi/analysis/lang/ru/russian.h"
#include "korvi/analysis/lang/snowball/snowball_filters.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/lang/sv/swedish.h"
#include "korvi/analysis/lang/tr/turkish.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::lang {

namespace {

vesko::Status RegisterAll() {
  using Step = vesko::Status (*)();
  // Generic components first; the Arabic filters before Persian, which
  // builds on "normalize_ar", and the Indic normaliser before Hindi.
  static constexpr Step kSteps[] = {
      RegisterTokenizers,       RegisterCharFilters,   RegisterTokenFilters,     RegisterStopWordLists,
      RegisterSnowballStemmers, RegisterAnalyzers,     en::RegisterEnglish,      ar::RegisterArabic,
      fa::RegisterPersian,      ckb::RegisterSorani,   cjk::RegisterCJK,         da::RegisterDanish,
      de::RegisterGerman,       es::RegisterSpanish,   fi::RegisterFinnish,      fr::RegisterFrench,
      in::RegisterIndic,        hi::RegisterHindi,     hr::RegisterCroatian,     hu::RegisterHungarian,
      it::RegisterItalian,      nl::RegisterDutch,     no::RegisterNorwegian,    pl::RegisterPolish,
      pt::RegisterPortuguese,   ro::RegisterRomanian,  ru::RegisterRussian,      sv::RegisterSwedish,
      tr::RegisterTurkish,
  };
  // Stops at the first step that fails and returns its error; steps already run stay registered,
  // as nothing here undoes them.
  for (Step step : kSteps) VESKO_RETURN_IF_ERROR(step());
  return vesko::Ok();
}

}  // namespace

vesko::Status RegisterLanguageAnalyzers() {
  return registry::RegisterOnce([] { return RegisterAll(); });
}

std::string KeepStopWordsName(std::string_view analyzer) {
  std::string name(analyzer);
  name += "_keep_stopwords";
  return name;
}

vesko::Result<std::shared_ptr<const Analyzer>> WithoutStopFilters(const std::shared_ptr<const Analyzer>& analyzer) {
  // The cast also gives null for a null `analyzer`, so that case ends in the failure below too.
  const auto* chain = dynamic_cast<const DefaultAnalyzer*>(analyzer.get());
  if (chain == nullptr) return vesko::Fail("analyzer is not a chain of filters, so its stop filters cannot be removed");
  std::vector<std::shared_ptr<const TokenFilter>> filters;
  filters.reserve(chain->TokenFilters.size());
  for (const auto& f : chain->TokenFilters) {
    // Stop filters are told by their type, not by a registered name. The kept ones are the same
    // shared objects in the same order: possessive_en, to_lower, stop_en, stemmer_porter becomes
    // possessive_en, to_lower, stemmer_porter.
    if (dynamic_cast<const StopTokensFilter*>(f.get()) == nullptr) filters.push_back(f);
  }
  // Only the local list is moved from; the source chain is const and keeps its stop filters for
  // its other holders.
  return std::make_shared<const DefaultAnalyzer>(chain->CharFilters, chain->Tokenizer, std::move(filters));
}

}  // namespace korvi::analysis::lang
