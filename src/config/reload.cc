// Reload support: comparing a live record with its sources, rebuilding it,
// and the redacted view of a record.
#include <filesystem>
#include <set>

#include <boost/url.hpp>

#include "base/file.h"
#include "config/catalog.h"
#include "config/composition.h"
#include "config/config.h"
#include "config/fields.h"
#include "config/setting.h"
#include "config/store.h"

namespace vesko::config {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Deep equality of two load compositions. The defaults record is built
// from the fixed defaults and differs only by its data directory.
bool SameComposition(const LoadComposition& a, const LoadComposition& b) {
  const std::string da = a.defaults ? a.defaults->app.directory : std::string();
  const std::string db = b.defaults ? b.defaults->app.directory : std::string();
  return da == db && a.authoritative == b.authoritative && a.sources == b.sources && a.managed == b.managed &&
         a.main_digest == b.main_digest && a.managed_digest == b.managed_digest;
}

Value StringsValue(const std::vector<std::string>& list) {
  Value::List out;
  for (const auto& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

Value StringTableValue(const StringMap& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  return Value(std::move(out));
}

// Declared ahead because FileRecord and FileValue call each other: a record hands its members to
// FileValue, which hands nested records, and lists and tables of them, back to FileRecord.
template <class Member>
Value FileValue(const Member& m);

template <SettingsRecord R>
Value FileRecord(const R& r) {
  Value::Map out;
  ForEachField<R>([&](const auto& field) {
    if (field.flags & kFieldTerminalOnly) return;
    out.emplace(field.key, FileValue(r.*(field.member)));
  });
  return Value(std::move(out));
}

template <class Member>
Value FileValue(const Member& m) {
  if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
    return StringsValue(m);
  } else if constexpr (std::is_same_v<Member, StringMap>) {
    return StringTableValue(m);
  } else if constexpr (SettingsRecord<Member>) {
    return FileRecord(m);
  } else if constexpr (IsRecordList<Member>::value) {
    Value::List out;
    for (const auto& r : m) out.push_back(FileRecord(r));
    return Value(std::move(out));
  } else if constexpr (IsRecordTable<Member>::value) {
    Value::Map out;
    for (const auto& [name, r] : m) out.emplace(name, FileRecord(r));
    return Value(std::move(out));
  } else {
    return Value(m);  // scalars and free-form tables
  }
}

// The record as it would be written to a configuration file: members
// without a configuration key (terminal settings, rules) are left out.
Value RecordValue(const Config& c) { return FileRecord(c); }

// Expects a key already in lower case. "secret" and "password" count anywhere in the key, while
// the other names must match whole or, for "_token", as a suffix: access_token is hidden, but
// token_url is not and goes through the URL handling of redactMap instead.
bool SecretLikeKey(std::string_view key) {
  return key.find("secret") != std::string_view::npos || key.find("password") != std::string_view::npos ||
         key == "token" || key.ends_with("_token") || key == "api_key" || key == "authorization" ||
         key == "extra_args" || key == "args";
}

}  // namespace

std::string redactURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::string(kRedacted);
  boost::urls::url u(*parsed);
  if (u.has_userinfo()) {
    u.set_user(kRedacted);
    u.remove_password();
  }
  if (u.has_query()) {
    std::set<std::string> names;
    // The names are copied out first because u.params() is a view of the query that remove_query
    // deletes. The set also sorts and merges them: ?b=1&a=2&b=3 comes back as a and b, once each,
    // with the values hidden.
    for (const auto& p : u.params()) names.insert(p.key);
    u.remove_query();
    auto params = u.params();
    for (const auto& name : names) params.append({name, kRedacted});
  }
  if (u.has_fragment() && !u.fragment().empty()) u.set_fragment(kRedacted);
  return std::string(u.buffer());
}

void redactMap(Value::Map& m) {
  for (auto& [key, value] : m) {
    const std::string lower = Lower(key);
    // The keys below this one name patterns, so the walk stops here; otherwise a pattern named
    // password would lose its text.
    if (lower == "sensitive_content_patterns") continue;
    if (SecretLikeKey(lower)) {
      // Null and the empty string stay, so a reader can tell an unset credential from a set one.
      // Other values are replaced whole, even a list or a map, and are not walked further.
      if (!value.is_null() && !(value.is_string() && value.as_string().empty())) value = Value(kRedacted);
      continue;
    }
    if (value.is_map()) {
      if (lower == "headers") {
        for (auto& [_, v] : value.as_map()) v = Value(kRedacted);
      } else {
        redactMap(value.as_map());
      }
    } else if (value.is_list()) {
      for (auto& item : value.as_list()) {
        if (!item.is_map()) continue;
        // Sets the marker even on a cookie that had no value; its other members, such as the
        // domain, go through the walk below.
        if (lower == "cookies") item.as_map().insert_or_assign("value", Value(kRedacted));
        redactMap(item.as_map());
      }
    } else if (value.is_string()) {
      const std::string& s = value.as_string();
      if (lower == "database") {
        if (s.find('=') != std::string::npos) value = Value(kRedacted);
      } else if (s.find("://") != std::string::npos) {
        value = Value(redactURL(s));
      }
    }
  }
}

Result<std::string> Config::SourcePath() const {
  // fname is used only when no search was asked for; otherwise the lookup runs on every call and
  // may give another file than the one loaded.
  if (search_source.empty()) return fname;
  return ResolvePath(search_source, false);
}

bool Config::SameSources(const Config& other) const {
  return composition && other.composition && SameComposition(*composition, *other.composition);
}

namespace {

// A record composed from the sources as they are now, searching again for
// the file when the live record's file was searched for.
Result<Config> composeAgain(const Config& live, const std::vector<Override>& overrides) {
  VESKO_ASSIGN_OR_RETURN(std::string path, live.SourcePath());
  VESKO_ASSIGN_OR_RETURN(Config fresh, loadSelected(path, true, overrides));
  // loadSelected is given only the resolved path, so the search is carried over by hand; without
  // it the next reload would stay with this file.
  fresh.search_source = live.search_source;
  return fresh;
}

}  // namespace

bool Config::SourcesUnchanged(const std::vector<Override>& overrides) const {
  if (!composition) return false;
  auto fresh = composeAgain(*this, overrides);
  if (!fresh || !fresh->composition) return false;
  return SameComposition(*composition, *fresh->composition);
}

Result<std::optional<Config>> Config::PendingConfiguration(const std::vector<Override>& overrides) const {
  VESKO_ASSIGN_OR_RETURN(Config fresh, composeAgain(*this, overrides));
  // Compared before validation: unchanged sources give an empty optional, changed ones a validated
  // record, and a failed load or check an error. A live record without a composition is treated as
  // changed.
  if (composition && fresh.composition && SameComposition(*composition, *fresh.composition)) {
    return std::optional<Config>();
  }
  VESKO_RETURN_IF_ERROR(fresh.Validate());
  return std::optional<Config>(std::move(fresh));
}

// Builds a separate record and returns it only when each step has passed; the live one is const
// here, so a failure leaves it as it was.
Result<Config> Config::Reload(const std::vector<Override>& overrides) const {
  VESKO_ASSIGN_OR_RETURN(Config fresh, composeAgain(*this, overrides));
  VESKO_RETURN_IF_ERROR(fresh.Validate());
  // FullPath is asked of the live record, so the rules come from its data directory even when the
  // new configuration names another.
  auto bytes = ReadFile(FullPath("rules.json"));
  if (!bytes) return Fail(Error::WithCause("cannot read rules.json; active configuration retained", bytes.error()));
  fresh.rules.reset();
  if (auto st = fresh.parseRules(*bytes); !st) {
    return Fail(Error::WithCause("invalid rules.json; active configuration retained", st.error()));
  }
  // These stay as they are in the running record, whatever the sources now say.
  fresh.secret_key = secret_key;
  fresh.tui = tui;
  fresh.tui_path = tui_path;
  fresh.hotkeys.tui = hotkeys.tui;
  return fresh;
}

Result<Value> Config::Redacted() const {
  // Works on a Value tree built from the record, not on the record. redactMap goes first and
  // judges by key name; the loop below then hides set values that the field metadata marks as
  // secret or url.
  Value root = RecordValue(*this);
  redactMap(root.as_map());
  std::vector<const FieldMetadata*> entries;
  const auto& catalog = SharedFieldCatalog();
  for (const auto& f : catalog) entries.push_back(&f);
  for (const auto& [_, f] : ExtractorSettings()) entries.push_back(&f);
  for (const FieldMetadata* f : entries) {
    if (f->schema.sensitivity != "secret" && f->schema.sensitivity != "url") continue;
    Value* cur = &root;
    const auto parts = SplitKey(f->path);
    for (std::size_t i = 0; i < parts.size() && cur != nullptr; ++i) {
      if (!cur->is_map()) {
        cur = nullptr;
        break;
      }
      auto it = cur->as_map().find(parts[i]);
      // A path with a missing part ends as null and is passed over, as is one that meets something
      // other than a map, such as a marker put there by redactMap.
      cur = it == cur->as_map().end() ? nullptr : &it->second;
    }
    if (cur != nullptr && settingHasValue(SettingValue::From(*cur))) *cur = Value(kRedacted);
  }
  Value& backend = root.as_map().at("crawler").as_map().at("backend_options");
  // A socket URL with just a host and a path would pass through redactMap unchanged, so it is
  // replaced whole here.
  if (auto it = backend.as_map().find("socket");
      it != backend.as_map().end() && it->second.is_string() && !it->second.as_string().empty()) {
    it->second = Value(kRedacted);
  }
  return root;
}

}  // namespace vesko::config
