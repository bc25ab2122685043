// The generic value tree the mapping walk reads: callers build one from their
// records (member names, tags, embedded and visible flags), from maps of
// field values or from parsed JSON.
#ifndef KORVI_MAPPING_VALUE_VALUE_H_
#define KORVI_MAPPING_VALUE_VALUE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvi/analysis/datetime/datetime.h"

namespace korvi::mapping {

// One member of a record.
struct MemberInfo {
  std::string name;      // declared name
  std::string tag;       // tag text: space-separated key:"value" entries
  bool embedded = false;  // included by its type alone
  bool visible = true;    // hidden members are never read
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, Text, Time, IP, List, Array, Map, Record, Reference, Other };

  static Value Null() { return Value(Kind::Null); }
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Uint(std::uint64_t u);
  static Value Float(double f);
  static Value Text(std::string s);
  static Value Time(analysis::datetime::Instant t, int offset_seconds = 0);
  // 4 or 16 address bytes.
  static Value IP(std::string bytes);
  static Value List(std::vector<Value> items);
  static Value Array(std::vector<Value> items);
  // A map keyed by text; `text_keys` false stands for a map keyed otherwise,
  // which the walk skips.
  static Value Map(std::vector<std::pair<std::string, Value>> entries, bool text_keys = true);
  static Value Record(std::vector<std::pair<MemberInfo, Value>> members);
  // A reference to `target`, and a null reference.
  static Value Reference(Value target, bool target_visible = true);
  static Value NullReference() { return Value(Kind::Reference); }
  static Value Other() { return Value(Kind::Other); }

  // Capabilities a value may offer.
  Value& WithRender(std::function<vesko::Result<std::string>()> render) {
    render_ = std::move(render);
    return *this;
  }
  Value& WithKorviType(std::string t) {
    korvi_type_ = std::move(t);
    return *this;
  }
  Value& WithType(std::string t) {
    type_ = std::move(t);
    return *this;
  }

  Kind kind() const { return kind_; }
  bool boolean() const { return bool_; }
  std::int64_t int_value() const { return int_; }
  std::uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  // Text, or the IP address bytes.
  const std::string& text() const { return text_; }
  // For a caller that lends a large text to a value and takes it back.
  std::string& mutable_text() { return text_; }
  std::vector<Value>& mutable_items() { return items_; }
  analysis::datetime::Instant time() const { return time_; }
  int offset_seconds() const { return offset_; }
  // List and array elements, map values, record member values, the target
  // of a present reference.
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::string>& keys() const { return keys_; }
  bool text_keys() const { return text_keys_; }
  const std::vector<MemberInfo>& members() const { return members_; }
  bool target_visible() const { return target_visible_; }
  const std::function<vesko::Result<std::string>()>& render() const { return render_; }
  const std::optional<std::string>& korvi_type() const { return korvi_type_; }
  const std::optional<std::string>& type() const { return type_; }

 private:
  explicit Value(Kind kind) : kind_(kind) {}

  Kind kind_;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;
  analysis::datetime::Instant time_;
  int offset_ = 0;
  std::vector<Value> items_;
  std::vector<std::string> keys_;
  bool text_keys_ = true;
  std::vector<MemberInfo> members_;
  bool target_visible_ = true;
  std::function<vesko::Result<std::string>()> render_;
  std::optional<std::string> korvi_type_;
  std::optional<std::string> type_;
};

// The value of `key` in a tag text of space-separated key:"value" entries;
// empty when absent.
std::string TagLookup(std::string_view tag, std::string_view key);

}  // namespace korvi::mapping

#endif  // KORVI_MAPPING_VALUE_VALUE_H_
