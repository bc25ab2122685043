/*
 * Rewrites Arabic terms one at a time and registers the filters and the analyzer that do so. Both
 * filters share one path: decode the term to code points, apply an in-place rule, encode it again.
 * In the analyzer the normaliser runs before the stemmer, so the stemmer sees folded letters,
 * while the stop filter runs before both and sees the letters unfolded.
 */
#include "korvi/analysis/lang/ar/arabic.h"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "korvi/analysis/token/filters.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::ar {

namespace {

bool StartsWith(const Runes& s, std::u32string_view p) { return std::u32string_view(s).starts_with(p); }

// Order matters: the first prefix that fits is the only one removed, and StemArabic takes the last
// entry to be the one-letter prefix, so that one must stay last.
constexpr std::array<std::u32string_view, 7> kPrefixes = {
    U"\u0627\u0644", U"\u0648\u0627\u0644", U"\u0628\u0627\u0644", U"\u0643\u0627\u0644",
    U"\u0641\u0627\u0644", U"\u0644\u0644", U"\u0648",
};
constexpr std::array<std::u32string_view, 10> kSuffixes = {
    U"\u0647\u0627", U"\u0627\u0646", U"\u0627\u062A", U"\u0648\u0646", U"\u064A\u0646",
    U"\u064A\u0647", U"\u064A\u0629", U"\u0647",       U"\u0629",       U"\u064A",
};

// Makes the filter once and captures it, so each call of the constructor, from whichever cache,
// returns the same object. This suits filters without state of their own.
template <class F>
registry::TokenFilterConstructor Shared() {
  auto filter = std::make_shared<const F>();
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

// Changes only the term: offsets, position and the keyword flag stay as they were, and keyword
// tokens are not skipped. A term that becomes empty keeps its token.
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

void NormalizeArabic(Runes& s) {
  // Compacts in place: `out` never passes the character being read, so no unread character is
  // overwritten, and the resize cuts off what the deletions left over.
  std::size_t out = 0;
  for (char32_t c : s) {
    switch (c) {
      case 0x0622: case 0x0623: case 0x0625: c = 0x0627; break;
      case 0x0629: c = 0x0647; break;
      case 0x0649: c = 0x064A; break;
      case 0x0640: case 0x064B: case 0x064C: case 0x064D: case 0x064E:
      case 0x064F: case 0x0650: case 0x0651: case 0x0652:
        continue;  // deleted
      default: break;
    }
    s[out++] = c;
  }
  s.resize(out);
}

void StemArabic(Runes& s) {
  for (std::size_t k = 0; k < kPrefixes.size(); ++k) {
    const auto p = kPrefixes[k];
    const bool one_letter = k + 1 == kPrefixes.size();
    // At least two letters must remain, and three after the one-letter prefix: a three-letter word
    // starting with U+0648 stays whole, a four-letter one loses it.
    if (StartsWith(s, p) && s.size() >= p.size() + 2 && (!one_letter || s.size() >= 4)) {
      s.erase(0, p.size());
      break;
    }
  }
  // One pass with no break, so several suffixes can go, but only in table order. A word ending in
  // U+0627 U+062A U+0647 loses the final U+0647 and keeps the other two, whose entry has already
  // been passed. The entries with U+0629 cannot match after NormalizeArabic, which turns that
  // letter into U+0647.
  for (const auto suffix : kSuffixes) {
    if (std::u32string_view(s).ends_with(suffix) && s.size() >= suffix.size() + 2) {
      s.resize(s.size() - suffix.size());
    }
  }
}

TokenStream ArabicNormalizeFilter::Filter(TokenStream input) const { return Apply<NormalizeArabic>(std::move(input)); }
TokenStream ArabicStemmerFilter::Filter(TokenStream input) const { return Apply<StemArabic>(std::move(input)); }

registry::TokenFilterConstructor NormalizerFilterConstructor() { return Shared<ArabicNormalizeFilter>(); }
registry::TokenFilterConstructor StemmerFilterConstructor() { return Shared<ArabicStemmerFilter>(); }

vesko::Status RegisterArabic() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("normalize_ar", NormalizerFilterConstructor()));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_ar", StemmerFilterConstructor()));
    // The components are looked up when a cache builds "ar", so the tokenizer, to_lower and
    // stop_ar must be registered by then, not necessarily before this call.
    return registry::RegisterAnalyzer(
        "ar", [](const registry::Config&, registry::Cache& cache) -> vesko::Result<std::shared_ptr<const Analyzer>> {
          // NFKC is built for this analyzer, not looked up by name.
          VESKO_ASSIGN_OR_RETURN(auto tokenizer, cache.TokenizerNamed("unicode"));
          std::vector<std::shared_ptr<const TokenFilter>> filters;
          for (std::string_view name : {"to_lower", "", "stop_ar", "normalize_ar", "stemmer_ar"}) {
            if (name.empty()) {
              filters.push_back(std::make_shared<const UnicodeNormalizeFilter>(UnicodeNormalizeFilter::Form::NFKC));
              continue;
            }
            VESKO_ASSIGN_OR_RETURN(auto f, cache.TokenFilterNamed(name));
            filters.push_back(std::move(f));
          }
          return std::make_shared<const DefaultAnalyzer>(std::vector<std::shared_ptr<const CharFilter>>{},
                                                         std::move(tokenizer), std::move(filters));
        });
  });
}

}  // namespace korvi::analysis::ar
