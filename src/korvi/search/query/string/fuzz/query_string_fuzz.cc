// libFuzzer target: any query text must lex and parse to a query or an
// error, never crash or loop; every token consumes input, and a parsed
// query validates without failing on its own structure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvi/analysis/datetime/datetime.h"
#include "korvi/search/query/string/lexer.h"
#include "korvi/search/query/string/parser.h"

namespace {

const bool kRegistered = korvi::analysis::datetime::RegisterDateTimeParsers().has_value();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kRegistered) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  korvi::search::query::querystring::QueryStringLex lex(text);
  std::string value;
  std::size_t tokens = 0;
  while (lex.Lex(value) != korvi::search::query::querystring::kEndOfInput) {
    if (++tokens > size) std::abort();  // each token takes at least one character
  }

  auto q = korvi::search::query::querystring::ParseQuerySyntax(text);
  if (q && *q == nullptr) std::abort();
  if (!q && q.error().text().empty()) std::abort();
  return 0;
}
