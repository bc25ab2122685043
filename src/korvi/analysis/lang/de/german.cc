/*
 * Normalises and stems German terms on decoded code points. Normalize() walks a term with a small
 * state machine that decides whether an "e" belongs to a spelled-out umlaut, while LightStem()
 * folds accents and then passes a length through Step1() and Step2() before cutting once. Apply()
 * wraps either function in the decode and encode loop that both filters share. Registration
 * publishes the filters under their names before the analyzer "de" that refers to them.
 */
#include "korvi/analysis/lang/de/german.h"

#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::de {

namespace {

enum class State { Ordinary, Umlaut, VowelBlocked };

// The state describes the character just before; Umlaut means that a following "e" is dropped. In
// "mueller" the "u" comes after a consonant, so the "e" goes and "muller" is left. In "quelle" the
// "q" blocks the "u", and the "e" stays.
void Normalize(Runes& s) {
  State state = State::Ordinary;
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case U'a':
      case U'o':
        state = State::Umlaut;
        break;
      case U'u':
        // After another vowel the "u" cannot start an umlaut, so "blaue" keeps its "e".
        state = state == State::Ordinary ? State::Umlaut : State::VowelBlocked;
        break;
      case U'e':
        if (state == State::Umlaut) {
          DeleteRune(s, i);
          // Cannot wrap below zero: the Umlaut state needs an earlier character, so i is at least
          // 1.
          --i;  // the next character moved into this place
        }
        // Set after a deletion as well, so only one "e" is dropped: "aee" becomes "ae".
        state = State::VowelBlocked;
        break;
      case U'i':
      case U'q':
      case U'y':
        state = State::VowelBlocked;
        break;
      case U'ä':
        s[i] = U'a';
        // The umlaut is already folded, so an "e" after it is kept: "äe" gives "ae".
        state = State::VowelBlocked;
        break;
      case U'ö':
        s[i] = U'o';
        state = State::VowelBlocked;
        break;
      case U'ü':
        s[i] = U'u';
        state = State::VowelBlocked;
        break;
      case U'ß':
        s[i] = U's';
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, U's');
        ++i;  // the inserted "s" is not examined
        state = State::Ordinary;
        break;
      default:
        state = State::Ordinary;
    }
  }
}

bool StEnding(char32_t c) {
  switch (c) {
    case U'b': case U'd': case U'f': case U'g': case U'h':
    case U'k': case U'l': case U'm': case U'n': case U't':
      return true;
    default:
      return false;
  }
}

// Returns the new length and leaves s alone. The length test stands first in each condition, which
// keeps the indexes in range and at least three characters in the term: "stern" has only five, so
// its "ern" is not cut.
std::size_t Step1(const Runes& s, std::size_t n) {
  if (n > 5 && s[n - 3] == U'e' && s[n - 2] == U'r' && s[n - 1] == U'n') return n - 3;
  if (n > 4 && s[n - 2] == U'e') {
    switch (s[n - 1]) {
      case U'm': case U'n': case U'r': case U's':
        return n - 2;
      default:
        break;
    }
  }
  if (n > 3 && s[n - 1] == U'e') return n - 1;
  if (n > 3 && s[n - 1] == U's' && StEnding(s[n - 2])) return n - 1;
  return n;
}

// Works on the length left by Step1(), while s still holds the characters beyond it. "langsten"
// goes from 8 to 6 in the first step and, since "st" follows a "g", to 4 here.
std::size_t Step2(const Runes& s, std::size_t n) {
  if (n > 5 && s[n - 3] == U'e' && s[n - 2] == U's' && s[n - 1] == U't') return n - 3;
  if (n > 4 && s[n - 2] == U'e' && (s[n - 1] == U'r' || s[n - 1] == U'n')) return n - 2;
  if (n > 4 && s[n - 2] == U's' && s[n - 1] == U't' && StEnding(s[n - 3])) return n - 2;
  return n;
}

void LightStem(Runes& s) {
  for (char32_t& c : s) {
    switch (c) {
      case U'à': case U'á': case U'â': case U'ä': c = U'a'; break;
      case U'ì': case U'í': case U'î': case U'ï': c = U'i'; break;
      case U'ò': case U'ó': case U'ô': case U'ö': c = U'o'; break;
      case U'ù': case U'ú': case U'û': case U'ü': c = U'u'; break;
      default: break;
    }
  }
  std::size_t n = Step1(s, s.size());
  n = Step2(s, n);
  s.resize(n);
}

template <class F>
registry::TokenFilterConstructor Shared() {
  auto filter = std::make_shared<const F>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

// Rewrites every term, keyword-flagged or not; malformed bytes come back as U+FFFD.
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

}  // namespace

TokenStream GermanNormalizeFilter::Filter(TokenStream input) const { return Apply<Normalize>(std::move(input)); }
TokenStream GermanLightStemmerFilter::Filter(TokenStream input) const { return Apply<LightStem>(std::move(input)); }

registry::TokenFilterConstructor NormalizerFilterConstructor() { return Shared<GermanNormalizeFilter>(); }
registry::TokenFilterConstructor GermanLightStemmerFilterConstructor() { return Shared<GermanLightStemmerFilter>(); }

vesko::Status RegisterGerman() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("normalize_de", NormalizerFilterConstructor()));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_de_light", GermanLightStemmerFilterConstructor()));
    return registry::RegisterAnalyzer("de", [](const registry::Config&, registry::Cache& cache) {
      // In this chain stop_de sees terms that are lower-cased but still have their umlauts and
      // "ß", because normalize_de runs after it.
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::de
