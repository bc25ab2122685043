/*
 * Turns a numeric interval or an IP network into the index terms that lie inside it and builds a
 * multi-term searcher over them. Numeric bounds become sortable integers, SplitInt64Range covers
 * them with blocks of different precision, and EnumerateTermRanges lists the terms of those
 * blocks. Terms the field lacks are dropped, either by a membership test during the listing or by
 * a dictionary scan afterwards. Networks are widened by NetLimits to a pair of 16-byte limits, and
 * the terms between them are read from the dictionary. Both paths fail when too many terms remain.
 */
#include "korvi/search/searcher/numeric_range_searcher.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "korvi/numeric/prefix_coded.h"
#include "korvi/search/capability_cast.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/multi_term_searcher.h"

namespace korvi::search::searcher {
namespace {

TermRange NewRange(std::int64_t min, std::int64_t max, unsigned shift) {
  // Shift 0 is handled apart because shifting a 64-bit value by 64 is undefined. At shift 4 the
  // low bits are 0xF, so a max of 0x20 becomes 0x2F, the last value its term covers.
  const std::uint64_t low_bits = shift == 0 ? 0 : (~std::uint64_t{0} >> (64 - shift));
  max = static_cast<std::int64_t>(static_cast<std::uint64_t>(max) | low_bits);
  TermRange r;
  r.start_term = std::string(numeric::MustNewPrefixCodedInt64(min, shift).bytes());
  r.end_term = std::string(numeric::MustNewPrefixCodedInt64(max, shift).bytes());
  return r;
}

// Keeps the candidates (sorted, at least one) that the field's dictionary
// holds, with one range scan and a binary search per dictionary term.
vesko::Result<std::vector<std::string>> FilterCandidateTerms(korvi::IndexReader& reader,
                                                             std::vector<std::string> terms,
                                                             std::string_view field) {
  // The dictionary's end bound also admits terms that begin with the last
  // candidate; a term's first byte fixes its shift and so its length, so
  // none longer exists.
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::FieldDict> dict,
                         reader.FieldDictRange(field, terms.front(), terms.back()));
  std::vector<std::string> kept;
  // Both sequences ascend, so the search resumes where the last one ended. That also keeps it away
  // from strings already moved into kept.
  auto rest = terms.begin();
  vesko::Status st = vesko::Ok();
  for (;;) {
    auto entry = dict->Next();
    if (!entry) {
      st = std::unexpected(std::move(entry).error());
      break;
    }
    if (*entry == nullptr) break;
    const std::string& d = (**entry).Term;
    rest = std::lower_bound(rest, terms.end(), d);
    if (rest == terms.end()) break;
    if (*rest == d) kept.push_back(std::move(*rest++));
  }
  // The dictionary is closed before an error is reported, and a failed iteration takes precedence
  // over a failed close.
  auto closed = dict->Close();
  if (!st) return std::unexpected(std::move(st).error());
  if (!closed) return std::unexpected(std::move(closed).error());
  return kept;
}

}  // namespace

// Peels off the uneven ends of the range at the current precision and passes the aligned middle on
// to the next coarser one. With step 4, [3, 37] gives [3, 15] and [32, 37] at shift 0, then [16,
// 31] as a single term at shift 4: 20 terms instead of 35. The step must lie between 1 and 63,
// since a step of 0 would leave shift unchanged forever.
std::vector<TermRange> SplitInt64Range(std::int64_t min_s, std::int64_t max_s, unsigned step) {
  std::vector<TermRange> rv;
  if (min_s > max_s) return rv;
  // Wrap-around arithmetic on the unsigned forms; comparisons signed.
  std::uint64_t min = static_cast<std::uint64_t>(min_s);
  std::uint64_t max = static_cast<std::uint64_t>(max_s);
  for (unsigned shift = 0;; shift += step) {
    const std::uint64_t mask = ((std::uint64_t{1} << step) - 1) << shift;
    // Zero stands in at the last precision, where the shift would be 64 or more and undefined; the
    // test below ends the loop there before the next bounds are used.
    const std::uint64_t diff = shift + step >= 64 ? 0 : std::uint64_t{1} << (shift + step);
    const bool has_lower = (min & mask) != 0;
    const bool has_upper = (max & mask) != mask;
    const std::uint64_t next_min = (has_lower ? min + diff : min) & ~mask;
    const std::uint64_t next_max = (has_upper ? max - diff : max) & ~mask;
    const auto s = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    // The rest is emitted as one range when no coarser precision is left, when no whole coarser
    // block lies between the ends, or when a bound wrapped around. Wrapping shows as next_min
    // falling below min near the top of the signed range, or next_max rising above max near the
    // bottom.
    if (shift + step >= 64 || s(next_min) > s(next_max) || s(next_min) < s(min) || s(next_max) > s(max)) {
      rv.push_back(NewRange(s(min), s(max), shift));
      return rv;
    }
    // The lower end goes in before the upper one, which keeps the terms of one shift ascending.
    // FilterCandidateTerms relies on sorted input.
    if (has_lower) rv.push_back(NewRange(s(min), s(min | mask), shift));
    if (has_upper) rv.push_back(NewRange(s(max & ~mask), s(max), shift));
    min = next_min;
    max = next_max;
  }
}

std::vector<std::string> EnumerateTermRanges(const std::vector<TermRange>& ranges,
                                             korvi::FieldDictContains* keep) {
  std::vector<std::string> rv;
  for (const TermRange& r : ranges) {
    const auto shift = numeric::PrefixCodedShift(r.start_term);
    const auto lo = numeric::PrefixCodedInt64(r.start_term);
    const auto hi = numeric::PrefixCodedInt64(r.end_term);
    if (!shift || !lo || !hi) continue;  // made by NewRange, always valid
    // The terms order like the sign-flipped values shifted right, which
    // step by one from term to term.
    constexpr std::uint64_t kSign = 0x8000000000000000ULL;
    // Flipping the sign bit makes negative values sort below positive ones as unsigned numbers: -1
    // becomes 0x7FFF...F and 0 becomes 0x8000...0, so a range across zero is walked without a gap.
    std::uint64_t u = (static_cast<std::uint64_t>(*lo) ^ kSign) >> *shift;
    const std::uint64_t u_end = (static_cast<std::uint64_t>(*hi) ^ kSign) >> *shift;
    char buf[numeric::kMaxPrefixCodedLength];
    for (;; ++u) {
      const auto value = static_cast<std::int64_t>((u << *shift) ^ kSign);
      const std::size_t n = numeric::EncodePrefixCodedUnchecked(value, *shift, buf);
      const std::string_view term(buf, n);
      bool ok = true;
      if (keep != nullptr) {
        auto c = keep->Contains(term);
        ok = c && *c;
      }
      if (ok) rv.emplace_back(term);
      if (u == u_end) break;  // checked before the step: no wrap at the top
    }
  }
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewNumericRangeSearcher(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::optional<double> min,
    std::optional<double> max, std::optional<bool> min_inclusive, std::optional<bool> max_inclusive,
    std::string_view field, double boost, const SearcherOptions& options) {
  const double lo_f = min.value_or(-std::numeric_limits<double>::infinity());
  const double hi_f = max.value_or(std::numeric_limits<double>::infinity());
  std::int64_t lo = numeric::Float64ToInt64(lo_f);
  std::int64_t hi = numeric::Float64ToInt64(hi_f);
  // An exclusive bound moves by one on the sortable integer, with a guard against overflow at the
  // extremes. With the default inclusiveness, equal min and max leave hi one below lo, so the
  // split is empty and no term is searched for.
  if (!min_inclusive.value_or(true) && lo != std::numeric_limits<std::int64_t>::max()) ++lo;
  if (!max_inclusive.value_or(false) && hi != std::numeric_limits<std::int64_t>::min()) --hi;

  std::unique_ptr<korvi::FieldDictContains> contains;
  std::uint64_t bytes_read = 0;
  // A reader with this capability lets terms be tested while they are listed. Otherwise contains
  // stays null, bytes_read stays 0, and the candidates are filtered by a dictionary scan below.
  if (auto* rc = CapabilityCast<korvi::IndexReaderContains>(&reader)) {
    VESKO_ASSIGN_OR_RETURN(contains, rc->FieldDictContains(field));
    bytes_read = contains->BytesRead();
  }
  std::vector<std::string> terms = EnumerateTermRanges(SplitInt64Range(lo, hi, kNumericPrecisionStep),
                                                       contains.get());
  // Closing has to wait until the enumeration is done, because that is what queries contains. The
  // pointer stays non-null afterwards, and the next check uses it to tell which way the terms were
  // filtered.
  if (auto* dict = CapabilityCast<korvi::FieldDict>(contains.get())) VESKO_RETURN_IF_ERROR(dict->Close());
  if (!terms.empty()) {
    if (contains == nullptr) {
      VESKO_ASSIGN_OR_RETURN(terms, FilterCandidateTerms(reader, std::move(terms), field));
    }
    // The limit applies after filtering, so a wide range with few indexed values can still pass.
    if (TooManyClauses(terms.size())) return std::unexpected(TooManyClausesErr(field, terms.size()));
  }
  if (context != nullptr) {
    ReportIOStats(context, bytes_read);
    RecordSearchCost(context, korvi::SearchIncrementalCostCallbackMsg::kAdd, bytes_read);
  }
  return NewMultiTermSearcherBytes(context, reader, terms, field, boost, options, true);
}

vesko::Result<IPNetwork> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return vesko::Fail(fmt::format("invalid CIDR address: {}", vesko::Quote(text)));
  // inet_pton expects a null-terminated string, which a piece of a string_view does not provide,
  // hence the copy.
  const std::string addr(text.substr(0, slash));
  const std::string_view bits_text = text.substr(slash + 1);
  IPNetwork net;
  unsigned char buf[16];
  std::size_t len = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    len = 16;
  } else {
    return vesko::Fail(fmt::format("invalid CIDR address: {}", vesko::Quote(text)));
  }
  int bits = 0;
  // Three digits are enough for the largest prefix, 128, and keep the sum below from overflowing.
  // Leading zeros are accepted, so "08" reads as 8.
  if (bits_text.empty() || bits_text.size() > 3) {
    return vesko::Fail(fmt::format("invalid CIDR address: {}", vesko::Quote(text)));
  }
  for (char c : bits_text) {
    if (c < '0' || c > '9') return vesko::Fail(fmt::format("invalid CIDR address: {}", vesko::Quote(text)));
    bits = bits * 10 + (c - '0');
  }
  if (bits > static_cast<int>(len * 8)) {
    return vesko::Fail(fmt::format("invalid CIDR address: {}", vesko::Quote(text)));
  }
  net.ip.resize(len);
  net.mask.resize(len);
  for (std::size_t i = 0; i < len; ++i) {
    // b is the number of prefix bits that fall into byte i. For a /20 the four bytes get 8, 8, 4
    // and 0 bits, and so the masks 0xFF, 0xFF, 0xF0 and 0x00.
    const int b = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    const unsigned char m = static_cast<unsigned char>(0xFF00 >> b);
    net.mask[i] = static_cast<char>(m);
    net.ip[i] = static_cast<char>(buf[i] & m);
  }
  return net;
}

vesko::Result<std::pair<std::string, std::string>> NetLimits(const IPNetwork& network) {
  const std::size_t n = network.mask.size();
  // IPNetwork is a plain struct that callers can fill themselves, so sizes and mask are checked
  // here and not assumed to come from ParseCIDR.
  if ((n != 4 && n != 16) || network.ip.size() != n) {
    return vesko::Fail(fmt::format("invalid network: address of {} bytes, mask of {} bytes", network.ip.size(), n));
  }
  int ones = 0;
  bool seen_zero = false;
  for (char c : network.mask) {
    const auto b = static_cast<unsigned char>(c);
    for (int bit = 7; bit >= 0; --bit) {
      if (b & (1u << bit)) {
        // A one bit after a zero bit means the mask has a hole, as in 0xFF 0x0F, and such a
        // network is no single contiguous range.
        if (seen_zero) return vesko::Fail("invalid network: mask is not a prefix");
        ++ones;
      } else {
        seen_zero = true;
      }
    }
  }
  std::string addr = network.ip;
  // The mapped form puts 12 fixed bytes in front, so the prefix grows by 96 bits: a /20 becomes a
  // /116.
  if (n == 4) {
    addr = std::string(10, '\0') + std::string(2, '\xFF') + addr;
    ones += 96;
  }
  std::string low(16, '\0'), high(16, '\0');
  for (int i = 0; i < 16; ++i) {
    const int b = std::clamp(ones - i * 8, 0, 8);
    const unsigned char m = static_cast<unsigned char>(0xFF00 >> b);
    low[i] = static_cast<char>(static_cast<unsigned char>(addr[i]) & m);
    // The low limit clears the host bits and the high limit sets them. For a /116, byte 14 keeps
    // its upper four bits: 0x25 gives 0x20 and 0x2F, while byte 15 spans 0x00 to 0xFF.
    high[i] = static_cast<char>(static_cast<unsigned char>(low[i]) | static_cast<unsigned char>(~m));
  }
  return std::pair{std::move(low), std::move(high)};
}

vesko::Result<std::unique_ptr<Searcher>> NewIPRangeSearcher(const korvi::SearchContext* context,
                                                            korvi::IndexReader& reader, const IPNetwork& network,
                                                            std::string_view field, double boost,
                                                            const SearcherOptions& options) {
  VESKO_ASSIGN_OR_RETURN(auto limits, NetLimits(network));
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::FieldDict> dict,
                         reader.FieldDictRange(field, limits.first, limits.second));
  std::vector<std::string> terms;
  // Holds an iteration or limit error until the dictionary has been closed.
  vesko::Status st = vesko::Ok();
  for (;;) {
    auto entry = dict->Next();
    if (!entry) {
      st = std::unexpected(std::move(entry).error());
      break;
    }
    if (*entry == nullptr) break;
    terms.push_back((**entry).Term);
    // Checked per term, so a very wide network ends the scan at the first term over the limit
    // instead of collecting the whole dictionary.
    if (TooManyClauses(terms.size())) {
      st = std::unexpected(TooManyClausesErr(field, terms.size()));
      break;
    }
  }
  (void)dict->Close();
  VESKO_RETURN_IF_ERROR(st);
  return NewMultiTermSearcher(context, reader, terms, field, boost, options, true);
}

}  // namespace korvi::search::searcher
