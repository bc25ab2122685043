/*
 * Turns a pattern into a byte-level deterministic automaton and the key range its matches can lie
 * in. The syntax tree is first compiled to a small program of jumps, splits and byte ranges, then
 * the sets of instructions reachable together become the automaton's states. Instruction 0 is the
 * entry and the last instruction is the match; state 0 is dead and leads only to itself. Limits on
 * program size, state count and total set size turn patterns that would grow too large into
 * errors, and a cancel token can stop the state construction.
 */
#include "tormel/regexp/regexp.h"

#include <array>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tormel/utf8/utf8.h"

namespace tormel::regexp {

const vesko::Error ErrNoLazy = vesko::Error::Sentinel("lazy quantifiers are not allowed");
const vesko::Error ErrNoEmpty = vesko::Error::Sentinel("zero width assertions not allowed");
const vesko::Error ErrNoWordBoundary = vesko::Error::Sentinel("word boundaries are not allowed");
const vesko::Error ErrCompiledTooBig = vesko::Error::Sentinel("too many instructions");
const vesko::Error ErrTooManyStates =
    vesko::Error::Sentinel(fmt::format("dfa contains more than {} states", kStateLimit));
const vesko::Error ErrDfaTooLarge =
    vesko::Error::Sentinel(fmt::format("dfa state sets hold more than {} instructions", kStateSetEntriesLimit));

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Whether [lo, hi] holds any scalar value with a UTF-8 encoding.
bool HasScalar(char32_t lo, char32_t hi) {
  // Clamped first, so a range wholly above the last code point becomes empty and is refused by the
  // next test.
  if (hi > kMaxRune) hi = kMaxRune;
  if (lo > hi) return false;
  // The surrogates are contiguous: with both ends among them nothing else lies between, while one
  // end outside is itself a scalar value.
  return !(IsSurrogate(lo) && IsSurrogate(hi));
}

// Emits code in which every construct, once matched, falls through to the instruction after it, so
// concatenation is plain appending. Forward targets are unknown while a body is being emitted;
// they are patched with Top() once it is complete. An instance serves one Run, which moves the
// program out.
class Compiler {
 public:
  explicit Compiler(std::uint64_t limit) : limit_(limit) {}

  vesko::Result<Prog> Run(const Node& root) {
    VESKO_RETURN_IF_ERROR(C(root));
    // Being last, the match gives every range a following instruction and every target patched to
    // the end of the code a valid index.
    prog_.push_back(Inst{});  // match
    return std::move(prog_);
  }

 private:
  std::uint32_t Top() const { return static_cast<std::uint32_t>(prog_.size()); }

  // Returns an index, not a reference, because later emits may reallocate the program.
  std::uint32_t Emit(InstOp op) {
    Inst in;
    in.op = op;
    prog_.push_back(in);
    return Top() - 1;
  }
  std::uint32_t EmptySplit() { return Emit(InstOp::kSplit); }
  std::uint32_t EmptyJump() { return Emit(InstOp::kJump); }
  void EmitRange(std::uint8_t lo, std::uint8_t hi) {
    const std::uint32_t i = Emit(InstOp::kRange);
    prog_[i].range_start = lo;
    prog_[i].range_end = hi;
  }

  vesko::Status CheckSize() const {
    // The limit is in bytes, at kInstSize for each instruction; a program exactly at the limit
    // passes.
    if (static_cast<std::uint64_t>(prog_.size()) * kInstSize > limit_) return vesko::Fail(ErrCompiledTooBig);
    return vesko::Ok();
  }

  void EmitSequence(const utf8::Sequence& s) {
    for (const auto& r : s.ranges()) EmitRange(r.start, r.end);
  }

  // The alternatives of one range's byte sequences.
  vesko::Status ClassRange(char32_t lo, char32_t hi) {
    VESKO_RETURN_IF_ERROR(utf8::NewSequencesPrealloc(static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi),
                                                     &seqs_, &stack_));
    // A fail instruction still fills the slot, so a split or jump aimed here does not run on into
    // the code that follows.
    if (seqs_.empty()) {
      Emit(InstOp::kFail);
      return vesko::Ok();
    }
    const std::size_t jumps_base = range_jumps_.size();
    // All sequences but the last get a split before and a jump after. With the two sequences
    // [0-7f] and [c2-df][80-bf] at index 0: 0 SPLIT 1 - 3, 1 RANGE 0 - 7f, 2 JMP 5, 3 RANGE c2 -
    // df, 4 RANGE 80 - bf, and matching goes on at 5.
    for (std::size_t i = 0; i + 1 < seqs_.size(); ++i) {
      const std::uint32_t split = EmptySplit();
      prog_[split].split_a = split + 1;
      EmitSequence(seqs_[i]);
      range_jumps_.push_back(EmptyJump());
      prog_[split].split_b = Top();
    }
    EmitSequence(seqs_.back());
    for (std::size_t i = jumps_base; i < range_jumps_.size(); ++i) prog_[range_jumps_[i]].to = Top();
    range_jumps_.resize(jumps_base);
    return vesko::Ok();
  }

  // `pairs` holds lo/hi pairs. Ranges without any scalar value (wholly
  // surrogates) are left out; a class left with none matches nothing.
  vesko::Status Class(std::span<const char32_t> pairs) {
    // The last usable pair has to be known beforehand, since it is emitted without a split;
    // pairs.size() stands for none.
    std::size_t last = pairs.size();
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (HasScalar(pairs[i], pairs[i + 1])) last = i;
    }
    if (last == pairs.size()) {
      Emit(InstOp::kFail);
      return vesko::Ok();
    }
    std::vector<std::uint32_t> jumps;
    for (std::size_t i = 0; i < last; i += 2) {
      if (!HasScalar(pairs[i], pairs[i + 1])) continue;
      const std::uint32_t split = EmptySplit();
      prog_[split].split_a = split + 1;
      VESKO_RETURN_IF_ERROR(ClassRange(pairs[i], pairs[i + 1]));
      jumps.push_back(EmptyJump());
      prog_[split].split_b = Top();
    }
    VESKO_RETURN_IF_ERROR(ClassRange(pairs[last], pairs[last + 1]));
    for (std::uint32_t j : jumps) prog_[j].to = Top();
    return vesko::Ok();
  }

  // Loops through a split at the head, so zero rounds are possible. For a*: 0 SPLIT 1 - 3, 1 RANGE
  // 61 - 61, 2 JMP 0, 3 MATCH. On an error the split's exit stays unset, so the caller must give
  // up the program.
  void Star(const Node& body, vesko::Status* st) {
    const std::uint32_t split = EmptySplit();
    prog_[split].split_a = split + 1;
    *st = C(body);
    if (!*st) return;
    const std::uint32_t jump = EmptyJump();
    prog_[jump].to = split;
    prog_[split].split_b = Top();
  }

  // Appends the code for n and, recursively, its children. An error from any depth ends the whole
  // compilation, leaving a partial program that must not be used.
  vesko::Status C(const Node& n) {
    if (n.flags & kNonGreedy) return vesko::Fail(ErrNoLazy);
    switch (n.op) {
      case Op::kEmptyMatch:
        return vesko::Ok();
      case Op::kLiteral:
        for (char32_t c : n.runes) {
          if (n.flags & kFoldCase) {
            // A folded character becomes a class of one-character ranges, itself first and then
            // the rest of its orbit.
            fold_.assign({c, c});
            for (char32_t m : FoldOrbit(c)) {
              fold_.push_back(m);
              fold_.push_back(m);
            }
            const std::vector<char32_t> pairs = fold_;
            VESKO_RETURN_IF_ERROR(Class(pairs));
          } else if (IsSurrogate(c) || c > kMaxRune) {
            // A fail has no successor, so the characters emitted after it can never be reached and
            // the whole literal matches nothing.
            Emit(InstOp::kFail);
          } else {
            char buf[4];
            // One single-byte range for each encoded byte: U+00E9 gives RANGE c3 - c3 and then
            // RANGE a9 - a9.
            const std::size_t len = vesko::EncodeUTF8(c, buf);
            for (std::size_t i = 0; i < len; ++i) {
              const auto b = static_cast<std::uint8_t>(buf[i]);
              EmitRange(b, b);
            }
          }
        }
        return CheckSize();
      case Op::kCharClass:
        return Class(n.runes);
      case Op::kAnyCharNotNL: {
        // Everything on either side of 10, the newline.
        static constexpr char32_t kPairs[] = {0, 9, 11, kMaxRune};
        return Class(kPairs);
      }
      case Op::kAnyChar: {
        static constexpr char32_t kPairs[] = {0, kMaxRune};
        return Class(kPairs);
      }
      case Op::kBeginLine:
      case Op::kEndLine:
      case Op::kBeginText:
      case Op::kEndText:
        return vesko::Fail(ErrNoEmpty);
      case Op::kWordBoundary:
      case Op::kNoWordBoundary:
        return vesko::Fail(ErrNoWordBoundary);
      case Op::kCapture:
        // Groups only shape the tree; the program records no positions for them.
        return C(*n.sub[0]);
      case Op::kStar: {
        vesko::Status st;
        Star(*n.sub[0], &st);
        if (!st) return st;
        return CheckSize();
      }
      case Op::kPlus: {
        // The body comes first and the split after it, which forces one round. For a+: 0 RANGE 61
        // - 61, 1 SPLIT 0 - 2, 2 MATCH.
        const std::uint32_t loop = Top();
        VESKO_RETURN_IF_ERROR(C(*n.sub[0]));
        const std::uint32_t split = EmptySplit();
        prog_[split].split_a = loop;
        prog_[split].split_b = split + 1;
        return CheckSize();
      }
      case Op::kQuest: {
        const std::uint32_t split = EmptySplit();
        prog_[split].split_a = split + 1;
        VESKO_RETURN_IF_ERROR(C(*n.sub[0]));
        prog_[split].split_b = Top();
        return CheckSize();
      }
      case Op::kRepeat: {
        const Node& body = *n.sub[0];
        // Checking after every copy refuses exactly what a check at the end
        // would (the count only grows), without first building it all.
        for (int i = 0; i < n.min; ++i) {
          VESKO_RETURN_IF_ERROR(C(body));
          VESKO_RETURN_IF_ERROR(CheckSize());
        }
        // A negative max means unbounded: the required copies are followed by a star, so a{2,}
        // compiles like aaa*.
        if (n.max < 0) {
          vesko::Status st;
          Star(body, &st);
          if (!st) return st;
          return CheckSize();
        }
        // Each optional copy has a split whose second target is the common end, so leaving out one
        // copy leaves out all later ones. For a{2,4}: ranges at 0 and 1, 2 SPLIT 3 - 6, a range at
        // 3, 4 SPLIT 5 - 6, a range at 5, and the end at 6.
        std::vector<std::uint32_t> splits;
        for (int i = n.min; i < n.max; ++i) {
          const std::uint32_t split = EmptySplit();
          prog_[split].split_a = split + 1;
          splits.push_back(split);
          VESKO_RETURN_IF_ERROR(C(body));
          VESKO_RETURN_IF_ERROR(CheckSize());
        }
        for (std::uint32_t s : splits) prog_[s].split_b = Top();
        return CheckSize();
      }
      case Op::kConcat:
        for (const auto& s : n.sub) VESKO_RETURN_IF_ERROR(C(*s));
        return vesko::Ok();
      case Op::kAlternate: {
        // With no branches nothing is emitted, which matches the empty string.
        if (n.sub.empty()) return vesko::Ok();
        std::vector<std::uint32_t> jumps;
        // The splits form a chain, each one's second target being the next branch. For a|b|c: 0
        // SPLIT 1 - 3, 1 a, 2 JMP 7, 3 SPLIT 4 - 6, 4 b, 5 JMP 7, 6 c, and both jumps meet the
        // fall-through at 7.
        for (std::size_t i = 0; i + 1 < n.sub.size(); ++i) {
          const std::uint32_t split = EmptySplit();
          prog_[split].split_a = split + 1;
          VESKO_RETURN_IF_ERROR(C(*n.sub[i]));
          jumps.push_back(EmptyJump());
          prog_[split].split_b = Top();
        }
        VESKO_RETURN_IF_ERROR(C(*n.sub.back()));
        for (std::uint32_t j : jumps) prog_[j].to = Top();
        return CheckSize();
      }
      case Op::kNoMatch:
      default:
        Emit(InstOp::kFail);
        return CheckSize();
    }
  }

  std::uint64_t limit_;
  Prog prog_;
  // Scratch buffers kept between ranges so that a large class does not allocate anew for each one.
  std::vector<utf8::Sequence> seqs_;
  utf8::RangeStack stack_;
  std::vector<std::uint32_t> range_jumps_;
  std::vector<char32_t> fold_;
};

// Instruction indexes in insertion order with constant-time membership.
class SparseSet {
 public:
  explicit SparseSet(std::size_t n) : dense_(n), sparse_(n) {}
  // sparse_ may hold a stale position from before a Clear, so the position counts only if it is
  // below size_ and dense_ there points back to i. The index must be below the size given at
  // construction.
  bool Contains(std::uint32_t i) const {
    const std::uint32_t p = sparse_[i];
    return p < size_ && dense_[p] == i;
  }
  // The caller must check Contains first: a repeated index would take a second slot, and dense_
  // has room for each index just once.
  void Add(std::uint32_t i) {
    dense_[size_] = i;
    sparse_[i] = size_;
    ++size_;
  }
  void Clear() { size_ = 0; }
  std::uint32_t Len() const { return size_; }
  std::uint32_t Get(std::uint32_t k) const { return dense_[k]; }

 private:
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint32_t> sparse_;
  std::uint32_t size_ = 0;
};

// Builds the automaton by subset construction. A state is the ordered list of range and match
// instructions that can be active at once; insts_, match_ and pushed_ hold one element for each
// state id and next_ holds 256, so all four must grow together. The program is held by reference
// and must stay unchanged until Build returns.
class DfaBuilder {
 public:
  explicit DfaBuilder(const Prog& prog) : prog_(prog), cur_(prog.size()), next_set_(prog.size()) {
    cache_.reserve(1024);
    // The dead state.
    insts_.emplace_back();
    // All 256 transitions are 0, so the dead state never leaves itself.
    next_.assign(256, 0);
    match_.push_back(0);
    pushed_.push_back(0);
  }

  vesko::Status Build(const vesko::CancelToken* cancel) {
    Add(&cur_, 0);
    // As the first state cached, the start gets id 1, or 0 when no range or match can be reached
    // from the entry.
    const std::uint32_t start = CachedState(cur_);
    std::vector<std::uint32_t> stack;
    if (start != 0) stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      // Checked once for each state taken up, so a canceled build does at most one more row of 256
      // transitions.
      if (cancel != nullptr && cancel->Done()) return vesko::Fail(*cancel->Err());
      // Sort the state's range instructions by the bytes they take, once,
      // keeping the state's order within each byte; a byte no range takes
      // leads to the dead state without any set work.
      for (auto& bucket : by_byte_) bucket.clear();
      for (std::size_t k = 0; k < insts_[s].size(); ++k) {
        const std::uint32_t i = insts_[s][k];
        const Inst& in = prog_[i];
        if (in.op != InstOp::kRange) continue;
        // b is an int because a byte counter would wrap from 255 to 0 and never end a range
        // reaching ff.
        for (int b = in.range_start; b <= in.range_end; ++b) by_byte_[static_cast<std::size_t>(b)].push_back(i);
      }
      std::uint32_t t = 0;
      for (int b = 0; b < 256; ++b) {
        const auto& bucket = by_byte_[static_cast<std::size_t>(b)];
        // Neighbouring bytes taken by the same instructions share a successor.
        if (b == 0 || bucket != by_byte_[static_cast<std::size_t>(b - 1)]) {
          next_set_.Clear();
          // A range that takes the byte hands over to the instruction after it.
          for (std::uint32_t i : bucket) Add(&next_set_, i + 1);
          t = CachedState(next_set_);
        }
        // The row is the state and the column the byte: state 2 on byte 61 (97) is entry 2 * 256 +
        // 97 = 609.
        next_[(static_cast<std::size_t>(s) << 8) | static_cast<std::size_t>(b)] = t;
        if (t != 0 && !pushed_[t]) {
          pushed_[t] = 1;
          stack.push_back(t);
        }
        // Tested after every byte, each of which adds at most one state, so the tables pass the
        // limit by no more than one row. The dead state is counted too.
        if (match_.size() > kStateLimit) return vesko::Fail(ErrTooManyStates);
        // States alone do not bound memory, as each may list much of the program; this bounds the
        // lists and the cache keys made from them.
        if (set_entries_ > kStateSetEntriesLimit) return vesko::Fail(ErrDfaTooLarge);
      }
    }
    return vesko::Ok();
  }

  std::vector<std::uint32_t> TakeNext() { return std::move(next_); }
  std::vector<std::uint8_t> TakeMatch() { return std::move(match_); }

 private:
  // Adds i and, through jumps and splits, everything it leads to, depth
  // first with a split's first target before its second.
  void Add(SparseSet* set, std::uint32_t i) {
    work_.clear();
    work_.push_back(i);
    while (!work_.empty()) {
      const std::uint32_t j = work_.back();
      work_.pop_back();
      // Besides avoiding duplicates, this ends the walk on loops that consume nothing, such as
      // those of (a*)*.
      if (set->Contains(j)) continue;
      set->Add(j);
      const Inst& in = prog_[j];
      if (in.op == InstOp::kJump) {
        work_.push_back(in.to);
      } else if (in.op == InstOp::kSplit) {
        work_.push_back(in.split_b);
        work_.push_back(in.split_a);
      }
    }
  }

  // Gives the id of the state for a set, making a new one if needed. Jumps, splits and fails are
  // dropped first, so sets that differ only in those share a state. Order is part of the key: the
  // same instructions in another order make a separate state, which accepts the same strings.
  std::uint32_t CachedState(const SparseSet& set) {
    list_.clear();
    bool match = false;
    for (std::uint32_t k = 0; k < set.Len(); ++k) {
      const std::uint32_t i = set.Get(k);
      const InstOp op = prog_[i].op;
      if (op == InstOp::kRange || op == InstOp::kMatch) {
        list_.push_back(i);
        match = match || op == InstOp::kMatch;
      }
    }
    // With nothing left to take a byte or to match, no continuation can succeed.
    if (list_.empty()) return 0;
    key_.clear();
    for (std::uint32_t i : list_) {
      const std::uint64_t v = i;
      // Eight bytes for each index, lowest first, so that different lists cannot run together into
      // one key; 258 becomes 02 01 and six zero bytes.
      for (int s = 0; s < 64; s += 8) key_.push_back(static_cast<char>((v >> s) & 0xFF));
    }
    if (auto it = cache_.find(key_); it != cache_.end()) return it->second;
    // Taken before match_ grows, so it is the position that all the per-state tables give the new
    // state.
    const auto id = static_cast<std::uint32_t>(match_.size());
    insts_.push_back(list_);
    set_entries_ += list_.size();
    // The new row points to the dead state until Build reaches this state and fills it in.
    next_.resize(next_.size() + 256, 0);
    match_.push_back(match ? 1 : 0);
    pushed_.push_back(0);
    cache_.emplace(key_, id);
    return id;
  }

  const Prog& prog_;
  SparseSet cur_;
  SparseSet next_set_;
  std::unordered_map<std::string, std::uint32_t> cache_;
  std::string key_;
  std::vector<std::uint32_t> list_;
  std::vector<std::uint32_t> work_;
  std::vector<std::vector<std::uint32_t>> insts_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint8_t> match_;
  std::vector<std::uint8_t> pushed_;
  std::size_t set_entries_ = 0;  // the entries of all states' instruction lists
  std::array<std::vector<std::uint32_t>, 256> by_byte_;
};

}  // namespace

std::string Inst::String() const {
  switch (op) {
    case InstOp::kJump:
      return fmt::format("JMP: {}", to);
    case InstOp::kSplit:
      return fmt::format("SPLIT: {} - {}", split_a, split_b);
    case InstOp::kRange:
      return fmt::format("RANGE: {:x} - {:x}", range_start, range_end);
    case InstOp::kFail:
      return "FAIL";
    default:
      return "MATCH";
  }
}

// Indexes are printed in decimal like the jump and split targets, but range bounds in hex. The
// program for a gives an empty line, then 0 RANGE: 61 - 61 and 1 MATCH.
std::string ProgString(const Prog& prog) {
  std::string out = "\n";
  for (std::size_t i = 0; i < prog.size(); ++i) out += fmt::format("{} {}\n", i, prog[i].String());
  return out;
}

vesko::Result<Prog> Compile(const Node& root, std::uint64_t size_limit) {
  Compiler c(size_limit);
  return c.Run(root);
}

vesko::Result<Regexp> Regexp::NewParsedWithLimit(std::string_view expr, const Node& root, std::uint64_t size_limit,
                                                  const vesko::CancelToken* cancel) {
  VESKO_ASSIGN_OR_RETURN(Prog prog, Compile(root, size_limit));
  DfaBuilder b(prog);
  VESKO_RETURN_IF_ERROR(b.Build(cancel));
  Regexp r;
  r.orig_ = std::string(expr);
  // The program may be moved only now, because the builder reads it by reference during Build.
  r.prog_ = std::move(prog);
  r.next_ = b.TakeNext();
  r.match_ = b.TakeMatch();
  return r;
}

// Matches the whole text, never a part of it. The walk stops early once no match is possible,
// which leaves i short of the end and gives false; for empty text the start state alone decides.
bool Regexp::MatchesRegex(std::string_view text) const {
  std::int64_t s = Start();
  std::size_t i = 0;
  while (CanMatch(s) && i < text.size()) {
    s = Accept(s, static_cast<std::uint8_t>(text[i]));
    ++i;
  }
  return i == text.size() && IsMatch(s);
}

// Follows first children down through concatenations to a leading literal: abc.* gives abc.
// Whatever else comes first, even a group as in (abc).*, gives an empty prefix, which only means
// that the search is not narrowed.
std::string LiteralPrefix(const Node& root) {
  const Node* n = &root;
  while (n->op == Op::kConcat && !n->sub.empty()) n = n->sub[0].get();
  std::string out;
  // A case-folded literal has several spellings, so no single prefix covers its matches.
  if (n->op != Op::kLiteral || (n->flags & kFoldCase)) return out;
  for (char32_t c : n->runes) {
    // A character without an encoding matches nothing; no prefix then.
    if (IsSurrogate(c) || c > kMaxRune) return {};
    vesko::AppendUTF8(out, c);
  }
  return out;
}

// Adds one to the prefix read as a big-endian number of fixed length, giving a bound above every
// string that starts with it: ab becomes ac, and the bytes 61 ff become 62 00. An empty prefix, or
// one of ff bytes alone, has no such bound and gives nullopt.
std::optional<std::string> IncrementBytes(std::string_view prefix) {
  std::string out(prefix);
  for (std::size_t i = out.size(); i-- > 0;) {
    auto b = static_cast<std::uint8_t>(out[i]);
    if (b != 0xFF) {
      out[i] = static_cast<char>(b + 1);
      return out;
    }
    out[i] = 0;
  }
  return std::nullopt;
}

vesko::Result<ParsedRegexp> ParseRegexp(std::string_view expr, const vesko::CancelToken* cancel) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Node> root, Parse(expr, kPerl));
  VESKO_ASSIGN_OR_RETURN(Regexp aut, Regexp::NewParsedWithLimit(expr, *root, kDefaultSizeLimit, cancel));
  ParsedRegexp out;
  out.automaton = std::move(aut);
  out.prefix_start = LiteralPrefix(*root);
  // Matches lie from prefix_start up to but not including prefix_end, abc to abd for abc.*. The
  // range only narrows a search; the automaton still decides on each key.
  if (!out.prefix_start.empty()) out.prefix_end = IncrementBytes(out.prefix_start);
  return out;
}

}  // namespace tormel::regexp
