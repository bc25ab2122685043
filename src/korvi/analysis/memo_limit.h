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

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_MEMO_LIMIT_H_
