/*
 * Turns a language name or tag into a canonical tag, a detector code, an analyzer name and an
 * index key, using constant tables. Resolve does the main work: it trims the text, lets ICU parse
 * and canonicalise it, refuses what the known-language table lacks, replaces legacy codes and then
 * looks up the definition row. NormalizeCandidates builds on Resolve, while StoredTags runs the
 * legacy table backwards. Nothing here changes shared state, so calls need no order.
 */
#include "languages/languages.h"

#include <unicode/locid.h>

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/quote.h"

namespace vesko::languages {
namespace {

// One row per language with a detector or an analyzer of its own. The two are independent: "el" is
// detectable but uses the default analyzer, "ckb" has an analyzer but no detector.
struct Definition {
  std::string_view code;
  std::string_view name;
  bool detector;
  std::string_view analyzer;        // empty: the default analyzer
  std::string_view index_override;  // index key when it differs from the code
};

// Ordered by code.
constexpr Definition kDefinitions[] = {
    {"ar", "Arabic", true, "ar", ""},
    {"bg", "Bulgarian", true, "", ""},
    {"ca", "Catalan", true, "", ""},
    {"ckb", "Central Kurdish", false, "ckb", ""},
    {"da", "Danish", true, "da", ""},
    {"de", "German", true, "de", ""},
    {"el", "Greek", true, "", ""},
    {"en", "English", true, "en", ""},
    {"es", "Spanish", true, "es", ""},
    {"eu", "Basque", true, "", ""},
    {"fa", "Persian", true, "fa", ""},
    {"fi", "Finnish", true, "fi", ""},
    {"fr", "French", true, "fr", ""},
    {"ga", "Irish", true, "", ""},
    {"hi", "Hindi", true, "hi", ""},
    {"hr", "Croatian", true, "hr", ""},
    {"hu", "Hungarian", true, "hu", ""},
    {"hy", "Armenian", true, "", ""},
    {"id", "Indonesian", true, "", ""},
    {"it", "Italian", true, "it", ""},
    {"ja", "Japanese", true, "cjk", ""},
    {"ko", "Korean", true, "cjk", ""},
    {"nb", "Norwegian Bokm\u00e5l", true, "no", "no"},
    {"nl", "Dutch", true, "nl", ""},
    {"pl", "Polish", true, "pl", ""},
    {"pt", "Portuguese", true, "pt", ""},
    {"ro", "Romanian", true, "ro", ""},
    {"ru", "Russian", true, "ru", ""},
    {"sv", "Swedish", true, "sv", ""},
    {"tr", "Turkish", true, "tr", ""},
    {"zh", "Chinese", true, "cjk", ""},
};

struct Legacy {
  std::string_view legacy;
  std::string_view current;
};
// Read in both directions: Resolve goes from legacy to current, StoredTags from current to legacy.
// The current code is the one to use in kDefinitions, since the lookup there happens after the
// replacement.
constexpr Legacy kLegacyCodes[] = {{"no", "nb"}, {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"mo", "ro"}};

// Every ISO 639 code a base language subtag may carry. The tag parser accepts
// any well-formed subtag, so unknown ones are refused against this table.
constexpr std::string_view kKnownLanguages[] = {
#include "languages/known_languages.inc"
};

// Returns a pointer into the static table, or nullptr for a language without a row. That is a
// normal result: "he" is a known language but has no definition.
const Definition* Find(std::string_view code) {
  for (const Definition& d : kDefinitions) {
    if (d.code == code) return &d;
  }
  return nullptr;
}

// The binary search needs the included table to be in ascending byte order; an entry out of place
// could be missed and its language refused.
bool IsKnownLanguage(std::string_view code) {
  return std::binary_search(std::begin(kKnownLanguages), std::end(kKnownLanguages), code);
}

// Length of the Unicode white-space character that `s` starts with, or 0.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// The result is a view into the caller's buffer. The end is trimmed by trying suffixes of one to
// three bytes, because the wide spaces take two or three bytes in UTF-8. The space must fill the
// whole suffix: for " x" the two-byte suffix starts with a space of length 1, so nothing is cut.
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  bool trimmed = true;
  while (trimmed && !s.empty()) {
    trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (LeadingSpace(s.substr(s.size() - len)) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// True when the canonical tag carries a singleton subtag (an extension or
// the private-use part).
bool HasSingleton(std::string_view tag) {
  // Walks the subtags between dashes. "en-u-co-phonebk" gives lengths 2 and then 1, so it stops at
  // "u". The last subtag ends at the end of the text.
  std::size_t i = 0;
  while (i <= tag.size()) {
    std::size_t j = tag.find('-', i);
    if (j == std::string_view::npos) j = tag.size();
    if (j - i == 1) return true;
    i = j + 1;
  }
  return false;
}

Error Invalid(std::string_view text) { return Error("invalid language tag " + Quote(text)); }

}  // namespace

Result<Resolution> Resolve(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // Must come before the parser, because a base of "und" is refused further down. "und-US" does
  // not match here and is therefore an error.
  if (vesko::EqualFoldASCII(t, "unknown") || vesko::EqualFoldASCII(t, "und")) {
    return Resolution{"unknown", "unknown", "", "default", ""};
  }
  // The limit counts bytes after trimming, so surrounding white space does not use it up. The
  // errors quote the trimmed text too.
  if (t.empty() || t.size() > 128) return std::unexpected(Invalid(t));
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::unexpected(Invalid(t));
  }
  // The parser replaces deprecated subtags and legacy tags by their
  // preferred values ("iw" -> "he", "i-klingon" -> "tlh", "BU" -> "MM").
  UErrorCode status = U_ZERO_ERROR;
  const std::string input(t);
  icu::Locale locale = icu::Locale::forLanguageTag(input, status);
  if (U_FAILURE(status) || locale.isBogus()) return std::unexpected(Invalid(t));
  std::string tag = locale.toLanguageTag<std::string>(status);
  if (U_FAILURE(status)) return std::unexpected(Invalid(t));
  std::string base = locale.getLanguage();
  // The length test keeps two-letter codes such as "qb", which also sort between "qaa" and "qtz",
  // out of the private-use range. Singletons are looked for in the canonical tag, not the input,
  // so "i-klingon" passes as "tlh" while "en-x-private" is refused.
  if (base.empty() || base == "und" || (base.size() == 3 && base >= "qaa" && base <= "qtz") || HasSingleton(tag) ||
      !IsKnownLanguage(base)) {
    return std::unexpected(Invalid(t));
  }
  for (const Legacy& l : kLegacyCodes) {
    if (base != l.legacy) continue;
    // Swaps just the base and keeps the other subtags: "no-NO" becomes "nb-NO".
    if (tag.starts_with(l.legacy)) tag.replace(0, l.legacy.size(), l.current);
    base = l.current;
    break;
  }
  Resolution r;
  r.Tag = std::move(tag);
  r.Base = base;
  r.AnalyzerName = "default";
  // Without a row the detector code and index key stay empty and the analyzer stays "default".
  if (const Definition* d = Find(base)) {
    if (d->detector) r.DetectorCode = base;
    if (!d->analyzer.empty()) {
      r.AnalyzerName = d->analyzer;
      // The key is normally the base, not the analyzer: "ja", "ko" and "zh" share "cjk" but keep
      // separate keys. For "nb" the override gives "no".
      r.IndexKey = d->index_override.empty() ? base : std::string(d->index_override);
    }
  }
  return r;
}

Candidates NormalizeCandidates(const std::vector<std::string>& texts) {
  Candidates out;
  for (const std::string& text : texts) {
    auto r = Resolve(text);
    // "unknown" resolves without an error but has no detector code, so it is rejected as well.
    if (!r || r->DetectorCode.empty()) {
      out.rejected.push_back(text);
      continue;
    }
    out.codes.insert(r->DetectorCode);
  }
  return out;
}

std::vector<std::string> DetectorCodes() {
  std::vector<std::string> out;
  for (const Definition& d : kDefinitions) {
    if (d.detector) out.emplace_back(d.code);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> DetectorNames() {
  std::map<std::string, std::string> out;
  for (const Definition& d : kDefinitions) {
    if (d.detector) out.emplace(d.code, d.name);
  }
  return out;
}

std::vector<std::string> StoredTags(std::string_view tag) {
  std::vector<std::string> out{std::string(tag)};
  const std::size_t dash = tag.find('-');
  const std::string_view base = tag.substr(0, dash);
  // Keeps the dash in the rest, so "he-IL" splits into "he" and "-IL" and yields "iw-IL". Without
  // a dash, substr would throw on npos, hence the separate case.
  const std::string_view rest = dash == std::string_view::npos ? std::string_view{} : tag.substr(dash);
  for (const Legacy& l : kLegacyCodes) {
    if (l.current == base) out.push_back(std::string(l.legacy) + std::string(rest));
  }
  return out;
}

}  // namespace vesko::languages
