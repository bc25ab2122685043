// Levenshtein automata: for one query term, a byte-level DFA that accepts
// exactly the byte strings within a maximum edit distance of the term and
// knows the exact distance in every accepting state. Characters are read
// by tormel::utf8::NextEditChar: a valid UTF-8 sequence is one character, and so is
// each byte that begins none, so terms that are not UTF-8 match as the
// direct distance of two terms counts them.
//
// Edits are insertions, deletions and substitutions of one character and,
// when transpositions count, swaps of two adjacent characters that are not
// edited further (the restricted Damerau-Levenshtein distance). The work
// is split in two: a parametric automaton per maximum distance, built once
// from the Levenshtein NFA, whose states ("shapes") step on characteristic
// vectors and so serve every query; and per query, its unrolling over the
// term's positions and distinct characters, lowered to bytes.
#ifndef TORMEL_LEVENSHTEIN_LEVENSHTEIN_H_
#define TORMEL_LEVENSHTEIN_LEVENSHTEIN_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tormel/automaton.h"

namespace tormel::levenshtein {

// "dfa contains more than 10000 states"
extern const vesko::Error ErrTooManyStates;

inline constexpr std::uint32_t kMaxStates = 10000;
// Beside the state limit, a query's tables are bounded by size: its
// character-level table (one successor per state and distinct query
// character) and its byte-level states (1 KiB each). A long query of many
// distinct characters would otherwise fill gigabytes within the state
// limit. Both refuse with ErrTooManyStates.
inline constexpr std::uint64_t kMaxCharTableEntries = std::uint64_t{1} << 22;
inline constexpr std::uint32_t kMaxByteStates = std::uint32_t{1} << 15;

// The distance of a byte-level state: exact when the state accepts,
// otherwise a lower bound (the maximum + 1 when out of reach). A state
// inside a character's encoding has the distance a term ending there has,
// its unfinished bytes each counted as a character.
struct Distance {
  bool exact = false;
  std::uint8_t d = 0;
};

struct Transition {
  std::uint32_t dest_shape = 0;
  std::uint32_t delta_offset = 0;
};

// The parametric automaton of one maximum distance. Shape 0 is the dead
// (empty) multistate, shape 1 the initial one.
class ParametricDfa {
 public:
  // Derives the automaton from the Levenshtein NFA; ErrTooManyStates when it
  // would need 10,000 shapes or more.
  static vesko::Result<ParametricDfa> FromNfa(std::uint8_t max_distance, bool transpositions);

  std::uint32_t NumShapes() const { return static_cast<std::uint32_t>(distance_.size() / diameter_); }
  std::uint32_t Diameter() const { return diameter_; }
  std::uint8_t MaxDistance() const { return max_distance_; }
  std::uint32_t TransitionStride() const { return stride_; }
  const std::vector<Transition>& transitions() const { return transitions_; }
  // Edit distance when the query ends r characters after the window start
  // of `shape`; the maximum + 1 stands for anything larger.
  std::uint8_t ShapeDistance(std::uint32_t shape, std::uint32_t r) const { return distance_[shape * diameter_ + r]; }

 private:
  std::vector<std::uint8_t> distance_;
  std::vector<Transition> transitions_;
  std::uint8_t max_distance_ = 0;
  std::uint32_t stride_ = 0;
  std::uint32_t diameter_ = 0;
};

// The byte-level automaton of one query term. Immutable; any number of
// threads may walk it.
class Dfa final : public FuzzyAutomaton {
 public:
  std::int64_t Start() const override { return init_; }
  std::int64_t Accept(std::int64_t state, std::uint8_t b) const override {
    if (static_cast<std::uint64_t>(state) >= distances_.size()) return 0;
    return transitions_[static_cast<std::size_t>(state) * 256 + b];
  }
  bool IsMatch(std::int64_t state) const override {
    return static_cast<std::uint64_t>(state) < distances_.size() && distances_[static_cast<std::size_t>(state)].exact;
  }
  bool CanMatch(std::int64_t state) const override {
    return state > 0 && static_cast<std::uint64_t>(state) < distances_.size();
  }
  bool WillAlwaysMatch(std::int64_t) const override { return false; }
  std::uint8_t EditDistance(std::int64_t state) const override {
    if (static_cast<std::uint64_t>(state) >= distances_.size()) return 255;
    return distances_[static_cast<std::size_t>(state)].d;
  }
  std::pair<bool, std::uint8_t> MatchAndDistance(std::string_view term) const override;

  std::uint32_t NumStates() const { return static_cast<std::uint32_t>(distances_.size()); }
  // The distance asked for when the automaton was built.
  std::uint8_t RequestedDistance() const { return ed_; }

 private:
  friend class DfaBuilding;
  std::vector<std::uint32_t> transitions_;  // 256 successors per state; state 0 is the sink
  std::vector<Distance> distances_;
  std::uint32_t init_ = 0;
  std::uint8_t ed_ = 0;
};

// Statistics of the last unrolling, for tests and diagnostics.
struct BuildStats {
  std::uint32_t parametric_states = 0;
  std::uint32_t byte_states = 0;
};

// Makes DFAs for one maximum distance. Built once per process and shared.
class LevenshteinAutomatonBuilder {
 public:
  static vesko::Result<LevenshteinAutomatonBuilder> New(std::uint8_t max_distance, bool transpositions);

  // The DFA of `query`: it accepts the words within the builder's maximum
  // distance; `distance` is only recorded.
  vesko::Result<Dfa> BuildDfa(std::string_view query, std::uint8_t distance, BuildStats* stats = nullptr) const;

  const ParametricDfa& parametric() const { return pdfa_; }

 private:
  ParametricDfa pdfa_;
};

}  // namespace tormel::levenshtein

#endif  // TORMEL_LEVENSHTEIN_LEVENSHTEIN_H_
