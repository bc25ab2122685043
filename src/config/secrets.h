// Secret setting references: the settings editor never receives a stored
// secret; it gets a reference bound to the revision it was shown, the
// secret's place and its value, and can hand that reference back to keep
// the secret.
#ifndef VESKO_CONFIG_SECRETS_H_
#define VESKO_CONFIG_SECRETS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/catalog.h"
#include "config/config.h"
#include "config/setting.h"

namespace vesko::config {

// The compact JSON text of an array of `values`, object members in
// ascending key order: the same input always gives the same text.
std::string secretScope(const std::vector<SettingValue>& values);

// 64 lower-case hexadecimal digits: HMAC-SHA256 under the process's
// reference key of the scope text of [revision, scope, value].
std::string secretReference(std::string_view revision, std::string_view scope, std::string_view value);

// Records become tables; everything else is kept.
SettingValue settingTree(const SettingValue& value);

using SecretLeafFn = std::function<Result<SettingValue>(const SettingValue& leaf, const std::string& scope)>;
// Walks `value` along `schema`, calling `leaf` at every secret leaf.
Result<SettingValue> mapSettingSecrets(const SettingValue& value, const std::string& scope, const SecretLeafFn& leaf,
                                       const SettingSchema& schema);

struct KeptSecret {
  std::string scope;
  std::string value;
};
using KeptSecrets = std::map<std::string, KeptSecret>;

struct SecretState {
  SettingValue value;  // the reference form of the current value
  KeptSecrets kept;    // by reference
};

// The current value of the setting with every secret replaced by its
// reference form ("keep" with "ref" when a revision is given, or "clear").
Result<SecretState> secretSettingState(const Config& config, std::string_view revision, const FieldMetadata& field);

inline constexpr std::string_view kSecretResolutionMessage =
    "use Keep with a current reference, Replace with a value, or Clear; kept credentials must retain their "
    "destination and name";

// Turns the reference forms of a submitted value back into values.
Result<SettingValue> resolveSettingSecrets(const Config& config, std::string_view revision,
                                           const SettingValue& submitted, const FieldMetadata& field);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_SECRETS_H_
