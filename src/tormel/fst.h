// Reading a transducer in place: lookups, smallest and largest key, the
// transducer as an automaton, and ordered iteration under an automaton.
#ifndef TORMEL_FST_H_
#define TORMEL_FST_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tormel/automaton.h"
#include "tormel/format.h"

namespace tormel {

// "iterator-done": the end of every iteration, compared by identity.
extern const vesko::Error ErrIteratorDone;

template <AutomatonType A>
class FSTIterator;
class Reader;

// An open transducer over bytes that the caller keeps alive and unchanged.
// Immutable: any number of threads may read it at once.
class FST {
 public:
  FST() = default;
  FST(FST&&) = default;
  FST& operator=(FST&&) = default;
  FST(const FST&) = delete;
  FST& operator=(const FST&) = delete;

  // Opens the transducer in `data` without copying it. `closer`, when
  // given, releases whatever owns the bytes and is called by Close.
  static vesko::Result<FST> Load(Bytes data, std::function<vesko::Status()> closer = {});

  // The value of `key`, or nullopt when it is absent.
  vesko::Result<std::optional<std::uint64_t>> Get(std::string_view key) const;
  vesko::Result<bool> Contains(std::string_view key) const;
  // A lookup object that reuses its node state.
  Reader GetReader() const;

  std::uint64_t Len() const { return len_; }
  int Version() const { return static_cast<int>(ver_); }
  int Type() const { return static_cast<int>(typ_); }

  // Calls the closer (its error is returned and nothing changes), then
  // drops the bytes.
  vesko::Status Close();

  // Smallest and largest key (fresh copies); both empty without keys.
  vesko::Result<std::string> GetMinKey() const;
  vesko::Result<std::string> GetMaxKey() const;

  // The transducer as an automaton whose states are node addresses.
  std::int64_t Start() const { return static_cast<std::int64_t>(dec_.Root()); }
  bool IsMatch(std::int64_t addr) const { return IsMatchWithVal(addr).first; }
  bool CanMatch(std::int64_t addr) const { return static_cast<std::uint64_t>(addr) != kDeadAddress; }
  bool WillAlwaysMatch(std::int64_t) const { return false; }
  std::int64_t Accept(std::int64_t addr, std::uint8_t b) const { return AcceptWithVal(addr, b).first; }
  // (final, final output); (false, 0) when the node cannot be read.
  std::pair<bool, std::uint64_t> IsMatchWithVal(std::int64_t addr) const;
  // (target, output); (kDeadAddress, 0) without such a transition or when
  // the node cannot be read.
  std::pair<std::int64_t, std::uint64_t> AcceptWithVal(std::int64_t addr, std::uint8_t b) const;

  // Keys in [start, end) in ascending order. An empty start means from the
  // first key; nullopt as end means no end, an empty end admits nothing.
  // ErrIteratorDone when the range holds no key.
  vesko::Result<FSTIterator<AlwaysMatch>> Iterator(std::string_view start = {},
                                                   std::optional<std::string_view> end = std::nullopt) const;
  // Keys in [start, end) accepted by `aut`, which must outlive the
  // iterator. ErrIteratorDone when there is none.
  template <AutomatonType A>
  vesko::Result<FSTIterator<A>> Search(const A* aut, std::string_view start = {},
                                       std::optional<std::string_view> end = std::nullopt) const;

  // Visits every node reachable from the root once, depth first, with a
  // running state number. A read or callback error ends the walk.
  vesko::Status Debug(const std::function<vesko::Status(int, const NodeState&)>& fn) const;

  const DecoderV1& decoder() const { return dec_; }
  Bytes data() const { return data_; }

 private:
  friend class Reader;
  vesko::Result<std::optional<std::uint64_t>> GetWith(NodeState* st, std::string_view key) const;

  std::function<vesko::Status()> closer_;
  std::uint64_t ver_ = 0;
  std::uint64_t len_ = 0;
  std::uint64_t typ_ = 0;
  Bytes data_;
  DecoderV1 dec_;
};

// Lookups that reuse one node state. One thread at a time.
class Reader {
 public:
  explicit Reader(const FST* f) : f_(f) {}
  vesko::Result<std::optional<std::uint64_t>> Get(std::string_view key) { return f_->GetWith(&prealloc_, key); }

 private:
  const FST* f_;
  NodeState prealloc_;
};

inline Reader FST::GetReader() const { return Reader(this); }

namespace internal {
vesko::Error InvalidAddressError(std::uint64_t addr, std::uint64_t len);
inline const AlwaysMatch kAlwaysMatch{};
}  // namespace internal

// Walks the keys of a transducer in ascending order within [start, end),
// guided by an automaton of type A. The walk decodes nodes in place and
// reuses its stacks, so moving from key to key allocates nothing once the
// stacks have grown. One thread at a time.
template <AutomatonType A>
class FSTIterator {
 public:
  FSTIterator() = default;

  // Re-targets the iterator and moves it to the first accepted key in
  // range; ErrIteratorDone when there is none. A null `aut` means every
  // key (when A can stand for "accept everything").
  vesko::Status Reset(const FST* f, std::string_view start, std::optional<std::string_view> end, const A* aut);

  // The current key (the iterator's own buffer, valid until it moves) and
  // its value.
  std::pair<std::string_view, std::uint64_t> Current() const {
    if (depth_ == 0) return {std::string_view(), 0};  // never positioned
    const NodeState& top = states_[depth_ - 1];
    if (!top.Final()) return {std::string_view(), 0};
    return {Key(), vals_[depth_ - 1] + top.FinalOutput()};
  }

  // Moves to the next accepted key; ErrIteratorDone at the end.
  vesko::Status Next() { return Step(-1); }

  // Moves to the first accepted key at or after `key` within the range.
  vesko::Status Seek(std::string_view key) { return PointTo(key); }

  // The automaton's edit distance for the current key (fuzzy automata).
  std::uint8_t EditDistance() const { return edit_distance_; }

  vesko::Status Close() { return vesko::Ok(); }

 private:
  vesko::Status PointTo(std::string_view key);
  vesko::Status Step(int last_index);
  // Reads the node at `addr` into the state at `depth`; false when it
  // cannot be read, and TargetError then tells why. Inline, without a
  // status: it runs for every node a walk enters.
  [[gnu::always_inline]] bool ReadTarget(std::uint64_t addr, std::size_t depth) {
    Reserve(depth);
    // No writer ever points a transition at the dead address.
    return addr != kDeadAddress && f_->decoder().ReadState(addr, &states_[depth]);
  }
  [[gnu::cold]] vesko::Status TargetError(std::uint64_t addr) const;
  // The stacks hold room for cap_ states (and the bytes and transitions
  // between them) and only grow: a push writes into its slots, a pop only
  // moves depth_ down.
  void Reserve(std::size_t depth) {
    if (depth >= cap_) [[unlikely]] Grow(depth);
  }
  [[gnu::noinline]] void Grow(std::size_t depth) {
    cap_ = std::max<std::size_t>({depth + 1, cap_ * 2, 16});
    states_.resize(cap_);
    keys_.resize(cap_);
    pos_.resize(cap_);
    vals_.resize(cap_);
    if constexpr (!kStateless) aut_states_.resize(cap_);
  }
  // The state at depth_ has been read (ReadTarget), so its slots exist.
  void Push(std::uint8_t in, int pos, std::uint64_t out, std::int64_t aut_state) {
    keys_[depth_ - 1] = static_cast<char>(in);
    pos_[depth_ - 1] = pos;
    vals_[depth_] = vals_[depth_ - 1] + out;
    if constexpr (!kStateless) aut_states_[depth_] = aut_state;
    ++depth_;
  }
  void Pop() { --depth_; }
  // The bytes along the path (depth_ >= 1).
  std::string_view Key() const { return std::string_view(keys_.data(), depth_ - 1); }
  // The automaton's state after the current prefix.
  std::int64_t AutState() const {
    if constexpr (kStateless) {
      return 0;
    } else {
      return aut_states_[depth_ - 1];
    }
  }
  void RecordDistance() {
    if constexpr (FuzzyAutomatonType<A>) {
      edit_distance_ = aut_->EditDistance(AutState());
    } else if constexpr (std::is_same_v<A, Automaton>) {
      if (fuzzy_ != nullptr) edit_distance_ = fuzzy_->EditDistance(AutState());
    }
  }
  bool AtOrAfterEnd() const { return has_end_ && Key() >= std::string_view(end_); }

  const FST* f_ = nullptr;
  const A* aut_ = nullptr;
  const FuzzyAutomaton* fuzzy_ = nullptr;
  std::string start_;
  std::string end_;
  bool has_end_ = false;
  // Entry i is the node reached after the first i bytes of the key; states
  // above depth_ are kept for reuse. Each stack has cap_ entries.
  std::vector<NodeState> states_;
  std::size_t depth_ = 0;
  std::size_t cap_ = 0;
  std::string keys_;                     // bytes along the path: the current key
  std::vector<int> pos_;                 // index of each taken transition
  std::vector<std::uint64_t> vals_;      // output sums along the path, 0 first
  // Automaton state after each prefix; none kept for the automaton that
  // accepts everything in its one state, 0 (the walks of merges).
  static constexpr bool kStateless = std::is_same_v<A, AlwaysMatch>;
  std::vector<std::int64_t> aut_states_;
  std::string seek_;
  std::uint8_t edit_distance_ = 0;
};

template <AutomatonType A>
vesko::Status FSTIterator<A>::Reset(const FST* f, std::string_view start, std::optional<std::string_view> end,
                                    const A* aut) {
  if (aut == nullptr) {
    if constexpr (std::is_convertible_v<const AlwaysMatch*, const A*>) {
      aut = &internal::kAlwaysMatch;
    } else {
      return vesko::Fail("iterator needs an automaton");
    }
  }
  f_ = f;
  aut_ = aut;
  if constexpr (std::is_same_v<A, Automaton>) fuzzy_ = dynamic_cast<const FuzzyAutomaton*>(aut);
  start_.assign(start);
  has_end_ = end.has_value();
  if (has_end_) {
    end_.assign(*end);
  } else {
    end_.clear();
  }
  edit_distance_ = 0;
  return PointTo(start_);
}

template <AutomatonType A>
vesko::Status FSTIterator<A>::TargetError(std::uint64_t addr) const {
  if (addr == kDeadAddress) return vesko::Fail(internal::InvalidAddressError(addr, f_->decoder().size()));
  return vesko::Fail(f_->decoder().StateError(addr));
}

template <AutomatonType A>
vesko::Status FSTIterator<A>::PointTo(std::string_view key) {
  if (key < std::string_view(start_)) key = start_;
  if (has_end_ && key > std::string_view(end_)) key = end_;
  seek_.assign(key);  // `key` may view the current key, which is cleared next

  depth_ = 0;
  if (const std::uint64_t root = f_->decoder().Root(); !ReadTarget(root, 0)) [[unlikely]] return TargetError(root);
  vals_[0] = 0;
  if constexpr (!kStateless) aut_states_[0] = aut_->Start();
  depth_ = 1;

  int q = -1;
  bool walked = true;
  for (const char c : seek_) {
    const auto b = static_cast<std::uint8_t>(c);
    const NodeState& cur = states_[depth_ - 1];
    const NodeState::Transition t = cur.TransitionFor(b);
    if (t.pos < 0) {
      for (int j = cur.NumTransitions() - 1; j >= 0; --j) {
        if (cur.TransitionAt(j) < b) {
          q = j;
          break;
        }
      }
      walked = false;
      break;
    }
    const std::int64_t next = aut_->Accept(AutState(), b);
    if (!ReadTarget(t.addr, depth_)) [[unlikely]] return TargetError(t.addr);
    Push(b, t.pos, t.out, next);
  }
  if (walked && states_[depth_ - 1].Final() && aut_->IsMatch(AutState())) {
    if (AtOrAfterEnd()) return vesko::Fail(ErrIteratorDone);
    RecordDistance();
    return vesko::Ok();
  }
  return Step(q);
}

template <AutomatonType A>
vesko::Status FSTIterator<A>::Step(int last_index) {
  if (depth_ == 0) return vesko::Fail(ErrIteratorDone);  // never positioned
  // Every push below moves either to a child of the path or to a later
  // sibling of one of its nodes, so the key after any push is greater than
  // the key this step started from: an accepting node reached after a push
  // is always a new key.
  int i = last_index + 1;
  bool after_push = false;
  for (;;) {
    // ReadTarget may grow the stacks, and is followed by no use of `top`.
    const NodeState& top = states_[depth_ - 1];
    if (after_push && top.Final() && aut_->IsMatch(AutState())) {
      if (AtOrAfterEnd()) return vesko::Fail(ErrIteratorDone);
      RecordDistance();
      return vesko::Ok();
    }
    const int n = top.NumTransitions();
    bool pushed = false;
    while (i < n) {
      const int idx = i++;
      const std::uint8_t in = top.TransitionAt(idx);
      const std::int64_t next = aut_->Accept(AutState(), in);
      if (!aut_->CanMatch(next)) continue;
      const NodeState::Transition t = top.TransitionByIndex(idx);
      if (!ReadTarget(t.addr, depth_)) [[unlikely]] return TargetError(t.addr);
      Push(in, idx, t.out, next);
      // Every key below this prefix, and every later key, is at or after
      // the end once the prefix is.
      if (AtOrAfterEnd()) return vesko::Fail(ErrIteratorDone);
      i = 0;
      after_push = true;
      pushed = true;
      break;
    }
    if (pushed) continue;
    if (depth_ == 1) return vesko::Fail(ErrIteratorDone);
    i = pos_[depth_ - 2] + 1;
    Pop();
    after_push = false;
  }
}

template <AutomatonType A>
vesko::Result<FSTIterator<A>> FST::Search(const A* aut, std::string_view start,
                                          std::optional<std::string_view> end) const {
  FSTIterator<A> it;
  if (auto st = it.Reset(this, start, end, aut); !st) return vesko::Fail(st.error());
  return it;
}

inline vesko::Result<FSTIterator<AlwaysMatch>> FST::Iterator(std::string_view start,
                                                             std::optional<std::string_view> end) const {
  return Search<AlwaysMatch>(&internal::kAlwaysMatch, start, end);
}

}  // namespace tormel

#endif  // TORMEL_FST_H_
