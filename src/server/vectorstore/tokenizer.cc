/*
 * Splits text into tokens and packs them into chunks bounded by both a token budget and a byte
 * limit. ChunkText drives the work: text over the budget is cut into structural blocks, blocks
 * become units, units are packed into chunks, and oversized chunks are cut into byte windows.
 * Tokenizing, trimming and sentence splitting share one code point classifier, so they agree on
 * what white space is. Blocks and units are views into the caller's text or a local normalized
 * copy, so that buffer must outlive them; finished chunks own their strings.
 */
#include "server/vectorstore/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace vesko::server::vectorstore {
namespace {

// What one code point does to the token stream.
enum CharClass : std::uint8_t {
  kOther = 0,  // punctuation, symbols, controls: a token by itself
  kWord = 1,   // letter or decimal digit: part of a word
  kCJK = 2,    // Han, Hiragana, Katakana or Hangul: a token by itself
  kSpace = 3,  // white space: dropped
};

// The script test has to come first: Han characters and kana also have a letter category and would
// otherwise merge into words. A failed script lookup falls through to the category tests.
// Combining marks are neither letters nor decimal digits, so they come out as kOther and end a
// word.
CharClass ClassifySlow(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_SUCCESS(status) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
                            script == USCRIPT_HANGUL)) {
    return kCJK;
  }
  const std::int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  if ((mask & (U_GC_L_MASK | U_GC_ND_MASK)) != 0) return kWord;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return kSpace;
  return kOther;
}

// Classes of the Basic Multilingual Plane, looked up once: the text of most
// documents never leaves it, and ICU's script lookup is the costly part.
struct BMPTable {
  // One byte per code point, 64 KiB in all, indexed directly by the code point.
  std::array<std::uint8_t, 0x10000> cls;
  BMPTable() {
    for (char32_t c = 0; c < 0x10000; ++c) cls[c] = ClassifySlow(c);
  }
};

// The first call builds the table, and the language makes that initialization thread-safe. Later
// calls still pass the static's guard, so ForEachToken takes the reference once, before its loop.
const BMPTable& Table() {
  static const BMPTable table;
  return table;
}

inline CharClass Classify(const BMPTable& t, char32_t c) {
  if (c < 0x10000) return static_cast<CharClass>(t.cls[c]);
  return ClassifySlow(c);
}

// Decodes the code point at s[i]; an invalid byte reads as U+FFFD of length 1.
inline std::size_t Decode(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  const std::size_t n = DecodeUTF8(s, i, cp);
  // Advancing by one byte on invalid input keeps the scanning loops moving. U+FFFD is a symbol, so
  // each such byte becomes a token of its own.
  if (n == 0) {
    *cp = 0xFFFD;
    return 1;
  }
  return n;
}

// Calls emit(begin, end) for every token of s in order; stops early when emit
// returns false.
template <class Emit>
void ForEachToken(std::string_view s, Emit&& emit) {
  const BMPTable& t = Table();
  const char* const p = s.data();
  const std::size_t size = s.size();
  std::size_t i = 0;
  while (i < size) {
    auto b = static_cast<unsigned char>(p[i]);
    // ASCII white space and punctuation are settled from the table without decoding. An ASCII
    // letter or digit falls through to the word code below.
    if (b < 0x80) {
      const auto k = static_cast<CharClass>(t.cls[b]);
      if (k == kSpace) {
        ++i;
        continue;
      }
      if (k == kOther) {
        if (!emit(i, i + 1)) return;
        ++i;
        continue;
      }
    }
    // A word, or a character that is a token by itself.
    char32_t c;
    std::size_t n = Decode(s, i, &c);
    CharClass k = Classify(t, c);
    if (k != kWord) {
      if (k != kSpace && !emit(i, i + n)) return;
      i += n;
      continue;
    }
    const std::size_t word = i;
    i += n;
    // Extends the word over ASCII and other letters alike, so a word may mix both. The character
    // that ends it is not consumed; the outer loop classifies it again. "ab1, c" gives "ab1", ","
    // and "c".
    while (i < size) {
      b = static_cast<unsigned char>(p[i]);
      if (b < 0x80) {
        if (t.cls[b] != kWord) break;
        ++i;
        continue;
      }
      n = Decode(s, i, &c);
      if (Classify(t, c) != kWord) break;
      i += n;
    }
    if (!emit(word, i)) return;
  }
}

bool IsSpace(char32_t c) { return Classify(Table(), c) == kSpace; }

// Length of the white-space code point at s[i], or 0 when there is none.
inline std::size_t SpaceAt(std::string_view s, std::size_t i) {
  char32_t c;
  const std::size_t n = Decode(s, i, &c);
  return IsSpace(c) ? n : 0;
}

// Start of the code point that ends at `end` (end > 0).
inline std::size_t PrevStart(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, since a UTF-8 character has at most four
  // bytes. In invalid text the result is only a guess, which the caller has to check by decoding
  // from it.
  std::size_t i = end - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t p = PrevStart(s, e);
    char32_t c;
    const std::size_t n = Decode(s, p, &c);
    // The decoded character must end exactly at e. With a space followed by a stray byte 0x80,
    // PrevStart lands on the space, whose length of 1 falls short of e; without this test the
    // stray byte would be trimmed away with it.
    if (p + n != e || !IsSpace(c)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

// Strips line ends but no other white space, so the indentation of a code block's first line
// survives.
std::string_view TrimNewlines(std::string_view s) {
  const std::size_t b = s.find_first_not_of("\r\n");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of("\r\n");
  return s.substr(b, e - b + 1);
}

inline bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The fence marker the trimmed line begins with, or empty.
std::string_view FenceMarker(std::string_view trimmed) {
  if (trimmed.starts_with("```")) return "```";
  if (trimmed.starts_with("~~~")) return "~~~";
  return {};
}

// Expects a trimmed line. One to six "#" must be followed by white space, so "## Title" passes
// while "#tag" and a bare "##" do not.
bool IsHeadingLine(std::string_view t) {
  if (t.size() < 2) return false;
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  return n >= 1 && n <= 6 && n < t.size() && IsASCIISpace(t[n]);
}

// Expects a trimmed line. Quote lines starting with "> " count as well. After digits, both the
// mark and the white space are required: "12. x" passes, "3.14" does not.
bool IsListLine(std::string_view t) {
  for (std::string_view p : {"- ", "* ", "+ ", "> "}) {
    if (t.starts_with(p)) return true;
  }
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  return n > 0 && n + 1 < t.size() && (t[n] == '.' || t[n] == ')') && IsASCIISpace(t[n + 1]);
}

// Needs the raw line, as trimming would remove the very indentation it looks for.
bool IsIndentedCodeLine(std::string_view line) { return line.starts_with('\t') || line.starts_with("    "); }

// Code points that end a sentence by themselves.
bool IsTerminator(char32_t c) {
  switch (c) {
    case 0x3002:
    case 0xFF01:
    case 0xFF1F:
    case 0x2026:
    case 0xFF1B:
    case 0xFF61:
    case 0xFE15:
    case 0xFE16:
      return true;
    default:
      return false;
  }
}

// Marks that stay with a sentence after "." "!" "?".
bool IsClosingPunct(char32_t c) {
  switch (c) {
    case ')':
    case ']':
    case '}':
    case '"':
    case '\'':
    case 0x2019:
    case 0x201D:
    case 0x00BB:
    case 0x203A:
      return true;
    default:
      return false;
  }
}

inline bool IsSentenceEnd(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// Compares against the maximum divided by the factor before multiplying, because signed overflow
// would be undefined. A huge budget thus yields the largest limit.
inline std::int64_t SaturatingBytes(std::int64_t tokens) {
  return tokens > std::numeric_limits<std::int64_t>::max() / kBytesPerToken ? std::numeric_limits<std::int64_t>::max()
                                                                              : tokens * kBytesPerToken;
}

std::string JoinUnits(const std::vector<internal::ChunkUnit>& units, std::size_t from, std::size_t to) {
  std::size_t size = 0;
  // Two bytes per unit cover the longer separator, so the appends below never reallocate.
  for (std::size_t k = from; k < to; ++k) size += units[k].text.size() + 2;
  std::string out;
  out.reserve(size);
  for (std::size_t k = from; k < to; ++k) {
    // Sentences of one block are rejoined by a space, different blocks by a blank line. Both
    // separators are white space and add no tokens, so the sum of the unit counts holds for the
    // joined text.
    if (k > from) out.append(units[k].block == units[k - 1].block ? " " : "\n\n");
    out.append(units[k].text);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> tokenize(std::string_view text) {
  std::vector<std::string_view> out;
  ForEachToken(text, [&](std::size_t b, std::size_t e) {
    out.push_back(text.substr(b, e - b));
    return true;
  });
  return out;
}

std::int64_t countTokens(std::string_view text, std::int64_t limit) {
  std::int64_t n = 0;
  // The count stops at limit + 1 for a limit of 0 or more, which is enough to tell "over" from
  // "within": with limit 5, a text of a million tokens returns 6.
  ForEachToken(text, [&](std::size_t, std::size_t) { return ++n <= limit; });
  return n;
}

std::int64_t estimateEmbeddingTokens(std::string_view text) {
  if (text.empty()) return 0;
  // Rounds up: a single 20-letter ASCII word is 1 token, but (20 + 7) / 8 = 3 bytes-based tokens,
  // so the estimate is 3.
  const auto bytes = static_cast<std::int64_t>((text.size() + kBytesPerToken - 1) / kBytesPerToken);
  return std::max(countTokens(text), bytes);
}

namespace internal {

bool IsWhiteSpace(char32_t c) { return IsSpace(c); }

std::vector<std::string_view> splitSentences(std::string_view text) {
  std::vector<std::string_view> out;
  auto add = [&](std::size_t b, std::size_t e) {
    const std::string_view s = TrimSpace(text.substr(b, e - b));
    if (!s.empty()) out.push_back(s);
  };
  auto skipSpace = [&](std::size_t i) {
    while (i < text.size()) {
      const std::size_t n = SpaceAt(text, i);
      if (n == 0) break;
      i += n;
    }
    return i;
  };
  std::size_t b = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A blank line ends a sentence even without punctuation, so a title and the paragraph after it
    // stay apart.
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n') {
      add(b, i);
      while (i < text.size() && text[i] == '\n') ++i;
      b = i;
      continue;
    }
    char32_t c;
    const std::size_t n = Decode(text, i, &c);
    if (IsTerminator(c)) {
      add(b, i + n);
      i = b = skipSpace(i + n);
      continue;
    }
    if (IsSentenceEnd(c)) {
      // Takes the whole run of end marks, then any closing marks, before cutting. `"Go?!" Then
      // left.` gives `"Go?!"` and `Then left.`
      std::size_t j = i + n;
      while (j < text.size() && IsSentenceEnd(static_cast<unsigned char>(text[j]))) ++j;
      while (j < text.size()) {
        char32_t d;
        const std::size_t m = Decode(text, j, &d);
        if (!IsClosingPunct(d)) break;
        j += m;
      }
      add(b, j);
      i = b = skipSpace(j);
      continue;
    }
    i += n;
  }
  // The tail may lack an end mark; when nothing is left, add drops the empty piece.
  add(b, text.size());
  return out;
}

std::vector<std::string_view> splitStructuralBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  // Pending lines are always consecutive lines of the text, so they are kept
  // as one byte range and a flushed block is a view into the text.
  std::size_t pendingBegin = 0, pendingEnd = 0;
  bool pending = false;
  bool inFence = false, inIndented = false;
  std::string_view fence;

  auto flush = [&] {
    if (pending) {
      const std::string_view joined = text.substr(pendingBegin, pendingEnd - pendingBegin);
      // The trimming depends on the state flags, so callers must flush before they change inFence;
      // otherwise a paragraph would be trimmed as code or code as a paragraph.
      const std::string_view block = (inFence || inIndented) ? TrimNewlines(joined) : TrimSpace(joined);
      if (!block.empty()) blocks.push_back(block);
    }
    pending = false;
    inIndented = false;
  };
  auto addLine = [&](std::size_t b, std::size_t e) {
    if (!pending) pendingBegin = b;
    pendingEnd = e;
    pending = true;
  };

  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    const std::string_view trimmed = TrimSpace(line);

    // Fences are tested before everything else, so blank lines, "#" lines and lists inside one
    // stay part of the block. A line with the other marker is content too. An unclosed fence runs
    // to the end of the text and is emitted by the last flush.
    if (const std::string_view marker = FenceMarker(trimmed); !marker.empty()) {
      if (inFence) {
        addLine(pos, nl);
        if (marker == fence) {
          flush();
          inFence = false;
        }
      } else {
        flush();
        inFence = true;
        fence = marker;
        addLine(pos, nl);
      }
    } else if (inFence) {
      addLine(pos, nl);
    } else if (trimmed.empty()) {
      flush();
    } else if (IsHeadingLine(trimmed) || IsListLine(trimmed)) {
      // A heading or list line is always a block of its own and never becomes pending. This test
      // precedes the one for indentation, so an indented "- x" is a list item, not code.
      flush();
      blocks.push_back(trimmed);
    } else if (IsIndentedCodeLine(line)) {
      if (pending && !inIndented) flush();
      // Must follow the flush, which resets this flag.
      inIndented = true;
      addLine(pos, nl);
    } else {
      if (inIndented) flush();
      addLine(pos, nl);
    }
    if (last) break;
    pos = nl + 1;
  }
  flush();
  return blocks;
}

std::vector<ChunkUnit> chunkUnits(const std::vector<std::string_view>& blocks, std::int64_t budget) {
  std::vector<ChunkUnit> units;
  units.reserve(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::int64_t count = countTokens(blocks[b]);
    if (count > budget) {
      const std::vector<std::string_view> sentences = splitSentences(blocks[b]);
      // A block with a single sentence gains nothing from splitting and stays one unit over the
      // budget. That unit, like any sentence still too long, is cut by tokens in chunkByStructure.
      if (sentences.size() > 1) {
        for (std::string_view s : sentences) units.push_back({s, countTokens(s), static_cast<int>(b)});
        continue;
      }
    }
    units.push_back({blocks[b], count, static_cast<int>(b)});
  }
  return units;
}

void naiveChunkTokens(std::string_view text, std::int64_t budget, std::int64_t overlap, std::vector<TextChunk>& out) {
  const std::vector<std::string_view> tokens = tokenize(text);
  const auto total = static_cast<std::int64_t>(tokens.size());
  const std::int64_t step = budget - overlap > 0 ? budget - overlap : 1;
  for (std::int64_t start = 0; start < total; start += step) {
    // Comparing the remainder avoids overflow in start + budget. With 9 tokens, budget 5 and
    // overlap 2, the windows are [0,5), [3,8) and [6,9).
    const std::int64_t end = total - start > budget ? start + budget : total;
    std::size_t size = 0;
    for (std::int64_t k = start; k < end; ++k) size += tokens[k].size() + 1;
    TextChunk chunk;
    chunk.Text.reserve(size);
    for (std::int64_t k = start; k < end; ++k) {
      if (k > start) chunk.Text.push_back(' ');
      chunk.Text.append(tokens[k]);
    }
    chunk.TokenCount = end - start;
    out.push_back(std::move(chunk));
    // Stops once the last token is taken; another step would add a chunk made only of repeated
    // tokens.
    if (end == total) break;
  }
}

std::vector<TextChunk> chunkByStructure(const std::vector<ChunkUnit>& units, std::int64_t budget, std::int64_t overlap) {
  std::vector<TextChunk> chunks;
  std::size_t c = 0;
  while (c < units.size()) {
    // Having handled oversized units here, the packing loop below takes at least one unit each
    // time, so c moves on.
    if (units[c].tokenCount > budget) {
      naiveChunkTokens(units[c].text, budget, overlap, chunks);
      ++c;
      continue;
    }
    std::int64_t sum = 0;
    std::size_t end = c;
    while (end < units.size() && sum + units[end].tokenCount <= budget) sum += units[end++].tokenCount;
    chunks.push_back({JoinUnits(units, c, end), sum});
    if (end == units.size()) break;

    // Walk back from the last taken unit (never to c itself) to find the
    // units the next chunk repeats.
    const std::int64_t following = units[end].tokenCount;
    std::int64_t shared = 0;
    std::size_t next = end;
    for (std::size_t k = end - 1; k > c; --k) {
      const std::int64_t with = shared + units[k].tokenCount;
      // The repeated units must leave room for the unit that follows, or the next chunk would hold
      // nothing new. With counts 5, 3, 2, 6, budget 10 and overlap 4, the first chunk takes 5, 3
      // and 2; the next repeats the 2 and adds the 6. An oversized following unit gets no repeats.
      if (with > overlap || with + following > budget) break;
      shared = with;
      next = k;
    }
    c = next;
  }
  return chunks;
}

std::vector<TextChunk> boundChunkBytes(std::vector<TextChunk> chunks, std::int64_t budget, std::int64_t overlap) {
  const std::int64_t limit = SaturatingBytes(budget);
  if (std::none_of(chunks.begin(), chunks.end(),
                   [&](const TextChunk& c) { return static_cast<std::int64_t>(c.Text.size()) > limit; })) {
    return chunks;
  }
  const auto back = static_cast<std::size_t>(SaturatingBytes(overlap));
  const auto isCont = [](char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; };
  std::vector<TextChunk> out;
  out.reserve(chunks.size());
  for (TextChunk& chunk : chunks) {
    const std::string& t = chunk.Text;
    if (static_cast<std::int64_t>(t.size()) <= limit) {
      out.push_back(std::move(chunk));
      continue;
    }
    std::size_t j = 0;
    while (true) {
      // With limit 8 and four 3-byte characters, end starts at 8, inside the third character, and
      // the loop below moves it back to 6.
      std::size_t end = t.size() - j > static_cast<std::size_t>(limit) ? j + static_cast<std::size_t>(limit) : t.size();
      // Back to a character boundary; a character is at most 4 bytes, so
      // more continuation bytes than 3 are invalid text and are cut as they
      // stand.
      for (int k = 0; k < 3 && end < t.size() && end > j + 1 && isCont(t[end]); ++k) --end;
      const std::string_view window(t.data() + j, end - j);
      // Tokens are counted anew because a cut can fall inside a word, which then counts once in
      // each window.
      out.push_back({std::string(window), countTokens(window)});
      if (end >= t.size()) break;
      std::size_t next = end > back ? end - back : 0;
      // Guarantees progress when the overlap reaches back to the start of this window or before
      // it.
      if (next <= j) next = j + 1;
      // Moves forward to a character start, so the overlap may come out a few bytes shorter than
      // asked.
      for (int k = 0; k < 3 && next < end && isCont(t[next]); ++k) ++next;
      j = next;
    }
  }
  return out;
}

}  // namespace internal

std::vector<TextChunk> ChunkText(std::string_view text, std::int64_t budget, std::int64_t overlap) {
  if (budget <= 0) budget = kDefaultChunkTokens;
  if (overlap < 0) overlap = 0;
  // Runs after the budget is settled. From here on 0 <= overlap < budget, which keeps the window
  // step positive. Integer division gives 204 for a budget of 2048 and 0 for budgets under 10.
  if (overlap >= budget) overlap = budget / 10;

  const std::int64_t count = countTokens(text, budget);
  if (count == 0) return {};
  if (count <= budget) {
    // Few tokens can still mean many bytes: one 20000-byte word under a budget of 2048 exceeds the
    // 16384-byte limit and is cut.
    return internal::boundChunkBytes({TextChunk{std::string(text), count}}, budget, overlap);
  }

  // Blocks are views into the text, so a copy is made only when line ends
  // need rewriting.
  std::string normalized;
  std::string_view body = text;
  if (text.find("\r\n") != std::string_view::npos) {
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Drops "\r" only directly before "\n"; a lone "\r" stays.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      normalized.push_back(text[i]);
    }
    body = normalized;
  }
  const std::vector<std::string_view> blocks = internal::splitStructuralBlocks(body);
  const std::vector<internal::ChunkUnit> units = internal::chunkUnits(blocks, budget);
  return internal::boundChunkBytes(internal::chunkByStructure(units, budget, overlap), budget, overlap);
}

}  // namespace vesko::server::vectorstore
