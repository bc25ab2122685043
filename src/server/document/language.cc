#include "server/document/language.h"

#include <array>
#include <cstddef>

#include "lexota/builder.h"
#include "lexota/chars.h"
#include "server/document/document.h"

namespace vesko::server::document {

namespace {

using L = lexota::Language;

constexpr std::array<L, 30> kDetectorLanguages = {
    L::Arabic,   L::Bokmal,    L::Bulgarian, L::Catalan, L::Chinese,    L::Danish,  L::German,   L::Greek,
    L::English,  L::Spanish,   L::Basque,    L::Persian, L::Finnish,    L::French,  L::Irish,    L::Hindi,
    L::Croatian, L::Hungarian, L::Armenian,  L::Indonesian, L::Italian, L::Japanese, L::Korean, L::Dutch,
    L::Polish,   L::Portuguese, L::Romanian, L::Russian, L::Swedish,    L::Turkish,
};

constexpr std::size_t kMinLetters = 12;
constexpr std::size_t kMinCJK = 4;
constexpr std::size_t kHintLimit = 65536;

Detection Detect(const LanguageDetector& detector, std::string_view text) {
  if (const auto* ev = dynamic_cast<const EvidenceLanguageDetector*>(&detector)) {
    return ev->DetectLanguageWithEvidence(text);
  }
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

// A minimal HTML tokenizer: enough to find the first start tag and its
// attributes without building a tree (a tree builder would move a late
// <html lang> onto the root element).
class HintTokenizer {
 public:
  explicit HintTokenizer(std::string_view in) : in_(in) {}

  struct Tag {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
  };

  // The first start tag, or nothing when the input ends (or is malformed)
  // before one.
  std::optional<Tag> FirstStartTag() {
    while (pos_ < in_.size()) {
      const std::size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) return std::nullopt;
      pos_ = lt + 1;
      if (pos_ >= in_.size()) return std::nullopt;
      const char c = in_[pos_];
      if (c == '!') {
        if (in_.substr(pos_, 3) == "!--") {
          if (!SkipComment()) return std::nullopt;
        } else if (!SkipPast('>')) {
          return std::nullopt;
        }
      } else if (c == '/' || c == '?') {
        if (!SkipPast('>')) return std::nullopt;
      } else if (IsAlpha(c)) {
        return ReadTag();
      }
      // Any other character after '<' is text.
    }
    return std::nullopt;
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  bool SkipPast(char end) {
    const std::size_t p = in_.find(end, pos_);
    if (p == std::string_view::npos) return false;
    pos_ = p + 1;
    return true;
  }

  bool SkipComment() {
    pos_ += 3;  // "!--"
    // "<!-->" and "<!--->" are complete (empty) comments.
    if (in_.substr(pos_, 1) == ">") return ++pos_, true;
    if (in_.substr(pos_, 2) == "->") return pos_ += 2, true;
    const std::size_t p = in_.find("-->", pos_);
    if (p == std::string_view::npos) return false;
    pos_ = p + 3;
    return true;
  }

  std::optional<Tag> ReadTag() {
    Tag tag;
    while (pos_ < in_.size() && !IsSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>') {
      tag.name += Lower(in_[pos_++]);
    }
    for (;;) {
      while (pos_ < in_.size() && (IsSpace(in_[pos_]) || in_[pos_] == '/')) ++pos_;
      if (pos_ >= in_.size()) return std::nullopt;
      if (in_[pos_] == '>') return tag;
      std::string name;
      // A leading '=' belongs to the name.
      name += Lower(in_[pos_++]);
      while (pos_ < in_.size() && !IsSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' &&
             in_[pos_] != '=') {
        name += Lower(in_[pos_++]);
      }
      while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
      std::string value;
      if (pos_ < in_.size() && in_[pos_] == '=') {
        ++pos_;
        while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
        if (pos_ >= in_.size()) return std::nullopt;
        const char q = in_[pos_];
        if (q == '"' || q == '\'') {
          const std::size_t end = in_.find(q, pos_ + 1);
          if (end == std::string_view::npos) return std::nullopt;
          value = std::string(in_.substr(pos_ + 1, end - pos_ - 1));
          pos_ = end + 1;
        } else {
          while (pos_ < in_.size() && !IsSpace(in_[pos_]) && in_[pos_] != '>') value += in_[pos_++];
        }
      }
      tag.attrs.emplace_back(std::move(name), std::move(value));
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string languageCode(lexota::Language language) { return lexota::LanguageCode(language); }

std::vector<lexota::Language> ResolveLanguages(const std::vector<std::string>& candidates) {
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
  if (langs.size() < 2) return std::make_shared<NullLangDetector>();
  auto builder = lexota::NewLanguageDetectorBuilder();
  builder.FromLanguages(langs);
  if (low_accuracy) builder.WithLowAccuracyMode();
  std::shared_ptr<const lexota::LanguageDetector> detector = builder.Build();
  return std::make_shared<LangDetector>(std::move(detector), candidates.empty() ? 0.5 : 0.8);
}

Detection LangDetector::DetectLanguageWithEvidence(std::string_view text) const {
  Detection d;
  d.Language = "unknown";
  std::size_t cjk = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = lexota::chars::DecodeAt(text, &pos);
    if (!lexota::chars::IsLetter(c)) continue;
    ++d.Letters;
    if (lexota::chars::IsSyllabicOrIdeographic(c)) ++cjk;
  }
  if (d.Letters < static_cast<std::int64_t>(kMinLetters) && cjk < kMinCJK) {
    d.Reason = "insufficient_text";
    return d;
  }
  const std::vector<lexota::ConfidenceValue> values = detector_->ComputeLanguageConfidenceValues(text);
  if (values.size() < 2) {
    d.Reason = "no_scores";
    return d;
  }
  d.Candidate = languageCode(values[0].Language());
  d.Confidence = values[0].Value();
  d.RunnerUp = languageCode(values[1].Language());
  d.RunnerUpConfidence = values[1].Value();
  d.Margin = d.Confidence - d.RunnerUpConfidence;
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
  HintTokenizer tok(html.substr(0, kHintLimit));
  const auto tag = tok.FirstStartTag();
  if (!tag || tag->name != "html") return std::nullopt;
  const std::string* value = nullptr;
  for (const auto& [name, v] : tag->attrs) {
    if (name == "lang") {
      value = &v;
      break;
    }
  }
  if (value == nullptr) {
    for (const auto& [name, v] : tag->attrs) {
      if (name == "xml:lang") {
        value = &v;
        break;
      }
    }
  }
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
    if (t.Reason != "insufficient_text") d = std::move(t);
  }
  std::string lang = d.Language;
  if (d.Reason != "disabled") {
    if (auto hint = htmlLanguageHint(HTML)) {
      auto res = languages::Resolve(lang);
      if (res && res->Base != "unknown" && res->Base == hint->Base) lang = hint->Tag;
    }
  }
  Language = std::move(lang);
}

}  // namespace vesko::server::document
