/*
 * Builds the value tree one node at a time and reads member tags. Each factory sets the kind and
 * fills just the storage that kind uses, leaving the other fields at their defaults, so a reader
 * has to look at kind() before choosing an accessor. The walk uses TagLookup to turn a record
 * member's tag into a field name.
 */
#include "korvi/mapping/value/value.h"

namespace korvi::mapping {

Value Value::Bool(bool b) {
  Value v(Kind::Bool);
  v.bool_ = b;
  return v;
}
Value Value::Int(std::int64_t i) {
  Value v(Kind::Int);
  v.int_ = i;
  return v;
}
Value Value::Uint(std::uint64_t u) {
  Value v(Kind::Uint);
  v.uint_ = u;
  return v;
}
Value Value::Float(double f) {
  Value v(Kind::Float);
  v.float_ = f;
  return v;
}
Value Value::Text(std::string s) {
  Value v(Kind::Text);
  v.text_ = std::move(s);
  return v;
}
Value Value::Time(analysis::datetime::Instant t, int offset_seconds) {
  Value v(Kind::Time);
  v.time_ = t;
  v.offset_ = offset_seconds;
  return v;
}
Value Value::IP(std::string bytes) {
  Value v(Kind::IP);
  v.text_ = std::move(bytes);
  return v;
}
Value Value::List(std::vector<Value> items) {
  Value v(Kind::List);
  v.items_ = std::move(items);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v(Kind::Array);
  v.items_ = std::move(items);
  return v;
}
Value Value::Map(std::vector<std::pair<std::string, Value>> entries, bool text_keys) {
  Value v(Kind::Map);
  v.text_keys_ = text_keys;
  v.keys_.reserve(entries.size());
  v.items_.reserve(entries.size());
  // Keys and items go into parallel vectors, so keys_[i] belongs to items_[i]. Order and repeated
  // keys are kept.
  for (auto& [k, item] : entries) {
    v.keys_.push_back(std::move(k));
    v.items_.push_back(std::move(item));
  }
  return v;
}
Value Value::Record(std::vector<std::pair<MemberInfo, Value>> members) {
  Value v(Kind::Record);
  v.members_.reserve(members.size());
  v.items_.reserve(members.size());
  for (auto& [info, item] : members) {
    v.members_.push_back(std::move(info));
    v.items_.push_back(std::move(item));
  }
  return v;
}
Value Value::Reference(Value target, bool target_visible) {
  Value v(Kind::Reference);
  // A present reference holds exactly one item; an empty items_ is what marks a null reference.
  v.items_.push_back(std::move(target));
  v.target_visible_ = target_visible;
  return v;
}

std::string TagLookup(std::string_view tag, std::string_view key) {
  // Entries: key:"value", separated by spaces.
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    const std::size_t colon = tag.find(':', i);
    // A malformed entry ends the search with an empty result, even if a later entry would match.
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"') return {};
    const std::string_view name = tag.substr(i, colon - i);
    std::size_t j = colon + 2;
    std::string value;
    while (j < tag.size() && tag[j] != '"') {
      // The backslash is dropped and the next character taken literally, so an escaped quote does
      // not end the value.
      if (tag[j] == '\\' && j + 1 < tag.size()) ++j;
      value.push_back(tag[j++]);
    }
    if (j >= tag.size()) return {};
    if (name == key) return value;
    i = j + 1;
  }
  return {};
}

}  // namespace korvi::mapping
