#include "server/model/user_rules.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vesko::server::model {

namespace {

// The lists and aliases the text sets, compiled; what it leaves out stays
// missing, so that the global rules fill it in.
Result<config::Rules> ParseRulesText(std::string_view text) {
  config::Rules rules;
  if (!text.empty() && text != "{}") {
    VESKO_ASSIGN_OR_RETURN(std::optional<config::Rules> decoded, config::ParseRulesJSON(text));
    if (decoded) rules = std::move(*decoded);
  }
  VESKO_RETURN_IF_ERROR(rules.Compile());
  return rules;
}

Result<config::Rules> completed(Result<config::Rules> rules) {
  if (rules) rules->Complete();
  return rules;
}

// The rules of an account without any: compiled once. Copies share the
// compiled expressions, which never change.
const config::Rules& userRulesEmpty() {
  static const config::Rules* empty = [] {
    auto parsed = ParseRulesText("");
    return new config::Rules(parsed ? std::move(*parsed) : config::Rules());
  }();
  return *empty;
}

// Every signed-in request reads its caller's rules: the compiled form of
// each account's rules text is kept, keyed by account, and used while the
// stored text is the same. Any change of the text (saved here, by another
// server, or in the database) is seen on the next read, which compiles
// the new text. Entries are immutable; the table is bounded.
class UserRulesCache {
 public:
  Result<config::Rules> Get(std::uint64_t id, std::string_view text) {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(id); it != entries_.end() && it->second->text == text) entry = it->second;
    }
    if (!entry) {
      // Compiled outside the lock: other requests go on meanwhile.
      auto fresh = std::make_shared<const Entry>(std::string(text), ParseRulesText(text));
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
        entries_.emplace(id, fresh);
      } else {
        it->second = fresh;
      }
      entry = std::move(fresh);
    }
    return entry->rules;
  }

 private:
  struct Entry {
    Entry(std::string t, Result<config::Rules> r) : text(std::move(t)), rules(std::move(r)) {}
    std::string text;
    Result<config::Rules> rules;
  };
  static constexpr std::size_t kMaxEntries = 1024;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const Entry>> entries_;
};

UserRulesCache& userRulesCache() {
  static UserRulesCache* cache = new UserRulesCache();
  return *cache;
}

Result<config::Rules> userRulesFor(std::uint64_t id, std::string_view text) {
  if (text.empty() || text == "{}") return userRulesEmpty();
  return userRulesCache().Get(id, text);
}

}  // namespace

Result<config::Rules> ParseRules(const User& user) {
  return completed(userRulesFor(user.common.id, user.rules_json));
}

Result<config::Rules> OwnRules(const User& user) { return userRulesFor(user.common.id, user.rules_json); }

Result<config::Rules> GetOwnUserRules(std::uint64_t id) {
  auto text = GetUserRulesJSON(id);
  if (!text) return Fail("user not found");
  return userRulesFor(id, *text);
}

Result<config::Rules> GetUserRules(std::uint64_t id) { return completed(GetOwnUserRules(id)); }

Status SaveUserRules(std::uint64_t id, const config::Rules& rules) {
  // The lists and aliases the user has not set are left out, so that the
  // global ones keep applying to them.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(config::RulesToJSON(rules));
  const std::pair<const char*, bool> members[] = {{"allow", rules.Allow.has_value()},
                                                  {"skip", rules.Skip.has_value()},
                                                  {"priority", rules.Priority.has_value()},
                                                  {"versioning", rules.Versioning.has_value()},
                                                  {"aliases", rules.aliases.has_value()}};
  for (const auto& [name, set] : members) {
    if (!set) j.erase(name);
  }
  return SaveUserRulesJSON(id, j.dump(2));
}

}  // namespace vesko::server::model
