// Reading a request's query string and writing URL query components, as
// the handlers that take their parameters from the URL need them.
#ifndef VESKO_SERVER_WEBSERVER_QUERY_VALUES_H_
#define VESKO_SERVER_WEBSERVER_QUERY_VALUES_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko::server::webserver {

// The decoded pairs of a query string, in order. Pairs whose key or value
// is not validly percent-encoded, and pairs holding ";", are left out, so a
// bad pair never hides the good ones.
class QueryValues {
 public:
  explicit QueryValues(std::string_view raw_query);
  // The first value of `name`, or empty text.
  std::string_view First(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding of a query component ("+" is a blank); none when an
// escape is malformed.
std::optional<std::string> UnescapeQueryComponent(std::string_view s);
// Appends `s` escaped as a URL query component: letters, digits and "-_.~"
// stay, a blank becomes "+", every other byte "%XX".
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_QUERY_VALUES_H_
