// The settings editor's vocabulary: dynamic setting values, the schemas that
// describe every editable setting, and the checks of values against them.
#ifndef VESKO_CONFIG_SETTING_H_
#define VESKO_CONFIG_SETTING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/value.h"

namespace vesko::config {

struct Config;

// A setting value: absent, boolean, integer, floating-point number, number
// text (a JSON number kept as written), string, list, table, or a record
// member of the configuration (read from a Config; not an editable object).
class SettingValue {
 public:
  enum class Kind { kAbsent, kBool, kInt, kDouble, kNumberText, kString, kList, kTable, kRecord };
  using List = std::vector<SettingValue>;
  using Table = std::map<std::string, SettingValue, std::less<>>;

  SettingValue() = default;
  SettingValue(bool b) : kind_(Kind::kBool), b_(b) {}
  SettingValue(int i) : kind_(Kind::kInt), i_(i) {}
  SettingValue(std::int64_t i) : kind_(Kind::kInt), i_(i) {}
  SettingValue(double d) : kind_(Kind::kDouble), d_(d) {}
  SettingValue(const char* s) : kind_(Kind::kString), s_(s) {}
  SettingValue(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}
  SettingValue(std::string_view s) : kind_(Kind::kString), s_(s) {}
  SettingValue(List l) : kind_(Kind::kList), list_(std::make_shared<List>(std::move(l))) {}
  SettingValue(Table t) : kind_(Kind::kTable), table_(std::make_shared<Table>(std::move(t))) {}

  static SettingValue NumberText(std::string text);
  // A list without storage, as distinct from an empty list.
  static SettingValue NullList();
  // A record member; `fields` by configuration key.
  static SettingValue Record(Table fields);
  // Converts a dynamic configuration value (null becomes absent).
  static SettingValue From(const Value& v);

  Kind kind() const { return kind_; }
  bool is_absent() const { return kind_ == Kind::kAbsent; }
  bool is_null_list() const { return kind_ == Kind::kList && !list_; }
  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }
  double as_double() const { return d_; }
  // The string, or the number text.
  const std::string& as_string() const { return s_; }
  const List& as_list() const;
  const Table& as_table() const;  // tables and records

  friend bool operator==(const SettingValue& a, const SettingValue& b);

 private:
  Kind kind_ = Kind::kAbsent;
  bool b_ = false;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Table> table_;
};

struct SettingProperty;

// How the settings editor shows and checks one value.
struct SettingSchema {
  std::string type;         // string, integer, number, boolean, list, dictionary, object; unknown
  std::string control;      // text, select, url, secret, number, switch, list, dictionary, object; none
  std::string collection;   // none, replace; unknown
  std::string sensitivity;  // none, secret, url, mixed; unknown
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  std::int64_t max_length = 0;  // characters; 0: no limit
  std::int64_t min_length = 0;
  std::int64_t max_items = 0;  // 0: no limit
  std::vector<std::string> choices;
  std::map<std::string, std::string> choice_labels;
  std::string key_label;
  std::string value_label;
  std::shared_ptr<SettingSchema> items;  // owned; deep-copied by Clone
  std::vector<SettingProperty> properties;
  std::vector<std::string> secret_scope;

  // A deep copy (items included).
  SettingSchema Clone() const;
  // "incomplete or inconsistent setting schema" when the schema is not
  // complete and self-consistent.
  Status ValidateDefinition() const;
  // The canonical form of `value`, or a message for the user.
  std::pair<SettingValue, std::string> ValidateValue(const SettingValue& value) const;

  friend bool operator==(const SettingSchema& a, const SettingSchema& b);
};

struct SettingProperty {
  std::string name;
  std::string label;
  std::string description;
  bool required = false;
  SettingSchema schema;

  friend bool operator==(const SettingProperty&, const SettingProperty&) = default;
};

// JSON forms as the settings editor receives them: table keys in ascending
// order, number text as written, empty schema fields left out.
std::string ToJSON(const SettingValue& value);
std::string ToJSON(const SettingSchema& schema);

// The schema of placeholders the editor cannot change.
SettingSchema PlaceholderSchema();

// A reader of JSON tokens that keeps numbers as their text.
class JSONTokenReader {
 public:
  enum class Kind { kBeginObject, kEndObject, kBeginArray, kEndArray, kString, kNumber, kBool, kNull };
  struct Token {
    Kind kind;
    std::string text;  // string contents, number text
    bool b = false;
  };
  explicit JSONTokenReader(std::string_view input) : in_(input) {}
  // The next token; "unexpected end of JSON input" at the end, or a syntax
  // error for malformed JSON.
  Result<Token> Next();
  // True when the current container has another element.
  bool More();
  // True when only white space is left.
  bool AtEnd();

 private:
  void SkipSpace();
  Result<std::string> ReadString();
  std::string_view in_;
  std::size_t pos_ = 0;
  // Per open container: whether an element was read, and whether it is an
  // object expecting a key (true) or a value after its key (false).
  struct Frame {
    bool object;
    bool has_element = false;
    bool want_value = false;
  };
  std::vector<Frame> stack_;
};

// Reads one JSON value: objects become tables ("invalid object key",
// "duplicate object key"), arrays lists, numbers number text, null absent.
Result<SettingValue> decodeSettingValue(JSONTokenReader& reader);

// The value at a dotted setting path of the record (keys compared exactly),
// or absent.
SettingValue settingValue(const Config& config, std::string_view path);

// False for absent, empty tables, lists and strings, and zero values.
bool settingHasValue(const SettingValue& value);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_SETTING_H_
