/*
 * Walks the keys of a thesaurus one by one: a KeyWalk holds the position and any error, and Next
 * copies the key there into the iterator's one entry, then moves on.
 */
#include "drux/common/thesaurus_iterator.h"

#include "drux/common/key_walk.h"

namespace drux::common {
namespace {

class ThesaurusIterator final : public segment::ThesaurusIterator {
 public:
  ThesaurusIterator(const tormel::FST* fst, const segment::Automaton* automaton, const std::string* start,
                    const std::string* end)
      : walk_(fst, automaton, start, end) {}

  vesko::Result<const korvi::ThesaurusEntry*> Next() override {
    if (walk_.error()) return vesko::Fail(*walk_.error());
    if (!walk_.AtKey()) return nullptr;
    // The key must be copied before Advance moves the walk off it. The caller gets the same entry
    // from each call, with the term overwritten.
    entry_.Term.assign(walk_.Current().first);
    walk_.Advance();
    return &entry_;
  }

 private:
  KeyWalk walk_;
  korvi::ThesaurusEntry entry_;
};

}  // namespace

std::unique_ptr<segment::ThesaurusIterator> NewThesaurusIterator(const tormel::FST* fst,
                                                                 const segment::Automaton* automaton,
                                                                 const std::string* start, const std::string* end) {
  return std::make_unique<ThesaurusIterator>(fst, automaton, start, end);
}

}  // namespace drux::common
