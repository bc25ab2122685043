/*
 * Picks and renders the best fragments of one field. Each text value of the field is cut into
 * candidates, which are scored and pushed onto a heap; the best ones are then popped, and those
 * overlapping an earlier choice are dropped. The chosen fragments are formatted in the order they
 * were picked and also recorded in the hit. The constructor at the end builds the same highlighter
 * from a config and the registry cache.
 */
#include "korvi/search/highlight/highlighter/simple/simple.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::search::highlight::highlighter::simple {

// Each term adds at most 1, because the walk over its locations stops at the first that fits. With
// a fragment of 0..10, a term at 2..4 and 6..8 counts once, and one at 8..12 not at all. Without a
// map the score is 0.
void FragmentScorer::Score(highlight::Fragment& fragment) const {
  double score = 0;
  if (tlm_ != nullptr) {
    for (const auto& [term, locations] : *tlm_) {
      for (const Location* loc : locations) {
        if (loc != nullptr && SameArrayPositions(loc->ArrayPositions, fragment.ArrayPositions) &&
            loc->Start <= loc->End && loc->Start >= fragment.Start && loc->End <= fragment.End) {
          score += 1;
          break;
        }
      }
    }
  }
  fragment.Score = score;
}

void FragmentQueue::Swap(std::size_t i, std::size_t j) {
  std::swap(items_[i], items_[j]);
  items_[i]->Index = static_cast<int>(i);
  items_[j]->Index = static_cast<int>(j);
}

// Sifts up while the new entry scores strictly higher than its parent, so an equal score stays
// below. Pushing 5 onto scores [3, 1, 2] starts at slot 3, passes the 1 in slot 1, then the 3 at
// the root.
void FragmentQueue::Push(highlight::Fragment* fragment) {
  fragment->Index = static_cast<int>(items_.size());
  items_.push_back(fragment);
  std::size_t j = items_.size() - 1;
  while (j > 0) {
    const std::size_t parent = (j - 1) / 2;
    if (!Less(j, parent)) break;
    Swap(j, parent);
    j = parent;
  }
}

highlight::Fragment* FragmentQueue::Pop() {
  if (items_.empty()) return nullptr;
  const std::size_t n = items_.size() - 1;
  // Moves the best entry to the last slot, outside the first n that are sifted. With a single
  // entry this swaps it with itself, and the loop ends at once.
  Swap(0, n);
  // Sift the new root down within the first n entries.
  std::size_t i = 0;
  while (true) {
    const std::size_t left = 2 * i + 1;
    if (left >= n) break;
    std::size_t child = left;
    const std::size_t right = left + 1;
    // The better of the two children has to move up, or the heap order would break between them.
    if (right < n && Less(right, left)) child = right;
    if (!Less(child, i)) break;
    Swap(i, child);
    i = child;
  }
  highlight::Fragment* top = items_.back();
  items_.pop_back();
  // The swap above left the index at n, so it is reset only now.
  top->Index = -1;
  return top;
}

std::string Highlighter::BestFragmentInField(DocumentMatch& hit, korvi::Document& document,
                                             std::string_view field) const {
  auto fragments = BestFragmentsInField(hit, document, field, 1);
  if (fragments.empty()) return {};
  return std::move(fragments.front());
}

std::vector<std::string> Highlighter::BestFragmentsInField(DocumentMatch& hit, korvi::Document& document,
                                                           std::string_view field, int count) const {
  static const TermLocationMap kNoLocations;
  const TermLocationMap* tlm = &kNoLocations;
  // A field without locations uses the empty map, so the fragmenter still runs and may offer a
  // fragment with no marks.
  if (auto it = hit.Locations.find(field); it != hit.Locations.end()) tlm = &it->second;
  // These entries refer to the hit's location map, which therefore must not change until
  // formatting is done.
  TermLocations ordered = OrderTermLocations(*tlm);
  const FragmentScorer scorer(tlm);

  // Fragments are kept in a list of their own so the queue's pointers stay
  // valid while more values are cut.
  std::vector<std::unique_ptr<highlight::Fragment>> candidates;
  FragmentQueue queue;
  TermLocations value_locations;
  document.VisitFields([&](korvi::Field& f) {
    // The visit goes on after a match, because an array field appears as several fields of the
    // same name.
    if (f.Name() != field) return;
    const auto* text_field = dynamic_cast<const korvi::TextField*>(&f);
    if (text_field == nullptr) return;
    const std::string_view text = text_field->Text();
    const std::span<const std::uint64_t> positions = f.ArrayPositions();
    // This value's locations; bad offsets from the index are dropped here,
    // before any text is cut.
    value_locations.clear();
    for (const TermLocation& loc : ordered) {
      if (SameArrayPositions(loc.ArrayPositions, positions) && ValidLocation(loc.Start, loc.End, text.size())) {
        value_locations.push_back(loc);
      }
    }
    for (auto& fragment : fragmenter_->Fragment(text, value_locations)) {
      auto owned = std::make_unique<highlight::Fragment>(std::move(fragment));
      // The order counts here: the scorer compares array positions, so they are set first, and the
      // heap compares scores only while pushing, so the score has to be final before that.
      owned->ArrayPositions.assign(positions.begin(), positions.end());
      scorer.Score(*owned);
      queue.Push(owned.get());
      candidates.push_back(std::move(owned));
    }
  });

  std::vector<const highlight::Fragment*> chosen;
  // A count of zero or less chooses nothing; the test also keeps a negative count from turning
  // huge in the cast below.
  if (count > 0 && queue.Len() > 0) {
    const highlight::Fragment* candidate = queue.Pop();
    while (chosen.size() < static_cast<std::size_t>(count)) {
      bool overlaps = false;
      for (const auto* c : chosen) {
        // Only byte ranges are compared, so fragments of different array values exclude each other
        // when their offsets overlap.
        if (candidate->Overlaps(*c)) {
          overlaps = true;
          break;
        }
      }
      if (!overlaps) chosen.push_back(candidate);
      // Pop returns null on an empty queue, so the loop has to end before candidate would become
      // null.
      if (queue.Len() == 0) break;
      candidate = queue.Pop();
    }
  }

  // Merging waits until here so that the fragmenter sees the locations unmerged and the formatter
  // merged. It changes only this list, not the hit's map.
  MergeOverlapping(ordered);

  std::vector<std::string> texts;
  texts.reserve(chosen.size());
  for (const auto* fragment : chosen) {
    std::string text;
    // A fragment 78..278 of a 300-byte text gets a separator on both sides; one covering the whole
    // text gets none.
    if (fragment->Start != 0) text.append(sep_);
    text.append(formatter_->Format(*fragment, ordered));
    if (fragment->End != fragment->Orig.size()) text.append(sep_);
    texts.push_back(std::move(text));
  }
  if (!texts.empty()) hit.AddFragments(field, texts);
  return texts;
}

std::shared_ptr<Highlighter> NewHighlighter(std::shared_ptr<const highlight::Fragmenter> fragmenter,
                                            std::shared_ptr<const highlight::FragmentFormatter> formatter,
                                            std::string separator) {
  // The result is not const, so callers of this function can still replace the parts, unlike
  // holders of what Constructor returns.
  return std::make_shared<Highlighter>(std::move(fragmenter), std::move(formatter), std::move(separator));
}

vesko::Result<std::shared_ptr<const highlight::Highlighter>> Constructor(const registry::Config& config,
                                                                          registry::Cache& cache) {
  std::string separator(kDefaultSeparator);
  const bool object = config.is_object();
  if (object) {
    // A separator that is not a string is ignored without an error, whereas the two names below
    // are required.
    if (auto it = config.find("separator"); it != config.end() && it->is_string()) {
      separator = it->get<std::string>();
    }
  }
  // A config that is not an object yields the end iterator and so gives the same error as a
  // missing name.
  auto fragmenter_it = object ? config.find("fragmenter") : config.end();
  if (fragmenter_it == config.end() || !fragmenter_it->is_string()) {
    return vesko::Fail("must specify fragmenter");
  }
  auto fragmenter = cache.FragmenterNamed(fragmenter_it->get<std::string>());
  if (!fragmenter) {
    return vesko::Fail(vesko::Error::WithCause(
        fmt::format("error building fragmenter: {}", fragmenter.error().text()), fragmenter.error()));
  }
  // Read only once the fragmenter has been built, so a config lacking both names reports the
  // fragmenter.
  auto formatter_it = object ? config.find("formatter") : config.end();
  if (formatter_it == config.end() || !formatter_it->is_string()) {
    return vesko::Fail("must specify formatter");
  }
  auto formatter = cache.FragmentFormatterNamed(formatter_it->get<std::string>());
  if (!formatter) {
    return vesko::Fail(vesko::Error::WithCause(
        fmt::format("error building fragment formatter: {}", formatter.error().text()), formatter.error()));
  }
  return std::shared_ptr<const highlight::Highlighter>(
      NewHighlighter(std::move(*fragmenter), std::move(*formatter), std::move(separator)));
}

vesko::Status RegisterSimpleHighlighter() {
  return registry::RegisterOnce([] { return registry::RegisterHighlighter(kName, Constructor); });
}

}  // namespace korvi::search::highlight::highlighter::simple
