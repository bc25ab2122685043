#include "config/drafts.h"

#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "config/composition.h"
#include "config/json_text.h"
#include "config/managed.h"
#include "config/secrets.h"

namespace vesko::config {
namespace {

bool SecretBearing(std::string_view sensitivity) {
  return sensitivity == "mixed" || sensitivity == "secret" || sensitivity == "url";
}

Value ToConfigValue(const SettingValue& v) {
  switch (v.kind()) {
    case SettingValue::Kind::kAbsent:
      return Value();
    case SettingValue::Kind::kBool:
      return Value(v.as_bool());
    case SettingValue::Kind::kInt:
      return Value(v.as_int());
    case SettingValue::Kind::kDouble:
      return Value(v.as_double());
    case SettingValue::Kind::kNumberText:
    case SettingValue::Kind::kString:
      return v.kind() == SettingValue::Kind::kString ? Value(v.as_string()) : parseEnvValue(v.as_string());
    case SettingValue::Kind::kList: {
      Value::List out;
      if (!v.is_null_list()) {
        for (const auto& item : v.as_list()) out.push_back(ToConfigValue(item));
      }
      return Value(std::move(out));
    }
    case SettingValue::Kind::kTable:
    case SettingValue::Kind::kRecord: {
      Value::Map out;
      for (const auto& [k, item] : v.as_table()) out.emplace(k, ToConfigValue(item));
      return Value(std::move(out));
    }
  }
  return Value();
}

bool ToStringMap(const SettingValue& v, StringMap& out) {
  if (v.kind() != SettingValue::Kind::kTable) return false;
  for (const auto& [k, item] : v.as_table()) {
    if (item.kind() != SettingValue::Kind::kString) return false;
    out.emplace(k, item.as_string());
  }
  return true;
}

bool ValidPatternName(const std::string& name) {
  const auto blank = name.find_first_not_of(" \t\r\n\f\v");
  if (blank == std::string::npos || name.size() > 128 || Lower(name) != name) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

FieldError Err(std::string path, std::string code, std::string message) {
  return FieldError{std::move(path), std::move(code), std::move(message)};
}

}  // namespace

std::string ToJSON(const FieldState& s) {
  std::string out = "{\"path\":";
  AppendJSONString(out, s.path);
  if (!s.value.is_absent()) out += ",\"value\":" + ToJSON(s.value);
  out += ",\"source\":" + ToJSON(s.source);
  out += ",\"editable\":";
  out += s.editable ? "true" : "false";
  if (!s.reason.empty()) {
    out += ",\"reason\":";
    AppendJSONString(out, s.reason);
  }
  out += ",\"secret_present\":";
  out += s.secret_present ? "true" : "false";
  out += '}';
  return out;
}

ValueSource fieldSource(const Config& config, std::string_view path) {
  const ValueSource own = config.Source(path);
  const std::string lowered = Lower(path);
  if (!sourceSettingPath(lowered).empty()) return own;
  ValueSource merged = ValueSource::Of("default", "");
  const std::string prefix = lowered + ".";
  for (const auto& [member, _] : config.sources) {
    if (!member.starts_with(prefix)) continue;
    const ValueSource s = config.Source(member);
    if (merged.kind == "default") {
      merged = s;
    } else if (s.kind != merged.kind || s.name != merged.name) {
      merged.kind = "mixed";
      merged.name.clear();
    }
    merged.locked = merged.locked || s.locked;
    merged.web_selected = merged.web_selected || s.web_selected;
  }
  if (merged.kind == "mixed") {
    merged.reason = "Members are set by multiple sources.";
  } else if (merged.kind != "default") {
    merged.reason = "Set by " + merged.kind + ": " + merged.name;
    if (merged.locked && merged.web_selected) merged.reason += "; overrides stored web selections";
  }
  return merged;
}

std::vector<FieldState> FieldStatesForRevision(const Config& config, std::string_view revision,
                                               const std::vector<FieldMetadata>& entries) {
  const std::vector<FieldMetadata>& list = entries.empty() ? SharedFieldCatalog() : entries;
  std::vector<FieldState> out;
  out.reserve(list.size());
  for (const FieldMetadata& f : list) {
    FieldState st;
    st.path = f.path;
    st.source = fieldSource(config, f.path);
    st.value = settingValue(config, f.path);
    st.editable = !st.source.locked && f.read_only_reason.empty();
    st.reason = f.read_only_reason;
    const std::string& sens = f.schema.sensitivity;
    if (st.value.is_absent() && sens == "none") st.value = f.default_value;
    if (f.schema.type == "dictionary" && !settingHasValue(st.value)) st.value = SettingValue(SettingValue::Table{});
    if (st.source.locked) st.reason = st.source.reason;
    if (st.editable && SecretBearing(sens)) {
      if (auto secret = secretSettingState(config, revision, f)) {
        st.value = std::move(secret->value);
        st.secret_present = !secret->kept.empty();
      } else {
        st.value = SettingValue();
        st.editable = false;
        st.reason = "This collection contains undescribed or file managed options.";
      }
    } else if (sens != "none") {
      st.secret_present = settingHasValue(st.value);
      st.value = SettingValue();
      if (sens != "secret" && sens != "url") st.editable = false;
    }
    out.push_back(std::move(st));
  }
  return out;
}

Draft PrepareDraftForRevision(const Config& config, std::string_view revision, const std::vector<SettingEdit>& edits,
                              const std::vector<DraftCheck>& checks) {
  Draft draft;
  if (!config.composition) {
    draft.errors.push_back(Err("", "unavailable", "Load the configuration before preparing a draft."));
    return draft;
  }
  std::map<std::string, const FieldMetadata*, std::less<>> lookup;
  for (const auto& f : SharedFieldCatalog()) lookup.emplace(f.path, &f);
  for (const auto& [path, f] : ExtractorSettings()) lookup.emplace(path, &f);

  ManagedSelections selections = config.composition->managed;
  std::set<std::string, std::less<>> named;
  bool names_directories = false;
  for (const SettingEdit& edit : edits) {
    const auto it = lookup.find(edit.path);
    if (it == lookup.end()) {
      draft.errors.push_back(Err(edit.path, "unknown_field", "This setting is not available for editing."));
      continue;
    }
    if (!named.insert(edit.path).second) {
      draft.errors.push_back(Err(edit.path, "duplicate", "Specify each setting only once."));
      continue;
    }
    if (edit.path == "indexer.directories") names_directories = true;
    const FieldMetadata& f = *it->second;
    if (!f.read_only_reason.empty()) {
      draft.errors.push_back(Err(edit.path, "read_only", f.read_only_reason));
      continue;
    }
    if (config.Source(edit.path).locked) {
      draft.errors.push_back(Err(edit.path, "locked", "This setting is controlled by an authoritative source."));
      continue;
    }
    if (edit.action == "reset") {
      if (!edit.value.empty()) {
        draft.errors.push_back(Err(edit.path, "invalid_action", "Reset must not include a value."));
        continue;
      }
      selections.erase(edit.path);
      continue;
    }
    if (edit.action != "set") {
      draft.errors.push_back(Err(edit.path, "invalid_action", "Use set or reset for this setting."));
      continue;
    }
    // The decoder recurses once per level.
    if (!JsonDepthWithin(edit.value)) {
      draft.errors.push_back(
          Err(edit.path, "invalid_value", "Supply one valid JSON value: " + std::string(kJsonTooDeep) + "."));
      continue;
    }
    JSONTokenReader reader(edit.value);
    auto decoded = decodeSettingValue(reader);
    if (!decoded || !reader.AtEnd()) {
      draft.errors.push_back(Err(edit.path, "invalid_value", "Supply one valid JSON value."));
      continue;
    }
    SettingValue value = std::move(*decoded);
    if (f.schema.sensitivity != "none") {
      auto resolved = resolveSettingSecrets(config, revision, value, f);
      if (!resolved) {
        draft.errors.push_back(Err(edit.path, "invalid_secret", resolved.error().text()));
        continue;
      }
      value = std::move(*resolved);
    }
    auto [converted, message] = f.schema.ValidateValue(value);
    if (!message.empty()) {
      draft.errors.push_back(Err(edit.path, "invalid_value", message));
      continue;
    }
    if (edit.path == "hotkeys.web") {
      Hotkeys h;
      if (!ToStringMap(converted, h.web) || !h.Validate()) {
        draft.errors.push_back(Err(edit.path, "invalid_value",
                                   "Use supported lowercase keys with at most one ctrl+, alt+, or meta+ prefix."));
        continue;
      }
    } else if (edit.path == "crawler.headers" || edit.path == "semantic_search.headers") {
      StringMap headers;
      std::string header_message = "Use unique HTTP header names and values without control characters.";
      if (ToStringMap(converted, headers)) header_message = validateHTTPHeaders(headers);
      if (!header_message.empty()) {
        draft.errors.push_back(Err(edit.path, "invalid_value", header_message));
        continue;
      }
    } else if (edit.path == "sensitive_content_patterns" && converted.kind() == SettingValue::Kind::kTable) {
      bool ok = true;
      for (const auto& [name, _] : converted.as_table()) ok = ok && ValidPatternName(name);
      if (!ok) {
        draft.errors.push_back(Err(edit.path, "invalid_value",
                                   "Use nonblank lowercase names of at most 128 characters without control characters."));
        continue;
      }
    }
    selections.insert_or_assign(edit.path, ToConfigValue(converted));
  }
  if (!draft.errors.empty()) return draft;

  auto candidate = composeDraft(config, selections);
  if (!candidate) {
    draft.errors.push_back(Err("", kCodeInvalidConfiguration, "Cannot compose the candidate configuration."));
    return draft;
  }
  draft.errors = candidate->ValidateFields();
  if (names_directories) {
    for (std::size_t i = 0; i < candidate->indexer.directories.size(); ++i) {
      const std::string m = Directory::validateSetting(&candidate->indexer.directories[i]);
      if (!m.empty()) {
        draft.errors.push_back(Err("indexer.directories", kCodeInvalidValue, fmt::format("Directory {}: {}", i + 1, m)));
      }
    }
  }
  for (const auto& check : checks) {
    auto more = check(*candidate);
    draft.errors.insert(draft.errors.end(), more.begin(), more.end());
  }
  if (!draft.errors.empty()) return draft;
  if (!candidate->Validate()) {
    draft.errors.push_back(Err("", kCodeInvalidConfiguration, "The complete configuration is invalid."));
    return draft;
  }
  draft.candidate = std::move(*candidate);
  return draft;
}

}  // namespace vesko::config
