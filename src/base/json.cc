#include "base/json.h"

#include <nlohmann/json.hpp>

namespace vesko {

Result<nlohmann::json> ParseJson(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  return value;
}

}  // namespace vesko
