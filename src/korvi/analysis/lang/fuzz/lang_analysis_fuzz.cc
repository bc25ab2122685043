// Feeds arbitrary bytes, made valid UTF-8, through every language token
// filter and analyzer and checks that no term comes out malformed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/char/regexp.h"
#include "korvi/analysis/lang/ar/arabic.h"
#include "korvi/analysis/lang/cjk/cjk.h"
#include "korvi/analysis/lang/ckb/sorani.h"
#include "korvi/analysis/lang/da/danish.h"
#include "korvi/analysis/lang/de/german.h"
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
#include "korvi/analysis/runes.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace {

using namespace korvi::analysis;

// Get looks each of these up by name in the registry cache, so an entry has to match a registered
// filter name exactly, and its language must be among the registrations in Get.
constexpr const char* kFilters[] = {
    "normalize_ar", "stemmer_ar", "normalize_fa", "normalize_ckb", "stemmer_ckb", "cjk_width", "cjk_bigram",
    "normalize_de", "stemmer_de_light", "normalize_es", "stemmer_es_light", "elision_fr", "stemmer_fr_light",
    "stemmer_fr_min", "elision_it", "stemmer_it_light", "stemmer_pt_light", "normalize_in", "normalize_hi",
    "stemmer_hi", "hr_suffix_transformation_filter", "stemmer_hr", "stemmer_pl",
};
constexpr const char* kAnalyzers[] = {"ar", "cjk", "ckb", "da", "de", "es", "fa", "fi", "fr", "hi", "hr",
                                      "hu", "it", "nl", "no", "pl", "pt", "ro", "ru", "sv", "tr"};

// Works by round trip: a term passes only if decoding it to runes and encoding them again gives
// back the same bytes. An empty term passes when both steps yield nothing.
bool ValidUtf8(std::string_view s) { return BuildTermFromRunes(DecodeRunes(s)) == s; }

struct Components {
  std::vector<std::shared_ptr<const TokenFilter>> filters;
  std::vector<std::shared_ptr<const Analyzer>> analyzers;
  // Built directly with a constructor argument instead of by name. The same object is also the
  // last entry of filters, so the main loop runs it with the others.
  std::shared_ptr<const TokenFilter> unigrams;
};

const Components& Get() {
  // A function-local static, so registration and lookup happen on the first input and later inputs
  // reuse the result.
  static const Components c = [] {
    // The calls are joined with &&, so the first failure skips the rest and reaches the abort
    // below. All of this has to finish before the lookups by name.
    bool ok = RegisterTokenizers() && RegisterTokenFilters() && RegisterCharFilters() && RegisterStopWordLists() &&
              RegisterSnowballStemmers() && RegisterAnalyzers();
    ok = ok && ar::RegisterArabic() && fa::RegisterPersian() && ckb::RegisterSorani() && cjk::RegisterCJK() &&
         de::RegisterGerman() && es::RegisterSpanish() && fr::RegisterFrench() && it::RegisterItalian() &&
         pt::RegisterPortuguese() && in::RegisterIndic() && hi::RegisterHindi() && hr::RegisterCroatian() &&
         pl::RegisterPolish() && da::RegisterDanish() && fi::RegisterFinnish() && hu::RegisterHungarian() &&
         nl::RegisterDutch() && no::RegisterNorwegian() && ro::RegisterRomanian() && ru::RegisterRussian() &&
         sv::RegisterSwedish() && tr::RegisterTurkish();
    if (!ok) std::abort();
    // Static, so the cache lives on after this lambda returns.
    static korvi::registry::Cache cache;
    Components c;
    for (const char* name : kFilters) c.filters.push_back(*cache.TokenFilterNamed(name));
    for (const char* name : kAnalyzers) c.analyzers.push_back(*cache.AnalyzerNamed(name));
    c.unigrams = std::make_shared<const cjk::CJKBigramFilter>(true);
    c.filters.push_back(c.unigrams);
    return c;
  }();
  return c;
}

// Aborting is how a malformed term is reported: the fuzzer treats it as a crash and keeps the
// input.
void Check(const TokenStream& s) {
  for (const Token& t : s) {
    if (!ValidUtf8(t.Term)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Components& c = Get();
  // Repairing the input once up front means that a malformed term found later came from a filter
  // or analyzer, not from the raw bytes.
  const std::string text = BuildTermFromRunes(DecodeRunes(std::string_view(reinterpret_cast<const char*>(data), size)));
  // Tokens at every space, alternating between word and ideographic types.
  TokenStream tokens;
  std::size_t start = 0;
  // The bound includes text.size() so that the last token is closed at the end of the text. Empty
  // tokens are kept: "a  b" gives "a" at 0-1, "" at 2-2 and "b" at 3-4, and an empty text gives
  // one empty token.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // A space is one byte and never occurs inside a multi-byte UTF-8 sequence, so cutting here
    // can't split a character.
    if (i < text.size() && text[i] != ' ') continue;
    Token& t = tokens.emplace_back();
    t.Term = text.substr(start, i - start);
    t.Start = static_cast<std::int64_t>(start);
    t.End = static_cast<std::int64_t>(i);
    // The size is read after emplace_back, so positions start at 1 and the first token is
    // Ideographic.
    t.Position = static_cast<std::int64_t>(tokens.size());
    t.Type = tokens.size() % 2 ? TokenType::Ideographic : TokenType::AlphaNumeric;
    start = i + 1;
  }
  // Filter takes its stream by value, so each filter starts from the same tokens and not from the
  // output of the one before.
  for (const auto& f : c.filters) Check(f->Filter(tokens));
  for (const auto& a : c.analyzers) Check(a->Analyze(text));
  return 0;
}
