#include "platform/cli/flag.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace vesko::platform::cli {
namespace {

std::unexpected<Error> InvalidArgument(std::string_view text, const std::string& name, std::string_view reason) {
  return Fail("invalid argument " + Quote(text) + " for --" + name + ": " + std::string(reason));
}

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool ParseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace

Flag::Flag(std::string name, char shorthand, FlagType type, std::string usage)
    : name_(std::move(name)), shorthand_(shorthand), type_(type), usage_(std::move(usage)) {}

const std::vector<std::string>* Flag::Annotation(std::string_view key) const {
  const auto it = annotations_.find(key);
  return it == annotations_.end() ? nullptr : &it->second;
}

Status Flag::Set(std::string_view text) {
  switch (type_) {
    case FlagType::kText:
      value_.text.assign(text);
      break;
    case FlagType::kBool:
      if (!ParseBool(text, value_.boolean)) return InvalidArgument(text, name_, "expected true or false");
      break;
    case FlagType::kInt:
    case FlagType::kInt64:
      if (!ParseNumber(text, value_.integer)) return InvalidArgument(text, name_, "expected an integer");
      break;
    case FlagType::kUint:
      if (!ParseNumber(text, value_.unsigned_integer)) {
        return InvalidArgument(text, name_, "expected a non-negative integer");
      }
      break;
    case FlagType::kDuration: {
      auto d = ParseDuration(text);
      if (!d) return InvalidArgument(text, name_, d.error().text());
      value_.duration = *d;
      break;
    }
    case FlagType::kTextList:
      // The first use replaces the default list; later uses add to it.
      if (!changed_) value_.list.clear();
      value_.list.emplace_back(text);
      break;
    case FlagType::kKeyValue: {
      const auto eq = text.find('=');
      if (eq == std::string_view::npos) return InvalidArgument(text, name_, "expected KEY=VALUE");
      if (!changed_) value_.key_values.clear();
      const std::string_view key = text.substr(0, eq);
      const std::string_view val = text.substr(eq + 1);
      bool replaced = false;
      for (auto& [k, v] : value_.key_values) {
        if (k == key) {
          v.assign(val);
          replaced = true;
          break;
        }
      }
      if (!replaced) value_.key_values.emplace_back(std::string(key), std::string(val));
      break;
    }
  }
  changed_ = true;
  return Ok();
}

void Flag::Reset() {
  changed_ = false;
  value_ = default_;
}

std::string_view Flag::TypeName() const {
  switch (type_) {
    case FlagType::kText:
      return "string";
    case FlagType::kBool:
      return "";
    case FlagType::kInt:
      return "int";
    case FlagType::kUint:
      return "uint";
    case FlagType::kInt64:
      return "int64";
    case FlagType::kDuration:
      return "duration";
    case FlagType::kTextList:
      return "stringArray";
    case FlagType::kKeyValue:
      return "stringToString";
  }
  return "";
}

std::string Flag::DefaultText() const {
  switch (type_) {
    case FlagType::kText:
      return default_.text.empty() ? std::string() : Quote(default_.text);
    case FlagType::kBool:
      return default_.boolean ? "true" : "";
    case FlagType::kInt:
    case FlagType::kInt64:
      return default_.integer == 0 ? std::string() : std::to_string(default_.integer);
    case FlagType::kUint:
      return default_.unsigned_integer == 0 ? std::string() : std::to_string(default_.unsigned_integer);
    case FlagType::kDuration:
      return default_.duration == Duration::zero() ? std::string() : FormatDuration(default_.duration);
    case FlagType::kTextList:
    case FlagType::kKeyValue:
      return "";
  }
  return "";
}

Flag& FlagSet::Add(std::string name, char shorthand, FlagType type, std::string usage) {
  if (Lookup(name) != nullptr || (shorthand != 0 && LookupShorthand(shorthand) != nullptr)) {
    // The flag tables are fixed at build time; a clash is a programming error.
    std::fprintf(stderr, "flag --%s (or its shorthand) is registered twice\n", name.c_str());
    std::abort();
  }
  flags_.push_back(std::make_unique<Flag>(std::move(name), shorthand, type, std::move(usage)));
  return *flags_.back();
}

Flag& FlagSet::Text(std::string name, char shorthand, std::string def, std::string usage) {
  Flag& f = Add(std::move(name), shorthand, FlagType::kText, std::move(usage));
  f.SetDefaultText(std::move(def));
  return f;
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  Flag& f = Add(std::move(name), shorthand, FlagType::kBool, std::move(usage));
  f.SetDefaultBool(def);
  return f;
}

Flag& FlagSet::Int(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag& f = Add(std::move(name), shorthand, FlagType::kInt, std::move(usage));
  f.SetDefaultInt(def);
  return f;
}

Flag& FlagSet::Uint(std::string name, char shorthand, std::uint64_t def, std::string usage) {
  Flag& f = Add(std::move(name), shorthand, FlagType::kUint, std::move(usage));
  f.SetDefaultUint(def);
  return f;
}

Flag& FlagSet::Int64(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag& f = Add(std::move(name), shorthand, FlagType::kInt64, std::move(usage));
  f.SetDefaultInt(def);
  return f;
}

Flag& FlagSet::DurationFlag(std::string name, char shorthand, Duration def, std::string usage) {
  Flag& f = Add(std::move(name), shorthand, FlagType::kDuration, std::move(usage));
  f.SetDefaultDuration(def);
  return f;
}

Flag& FlagSet::TextList(std::string name, char shorthand, std::string usage) {
  return Add(std::move(name), shorthand, FlagType::kTextList, std::move(usage));
}

Flag& FlagSet::KeyValue(std::string name, char shorthand, std::string usage) {
  return Add(std::move(name), shorthand, FlagType::kKeyValue, std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  if (shorthand == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

Status FlagSet::MarkDeprecated(std::string_view name, std::string notice) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Fail("flag --" + std::string(name) + " does not exist");
  f->set_deprecated(std::move(notice));
  return Ok();
}

}  // namespace vesko::platform::cli
