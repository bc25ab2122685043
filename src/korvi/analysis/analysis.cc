#include "korvi/analysis/analysis.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "korvi/analysis/freq.h"
#include "korvi/analysis/limits.h"
#include "korvi/analysis/memo_limit.h"
#include "korvi/analysis/stem_cache.h"

namespace korvi::analysis {

const vesko::Error ErrNoMatchingLayout = vesko::Error::Sentinel("unable to parse datetime with any of the layouts");
const vesko::Error ErrBadTimestampText = vesko::Error::Sentinel("unable to parse timestamp string");
const vesko::Error ErrTimestampOutOfRange = vesko::Error::Sentinel("timestamp out of range");

namespace {

using FilterList = std::vector<std::shared_ptr<const TokenFilter>>;

// What one chain of term-wise filters made of the words this thread met.
// The memo holds the filters themselves, so no other filter can take their
// addresses while it lives and the list of addresses names the chain.
struct ChainMemo {
  explicit ChainMemo(std::size_t limit) : bytes(limit), outcomes(std::max<std::size_t>(limit / 32, 1), limit) {}
  FilterList filters;
  std::size_t bytes;  // the limit it was made under
  StemCache outcomes;
  // Per call, for each token: 0 kept, 1 dropped, 2 not remembered yet; and
  // copies of the tokens not remembered yet.
  std::vector<std::uint8_t> dropped;
  TokenStream misses;
};

// A search asks every language index of the process, each with its own
// chain, on the same thread: a thread meets as many chains as there are
// languages indexed, one after another and again with the next search. Had
// it room for fewer, each search would forget the memo it needs next and
// stem its words again. A memo grows only with the words its thread met in
// that chain, so one that serves a few searches stays small; beyond this
// many chains the oldest memo is forgotten.
constexpr std::size_t kMaxChainMemos = 48;

bool SameChain(const FilterList& a, const FilterList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].get() != b[i].get()) return false;
  }
  return true;
}

std::atomic<std::size_t> chain_memo_bytes{kChainMemoBytes};

std::vector<std::unique_ptr<ChainMemo>>& ThreadChainMemos() {
  thread_local std::vector<std::unique_ptr<ChainMemo>> memos;
  return memos;
}

std::mutex memo_releases_mu;
std::vector<void (*)()>& MemoReleases() {
  static auto* releases = new std::vector<void (*)()>();  // lives for the whole process
  return *releases;
}

ChainMemo& MemoFor(const FilterList& filters) {
  std::vector<std::unique_ptr<ChainMemo>>& memos = ThreadChainMemos();
  const std::size_t limit = chain_memo_bytes.load(std::memory_order_relaxed);
  for (auto it = memos.begin(); it != memos.end(); ++it) {
    if (!SameChain((*it)->filters, filters)) continue;
    if ((*it)->bytes == limit) return **it;
    memos.erase(it);  // made under another limit
    break;
  }
  if (memos.size() >= kMaxChainMemos) memos.erase(memos.begin());
  auto m = std::make_unique<ChainMemo>(limit);
  m->filters = filters;
  memos.push_back(std::move(m));
  return *memos.back();
}

}  // namespace

void SetChainMemoBytes(std::size_t bytes) { chain_memo_bytes.store(bytes, std::memory_order_relaxed); }
std::size_t ChainMemoBytes() { return chain_memo_bytes.load(std::memory_order_relaxed); }

void ReleaseThreadMemos() {
  std::vector<std::unique_ptr<ChainMemo>>().swap(ThreadChainMemos());
  std::vector<void (*)()> releases;
  {
    std::lock_guard lock(memo_releases_mu);
    releases = MemoReleases();
  }
  for (void (*release)() : releases) release();
}

void AddThreadMemoRelease(void (*release)()) {
  std::lock_guard lock(memo_releases_mu);
  auto& releases = MemoReleases();
  if (std::find(releases.begin(), releases.end(), release) == releases.end()) releases.push_back(release);
}

namespace {

bool MemoApplies(const FilterList& filters, const TokenStream& tokens) {
  if (filters.empty()) return false;
  for (const auto& f : filters) {
    if (!f->ActsOnTermsAlone()) return false;
  }
  for (const Token& t : tokens) {
    if (t.KeyWord) return false;
  }
  return true;
}

// Runs the chain on the words the memo did not know, gathered in
// memo.misses (the filters ignore positions, so each carries its index in
// the call's tokens there), and remembers what it makes of them.
// `found(i, term)` hears of each in index order, with a null term for one
// the chain dropped; `term_of(i)` is the word as the tokenizer cut it. The
// terms handed to `found` live in the returned stream.
template <class TermOf, class Found>
TokenStream RunChainOnMisses(ChainMemo& memo, const FilterList& filters, TermOf term_of, Found found) {
  std::vector<std::size_t> indexes;
  indexes.reserve(memo.misses.size());
  for (const Token& m : memo.misses) indexes.push_back(static_cast<std::size_t>(m.Position));
  TokenStream out = std::move(memo.misses);
  memo.misses = TokenStream();
  {
    // A memo of no bytes remembers nothing: the stemmers' own memos then
    // stay the only ones.
    struct OnMisses {
      bool was = chain_runs_on_memo_misses;
      explicit OnMisses(bool remembered) { chain_runs_on_memo_misses = remembered; }
      ~OnMisses() { chain_runs_on_memo_misses = was; }
    } on_misses(memo.bytes > 0);
    for (const auto& f : filters) out = f->Filter(std::move(out));
  }
  // Term-wise filters keep the order, so the survivors come in index
  // order, and a miss that is not among them was dropped.
  std::size_t j = 0;
  for (const std::size_t i : indexes) {
    if (j < out.size() && out[j].Position == static_cast<std::int64_t>(i)) {
      memo.outcomes.Insert(term_of(i), out[j].Term);
      found(i, &out[j].Term);
      ++j;
    } else {
      memo.outcomes.InsertDropped(term_of(i));
      found(i, nullptr);
    }
  }
  return out;
}

// Runs the chain on the tokens through the memo: a remembered word costs one
// lookup; the others go through the filters together, once per call, and
// their outcomes are remembered. The result is what the filters would give.
void FilterThroughMemo(const FilterList& filters, TokenStream& tokens) {
  ChainMemo& memo = MemoFor(filters);
  memo.dropped.assign(tokens.size(), 0);
  memo.misses.clear();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Token& t = tokens[i];
    const StemCache::Entry e = memo.outcomes.Lookup(t.Term);
    switch (e.kind) {
      case StemCache::Kind::kStem:
        t.Term.assign(e.stem.data(), e.stem.size());
        break;
      case StemCache::Kind::kDropped:
        memo.dropped[i] = 1;
        break;
      case StemCache::Kind::kAbsent: {
        // The filters ignore positions, so a miss carries its index there.
        memo.dropped[i] = 2;
        Token& m = memo.misses.emplace_back(t);
        m.Position = static_cast<std::int64_t>(i);
        break;
      }
    }
  }
  if (!memo.misses.empty()) {
    TokenStream out = RunChainOnMisses(
        memo, filters, [&](std::size_t i) -> std::string_view { return tokens[i].Term; },
        [&](std::size_t i, std::string* term) {
          if (term != nullptr) tokens[i].Term = std::move(*term);
          memo.dropped[i] = term != nullptr ? 0 : 1;
        });
    out.clear();
    memo.misses = std::move(out);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (memo.dropped[i]) continue;
    if (kept != i) tokens[kept] = std::move(tokens[i]);
    ++kept;
  }
  tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(kept), tokens.end());
}

// What the chain made of one token of a call: its term and the term's hash,
// or nothing when the token was dropped.
struct Outcome {
  const char* term;
  union {
    std::uint32_t size;
    std::uint32_t entry;  // once counted: the term's place in the result
  };
  bool dropped;
  std::uint64_t hash;
  // The memo's mark of the word, when the memo knew it (StemCache::Entry).
  char* mark;
};

bool TooLongToIndex(std::size_t term_bytes) { return term_bytes > kMaxIndexedTermBytes; }

void DropTooLongToIndex(TokenStream& tokens) {
  std::erase_if(tokens, [](const Token& t) { return TooLongToIndex(t.Term.size()); });
}

// Drops the tokens of terms that come after the first
// kMaxIndexedDistinctTerms distinct ones.
void DropBeyondDistinctLimit(TokenStream& tokens) {
  if (tokens.size() <= kMaxIndexedDistinctTerms) return;
  std::unordered_set<std::string_view> seen;
  seen.reserve(kMaxIndexedDistinctTerms);
  std::erase_if(tokens, [&](const Token& t) {
    if (seen.size() < kMaxIndexedDistinctTerms) {
      seen.insert(t.Term);
      return false;
    }
    return !seen.contains(t.Term);
  });
}

// What `a` makes of `input`: its Analyze, less the tokens longer than
// kMaxIndexedTermBytes when `indexing`, which no filter gets to see.
TokenStream Run(const DefaultAnalyzer& a, std::string_view input, bool indexing) {
  TokenStream tokens;
  if (a.CharFilters.empty()) {
    tokens = a.Tokenizer->Tokenize(input);
  } else {
    std::string filtered(input);
    for (const auto& cf : a.CharFilters) filtered = cf->Filter(std::move(filtered));
    tokens = a.Tokenizer->Tokenize(filtered);
  }
  if (indexing) DropTooLongToIndex(tokens);
  if (MemoApplies(a.TokenFilters, tokens)) {
    FilterThroughMemo(a.TokenFilters, tokens);
    return tokens;
  }
  for (const auto& tf : a.TokenFilters) tokens = tf->Filter(std::move(tokens));
  return tokens;
}

// A rare huge text leaves a thread's reused buffers no larger than this
// many tokens.
constexpr std::size_t kKeptScratchTokens = std::size_t{1} << 16;

// Per thread, reused from call to call: where the tokens lie and what became
// of them.
struct SpanScratch {
  std::vector<TokenSpan> spans;
  std::vector<Outcome> outcomes;
  std::vector<std::uint32_t> counts;  // occurrences by term
};

// Counts the tokens at `spans` of `input` by term, as running the chain on
// them and then TokenFrequency would, through the memo: a remembered word
// costs one lookup and no token is built for it. Returns false when the
// memo was emptied while the words not yet known were added, which leaves
// the outcomes of the others stale; the caller then takes the long way.
bool CountThroughMemo(const FilterList& filters, std::string_view input, const std::vector<TokenSpan>& spans,
                      std::vector<Outcome>& outcomes, std::vector<std::uint32_t>& counts,
                      std::span<const std::uint64_t> arrayPositions,
                      FieldIndexingOptions options, TokenFrequencies& result, std::int64_t* length) {
  ChainMemo& memo = MemoFor(filters);
  // The misses of a rare huge text of new words (a million tokens and more)
  // do not stay with the thread's memo.
  struct TrimMisses {
    ChainMemo& memo;
    ~TrimMisses() {
      if (memo.misses.capacity() > kKeptScratchTokens) TokenStream().swap(memo.misses);
    }
  } trim_misses{memo};
  // A word repeats many times in a long text: its memo entry's mark notes,
  // under this call's stamp, the word's place in the result once it has
  // been counted, so that its later occurrences skip the result's table.
  const std::uint32_t stamp = memo.outcomes.NextStamp();
  const std::size_t generation = memo.outcomes.generation();
  const std::size_t n = spans.size();
  outcomes.resize(n);
  memo.misses.clear();
  std::size_t kept = 0;
  // A word's mark under this stamp with no place yet: the word has been met
  // in this call. The words met, and the words the memo did not know, bound
  // the number of distinct terms, for which the result takes room at once.
  constexpr std::uint32_t kUnplaced = ~std::uint32_t{0};
  std::size_t distinct_bound = 0;
  // The memo's slots and terms are asked for ahead (see PrefetchSlot); the
  // words' hashes wait in `hashes`, a ring of kAhead.
  constexpr std::size_t kAhead = 16;
  std::uint32_t hashes[kAhead];
  auto term_at = [&](std::size_t i) { return input.substr(spans[i].Start, spans[i].End - spans[i].Start); };
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
    hashes[i] = StemCache::HashOf(term_at(i));
    memo.outcomes.PrefetchSlot(hashes[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view term = term_at(i);
    const std::uint32_t hash = hashes[i % kAhead];
    if (i + kAhead / 2 < n) memo.outcomes.PrefetchTerm(hashes[(i + kAhead / 2) % kAhead]);
    if (i + kAhead < n) {
      const std::uint32_t ahead = StemCache::HashOf(term_at(i + kAhead));
      hashes[i % kAhead] = ahead;
      memo.outcomes.PrefetchSlot(ahead);
    }
    Outcome& o = outcomes[i];
    if (TooLongToIndex(term.size())) {
      o.dropped = true;
      o.mark = nullptr;
      continue;
    }
    const StemCache::Entry e = memo.outcomes.LookupHashed(term, hash);
    switch (e.kind) {
      case StemCache::Kind::kStem: {
        o = {e.stem.data(), static_cast<std::uint32_t>(e.stem.size()), false, e.stem_hash, e.mark};
        ++kept;
        std::uint64_t m;
        std::memcpy(&m, e.mark, sizeof m);
        if ((m >> 32) != stamp) {
          m = (std::uint64_t{stamp} << 32) | kUnplaced;
          std::memcpy(e.mark, &m, sizeof m);
          ++distinct_bound;
        }
        break;
      }
      case StemCache::Kind::kDropped:
        o.dropped = true;
        break;
      case StemCache::Kind::kAbsent: {
        o.dropped = true;  // until the chain says otherwise, below
        o.mark = nullptr;
        Token& m = memo.misses.emplace_back();
        m.Start = static_cast<std::int64_t>(spans[i].Start);
        m.End = static_cast<std::int64_t>(spans[i].End);
        m.Term.assign(term);
        // The filters ignore positions, so a miss carries its index there.
        m.Position = static_cast<std::int64_t>(i);
        m.Type = spans[i].Type;
        break;
      }
    }
  }
  // The words not yet known go through the filters together. Their
  // outcomes point into `out`, which lives until the counting is done.
  TokenStream out;
  if (!memo.misses.empty()) {
    out = RunChainOnMisses(
        memo, filters, [&](std::size_t i) { return input.substr(spans[i].Start, spans[i].End - spans[i].Start); },
        [&](std::size_t i, const std::string* term) {
          if (term == nullptr) return;
          outcomes[i] = {term->data(), static_cast<std::uint32_t>(term->size()), false, HashTerm(*term), nullptr};
          ++kept;
          ++distinct_bound;
        });
    if (memo.outcomes.generation() != generation) return false;
  }

  // Room for the distinct words rather than for every token: a long text
  // repeats most of its words, and a table sized for every token spreads the
  // few terms over memory the counting must then walk; one sized for fewer
  // grows, moving its entries, as a text of many words is counted.
  result.Reserve(std::min(distinct_bound, kMaxIndexedDistinctTerms));
  const std::int64_t step = options.SkipFreqNorm() ? 0 : 1;
  // The term's place in the result, and whether this added it; kBeyond for
  // a new term once the result holds kMaxIndexedDistinctTerms.
  constexpr std::uint32_t kBeyond = ~std::uint32_t{0};
  auto place = [&](const Outcome& o) -> std::pair<std::uint32_t, bool> {
    std::uint64_t m = 0;
    if (o.mark != nullptr) {
      std::memcpy(&m, o.mark, sizeof m);
      if ((m >> 32) == stamp && static_cast<std::uint32_t>(m) != kUnplaced) return {static_cast<std::uint32_t>(m), false};
    }
    const std::string_view term(o.term, o.size);
    TokenFreq* tf = nullptr;
    bool added = false;
    if (result.size() < kMaxIndexedDistinctTerms) {
      std::tie(tf, added) = result.InsertHashed(term, o.hash);
    } else if (tf = result.FindHashed(term, o.hash); tf == nullptr) {
      return {kBeyond, false};
    }
    const auto entry = static_cast<std::uint32_t>(tf - &*result.begin());
    if (o.mark != nullptr) {
      m = (std::uint64_t{stamp} << 32) | entry;
      std::memcpy(o.mark, &m, sizeof m);
    }
    return {entry, added};
  };
  if (!options.IncludeTermVectors() || kept == 0) {
    std::size_t counted = 0;
    for (const Outcome& o : outcomes) {
      if (o.dropped) continue;
      const std::uint32_t entry = place(o).first;
      if (entry == kBeyond) continue;
      TokenFreq& tf = result.begin()[entry];
      tf.SetFrequency(tf.Frequency() + step);
      ++counted;
    }
    // As TokenFrequency counts the surviving tokens.
    *length = static_cast<std::int64_t>(counted);
    return true;
  }
  // Terms are counted first, so that each term's location list can take an
  // exact run of the block's references rather than grow on its own.
  counts.clear();
  for (Outcome& o : outcomes) {
    if (o.dropped) continue;
    const auto [entry, added] = place(o);
    if (entry == kBeyond) {
      o.dropped = true;
      --kept;
      continue;
    }
    if (added) counts.push_back(0);
    ++counts[entry];
    o.entry = entry;
  }
  *length = static_cast<std::int64_t>(kept);
  std::shared_ptr<TokenLocationBlock> block = TokenLocationBlock::MakeUnplaced(kept, arrayPositions, /*refs=*/true);
  TokenLocation** run = block->refs();
  auto entries = result.begin();
  for (std::size_t e = 0; e < counts.size(); ++e) {
    entries[e].SetFrequency(static_cast<std::int64_t>(counts[e]) * step);
    entries[e].Locations.Borrow(run, counts[e]);
    run += counts[e];
  }
  // Every one of the `kept` records is made here, in order. They are the
  // block's Place records, made from values read once rather than from the
  // block's members, which each record written might have changed.
  if (kept > 0) {
    TokenLocation* const records = block->locations().data();
    const std::span<const std::uint64_t> shared_positions = block->array_positions();
    const Outcome* const outs = outcomes.data();
    const TokenSpan* const at = spans.data();
    std::size_t placed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Outcome& o = outs[i];
      if (o.dropped) continue;
      TokenLocation* const loc = ::new (static_cast<void*>(records + placed)) TokenLocation{
          {}, shared_positions, static_cast<std::int64_t>(at[i].Start), static_cast<std::int64_t>(at[i].End),
          static_cast<std::int64_t>(i + 1)};
      ++placed;
      entries[o.entry].Locations.push_back(loc);
    }
  }
  result.AdoptLocations(std::move(block));
  return true;
}

}  // namespace

std::string_view IndexedPrefix(std::string_view input) {
  if (input.size() <= kMaxIndexedFieldBytes) return input;
  std::size_t cut = kMaxIndexedFieldBytes;
  // At the last white space within a term's length of the limit, so that
  // no word is cut; else at a character boundary.
  for (std::size_t i = cut; i > kMaxIndexedFieldBytes - kMaxIndexedTermBytes; --i) {
    const char c = input[i - 1];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') return input.substr(0, i);
  }
  while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
  return input.substr(0, cut);
}

TokenFrequencies Analyzer::AnalyzeFrequencies(std::string_view input, std::span<const std::uint64_t> arrayPositions,
                                              FieldIndexingOptions options, std::int64_t* length) const {
  TokenStream tokens = Analyze(IndexedPrefix(input));
  DropTooLongToIndex(tokens);
  DropBeyondDistinctLimit(tokens);
  *length = static_cast<std::int64_t>(tokens.size());
  return TokenFrequency(tokens, arrayPositions, options);
}

TokenFrequencies DefaultAnalyzer::AnalyzeFrequencies(std::string_view input,
                                                     std::span<const std::uint64_t> arrayPositions,
                                                     FieldIndexingOptions options, std::int64_t* length) const {
  input = IndexedPrefix(input);
  const bool no_filters = TokenFilters.empty();
  if (CharFilters.empty() && Tokenizer &&
      std::all_of(TokenFilters.begin(), TokenFilters.end(),
                  [](const auto& f) { return f->ActsOnTermsAlone(); })) {
    thread_local SpanScratch scratch;
    struct Trim {
      SpanScratch& s;
      ~Trim() {
        if (s.spans.capacity() > kKeptScratchTokens) s.spans = {};
        if (s.outcomes.capacity() > kKeptScratchTokens) s.outcomes = {};
        if (s.counts.capacity() > kKeptScratchTokens) s.counts = {};
      }
    } trim{scratch};
    scratch.spans.clear();
    if (Tokenizer->TokenSpans(input, scratch.spans)) {
      // Without filters the tokens are the tokenizer's, and within the
      // distinct terms' limit none is left out for it: they are counted
      // where they lie, as the long way would count them once made.
      if (no_filters && scratch.spans.size() <= kMaxIndexedDistinctTerms) {
        return SpanFrequency(input, scratch.spans, kMaxIndexedTermBytes, arrayPositions, options, length);
      }
      TokenFrequencies result;
      if (!no_filters && CountThroughMemo(TokenFilters, input, scratch.spans, scratch.outcomes, scratch.counts,
                                          arrayPositions, options, result, length)) {
        return result;
      }
    }
  }
  TokenStream tokens = Run(*this, input, /*indexing=*/true);
  DropBeyondDistinctLimit(tokens);
  *length = static_cast<std::int64_t>(tokens.size());
  return TokenFrequency(tokens, arrayPositions, options);
}

TokenStream DefaultAnalyzer::Analyze(std::string_view input) const { return Run(*this, input, /*indexing=*/false); }

}  // namespace korvi::analysis
