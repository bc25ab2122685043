/*
 * Decides the language of a document from its text, title and HTML. ResolveLanguage lets an
 * override win, otherwise runs the detector on the text, falls back to the title of a web document
 * whose text is too short, and finally lets the page's own lang attribute refine the result.
 * LangDetector counts letters first and asks the n-gram detector only when there are enough of
 * them, then accepts the best score only if it is high enough and clear of the second. The Reason
 * string links the two stages: ResolveLanguage compares it with "insufficient_text" and
 * "disabled", so those spellings must stay the same on both sides.
 */
#include "server/document/language.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "lexota/builder.h"
#include "lexota/chars.h"
#include "platform/html/tokenizer.h"
#include "server/document/document.h"

namespace vesko::server::document {

namespace {

using L = lexota::Language;

// ResolveLanguages returns its results in this order, whatever the order of the candidates.
constexpr std::array<L, 30> kDetectorLanguages = {
    L::Arabic,   L::Bokmal,    L::Bulgarian, L::Catalan, L::Chinese,    L::Danish,  L::German,   L::Greek,
    L::English,  L::Spanish,   L::Basque,    L::Persian, L::Finnish,    L::French,  L::Irish,    L::Hindi,
    L::Croatian, L::Hungarian, L::Armenian,  L::Indonesian, L::Italian, L::Japanese, L::Korean, L::Dutch,
    L::Polish,   L::Portuguese, L::Romanian, L::Russian, L::Swedish,    L::Turkish,
};

// A text is too short only when it misses both this minimum and kMinCJK: eleven Latin letters are
// refused, four Han characters are enough.
constexpr std::size_t kMinLetters = 12;
constexpr std::size_t kMinCJK = 4;
// In bytes of HTML, not characters; an <html> tag that ends beyond it gives no hint.
constexpr std::size_t kHintLimit = 65536;
// The detector weighs the text's n-grams from a copy of it as code points
// (four bytes a character) and a table of its words, so a text of tens of
// MiB would need hundreds of MB for a language that its first pages
// settle: only this many bytes of a text are weighed.
constexpr std::size_t kDetectionSampleBytes = 1024 * 1024;

// The first kDetectionSampleBytes of `text`, cut at a character boundary.
std::string_view DetectionSample(std::string_view text) {
  if (text.size() <= kDetectionSampleBytes) return text;
  // text[cut] is the first byte left out. If it continues a character, that character straddles
  // the limit, and the cut moves back to its lead byte: a two-byte character starting at 1048575
  // is dropped whole.
  std::size_t cut = kDetectionSampleBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

Detection Detect(const LanguageDetector& detector, std::string_view text) {
  if (const auto* ev = dynamic_cast<const EvidenceLanguageDetector*>(&detector)) {
    return ev->DetectLanguageWithEvidence(text);
  }
  // A detector without evidence leaves Reason unset, so ResolveLanguage never tries the title for
  // it but still applies the HTML hint.
  Detection d;
  d.Language = detector.DetectLanguage(text);
  return d;
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

std::string languageCode(lexota::Language language) { return lexota::LanguageCode(language); }

std::vector<lexota::Language> ResolveLanguages(const std::vector<std::string>& candidates) {
  // Only an empty list means all languages. A list naming nothing known gives an empty result,
  // which the factory turns into the null detector.
  if (candidates.empty()) return {kDetectorLanguages.begin(), kDetectorLanguages.end()};
  const languages::Candidates set = languages::NormalizeCandidates(candidates);
  std::vector<lexota::Language> out;
  for (L l : kDetectorLanguages) {
    if (set.codes.contains(languageCode(l))) out.push_back(l);
  }
  return out;
}

std::shared_ptr<const LanguageDetector> NewLanguageDetectorFor(const std::vector<std::string>& candidates,
                                                               bool low_accuracy) {
  const std::vector<lexota::Language> langs = ResolveLanguages(candidates);
  // Acceptance compares the best score with a runner-up, so a single language could never be
  // accepted.
  if (langs.size() < 2) return std::make_shared<NullLangDetector>();
  auto builder = lexota::NewLanguageDetectorBuilder();
  builder.FromLanguages(langs);
  if (low_accuracy) builder.WithLowAccuracyMode();
  std::shared_ptr<const lexota::LanguageDetector> detector = builder.Build();
  // The choice depends on whether candidates were given, not on how many languages remain: naming
  // all thirty still demands 0.8.
  return std::make_shared<LangDetector>(std::move(detector), candidates.empty() ? 0.5 : 0.8);
}

Detection LangDetector::DetectLanguageWithEvidence(std::string_view text) const {
  Detection d;
  // Set before the first check, so that every early return reports "unknown"; only the accepted
  // branch replaces it.
  d.Language = "unknown";
  // Counted in locals: the answer lives in memory, and a count kept there
  // would be stored and read back for every byte.
  std::int64_t letters = 0;
  std::size_t cjk = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if constexpr (std::endian::native == std::endian::little) {
      // Eight ASCII bytes at once, most of most texts.
      if (text.size() - pos >= 8) {
        std::uint64_t bytes;
        // Copied rather than read through a cast pointer, since pos need not be aligned for a
        // 64-bit load.
        std::memcpy(&bytes, text.data() + pos, sizeof bytes);
        // One non-ASCII byte among the eight sends the loop to the single steps below; the wide
        // step is tried again at the next position.
        if ((bytes & lexota::chars::kHighBits) == 0) {
          letters += std::popcount(lexota::chars::AsciiLetterBits(bytes));
          pos += 8;
          continue;
        }
      }
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {  // ASCII: a letter or not, never syllabic
      ++pos;
      letters += lexota::chars::IsAsciiLetter(byte) ? 1 : 0;
      continue;
    }
    // Moves pos past the character itself; broken bytes are decoded too, so the loop goes on
    // through invalid UTF-8.
    const char32_t c = vesko::NextUTF8Lossy(text, &pos);
    if (!lexota::chars::IsLetter(c)) continue;
    ++letters;
    if (lexota::chars::IsSyllabicOrIdeographic(c)) ++cjk;
  }
  // Stored before the length check, so a refused text still reports its count. It covers the whole
  // text, while the scores come from the sample alone.
  d.Letters = letters;
  if (d.Letters < static_cast<std::int64_t>(kMinLetters) && cjk < kMinCJK) {
    d.Reason = "insufficient_text";
    return d;
  }
  const std::vector<lexota::ConfidenceValue> values =
      detector_->ComputeLanguageConfidenceValues(DetectionSample(text));
  if (values.size() < 2) {
    d.Reason = "no_scores";
    return d;
  }
  // The first two values are taken as best and runner-up, which relies on the detector returning
  // them in descending order.
  d.Candidate = languageCode(values[0].Language());
  d.Confidence = values[0].Value();
  d.RunnerUp = languageCode(values[1].Language());
  d.RunnerUpConfidence = values[1].Value();
  d.Margin = d.Confidence - d.RunnerUpConfidence;
  // Checked before the margin, so a score that is both low and close reports "low_confidence". A
  // score equal to the minimum passes.
  if (d.Confidence < minConfidence_) {
    d.Reason = "low_confidence";
  } else if (d.Margin < kAmbiguousMargin) {
    d.Reason = "ambiguous";
  } else {
    d.Reason = "accepted";
    d.Language = d.Candidate;
  }
  return d;
}

std::string LangDetector::DetectLanguage(std::string_view text) const {
  return DetectLanguageWithEvidence(text).Language;
}

Detection NullLangDetector::DetectLanguageWithEvidence(std::string_view) const {
  Detection d;
  d.Language = "unknown";
  d.Reason = "disabled";
  return d;
}

std::optional<languages::Resolution> htmlLanguageHint(std::string_view html) {
  // Read as tokens, not as a tree: a tree builder would move a late
  // <html lang> onto the root element.
  platform::html::Tokenizer tok(html.substr(0, kHintLimit));
  const platform::html::Token* tag = nullptr;
  while (tok.Next()) {
    const auto kind = tok.token().kind;
    if (kind == platform::html::TokenKind::kStartTag || kind == platform::html::TokenKind::kSelfClosingTag) {
      // Points into the tokenizer's current token, so the loop must stop here, before another
      // Next() replaces it.
      tag = &tok.token();
      break;
    }
  }
  if (tag == nullptr || tag->data != "html") return std::nullopt;
  const std::string* value = tag->Attr("lang");
  // Only a missing lang falls through to xml:lang; a lang that is present but unusable ends in no
  // hint.
  if (value == nullptr) value = tag->Attr("xml:lang");
  if (value == nullptr) return std::nullopt;
  auto res = languages::Resolve(*value);
  if (!res || res->Base == "unknown") return std::nullopt;
  return *std::move(res);
}

void Document::ResolveLanguage(const LanguageDetector* detector) {
  if (!LanguageOverride.empty()) {
    Language = LanguageOverride;
    return;
  }
  static const NullLangDetector kNull;
  const LanguageDetector& det = detector != nullptr ? *detector : kNull;
  Detection d = Detect(det, Text);
  if (d.Reason == "insufficient_text" && Type == DocType::Web && !IsBlank(Title)) {
    Detection t = Detect(det, Title);
    // The title's result replaces the text's whole, even if it is another refusal such as
    // "low_confidence"; a title that is too short as well changes nothing.
    if (t.Reason != "insufficient_text") d = std::move(t);
  }
  std::string lang = d.Language;
  // With detection disabled the language stays "unknown", whatever the page declares.
  if (d.Reason != "disabled") {
    if (auto hint = htmlLanguageHint(HTML)) {
      auto res = languages::Resolve(lang);
      // The hint only adds detail to an agreeing result: "en" with "en-GB" becomes "en-GB", while
      // "de" or "unknown" stays as detected.
      if (res && res->Base != "unknown" && res->Base == hint->Base) lang = hint->Tag;
    }
  }
  Language = std::move(lang);
}

}  // namespace vesko::server::document
