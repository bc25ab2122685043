#include "tormel/levenshtein/levenshtein.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/utf8.h"
#include "tormel/utf8/utf8.h"

namespace tormel::levenshtein {

const vesko::Error ErrTooManyStates = vesko::Error::Sentinel(fmt::format("dfa contains more than {} states", kMaxStates));

namespace {

constexpr std::uint32_t kFree = 0xFFFFFFFFu;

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

// The query's characters by the edit-distance rule of tormel::utf8::NextEditChar.
std::vector<char32_t> DecodeChars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(tormel::utf8::NextEditChar(s, &i));
  return out;
}

// What a byte at the start of a character begins under that rule: `more`
// continuation bytes (0 for ASCII) of which the first must lie in [lo, hi]
// (the later ones in [0x80, 0xBF]); -1 for a byte that begins no valid
// sequence and so is a character by itself.
struct LeadInfo {
  int more = 0;
  std::uint8_t lo = 0, hi = 0;
};
constexpr LeadInfo Lead(std::uint8_t b) {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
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

// Lowers the character-level automaton of one query to bytes. States 0 to
// n - 1 stand where a character begins (state i for parametric state i,
// state 0 the sink); the others stand inside the encoding of a character.
// An inner state knows where the character lands once complete and, should
// the bytes read so far turn out to begin no valid sequence (a byte that
// cannot continue it, or the end of the term), where reading each of them
// as a character by itself leads: its replay state, whose row it takes for
// such a byte and whose distance it has at the end of a term. Inner states
// within the encoding of a query character are kept apart per start state;
// all others are shared by where they land and replay.
class DfaBuilding {
 public:
  // `next` holds per parametric state the default successor, then the
  // successor on each alphabet character in order.
  DfaBuilding(const std::vector<char32_t>& alphabet, std::vector<std::uint32_t> next, std::vector<Distance> dist)
      : alphabet_(alphabet), next_(std::move(next)), stride_(alphabet.size() + 1) {
    const auto n = static_cast<std::uint32_t>(dist.size());
    dfa_.distances_ = std::move(dist);
    dfa_.transitions_.assign(static_cast<std::size_t>(n) * 256, 0);
    char encoded[4];
    for (char32_t c : alphabet_) {
      if (utf8::IsInvalidByteChar(c)) continue;
      const auto len = vesko::EncodeUTF8(c, encoded);
      for (std::size_t k = 1; k < len; ++k) prefixes_.emplace(encoded, k);
    }
  }

  vesko::Result<Dfa> Build(std::uint8_t ed) {
    const auto n = static_cast<std::uint32_t>(dfa_.distances_.size());
    std::uint32_t row[256];
    for (std::uint32_t s = 1; s < n; ++s) {
      Cache cache;
      for (int b = 0; b < 256; ++b) row[b] = Begin(s, static_cast<std::uint8_t>(b), cache);
      std::copy_n(row, 256, Row(s));
      if (too_many_) return vesko::Fail(ErrTooManyStates);
    }
    for (std::uint32_t id = n; id < dfa_.distances_.size(); ++id) {
      if (too_many_) return vesko::Fail(ErrTooManyStates);
      const Inner x = inner_[id - n];
      Cache cache;
      const std::uint32_t* replay_row = Row(x.replay);
      for (int b = 0; b < 256; ++b) {
        if (b < x.lo || b > x.hi) {
          row[b] = replay_row[b];
          continue;
        }
        const std::uint32_t replay = Step(x.replay, utf8::InvalidByteChar(static_cast<std::uint8_t>(b)));
        std::string prefix;
        if (x.begin != kFree) prefix = x.prefix + static_cast<char>(b);
        if (x.more == 1) {
          if (x.begin == kFree) {
            row[b] = x.land;
          } else {
            char32_t c = 0;
            (void)vesko::DecodeUTF8(prefix, 0, &c);
            row[b] = Step(x.begin, c);
          }
        } else {
          const std::uint32_t begin = x.begin != kFree && prefixes_.contains(prefix) ? x.begin : kFree;
          row[b] = InnerState(begin, std::move(prefix), x.land, replay, static_cast<std::uint8_t>(x.more - 1), 0x80,
                              0xBF, cache);
        }
        replay_row = Row(x.replay);  // allocation may have moved the rows
      }
      std::copy_n(row, 256, Row(id));
      dfa_.distances_[id] = dfa_.distances_[x.replay];
    }
    dfa_.init_ = 1;
    dfa_.ed_ = ed;
    return std::move(dfa_);
  }

 private:
  struct Inner {
    std::uint32_t begin = kFree;  // the start state, for a prefix of a query character's encoding
    std::string prefix;
    std::uint32_t land = 0, replay = 0;
    std::uint8_t more = 0, lo = 0, hi = 0;
  };
  // The last shared inner state asked for while filling one row: runs of
  // bytes of the same kind ask for the same one.
  struct Cache {
    std::uint64_t key = ~std::uint64_t{0};
    std::uint32_t id = 0;
  };

  std::uint32_t* Row(std::uint32_t state) { return dfa_.transitions_.data() + static_cast<std::size_t>(state) * 256; }

  std::uint32_t Step(std::uint32_t s, char32_t c) const {
    const auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), c);
    const std::size_t base = static_cast<std::size_t>(s) * stride_;
    if (it != alphabet_.end() && *it == c) return next_[base + 1 + static_cast<std::size_t>(it - alphabet_.begin())];
    return next_[base];
  }

  // The successor of start state s on byte b.
  std::uint32_t Begin(std::uint32_t s, std::uint8_t b, Cache& cache) {
    const LeadInfo lead = Lead(b);
    if (lead.more == 0) return Step(s, b);
    const std::uint32_t replay = Step(s, utf8::InvalidByteChar(b));
    if (lead.more < 0) return replay;
    std::string prefix(1, static_cast<char>(b));
    const std::uint32_t begin = prefixes_.contains(prefix) ? s : kFree;
    return InnerState(begin, std::move(prefix), next_[static_cast<std::size_t>(s) * stride_], replay,
                      static_cast<std::uint8_t>(lead.more), lead.lo, lead.hi, cache);
  }

  std::uint32_t InnerState(std::uint32_t begin, std::string prefix, std::uint32_t land, std::uint32_t replay,
                           std::uint8_t more, std::uint8_t lo, std::uint8_t hi, Cache& cache) {
    if (begin == kFree) {
      if (land == 0 && replay == 0) return 0;  // every way leads to the sink
      const std::uint64_t key = (std::uint64_t{land} << 40) | (std::uint64_t{replay} << 18) |
                                (std::uint64_t{more} << 16) | (std::uint64_t{lo} << 8) | hi;
      if (key == cache.key) return cache.id;
      auto [it, inserted] = shared_.emplace(key, 0);
      if (inserted) it->second = Allocate({kFree, {}, land, replay, more, lo, hi});
      cache = {key, it->second};
      return it->second;
    }
    auto [it, inserted] = own_.emplace(std::make_pair(begin, prefix), 0);
    if (inserted) it->second = Allocate({begin, std::move(prefix), land, replay, more, lo, hi});
    return it->second;
  }

  std::uint32_t Allocate(Inner x) {
    const auto id = static_cast<std::uint32_t>(dfa_.distances_.size());
    // Past the bound the state is still made, so that the row being filled
    // stays valid; the build ends after that row.
    if (id >= kMaxByteStates) too_many_ = true;
    dfa_.distances_.push_back(Distance{false, 255});
    dfa_.transitions_.resize(dfa_.transitions_.size() + 256, 0);
    inner_.push_back(std::move(x));
    return id;
  }

  const std::vector<char32_t>& alphabet_;
  std::vector<std::uint32_t> next_;
  std::size_t stride_;
  std::set<std::string> prefixes_;  // proper prefixes of the query characters' encodings
  std::unordered_map<std::uint64_t, std::uint32_t> shared_;
  std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> own_;
  std::vector<Inner> inner_;
  bool too_many_ = false;  // more than kMaxByteStates states were made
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
  // Reading the query itself passes through one parametric state per
  // position (their multistates differ by where the exact match stands),
  // besides the dead state: a query this long needs at least the limit,
  // so it is refused before any table is sized by its length.
  if (chars.size() + 2 >= kMaxStates) return vesko::Fail(ErrTooManyStates);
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

  // Those states at least, each with a successor per distinct character.
  const std::uint64_t row_entries = distinct.size() + 1;
  if ((std::uint64_t{n} + 2) * row_entries > kMaxCharTableEntries) return vesko::Fail(ErrTooManyStates);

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

  // The character-level automaton: per parametric state its default
  // successor and its successor on each alphabet character, and its
  // distance.
  const std::uint32_t mask = (1u << p.Diameter()) - 1;
  const std::uint32_t stride = p.TransitionStride();
  const std::uint8_t max = p.MaxDistance();
  std::vector<std::uint32_t> next;
  std::vector<Distance> dist;
  std::uint32_t i = 0;
  for (; i < queue.size() && i < kMaxStates; ++i) {
    if ((std::uint64_t{i} + 1) * row_entries > kMaxCharTableEntries) return vesko::Fail(ErrTooManyStates);
    const ParametricState s = queue[i];
    const Transition* row = p.transitions().data() + static_cast<std::size_t>(s.shape) * stride;
    next.push_back(get_or_allocate(Apply(s, row[0])));
    Distance d{false, static_cast<std::uint8_t>(max + 1)};
    const std::uint32_t r = n - s.offset;
    if (s.shape != 0 && r < p.Diameter()) {
      const std::uint8_t x = p.ShapeDistance(s.shape, r);
      d = Distance{x <= max, x};
    }
    dist.push_back(d);
    for (const AlphabetEntry& a : alphabet) {
      const std::uint32_t cv = a.ShiftAndMask(s.offset, mask);
      next.push_back(get_or_allocate(Apply(s, row[cv])));
    }
    if (out_of_range) return vesko::Fail("parametric_dfa: buildDfa, err: offset beyond the query");
  }
  if (i == kMaxStates) return vesko::Fail(ErrTooManyStates);
  const std::size_t parametric = queue.size();
  VESKO_ASSIGN_OR_RETURN(Dfa dfa, DfaBuilding(distinct, std::move(next), std::move(dist)).Build(distance));
  if (stats != nullptr) {
    stats->parametric_states = static_cast<std::uint32_t>(parametric);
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
