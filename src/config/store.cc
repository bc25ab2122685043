/*
 * Keeps settings as one nested tree and turns that tree into a typed record. Layers and single
 * values enter through MergeLayer and Set, later ones over earlier ones, and both lower-case keys
 * first so that lookups can compare exactly. DecodeSettings then walks the tree with a Decoder,
 * whose Field overloads recurse by the type of the target member and use the lenient conversions
 * at the leaves. The Decoder carries the first bad path and the unknown keys through the walk, so
 * one wrong value does not stop the rest from being decoded.
 */
#include "config/store.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "config/fields.h"

namespace vesko::config {
namespace {

// Recurses only where both sides hold a mapping; otherwise src replaces the entry whole. Merging
// {a: {y: 2}} over {a: {x: 1}} keeps both x and y, while merging {a: 5} drops x.
void DeepMerge(Value::Map& dst, const Value::Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->second.is_map() && v.is_map()) {
      DeepMerge(it->second.as_map(), v.as_map());
    } else {
      dst.insert_or_assign(k, v);
    }
  }
}

void CollectLeaves(const Value::Map& m, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    // An empty mapping yields no key at all, whereas lists and nulls count as leaves.
    if (v.is_map() && !v.as_map().empty()) {
      CollectLeaves(v.as_map(), key, out);
    } else if (!v.is_map()) {
      out.push_back(std::move(key));
    }
  }
}

// ---- lenient conversions ----

std::string FormatDouble(double d) {
  // Fixed notation of the largest double takes 309 digits and the tiniest ones need some 330
  // characters, so 400 bytes hold every finite value. 1e21 comes out as 1 followed by 21 zeros,
  // with no exponent.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, r.ptr);
}

bool ToString(const Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.as_string();
  } else if (v.is_bool()) {
    out = v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    out = std::to_string(v.as_int());
  } else if (v.is_double()) {
    out = FormatDouble(v.as_double());
  } else {
    // Nulls, lists and mappings have no text form.
    return false;
  }
  return true;
}

bool ToInt(const Value& v, std::int64_t& out) {
  if (v.is_int()) {
    out = v.as_int();
  } else if (v.is_bool()) {
    out = v.as_bool() ? 1 : 0;
  } else if (v.is_double()) {
    const double d = v.as_double();
    // The bounds are -2^63 and 2^63. The upper one is excluded because 2^63 does not fit in int64,
    // and casting an out-of-range double is undefined behaviour. 3.0 passes, 3.5 fails.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return false;
    }
    out = static_cast<std::int64_t>(d);
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    if (s.empty()) {
      out = 0;
      return true;
    }
    // from_chars accepts a minus sign but no leading plus, so the plus is dropped here. A lone "+"
    // leaves nothing and fails below.
    if (s.front() == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    // The number must span the whole text: "12x" stops at the x and is refused.
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  } else {
    return false;
  }
  return true;
}

bool ToBool(const Value& v, bool& out) {
  if (v.is_bool()) {
    out = v.as_bool();
  } else if (v.is_int()) {
    out = v.as_int() != 0;
  } else if (v.is_double()) {
    out = v.as_double() != 0;
  } else if (v.is_string()) {
    const std::string& s = v.as_string();
    // Only these spellings are accepted; text such as "yes" or "2" fails, although the integer 2
    // converts to true.
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      out = false;
    } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

bool ToDouble(const Value& v, double& out) {
  if (v.is_double()) {
    out = v.as_double();
  } else if (v.is_int()) {
    out = static_cast<double>(v.as_int());
  } else if (v.is_bool()) {
    out = v.as_bool() ? 1 : 0;
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    if (s.empty()) {
      out = 0;
      return true;
    }
    if (s.front() == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  } else {
    return false;
  }
  return true;
}

bool ToStringList(const Value& v, std::vector<std::string>& out) {
  // Built apart from out, so a list element that has no text form leaves out unchanged.
  std::vector<std::string> list;
  if (v.is_list()) {
    for (const auto& e : v.as_list()) {
      std::string s;
      if (!ToString(e, s)) return false;
      list.push_back(std::move(s));
    }
  } else if (v.is_string()) {
    // A comma-separated text; the empty text is the empty list.
    std::string_view s = v.as_string();
    while (!s.empty()) {
      const std::size_t comma = s.find(',');
      list.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
      // A trailing comma stands for one more empty item: "a," gives "a" and "", and "a,b" gives
      // two items. The loop would otherwise end without it.
      if (s.empty()) list.emplace_back();
    }
  } else {
    // A lone scalar becomes a list of one, so 5 gives "5".
    std::string s;
    if (!ToString(v, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

// ---- decoding into the record ----

class Decoder {
 public:
  explicit Decoder(std::vector<std::string>& unknown) : unknown_(unknown) {}

  void Bad(const std::string& path) {
    // Keeps the first path only, since the final error message names a single key.
    if (bad_.empty()) bad_ = path;
  }
  void Unknown(std::string path) { unknown_.push_back(std::move(path)); }
  const std::string& bad() const { return bad_; }

  // Here and in the overloads below, null means "not set": the member keeps the value it had,
  // which is normally its default.
  void Field(const Value& v, std::string& out, const std::string& p) {
    if (!v.is_null() && !ToString(v, out)) Bad(p);
  }
  void Field(const Value& v, std::int64_t& out, const std::string& p) {
    if (!v.is_null() && !ToInt(v, out)) Bad(p);
  }
  void Field(const Value& v, bool& out, const std::string& p) {
    if (!v.is_null() && !ToBool(v, out)) Bad(p);
  }
  void Field(const Value& v, double& out, const std::string& p) {
    if (!v.is_null() && !ToDouble(v, out)) Bad(p);
  }
  void Field(const Value& v, std::vector<std::string>& out, const std::string& p) {
    if (!v.is_null() && !ToStringList(v, out)) Bad(p);
  }
  // Dictionaries merge into what the record holds (its defaults).
  void Field(const Value& v, StringMap& out, const std::string& p) {
    if (v.is_null()) return;
    if (!v.is_map()) return Bad(p);
    for (const auto& [k, e] : v.as_map()) {
      std::string s;
      if (e.is_null()) {
        // A null entry becomes empty text, unlike a null for the whole dictionary, which changes
        // nothing.
        out.insert_or_assign(k, std::string());
      } else if (ToString(e, s)) {
        out.insert_or_assign(k, std::move(s));
      } else {
        Bad(p + "." + k);
      }
    }
  }
  void Field(const Value& v, Value::Map& out, const std::string& p) {
    if (v.is_null()) return;
    if (!v.is_map()) return Bad(p);
    // Entries are replaced whole, not merged deeper, and nulls are stored as they are.
    for (const auto& [k, e] : v.as_map()) out.insert_or_assign(k, e);
  }
  template <class S>
  void Field(const Value& v, std::vector<S>& out, const std::string& p);
  template <class S>
  void Field(const Value& v, std::map<std::string, S>& out, const std::string& p);
  // A record: each key to its member, per the field table; keys the table
  // does not know are reported as unknown.
  template <SettingsRecord S>
  void Field(const Value& v, S& out, const std::string& path) {
    if (v.is_null()) return;
    if (!v.is_map()) return Bad(path);
    for (const auto& [k, e] : v.as_map()) {
      // The root has an empty path, so top-level keys get no leading dot.
      const std::string p = path.empty() ? k : path + "." + k;
      bool found = false;
      ForEachField<S>([&](const auto& field) {
        // The walk over the table cannot be left early from inside the lambda, so found turns the
        // remaining calls into no-ops.
        if (found || k != field.key) return;
        found = true;
        // Overload resolution on the member's type picks the conversion. Non-template overloads
        // win over templates on an equal match, so a vector of strings takes the comma-splitting
        // one rather than the record list.
        Field(e, out.*(field.member), p);
      });
      if (!found) Unknown(p);
    }
  }

  void Root(const Value& v, Config& c) { Field(v, c, ""); }

 private:
  std::vector<std::string>& unknown_;
  std::string bad_;
};

// A list of records replaces the held list; items start from S's own defaults, not from the old
// element at that index. Errors are reported with an index, such as "p[0]".
template <class S>
void Decoder::Field(const Value& v, std::vector<S>& out, const std::string& p) {
  if (v.is_null()) return;
  if (!v.is_list()) return Bad(p);
  std::vector<S> list;
  std::size_t i = 0;
  for (const auto& e : v.as_list()) {
    S item;
    Field(e, item, p + "[" + std::to_string(i++) + "]");
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

template <class S>
void Decoder::Field(const Value& v, std::map<std::string, S>& out, const std::string& p) {
  if (v.is_null()) return;
  if (!v.is_map()) return Bad(p);
  // out[k] updates an existing record in place or creates a default one, so a key with a null
  // value still adds an entry.
  for (const auto& [k, e] : v.as_map()) Field(e, out[k], p + "." + k);
}

}  // namespace

// The parts are views into key, so its text must outlive them. There is at least one part: "a.b"
// gives two, and an empty key gives one empty part.
std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return parts;
}

void Store::MergeLayer(const Value::Map& layer) {
  // Lower-casing comes before the merge so that keys differing only in case land on the same
  // entry.
  const Value lowered = LowerKeys(Value(layer));
  DeepMerge(map(), lowered.as_map());
}

void Store::Set(std::string_view key, const Value& value) {
  // Held in a local because parts points into it.
  const std::string lowered = Lower(key);
  const auto parts = SplitKey(lowered);
  Value::Map* cur = &map();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value& next = (*cur)[std::string(parts[i])];
    // A plain value on the way is replaced by a mapping: setting "a.b" when a is 5 discards the 5.
    if (!next.is_map()) next = Value(Value::Map{});
    cur = &next.as_map();
  }
  Value v = LowerKeys(value);
  const std::string last(parts.back());
  auto it = cur->find(last);
  // A mapping set over a mapping merges, so siblings it does not mention survive.
  if (it != cur->end() && it->second.is_map() && v.is_map()) {
    DeepMerge(it->second.as_map(), v.as_map());
  } else {
    cur->insert_or_assign(last, std::move(v));
  }
}

// The pointer refers into the store, and a later Set or MergeLayer may change or remove what it
// points at. A key held with a null value gives a non-null pointer, unlike an absent key.
const Value* Store::Get(std::string_view key) const {
  const std::string lowered = Lower(key);
  const Value::Map* cur = &All();
  const auto parts = SplitKey(lowered);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto it = cur->find(parts[i]);
    if (it == cur->end()) return nullptr;
    if (i + 1 == parts.size()) return &it->second;
    // A plain value ends the path, so "a.b" is absent when a is 5.
    if (!it->second.is_map()) return nullptr;
    cur = &it->second.as_map();
  }
  return nullptr;
}

std::vector<std::string> Store::LeafKeys() const {
  std::vector<std::string> out;
  CollectLeaves(All(), "", out);
  return out;
}

// Unknown keys are appended to unknown and do not cause failure; the caller decides what they
// mean. Members that fit are written to out even when another value fails.
Status DecodeSettings(const Value& settings, Config& out, std::vector<std::string>& unknown) {
  Decoder d(unknown);
  d.Root(settings, out);
  if (!d.bad().empty()) return Fail("invalid configuration value at " + d.bad());
  return Ok();
}

}  // namespace vesko::config
