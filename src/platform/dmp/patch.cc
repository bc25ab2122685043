// Patches: making them from differences, their textual form, and fuzzy
// application (bitap matching near the expected place, then a difference
// between the expected and the found text to carry each edit over).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dmp/dmp.h"
#include "platform/dmp/internal.h"

namespace vesko::platform::dmp {
namespace {

using I = std::int64_t;

// Signed size, so that subtractions such as `loc - binMid` and comparisons with -1 work without
// unsigned wrap-around.
I ssize(std::string_view s) { return static_cast<I>(s.size()); }

// UTF-8 bytes after the first of a character have the form 10xxxxxx. In "é" (C3 A9) the test is
// true for A9 and false for C3.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Last occurrence of `pattern` starting at or before `from`.
I lastIndexOf(std::string_view text, std::string_view pattern, I from) {
  // A negative `from` would turn into a huge unsigned offset and search the whole text.
  if (from < 0) return -1;
  const auto r = text.rfind(pattern, static_cast<std::size_t>(from));
  return r == std::string_view::npos ? -1 : static_cast<I>(r);
}

I indexOf(std::string_view text, std::string_view pattern, I from = 0) {
  if (from > ssize(text)) return -1;
  const auto r = text.find(pattern, static_cast<std::size_t>(from));
  return r == std::string_view::npos ? -1 : static_cast<I>(r);
}

// Clamps both ends into the text and `to` to no less than `from`, so out-of-range or reversed
// bounds give a shorter or empty view. On a 10-byte text, -3 to 4 yields bytes 0 to 3.
std::string_view slice(std::string_view s, I from, I to) {
  from = std::clamp<I>(from, 0, ssize(s));
  to = std::clamp<I>(to, from, ssize(s));
  return s.substr(from, to - from);
}

// Finds the best fuzzy match of `pattern` near `loc`, or -1. Each round of the main loop allows
// one more error and scans the text right to left, one bit per pattern byte. The masks have 64
// bits, so the pattern must hold 1 to 64 bytes; matchMain answers an empty pattern before it gets
// here.
I matchBitap(const Settings& st, std::string_view text, std::string_view pattern, I loc) {
  std::array<std::uint64_t, 256> alphabet{};
  const I plen = ssize(pattern);
  for (I i = 0; i < plen; ++i) {
    // The first pattern byte gets the highest bit. For "abc", a is 4, b is 2 and c is 1; a
    // repeated byte collects several bits.
    alphabet[static_cast<unsigned char>(pattern[i])] |= std::uint64_t{1} << (plen - i - 1);
  }
  // Lower is better: the share of errors plus the distance from `loc` relative to `matchDistance`.
  // One error in 10 bytes, found 50 bytes away with a distance setting of 1000, scores 0.1 + 0.05
  // = 0.15. With a setting of 0, any displacement costs 1.0.
  auto score = [&](I e, I x) {
    const double accuracy = static_cast<double>(e) / static_cast<double>(plen);
    const I proximity = std::abs(loc - x);
    if (st.matchDistance == 0) return proximity != 0 ? 1.0 : accuracy;
    return accuracy + static_cast<double>(proximity) / static_cast<double>(st.matchDistance);
  };
  double threshold = st.matchThreshold;
  // Exact occurrences on either side of `loc` lower the threshold before the scan, which shrinks
  // the window to search. `best` is reset afterwards because the scan itself has to pick the
  // match.
  I best = indexOf(text, pattern, loc);
  if (best != -1) {
    threshold = std::min(score(0, best), threshold);
    best = lastIndexOf(text, pattern, loc + plen);
    if (best != -1) threshold = std::min(score(0, best), threshold);
  }
  // The bit of the first pattern byte. As the scan runs leftwards, this bit is set once the whole
  // pattern has been accounted for, with the match starting at j - 1.
  const std::uint64_t matchmask = std::uint64_t{1} << (plen - 1);
  best = -1;
  I binMax = plen + ssize(text);
  std::vector<std::uint64_t> lastRd, rd;
  for (I d = 0; d < plen; ++d) {
    // How far from `loc` a match with d errors may lie.
    I binMin = 0, binMid = binMax;
    // Binary search for the largest distance whose score still passes. `binMax` carries over
    // between rounds, since more errors can't widen the window.
    while (binMin < binMid) {
      if (score(d, loc + binMid) <= threshold) {
        binMin = binMid;
      } else {
        binMax = binMid;
      }
      binMid = (binMax - binMin) / 2 + binMin;
    }
    binMax = binMid;
    // `j` is one-based: row entry j stands for text byte j - 1. Starting at 1 leaves entry 0
    // unused.
    I start = std::max<I>(1, loc - binMid + 1);
    const I finish = std::min(loc + binMid, ssize(text)) + plen;
    rd.assign(finish + 2, 0);
    // With d errors allowed, the last d pattern bytes may count as missing before any text is
    // read. For d = 2 the row starts as binary 11.
    rd[finish + 1] = (std::uint64_t{1} << d) - 1;
    for (I j = finish; j >= start; --j) {
      // `finish` may lie up to a pattern length beyond the text; there no byte matches, and the
      // text must not be read.
      const std::uint64_t charMatch = ssize(text) <= j - 1 ? 0 : alphabet[static_cast<unsigned char>(text[j - 1])];
      if (d == 0) {
        rd[j] = ((rd[j + 1] << 1) | 1) & charMatch;
      } else {
        // Either the current byte extends a match with the same errors, or one error is spent on
        // the previous row: a replaced byte (lastRd[j + 1] shifted), a pattern byte absent from
        // the text (lastRd[j] shifted), or an extra text byte (lastRd[j + 1] unshifted). `finish`
        // doesn't grow between rounds, so lastRd is long enough.
        rd[j] = (((rd[j + 1] << 1) | 1) & charMatch) | (((lastRd[j + 1] | lastRd[j]) << 1) | 1) | lastRd[j + 1];
      }
      if (rd[j] & matchmask) {
        const double sc = score(d, j - 1);
        if (sc <= threshold) {
          // From here on a candidate has to score at least as well as this one.
          threshold = sc;
          best = j - 1;
          if (best > loc) {
            // A match right of `loc` may still be beaten on the left, but not from farther away.
            // With loc 100 and best 110, the scan can stop at j = 90.
            start = std::max<I>(1, 2 * loc - best);
          } else {
            // At or left of `loc`, further steps only increase the distance at the same error
            // count.
            break;
          }
        }
      }
    }
    // If one more error fails even exactly at `loc`, no later round can succeed.
    if (score(d + 1, loc) > threshold) break;
    std::swap(lastRd, rd);
  }
  return best;
}

// Tries the cheap answers before the fuzzy search. Equality is tested before emptiness, so an
// empty pattern in an empty text is found at 0. An empty pattern in other text matches at the
// clamped `loc`.
I matchMain(const Settings& st, std::string_view text, std::string_view pattern, I loc) {
  loc = std::clamp<I>(loc, 0, ssize(text));
  if (text == pattern) return 0;
  if (text.empty()) return -1;
  if (slice(text, loc, loc + ssize(pattern)) == pattern) return loc;
  return matchBitap(st, text, pattern, loc);
}

// Surrounds the edits with equal text so that the patch can be found again. `text` is the state
// just before this patch, which is why positions come from `start2` while the extent is `length1`.
// A pure insertion starts with an empty pattern; its first and last occurrences differ in
// non-empty text, so it gains context too.
void addContext(const Settings& st, Patch& patch, std::string_view text) {
  if (text.empty()) return;
  std::string_view pattern = slice(text, patch.start2, patch.start2 + patch.length1);
  I padding = 0;
  // Grow the context until the pattern is unique, within what matching
  // can handle.
  while (text.find(pattern) != text.rfind(pattern) &&
         (st.matchMaxBits == 0 || ssize(pattern) < st.matchMaxBits - 2 * st.patchMargin)) {
    padding += st.patchMargin;
    pattern = slice(text, patch.start2 - padding, patch.start2 + patch.length1 + padding);
  }
  // One more margin beyond what uniqueness needed.
  padding += st.patchMargin;
  // Whole characters only, so the stored context is valid text.
  I from = std::max<I>(0, patch.start2 - padding);
  while (from > 0 && continuationByte(text[from])) --from;
  // The end is widened to a character boundary just as the start was, so the context can exceed
  // the padding by a few bytes.
  I to = std::min(ssize(text), patch.start2 + patch.length1 + padding);
  while (to < ssize(text) && continuationByte(text[to])) ++to;
  std::string_view prefix = slice(text, from, patch.start2);
  std::string_view suffix = slice(text, patch.start2 + patch.length1, to);
  if (!prefix.empty()) patch.diffs.insert(patch.diffs.begin(), {Op::Equal, std::string(prefix)});
  if (!suffix.empty()) patch.diffs.push_back({Op::Equal, std::string(suffix)});
  // Context belongs to both texts, so both starts move back by the prefix and both lengths grow by
  // prefix plus suffix. Start 10 and length 3 with 4 bytes on each side become start 6 and length
  // 11.
  patch.start1 -= ssize(prefix);
  patch.start2 -= ssize(prefix);
  patch.length1 += ssize(prefix) + ssize(suffix);
  patch.length2 += ssize(prefix) + ssize(suffix);
}

// Gives edits at the edges of the text something to match against. The caller must put the
// returned bytes before and after the text. Needs at least one patch, as front() and back() are
// used; PatchApply returns early on an empty list.
std::string addPadding(const Settings& st, Patches& patches) {
  const I n = st.patchMargin;
  std::string nullPadding;
  // Bytes 1 to n; a margin of 4 gives 1, 2, 3, 4.
  for (I x = 1; x <= n; ++x) nullPadding.push_back(static_cast<char>(x));
  for (auto& p : patches) {
    // The text will have n bytes in front of it, so each position shifts by n.
    p.start1 += n;
    p.start2 += n;
  }
  {
    Patch& p = patches.front();
    Diffs& diffs = p.diffs;
    // Without leading context the first patch takes the whole padding, and its start moves back
    // over it.
    if (diffs.empty() || diffs.front().op != Op::Equal) {
      diffs.insert(diffs.begin(), {Op::Equal, nullPadding});
      p.start1 -= n;
      p.start2 -= n;
      p.length1 += n;
      p.length2 += n;
    } else if (n > ssize(diffs.front().text)) {
      const I extra = n - ssize(diffs.front().text);
      // Takes the end of the padding, the part that will touch the text. With a margin of 4 and 1
      // byte of context, bytes 2, 3, 4 are prepended and the start moves back by 3.
      diffs.front().text = nullPadding.substr(diffs.front().text.size()) + diffs.front().text;
      p.start1 -= extra;
      p.start2 -= extra;
      p.length1 += extra;
      p.length2 += extra;
    }
  }
  {
    Patch& p = patches.back();
    Diffs& diffs = p.diffs;
    if (diffs.empty() || diffs.back().op != Op::Equal) {
      diffs.push_back({Op::Equal, nullPadding});
      p.length1 += n;
      p.length2 += n;
    } else if (n > ssize(diffs.back().text)) {
      const I extra = n - ssize(diffs.back().text);
      // At the end of the text the first padding bytes are adjacent, so here the beginning of the
      // padding is used. The starts stay as they are.
      diffs.back().text += nullPadding.substr(0, extra);
      p.length1 += extra;
      p.length2 += extra;
    }
  }
  return nullPadding;
}

// Breaks patches longer than the matcher can place into pieces.
void splitMax(const Settings& st, Patches& patches) {
  const I size = st.matchMaxBits;
  // A limit of 0 turns splitting off.
  if (size == 0) return;
  const I margin = st.patchMargin;
  std::size_t x = 0;
  while (x < patches.size()) {
    if (patches[x].length1 <= size) {
      ++x;
      continue;
    }
    // The long patch leaves the list, and its pieces go in at the same place, in order.
    Patch big = std::move(patches[x]);
    patches.erase(patches.begin() + x);
    std::size_t insertAt = x;
    I start1 = big.start1, start2 = big.start2;
    std::string precontext;
    std::size_t head = 0;  // first unconsumed diff of `big`
    while (head < big.diffs.size()) {
      Patch patch;
      bool empty = true;
      // A piece starts where its leading context does, while `start1` and `start2` track the next
      // unconsumed byte.
      patch.start1 = start1 - ssize(precontext);
      patch.start2 = start2 - ssize(precontext);
      if (!precontext.empty()) {
        patch.length1 = patch.length2 = ssize(precontext);
        patch.diffs.push_back({Op::Equal, precontext});
      }
      // Stops one margin short of the limit to leave room for the trailing context.
      while (head < big.diffs.size() && patch.length1 < size - margin) {
        Diff& d = big.diffs[head];
        // Insertions add nothing to `length1`, the text to be matched, so they are not divided.
        if (d.op == Op::Insert) {
          patch.length2 += ssize(d.text);
          start2 += ssize(d.text);
          patch.diffs.push_back(std::move(d));
          ++head;
          empty = false;
        } else if (d.op == Op::Delete && patch.diffs.size() == 1 && patch.diffs.front().op == Op::Equal &&
                   ssize(d.text) > 2 * size) {
          // A large deletion goes whole into its own patch.
          patch.length1 += ssize(d.text);
          start1 += ssize(d.text);
          empty = false;
          patch.diffs.push_back(std::move(d));
          ++head;
        } else {
          // Takes what still fits. With size 32, margin 4 and 4 bytes of context already in, that
          // is 24 bytes.
          const I take = std::min(ssize(d.text), size - patch.length1 - margin);
          std::string part = d.text.substr(0, static_cast<std::size_t>(std::max<I>(take, 0)));
          patch.length1 += ssize(part);
          start1 += ssize(part);
          if (d.op == Op::Equal) {
            patch.length2 += ssize(part);
            start2 += ssize(part);
          } else {
            // A piece with nothing but equal text changes nothing and is dropped below; its
            // positions still count.
            empty = false;
          }
          if (part.size() == d.text.size()) {
            patch.diffs.push_back(std::move(d));
            ++head;
          } else {
            // The rest stays at `head` and opens the next piece.
            d.text.erase(0, part.size());
            patch.diffs.push_back({d.op, std::move(part)});
          }
        }
      }
      // Pieces are applied in order, so the next one meets text this one has already changed: its
      // leading context comes from the new side. This is taken before the trailing context is
      // appended, since those bytes are still unconsumed.
      precontext = DiffText2(patch.diffs);
      if (ssize(precontext) > margin) precontext.erase(0, precontext.size() - margin);
      std::string postcontext;
      for (std::size_t k = head; k < big.diffs.size() && ssize(postcontext) < margin; ++k) {
        // The trailing context comes from the old side, as the later edits are not yet applied
        // when this piece is matched.
        if (big.diffs[k].op != Op::Insert) postcontext += big.diffs[k].text;
      }
      if (ssize(postcontext) > margin) postcontext.resize(margin);
      if (!postcontext.empty()) {
        patch.length1 += ssize(postcontext);
        patch.length2 += ssize(postcontext);
        if (!patch.diffs.empty() && patch.diffs.back().op == Op::Equal) {
          patch.diffs.back().text += postcontext;
        } else {
          patch.diffs.push_back({Op::Equal, postcontext});
        }
      }
      if (!empty) patches.insert(patches.begin() + insertAt++, std::move(patch));
    }
    // A large deletion kept whole is still over the limit, so the pieces must not be examined
    // again.
    x = insertAt;  // past the pieces
  }
}

// Positions are written one-based except for empty ranges. Start 20 with length 4 gives "21,4",
// length 1 gives "21" and length 0 gives "20,0".
void appendCoords(std::string& out, I start, I length) {
  if (length == 0) {
    out += std::to_string(start);
    out += ",0";
  } else if (length == 1) {
    out += std::to_string(start + 1);
  } else {
    out += std::to_string(start + 1);
    out += ',';
    out += std::to_string(length);
  }
}

// Reads "start[,length]" from the front of `s`.
bool parseCoords(std::string_view& s, I& start, I& length) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // At least one digit is required; from_chars below then fails only on overflow.
  if (i == 0) return false;
  std::uint64_t a = 0;
  if (std::from_chars(s.data(), s.data() + i, a).ec != std::errc()) return false;
  s.remove_prefix(i);
  bool comma = false;
  if (!s.empty() && s[0] == ',') {
    comma = true;
    s.remove_prefix(1);
  }
  i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::string_view lenText = s.substr(0, i);
  s.remove_prefix(i);
  (void)comma;
  start = static_cast<I>(a);
  // Undoes appendCoords: "21" becomes start 20 with length 1, while a length of "0" leaves the
  // start unchanged.
  if (lenText.empty()) {
    start -= 1;
    length = 1;
  } else if (lenText == "0") {
    length = 0;
  } else {
    std::uint64_t l = 0;
    if (std::from_chars(lenText.data(), lenText.data() + lenText.size(), l).ec != std::errc()) return false;
    start -= 1;
    length = static_cast<I>(l);
  }
  return true;
}

// Returns -1 for anything but a hex digit. Lower case is accepted although EncodeLine writes upper
// case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The old text: equalities and deletions. PatchApply searches for this string.
std::string DiffText1(const Diffs& diffs) {
  std::string out;
  for (const auto& d : diffs) {
    if (d.op != Op::Insert) out += d.text;
  }
  return out;
}

// The new text: equalities and insertions.
std::string DiffText2(const Diffs& diffs) {
  std::string out;
  for (const auto& d : diffs) {
    if (d.op != Op::Delete) out += d.text;
  }
  return out;
}

// Counts in bytes. Between two equalities, deletions and insertions pair up as replacements, so 3
// deleted and 5 inserted bytes cost 5, not 8.
std::int64_t DiffLevenshtein(const Diffs& diffs) {
  I lev = 0, ins = 0, del = 0;
  for (const auto& d : diffs) {
    if (d.op == Op::Insert) {
      ins += ssize(d.text);
    } else if (d.op == Op::Delete) {
      del += ssize(d.text);
    } else {
      lev += std::max(ins, del);
      ins = del = 0;
    }
  }
  return lev + std::max(ins, del);
}

// Maps a byte offset in the old text to the new text. For delete "a", insert "1234", equal "xyz",
// offset 2 maps to 5: the loop stops in "xyz" with last1 = 1 and last2 = 4, giving 4 + (2 - 1).
std::int64_t DiffXIndex(const Diffs& diffs, std::int64_t loc) {
  I chars1 = 0, chars2 = 0, last1 = 0, last2 = 0;
  std::size_t x = 0;
  for (; x < diffs.size(); ++x) {
    if (diffs[x].op != Op::Insert) chars1 += ssize(diffs[x].text);
    if (diffs[x].op != Op::Delete) chars2 += ssize(diffs[x].text);
    if (chars1 > loc) break;
    last1 = chars1;
    last2 = chars2;
  }
  // An offset inside a deletion has no counterpart and maps to where the deleted text was.
  if (x != diffs.size() && diffs[x].op == Op::Delete) return last2;
  return last2 + (loc - last1);
}

std::string EncodeLine(std::string_view text) {
  // '%' is not in this set, so it is escaped itself and decoding stays unambiguous. Newlines are
  // escaped too, which keeps each difference on one line. Other characters go byte by byte: "é"
  // becomes %C3%A9.
  static constexpr std::string_view kKeep = "-_.~!*'();/?:@&=+$,# ";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kKeep.find(ch) != kKeep.npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> DecodeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '+' stays a plus; it doesn't stand for a space as in form encoding.
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text counts as a bad digit and fails.
    const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("illegal escape in patch text");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string PatchToText(const Patches& patches) {
  std::string out;
  for (const auto& p : patches) {
    out += "@@ -";
    appendCoords(out, p.start1, p.length1);
    out += " +";
    appendCoords(out, p.start2, p.length2);
    out += " @@\n";
    for (const auto& d : p.diffs) {
      // The sign comes first on each line, so a body line can't be mistaken for an "@@" header
      // even if its text starts with '@'.
      out.push_back(d.op == Op::Insert ? '+' : d.op == Op::Delete ? '-' : ' ');
      out += EncodeLine(d.text);
      out.push_back('\n');
    }
  }
  return out;
}

Result<Patches> PatchFromText(std::string_view text) {
  Patches patches;
  if (text.empty()) return patches;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The piece after the final newline is kept too; it is empty for text from PatchToText, and
      // the body loop skips it.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view h = lines[i];
    Patch p;
    bool ok = h.starts_with("@@ -");
    if (ok) {
      h.remove_prefix(4);
      ok = parseCoords(h, p.start1, p.length1) && h.starts_with(" +");
    }
    if (ok) {
      h.remove_prefix(2);
      // Nothing may follow the closing marker, and both coordinate pairs must parse.
      ok = parseCoords(h, p.start2, p.length2) && h == " @@";
    }
    if (!ok) return Fail("invalid patch string: " + std::string(lines[i]));
    ++i;
    for (; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (line.empty()) continue;
      const char sign = line[0];
      if (sign == '@') break;
      Op op;
      if (sign == '+') {
        op = Op::Insert;
      } else if (sign == '-') {
        op = Op::Delete;
      } else if (sign == ' ') {
        op = Op::Equal;
      } else {
        return Fail("invalid patch mode: " + std::string(1, sign));
      }
      auto decoded = DecodeLine(line.substr(1));
      if (!decoded) return std::unexpected(std::move(decoded).error());
      p.diffs.push_back({op, std::move(*decoded)});
    }
    patches.push_back(std::move(p));
  }
  return patches;
}

// Walks the differences, collecting nearby edits into one patch and closing it at a long equality.
// With a margin of 4, an equality of 5 bytes between edits stays inside, one of 8 is included and
// then closes the patch, and one of 20 closes it without being included; addContext then supplies
// the surroundings.
Patches Engine::PatchMake(std::string_view a, const Diffs& diffs) const {
  Patches patches;
  if (diffs.empty()) return patches;
  const I margin2 = 2 * s_.patchMargin;
  Patch patch;
  I count1 = 0, count2 = 0;
  // The text before and after the current patch: patches after the first
  // are placed in the text the earlier ones produce.
  std::string prepatch(a), postpatch(a);
  for (std::size_t x = 0; x < diffs.size(); ++x) {
    const Diff& d = diffs[x];
    const I len = ssize(d.text);
    // The first edit fixes where the patch starts; addContext moves that back later.
    if (patch.diffs.empty() && d.op != Op::Equal) {
      patch.start1 = count1;
      patch.start2 = count2;
    }
    if (d.op == Op::Insert) {
      patch.diffs.push_back(d);
      patch.length2 += len;
      // `postpatch` holds new text up to `count2` and old text after it, so each edit lands at
      // `count2`.
      postpatch.insert(std::min(static_cast<std::size_t>(count2), postpatch.size()), d.text);
    } else if (d.op == Op::Delete) {
      patch.length1 += len;
      patch.diffs.push_back(d);
      if (static_cast<std::size_t>(count2) < postpatch.size())
        postpatch.erase(static_cast<std::size_t>(count2), d.text.size());
    } else if (len <= margin2 && !patch.diffs.empty() && x + 1 != diffs.size()) {
      patch.diffs.push_back(d);
      patch.length1 += len;
      patch.length2 += len;
    }
    if (d.op == Op::Equal && len >= margin2 && !patch.diffs.empty()) {
      addContext(s_, patch, prepatch);
      patches.push_back(std::move(patch));
      patch = Patch();
      // The next patch is measured against the result of this one, so the text and the old-side
      // offset both switch to the new side. This must follow addContext, which needs the earlier
      // state.
      prepatch = postpatch;
      count1 = count2;
    }
    if (d.op != Op::Insert) count1 += len;
    if (d.op != Op::Delete) count2 += len;
  }
  if (!patch.diffs.empty()) {
    addContext(s_, patch, prepatch);
    patches.push_back(std::move(patch));
  }
  return patches;
}

// Applies the patches in turn and reports each result. `applied` gets one entry per piece after
// splitting, so it can be longer than `input`; for an empty input it is left empty.
std::string Engine::PatchApply(const Patches& input, std::string_view original, std::vector<bool>* applied) const {
  if (applied != nullptr) applied->clear();
  if (input.empty()) return std::string(original);
  Patches patches = input;
  // Padding lengthens patches, so it has to come before splitting.
  const std::string nullPadding = addPadding(s_, patches);
  std::string text;
  text.reserve(original.size() + 2 * nullPadding.size());
  text += nullPadding;
  text += original;
  text += nullPadding;
  splitMax(s_, patches);
  const I maxBits = s_.matchMaxBits;
  I delta = 0;
  for (const auto& p : patches) {
    const I expected = p.start2 + delta;
    const std::string text1 = DiffText1(p.diffs);
    I startLoc, endLoc = -1;
    if (maxBits != 0 && ssize(text1) > maxBits) {
      // Too long to match at once: find its two ends.
      startLoc = matchMain(s_, text, std::string_view(text1).substr(0, maxBits), expected);
      if (startLoc != -1) {
        endLoc = matchMain(s_, text, std::string_view(text1).substr(text1.size() - maxBits),
                           expected + ssize(text1) - maxBits);
        // The tail has to start after the head, or the two hits don't enclose one passage.
        if (endLoc == -1 || startLoc >= endLoc) startLoc = -1;
      }
    } else {
      startLoc = matchMain(s_, text, text1, expected);
    }
    if (startLoc == -1) {
      if (applied != nullptr) applied->push_back(false);
      // Later positions assume this patch was applied. Skipping one that would have added 3 bytes
      // moves them 3 to the left.
      delta -= p.length2 - p.length1;
      continue;
    }
    bool ok = true;
    delta = startLoc - expected;
    // `endLoc` is where the last `maxBits` bytes begin, so the found range ends `maxBits` after
    // it.
    const std::string text2(endLoc == -1 ? slice(text, startLoc, startLoc + ssize(text1))
                                         : slice(text, startLoc, endLoc + maxBits));
    if (text1 == text2) {
      text.replace(static_cast<std::size_t>(startLoc), text1.size(), DiffText2(p.diffs));
    } else {
      // The found text differs: carry each edit over through the
      // difference between what was expected and what is there.
      auto u = internal::DiffMain(internal::ToCodePoints(text1), internal::ToCodePoints(text2), false, s_.diffTimeout);
      internal::CleanupSemanticLossless(u);
      // Back to UTF-8, because the offsets below count bytes.
      const Diffs diffs = internal::ToUTF8(u);
      // A long pattern was matched only at its ends, so the middle may be unrelated. With 100
      // expected bytes and 60 changed, the ratio is 0.6; above the threshold nothing is edited and
      // the patch counts as failed.
      if (maxBits != 0 && ssize(text1) > maxBits &&
          static_cast<double>(DiffLevenshtein(diffs)) / static_cast<double>(text1.size()) > s_.patchDeleteThreshold) {
        ok = false;
      } else {
        I index1 = 0, index2 = 0;
        for (const auto& d : p.diffs) {
          if (d.op != Op::Equal) index2 = DiffXIndex(diffs, index1);
          if (d.op == Op::Insert) {
            text.insert(static_cast<std::size_t>(std::min(startLoc + index2, ssize(text))), d.text);
          } else if (d.op == Op::Delete) {
            const I from = std::min(startLoc + index2, ssize(text));
            // The end is mapped separately from the start, so extra text found inside the deleted
            // range goes with it.
            const I to = std::min(startLoc + DiffXIndex(diffs, index1 + ssize(d.text)), ssize(text));
            if (to > from) text.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
          }
          // The text changes as the loop runs: kept and inserted bytes now lie before the next
          // edit, deleted ones are gone.
          if (d.op != Op::Delete) index1 += ssize(d.text);
        }
      }
    }
    if (applied != nullptr) applied->push_back(ok);
  }
  return text.substr(nullPadding.size(), text.size() - 2 * nullPadding.size());
}

}  // namespace vesko::platform::dmp
