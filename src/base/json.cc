#include "base/json.h"

#include <nlohmann/json.hpp>

namespace vesko {

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace vesko
