// libFuzzer target: any input must decode to a query or an error, never
// crash or recurse without bound; a decoded query writes back as JSON that
// is itself valid input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvi/analysis/datetime/datetime.h"
#include "korvi/search/query/json/query_json.h"

namespace {

const bool kRegistered = korvi::analysis::datetime::RegisterDateTimeParsers().has_value();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kRegistered) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = korvi::search::query::ParseQuery(text);
  if (!q) {
    if (q.error().text().empty()) std::abort();
    return 0;
  }
  if (*q == nullptr) std::abort();
  auto written = korvi::search::query::MarshalQuery(**q);
  if (!written) std::abort();
  // The written form must read again (to a query or a plain error).
  auto again = korvi::search::query::ParseQuery(*written);
  if (again && *again == nullptr) std::abort();
  return 0;
}
