/*
 * Stems French words in a light and a minimal form, strips elided articles, and registers these
 * with the analyzer "fr". The light stemmer first takes off a plural ending, then tries tables of
 * suffix rules in a fixed order, and last folds accents and repeated letters. Both stemmers edit
 * decoded code points in place through one shared loop. The elision filter gets its articles from
 * the cache by name.
 */
#include "korvi/analysis/lang/fr/french.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::fr {

namespace {

// One article per line, without its apostrophe and in lower case, so "L'" is recognised only after
// "to_lower".
constexpr std::string_view kArticles = "\nl\nm\nt\nqu\nn\ns\nj\nd\nc\njusqu\nquoiqu\nlorsqu\npuisqu\n";

// A suffix longer than the word gives false, so callers need no length check for this test.
bool Ends(const Runes& s, std::u32string_view suffix) { return std::u32string_view(s).ends_with(suffix); }
bool IsLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

// Replaces the last `count` characters with `with`.
void Replace(Runes& s, std::size_t count, std::u32string_view with) {
  s.resize(s.size() - count);
  s.append(with);
}

// The length is tested anew before each stage because the stage before may have shortened the
// word. "allée" becomes "allee", then "ale", and at three letters the later cuts no longer apply.
void Normalize(Runes& s) {
  if (s.size() > 4) {
    for (char32_t& c : s) {
      switch (c) {
        case U'à': case U'á': case U'â': c = U'a'; break;
        case U'ç': c = U'c'; break;
        case U'è': case U'é': case U'ê': c = U'e'; break;
        case U'î': c = U'i'; break;
        case U'ô': c = U'o'; break;
        case U'ù': case U'û': c = U'u'; break;
        default: break;
      }
    }
    // The first character stays, and each later one is compared with the last one kept, so a run
    // of any length shrinks to one. Accents are folded before this, which lets "ée" count as a
    // repeat. Only letters collapse: a number such as 10000 keeps its zeros.
    std::size_t out = 1;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == s[out - 1] && IsLetter(s[i])) continue;
      s[out++] = s[i];
    }
    s.resize(out);
  }
  if (s.size() > 4 && Ends(s, U"ie")) s.resize(s.size() - 2);
  if (s.size() > 4) {
    if (Ends(s, U"r")) s.pop_back();
    if (Ends(s, U"e")) s.pop_back();
    if (Ends(s, U"e")) s.pop_back();
    const std::size_t n = s.size();
    if (n >= 2 && s[n - 1] == s[n - 2] && IsLetter(s[n - 1])) s.pop_back();
  }
}

// One suffix rewrite. The length limit applies to the whole word before the ending is replaced.
struct Rule {
  std::size_t more_than;
  std::u32string_view ending;
  std::u32string_view becomes;
  // When false, the scan goes on with the rewritten word, so a later rule may change it again.
  bool stop;
};

// Rules 1 and 2, then the rest after the two with extra steps.
constexpr std::array<Rule, 2> kFirstRules = {{{9, U"issement", U"ir", true}, {8, U"issant", U"ir", true}}};
// The first match wins, so longer endings precede those they contain: "ficatrice", "catrice",
// "atrice", "trice". "modificatrice" becomes "modifier", and Normalize then makes it "modifi".
// "trice" does not stop: "actrice" turns into "acteur", which at six letters is too short for the
// "teur" rule.
constexpr std::array<Rule, 20> kMiddleRules = {{
    {11, U"ficatrice", U"fier", true}, {10, U"ficateur", U"fier", true}, {9, U"catrice", U"quer", true},
    {8, U"cateur", U"quer", true},     {8, U"atrice", U"er", true},      {7, U"ateur", U"er", true},
    {6, U"trice", U"teur", false},     {5, U"ième", U"", true},           {7, U"teuse", U"ter", true},
    {6, U"teur", U"ter", true},        {5, U"euse", U"eu", true},         {8, U"ère", U"er", true},
    {7, U"ive", U"if", true},          {4, U"folle", U"fou", true},       {4, U"molle", U"mou", true},
    {9, U"nnelle", U"n", true},        {9, U"nnel", U"n", true},          {4, U"ète", U"et", false},
    {8, U"ique", U"", false},          {8, U"esse", U"e", true},
}};
// "isation" has to precede "ation", which would also match and leave "organis" from "organisation"
// instead of "organ".
constexpr std::array<Rule, 5> kLastRules = {{
    {7, U"inage", U"in", true}, {9, U"isation", U"", true}, {9, U"isateur", U"", true},
    {8, U"ation", U"", true},   {8, U"ition", U"", true},
}};

// Applies the first matching rule; true when stemming is finished.
template <std::size_t N>
bool ApplyRules(Runes& s, const std::array<Rule, N>& rules, bool* matched_isation = nullptr) {
  for (const Rule& r : rules) {
    if (s.size() > r.more_than && Ends(s, r.ending)) {
      Replace(s, r.ending.size(), r.becomes);
      // Noted here because the ending is gone from the word by the time the caller needs to know.
      if (matched_isation != nullptr && r.ending == U"isation") *matched_isation = true;
      if (r.stop) return true;
    }
  }
  return false;
}

// Plural endings go first so that the suffix rules see the singular: "chanteurs" becomes
// "chanteur", then "chanter", and Normalize leaves "chant".
void LightStem(Runes& s) {
  if (s.size() > 5 && Ends(s, U"x")) {
    // "chevaux" becomes "chevalx" and, with the x dropped, "cheval". Words in -eaux are left out,
    // so "chapeaux" gives "chapeau". The length test above keeps the index four from the end in
    // range.
    if (Ends(s, U"aux") && s[s.size() - 4] != U'e') s[s.size() - 2] = U'l';
    s.pop_back();
  }
  if (s.size() > 3 && Ends(s, U"x")) s.pop_back();
  if (s.size() > 3 && Ends(s, U"s")) s.pop_back();

  // The lambda lets a finished rule leave the suffix step early while Normalize still runs
  // afterwards.
  [&] {
    if (ApplyRules(s, kFirstRules)) return;
    if (s.size() > 6 && Ends(s, U"ement")) {
      Replace(s, 5, U"e");
      // "activement" is "active" at this point and becomes "actif", the same stem as the
      // adjective.
      if (s.size() > 3 && Ends(s, U"ive")) Replace(s, 3, U"if");
      return;
    }
    if (ApplyRules(s, kMiddleRules)) return;
    bool isation = false;
    if (ApplyRules(s, kLastRules, &isation)) {
      // "actualisation" has been cut to "actual" and becomes "actuel", so noun and adjective share
      // a stem.
      if (isation && s.size() > 5 && Ends(s, U"ual")) Replace(s, 3, U"uel");
    }
  }();
  Normalize(s);
}

// Words under six characters stay as they are. The cuts run once each in this order, so one can
// expose the next: "allées" loses s, e and é, and the remaining "all" is reduced to "al". A final
// x ends the work at once.
void MinimalStem(Runes& s) {
  if (s.size() < 6) return;
  if (Ends(s, U"x")) {
    if (Ends(s, U"aux")) s[s.size() - 2] = U'l';
    s.pop_back();
    return;
  }
  if (Ends(s, U"s")) s.pop_back();
  if (Ends(s, U"r")) s.pop_back();
  if (Ends(s, U"e")) s.pop_back();
  if (Ends(s, U"é")) s.pop_back();
  const std::size_t n = s.size();
  if (n >= 2 && s[n - 1] == s[n - 2]) s.pop_back();
}

template <void (*Rule)(Runes&)>
TokenStream Apply(TokenStream input) {
  Runes w;
  for (Token& t : input) {
    w = DecodeRunes(t.Term);
    Rule(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

template <class F>
registry::TokenFilterConstructor Shared() {
  auto filter = std::make_shared<const F>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

}  // namespace

TokenStream FrenchLightStemmerFilter::Filter(TokenStream input) const { return Apply<LightStem>(std::move(input)); }
TokenStream FrenchMinimalStemmerFilter::Filter(TokenStream input) const {
  return Apply<MinimalStem>(std::move(input));
}

// The map is filled while still mutable and handed out as pointer to const. A load error is passed
// on instead of a partial map.
vesko::Result<std::shared_ptr<const TokenMap>> ArticlesTokenMapConstructor(const registry::Config&, registry::Cache&) {
  auto map = std::make_shared<TokenMap>();
  VESKO_RETURN_IF_ERROR(map->LoadBytes(kArticles));
  return map;
}

vesko::Result<std::shared_ptr<const TokenFilter>> ElisionFilterConstructor(const registry::Config&,
                                                                          registry::Cache& cache) {
  auto articles = cache.TokenMapNamed("articles_fr");
  if (!articles) return vesko::FailWrap("error building elision filter", articles.error());
  return std::make_shared<const ElisionFilter>(*std::move(articles));
}

registry::TokenFilterConstructor FrenchLightStemmerFilterConstructor() { return Shared<FrenchLightStemmerFilter>(); }
registry::TokenFilterConstructor FrenchMinimalStemmerFilterConstructor() {
  return Shared<FrenchMinimalStemmerFilter>();
}

// The first failing step returns its error and skips the rest. The names in the chain are looked
// up when "fr" is built, so "stop_fr" may be registered separately.
vesko::Status RegisterFrench() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenMap("articles_fr", ArticlesTokenMapConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("elision_fr", ElisionFilterConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_fr_light", FrenchLightStemmerFilterConstructor()));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_fr_min", FrenchMinimalStemmerFilterConstructor()));
    return registry::RegisterAnalyzer("fr", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::fr
