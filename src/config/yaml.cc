/*
 * Turns YAML text into a Value tree. ParseYAML lets yaml-cpp build its nodes, and Convert walks
 * them recursively, filling each slot in place. Scalar types are decided here from the node's tag
 * and text: PlainScalar tries null, boolean, integer and float before settling for text. Failures,
 * whether thrown by the library or returned by Convert, leave ParseYAML as a failed Result.
 */
#include "config/yaml.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <yaml-cpp/yaml.h>

namespace vesko::config {
namespace {

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// Takes an optional sign, then decimal, 0x or 0o digits. A leading zero alone stays decimal, so
// 010 is 10 while 0o10 is 8. `out` is written only on success.
bool ParseYAMLInt(std::string_view s, std::int64_t& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // A digit must follow the prefix: a bare 0x stays in base 10 and is then rejected at the x.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  }
  // Checked before the conversion because strtoull would itself accept leading blanks, a second
  // sign or trailing text.
  if (!IsDigits(body, base)) return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const std::string text(body);
  const unsigned long long mag = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) return false;
  if (neg) {
    // The negative side reaches one further: -9223372036854775808 has magnitude 2^63, and negating
    // it as unsigned avoids signed overflow.
    if (mag > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1ULL) return false;
    out = static_cast<std::int64_t>(0 - mag);
  } else {
    if (mag > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

bool ParseYAMLFloat(std::string_view s, double& out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  // The grammar is matched by hand because strtod alone also takes hexadecimal floats and words
  // such as "inf". The copy supplies the terminating null that a string_view need not have.
  const std::string text(s);
  out = std::strtod(text.c_str(), nullptr);
  return true;
}

Value PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  std::int64_t i;
  // Integers go first because the float grammar matches them too. A decimal beyond 64 bits falls
  // through to it, so 9223372036854775808 becomes a double, while an oversized hex number ends as
  // text.
  if (ParseYAMLInt(s, i)) return Value(i);
  double d;
  if (ParseYAMLFloat(s, d)) return Value(d);
  return Value(s);
}

Value TaggedScalar(const std::string& tag, const std::string& s) {
  if (tag == "tag:yaml.org,2002:str") return Value(s);
  if (tag == "tag:yaml.org,2002:null") return Value();
  if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
    return PlainScalar(s);
  }
  return Value(s);
}

// Fills `out` from `node`; out-parameters keep the recursion free of moves
// through Result.
Status Convert(const YAML::Node& node, int depth, Value& out) {
  // Bounds the recursion. The root has depth 0, so a node 200 levels below it still converts and
  // one at 201 fails the whole document.
  if (depth > 200) return Fail("yaml nesting too deep");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = Value();
      return Ok();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // yaml-cpp tags an untagged plain scalar "?" and a quoted or block one "!", which is how 12
      // becomes an integer and "12" stays text.
      if (tag == "?") {
        out = PlainScalar(node.Scalar());
      } else if (tag == "!") {
        out = Value(node.Scalar());
      } else {
        out = TaggedScalar(tag, node.Scalar());
      }
      return Ok();
    }
    case YAML::NodeType::Sequence: {
      // Sized up front with nulls, so that each child has a slot to be converted into.
      Value::List list(node.size());
      std::size_t i = 0;
      for (const auto& child : node) VESKO_RETURN_IF_ERROR(Convert(child, depth + 1, list[i++]));
      out = Value(std::move(list));
      return Ok();
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& entry : node) {
        if (!entry.first.IsScalar() && !entry.first.IsNull()) return Fail("yaml mapping key is not a scalar");
        const std::string key = entry.first.IsNull() ? std::string() : entry.first.Scalar();
        // A repeated key finds its earlier slot and overwrites it, so {a: 1, a: 2} gives 2. Keys
        // are compared as text, which makes 1 and "1" the same key.
        VESKO_RETURN_IF_ERROR(Convert(entry.second, depth + 1, map[key]));
      }
      out = Value(std::move(map));
      return Ok();
    }
  }
  out = Value();
  return Ok();
}

}  // namespace

Value ResolvePlainScalar(const std::string& text) { return PlainScalar(text); }

Result<Value> ParseYAML(std::string_view text) {
  // YAML::Exception derives from std::exception, so its handler must stay first; the general one
  // would lose the position.
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Value out;
    VESKO_RETURN_IF_ERROR(Convert(root, 0, out));
    return out;
  } catch (const YAML::Exception& e) {
    // The position counts from 1, as an editor shows it.
    if (e.mark.is_null()) return Fail(e.msg);
    return Fail("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " +
                e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace vesko::config
