/*
 * Renders a token as a line of text or as JSON; both write the type as its enum number, and only
 * the JSON carries the keyword flag.
 */
#include "korvi/analysis/token.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace korvi::analysis {

std::string Token::String() const {
  return fmt::format("Start: {}  End: {}  Position: {}  Token: {}  Type: {}", Start, End, Position, Term,
                     static_cast<int>(Type));
}

// nlohmann/json finds this by argument-dependent lookup, so it must stay in Token's namespace.
void to_json(nlohmann::json& j, const Token& token) {
  j = nlohmann::json{{"start", token.Start},
                     {"end", token.End},
                     {"term", token.Term},
                     {"position", token.Position},
                     {"type", static_cast<int>(token.Type)},
                     {"keyword", token.KeyWord}};
}

}  // namespace korvi::analysis
