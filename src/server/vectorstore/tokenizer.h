// Splitting a document's plain text into chunks that fit an embeddings
// model's context window.
//
// Tokens are counted with a cheap rule of our own, not a model vocabulary: a
// run of letters and decimal digits is one token, every Han, Hiragana,
// Katakana or Hangul character is one token, every other character that is
// not white space (punctuation, symbols) is one token. The chunker keeps the
// text's structure where it can (headings, list items, fenced and indented
// code, paragraphs, sentences), lets neighbouring chunks share a number of
// tokens, and finally bounds every chunk to 8 bytes per token of budget, so a
// text the token rule underestimates (long runs of symbols, binary junk) still
// fits.
//
// Every function is pure and may run on any thread.
#ifndef VESKO_SERVER_VECTORSTORE_TOKENIZER_H_
#define VESKO_SERVER_VECTORSTORE_TOKENIZER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::server::vectorstore {

// One chunk of a text.
struct TextChunk {
  std::string Text;
  // Tokens of Text; for a chunk joined from structural units, the sum of the
  // units' counts.
  std::int64_t TokenCount = 0;

  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

// A token budget of 0 or less means this many tokens.
inline constexpr std::int64_t kDefaultChunkTokens = 2048;
// Bytes allowed per token of budget by the final byte bound.
inline constexpr std::int64_t kBytesPerToken = 8;

// Chunks of `text` in text order, each of at most `budget` tokens (0 or less:
// kDefaultChunkTokens), neighbours sharing up to `overlap` tokens (negative:
// 0; not below the budget: a tenth of the budget). A text without tokens gives
// no chunk; a text within the budget is its own single chunk, untrimmed.
std::vector<TextChunk> ChunkText(std::string_view text, std::int64_t budget, std::int64_t overlap);

// The tokens of `text`, as views into it.
std::vector<std::string_view> tokenize(std::string_view text);

// The number of tokens of `text`; stops counting once past `limit`.
std::int64_t countTokens(std::string_view text, std::int64_t limit = INT64_MAX);

// A token estimate that also accounts for bytes: 0 for an empty text, else
// the larger of the token count and the byte length divided by 8, rounded up.
std::int64_t estimateEmbeddingTokens(std::string_view text);

// The steps of ChunkText, exposed for tests.
namespace internal {

// Whether the code point is Unicode white space (what tokenize drops).
bool IsWhiteSpace(char32_t c);

struct ChunkUnit {
  std::string_view text;
  std::int64_t tokenCount = 0;
  int block = 0;  // index of the structural block the unit came from
};

// Blocks of the text: headings, list items, fenced code (fence lines
// included), indented code and paragraphs, in order. `text` must not contain
// "\r\n" (ChunkText replaces it by "\n" first); the views point into `text`.
std::vector<std::string_view> splitStructuralBlocks(std::string_view text);
// Sentences of `text`, trimmed, empty ones dropped; views into `text`.
std::vector<std::string_view> splitSentences(std::string_view text);
// One unit per block, except that a block over the budget becomes one unit
// per sentence when it has more than one.
std::vector<ChunkUnit> chunkUnits(const std::vector<std::string_view>& blocks, std::int64_t budget);
// Chunks assembled from units within the budget, with overlap.
std::vector<TextChunk> chunkByStructure(const std::vector<ChunkUnit>& units, std::int64_t budget, std::int64_t overlap);
// Windows of at most `budget` tokens joined by single spaces, starts
// advancing by budget - overlap (at least 1).
void naiveChunkTokens(std::string_view text, std::int64_t budget, std::int64_t overlap, std::vector<TextChunk>& out);
// Cuts chunks longer than 8 * budget bytes into overlapping byte windows that
// never split a character.
std::vector<TextChunk> boundChunkBytes(std::vector<TextChunk> chunks, std::int64_t budget, std::int64_t overlap);

}  // namespace internal

}  // namespace vesko::server::vectorstore

#endif  // VESKO_SERVER_VECTORSTORE_TOKENIZER_H_
