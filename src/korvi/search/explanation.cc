/*
 * Builds explanation nodes, prints and measures their trees, and merges two of them into one flat
 * sum node.
 */
#include "korvi/search/explanation.h"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/size.h"
#include "korvi/search/json.h"

namespace korvi::search {

ExplanationPtr NewExplanation(double value, std::string message, std::vector<ExplanationPtr> children) {
  auto e = std::make_shared<Explanation>();
  e->Value = value;
  e->Message = std::move(message);
  e->Children = std::move(children);
  return e;
}

std::string Explanation::String() const {
  try {
    nlohmann::json j = *this;
    return DumpJSON(j, 2);
  } catch (const std::exception& e) {
    return fmt::format("error serializing explanation to json: {}", e.what());
  }
}

std::size_t Explanation::Size() const {
  // A subtree shared by several parents is counted under each of them.
  std::size_t n = sizeof(Explanation) + vesko::size::SizeOfPtr + Message.size();
  for (const auto& c : Children) {
    if (c) n += c->Size();
  }
  return n;
}

namespace {
bool IsMerged(const ExplanationPtr& e) { return e->Message == kMergedExplanationMessage; }
}  // namespace

// A node marked as merged takes in the other side instead of nesting. Values 2 and 3 give a new
// node of 5 with both as children; merging 4 into it makes it 9 with three children. The marked
// node is changed in place, so all its holders see the new sum.
ExplanationPtr Explanation::MergeWith(ExplanationPtr receiver, ExplanationPtr other) {
  if (!receiver) return other;
  if (!other || receiver == other) return receiver;
  const bool r = IsMerged(receiver);
  const bool o = IsMerged(other);
  if (r && o) {
    receiver->Value += other->Value;
    receiver->Children.insert(receiver->Children.end(), other->Children.begin(), other->Children.end());
    return receiver;
  }
  if (r) {
    receiver->Value += other->Value;
    receiver->Children.push_back(std::move(other));
    return receiver;
  }
  if (o) {
    other->Value += receiver->Value;
    other->Children.push_back(std::move(receiver));
    return other;
  }
  // Computed before the call, because the arguments there move both pointers away.
  const double sum = receiver->Value + other->Value;
  return NewExplanation(sum, kMergedExplanationMessage, {std::move(receiver), std::move(other)});
}

}  // namespace korvi::search
