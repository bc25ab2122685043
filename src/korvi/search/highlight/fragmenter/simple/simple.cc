/*
 * Cuts windows of up to fragment_size_ characters out of a text and returns them as byte ranges.
 * For each valid location, Fragment grows a window forward from the term's start, spends what is
 * left of the size going backward, then slides the window back to balance the room around its
 * terms. maxbegin carries the end of the last fragment's term into the next round and limits how
 * far back a window may reach.
 */
#include "korvi/search/highlight/fragmenter/simple/simple.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "korvi/registry/registry.h"

namespace korvi::search::highlight::fragmenter::simple {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;
  std::size_t width;
};

// The character at s[i]; invalid UTF-8 reads as U+FFFD of width 1.
Rune DecodeAt(std::string_view s, std::size_t i) {
  char32_t cp;
  const std::size_t n = vesko::DecodeUTF8(s, i, &cp);
  if (n == 0) return {kReplacement, 1};
  return {cp, n};
}

// The character that ends at s[end) (end > 0); invalid UTF-8 reads as
// U+FFFD of width 1.
Rune DecodeBefore(std::string_view s, std::size_t end) {
  // A UTF-8 character has at most 4 bytes, so the search for its first byte goes no further back.
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  std::size_t j = end - 1;
  while (j > lowest && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  char32_t cp;
  const std::size_t n = vesko::DecodeUTF8(s, j, &cp);
  // A character that ends before end leaves a stray continuation byte: in "a" followed by 0x80, j
  // reaches the a, but 0 + 1 is not 2.
  if (n == 0 || j + n != end) return {kReplacement, 1};
  return {cp, n};
}

// Characters in s[from, to); each invalid byte counts as one.
std::size_t CountRunes(std::string_view s, std::size_t from, std::size_t to) {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t i = from; i < to; ++count) {
    const std::size_t n = vesko::DecodeUTF8(s.substr(0, to), i, &cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace

std::vector<highlight::Fragment> Fragmenter::Fragment(std::string_view orig, const TermLocations& locations) const {
  std::vector<highlight::Fragment> out;
  const std::size_t len = orig.size();
  // A negative size counts as 0 and gives empty windows.
  const auto size = static_cast<std::size_t>(std::max(fragment_size_, 0));

  if (locations.empty()) {
    std::size_t end = 0;
    for (std::size_t used = 0; end < len && used < size; ++used) {
      const Rune r = DecodeAt(orig, end);
      // Here the text before the bad character is kept; in the loops below such a character drops
      // the whole location.
      if (r.cp == kReplacement) break;
      end += r.width;
    }
    out.push_back(highlight::Fragment{orig, {}, 0, end});
    return out;
  }

  std::size_t maxbegin = 0;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const TermLocation& loc = locations[i];
    if (loc.Removed || !ValidLocation(loc.Start, loc.End, len)) continue;

    std::size_t start = loc.Start, end = loc.Start, used = 0;
    bool abandon = false;
    while (end < len && used < size) {
      const Rune r = DecodeAt(orig, end);
      if (r.cp == kReplacement) {
        abandon = true;
        break;
      }
      end += r.width;
      ++used;
    }
    while (!abandon && start > 0 && used < size) {
      const Rune r = DecodeBefore(orig, start);
      if (r.cp == kReplacement) {
        abandon = true;
        break;
      }
      if (start - r.width < maxbegin) break;
      start -= r.width;
      ++used;
    }
    if (abandon) continue;

    // Shift the window back by half of the smaller room, so that the terms
    // it holds sit nearer its middle.
    std::size_t minend = end;
    // Finds the end of the last term, from this one on, that still fits. If this term is itself
    // longer than the window, minend stays at end, so room_end is 0 and nothing shifts.
    for (std::size_t j = i; j < locations.size(); ++j) {
      const TermLocation& next = locations[j];
      if (next.Removed || !ValidLocation(next.Start, next.End, len)) continue;
      if (next.End > end) break;
      minend = next.End;
    }
    const std::size_t room_end = CountRunes(orig, minend, end);
    const std::size_t room_start = start >= maxbegin ? CountRunes(orig, maxbegin, start) : 0;
    // With "aa bb cc dd", size 4 and terms at 0 to 2 and 6 to 8, the second window starts as 6 to
    // 10: the rooms are 2 and 4, so offset is 1 and the result is 5 to 9.
    std::size_t offset = std::min(room_end, room_start) / 2;
    while (offset > 0 && start > 0 && end > 0) {
      const Rune before_start = DecodeBefore(orig, start);
      if (before_start.cp == kReplacement) {
        abandon = true;
        break;
      }
      start -= before_start.width;
      const Rune before_end = DecodeBefore(orig, end);
      if (before_end.cp == kReplacement) {
        abandon = true;
        break;
      }
      end -= before_end.width;
      --offset;
    }
    if (abandon) continue;

    out.push_back(highlight::Fragment{orig, {}, start, end});
    // Abandoned locations do not get here, so they put no limit on later windows.
    maxbegin = loc.End;
  }
  return out;
}

std::shared_ptr<Fragmenter> NewFragmenter(int fragment_size) { return std::make_shared<Fragmenter>(fragment_size); }

vesko::Status RegisterSimpleFragmenter() {
  return registry::RegisterOnce([] { return registry::RegisterFragmenter(
        kName, [](const registry::Config& config, registry::Cache&)
                   -> vesko::Result<std::shared_ptr<const highlight::Fragmenter>> {
          int size = kDefaultFragmentSize;
          if (config.is_object()) {
            auto it = config.find("size");
            if (it != config.end() && it->is_number()) {
              const double v = std::trunc(it->get<double>());
              if (std::isfinite(v)) {
                // Clamped before the cast, because converting a double outside the range of int is
                // undefined.
                size = static_cast<int>(std::clamp(v, static_cast<double>(std::numeric_limits<int>::min()),
                                                   static_cast<double>(std::numeric_limits<int>::max())));
              }
            }
          }
          return std::shared_ptr<const highlight::Fragmenter>(NewFragmenter(size));
        }); });
}

}  // namespace korvi::search::highlight::fragmenter::simple
