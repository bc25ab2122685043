// Byte automata that guide a walk over a transducer's keys.
#ifndef TORMEL_AUTOMATON_H_
#define TORMEL_AUTOMATON_H_

#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tormel {

// A deterministic byte automaton. States are integers of the automaton's
// choosing; a dictionary walk feeds it the bytes of each candidate key.
//   Start            the state before any byte
//   Accept(s, b)     the state after one more byte
//   IsMatch(s)       the bytes consumed so far form an accepted key
//   CanMatch(s)      some continuation may still be accepted; false lets the
//                    walk skip everything below this point
//   WillAlwaysMatch  every continuation is accepted
class Automaton {
 public:
  virtual ~Automaton() = default;
  virtual std::int64_t Start() const = 0;
  virtual bool IsMatch(std::int64_t state) const = 0;
  virtual bool CanMatch(std::int64_t state) const = 0;
  virtual bool WillAlwaysMatch(std::int64_t state) const = 0;
  virtual std::int64_t Accept(std::int64_t state, std::uint8_t b) const = 0;
};

// An automaton that also knows the edit distance of its accepting states.
class FuzzyAutomaton : public Automaton {
 public:
  virtual std::uint8_t EditDistance(std::int64_t state) const = 0;
  // Whether `term` is accepted, and its edit distance.
  virtual std::pair<bool, std::uint8_t> MatchAndDistance(std::string_view term) const = 0;
};

// Accepts everything.
class AlwaysMatch final : public Automaton {
 public:
  std::int64_t Start() const override { return 0; }
  bool IsMatch(std::int64_t) const override { return true; }
  bool CanMatch(std::int64_t) const override { return true; }
  bool WillAlwaysMatch(std::int64_t) const override { return true; }
  std::int64_t Accept(std::int64_t, std::uint8_t) const override { return 0; }
};

// What the templated walks need of an automaton type. Concrete automata
// (declared final) are walked without a virtual call per byte; the abstract
// Automaton itself also qualifies for callers that only have a base pointer.
template <class A>
concept AutomatonType = requires(const A& a, std::int64_t s, std::uint8_t b) {
  { a.Start() } -> std::convertible_to<std::int64_t>;
  { a.IsMatch(s) } -> std::convertible_to<bool>;
  { a.CanMatch(s) } -> std::convertible_to<bool>;
  { a.WillAlwaysMatch(s) } -> std::convertible_to<bool>;
  { a.Accept(s, b) } -> std::convertible_to<std::int64_t>;
};

template <class A>
concept FuzzyAutomatonType = AutomatonType<A> && requires(const A& a, std::int64_t s) {
  { a.EditDistance(s) } -> std::convertible_to<std::uint8_t>;
};

}  // namespace tormel

#endif  // TORMEL_AUTOMATON_H_
