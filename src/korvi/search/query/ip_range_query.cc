/*
 * Turns the text in CIDR into a searcher over 16-byte addresses: a network becomes a range search
 * and a single address an exact term search. Validate and Searcher both try the network reading
 * first and then the address reading, so they accept the same texts. Searcher does not depend on
 * an earlier Validate call, because it parses the text again itself.
 */
#include "korvi/search/query/ip_range_query.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/quote.h"
#include "korvi/search/searcher/numeric_range_searcher.h"
#include "korvi/search/searcher/term_searcher.h"

namespace korvi::search::query {

vesko::Result<std::string> ParseIPAddress16(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.size() < 64) {
    // At most 63 bytes get here, so the terminator has room.
    char buf[64];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    unsigned char v4[4];
    if (inet_pton(AF_INET, buf, v4) == 1) {
      std::string out(10, '\0');
      out += "\xff\xff";
      out.append(reinterpret_cast<const char*>(v4), 4);
      return out;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, buf, v6) == 1) return std::string(reinterpret_cast<const char*>(v6), 16);
  }
  return vesko::Fail(fmt::format("invalid IP address: {}", vesko::Quote(text)));
}

vesko::Status IPRangeQuery::Validate() const {
  if (searcher::ParseCIDR(CIDR) || ParseIPAddress16(CIDR)) return vesko::Ok();
  return vesko::Fail(fmt::format("IPRangeQuery must be for a network or ip address, {}", vesko::Quote(CIDR)));
}

vesko::Result<std::unique_ptr<search::Searcher>> IPRangeQuery::Searcher(const korvi::SearchContext* ctx,
                                                                        korvi::IndexReader& reader,
                                                                        const IndexMapping* mapping,
                                                                        const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  auto network = searcher::ParseCIDR(CIDR);
  if (network) return searcher::NewIPRangeSearcher(ctx, reader, *network, field, Boost(), options);
  auto address = ParseIPAddress16(CIDR);
  // When neither reading works, the network parser's error is the one returned.
  if (!address) return std::unexpected(std::move(network).error());
  VESKO_ASSIGN_OR_RETURN(auto s, searcher::NewTermSearcherBytes(ctx, reader, *address, field, Boost(), options));
  return std::unique_ptr<search::Searcher>(std::move(s));
}

std::shared_ptr<IPRangeQuery> NewIPRangeQuery(std::string cidr) { return std::make_shared<IPRangeQuery>(std::move(cidr)); }

}  // namespace korvi::search::query
