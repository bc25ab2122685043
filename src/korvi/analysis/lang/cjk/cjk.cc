/*
 * Folds character widths and turns runs of ideographic characters into overlapping pairs. The
 * width filter works on each term alone, while the bigram filter feeds characters from successive
 * tokens into one state object that writes the output and numbers its positions afresh. That
 * object holds views into the input terms, so the input must stay alive and unmoved until the last
 * character is dealt with.
 */
#include "korvi/analysis/lang/cjk/cjk.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::cjk {

namespace {

// U+FF65..U+FF9F: the narrow compatibility decompositions.
constexpr std::array<char16_t, 59> kHalfWidthKatakana = {
    0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5, 0x30E7, 0x30C3, 0x30FC,
    0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30B5, 0x30B7,
    0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC, 0x30CD,
    0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4,
    0x30E6, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x3099, 0x309A,
};

// Bounds of the two tables below: 0x30FD - 0x30A6 + 1 = 88 entries. An index must be checked
// against both ends before the subtraction.
constexpr char32_t kComposeFirst = 0x30A6;
constexpr char32_t kComposeLast = 0x30FD;

// Addends to the letters U+30A6..U+30FD that compose with the voiced
// (kVoiced) and semi-voiced (kSemiVoiced) sound marks; zero for none.
constexpr std::array<std::uint8_t, 88> MakeVoiced() {
  // Starts all zero, which FoldWidth reads as "does not compose". The largest addend, 0x30F4 -
  // 0x30A6 = 78, still fits a byte.
  std::array<std::uint8_t, 88> t{};
  auto set = [&t](char32_t c, std::uint8_t add) { t[c - kComposeFirst] = add; };
  set(0x30A6, 0x30F4 - 0x30A6);
  for (char32_t c : {0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF,
                     0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB}) {
    set(c, 1);
  }
  for (char32_t c = 0x30EF; c <= 0x30F2; ++c) set(c, 8);
  set(0x30FD, 1);
  return t;
}
constexpr std::array<std::uint8_t, 88> MakeSemiVoiced() {
  std::array<std::uint8_t, 88> t{};
  for (char32_t c : {0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB}) t[c - kComposeFirst] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 88> kVoiced = MakeVoiced();
constexpr std::array<std::uint8_t, 88> kSemiVoiced = MakeSemiVoiced();

// A cheap test on the bytes that may say yes too often: U+FF5F, for one, is EF BD 9F and lies in
// neither range. FoldWidth leaves such characters alone, so that costs time but not correctness.
bool NeedsFolding(std::string_view term) {
  // Both ranges encode as EF BC xx .. EF BE xx.
  for (std::size_t i = 0; i + 1 < term.size(); ++i) {
    if (static_cast<unsigned char>(term[i]) == 0xEF) {
      const unsigned char b = static_cast<unsigned char>(term[i + 1]);
      if (b >= 0xBC && b <= 0xBE) return true;
    }
  }
  return false;
}

void FoldWidth(Runes& s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = s[i];
    if (c >= 0xFF01 && c <= 0xFF5E) {
      // The full-width forms lie at a fixed distance from ASCII: U+FF21 - 0xFEE0 = U+0041, "A".
      s[i] = c - 0xFEE0;
    } else if (c >= 0xFF65 && c <= 0xFF9F) {
      // The character before the mark is already folded, as the scan runs left to right. U+FF76
      // U+FF9E first becomes U+30AB, then the mark adds 1 and is erased, leaving U+30AC. A mark
      // with nothing to join falls through to the table and becomes U+3099 or U+309A.
      if ((c == 0xFF9E || c == 0xFF9F) && i > 0 && s[i - 1] >= kComposeFirst && s[i - 1] <= kComposeLast) {
        const auto& table = c == 0xFF9E ? kVoiced : kSemiVoiced;
        const std::uint8_t add = table[s[i - 1] - kComposeFirst];
        if (add != 0) {
          s[i - 1] += add;
          s.erase(i, 1);
          continue;  // the next character is now at i
        }
      }
      s[i] = kHalfWidthKatakana[c - 0xFF65];
    }
    ++i;
  }
}

// One ideographic character of a source token.
struct CharToken {
  std::int64_t start = 0;
  std::int64_t end = 0;
  // A view into the source token's term, not a copy.
  std::string_view bytes;
  TokenType type = TokenType::Ideographic;
  bool keyword = false;
};

// Length of the UTF-8 sequence starting at term[i], never past the end and
// at least 1, so malformed input cannot be over-read.
std::size_t SequenceLength(std::string_view term, std::size_t i) {
  const unsigned char b = static_cast<unsigned char>(term[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A stray continuation byte would otherwise count as the start of a two-byte sequence.
  if (b >= 0x80 && b < 0xC0) len = 1;
  // Counts only continuation bytes that are really there: E4 B8 followed by "a" gives 2, not 3.
  // The result is at least 1, so the caller's loop always advances.
  std::size_t k = 1;
  while (k < len && i + k < term.size() && (static_cast<unsigned char>(term[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Keeps the last two characters in a ring, `cur_` being the newer. `n_` is 1 when the newest
// character has not yet been covered as it should be, and 2 when a pair already holds it. For
// adjacent A, B, C the output is AB at 1 and BC at 2; with unigrams it is A and AB at 1, B and BC
// at 2, C at 3.
class BigramState {
 public:
  BigramState(bool unigrams, TokenStream& out) : unigrams_(unigrams), out_(out) {}

  // Ends a run. A lone character comes out as a unigram and takes a position; with `n_` at 2 the
  // last pair already holds the character, so nothing is written.
  void Flush() {
    if (n_ == 1) {
      EmitUnigram(ring_[cur_]);
      ++p_;
    }
    ring_[cur_] = {};
    n_ = 0;
  }

  void PassThrough(Token&& t) {
    // Must come first, so that a waiting character is written before this token and takes the
    // earlier position.
    Flush();
    t.Position = p_++;
    out_.push_back(std::move(t));
  }

  void Add(const CharToken& c) {
    // Only characters whose offsets touch form a pair, even when they come from different tokens;
    // a gap ends the run.
    if (n_ > 0 && c.start != ring_[cur_].end) Flush();
    cur_ ^= 1;
    ring_[cur_] = c;
    if (n_ < 2) ++n_;
    bool unigram = false;
    if (n_ == 2 && unigrams_) {
      // Written before the pair and without advancing `p_`, so both share one position.
      EmitUnigram(ring_[cur_ ^ 1]);
      unigram = true;
    }
    if (n_ == 2) {
      const CharToken& older = ring_[cur_ ^ 1];
      Token& t = out_.emplace_back();
      t.Term.reserve(older.bytes.size() + c.bytes.size());
      t.Term.append(older.bytes).append(c.bytes);
      t.Start = older.start;
      t.End = c.end;
      t.Position = p_++;
      t.Type = TokenType::Bigram;
    }
    // The newer character has not been written as a unigram yet. Going back to 1 makes the next
    // Add, Flush or Finish write it; at 2 the last one of a run would be lost.
    if (unigram) n_ = 1;
  }

  void Finish() {
    if (n_ == 1) EmitUnigram(ring_[cur_]);
  }

 private:
  // Leaves `p_` alone; advancing it is up to the caller.
  void EmitUnigram(const CharToken& c) {
    Token& t = out_.emplace_back();
    t.Term.assign(c.bytes);
    t.Start = c.start;
    t.End = c.end;
    t.Position = p_;
    t.Type = TokenType::Unigram;
  }

  bool unigrams_;
  TokenStream& out_;
  std::array<CharToken, 2> ring_{};
  int cur_ = 0;
  int n_ = 0;
  std::int64_t p_ = 1;
};

}  // namespace

TokenStream CJKWidthFilter::Filter(TokenStream input) const {
  Runes w;
  for (Token& t : input) {
    if (!NeedsFolding(t.Term)) {
      // Nothing to fold; re-encoding only replaces malformed bytes.
      w = DecodeRunes(t.Term);
      BuildTermFromRunesOptimistic(t.Term, w);
      continue;
    }
    w = DecodeRunes(t.Term);
    FoldWidth(w);
    t.Term = BuildTermFromRunes(w);
  }
  return input;
}

TokenStream CJKBigramFilter::Filter(TokenStream input) const {
  TokenStream out;
  out.reserve(input.size());
  BigramState state(output_unigram_, out);
  for (Token& t : input) {
    // Other tokens are moved out whole. Ideographic ones stay in `input`, which keeps the views
    // held by `state` valid from one token to the next.
    if (t.Type != TokenType::Ideographic) {
      state.PassThrough(std::move(t));
      continue;
    }
    const std::string_view term = t.Term;
    for (std::size_t i = 0; i < term.size();) {
      const std::size_t len = SequenceLength(term, i);
      CharToken c;
      // Offsets count bytes from the token's start: a token at 10 with two three-byte characters
      // gives 10-13 and 13-16, which touch and so pair.
      c.start = t.Start + static_cast<std::int64_t>(i);
      c.end = c.start + static_cast<std::int64_t>(len);
      c.bytes = term.substr(i, len);
      c.type = t.Type;
      c.keyword = t.KeyWord;
      state.Add(c);
      i += len;
    }
  }
  state.Finish();
  return out;
}

vesko::Result<std::shared_ptr<const TokenFilter>> CJKWidthFilterConstructor(const registry::Config&,
                                                                           registry::Cache&) {
  static const auto filter = std::make_shared<const CJKWidthFilter>();
  return filter;
}

vesko::Result<std::shared_ptr<const TokenFilter>> CJKBigramFilterConstructor(const registry::Config& config,
                                                                            registry::Cache&) {
  bool unigrams = false;
  if (config.is_object()) {
    auto it = config.find("output_unigram");
    // Only a JSON boolean counts. A missing key, another type such as the string "true", or a
    // configuration that is no object leaves unigrams off without an error.
    if (it != config.end() && it->is_boolean()) unigrams = it->get<bool>();
  }
  return std::make_shared<const CJKBigramFilter>(unigrams);
}

vesko::Status RegisterCJK() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("cjk_width", CJKWidthFilterConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("cjk_bigram", CJKBigramFilterConstructor));
    // The chain is put together from registered names when a cache builds "cjk", with no character
    // filters, so its components must be registered by then.
    return registry::RegisterAnalyzer("cjk", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::cjk
