/*
 * Strips English possessives and plurals. PossessiveFilter works directly on the UTF-8 bytes,
 * since it only has to recognise a few fixed endings, while EnglishPluralStemmerFilter decodes
 * each term, lower-cases it and lets Singular() rewrite the ending. Singular() is a ladder of
 * early returns in which the order of the tests matters, with two exception lists consulted
 * through MatchesAny(). The analyzer "en" uses the possessive filter but takes "stemmer_porter" as
 * its stemmer; the plural stemmer is available by name only.
 */
#include "korvi/analysis/lang/en/english.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <string_view>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::en {

namespace {

// "shoes" and its kin keep their "e"; so do the "ches" words below.
constexpr std::array<std::u32string_view, 3> kOesExceptions = {U"shoes", U"canoes", U"oboes"};
constexpr std::array<std::u32string_view, 10> kChesExceptions = {
    U"cliches", U"avalanches", U"mustaches", U"moustaches", U"quiches",
    U"headaches", U"heartaches", U"porsches", U"tranches", U"caches"};

// Compares from the ends until either is exhausted.
bool EndsAlike(std::u32string_view word, std::u32string_view entry) {
  // Running out of either string counts as a match, so "horseshoes" matches "shoes", and the
  // shorter "aches" matches "caches". An empty string would match everything; Singular() passes
  // words of at least four characters.
  std::size_t i = word.size(), j = entry.size();
  while (i > 0 && j > 0) {
    if (word[--i] != entry[--j]) return false;
  }
  return true;
}

template <std::size_t N>
bool MatchesAny(std::u32string_view word, const std::array<std::u32string_view, N>& list) {
  for (auto entry : list) {
    if (EndsAlike(word, entry)) return true;
  }
  return false;
}

// Rewrites a lower-cased regular plural as its singular, in place.
void Singular(Runes& w) {
  const std::size_t n = w.size();
  // Endings "us" and "ss" are not taken as plurals, so "bus" and "glass" stay whole.
  if (n < 3 || w[n - 1] != U's') return;
  const char32_t second = w[n - 2];
  if (second == U'u' || second == U's') return;
  if (second != U'e') {
    w.pop_back();
    return;
  }
  const char32_t third = w[n - 3];
  // "flies" becomes "fly", but the four-letter "ties" falls through to the last line and becomes
  // "tie".
  if (n > 4 && third == U'i') {
    w[n - 3] = U'y';
    w.erase(n - 2);
    return;
  }
  if (n <= 3) {
    w.pop_back();
    return;
  }
  // "boxes" loses "es"; the shorter "axes" reaches the last line and loses only the "s".
  if (n > 4 && third == U'x') {
    w.erase(n - 2);
    return;
  }
  if (third == U'o') {
    // "heroes" loses "es" and gives "hero", while "shoes" is listed and gives "shoe".
    if (MatchesAny(w, kOesExceptions)) {
      w.pop_back();
    } else {
      w.erase(n - 2);
    }
    return;
  }
  // Covers "shes" and "sses": "dishes" gives "dish" and "glasses" gives "glass". "houses" has a
  // "u" before its "ses", so it falls through to "house".
  if (n > 4 && w[n - 4] == U's' && (third == U'h' || third == U's')) {
    w.erase(n - 2);
    return;
  }
  if (n > 4 && w[n - 4] == U'c' && third == U'h') {
    if (MatchesAny(w, kChesExceptions)) {
      w.pop_back();
    } else {
      w.erase(n - 2);
    }
    return;
  }
  w.pop_back();
}

template <class F>
registry::TokenFilterConstructor Shared() {
  auto filter = std::make_shared<const F>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

}  // namespace

TokenStream PossessiveFilter::Filter(TokenStream input) const {
  for (Token& t : input) {
    // A view into t.Term, valid only until the resize below; n counts bytes, not characters.
    const std::string_view term = t.Term;
    const std::size_t n = term.size();
    if (n < 2 || (term[n - 1] != 's' && term[n - 1] != 'S')) continue;
    // The apostrophes, as whole UTF-8 sequences just before the "s".
    if (term[n - 2] == '\'') {
      t.Term.resize(n - 2);
    } else if (n >= 4 && (term.substr(n - 4, 3) == "\u2019" || term.substr(n - 4, 3) == "\uFF07")) {
      // Both of these apostrophes take three bytes in UTF-8, so with the "s" four bytes go. The
      // test for n >= 4 keeps the subtraction from wrapping.
      t.Term.resize(n - 4);
    }
  }
  return input;
}

TokenStream EnglishPluralStemmerFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    w = DecodeRunes(t.Term);
    // Must come before Singular(), whose comparisons are all with lower-case letters.
    for (char32_t& c : w) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    Singular(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

vesko::Status RegisterEnglish() {
  return registry::RegisterOnce([]() -> vesko::Status {
    // An error returns at once, so the names after the failing one are not registered.
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("possessive_en", Shared<PossessiveFilter>()));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_en_plural", Shared<EnglishPluralStemmerFilter>()));
    VESKO_RETURN_IF_ERROR(registry::RegisterAnalyzer(
        "en", [](const registry::Config&, registry::Cache& cache) {
          return NamedChainAnalyzer(cache, {}, "unicode", {"possessive_en", "to_lower", "stop_en", "stemmer_porter"});
        }));
    return vesko::Ok();
  });
}

}  // namespace korvi::analysis::en
