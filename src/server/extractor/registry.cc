// Registration, configuration and the settings editor's view of the
// extractors.
#include "server/extractor/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include <unicode/unistr.h>

#include "config/catalog.h"
#include "files/extract/extract.h"
#include "server/extractor/internal.h"

namespace vesko::server::extractor {

const Error ErrInvalidExtractor = Error::Sentinel("invalid extractor");
const Error ErrDuplicateExtractor = Error::Sentinel("duplicate extractor");

namespace internal {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Full Unicode case folding, for comparing names ignoring case.
std::string Fold(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

config::Value ToValue(const config::SettingValue& v) {
  using K = config::SettingValue::Kind;
  switch (v.kind()) {
    case K::kAbsent:
      return config::Value();
    case K::kBool:
      return config::Value(v.as_bool());
    case K::kInt:
      return config::Value(v.as_int());
    case K::kDouble:
      return config::Value(v.as_double());
    case K::kNumberText: {
      const std::string& t = v.as_string();
      if (t.find_first_of(".eE") == std::string::npos) {
        char* end = nullptr;
        const long long i = std::strtoll(t.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') return config::Value(static_cast<std::int64_t>(i));
      }
      return config::Value(std::strtod(t.c_str(), nullptr));
    }
    case K::kString:
      return config::Value(v.as_string());
    case K::kList: {
      config::Value::List out;
      if (!v.is_null_list()) {
        for (const auto& e : v.as_list()) out.push_back(ToValue(e));
      }
      return config::Value(std::move(out));
    }
    case K::kTable:
    case K::kRecord: {
      config::Value::Map out;
      for (const auto& [k, e] : v.as_table()) out.emplace(k, ToValue(e));
      return config::Value(std::move(out));
    }
  }
  return config::Value();
}

}  // namespace internal

namespace {

using internal::LowerASCII;
using internal::ToValue;
using internal::Trim;
using internal::Fold;

std::string OptionPath(std::string_view name, std::string_view key) {
  std::string out = "extractors.";
  out += name;
  out += ".options.";
  out += key;
  return out;
}

const sdk::OptionDescriber* Describer(const sdk::Extractor* e) { return dynamic_cast<const sdk::OptionDescriber*>(e); }

}  // namespace

Settings SettingsFrom(const std::map<std::string, config::Extractor>& section) {
  Settings out;
  for (const auto& [name, e] : section) out.emplace(name, e);
  return out;
}

Status Registry::validate(const sdk::Extractor* e) const {
  if (e == nullptr) return Fail(Error::WithCause(ErrInvalidExtractor.text() + ": value is nil", ErrInvalidExtractor));
  const std::string raw = e->Name();
  const std::string name(Trim(raw));
  if (name.empty()) {
    return Fail(Error::WithCause(ErrInvalidExtractor.text() + ": name is empty", ErrInvalidExtractor));
  }
  const sdk::Capabilities caps = e->Capabilities();
  if (!caps.Enrich && !caps.Extract && !caps.Preview) {
    return Fail(Error::WithCause(ErrInvalidExtractor.text() + ": " + name + " declares no capabilities",
                                 ErrInvalidExtractor));
  }
  if (const auto* d = Describer(e)) {
    std::set<std::string> seen;
    for (const auto& m : d->OptionMetadata()) {
      if (!m.Validate()) {
        return Fail(Error::WithCause(ErrInvalidExtractor.text() + ": " + name + " has invalid option metadata",
                                     ErrInvalidExtractor));
      }
      if (!seen.insert(m.Key).second) {
        return Fail(Error::WithCause(ErrInvalidExtractor.text() + ": " + name + " has duplicate option metadata",
                                     ErrInvalidExtractor));
      }
    }
  }
  const std::string folded = Fold(name);
  for (const auto& existing : extractors_) {
    if (Fold(existing->Name()) == folded) {
      return Fail(Error::WithCause(ErrDuplicateExtractor.text() + ": " + name, ErrDuplicateExtractor));
    }
  }
  return Ok();
}

Status Registry::Register(ExtractorPtr extractor) {
  std::unique_lock lock(mu_);
  VESKO_RETURN_IF_ERROR(validate(extractor.get()));
  enabledDefaults_[LowerASCII(extractor->Name())] = extractor->GetConfig()->enable;
  extractors_.push_back(std::move(extractor));
  return Ok();
}

void Registry::Replace(const Registry& other) {
  if (&other == this) return;
  std::vector<ExtractorPtr> list;
  std::map<std::string, bool, std::less<>> defaults;
  {
    std::shared_lock lock(other.mu_);
    list = other.extractors_;
    defaults = other.enabledDefaults_;
  }
  std::unique_lock lock(mu_);
  extractors_ = std::move(list);
  enabledDefaults_ = std::move(defaults);
}

std::vector<ExtractorPtr> Registry::Extractors() const {
  std::shared_lock lock(mu_);
  return extractors_;
}

bool Registry::EnabledDefault(std::string_view lower_name) const {
  std::shared_lock lock(mu_);
  auto it = enabledDefaults_.find(lower_name);
  return it != enabledDefaults_.end() && it->second;
}

Status Registry::Init(const Settings& settings) {
  for (const ExtractorPtr& e : Extractors()) {
    const std::string name = LowerASCII(e->Name());
    const config::Extractor current = e->GetConfig()->Clone();
    auto merged = std::make_shared<config::Extractor>();
    merged->enable = current.enable;
    merged->options = current.options;
    merged->enable_omitted = false;
    if (auto it = settings.find(name); it != settings.end() && it->second) {
      const config::Extractor given = it->second->Clone();
      if (!given.enable_omitted) merged->enable = given.enable;
      for (const auto& [key, value] : given.options) merged->options[key] = value;
    }
    if (const auto* d = Describer(e.get())) {
      for (const auto& m : d->OptionMetadata()) {
        auto opt = merged->options.find(m.Key);
        if (opt == merged->options.end()) continue;
        auto [normal, message] = m.Schema.ValidateValue(config::SettingValue::From(opt->second));
        if (!message.empty()) {
          return Fail(config::FieldError{OptionPath(name, m.Key), config::kCodeInvalidValue, message}.AsError());
        }
        opt->second = ToValue(normal);
      }
    }
    if (auto ok = e->SetConfig(std::move(merged)); !ok) return FailWrap("extractor " + e->Name(), ok.error());
  }
  return Ok();
}

std::vector<config::FieldMetadata> Registry::ConfigurationFields(const Settings* settings) const {
  std::shared_lock lock(mu_);
  std::vector<config::FieldMetadata> out;
  for (const ExtractorPtr& e : extractors_) {
    const std::string display = e->Name();
    const std::string name = LowerASCII(display);
    config::FieldMetadata enable;
    enable.path = "extractors." + name + ".enable";
    enable.category = "extractors";
    enable.group = display;
    enable.label = "Enable " + display;
    enable.description = e->Description();
    enable.schema.type = "boolean";
    enable.schema.control = "switch";
    enable.schema.collection = "none";
    enable.schema.sensitivity = "none";
    auto def = enabledDefaults_.find(name);
    enable.default_value = config::SettingValue(def != enabledDefaults_.end() && def->second);
    enable.effect = "runtime";
    out.push_back(std::move(enable));

    std::set<std::string> declared;
    if (const auto* d = Describer(e.get())) {
      for (const auto& m : d->OptionMetadata()) {
        declared.insert(m.Key);
        config::FieldMetadata f;
        f.path = OptionPath(name, m.Key);
        f.category = "extractors";
        f.group = display;
        f.label = m.Label;
        f.description = m.Description;
        f.schema = m.Schema.Clone();
        if (m.Schema.sensitivity == "none") f.default_value = m.Default;
        f.effect = m.Effect;
        f.read_only_reason = m.ReadOnlyReason;
        out.push_back(std::move(f));
      }
    }
    std::set<std::string> undeclared;
    const sdk::ConfigPtr current = e->GetConfig();
    for (const auto& [key, value] : current->options) {
      if (!declared.contains(key)) undeclared.insert(key);
    }
    if (settings != nullptr) {
      if (auto it = settings->find(name); it != settings->end() && it->second) {
        for (const auto& [key, value] : it->second->options) {
          if (!declared.contains(key)) undeclared.insert(key);
        }
      }
    }
    for (const std::string& key : undeclared) {
      config::FieldMetadata f;
      f.path = OptionPath(name, key);
      f.category = "extractors";
      f.label = key;
      f.description = "This option has no editing metadata.";
      f.schema.type = "unknown";
      f.schema.control = "none";
      f.schema.collection = "unknown";
      f.schema.sensitivity = "unknown";
      f.read_only_reason = "Undescribed options are file managed.";
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<config::FieldState> Registry::ConfigurationStates(const config::Config& cfg,
                                                              std::string_view revision) const {
  config::Config copy = cfg;
  copy.extractors.clear();
  for (const ExtractorPtr& e : Extractors()) {
    const std::string name = LowerASCII(e->Name());
    config::Extractor state = e->GetConfig()->Clone();
    if (auto it = cfg.extractors.find(name); it != cfg.extractors.end()) {
      if (!it->second.enable_omitted) state.enable = it->second.enable;
      for (const auto& [key, value] : it->second.options) state.options[key] = value;
    }
    copy.extractors[name] = std::move(state);
  }
  const Settings own = SettingsFrom(cfg.extractors);
  return config::FieldStatesForRevision(copy, revision, ConfigurationFields(&own));
}

Result<std::unique_ptr<Registry>> NewRegistry(std::vector<ExtractorPtr> extractors) {
  auto r = std::make_unique<Registry>();
  for (ExtractorPtr& e : extractors) VESKO_RETURN_IF_ERROR(r->Register(std::move(e)));
  return r;
}

std::unique_ptr<Registry> mustNewRegistry(std::vector<ExtractorPtr> extractors) {
  auto r = NewRegistry(std::move(extractors));
  if (!r) {
    std::fprintf(stderr, "extractor registry: %s\n", r.error().text().c_str());
    std::abort();
  }
  return *std::move(r);
}

std::unique_ptr<Registry> NewDefaultRegistry() { return mustNewRegistry(DefaultExtractors()); }

std::vector<config::FieldError> ValidateConfiguration(const Settings& settings) {
  std::vector<config::FieldError> out;
  const config::FieldError invalid_extractor_template{"", config::kCodeInvalidExtractor,
                                                      "Check this extractor's option names, types, and values."};
  std::set<std::string> names;
  for (const ExtractorPtr& e : DefaultExtractors()) {
    const std::string name = LowerASCII(e->Name());
    names.insert(name);
    auto it = settings.find(name);
    if (it == settings.end()) continue;
    config::FieldError invalid = invalid_extractor_template;
    invalid.path = "extractors." + name;
    if (!it->second) {
      out.push_back(invalid);
      continue;
    }
    auto one = mustNewRegistry({e});
    Settings only;
    only.emplace(name, it->second);
    if (auto ok = one->Init(only); !ok) {
      if (auto field = config::FindFieldError(ok.error())) {
        out.push_back(*field);
      } else {
        out.push_back(invalid);
      }
    }
  }
  for (const auto& [key, value] : settings) {
    if (!names.contains(key)) {
      out.push_back({"extractors", "unknown_extractor", "Use a registered lower case extractor name."});
    }
  }
  return out;
}

Registry& DefaultRegistry() {
  static Registry* const registry = [] {
    auto* r = new Registry();
    r->Replace(*NewDefaultRegistry());
    return r;
  }();
  return *registry;
}

const files::extract::Extractor& DefaultFileExtractor() {
  // Previews read PDFs with the built-in reader: no external command.
  static const files::extract::Extractor* const extractor = new files::extract::Extractor(config::PDFParser{});
  return *extractor;
}

Status RegisterSettings() {
  static const Status result = config::RegisterExtractorSettings(DefaultRegistry().ConfigurationFields(nullptr));
  return result;
}

Status Init(const Settings& settings) { return DefaultRegistry().Init(settings); }

}  // namespace vesko::server::extractor
