// How much each thread remembers of what an analysis chain made of words.
#ifndef KORVI_ANALYSIS_MEMO_LIMIT_H_
#define KORVI_ANALYSIS_MEMO_LIMIT_H_

#include <cstddef>

namespace korvi::analysis {

// The bytes of words and their outcomes that each thread keeps for one
// analysis chain (kChainMemoBytes until set, one word for every 32 bytes);
// 0 keeps none. Every thread that analysed text keeps its memos for as long
// as it lives, so this times the analysing threads times the languages met
// is what they may hold. A memo made under another limit is made anew at
// its thread's next analysis.
void SetChainMemoBytes(std::size_t bytes);
std::size_t ChainMemoBytes();

// Gives back what the calling thread remembers of analysed words: its chain
// memos and every memo registered with AddThreadMemoRelease (the stemmers'
// own). For a thread that analysed much and then has nothing to do for a
// while; the memos fill again from its next analysis. No view handed out
// by the thread's memos may be in use.
void ReleaseThreadMemos();
// Registers another release of per-thread memos with ReleaseThreadMemos
// (once per kind, at start-up).
void AddThreadMemoRelease(void (*release)());

// Whether the filters of a chain are running on the calling thread for the
// words its chain memo did not know. Those words were, by and large, never
// met by this thread in this chain, and what the chain makes of them is
// remembered by the memo right after: a stemmer's own memo would look each
// of them up in vain and then keep a second copy. Stemmers skip their own
// memo meanwhile; a stem is the same with or without it.
inline thread_local bool chain_runs_on_memo_misses = false;

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_MEMO_LIMIT_H_
