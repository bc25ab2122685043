// The n-gram language detector.
//
// For a text and a fixed set of candidate languages the detector computes
// one confidence value per candidate, in three stages that may each end the
// work: a rule stage over scripts and letters that only one language uses,
// a filter to the languages of the text's dominant script and
// characteristic letters, and scoring against per-language n-gram models
// with exact decimal normalisation. Detectors are made by the builder
// (builder.h), are read-only, and may serve any number of threads at once.
#ifndef VESKO_LEXOTA_DETECTOR_H_
#define VESKO_LEXOTA_DETECTOR_H_

#include <string_view>
#include <utility>
#include <vector>

#include "lexota/language.h"

namespace lexota {

// One candidate's confidence value.
class ConfidenceValue {
 public:
  ConfidenceValue(lexota::Language language, double value) : language_(language), value_(value) {}
  lexota::Language Language() const { return language_; }
  double Value() const { return value_; }
  bool operator==(const ConfidenceValue&) const = default;

 private:
  lexota::Language language_;
  double value_;
};

// The order of every returned list: higher value first, equal values by
// ascending language number.
bool Less(const ConfidenceValue& a, const ConfidenceValue& b);

// One section of a text in one language; offsets are bytes of the UTF-8
// text passed in, the end exclusive.
class DetectionResult {
 public:
  DetectionResult(int start, int end, int word_count, lexota::Language language)
      : start_(start), end_(end), word_count_(word_count), language_(language) {}
  int EndIndex() const { return end_; }
  lexota::Language Language() const { return language_; }
  int StartIndex() const { return start_; }
  // Tokens that formed the section before merging.
  int WordCount() const { return word_count_; }
  bool operator==(const DetectionResult&) const = default;

 private:
  friend std::vector<DetectionResult> MergeAdjacentResults(std::vector<DetectionResult> sections,
                                                           const std::vector<int>& positions);
  int start_;
  int end_;
  int word_count_;
  lexota::Language language_;
};

class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;

  // The language's value in ComputeLanguageConfidenceValues(text), 0.0 when
  // it is no candidate.
  virtual double ComputeLanguageConfidence(std::string_view text, Language language) const = 0;
  // One value per candidate, in the order of Less. The values are all 0.0,
  // or 1.0 for one language, or fractions (16 decimal places) summing to 1.
  virtual std::vector<ConfidenceValue> ComputeLanguageConfidenceValues(std::string_view text) const = 0;
  // The most likely language and whether the answer is reliable (clearly
  // ahead by the minimum relative distance); Unknown and false otherwise.
  virtual std::pair<Language, bool> DetectLanguageOf(std::string_view text) const = 0;
  // The text cut into consecutive sections of one language each, in text
  // order; empty when the text holds no letters.
  virtual std::vector<DetectionResult> DetectMultipleLanguagesOf(std::string_view text) const = 0;
};

// Merges the sections at `positions` into a neighbour: from the highest
// position down, a position above 0 into the section before it, position 0
// into the one after it; stops when one section remains.
std::vector<DetectionResult> MergeAdjacentResults(std::vector<DetectionResult> sections,
                                                  const std::vector<int>& positions);

}  // namespace lexota

#endif  // VESKO_LEXOTA_DETECTOR_H_
