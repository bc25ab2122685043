/*
 * Implements the generic token filters and registers them by name. A filter takes the token stream
 * by value, edits the terms or removes tokens, and returns the same vector, so a chain can pass
 * one stream along by moving it. The filters without settings are built once and shared, while the
 * others are built by constructors that read the configuration and fetch word maps from the
 * registry's Cache. Filtering changes no filter's own members; StopTokensFilter, for one, builds
 * its lookup table in its constructor and only reads it afterwards.
 */
#include "korvi/analysis/token/filters.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "korvi/analysis/runes.h"
#include "korvi/analysis/token/snowball.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis {

namespace {

// Decodes the character at `i`; an invalid sequence is U+FFFD of width 1.
inline std::size_t Decode(const unsigned char* p, std::size_t n, std::size_t i, char32_t* out) {
  return vesko::DecodeUTF8Lossy(std::string_view(reinterpret_cast<const char*>(p), n), i, out);
}

// The simple mapping gives one code point for one code point, but the two may differ in UTF-8
// length, which ToLowerDeferredCopy has to handle.
inline char32_t SimpleLower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

// The length of an apostrophe (' or U+2019) at `i`, or 0.
inline std::size_t ApostropheAt(std::string_view s, std::size_t i) {
  if (s[i] == '\'') return 1;
  // U+2019 is the three bytes E2 80 99; the bound on i + 2 keeps a truncated sequence at the end
  // from being read past.
  if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && s[i + 2] == '\x99') return 3;
  return 0;
}

// Wraps a ready filter as a constructor that ignores its arguments and hands out the same instance
// each time, which suits filters that hold no settings.
template <class F>
registry::TokenFilterConstructor Shared(std::shared_ptr<const F> filter) {
  return [filter](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    return filter;
  };
}

// The text at `key` of a configuration map, or nothing.
const std::string* StringAt(const registry::Config& config, const char* key) {
  // A configuration that is no object, a missing key and a value that is no string all give
  // nullptr. The pointer returned points into `config` and must not outlive it.
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

void ToLowerDeferredCopy(std::string& term) {
  const std::size_t n = term.size();
  auto* p = reinterpret_cast<unsigned char*>(term.data());
  std::size_t r = 0;
  // Already-lowercase ASCII is only read, eight bytes at a time while no
  // byte is upper case or outside ASCII.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (r + 8 <= n) {
    std::uint64_t x;
    std::memcpy(&x, p + r, 8);
    // This test has to come before the sums below: with every byte under 0x80 they reach at most
    // 0xBE, so no carry spills into the neighbouring byte.
    if (x & kHigh) break;
    // For bytes below 0x80, bit 7 of x + (0x80 - 'A') is set from 'A' on,
    // and that of x + (0x80 - 'Z' - 1) from 'Z' + 1 on.
    const std::uint64_t upper = (x + 0x3F3F3F3F3F3F3F3Full) & ~(x + 0x2525252525252525ull) & kHigh;
    if (upper) break;
    r += 8;
  }
  while (r < n && p[r] < 0x80 && !(p[r] >= 'A' && p[r] <= 'Z')) ++r;
  if (r == n) return;
  // From here the term is compacted in place: the bytes before w are finished output, those from r
  // on are unread, and w never passes r.
  std::size_t w = r;
  while (r < n) {
    const unsigned char b = p[r];
    if (b < 0x80) {
      p[w++] = (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b;
      ++r;
      continue;
    }
    char32_t c;
    const std::size_t width = Decode(p, n, r, &c);
    char32_t lower = SimpleLower(c);
    // The original bytes are moved rather than encoded again, so an invalid byte, which decodes to
    // U+FFFD, stays as it was here.
    if (lower == c) {
      if (w != r) std::memmove(p + w, p + r, width);
      w += width;
      r += width;
      continue;
    }
    // Sigma takes two bytes, so r + 2 == n means it is the last character: in "ΟΔΟΣ" (8 bytes) the
    // one at r = 6 becomes U+03C2. A sigma that was already lowercase took the branch above and is
    // not changed.
    if (lower == 0x03C3 && r + 2 == n) lower = 0x03C2;  // a sigma that ends the term
    const std::size_t lw = vesko::UTF8Length(lower);
    // U+023A, for example, takes two bytes and its lowercase U+2C65 three, so writing it in place
    // could overwrite unread input.
    if (lw > width) {
      // The rest no longer fits in place: continue in a new string.
      std::string out;
      out.reserve(w + (n - r) * 2);
      // The first w bytes are already lowercase; reading goes on at r, with the character that did
      // not fit.
      out.append(reinterpret_cast<const char*>(p), w);
      char buf[4];
      while (r < n) {
        char32_t ch;
        r += Decode(p, n, r, &ch);
        out.append(buf, vesko::EncodeUTF8(SimpleLower(ch), buf));
      }
      // The assignment replaces the storage p points into, so nothing may use p after it.
      term = std::move(out);
      return;
    }
    vesko::EncodeUTF8(lower, reinterpret_cast<char*>(p + w));
    // A shorter lowercase form lets w fall behind r: the Kelvin sign U+212A takes three bytes and
    // its 'k' one, and later characters then move down by two.
    w += lw;
    r += width;
  }
  term.resize(w);
}

TokenStream LowerCaseFilter::Filter(TokenStream input) const {
  for (Token& t : input) ToLowerDeferredCopy(t.Term);
  return input;
}

TokenStream PorterStemmer::Filter(TokenStream input) const {
  // Built on first use, under the language's guarantee that a static local is initialised once
  // even with several threads, and never deleted. If the stemmer cannot be made, the pointer stays
  // null and tokens pass through unstemmed.
  static const SnowballStemmer* stemmer = [] {
    auto s = SnowballStemmer::New("porter");
    return s ? new SnowballStemmer(std::move(*s)) : nullptr;
  }();
  if (stemmer == nullptr) return input;
  for (Token& t : input) {
    if (t.KeyWord) continue;
    // Words of at most two characters stay as they are.
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of
    // characters in valid text, and stops at the third.
    for (std::size_t i = 0; i < t.Term.size() && chars <= 2; ++i) {
      if ((static_cast<unsigned char>(t.Term[i]) & 0xC0) != 0x80) ++chars;
    }
    if (chars <= 2) continue;
    // The stemmer marks some y's as 'Y' and, when it did, turns every 'Y'
    // back into 'y' at the end, which would lowercase an original 'Y'. An
    // upper-case Y is an ordinary consonant here, so it is kept out of the
    // stemmer's sight as a control character no rule matches.
    const bool hide_y = t.Term.find('Y') != std::string::npos && t.Term.find('\x01') == std::string::npos;
    if (hide_y) std::replace(t.Term.begin(), t.Term.end(), 'Y', '\x01');
    stemmer->Stem(t.Term);
    if (hide_y) std::replace(t.Term.begin(), t.Term.end(), '\x01', 'Y');
  }
  return input;
}

// ICU owns the normaliser instances and shares them, so the pointer is kept but never freed. If
// ICU reports an error, it stays null and Filter returns its input unchanged.
UnicodeNormalizeFilter::UnicodeNormalizeFilter(Form form) : form_(form), normalizer_(nullptr) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_SUCCESS(status)) normalizer_ = n;
}

TokenStream UnicodeNormalizeFilter::Filter(TokenStream input) const {
  const auto* n = static_cast<const icu::Normalizer2*>(normalizer_);
  if (n == nullptr) return input;
  for (Token& t : input) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(t.Term.data(), static_cast<int32_t>(t.Term.size()));
    // Terms already in the wanted form, as plain ASCII is in all four, are skipped without
    // building a new string.
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) continue;
    // ICU functions do nothing when handed a failed status, so a failed check must not carry over
    // into the normalisation.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(t.Term.size()));
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    // A term that cannot be normalised keeps its old bytes.
    if (U_SUCCESS(status)) t.Term = std::move(out);
  }
  return input;
}

// Names are matched exactly, so "NFC" in capitals is refused.
vesko::Result<std::shared_ptr<const UnicodeNormalizeFilter>> NewUnicodeNormalizeFilter(std::string_view form) {
  UnicodeNormalizeFilter::Form f;
  if (form == "nfc") {
    f = UnicodeNormalizeFilter::Form::NFC;
  } else if (form == "nfd") {
    f = UnicodeNormalizeFilter::Form::NFD;
  } else if (form == "nfkc") {
    f = UnicodeNormalizeFilter::Form::NFKC;
  } else if (form == "nfkd") {
    f = UnicodeNormalizeFilter::Form::NFKD;
  } else {
    return vesko::Fail(fmt::format("no form named {}", form));
  }
  return std::make_shared<const UnicodeNormalizeFilter>(f);
}

TokenStream ElisionFilter::Filter(TokenStream input) const {
  for (Token& t : input) {
    const std::string_view term = t.Term;
    for (std::size_t i = 0; i < term.size(); ++i) {
      const std::size_t len = ApostropheAt(term, i);
      if (len == 0) continue;
      // The whole text before the apostrophe has to be an article. With "l" in the map, "l'avion"
      // matches at i = 1 and loses 2 bytes, or 4 when the apostrophe is U+2019. If it is no
      // article, the search goes on to the next apostrophe with a longer prefix.
      if (articles_->Contains(term.substr(0, i))) {
        t.Term.erase(0, i + len);
        // The erase leaves the view `term` stale, so the loop must end here; at most one article
        // is removed per token.
        break;
      }
      // Together with the loop's ++i this steps over all bytes of the apostrophe.
      i += len - 1;
    }
  }
  return input;
}

TokenStream ApostropheFilter::Filter(TokenStream input) const {
  for (Token& t : input) {
    const std::string_view term = t.Term;
    for (std::size_t i = 0; i < term.size(); ++i) {
      if (ApostropheAt(term, i) != 0) {
        // A term that starts with an apostrophe becomes empty, but its token stays in the stream.
        t.Term.resize(i);
        break;
      }
    }
  }
  return input;
}

namespace {

// A quick hash for short words: the first eight bytes as one number, the
// rest (rare for stop words) byte by byte, mixed with the length.
inline std::size_t WordHash(std::string_view s) {
  // Starts at zero so that a word shorter than eight bytes is padded with known bytes.
  std::uint64_t head = 0;
  std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
  std::uint64_t h = (head ^ (s.size() * 0x9E3779B97F4A7C15ull)) * 0xff51afd7ed558ccdull;
  for (std::size_t i = 8; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
  // Folds the high half into the low bits, which are the ones the table's mask keeps.
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace

// Copies the map's words as views into a table with a power-of-two size above twice their number:
// 100 words need more than 200 slots and get 256. Some slots thus stay empty, which is what ends a
// probe. The views are valid because stop_tokens_ keeps the map alive.
StopTokensFilter::StopTokensFilter(std::shared_ptr<const TokenMap> stop_tokens)
    : stop_tokens_(std::move(stop_tokens)) {
  std::size_t capacity = 16;
  while (capacity < stop_tokens_->size() * 2 + 1) capacity *= 2;
  slots_.assign(capacity, std::string_view());
  mask_ = capacity - 1;
  for (const std::string& word : *stop_tokens_) {
    max_len_ = std::max(max_len_, word.size());
    std::size_t i = WordHash(word) & mask_;
    while (slots_[i].data() != nullptr) i = (i + 1) & mask_;
    slots_[i] = word;
  }
}

bool StopTokensFilter::IsStopWord(std::string_view term) const {
  // Terms longer than the longest stop word are turned away without hashing.
  if (term.size() > max_len_) return false;
  // Hash and probe order must match the constructor's, or stored words would not be found.
  std::size_t i = WordHash(term) & mask_;
  while (slots_[i].data() != nullptr) {
    if (slots_[i] == term) return true;
    i = (i + 1) & mask_;
  }
  return false;
}

TokenStream StopTokensFilter::Filter(TokenStream input) const {
  // Kept tokens move down over dropped ones in a single pass, and the leftover tail is erased at
  // the end. The test kept != i avoids moving a token onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (IsStopWord(input[i].Term)) continue;
    if (kept != i) input[kept] = std::move(input[i]);
    ++kept;
  }
  input.erase(input.begin() + static_cast<std::ptrdiff_t>(kept), input.end());
  return input;
}

// Only the name is captured; the map is looked up when the constructor runs, so it need not be
// known when this is called.
registry::TokenFilterConstructor StopTokenFilterConstructor(std::string map_name) {
  return [map_name = std::move(map_name)](const registry::Config&,
                                          registry::Cache& cache) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
    VESKO_ASSIGN_OR_RETURN(auto map, cache.TokenMapNamed(map_name));
    return std::make_shared<const StopTokensFilter>(std::move(map));
  };
}

// The registrations run in order, and the first failure is returned at once, leaving the later
// filters unregistered.
vesko::Status RegisterTokenFilters() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(
        registry::RegisterTokenFilter("to_lower", Shared(std::make_shared<const LowerCaseFilter>())));
    VESKO_RETURN_IF_ERROR(
        registry::RegisterTokenFilter("stemmer_porter", Shared(std::make_shared<const PorterStemmer>())));
    VESKO_RETURN_IF_ERROR(
        registry::RegisterTokenFilter("apostrophe", Shared(std::make_shared<const ApostropheFilter>())));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter(
        "normalize_unicode",
        [](const registry::Config& config, registry::Cache&) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
          const std::string* form = StringAt(config, "form");
          if (form == nullptr) return vesko::Fail("must specify form");
          VESKO_ASSIGN_OR_RETURN(auto filter, NewUnicodeNormalizeFilter(*form));
          return filter;
        }));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter(
        "elision",
        [](const registry::Config& config,
           registry::Cache& cache) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
          const std::string* name = StringAt(config, "articles_token_map");
          if (name == nullptr) return vesko::Fail("must specify articles_token_map");
          auto map = cache.TokenMapNamed(*name);
          if (!map) {
            // The new message puts the failed filter in front of the lookup's text and keeps the
            // original error as its cause.
            return vesko::Fail(vesko::Error::WithCause(
                fmt::format("error building elision filter: {}", map.error().text()), map.error()));
          }
          return std::make_shared<const ElisionFilter>(std::move(*map));
        }));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter(
        "stop_tokens",
        [](const registry::Config& config,
           registry::Cache& cache) -> vesko::Result<std::shared_ptr<const TokenFilter>> {
          const std::string* name = StringAt(config, "stop_token_map");
          if (name == nullptr) return vesko::Fail("must specify stop_token_map");
          auto map = cache.TokenMapNamed(*name);
          if (!map) {
            return vesko::Fail(vesko::Error::WithCause(
                fmt::format("error building stop words filter: {}", map.error().text()), map.error()));
          }
          return std::make_shared<const StopTokensFilter>(std::move(*map));
        }));
    return vesko::Ok();
  });
}

}  // namespace korvi::analysis
