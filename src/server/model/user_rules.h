// A user's own rules, stored as JSON in the account row and compiled on read.
#ifndef VESKO_SERVER_MODEL_USER_RULES_H_
#define VESKO_SERVER_MODEL_USER_RULES_H_

#include <cstdint>

#include "base/error.h"
#include "config/rules.h"
#include "server/model/user.h"

namespace vesko::server::model {

// The user's rules: the four lists empty and no aliases when `rules_json` is
// empty or "{}" (without decoding); otherwise the decoded record, with lists
// and aliases that the text leaves out or null made empty, compiled. The
// rules in force for the user are config::LayeredRules of OwnRules over the
// global rules, not these.
// Decoding and compile errors are returned. The outcome for an account's
// text is kept and reused while its text stays the same (safe from any
// thread); a changed text is compiled on its first read.
Result<config::Rules> ParseRules(const User& user);

// Reads only the stored rules of the user with `id` ("user not found" on any
// failure of the read) and parses them.
Result<config::Rules> GetUserRules(std::uint64_t id);

// As ParseRules and GetUserRules, but the lists and aliases that the text
// leaves out (or sets to null) stay missing: the user has not said anything
// about them, and the global rules apply there.
Result<config::Rules> OwnRules(const User& user);
Result<config::Rules> GetOwnUserRules(std::uint64_t id);

// Stores `rules` as JSON in the account of `id`, leaving out the lists and
// aliases that `rules` does not have; the revision does not change.
Status SaveUserRules(std::uint64_t id, const config::Rules& rules);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_USER_RULES_H_
