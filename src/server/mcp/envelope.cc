// The result envelope, its output schema, the normalisation of untrusted
// text and the readers of tool arguments.
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/utf8.h"
#include "server/mcp/tools.h"

namespace vesko::server::mcp {

// Builds the envelope described by mcpStructuredOutputSchema. That schema admits no additional
// properties at the top level, in security or in a record, so a member added here has to be added
// there too.
Json mcpStructuredResult::ToJSON() const {
  Json out = Json::object();
  out["schema_version"] = kMCPSchemaVersion;
  out["tool"] = Tool;
  Json security = Json::object();
  security["untrusted_path"] = kMCPUntrustedPath;
  security["instruction"] = kMCPSecurityInstruction;
  out["security"] = std::move(security);
  if (!Trusted.empty()) out["trusted"] = Trusted;
  // The schema lists request without requiring it, so it can be left out when empty.
  if (!Request.empty()) out["request"] = Request;
  // The array is written even when there are no records, because the schema requires it.
  Json records = Json::array();
  for (const mcpUntrustedRecord& r : UntrustedContent) {
    Json rec = Json::object();
    // Must stay equal to the one value that the schema allows for trust.
    rec["trust"] = "untrusted";
    rec["trust_scope"] = "all values in fields";
    rec["source_type"] = r.SourceType;
    rec["fields"] = r.Fields;
    records.push_back(std::move(rec));
  }
  out["untrusted_content"] = std::move(records);
  return out;
}

namespace {

Json envelopeStringSchema() { return Json{{"type", "string"}}; }

// An enum with a single entry pins a member to a constant: "untrusted" gives
// {"type":"string","enum":["untrusted"]}.
Json envelopeEnumSchema(std::string_view value) {
  Json s = envelopeStringSchema();
  s["enum"] = Json::array({value});
  return s;
}

// For objects whose members vary, such as the fields of a record; unknown members are accepted.
Json envelopeOpenObjectSchema() { return Json{{"type", "object"}, {"additionalProperties", true}}; }

}  // namespace

// The schema pins the tool name, so it has to be built for each tool and cannot be shared between
// them.
Json mcpStructuredOutputSchema(std::string_view tool) {
  Json security = Json::object();
  security["type"] = "object";
  security["properties"] = Json{{"untrusted_path", envelopeStringSchema()}, {"instruction", envelopeStringSchema()}};
  security["required"] = Json::array({"untrusted_path", "instruction"});
  security["additionalProperties"] = false;

  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json{{"trust", envelopeEnumSchema("untrusted")},
                            {"trust_scope", envelopeStringSchema()},
                            {"source_type", envelopeStringSchema()},
                            {"fields", envelopeOpenObjectSchema()}};
  item["required"] = Json::array({"trust", "trust_scope", "source_type", "fields"});
  item["additionalProperties"] = false;

  Json props = Json::object();
  props["schema_version"] = envelopeEnumSchema(kMCPSchemaVersion);
  props["tool"] = envelopeEnumSchema(tool);
  props["security"] = std::move(security);
  props["trusted"] = envelopeOpenObjectSchema();
  props["request"] = envelopeOpenObjectSchema();
  props["untrusted_content"] = Json{{"type", "array"}, {"items", std::move(item)}};

  Json root = Json::object();
  root["type"] = "object";
  root["properties"] = std::move(props);
  root["required"] = Json::array({"schema_version", "tool", "security", "trusted", "untrusted_content"});
  root["additionalProperties"] = false;
  return root;
}

// Rewrites text one code point at a time. CR and CRLF become LF, other control, format,
// private-use and surrogate characters are dropped, remaining Unicode white space becomes a plain
// space, and the ends are trimmed. Runs of spaces inside the text are not collapsed.
std::string mcpNormalizeUntrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_cr = false;
  auto put = [&](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      return;
    }
    char buf[4];
    out.append(buf, EncodeUTF8(cp, buf));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeUTF8(text, i, &cp);
    if (n == 0) {
      // One replacement for the whole run of bytes that decode to nothing.
      ++i;
      while (i < text.size() && DecodeUTF8(text, i, &cp) == 0) ++i;
      // Set after the loop, because the call that ended it may have decoded the next good
      // character into cp. That character has not been consumed yet and would otherwise appear
      // twice.
      cp = kReplacementChar;
    } else {
      i += n;
    }
    // The LF is written at once and an LF directly behind the CR is then swallowed: "a\r\nb\rc"
    // becomes "a\nb\nc".
    if (cp == '\r') {
      out.push_back('\n');
      after_cr = true;
      continue;
    }
    const bool drop_lf = after_cr && cp == '\n';
    after_cr = false;
    if (drop_lf) continue;
    if (cp == '\n' || cp == '\t') {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    // LF and tab have been handled above, so the remaining control characters, including 0x7F to
    // 0x9F, can go.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    if (cp < 0x7F) {
      out.push_back(static_cast<char>(cp));  // printable ASCII: nothing to ask
      continue;
    }
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    // Format characters include invisible ones such as the zero-width space. They are removed, not
    // replaced, so the letters around them join up.
    if (category == U_FORMAT_CHAR || category == U_PRIVATE_USE_CHAR || category == U_SURROGATE) continue;
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
      out.push_back(' ');
      continue;
    }
    put(cp);
  }
  // Only space, LF and tab are left of the white space.
  const std::size_t first = out.find_first_not_of(" \n\t");
  // Nothing but white space is left, or nothing at all.
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of(" \n\t");
  // The tail is cut before the front so that last is still a valid position. For "  ab \n", first
  // is 2 and last is 3: cutting from 4 and then removing 2 characters leaves "ab".
  if (last + 1 < out.size()) out.erase(last + 1);
  if (first > 0) out.erase(0, first);
  return out;
}

// Returns the text as a JSON string literal, with quotes and escapes, on one line. Characters
// outside ASCII stay as they are, and invalid UTF-8 is replaced instead of making dump throw.
std::string mcpQuote(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- arguments ---

Result<Json> mcpDecodeArguments(std::string_view arguments) {
  // Empty input and a JSON null both mean a call without arguments and give an empty object.
  if (arguments.empty()) return Json::object();
  // The nesting depth is checked on the raw text, before a value is built from it.
  if (!JsonDepthWithin(arguments)) return Fail("arguments are not valid JSON: " + std::string(kJsonTooDeep));
  Json value = Json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, the parser reports a syntax error through a discarded value.
  if (value.is_discarded()) return Fail("arguments are not valid JSON");
  if (value.is_null()) return Json::object();
  if (!value.is_object()) return Fail("arguments must be a JSON object");
  return value;
}

namespace {

// An explicit null counts as absent. The pointer refers into args and is valid only as long as
// args is alive and unchanged.
const Json* argMember(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

Error argTypeError(std::string_view key, std::string_view kind) {
  return Error(std::string(key) + " must be " + std::string(kind));
}

}  // namespace

// Like the readers below, leaves out untouched when the argument is absent or has the wrong type,
// so a default set by the caller stays in place.
Status mcpReadString(const Json& args, std::string_view key, std::string& out) {
  const Json* v = argMember(args, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(argTypeError(key, "a string"));
  out = v->get<std::string>();
  return Ok();
}

Status mcpReadInt(const Json& args, std::string_view key, std::int64_t& out) {
  const Json* v = argMember(args, key);
  if (v == nullptr) return Ok();
  // The parser stores non-negative integers as unsigned, so a plain 5 comes through here. This
  // test must come first because is_number_integer is true for unsigned values too.
  if (v->is_number_unsigned()) {
    // A value above INT64_MAX, such as 9223372036854775808, is refused instead of turning negative
    // in the cast.
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return Fail(argTypeError(key, "an integer"));
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return Ok();
  }
  // Floating-point numbers are refused even when whole, such as 3.0.
  if (!v->is_number_integer()) return Fail(argTypeError(key, "an integer"));
  out = v->get<std::int64_t>();
  return Ok();
}

Status mcpReadUint(const Json& args, std::string_view key, std::uint64_t& out) {
  const Json* v = argMember(args, key);
  if (v == nullptr) return Ok();
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return Ok();
  }
  // Covers a non-negative value held as a signed integer; -1 falls through to the error.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return Ok();
  }
  return Fail(argTypeError(key, "a non-negative integer"));
}

Status mcpReadBool(const Json& args, std::string_view key, bool& out) {
  const Json* v = argMember(args, key);
  if (v == nullptr) return Ok();
  // There is no conversion: 0, 1 and "true" are errors.
  if (!v->is_boolean()) return Fail(argTypeError(key, "a boolean"));
  out = v->get<bool>();
  return Ok();
}

// The optional keeps two cases apart: an absent list leaves out as it was, while [] sets it to an
// empty list.
Status mcpReadStrings(const Json& args, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = argMember(args, key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return Fail(argTypeError(key, "a list of strings"));
  // Collected separately so that a bad element, as in ["a", 1], fails without leaving a partial
  // list in out.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (!item.is_string()) return Fail(argTypeError(key, "a list of strings"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

}  // namespace vesko::server::mcp
