/*
 * Opens a transducer and answers questions by walking nodes from the root. A walk decodes one node
 * into a NodeState, picks a transition, and overwrites the same state with the target, adding
 * outputs where a value is wanted. Damaged bytes show up when a node is read, not when the
 * transducer is opened, so the lookups return a Result even after a successful Load.
 */
#include "tormel/fst.h"

#include <fmt/format.h>

#include <unordered_set>

namespace tormel {

const vesko::Error ErrIteratorDone = vesko::Error::Sentinel("iterator-done");

namespace internal {
// Needed for the dead address, which the decoder itself reads without complaint.
vesko::Error InvalidAddressError(std::uint64_t addr, std::uint64_t len) {
  return vesko::Error(fmt::format("invalid address {}/{}", addr, len));
}
}  // namespace internal

// On failure the closer is dropped without being called, so the caller still has to release the
// bytes.
vesko::Result<FST> FST::Load(Bytes data, std::function<vesko::Status()> closer) {
  auto header = DecodeHeader(data);
  if (!header) return vesko::Fail(header.error());
  auto dec = LoadDecoder(header->version, data);
  if (!dec) return vesko::Fail(dec.error());
  // The decoder constructor accepts 16 to 31 bytes, where footer and header would overlap; this
  // test turns them away before the root or length is used.
  if (data.size() < kHeaderSize + kFooterSize) {
    return vesko::Fail(fmt::format("invalid footer: {} bytes cannot hold header and footer", data.size()));
  }
  FST f;
  f.closer_ = std::move(closer);
  f.ver_ = header->version;
  f.typ_ = header->type;
  f.data_ = data;
  f.dec_ = *dec;
  f.len_ = f.dec_.Len();
  return f;
}

vesko::Status FST::Close() {
  if (closer_) {
    // Returning before anything is cleared lets the caller try Close again; after success the
    // closer is forgotten, so a second Close does not release twice.
    if (auto st = closer_(); !st) return st;
    closer_ = nullptr;
  }
  data_ = Bytes();
  dec_ = DecoderV1();
  return vesko::Ok();
}

// Sums the outputs along the key and the final output of its last node. In a transducer with cat 5
// and cats 7, cats collects 5 on c and 2 on s; ca ends on a non-final node and is absent.
vesko::Result<std::optional<std::uint64_t>> FST::GetWith(NodeState* st, std::string_view key) const {
  if (!dec_.ReadState(dec_.Root(), st)) [[unlikely]] return vesko::Fail(dec_.StateError(dec_.Root()));
  std::uint64_t total = 0;
  for (const char c : key) {
    const NodeState::Transition t = st->TransitionFor(static_cast<std::uint8_t>(c));
    // The dead address means there is no such transition, which is an ordinary miss. A damaged
    // target decodes to an address that fails the read below and becomes an error.
    if (t.addr == kDeadAddress) return std::nullopt;
    total += t.out;
    if (!dec_.ReadState(t.addr, st)) [[unlikely]] return vesko::Fail(dec_.StateError(t.addr));
  }
  if (!st->Final()) return std::nullopt;
  return total + st->FinalOutput();
}

vesko::Result<std::optional<std::uint64_t>> FST::Get(std::string_view key) const {
  // A node state per call keeps concurrent lookups apart.
  NodeState st;
  return GetWith(&st, key);
}

vesko::Result<bool> FST::Contains(std::string_view key) const {
  auto v = Get(key);
  if (!v) return vesko::Fail(v.error());
  return v->has_value();
}

vesko::Result<std::string> FST::GetMinKey() const {
  std::string key;
  NodeState st;
  if (auto s = dec_.StateAt(dec_.Root(), &st); !s) return vesko::Fail(s.error());
  // Addresses fall strictly along every transition, so this ends.
  while (!st.Final() && st.NumTransitions() > 0) {
    key.push_back(static_cast<char>(st.TransitionAt(0)));
    const std::uint64_t next = st.TransitionByIndex(0).addr;
    // StateAt would accept this address as a node without transitions, and the loop would then
    // return a key that does not exist.
    if (next == kDeadAddress) return vesko::Fail(internal::InvalidAddressError(next, dec_.size()));
    if (auto s = dec_.StateAt(next, &st); !s) return vesko::Fail(s.error());
  }
  return key;
}

vesko::Result<std::string> FST::GetMaxKey() const {
  std::string key;
  NodeState st;
  if (auto s = dec_.StateAt(dec_.Root(), &st); !s) return vesko::Fail(s.error());
  // Unlike the smallest key, a final node does not stop the walk, because any extension sorts
  // later: cats beats cat.
  while (st.NumTransitions() > 0) {
    const int last = st.NumTransitions() - 1;
    key.push_back(static_cast<char>(st.TransitionAt(last)));
    const std::uint64_t next = st.TransitionByIndex(last).addr;
    if (next == kDeadAddress) return vesko::Fail(internal::InvalidAddressError(next, dec_.size()));
    if (auto s = dec_.StateAt(next, &st); !s) return vesko::Fail(s.error());
  }
  return key;
}

std::pair<bool, std::uint64_t> FST::IsMatchWithVal(std::int64_t addr) const {
  NodeState st;
  // A negative address becomes a huge unsigned one, fails the range test and counts as no match.
  if (!dec_.StateAt(static_cast<std::uint64_t>(addr), &st)) return {false, 0};
  return {st.Final(), st.FinalOutput()};
}

std::pair<std::int64_t, std::uint64_t> FST::AcceptWithVal(std::int64_t addr, std::uint8_t b) const {
  NodeState st;
  // Unreadable nodes lead to the dead state, which has no transitions and so is never left again.
  if (!dec_.StateAt(static_cast<std::uint64_t>(addr), &st)) return {static_cast<std::int64_t>(kDeadAddress), 0};
  const NodeState::Transition t = st.TransitionFor(b);
  return {static_cast<std::int64_t>(t.addr), t.out};
}

vesko::Status FST::Debug(const std::function<vesko::Status(int, const NodeState&)>& fn) const {
  std::vector<std::uint64_t> stack{dec_.Root()};
  std::unordered_set<std::uint64_t> seen;
  NodeState st;
  int num = 0;
  while (!stack.empty()) {
    const std::uint64_t addr = stack.back();
    stack.pop_back();
    // A default-constructed or closed FST has the dead address as its root, so the walk ends at
    // once without calling fn.
    if (addr == kDeadAddress) break;
    // Shared suffixes put the same address on the stack several times; skipping repeats here also
    // keeps the state numbers consecutive.
    if (!seen.insert(addr).second) continue;
    if (auto s = dec_.StateAt(addr, &st); !s) return s;
    // The node passed to fn is overwritten by the next read, so a callback must copy what it wants
    // to keep.
    if (auto s = fn(num++, st); !s) return s;
    for (int i = 0; i < st.NumTransitions(); ++i) stack.push_back(st.TransitionByIndex(i).addr);
  }
  return vesko::Ok();
}

}  // namespace tormel
