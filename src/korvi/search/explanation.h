// The score explanation tree that scorers attach to hits when a search asks
// for explanations.
#ifndef KORVI_SEARCH_EXPLANATION_H_
#define KORVI_SEARCH_EXPLANATION_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace korvi::search {

struct Explanation;
// Explanations are shared: a scorer builds parts of the tree once (e.g. its
// idf node) and hangs them under the tree of every hit it scores. A null
// pointer is an absent explanation (also as a child).
using ExplanationPtr = std::shared_ptr<Explanation>;

struct Explanation {
  double Value = 0;
  std::string Message;
  bool PartialMatch = false;
  std::vector<ExplanationPtr> Children;

  // The explanation as JSON indented by two spaces per level.
  std::string String() const;
  std::size_t Size() const;

  // Adds two explanations into a node marked kMergedMessage (see .cc for the
  // rules). Either may be null; the result is one of the two inputs, changed,
  // or a new node.
  static ExplanationPtr MergeWith(ExplanationPtr receiver, ExplanationPtr other);
};

inline constexpr const char* kMergedExplanationMessage = "sum of merged explanations:";

ExplanationPtr NewExplanation(double value, std::string message, std::vector<ExplanationPtr> children = {});

}  // namespace korvi::search

#endif  // KORVI_SEARCH_EXPLANATION_H_
