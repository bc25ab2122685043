#include "tormel/levenshtein/levenshtein.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/utf8.h"

namespace tormel::levenshtein {

const vesko::Error ErrTooManyStates = vesko::Error::Sentinel(fmt::format("dfa contains more than {} states", kMaxStates));

namespace {

constexpr std::uint32_t kFree = 0xFFFFFFFFu;
constexpr std::size_t kReserveStates = 4096;

struct NfaState {
  std::uint32_t offset = 0;
  std::uint8_t distance = 0;
  bool in_transpose = false;

  bool operator==(const NfaState&) const = default;
  bool operator<(const NfaState& o) const {
    return std::tie(offset, distance, in_transpose) < std::tie(o.offset, o.distance, o.in_transpose);
  }
};

using MultiState = std::vector<NfaState>;

// Whether state a makes state b redundant.
bool Imply(const NfaState& a, const NfaState& b) {
  const std::uint64_t delta = a.offset > b.offset ? a.offset - b.offset : b.offset - a.offset;
  const std::uint64_t reach = static_cast<std::uint64_t>(a.distance) + delta;
  if (b.in_transpose && !a.in_transpose) return b.distance > reach;
  return b.distance >= reach;
}

void AddState(MultiState* ms, NfaState s) {
  for (const NfaState& p : *ms) {
    if (Imply(p, s)) return;
  }
  std::erase_if(*ms, [&](const NfaState& p) { return Imply(s, p); });
  ms->push_back(s);
}

class Nfa {
 public:
  Nfa(std::uint8_t max, bool transpose) : max_(max), transpose_(transpose) {}

  std::uint32_t Diameter() const { return 2u * max_ + 1; }

  // The successor of `cur` on characteristic vector v (relative to the
  // multistate's window start).
  void Step(const MultiState& cur, MultiState* dest, std::uint64_t v) const {
    dest->clear();
    const std::uint64_t mask = (std::uint64_t{1} << Diameter()) - 1;
    for (const NfaState& s : cur) {
      const std::uint64_t cv = s.offset >= 64 ? 0 : (v >> s.offset) & mask;
      const std::uint32_t o = s.offset;
      const std::uint8_t d = s.distance;
      if (d < max_) {
        AddState(dest, {o, static_cast<std::uint8_t>(d + 1), false});
        AddState(dest, {o + 1, static_cast<std::uint8_t>(d + 1), false});
        for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(max_ - d); ++k) {
          if (cv & (std::uint64_t{1} << k)) AddState(dest, {o + k + 1, static_cast<std::uint8_t>(d + k), false});
        }
        if (transpose_ && (cv & 2)) AddState(dest, {o, static_cast<std::uint8_t>(d + 1), true});
      }
      if (cv & 1) AddState(dest, {o + 1, d, false});
      if (s.in_transpose && (cv & 1)) AddState(dest, {o + 2, d, false});
    }
    std::sort(dest->begin(), dest->end());
  }

  std::uint8_t MultistateDistance(const MultiState& ms, std::uint32_t r) const {
    std::uint32_t best = max_ + 1u;
    for (const NfaState& s : ms) {
      const std::uint32_t gap = r > s.offset ? r - s.offset : s.offset - r;
      const std::uint32_t d = s.distance + gap;
      if (d <= max_) best = std::min(best, d);
    }
    return static_cast<std::uint8_t>(best);
  }

 private:
  std::uint8_t max_;
  bool transpose_;
};

std::uint32_t Normalize(MultiState* ms) {
  std::uint32_t min = 0;
  if (!ms->empty()) {
    min = ms->front().offset;
    for (const NfaState& s : *ms) min = std::min(min, s.offset);
  }
  for (NfaState& s : *ms) s.offset -= min;
  std::sort(ms->begin(), ms->end());
  return min;
}

// Decodes UTF-8; a byte that starts no valid sequence is one U+FFFD.
std::vector<char32_t> DecodeChars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(vesko::NextUTF8Lossy(s, &i));
  return out;
}

struct ParametricState {
  std::uint32_t shape = 0;
  std::uint32_t offset = 0;
};

ParametricState Apply(ParametricState s, const Transition& t) {
  if (t.dest_shape == 0) return {0, 0};
  return {t.dest_shape, s.offset + t.delta_offset};
}

// One distinct query character and where it occurs: bit j of word k is set
// when query character 32k + j is this one; one extra zero word at the end.
struct AlphabetEntry {
  char32_t c = 0;
  std::vector<std::uint32_t> words;

  std::uint32_t ShiftAndMask(std::uint32_t offset, std::uint32_t mask) const {
    const std::size_t k = offset / 32;
    const std::uint32_t a = offset % 32;
    if (a == 0) return words[k] & mask;
    return ((words[k] >> a) | static_cast<std::uint32_t>(words[k + 1] << (32 - a))) & mask;
  }
};

}  // namespace

vesko::Result<ParametricDfa> ParametricDfa::FromNfa(std::uint8_t max_distance, bool transpositions) {
  const Nfa nfa(max_distance, transpositions);
  ParametricDfa p;
  p.max_distance_ = max_distance;
  p.diameter_ = nfa.Diameter();
  p.stride_ = 1u << p.diameter_;

  // Shapes are numbered in order of discovery; the table is keyed by the
  // normalised multistate itself.
  std::vector<MultiState> shapes;
  std::map<MultiState, std::uint32_t> ids;
  auto lookup = [&](const MultiState& ms) {
    auto [it, inserted] = ids.emplace(ms, static_cast<std::uint32_t>(shapes.size()));
    if (inserted) shapes.push_back(ms);
    return it->second;
  };
  lookup(MultiState{});
  lookup(MultiState{NfaState{0, 0, false}});

  MultiState cur, next;
  std::uint32_t s = 0;
  for (; s < shapes.size() && s < kMaxStates; ++s) {
    cur = shapes[s];
    for (std::uint64_t v = 0; v < p.stride_; ++v) {
      nfa.Step(cur, &next, v);
      const std::uint32_t shift = Normalize(&next);
      p.transitions_.push_back(Transition{lookup(next), shift});
    }
  }
  if (s == kMaxStates) return vesko::Fail(ErrTooManyStates);
  p.distance_.reserve(shapes.size() * p.diameter_);
  for (const MultiState& ms : shapes) {
    for (std::uint32_t r = 0; r < p.diameter_; ++r) p.distance_.push_back(nfa.MultistateDistance(ms, r));
  }
  return p;
}

// Byte-level states of one query. The key of parametric state s is 4s; the
// key 4s + k (k = 1..3) is the skip state that consumes k more bytes before
// it lands on the state of s.
class DfaBuilding {
 public:
  explicit DfaBuilding(std::uint32_t max_states) : max_states_(max_states) {
    // Sized for the usual query up front; long queries grow as they go
    // rather than reserving for states they never make.
    const std::size_t expect = std::min<std::size_t>(max_states, kReserveStates);
    index_.assign(2 * expect + 100, kFree);
    dfa_.distances_.reserve(expect);
    dfa_.transitions_.reserve(expect * 256);
  }

  std::uint32_t Allocate() {
    const auto id = static_cast<std::uint32_t>(dfa_.distances_.size());
    dfa_.distances_.push_back(Distance{false, 255});
    dfa_.transitions_.resize(dfa_.transitions_.size() + 256, 0);
    return id;
  }

  std::uint32_t GetOrAllocate(std::size_t key) {
    if (key >= index_.size()) index_.resize(2 * key, kFree);
    if (index_[key] == kFree) index_[key] = Allocate();
    return index_[key];
  }

  std::uint32_t* Row(std::uint32_t state) { return dfa_.transitions_.data() + static_cast<std::size_t>(state) * 256; }

  void FillRow(std::uint32_t state, std::uint32_t to) { std::fill_n(Row(state), 256, to); }

  struct StateBuilder {
    std::uint32_t state = 0;
    std::uint32_t default_successor[4] = {};
  };

  vesko::Result<StateBuilder> AddState(std::uint32_t i, std::uint32_t j, Distance dist) {
    if (i > max_states_) return vesko::Fail("State id is larger than maxNumStates");
    StateBuilder sb;
    sb.state = GetOrAllocate(4 * static_cast<std::size_t>(i));
    dfa_.distances_[sb.state] = dist;
    for (std::uint32_t k = 0; k < 4; ++k) sb.default_successor[k] = GetOrAllocate(4 * static_cast<std::size_t>(j) + k);
    for (int k = 1; k <= 3; ++k) FillRow(sb.default_successor[k], sb.default_successor[k - 1]);
    std::uint32_t* row = Row(sb.state);
    std::fill(row, row + 0xC0, sb.default_successor[0]);
    std::fill(row + 0xC0, row + 0xE0, sb.default_successor[1]);
    std::fill(row + 0xE0, row + 0xF0, sb.default_successor[2]);
    std::fill(row + 0xF0, row + 0x100, sb.default_successor[3]);
    return sb;
  }

  void AddTransition(const StateBuilder& sb, char32_t c, std::uint32_t target) {
    char encoded[4];
    const int len = static_cast<int>(vesko::EncodeUTF8(c, encoded));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded);
    std::uint32_t cur = sb.state;
    for (int idx = 0; idx + 1 < len; ++idx) {
      const int q = len - 1 - idx;  // bytes still to come after this one
      if (Row(cur)[bytes[idx]] == sb.default_successor[q]) {
        const std::uint32_t fresh = Allocate();
        FillRow(fresh, sb.default_successor[q - 1]);
        Row(cur)[bytes[idx]] = fresh;
      }
      cur = Row(cur)[bytes[idx]];
    }
    const std::uint32_t dest = GetOrAllocate(4 * static_cast<std::size_t>(target));
    Row(cur)[bytes[len - 1]] = dest;
  }

  Dfa Finish(std::uint8_t ed) {
    dfa_.init_ = GetOrAllocate(4);
    dfa_.ed_ = ed;
    return std::move(dfa_);
  }

 private:
  std::uint32_t max_states_;
  std::vector<std::uint32_t> index_;
  Dfa dfa_;
};

vesko::Result<LevenshteinAutomatonBuilder> LevenshteinAutomatonBuilder::New(std::uint8_t max_distance,
                                                                            bool transpositions) {
  auto p = ParametricDfa::FromNfa(max_distance, transpositions);
  if (!p) return vesko::Fail(p.error());
  LevenshteinAutomatonBuilder b;
  b.pdfa_ = std::move(*p);
  return b;
}

vesko::Result<Dfa> LevenshteinAutomatonBuilder::BuildDfa(std::string_view query, std::uint8_t distance,
                                                         BuildStats* stats) const {
  const ParametricDfa& p = pdfa_;
  const std::vector<char32_t> chars = DecodeChars(query);
  // Reading the query itself moves the window start by at most a diameter
  // + 1 per parametric state, so a query this long needs more states than
  // the limit allows: refuse it before sizing tables by its length.
  const std::uint64_t too_long = (std::uint64_t{kMaxStates} + 1) * (p.Diameter() + 1) + p.Diameter();
  if (chars.size() > too_long) return vesko::Fail(ErrTooManyStates);
  const auto n = static_cast<std::uint32_t>(chars.size());

  // The alphabet: distinct characters in ascending order with the
  // positions where each occurs.
  std::vector<char32_t> distinct = chars;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<AlphabetEntry> alphabet(distinct.size());
  const std::size_t words = (n + 31) / 32 + 1;
  for (std::size_t a = 0; a < distinct.size(); ++a) {
    alphabet[a].c = distinct[a];
    alphabet[a].words.assign(words, 0);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto a = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), chars[i]) - distinct.begin());
    alphabet[a].words[i / 32] |= 1u << (i % 32);
  }

  // Parametric states (shape, offset) numbered in order of discovery.
  const std::uint64_t slots_count = static_cast<std::uint64_t>(p.NumShapes()) * (n + 1);
  std::vector<std::uint32_t> slots(slots_count, kFree);
  std::vector<ParametricState> queue;
  queue.reserve(150);
  bool out_of_range = false;
  auto get_or_allocate = [&](ParametricState s) -> std::uint32_t {
    if (s.offset > n) {
      out_of_range = true;
      return 0;
    }
    std::uint32_t& slot = slots[static_cast<std::size_t>(s.shape) * (n + 1) + s.offset];
    if (slot == kFree) {
      slot = static_cast<std::uint32_t>(queue.size());
      queue.push_back(s);
    }
    return slot;
  };
  if (get_or_allocate({0, 0}) != 0) return vesko::Fail("Invalid dead end state");
  get_or_allocate({1, 0});

  DfaBuilding b(static_cast<std::uint32_t>(slots_count));
  const std::uint32_t mask = (1u << p.Diameter()) - 1;
  const std::uint32_t stride = p.TransitionStride();
  const std::uint8_t max = p.MaxDistance();
  std::uint32_t i = 0;
  for (; i < queue.size() && i < kMaxStates; ++i) {
    const ParametricState s = queue[i];
    const Transition* row = p.transitions().data() + static_cast<std::size_t>(s.shape) * stride;
    const std::uint32_t default_successor = get_or_allocate(Apply(s, row[0]));

    Distance dist{false, static_cast<std::uint8_t>(max + 1)};
    const std::uint32_t r = n - s.offset;
    if (s.shape != 0 && r < p.Diameter()) {
      const std::uint8_t x = p.ShapeDistance(s.shape, r);
      dist = Distance{x <= max, x};
    }
    auto sb = b.AddState(i, default_successor, dist);
    if (!sb) return vesko::Fail(vesko::Error::WithCause(fmt::format("parametric_dfa: buildDfa, err: {}", sb.error().text()), sb.error()));
    for (const AlphabetEntry& a : alphabet) {
      const std::uint32_t cv = a.ShiftAndMask(s.offset, mask);
      b.AddTransition(*sb, a.c, get_or_allocate(Apply(s, row[cv])));
    }
    if (out_of_range) return vesko::Fail("parametric_dfa: buildDfa, err: offset beyond the query");
  }
  if (i == kMaxStates) return vesko::Fail(ErrTooManyStates);
  Dfa dfa = b.Finish(distance);
  if (stats != nullptr) {
    stats->parametric_states = static_cast<std::uint32_t>(queue.size());
    stats->byte_states = dfa.NumStates();
  }
  return dfa;
}

std::pair<bool, std::uint8_t> Dfa::MatchAndDistance(std::string_view term) const {
  std::uint32_t s = init_;
  std::size_t i = 0;
  const auto num = static_cast<std::uint32_t>(distances_.size());
  while (s > 0 && s < num && i < term.size()) {
    const std::uint32_t next = transitions_[static_cast<std::size_t>(s) * 256 + static_cast<std::uint8_t>(term[i])];
    if (next == 0) {
      s = 0;
      break;
    }
    s = next;
    ++i;
  }
  if (i == term.size() && s < num && distances_[s].exact) return {true, distances_[s].d};
  return {false, 0};
}

}  // namespace tormel::levenshtein
