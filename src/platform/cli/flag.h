// Command-line flags: typed values with a default, an optional one-letter
// shorthand, a help text and a "given on the command line" state.
//
// A flag is created through a FlagSet, which owns it; commands hold two sets
// (local and persistent, see command.h). Values are parsed from their text
// form with Set; a handler reads them back with the accessor of the flag's
// own type.
#ifndef VESKO_PLATFORM_CLI_FLAG_H_
#define VESKO_PLATFORM_CLI_FLAG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vesko::platform::cli {

enum class FlagType {
  kText,      // "string"
  kBool,      // no value needed: "--force" is "--force=true"
  kInt,       // "int" (64 bits wide)
  kUint,      // "uint"
  kInt64,     // "int64"
  kDuration,  // "duration": "10s", "1m30s"
  kTextList,  // "stringArray": every use adds one value
  kKeyValue,  // "stringToString": every use adds KEY=VALUE; a later key replaces the earlier
};

class Flag {
 public:
  using KeyValues = std::vector<std::pair<std::string, std::string>>;

  Flag(std::string name, char shorthand, FlagType type, std::string usage);
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // 0: none
  FlagType type() const { return type_; }
  const std::string& usage() const { return usage_; }

  // True once the command line gave the flag (also when it gave the default).
  bool changed() const { return changed_; }

  bool hidden() const { return hidden_ || !deprecated_.empty(); }
  void set_hidden(bool hidden) { hidden_ = hidden; }
  // The raw hidden mark, without the hiding that deprecation implies.
  bool hidden_mark() const { return hidden_; }

  // A deprecated flag still works, is left out of help and completion, and
  // prints "Flag --NAME has been deprecated, NOTICE" when used.
  const std::string& deprecated() const { return deprecated_; }
  void set_deprecated(std::string notice) { deprecated_ = std::move(notice); }

  // Free-form annotations: a key with a list of values.
  void Annotate(std::string key, std::vector<std::string> values) { annotations_[std::move(key)] = std::move(values); }
  const std::vector<std::string>* Annotation(std::string_view key) const;

  // Current values; each accessor belongs to its types only (others read the
  // zero value of the accessor).
  const std::string& text() const { return value_.text; }                // kText
  bool boolean() const { return value_.boolean; }                        // kBool
  std::int64_t integer() const { return value_.integer; }                // kInt, kInt64
  std::uint64_t unsigned_integer() const { return value_.unsigned_integer; }  // kUint
  Duration duration() const { return value_.duration; }                  // kDuration
  const std::vector<std::string>& list() const { return value_.list; }   // kTextList
  const KeyValues& key_values() const { return value_.key_values; }      // kKeyValue

  // Parses `text` as one use of the flag and marks it given. Errors:
  // `invalid argument "TEXT" for --NAME: REASON`.
  Status Set(std::string_view text);
  // Back to the default, not given.
  void Reset();

  // "string", "int", "uint", "int64", "duration", "stringArray",
  // "stringToString"; empty for booleans.
  std::string_view TypeName() const;
  bool TakesValue() const { return type_ != FlagType::kBool; }
  // The default as help shows it ("\"config.yml\"", "10", "1s", "true"), or
  // empty when the default is empty, false or zero.
  std::string DefaultText() const;

  // Default setters, used by the FlagSet constructors.
  void SetDefaultText(std::string v) { default_.text = value_.text = std::move(v); }
  void SetDefaultBool(bool v) { default_.boolean = value_.boolean = v; }
  void SetDefaultInt(std::int64_t v) { default_.integer = value_.integer = v; }
  void SetDefaultUint(std::uint64_t v) { default_.unsigned_integer = value_.unsigned_integer = v; }
  void SetDefaultDuration(Duration v) { default_.duration = value_.duration = v; }

 private:
  struct Values {
    std::string text;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    Duration duration{};
    std::vector<std::string> list;
    KeyValues key_values;
  };

  std::string name_;
  char shorthand_;
  FlagType type_;
  std::string usage_;
  bool changed_ = false;
  bool hidden_ = false;
  std::string deprecated_;
  std::map<std::string, std::vector<std::string>, std::less<>> annotations_;
  Values value_;
  Values default_;
};

// An ordered set of flags with unique names and shorthands. Registering a
// name or shorthand twice is a programming error and stops the process.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& Text(std::string name, char shorthand, std::string def, std::string usage);
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage);
  Flag& Int(std::string name, char shorthand, std::int64_t def, std::string usage);
  Flag& Uint(std::string name, char shorthand, std::uint64_t def, std::string usage);
  Flag& Int64(std::string name, char shorthand, std::int64_t def, std::string usage);
  Flag& DurationFlag(std::string name, char shorthand, Duration def, std::string usage);
  Flag& TextList(std::string name, char shorthand, std::string usage);
  Flag& KeyValue(std::string name, char shorthand, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  // Fails with "flag --NAME does not exist" when there is no such flag.
  Status MarkDeprecated(std::string_view name, std::string notice);

  // In registration order.
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::string name, char shorthand, FlagType type, std::string usage);

  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace vesko::platform::cli

#endif  // VESKO_PLATFORM_CLI_FLAG_H_
