#include "korvi/analysis/analysis.h"

#include <cstdint>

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
  FilterList filters;
  StemCache outcomes;
  // Per call, for each token: 0 kept, 1 dropped, 2 not remembered yet; and
  // copies of the tokens not remembered yet.
  std::vector<std::uint8_t> dropped;
  TokenStream misses;
};

// A thread rarely runs more than a few analyzers; beyond this many chains
// the oldest memo is forgotten.
constexpr std::size_t kMaxChainMemos = 8;

bool SameChain(const FilterList& a, const FilterList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].get() != b[i].get()) return false;
  }
  return true;
}

ChainMemo& MemoFor(const FilterList& filters) {
  thread_local std::vector<std::unique_ptr<ChainMemo>> memos;
  for (auto& m : memos) {
    if (SameChain(m->filters, filters)) return *m;
  }
  if (memos.size() >= kMaxChainMemos) memos.erase(memos.begin());
  auto m = std::make_unique<ChainMemo>();
  m->filters = filters;
  memos.push_back(std::move(m));
  return *memos.back();
}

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
    TokenStream out = std::move(memo.misses);
    for (const auto& f : filters) out = f->Filter(std::move(out));
    // Term-wise filters keep the order, so the survivors come in index
    // order, and a miss that is not among them was dropped.
    std::size_t j = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (memo.dropped[i] != 2) continue;
      if (j < out.size() && out[j].Position == static_cast<std::int64_t>(i)) {
        memo.outcomes.Insert(tokens[i].Term, out[j].Term);
        tokens[i].Term = std::move(out[j].Term);
        memo.dropped[i] = 0;
        ++j;
      } else {
        memo.outcomes.InsertDropped(tokens[i].Term);
        memo.dropped[i] = 1;
      }
    }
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

}  // namespace

TokenStream DefaultAnalyzer::Analyze(std::string_view input) const {
  TokenStream tokens;
  if (CharFilters.empty()) {
    tokens = Tokenizer->Tokenize(input);
  } else {
    std::string filtered(input);
    for (const auto& cf : CharFilters) filtered = cf->Filter(std::move(filtered));
    tokens = Tokenizer->Tokenize(filtered);
  }
  if (MemoApplies(TokenFilters, tokens)) {
    FilterThroughMemo(TokenFilters, tokens);
    return tokens;
  }
  for (const auto& tf : TokenFilters) tokens = tf->Filter(std::move(tokens));
  return tokens;
}

}  // namespace korvi::analysis
