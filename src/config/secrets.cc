/*
 * Replaces stored secrets with keyed references for the settings editor and turns submitted
 * references back into values. Both directions use one schema walk, mapSettingSecrets, with a
 * different leaf function. secretSettingState walks the stored value and records the reference,
 * scope and value of each non-empty secret. resolveSettingSecrets rebuilds that record from the
 * current configuration and looks submitted references up in it, so no table of issued references
 * is held between calls. The only lasting state is the process key.
 */
#include "config/secrets.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <random>

#include "logging/log.h"

namespace vesko::config {
namespace {

// Made once per process and kept only in memory: a restart makes every
// earlier reference stale.
const std::string& ReferenceKey() {
  // A function-local static is initialised once, even when several threads arrive together, and
  // can be used by initialisers in other source files.
  static const std::string key = [] {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::array<unsigned char, 26> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      // Without a secure source there is no safe key; references must not
      // be forgeable.
      logging::Error().Msg("secure random source unavailable for secret references");
      std::abort();
    }
    std::string k(random.size(), ' ');
    // The alphabet has 32 characters, so the low five bits of a random byte choose one. As 256 is
    // a multiple of 32, the characters are equally likely; 26 of them carry 130 random bits.
    for (std::size_t i = 0; i < random.size(); ++i) k[i] = kAlphabet[random[i] & 31];
    return k;
  }();
  return key;
}

// Touch the key while the package initialises, before callers run.
[[maybe_unused]] const bool kKeyReady = !ReferenceKey().empty();

// Both sensitivities go through the leaf function: a "url" setting can carry credentials in its
// text. Types other than string never count as secret leaves.
bool IsSecretLeaf(const SettingSchema& s) {
  return s.type == "string" && (s.sensitivity == "secret" || s.sensitivity == "url");
}

bool IsText(const SettingValue& v) { return v.kind() == SettingValue::Kind::kString; }
bool IsTable(const SettingValue& v) {
  return v.kind() == SettingValue::Kind::kTable || v.kind() == SettingValue::Kind::kRecord;
}

// An empty reference is left out rather than written as an empty string. The resulting form shows
// that a secret exists, but cannot be handed back to keep it.
SettingValue KeepForm(std::string_view ref) {
  SettingValue::Table t{{"action", SettingValue("keep")}};
  if (!ref.empty()) t.emplace("ref", SettingValue(std::string(ref)));
  return SettingValue(std::move(t));
}

}  // namespace

std::string secretScope(const std::vector<SettingValue>& values) { return ToJSON(SettingValue(values)); }

std::string secretReference(std::string_view revision, std::string_view scope, std::string_view value) {
  // The three parts are encoded as a JSON array instead of being joined directly. Otherwise "ab"
  // with "c" and "a" with "bc" would give the same text and so the same reference.
  const std::string text = secretScope({SettingValue(revision), SettingValue(scope), SettingValue(value)});
  const std::string& key = ReferenceKey();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0xA3 is written as "a3". The 32 bytes of SHA-256 make 64
    // digits.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

SettingValue settingTree(const SettingValue& value) {
  switch (value.kind()) {
    case SettingValue::Kind::kTable:
    // The conversion matters because ValidateObject and ValidateDictionary accept tables and
    // refuse records.
    case SettingValue::Kind::kRecord: {
      SettingValue::Table t;
      for (const auto& [k, v] : value.as_table()) t.emplace(k, settingTree(v));
      return SettingValue(std::move(t));
    }
    case SettingValue::Kind::kList: {
      // A null list becomes a real empty list here, since ValidateList refuses null lists.
      if (value.is_null_list()) return SettingValue(SettingValue::List{});
      SettingValue::List l;
      for (const auto& v : value.as_list()) l.push_back(settingTree(v));
      return SettingValue(std::move(l));
    }
    default:
      return value;
  }
}

// Rebuilds the value along the schema. The scope grows on the way down and tells the leaf function
// where a secret sits; references depend on it, so both users of this walk must start from the
// same scope, the field's path. The first error ends the walk.
Result<SettingValue> mapSettingSecrets(const SettingValue& value, const std::string& scope, const SecretLeafFn& leaf,
                                       const SettingSchema& schema) {
  // This test comes first, so a secret leaf reaches the function whatever kind of value it holds.
  // The leaf function must check the kind itself.
  if (IsSecretLeaf(schema)) return leaf(value, scope);
  if (schema.type == "list") {
    if (value.kind() != SettingValue::Kind::kList || !schema.items) return Fail("use a list with described items");
    SettingValue::List out;
    if (!value.is_null_list()) {
      for (const auto& item : value.as_list()) {
        // Items get the scope of the list, without their index. Reordering a list therefore leaves
        // its references valid, and items are told apart only by what their own schema adds to the
        // scope.
        VESKO_ASSIGN_OR_RETURN(SettingValue walked, mapSettingSecrets(item, scope, leaf, *schema.items));
        out.push_back(std::move(walked));
      }
    }
    return SettingValue(std::move(out));
  }
  if (schema.type == "object" || schema.type == "dictionary") {
    if (!IsTable(value)) return Fail("use a collection with described properties");
    const SettingValue::Table& members = value.as_table();
    std::string base = scope;
    // An object adds its secret_scope members to the scope. If domain is one of them, scope "s"
    // becomes ["s",{"domain":"example.com"}], and a changed domain gives a scope that no earlier
    // reference fits. Members missing from the value are left out.
    if (schema.type == "object") {
      SettingValue::Table scope_table;
      for (const auto& prop : schema.properties) {
        if (std::find(schema.secret_scope.begin(), schema.secret_scope.end(), prop.name) == schema.secret_scope.end()) {
          continue;
        }
        if (auto it = members.find(prop.name); it != members.end()) scope_table.emplace(prop.name, it->second);
      }
      base = secretScope({SettingValue(scope), SettingValue(std::move(scope_table))});
    }
    SettingValue::Table out;
    for (const auto& [key, member] : members) {
      const SettingSchema* member_schema = nullptr;
      if (schema.type == "dictionary") {
        member_schema = schema.items.get();
      } else {
        for (const auto& prop : schema.properties) {
          if (prop.name == key) member_schema = &prop.schema;
        }
      }
      // Refusing is stricter than dropping the member: a silent drop would lose an option that the
      // schema does not describe. A dictionary without an item schema ends here too.
      if (member_schema == nullptr) return Fail("this collection contains undescribed or file managed options");
      VESKO_ASSIGN_OR_RETURN(SettingValue walked,
                             mapSettingSecrets(member, secretScope({SettingValue(base), SettingValue(key)}), leaf,
                                               *member_schema));
      out.emplace(key, std::move(walked));
    }
    return SettingValue(std::move(out));
  }
  // Ordinary values pass through without a check of their kind; that is the work of
  // SettingSchema::ValidateValue.
  return value;
}

Result<SecretState> secretSettingState(const Config& config, std::string_view revision, const FieldMetadata& field) {
  SettingValue current = settingValue(config, field.path);
  // An unset string is treated as empty, so the leaf reports "clear" instead of failing on an
  // unsupported kind.
  if (current.is_absent() && field.schema.type == "string") current = SettingValue(std::string());
  SecretState state;
  auto leaf = [&](const SettingValue& v, const std::string& scope) -> Result<SettingValue> {
    if (!IsText(v)) return Fail("the stored secret has an unsupported type");
    // An empty secret gets no reference, as there is nothing to keep.
    if (v.as_string().empty()) return SettingValue(SettingValue::Table{{"action", SettingValue("clear")}});
    const std::string ref = secretReference(revision, scope, v.as_string());
    state.kept.insert_or_assign(ref, KeptSecret{scope, v.as_string()});
    // Without a revision the reference is still recorded in kept, but it is not shown.
    return KeepForm(revision.empty() ? std::string_view() : std::string_view(ref));
  };
  VESKO_ASSIGN_OR_RETURN(state.value, mapSettingSecrets(settingTree(current), field.path, leaf, field.schema));
  return state;
}

Result<SettingValue> resolveSettingSecrets(const Config& config, std::string_view revision,
                                           const SettingValue& submitted, const FieldMetadata& field) {
  KeptSecrets kept;
  // A failure here leaves kept empty. Every "keep" is then refused, while "replace" and "clear"
  // still work, so a setting whose stored value cannot be walked can be overwritten.
  if (auto state = secretSettingState(config, revision, field)) kept = std::move(state->kept);
  auto leaf = [&](const SettingValue& v, const std::string& scope) -> Result<SettingValue> {
    // All refusals share one message, which does not tell whether the form, the revision, the
    // value or the place was wrong.
    const Error refused(std::string{kSecretResolutionMessage});
    if (!IsTable(v)) return Fail(refused);
    const auto& t = v.as_table();
    auto action = t.find("action");
    if (action == t.end() || !IsText(action->second)) return Fail(refused);
    auto ref = t.find("ref");
    const bool ref_ok = ref == t.end() || IsText(ref->second);
    const std::string& a = action->second.as_string();
    if (a == "keep") {
      // A keep form has exactly two members, action and ref, so an extra member is refused.
      if (t.size() != 2 || revision.empty() || ref == t.end() || !IsText(ref->second)) return Fail(refused);
      auto found = kept.find(ref->second.as_string());
      // A reference from the same setting is found even when it was moved to another place.
      // Comparing scopes catches that: the reference shown for header x-b is refused under x-a.
      if (found == kept.end() || found->second.scope != scope) return Fail(refused);
      return SettingValue(found->second.value);
    }
    if (a == "replace") {
      auto value = t.find("value");
      // A "ref" may accompany replace and clear, and must then be text, but its content is not
      // used.
      if (value == t.end() || !IsText(value->second) || !ref_ok) return Fail(refused);
      for (const auto& [k, _] : t) {
        if (k != "action" && k != "value" && k != "ref") return Fail(refused);
      }
      return value->second;
    }
    if (a == "clear") {
      if (!ref_ok) return Fail(refused);
      for (const auto& [k, _] : t) {
        if (k != "action" && k != "ref") return Fail(refused);
      }
      return SettingValue(std::string());
    }
    return Fail(refused);
  };
  // The walk takes its scopes from the submitted value. A kept secret whose neighbouring
  // secret_scope members were edited therefore arrives with a new scope and is refused.
  return mapSettingSecrets(submitted, field.path, leaf, field.schema);
}

}  // namespace vesko::config
