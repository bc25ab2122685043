// Documents whose IP field holds an address of a network (CIDR notation) or
// one given address. Addresses are indexed in their 16-byte form (IPv4 as
// IPv4-mapped IPv6).
#ifndef KORVI_SEARCH_QUERY_IP_RANGE_QUERY_H_
#define KORVI_SEARCH_QUERY_IP_RANGE_QUERY_H_

#include <memory>
#include <string>
#include <string_view>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

class IPRangeQuery final : public Query, public BoostableQuery, public FieldableQuery, public ValidatableQuery {
 public:
  IPRangeQuery() = default;
  explicit IPRangeQuery(std::string cidr) : CIDR(std::move(cidr)) {}

  std::string CIDR;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  // Fails with "IPRangeQuery must be for a network or ip address, %q".
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<IPRangeQuery> NewIPRangeQuery(std::string cidr);

// The 16-byte form of one IPv4 or IPv6 address in text; fails naming the
// input.
vesko::Result<std::string> ParseIPAddress16(std::string_view text);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_IP_RANGE_QUERY_H_
