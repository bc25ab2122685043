// The difference engine: common affixes, half matches, the line-level pass
// and the middle-snake bisection, then the clean-up passes. Works on code
// points; the public entry points convert from and to UTF-8.
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "platform/dmp/dmp.h"
#include "platform/dmp/internal.h"

namespace vesko::platform::dmp {
namespace internal {

using Clock = std::chrono::steady_clock;

// Bytes that do not decode stand for themselves as U+DC80..U+DCFF, which no
// valid UTF-8 produces, so every input converts back unchanged.
std::u32string ToCodePoints(std::string_view s) {
  // One unit per byte is the most the result can need, so the reserve suffices. After a failed
  // decode only one byte is consumed and decoding resumes at the next, so a stray 0xFF becomes
  // U+DCFF and the text behind it still decodes normally.
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) {
      out.push_back(0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

void AppendUTF8(std::string& out, std::u32string_view s) {
  char buf[4];
  for (char32_t cp : s) {
    // Must be tested before EncodeUTF8 is reached: U+DCFF stands for the single byte 0xFF and has
    // to come back as that byte, not as an encoded code point.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.append(buf, EncodeUTF8(cp, buf));
    }
  }
}

std::string ToUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendUTF8(out, s);
  return out;
}

namespace {

using S = std::u32string;
using SV = std::u32string_view;

// Passed unchanged through the whole recursion. The deadline is one absolute point in time, so all
// nested differences share a single time budget instead of each getting its own.
struct Ctx {
  Clock::time_point deadline;
  bool timed = false;
  bool halfMatch = true;  // off when there is no time limit
};

std::size_t commonPrefix(SV a, SV b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t commonSuffix(SV a, SV b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The length of the longest suffix of `a` that is a prefix of `b`.
std::size_t commonOverlap(SV a, SV b) {
  if (a.empty() || b.empty()) return 0;
  if (a.size() > b.size()) {
    // An overlap cannot be longer than the shorter text, so only the end of `a` and the start of
    // `b` of that length matter.
    a = a.substr(a.size() - b.size());
  } else if (a.size() < b.size()) {
    b = b.substr(0, a.size());
  }
  const std::size_t n = std::min(a.size(), b.size());
  if (a == b) return n;
  std::size_t best = 0;
  std::size_t length = 1;
  while (true) {
    if (length > n) return best;
    // If the last `length` characters of `a` first occur in `b` at `found`, no overlap shorter
    // than length + found can still be open, so those lengths are skipped. For "xxab" and "abyy",
    // "b" is found at 1, length becomes 2, "ab" matches and best is 2; then "xab" is not found and
    // 2 is returned.
    SV pattern = a.substr(a.size() - length);
    const std::size_t found = b.find(pattern);
    if (found == SV::npos) return best;
    length += found;
    if (found == 0 || a.substr(a.size() - length) == b.substr(0, length)) {
      best = length;
      ++length;
    }
  }
}

U32Diffs diffMain(SV a, SV b, bool checklines, const Ctx& ctx);

struct HalfMatch {
  S a1, a2, b1, b2, common;
};

// Takes a quarter of the longer text at `i` as a seed, tries each place it occurs in the shorter
// text, and grows the match both ways. The longest match wins, and it must cover at least half of
// `longtext`; for 16 characters that is a seed of 4 and a match of 8 or more.
bool halfMatchI(SV longtext, SV shorttext, std::size_t i, HalfMatch& out) {
  SV seed = longtext.substr(i, longtext.size() / 4);
  std::size_t bestLen = 0;
  std::size_t j = shorttext.find(seed);
  std::size_t bi = 0, bj = 0, bpre = 0, bsuf = 0;
  while (j != SV::npos) {
    // The prefix is measured from the seed's start and so includes the seed; the suffix covers
    // only what lies before it. Their sum is the full match length.
    const std::size_t pre = commonPrefix(longtext.substr(i), shorttext.substr(j));
    const std::size_t suf = commonSuffix(longtext.substr(0, i), shorttext.substr(0, j));
    if (bestLen < suf + pre) {
      bestLen = suf + pre;
      bi = i, bj = j, bpre = pre, bsuf = suf;
    }
    j = shorttext.find(seed, j + 1);
  }
  if (bestLen * 2 < longtext.size()) return false;
  out.common = S(shorttext.substr(bj - bsuf, bsuf + bpre));
  out.a1 = S(longtext.substr(0, bi - bsuf));
  out.a2 = S(longtext.substr(bi + bpre));
  out.b1 = S(shorttext.substr(0, bj - bsuf));
  out.b2 = S(shorttext.substr(bj + bpre));
  return true;
}

// Whether the texts share a substring at least half the longer one's
// length; fills text1's and text2's halves around it.
bool halfMatch(SV t1, SV t2, const Ctx& ctx, HalfMatch& hm) {
  // Cutting at a long shared run saves much work but can miss the smallest difference, so it is
  // used only when there is a time limit.
  if (!ctx.halfMatch) return false;
  const bool firstLonger = t1.size() > t2.size();
  SV longtext = firstLonger ? t1 : t2;
  SV shorttext = firstLonger ? t2 : t1;
  if (longtext.size() < 4 || shorttext.size() * 2 < longtext.size()) return false;
  HalfMatch h1, h2;
  // The seeds are the second and the third quarter. In a text of 16 they cover 4 to 7 and 8 to 11,
  // and a shared run of 8 or more must contain one of them whole, wherever it starts.
  const bool ok1 = halfMatchI(longtext, shorttext, (longtext.size() + 3) / 4, h1);
  const bool ok2 = halfMatchI(longtext, shorttext, (longtext.size() + 1) / 2, h2);
  if (!ok1 && !ok2) return false;
  HalfMatch* h;
  if (!ok2) {
    h = &h1;
  } else if (!ok1) {
    h = &h2;
  } else {
    h = h1.common.size() > h2.common.size() ? &h1 : &h2;
  }
  // halfMatchI fills a1 and a2 from the longer text. When that was t2, which includes equal
  // lengths, the halves are swapped so that a1 and a2 belong to t1 again; otherwise deletions and
  // insertions would change places.
  if (firstLonger) {
    hm = std::move(*h);
  } else {
    hm.a1 = std::move(h->b1);
    hm.a2 = std::move(h->b2);
    hm.b1 = std::move(h->a1);
    hm.b2 = std::move(h->a2);
    hm.common = std::move(h->common);
  }
  return true;
}

// The two halves are diffed on their own and joined in order. Runs of the same kind may meet at
// the seam; the CleanupMerge at the end of the enclosing diffMain joins them.
U32Diffs bisectSplit(SV a, SV b, std::size_t x, std::size_t y, const Ctx& ctx) {
  U32Diffs diffs = diffMain(a.substr(0, x), b.substr(0, y), false, ctx);
  U32Diffs rest = diffMain(a.substr(x), b.substr(y), false, ctx);
  diffs.insert(diffs.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return diffs;
}

// The middle snake of the two texts, found from both ends at once; the
// texts are split there and each half diffed again.
U32Diffs bisect(SV a, SV b, const Ctx& ctx) {
  const std::int64_t n1 = static_cast<std::int64_t>(a.size());
  const std::int64_t n2 = static_cast<std::int64_t>(b.size());
  const std::int64_t maxD = (n1 + n2 + 1) / 2;
  // v1[vOffset + k] holds the furthest x reached on diagonal k = x - y, with -1 for diagonals not
  // yet reached; the offset keeps negative k inside the array. v2 does the same counting from the
  // ends of both texts. compute sends only texts of two or more characters here, so maxD is at
  // least 2 and the slot at vOffset + 1 exists.
  const std::int64_t vOffset = maxD;
  const std::int64_t vLength = 2 * maxD;
  std::vector<std::int64_t> v1(vLength, -1), v2(vLength, -1);
  v1[vOffset + 1] = 0;
  v2[vOffset + 1] = 0;
  const std::int64_t delta = n1 - n2;
  // The number of edits has the same parity as the length difference. With an odd delta the two
  // searches can only meet during a forward step, with an even one during a backward step, so each
  // loop checks for the meeting in its own case only.
  const bool front = (delta % 2 != 0);
  std::int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (std::int64_t d = 0; d < maxD; ++d) {
    // Checked once per edit distance. Running out of time leads to the plain delete-and-insert
    // below: a correct difference, though a coarse one.
    if (ctx.timed && Clock::now() > ctx.deadline) break;
    for (std::int64_t k1 = -d + k1start; k1 < d + 1 - k1end; k1 += 2) {
      const std::int64_t k1o = vOffset + k1;
      std::int64_t x1;
      // A path reaches diagonal k1 either from k1 + 1 by an insertion, which keeps x, or from k1 -
      // 1 by a deletion, which adds one to x. The further one is taken; on the outermost diagonals
      // only one neighbour exists.
      if (k1 == -d || (k1 != d && v1[k1o - 1] < v1[k1o + 1])) {
        x1 = v1[k1o + 1];
      } else {
        x1 = v1[k1o - 1] + 1;
      }
      std::int64_t y1 = x1 - k1;
      while (x1 < n1 && y1 < n2 && a[x1] == b[y1]) ++x1, ++y1;
      v1[k1o] = x1;
      // A path that has run past the right or bottom edge cannot help any more, so later rounds
      // leave out that outer diagonal.
      if (x1 > n1) {
        k1end += 2;
      } else if (y1 > n2) {
        k1start += 2;
      } else if (front) {
        // Diagonal k1 of the forward search is diagonal delta - k1 of the backward one. n1 - v2
        // turns the backward position into a forward x, and the paths overlap once x1 has reached
        // it.
        const std::int64_t k2o = vOffset + delta - k1;
        if (k2o >= 0 && k2o < vLength && v2[k2o] != -1) {
          const std::int64_t x2 = n1 - v2[k2o];
          if (x1 >= x2) return bisectSplit(a, b, x1, y1, ctx);
        }
      }
    }
    for (std::int64_t k2 = -d + k2start; k2 < d + 1 - k2end; k2 += 2) {
      const std::int64_t k2o = vOffset + k2;
      std::int64_t x2;
      if (k2 == -d || (k2 != d && v2[k2o - 1] < v2[k2o + 1])) {
        x2 = v2[k2o + 1];
      } else {
        x2 = v2[k2o - 1] + 1;
      }
      std::int64_t y2 = x2 - k2;
      while (x2 < n1 && y2 < n2 && a[n1 - x2 - 1] == b[n2 - y2 - 1]) ++x2, ++y2;
      v2[k2o] = x2;
      if (x2 > n1) {
        k2end += 2;
      } else if (y2 > n2) {
        k2start += 2;
      } else if (!front) {
        const std::int64_t k1o = vOffset + delta - k2;
        if (k1o >= 0 && k1o < vLength && v1[k1o] != -1) {
          const std::int64_t x1 = v1[k1o];
          // k1o already contains vOffset, so this is x1 - k1, the y that belongs to x1 on that
          // diagonal.
          const std::int64_t y1 = vOffset + x1 - k1o;
          if (x1 >= n1 - x2) return bisectSplit(a, b, x1, y1, ctx);
        }
      }
    }
  }
  // Reached when time ran out or the searches never met because the texts share nothing.
  return {{Op::Delete, S(a)}, {Op::Insert, S(b)}};
}

// Each line becomes one "character": its index in `lines`.
S linesToChars(SV text, std::vector<SV>& lines, std::unordered_map<SV, char32_t>& index, std::size_t maxLines) {
  // `lines` and `index` are shared by the calls for both texts, which is what gives equal lines
  // the same number on either side. They hold views into the texts, so the texts must outlive
  // them. A line includes its newline, so a last line without one differs from the same words with
  // one.
  S chars;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(U'\n', start);
    end = end == SV::npos ? text.size() : end + 1;
    SV line = text.substr(start, end - start);
    auto it = index.find(line);
    if (it != index.end()) {
      chars.push_back(it->second);
    } else {
      if (lines.size() == maxLines) {
        // Out of room: the rest of the text is one last line.
        end = text.size();
        line = text.substr(start);
      }
      lines.push_back(line);
      const auto id = static_cast<char32_t>(lines.size() - 1);
      index.emplace(line, id);
      chars.push_back(id);
    }
    start = end;
  }
  return chars;
}

U32Diffs lineMode(SV a, SV b, const Ctx& ctx) {
  // Slot 0 is taken by an empty line, so real lines are numbered from 1: "x\ny\nx\n" becomes 1, 2,
  // 1.
  std::vector<SV> lines{SV()};
  std::unordered_map<SV, char32_t> index;
  // The first limit is lower than the second, so the second text can still add lines of its own
  // after the first has used up its share.
  const S ca = linesToChars(a, lines, index, 666666);
  const S cb = linesToChars(b, lines, index, 1114111);
  U32Diffs diffs = diffMain(ca, cb, false, ctx);
  for (auto& d : diffs) {
    S text;
    for (char32_t c : d.text) text.append(lines[c]);
    d.text = std::move(text);
  }
  // Run before the second pass so that short chance equalities between changed lines are absorbed
  // and the blocks diffed by character are larger.
  CleanupSemantic(diffs);

  // Diff each replaced block again, character by character.
  diffs.push_back({Op::Equal, S()});
  std::size_t pointer = 0, countDelete = 0, countInsert = 0;
  S textDelete, textInsert;
  while (pointer < diffs.size()) {
    switch (diffs[pointer].op) {
      case Op::Insert:
        ++countInsert;
        textInsert += diffs[pointer].text;
        break;
      case Op::Delete:
        ++countDelete;
        textDelete += diffs[pointer].text;
        break;
      case Op::Equal:
        // A block with only deletions or only insertions has nothing to compare and stays as it
        // is.
        if (countDelete >= 1 && countInsert >= 1) {
          U32Diffs sub = diffMain(textDelete, textInsert, false, ctx);
          // The block is the countDelete + countInsert entries just before the equality at
          // `pointer`. With one of each and pointer 5, entries 3 and 4 are replaced; if the finer
          // difference has four entries, pointer becomes 7, the same equality as before.
          const std::size_t from = pointer - countDelete - countInsert;
          diffs.erase(diffs.begin() + from, diffs.begin() + pointer);
          diffs.insert(diffs.begin() + from, std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
          pointer = from + sub.size();
        }
        countInsert = countDelete = 0;
        textDelete.clear();
        textInsert.clear();
        break;
    }
    ++pointer;
  }
  // Drops the empty equality appended before the loop, whose purpose was to end a block of edits
  // standing last in the list.
  diffs.pop_back();
  return diffs;
}

// Expects what diffMain hands over: two different texts with no common prefix or suffix. The cheap
// answers are tried first and bisect last.
U32Diffs compute(SV a, SV b, bool checklines, const Ctx& ctx) {
  if (a.empty()) return {{Op::Insert, S(b)}};
  if (b.empty()) return {{Op::Delete, S(a)}};
  const bool aLonger = a.size() > b.size();
  SV longtext = aLonger ? a : b;
  SV shorttext = aLonger ? b : a;
  // The shorter text lies whole inside the longer: "xaby" against "ab" gives delete "x", equal
  // "ab", delete "y". The outer pieces are never empty, because the affixes were already stripped.
  if (const std::size_t i = longtext.find(shorttext); i != SV::npos) {
    const Op op = aLonger ? Op::Delete : Op::Insert;
    return {{op, S(longtext.substr(0, i))}, {Op::Equal, S(shorttext)}, {op, S(longtext.substr(i + shorttext.size()))}};
  }
  // A single character that was not found in the other text means they share nothing, and bisect
  // relies on never seeing such a short text.
  if (shorttext.size() == 1) return {{Op::Delete, S(a)}, {Op::Insert, S(b)}};
  HalfMatch hm;
  if (halfMatch(a, b, ctx, hm)) {
    U32Diffs diffs = diffMain(hm.a1, hm.b1, checklines, ctx);
    U32Diffs rest = diffMain(hm.a2, hm.b2, checklines, ctx);
    diffs.push_back({Op::Equal, std::move(hm.common)});
    diffs.insert(diffs.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return diffs;
  }
  // The lengths are those left after the common affixes are gone, so a small change in a long text
  // skips the line pass.
  if (checklines && a.size() > 100 && b.size() > 100) return lineMode(a, b, ctx);
  return bisect(a, b, ctx);
}

U32Diffs diffMain(SV a, SV b, bool checklines, const Ctx& ctx) {
  if (a == b) {
    if (a.empty()) return {};
    return {{Op::Equal, S(a)}};
  }
  const std::size_t pre = commonPrefix(a, b);
  SV prefix = a.substr(0, pre);
  a.remove_prefix(pre);
  b.remove_prefix(pre);
  // Measured after the prefix is gone, so the two cannot claim the same characters. For "aa" and
  // "aaa" the prefix takes both letters, the suffix is then empty, and the result is equal "aa",
  // insert "a".
  const std::size_t suf = commonSuffix(a, b);
  SV suffix = a.substr(a.size() - suf);
  a.remove_suffix(suf);
  b.remove_suffix(suf);
  U32Diffs diffs = compute(a, b, checklines, ctx);
  if (!prefix.empty()) diffs.insert(diffs.begin(), {Op::Equal, S(prefix)});
  if (!suffix.empty()) diffs.push_back({Op::Equal, S(suffix)});
  CleanupMerge(diffs);
  return diffs;
}

bool isAlnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool blankLineEnd(SV s) {
  // "\n\r?\n" at the end
  const std::size_t n = s.size();
  if (n >= 2 && s[n - 1] == U'\n' && s[n - 2] == U'\n') return true;
  return n >= 3 && s[n - 1] == U'\n' && s[n - 2] == U'\r' && s[n - 3] == U'\n';
}

bool blankLineStart(SV s) {
  // "\r?\n\r?\n" at the start
  std::size_t i = 0;
  if (i < s.size() && s[i] == U'\r') ++i;
  if (i >= s.size() || s[i] != U'\n') return false;
  ++i;
  if (i < s.size() && s[i] == U'\r') ++i;
  return i < s.size() && s[i] == U'\n';
}

// How well a boundary between `one` and `two` falls: 6 at an edge, 5 at a
// blank line, 4 at a line break, 3 at the end of a sentence, 2 at white
// space, 1 at other punctuation, 0 inside a word.
int semanticScore(SV one, SV two) {
  if (one.empty() || two.empty()) return 6;
  const char32_t c1 = one.back(), c2 = two.front();
  const bool nonAlnum1 = !isAlnum(c1), nonAlnum2 = !isAlnum(c2);
  const bool ws1 = nonAlnum1 && isSpace(c1), ws2 = nonAlnum2 && isSpace(c2);
  const bool lb1 = ws1 && (c1 == U'\r' || c1 == U'\n'), lb2 = ws2 && (c2 == U'\r' || c2 == U'\n');
  const bool blank1 = lb1 && blankLineEnd(one), blank2 = lb2 && blankLineStart(two);
  // The checks run from the best score down, since a blank line is also a line break and a line
  // break is also white space. "end." before " Next" scores 3, while "end " before "Next" scores
  // 2.
  if (blank1 || blank2) return 5;
  if (lb1 || lb2) return 4;
  if (nonAlnum1 && !ws1 && ws2) return 3;
  if (ws1 || ws2) return 2;
  if (nonAlnum1 || nonAlnum2) return 1;
  return 0;
}

}  // namespace

U32Diffs DiffMain(SV a, SV b, bool checklines, double timeout) {
  Ctx ctx;
  if (timeout > 0) {
    ctx.timed = true;
    ctx.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  } else {
    ctx.halfMatch = false;
  }
  return diffMain(a, b, checklines, ctx);
}

// First gathers each run of edits between two equalities into at most one deletion and one
// insertion, moving text they share at either end into the equalities. Then single edits are slid
// sideways where that removes an equality. The content of both texts stays the same.
void CleanupMerge(U32Diffs& diffs) {
  // Ends the last run of edits and gives a common suffix somewhere to go; it is removed again
  // below if it is still empty.
  diffs.push_back({Op::Equal, S()});
  std::size_t pointer = 0, countDelete = 0, countInsert = 0;
  S textDelete, textInsert;
  while (pointer < diffs.size()) {
    if (diffs[pointer].op == Op::Insert) {
      ++countInsert;
      textInsert += diffs[pointer].text;
      ++pointer;
    } else if (diffs[pointer].op == Op::Delete) {
      ++countDelete;
      textDelete += diffs[pointer].text;
      ++pointer;
    } else {
      if (countDelete + countInsert > 1) {
        if (countDelete != 0 && countInsert != 0) {
          std::size_t common = commonPrefix(textInsert, textDelete);
          if (common != 0) {
            // The entry before the run, or -1 when the run starts the list, hence the signed type.
            // In that case a new equality goes in front and pointer moves along with the shifted
            // entries.
            const std::int64_t x = static_cast<std::int64_t>(pointer - countDelete - countInsert) - 1;
            if (x >= 0 && diffs[x].op == Op::Equal) {
              diffs[x].text.append(textInsert, 0, common);
            } else {
              diffs.insert(diffs.begin(), {Op::Equal, textInsert.substr(0, common)});
              ++pointer;
            }
            textInsert.erase(0, common);
            textDelete.erase(0, common);
          }
          common = commonSuffix(textInsert, textDelete);
          if (common != 0) {
            diffs[pointer].text.insert(0, textInsert, textInsert.size() - common, common);
            textInsert.resize(textInsert.size() - common);
            textDelete.resize(textDelete.size() - common);
          }
        }
        U32Diffs ops;
        if (!textDelete.empty()) ops.push_back({Op::Delete, textDelete});
        if (!textInsert.empty()) ops.push_back({Op::Insert, textInsert});
        // Replaces the run by what is left of it and steps past the equality that ended it. Delete
        // "abc" and insert "axc" leave delete "b" and insert "x", with "a" and "c" moved into the
        // neighbouring equalities.
        pointer -= countDelete + countInsert;
        diffs.erase(diffs.begin() + pointer, diffs.begin() + pointer + countDelete + countInsert);
        diffs.insert(diffs.begin() + pointer, ops.begin(), ops.end());
        pointer += ops.size() + 1;
      } else if (pointer != 0 && diffs[pointer - 1].op == Op::Equal) {
        // Pointer stays put, because the erase brings the next entry to this index.
        diffs[pointer - 1].text += diffs[pointer].text;
        diffs.erase(diffs.begin() + pointer);
      } else {
        ++pointer;
      }
      countInsert = countDelete = 0;
      textDelete.clear();
      textInsert.clear();
    }
  }
  if (diffs.back().text.empty()) diffs.pop_back();

  // Single edits between two equalities that can slide sideways to
  // swallow one of them: A<ins>BA</ins>C becomes <ins>AB</ins>AC.
  bool changes = false;
  pointer = 1;
  // The size is tested first because size() - 1 would wrap on an empty list.
  while (diffs.size() >= 2 && pointer < diffs.size() - 1) {
    if (diffs[pointer - 1].op == Op::Equal && diffs[pointer + 1].op == Op::Equal) {
      // These refer into the vector, so nothing may use them after the erase below.
      S& prev = diffs[pointer - 1].text;
      S& cur = diffs[pointer].text;
      S& next = diffs[pointer + 1].text;
      if (cur.size() >= prev.size() && SV(cur).ends_with(prev)) {
        if (!prev.empty()) {
          cur = prev + cur.substr(0, cur.size() - prev.size());
          next = prev + next;
        }
        diffs.erase(diffs.begin() + pointer - 1);
        changes = true;
      } else if (SV(cur).starts_with(next)) {
        // The mirror case: equal "x", insert "ab", equal "a" becomes equal "xa", insert "ba".
        prev += next;
        cur = cur.substr(next.size()) + next;
        diffs.erase(diffs.begin() + pointer + 1);
        changes = true;
      }
    }
    ++pointer;
  }
  // A slide can bring entries of the same kind together, so the whole pass repeats until nothing
  // slides.
  if (changes) CleanupMerge(diffs);
}

// Moves each edit between two equalities to the position where its two boundaries score best
// together. Only the split points change, not the texts the list describes.
void CleanupSemanticLossless(U32Diffs& diffs) {
  std::size_t pointer = 1;
  while (diffs.size() >= 2 && pointer < diffs.size() - 1) {
    if (diffs[pointer - 1].op == Op::Equal && diffs[pointer + 1].op == Op::Equal) {
      S eq1 = diffs[pointer - 1].text;
      S edit = diffs[pointer].text;
      S eq2 = diffs[pointer + 1].text;
      // Shift the edit as far left as possible.
      if (const std::size_t off = commonSuffix(eq1, edit); off != 0) {
        S common = edit.substr(edit.size() - off);
        eq1.resize(eq1.size() - off);
        edit = common + edit.substr(0, edit.size() - off);
        eq2 = common + eq2;
      }
      // Then step right, keeping the best-scoring boundary.
      S best1 = eq1, bestEdit = edit, best2 = eq2;
      int bestScore = semanticScore(eq1, edit) + semanticScore(edit, eq2);
      std::size_t e2 = 0;  // consumed prefix of eq2
      // The edit can move right by one only if its first character equals the one following it;
      // that character then leaves at the front and joins at the back.
      while (!edit.empty() && e2 < eq2.size() && edit[0] == eq2[e2]) {
        eq1.push_back(edit[0]);
        edit.erase(0, 1);
        edit.push_back(eq2[e2]);
        ++e2;
        const SV rest2 = SV(eq2).substr(e2);
        const int score = semanticScore(eq1, edit) + semanticScore(edit, rest2);
        // Ties go to the rightmost position. For "The c", insert "at c", "ame.", the shift left
        // gives "The", " cat", " came." with score 4; one step right, "The ", "cat ", "came." also
        // scores 4 and wins.
        if (score >= bestScore) {
          bestScore = score;
          best1 = eq1;
          bestEdit = edit;
          best2 = S(rest2);
        }
      }
      if (diffs[pointer - 1].text != best1) {
        if (!best1.empty()) {
          diffs[pointer - 1].text = std::move(best1);
        } else {
          diffs.erase(diffs.begin() + pointer - 1);
          // Keeps pointer on the edit after the entry before it is gone.
          --pointer;
        }
        diffs[pointer].text = std::move(bestEdit);
        if (!best2.empty()) {
          diffs[pointer + 1].text = std::move(best2);
        } else {
          diffs.erase(diffs.begin() + pointer + 1);
          --pointer;
        }
      }
    }
    ++pointer;
  }
}

// ins1 and del1 count the characters edited before the last equality, ins2 and del2 those after
// it. `equalities` is a stack of the indices of equalities that may still be absorbed.
void CleanupSemantic(U32Diffs& diffs) {
  bool changes = false;
  std::vector<std::size_t> equalities;
  const S* lastEquality = nullptr;
  S lastEqualityText;
  std::int64_t pointer = 0;
  std::size_t ins1 = 0, del1 = 0, ins2 = 0, del2 = 0;
  while (pointer < static_cast<std::int64_t>(diffs.size())) {
    if (diffs[pointer].op == Op::Equal) {
      equalities.push_back(pointer);
      ins1 = ins2, ins2 = 0;
      del1 = del2, del2 = 0;
      lastEqualityText = diffs[pointer].text;
      lastEquality = &lastEqualityText;
    } else {
      if (diffs[pointer].op == Op::Insert) {
        ins2 += diffs[pointer].text.size();
      } else {
        del2 += diffs[pointer].text.size();
      }
      // An equality no longer than the edits on both sides of it is
      // turned into a deletion and an insertion.
      if (lastEquality != nullptr && !lastEquality->empty() && lastEquality->size() <= std::max(ins1, del1) &&
          lastEquality->size() <= std::max(ins2, del2)) {
        // With delete "abc", equal "x", insert "de", the single "x" is no longer than the edits on
        // either side. It becomes a deletion plus an insertion, and CleanupMerge turns the whole
        // into delete "abcx", insert "xde".
        const std::size_t at = equalities.back();
        diffs.insert(diffs.begin() + at, {Op::Delete, lastEqualityText});
        diffs[at + 1].op = Op::Insert;
        equalities.pop_back();
        // The equality before the split one now has larger edits after it and may qualify in turn,
        // so it is taken off too and the scan goes back to visit it again. The value -1 becomes 0
        // at the increment below.
        if (!equalities.empty()) equalities.pop_back();
        pointer = equalities.empty() ? -1 : static_cast<std::int64_t>(equalities.back());
        ins1 = del1 = ins2 = del2 = 0;
        lastEquality = nullptr;
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) CleanupMerge(diffs);
  CleanupSemanticLossless(diffs);

  // Overlaps between a deletion and the insertion after it become
  // equalities when they are at least half of either.
  std::size_t p = 1;
  while (p < diffs.size()) {
    if (diffs[p - 1].op == Op::Delete && diffs[p].op == Op::Insert) {
      const S deletion = diffs[p - 1].text;
      const S insertion = diffs[p].text;
      const std::size_t o1 = commonOverlap(deletion, insertion);
      const std::size_t o2 = commonOverlap(insertion, deletion);
      if (o1 >= o2) {
        // Delete "abcxxx", insert "xxxdef" overlap by 3, and 3 * 2 reaches the length 6, so they
        // become delete "abc", equal "xxx", insert "def".
        if (o1 * 2 >= deletion.size() || o1 * 2 >= insertion.size()) {
          diffs.insert(diffs.begin() + p, {Op::Equal, insertion.substr(0, o1)});
          diffs[p - 1].text = deletion.substr(0, deletion.size() - o1);
          diffs[p + 1].text = insertion.substr(o1);
          ++p;
        }
      } else {
        if (o2 * 2 >= deletion.size() || o2 * 2 >= insertion.size()) {
          diffs.insert(diffs.begin() + p, {Op::Equal, deletion.substr(0, o2)});
          // Here the overlap is at the insertion's end, so the insertion has to come first: delete
          // "xxxabc", insert "defxxx" becomes insert "def", equal "xxx", delete "abc".
          diffs[p - 1] = {Op::Insert, insertion.substr(0, insertion.size() - o2)};
          diffs[p + 1] = {Op::Delete, deletion.substr(o2)};
          ++p;
        }
      }
      ++p;
    }
    ++p;
  }
}

Diffs ToUTF8(const U32Diffs& diffs) {
  Diffs out;
  out.reserve(diffs.size());
  for (const auto& d : diffs) out.push_back({d.op, ToUTF8(d.text)});
  return out;
}

}  // namespace internal

Diffs Engine::DiffMain(std::string_view a, std::string_view b, bool checklines) const {
  return internal::ToUTF8(
      internal::DiffMain(internal::ToCodePoints(a), internal::ToCodePoints(b), checklines, s_.diffTimeout));
}

Diffs Engine::DiffSemantic(std::string_view a, std::string_view b, bool checklines) const {
  // The runs own their text, so the temporary code point strings need not outlive this call. The
  // clean-up has to run before the conversion to UTF-8, while one unit is still one code point.
  auto diffs = internal::DiffMain(internal::ToCodePoints(a), internal::ToCodePoints(b), checklines, s_.diffTimeout);
  internal::CleanupSemantic(diffs);
  return internal::ToUTF8(diffs);
}

}  // namespace vesko::platform::dmp
