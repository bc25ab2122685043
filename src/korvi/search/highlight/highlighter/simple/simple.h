// The "simple" highlighter: cuts candidate fragments with its fragmenter,
// scores them by the distinct terms they hold, picks the best ones that do
// not overlap and renders them with its formatter, putting the separator
// where a fragment does not reach the start or the end of the field.
#ifndef KORVI_SEARCH_HIGHLIGHT_HIGHLIGHTER_SIMPLE_SIMPLE_H_
#define KORVI_SEARCH_HIGHLIGHT_HIGHLIGHTER_SIMPLE_SIMPLE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/registry/cache.h"
#include "korvi/search/highlight/highlight.h"

namespace korvi::search::highlight::highlighter::simple {

inline constexpr std::string_view kName = "simple";
// "…" (U+2026).
inline constexpr std::string_view kDefaultSeparator = "\xE2\x80\xA6";

// Gives each fragment a score: the number of distinct terms with a location
// (same array positions) lying wholly inside the fragment.
class FragmentScorer {
 public:
  explicit FragmentScorer(const TermLocationMap* tlm) : tlm_(tlm) {}
  void Score(highlight::Fragment& fragment) const;

 private:
  const TermLocationMap* tlm_;
};

// A max-heap of fragments by score; equal scores come out in the order the
// heap's sifting gives.
class FragmentQueue {
 public:
  std::size_t Len() const { return items_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return items_[i]->Score > items_[j]->Score; }
  void Swap(std::size_t i, std::size_t j);
  void Push(highlight::Fragment* fragment);
  highlight::Fragment* Pop();

 private:
  std::vector<highlight::Fragment*> items_;
};

class Highlighter final : public highlight::Highlighter {
 public:
  Highlighter(std::shared_ptr<const highlight::Fragmenter> fragmenter,
              std::shared_ptr<const highlight::FragmentFormatter> formatter, std::string separator)
      : fragmenter_(std::move(fragmenter)), formatter_(std::move(formatter)), sep_(std::move(separator)) {}

  std::string BestFragmentInField(DocumentMatch& hit, korvi::Document& document,
                                  std::string_view field) const override;
  std::vector<std::string> BestFragmentsInField(DocumentMatch& hit, korvi::Document& document,
                                                std::string_view field, int count) const override;
  std::shared_ptr<const highlight::FragmentFormatter> FragmentFormatter() const override { return formatter_; }
  std::shared_ptr<const highlight::Fragmenter> Fragmenter() const override { return fragmenter_; }
  std::string_view Separator() const override { return sep_; }
  void SetFragmentFormatter(std::shared_ptr<const highlight::FragmentFormatter> formatter) override {
    formatter_ = std::move(formatter);
  }
  void SetFragmenter(std::shared_ptr<const highlight::Fragmenter> fragmenter) override {
    fragmenter_ = std::move(fragmenter);
  }
  void SetSeparator(std::string separator) override { sep_ = std::move(separator); }

 private:
  std::shared_ptr<const highlight::Fragmenter> fragmenter_;
  std::shared_ptr<const highlight::FragmentFormatter> formatter_;
  std::string sep_;
};

std::shared_ptr<Highlighter> NewHighlighter(std::shared_ptr<const highlight::Fragmenter> fragmenter,
                                            std::shared_ptr<const highlight::FragmentFormatter> formatter,
                                            std::string separator);

// The registered constructor: reads "separator", then "fragmenter", then
// "formatter".
vesko::Result<std::shared_ptr<const highlight::Highlighter>> Constructor(const registry::Config& config,
                                                                          registry::Cache& cache);

// Registers the highlighter "simple" ("separator": text, default "…";
// "fragmenter" and "formatter": names looked up in the cache, required).
// Safe to call more than once.
vesko::Status RegisterSimpleHighlighter();

}  // namespace korvi::search::highlight::highlighter::simple

#endif  // KORVI_SEARCH_HIGHLIGHT_HIGHLIGHTER_SIMPLE_SIMPLE_H_
