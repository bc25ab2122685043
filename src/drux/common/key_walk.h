// The walk over a term dictionary's or a thesaurus's transducer keys that
// every key iterator shares: the keys from a start (inclusive) to an end
// (exclusive) that a segment automaton accepts, with the end and the first
// error remembered.
#ifndef DRUX_COMMON_KEY_WALK_H_
#define DRUX_COMMON_KEY_WALK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "tormel/automaton.h"
#include "tormel/fst.h"

namespace drux::common {

// Walks a segment automaton as a transducer automaton.
class AutomatonAdapter final : public tormel::Automaton {
 public:
  explicit AutomatonAdapter(const segment::Automaton* a) : a_(a) {}
  std::int64_t Start() const override { return a_->Start(); }
  bool IsMatch(std::int64_t s) const override { return a_->IsMatch(static_cast<int>(s)); }
  bool CanMatch(std::int64_t s) const override { return a_->CanMatch(static_cast<int>(s)); }
  bool WillAlwaysMatch(std::int64_t s) const override { return a_->WillAlwaysMatch(static_cast<int>(s)); }
  std::int64_t Accept(std::int64_t s, std::uint8_t b) const override { return a_->Accept(static_cast<int>(s), b); }

 private:
  const segment::Automaton* a_;
};

class KeyWalk {
 public:
  // No keys when `fst` is null; every key when `automaton` is null; no
  // bound where `start` or `end` is null.
  KeyWalk(const tormel::FST* fst, const segment::Automaton* automaton, const std::string* start,
          const std::string* end)
      : adapter_(automaton) {
    if (fst == nullptr) return;
    const tormel::Automaton* aut = &tormel::internal::kAlwaysMatch;
    if (automaton != nullptr) {
      // Automata that are also transducer automata are walked directly,
      // which keeps their edit distances.
      aut = dynamic_cast<const tormel::Automaton*>(automaton);
      if (aut == nullptr) aut = &adapter_;
    }
    std::optional<std::string_view> e;
    if (end != nullptr) e = *end;
    itr_.emplace();
    auto st = itr_->Reset(fst, start != nullptr ? std::string_view(*start) : std::string_view(), e, aut);
    if (!st) {
      if (!st.error().Is(tormel::ErrIteratorDone)) err_ = st.error();
      itr_.reset();
    }
  }
  // The walk points into itself (its adapter).
  KeyWalk(const KeyWalk&) = delete;
  KeyWalk& operator=(const KeyWalk&) = delete;

  // The error that ended the walk, if one did.
  const std::optional<vesko::Error>& error() const { return err_; }
  // Whether Current names a key (no end, no error).
  bool AtKey() const { return !err_ && itr_ && !done_; }
  std::pair<std::string_view, std::uint64_t> Current() const { return itr_->Current(); }
  std::uint8_t EditDistance() const { return itr_->EditDistance(); }
  // Moves to the next key, remembering the end or an error.
  void Advance() {
    if (auto st = itr_->Next(); !st) {
      if (st.error().Is(tormel::ErrIteratorDone)) {
        done_ = true;
      } else {
        err_ = st.error();
      }
    }
  }
  // Ends the walk with `e`, which error() then returns.
  void Stop(vesko::Error e) { err_ = std::move(e); }

 private:
  AutomatonAdapter adapter_;
  std::optional<tormel::FSTIterator<tormel::Automaton>> itr_;
  std::optional<vesko::Error> err_;
  bool done_ = false;
};

}  // namespace drux::common

#endif  // DRUX_COMMON_KEY_WALK_H_
