// Range searchers over numeric and address fields. Numbers (and dates) are
// indexed as prefix-coded integers at shifts 0, 4, ..., 60; a range is split
// into the fewest such terms that cover it, and the ones the field holds are
// searched for.
#ifndef KORVI_SEARCH_SEARCHER_NUMERIC_RANGE_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_NUMERIC_RANGE_SEARCHER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// The step between the shifts numeric fields are indexed at.
inline constexpr unsigned kNumericPrecisionStep = 4;

// Absent min is -inf, absent max +inf; absent min_inclusive means inclusive,
// absent max_inclusive exclusive.
vesko::Result<std::unique_ptr<Searcher>> NewNumericRangeSearcher(
    const korvi::SearchContext* context, korvi::IndexReader& reader, std::optional<double> min,
    std::optional<double> max, std::optional<bool> min_inclusive, std::optional<bool> max_inclusive,
    std::string_view field, double boost, const SearcherOptions& options);

// A network as parsed from CIDR text: address and mask of one family (4 or
// 16 bytes each), the mask a run of leading one bits.
struct IPNetwork {
  std::string ip;
  std::string mask;
};

// Parses "a.b.c.d/n" or an IPv6 "addr/n"; the address is masked.
vesko::Result<IPNetwork> ParseCIDR(std::string_view text);

// The first and last 16-byte addresses of the network (IPv4 networks in
// their IPv4-mapped form).
vesko::Result<std::pair<std::string, std::string>> NetLimits(const IPNetwork& network);

vesko::Result<std::unique_ptr<Searcher>> NewIPRangeSearcher(const korvi::SearchContext* context,
                                                            korvi::IndexReader& reader, const IPNetwork& network,
                                                            std::string_view field, double boost,
                                                            const SearcherOptions& options);

// One sub-range of a split: the prefix-coded terms, at one shift, of its
// lowest and highest value.
struct TermRange {
  std::string start_term;
  std::string end_term;
};

// The sub-ranges covering [min, max] (sortable integers), in ascending
// shift order; empty when min > max.
std::vector<TermRange> SplitInt64Range(std::int64_t min, std::int64_t max, unsigned step);

// Every term of each sub-range, in ascending byte order; `keep` (may be
// null) filters them.
std::vector<std::string> EnumerateTermRanges(const std::vector<TermRange>& ranges,
                                             korvi::FieldDictContains* keep);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_NUMERIC_RANGE_SEARCHER_H_
