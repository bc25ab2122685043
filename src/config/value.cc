/*
 * Rewrites a value tree with lower-case mapping keys, and renders a tree as text; both jobs
 * recurse over whichever alternative the Value holds. LowerKeysImpl rebuilds maps and lists from
 * the inside out and hands each map entry to MergeInto, which settles keys that have become equal.
 * Debug appends to a single string passed down the recursion.
 */
#include "config/value.h"

#include <charconv>

namespace vesko::config {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

void MergeInto(Value::Map& dst, std::string key, Value v);

Value LowerKeysImpl(const Value& v) {
  if (v.is_map()) {
    Value::Map out;
    // The source map iterates in byte order, capitals first: of {A: 1, a: 2}, "a" arrives last and
    // 2 stays. Each child is lowered before it is merged, so MergeInto compares keys that are
    // already lowered.
    for (const auto& [k, child] : v.as_map()) MergeInto(out, Lower(k), LowerKeysImpl(child));
    return Value(std::move(out));
  }
  if (v.is_list()) {
    Value::List out;
    out.reserve(v.as_list().size());
    for (const auto& child : v.as_list()) out.push_back(LowerKeysImpl(child));
    return Value(std::move(out));
  }
  return v;
}

void MergeInto(Value::Map& dst, std::string key, Value v) {
  auto it = dst.find(key);
  // Only two maps combine; with anything else on either side, the newcomer replaces what was
  // there.
  if (it != dst.end() && it->second.is_map() && v.is_map()) {
    for (auto& [k, child] : v.as_map()) MergeInto(it->second.as_map(), k, std::move(child));
    return;
  }
  dst.insert_or_assign(std::move(key), std::move(v));
}

void Debug(const Value& v, std::string& out) {
  if (v.is_null()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    out += std::to_string(v.as_int());
  } else if (v.is_double()) {
    char buf[32];
    // With no format given, this writes the shortest digits that read back as the same double,
    // which fit in 32 bytes; 1.0 shows as 1, just like an integer.
    auto r = std::to_chars(buf, buf + sizeof(buf), v.as_double());
    out.append(buf, r.ptr);
  } else if (v.is_string()) {
    out += '"';
    out += v.as_string();
    out += '"';
  } else if (v.is_list()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.as_list()) {
      if (!first) out += ", ";
      first = false;
      Debug(e, out);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.as_map()) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += ": ";
      Debug(e, out);
    }
    out += '}';
  }
}

}  // namespace

Value LowerKeys(const Value& v) { return LowerKeysImpl(v); }

std::string DebugString(const Value& v) {
  std::string out;
  Debug(v, out);
  return out;
}

}  // namespace vesko::config
