// libFuzzer target: any text must tokenize, strip its sort directives and
// compile to a query or to a query error, never crash, recurse without
// bound or hang; errors always point inside the text or just past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/indexer/querybuilder/querybuilder.h"

namespace qb = vesko::server::indexer::querybuilder;

namespace {

void CheckError(const qb::QueryError& err, std::string_view text) {
  if (err.Message.empty() || err.Position < 1) std::abort();
  // Positions are code points; invalid bytes may decode one by one, so allow
  // the byte count as the upper bound.
  if (static_cast<std::size_t>(err.Position) > text.size() + 1) std::abort();
  if (!err.Is(qb::ErrInvalidQuery)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tokens = qb::Tokenize(text);
  if (!tokens) CheckError(tokens.error(), text);

  qb::SearchText search = qb::ParseSearch(text);
  if (search.Found && search.Blanked != "*" && search.Blanked.empty()) std::abort();

  auto built = qb::BuildValidated(text);
  if (!built) {
    CheckError(built.error(), text);
  } else if (*built == nullptr) {
    std::abort();
  }
  if (search.Found) {
    auto again = qb::BuildValidated(search.Blanked);
    if (!again) CheckError(again.error(), search.Blanked);
  }
  (void)qb::RemoveStandaloneWildcards(text);
  return 0;
}
