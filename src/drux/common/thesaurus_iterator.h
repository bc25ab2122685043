// The key walk of a thesaurus: its transducer's keys in a range, matched by
// an automaton, shared by every segment version that keeps thesauri.
#pragma once

#include <memory>
#include <string>

#include "brenix_segment_api/segment.h"
#include "tormel/fst.h"

namespace drux::common {

// Iterates the keys of `fst` (none when it is null) from `start` (inclusive,
// all when null) to `end` (exclusive, no bound when null) that `automaton`
// (every key when null) accepts.
std::unique_ptr<segment::ThesaurusIterator> NewThesaurusIterator(const tormel::FST* fst,
                                                                 const segment::Automaton* automaton,
                                                                 const std::string* start, const std::string* end);

}  // namespace drux::common
