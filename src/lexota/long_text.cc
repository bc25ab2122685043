// Long texts. Scoring sums one log-probability per distinct n-gram, so in a
// long text the n-grams of its main language have long been seen and count
// once, while a list of foreign names, addresses or a glossary keeps adding
// new ones: a page of English followed by its contributors' names would be
// scored as their language. A long text is therefore scored in sections of
// paragraph length, each as a text of its own, and a language's value is
// the mean of the sections' values weighed by their letters: the language
// of most of the text wins.
#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "lexota/detector_impl.h"

namespace lexota {
namespace {

// Characters of a word span (invalid bytes count one each, as in the words).
std::size_t LettersOf(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t n = 0;
  for (std::size_t pos = start; pos < end; ++n) (void)vesko::NextUTF8Lossy(text, &pos);
  return n;
}

struct Section {
  std::size_t start = 0;  // bytes
  std::size_t end = 0;
  std::size_t letters = 0;
};

}  // namespace

std::vector<ConfidenceValue> Detector::ComputeLanguageConfidenceValues(std::string_view text) const {
  // A text of no more bytes than the bound has no more letters either.
  if (text.size() <= kWholeTextLetters) return ComputeWholeTextConfidenceValues(text);
  const auto spans = FindWordSpans(text);
  std::vector<std::size_t> letters(spans.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    letters[i] = LettersOf(text, spans[i].first, spans[i].second);
    total += letters[i];
  }
  if (total <= kWholeTextLetters) return ComputeWholeTextConfidenceValues(text);

  // Cut between words into sections of nearly equal letters.
  const std::size_t count = (total + kSectionLetters - 1) / kSectionLetters;
  std::vector<Section> sections;
  sections.reserve(count);
  Section current;
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (current.letters == 0) current.start = spans[i].first;
    current.end = spans[i].second;
    current.letters += letters[i];
    done += letters[i];
    // The section ends where the letters so far reach its share of the text.
    if (done * count >= total * (sections.size() + 1) || i + 1 == spans.size()) {
      sections.push_back(current);
      current = Section();
    }
  }

  std::array<double, kLanguageCount + 1> weighted{};
  double weight = 0;
  const std::size_t scored = std::min(sections.size(), kMaxScoredSections);
  for (std::size_t k = 0; k < scored; ++k) {
    const Section& s = sections[k * sections.size() / scored];
    const std::vector<ConfidenceValue> values =
        ComputeWholeTextConfidenceValues(text.substr(s.start, s.end - s.start));
    // A section that says nothing takes no part.
    if (values.empty() || values.front().Value() == 0.0) continue;
    for (const ConfidenceValue& cv : values) {
      weighted[static_cast<std::size_t>(cv.Language())] += cv.Value() * static_cast<double>(s.letters);
    }
    weight += static_cast<double>(s.letters);
  }

  std::vector<ConfidenceValue> out;
  out.reserve(languages_.size());
  for (Language l : languages_) {
    double v = 0.0;
    if (weight > 0 && l != Language::Unknown) {
      v = std::round(weighted[static_cast<std::size_t>(l)] / weight * 1e16) / 1e16;
    }
    out.emplace_back(l, v);
  }
  std::sort(out.begin(), out.end(), Less);
  return out;
}

}  // namespace lexota
