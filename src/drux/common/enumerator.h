// Walks the term dictionaries of several segments together in key order,
// for merging: a key held by several dictionaries is reported once for
// each of them, in ascending input position, before any greater key.
#ifndef DRUX_COMMON_ENUMERATOR_H_
#define DRUX_COMMON_ENUMERATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tormel/automaton.h"
#include "tormel/fst.h"

namespace drux::common {

class DictEnumerator {
 public:
  using KeyIterator = tormel::FSTIterator<tormel::AlwaysMatch>;

  // One iterator per input dictionary, each standing on its first key, or
  // null for a dictionary without keys. "iterator-done" (with a usable,
  // empty enumerator) when no input holds a key.
  static vesko::Result<DictEnumerator> New(std::vector<KeyIterator*> itrs) {
    DictEnumerator e(std::move(itrs));
    if (e.low_idxs_.empty()) return vesko::Fail(tormel::ErrIteratorDone);
    return e;
  }

  // The same, handed over even when no input holds a key (then AtEnd).
  static DictEnumerator Over(std::vector<KeyIterator*> itrs) { return DictEnumerator(std::move(itrs)); }

  // Walking key by key: whether every key has been reported; the current
  // key; the position of its input, and that position's place among
  // low_idxs(); the positions holding the current key; the value of the
  // input at position `i` (one of low_idxs()).
  bool AtEnd() const { return low_idxs_.empty(); }
  std::string_view term() const { return low_k_; }
  std::size_t index() const { return low_idxs_[low_curr_]; }
  std::size_t position() const { return low_curr_; }
  const std::vector<std::size_t>& low_idxs() const { return low_idxs_; }
  std::uint64_t value_of(std::size_t i) const { return vals_[i]; }

  // The current key, the position of its input and that input's value;
  // (empty, 0, 0) at the end.
  std::tuple<std::string_view, std::size_t, std::uint64_t> Current() const {
    if (low_curr_ >= low_idxs_.size()) return {low_k_, 0, 0};
    const std::size_t i = low_idxs_[low_curr_];
    return {low_k_, i, vals_[i]};
  }

  // The positions that hold the current key and their values, in the same
  // order; `values` is filled in place.
  const std::vector<std::size_t>& GetLowIdxsAndValues(std::vector<std::uint64_t>& values) const {
    values.clear();
    for (std::size_t i : low_idxs_) values.push_back(vals_[i]);
    return low_idxs_;
  }

  // "iterator-done" after the last key; another error of an input is
  // returned at once and leaves the enumerator unusable.
  vesko::Status Next() {
    ++low_curr_;
    if (low_curr_ >= low_idxs_.size()) {
      bool ended = false;
      for (std::size_t i : low_idxs_) {
        if (auto st = itrs_[i]->Next(); !st) [[unlikely]] {
          if (!st.error().Is(tormel::ErrIteratorDone)) return st;
          done_[i] = 1;
          ended = true;
        } else {
          Record(i);
        }
      }
      if (ended) std::erase_if(live_, [this](std::size_t i) { return done_[i] != 0; });
      // An empty key is only ever the first key of its input.
      UpdateMatches(/*skip_empty=*/true);
    }
    if (low_idxs_.empty()) return vesko::Fail(tormel::ErrIteratorDone);
    return vesko::Ok();
  }

 private:
  explicit DictEnumerator(std::vector<KeyIterator*> itrs) : itrs_(std::move(itrs)) {
    keys_.resize(itrs_.size());
    vals_.assign(itrs_.size(), 0);
    done_.assign(itrs_.size(), 0);
    low_idxs_.reserve(itrs_.size());
    live_.reserve(itrs_.size());
    for (std::size_t i = 0; i < itrs_.size(); ++i) {
      if (itrs_[i] == nullptr) {
        done_[i] = 1;
      } else {
        Record(i);
        live_.push_back(i);
      }
    }
    UpdateMatches(/*skip_empty=*/false);
  }

  // The key is the iterator's own, valid until that iterator moves: only
  // Next moves one, and records its new key at once.
  void Record(std::size_t i) {
    auto [k, v] = itrs_[i]->Current();
    keys_[i] = k;
    vals_[i] = v;
  }

  // One comparison per input still holding keys (live_, ascending).
  void UpdateMatches(bool skip_empty) {
    low_idxs_.clear();
    low_curr_ = 0;
    for (const std::size_t i : live_) {
      const std::string_view k = keys_[i];
      if (skip_empty && k.empty()) continue;
      if (low_idxs_.empty()) {
        low_k_ = k;
        low_idxs_.push_back(i);
        continue;
      }
      const int c = k.compare(low_k_);
      if (c < 0) {
        low_k_ = k;
        low_idxs_.clear();
        low_idxs_.push_back(i);
      } else if (c == 0) {
        low_idxs_.push_back(i);
      }
    }
    if (low_idxs_.empty()) low_k_ = {};
  }

  std::vector<KeyIterator*> itrs_;
  std::vector<std::string_view> keys_;
  std::vector<std::uint64_t> vals_;
  std::vector<char> done_;
  // The positions not done, ascending.
  std::vector<std::size_t> live_;
  std::string_view low_k_;
  std::vector<std::size_t> low_idxs_;
  std::size_t low_curr_ = 0;
};

}  // namespace drux::common

#endif  // DRUX_COMMON_ENUMERATOR_H_
