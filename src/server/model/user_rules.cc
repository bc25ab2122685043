#include "server/model/user_rules.h"

namespace vesko::server::model {

namespace {

Result<config::Rules> ParseRulesText(std::string_view text) {
  config::Rules rules;
  if (!text.empty() && text != "{}") {
    VESKO_ASSIGN_OR_RETURN(std::optional<config::Rules> decoded, config::ParseRulesJSON(text));
    if (decoded) rules = std::move(*decoded);
  }
  rules.Complete();
  VESKO_RETURN_IF_ERROR(rules.Compile());
  return rules;
}

}  // namespace

Result<config::Rules> ParseRules(const User& user) { return ParseRulesText(user.rules_json); }

Result<config::Rules> GetUserRules(std::uint64_t id) {
  auto text = GetUserRulesJSON(id);
  if (!text) return Fail("user not found");
  return ParseRulesText(*text);
}

Status SaveUserRules(std::uint64_t id, const config::Rules& rules) {
  return SaveUserRulesJSON(id, config::RulesToJSON(rules));
}

}  // namespace vesko::server::model
