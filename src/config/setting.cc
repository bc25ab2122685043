// Setting values, schemas and their checks.
#include "config/setting.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/fields.h"
#include "config/json_text.h"
#include "config/text_util.h"

namespace vesko::config {

// ---- SettingValue ----

SettingValue SettingValue::NumberText(std::string text) {
  // The text is stored as given, without a check that it is a number. AppendValueJSON later writes
  // it out unquoted, so callers must pass valid JSON number text, as decodeSettingValue does.
  SettingValue v;
  v.kind_ = Kind::kNumberText;
  v.s_ = std::move(text);
  return v;
}

// A null list has the list kind but no list behind it. as_list() gives an empty list for it and ==
// treats it as equal to an empty one; JSON output and ValidateList tell the two apart.
SettingValue SettingValue::NullList() {
  SettingValue v;
  v.kind_ = Kind::kList;
  return v;
}

// A record is stored like a table and differs only in kind. The kind matters: a record never
// equals a table, ValidateObject refuses it, and settingHasValue judges it by its fields.
SettingValue SettingValue::Record(Table fields) {
  SettingValue v(std::move(fields));
  v.kind_ = Kind::kRecord;
  return v;
}

// Converts recursively, copying the contents. A value of none of the tested kinds becomes absent.
SettingValue SettingValue::From(const Value& v) {
  if (v.is_bool()) return SettingValue(v.as_bool());
  if (v.is_int()) return SettingValue(v.as_int());
  if (v.is_double()) return SettingValue(v.as_double());
  if (v.is_string()) return SettingValue(v.as_string());
  if (v.is_list()) {
    List out;
    out.reserve(v.as_list().size());
    for (const Value& e : v.as_list()) out.push_back(From(e));
    return SettingValue(std::move(out));
  }
  if (v.is_map()) {
    Table out;
    for (const auto& [k, e] : v.as_map()) out.emplace(k, From(e));
    return SettingValue(std::move(out));
  }
  return SettingValue();
}

const SettingValue::List& SettingValue::as_list() const {
  // A shared empty list lets the function return a reference for values of any kind. Callers that
  // must tell an empty list from something else have to look at kind().
  static const List kEmpty;
  return list_ ? *list_ : kEmpty;
}

const SettingValue::Table& SettingValue::as_table() const {
  static const Table kEmpty;
  return table_ ? *table_ : kEmpty;
}

bool operator==(const SettingValue& a, const SettingValue& b) {
  // Kinds are compared before contents, so integer 1, double 1.0 and the number text "1" are three
  // different values.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case SettingValue::Kind::kAbsent: return true;
    case SettingValue::Kind::kBool: return a.b_ == b.b_;
    case SettingValue::Kind::kInt: return a.i_ == b.i_;
    case SettingValue::Kind::kDouble: return a.d_ == b.d_;
    case SettingValue::Kind::kNumberText:
    case SettingValue::Kind::kString: return a.s_ == b.s_;
    case SettingValue::Kind::kList: return a.as_list() == b.as_list();
    case SettingValue::Kind::kTable:
    case SettingValue::Kind::kRecord: return a.as_table() == b.as_table();
  }
  return false;
}

// ---- SettingSchema ----

SettingSchema SettingSchema::Clone() const {
  // Copying the struct copies only the pointer to the item schema, so the copy would share it with
  // the original. Items are therefore cloned, and so are the property schemas, which may hold item
  // pointers of their own.
  SettingSchema out = *this;
  if (items) out.items = std::make_shared<SettingSchema>(items->Clone());
  for (SettingProperty& p : out.properties) p.schema = p.schema.Clone();
  return out;
}

bool operator==(const SettingSchema& a, const SettingSchema& b) {
  // Item schemas are compared by content, not by address, so a clone equals its original.
  // Comparing the properties leads back into this operator for their nested schemas.
  const bool items_equal = (!a.items && !b.items) || (a.items && b.items && *a.items == *b.items);
  return items_equal && a.type == b.type && a.control == b.control && a.collection == b.collection &&
         a.sensitivity == b.sensitivity && a.min == b.min && a.max == b.max && a.max_length == b.max_length &&
         a.min_length == b.min_length && a.max_items == b.max_items && a.choices == b.choices &&
         a.choice_labels == b.choice_labels && a.key_label == b.key_label && a.value_label == b.value_label &&
         a.properties == b.properties && a.secret_scope == b.secret_scope;
}

// This schema cannot pass by mistake: ValidateDefinition refuses the "unknown" sensitivity, and
// ValidateValue refuses the "unknown" type.
SettingSchema PlaceholderSchema() {
  SettingSchema s;
  s.type = "unknown";
  s.control = "none";
  s.collection = "unknown";
  s.sensitivity = "unknown";
  return s;
}

namespace {

const Error& SchemaError() {
  static const Error e("incomplete or inconsistent setting schema");
  return e;
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

bool DefinitionOK(const SettingSchema& s, Status& nested);

// Closing check for types that are not lists or dictionaries: they may have neither an item schema
// nor an item limit. Only an object may be replaced as a whole, so only it can have the "replace"
// collection.
bool ScalarTail(const SettingSchema& s) {
  const bool collection_ok = s.collection == "none" || (s.type == "object" && s.collection == "replace");
  return collection_ok && !s.items && s.max_items == 0;
}

// Checks one schema and, through ValidateDefinition, those inside it. A false result with nested
// still Ok means this schema itself is inconsistent; otherwise nested holds the error of the inner
// one. The early tests tie options to the types that use them, and the branches below tie type,
// control and sensitivity together.
bool DefinitionOK(const SettingSchema& s, Status& nested) {
  if (!OneOf(s.sensitivity, {"none", "secret", "url", "mixed"})) return false;
  if (s.min && s.max && *s.max < *s.min) return false;
  if (s.max_length < 0 || s.min_length < 0 || s.max_items < 0) return false;
  // A max_length of 0 means no limit, so it may stand beside any min_length. Otherwise the maximum
  // must not be below the minimum: 5 to 5 is accepted, 5 to 3 is not.
  if (s.max_length > 0 && s.max_length < s.min_length) return false;
  const bool numeric = s.type == "integer" || s.type == "number";
  if ((s.min || s.max) && !numeric) return false;
  if ((s.max_length != 0 || s.min_length != 0 || !s.choices.empty()) && s.type != "string") return false;
  if ((!s.properties.empty() || !s.secret_scope.empty()) && s.type != "object") return false;

  if (s.type == "list" || s.type == "dictionary") {
    if (s.control != s.type || s.collection != "replace" || !s.items || s.sensitivity == "url") return false;
    nested = s.items->ValidateDefinition();
    if (!nested) return false;
    // Secrets must be visible from the outside: when the items are sensitive, the list or
    // dictionary has to be marked "secret" or "mixed" itself. Objects follow a similar rule below,
    // but must be "mixed".
    if (s.items->sensitivity != "none" && s.sensitivity != "secret" && s.sensitivity != "mixed") return false;
    return true;
  }
  if (numeric) {
    if (s.control != "number" || s.sensitivity != "none") return false;
  } else if (s.type == "boolean") {
    if (s.control != "switch" || s.sensitivity != "none") return false;
  } else if (s.type == "string") {
    if (!OneOf(s.control, {"text", "select", "url", "secret"}) || s.sensitivity == "mixed") return false;
    // This and the next test make choices and the select control imply each other.
    if (s.control == "select" && s.choices.empty()) return false;
    if (!s.choices.empty() && s.control != "select") return false;
    // Both or neither: a secret in a plain text control would be displayed, and a secret control
    // on an ordinary string would hide it needlessly.
    if ((s.control == "secret") != (s.sensitivity == "secret")) return false;
    // A URL control may be non-sensitive, but then ValidateString refuses URLs with user
    // information in them.
    if (s.control == "url" && s.sensitivity != "url" && s.sensitivity != "none") return false;
    if (s.sensitivity == "url" && s.control != "url") return false;
  } else if (s.type == "object") {
    if (s.control != "object" || (s.sensitivity != "none" && s.sensitivity != "mixed") || s.properties.empty()) {
      return false;
    }
    // The set holds views into the property names, which stay in place for as long as the loop
    // runs. A failed insert means that the name occurs twice.
    std::set<std::string_view> names;
    for (const SettingProperty& p : s.properties) {
      if (p.name.empty() || p.label.empty() || !names.insert(p.name).second) return false;
      if (p.schema.sensitivity != "none" && s.sensitivity != "mixed") return false;
      nested = p.schema.ValidateDefinition();
      if (!nested) return false;
    }
    // Members that scope a secret must be plain, non-sensitive strings. mapSettingSecrets puts
    // their submitted and stored values into the scope text, and the two match only if the member
    // looks the same in both forms.
    for (const std::string& name : s.secret_scope) {
      bool found = false;
      for (const SettingProperty& p : s.properties) {
        if (p.name == name && p.schema.type == "string" && p.schema.sensitivity == "none") found = true;
      }
      if (!found) return false;
    }
  } else {
    return false;
  }
  return ScalarTail(s);
}

using Checked = std::pair<SettingValue, std::string>;
// Checked pairs the converted value with a message, and an empty message is the sign of success. A
// refusal therefore always needs some text.
Checked Refuse(std::string msg) { return {SettingValue(), std::move(msg)}; }

bool ParseInt64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out, 10);
  // The whole text must be consumed, so "1.5" and "1e3" are refused, as is a leading plus sign.
  // 9223372036854775808 fails with a range error, being one above the largest value.
  return ec == std::errc() && p == end;
}

// A JSON-style number text as a double; false when it does not parse. An
// overflowing value gives an infinity.
bool ParseFloat(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  // This comes before the range test: on a range error from_chars still reports where the number
  // ended, so trailing characters are refused there as well.
  if (p != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // Underflow gives a zero, overflow an infinity.
    bool big = false;
    const std::size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) {
      big = true;
    } else {
      // As the whole text was consumed, something follows the e. For 1e400 it is a digit and the
      // result is infinity, which ValidateNumber then refuses; for 1e-400 it is a minus sign and
      // the result is 0, which is accepted.
      big = text[e + 1] != '-';
    }
    out = big ? std::numeric_limits<double>::infinity() : 0.0;
    return true;
  }
  return ec == std::errc();
}

// Writes to parts as soon as the text parses, even if the URL is then refused, so callers may use
// parts only after a true result.
bool ValidURLForSetting(std::string_view text, URLParts& parts) {
  auto p = ParseURLParts(text);
  if (!p) return false;
  parts = std::move(*p);
  return (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty() && !parts.has_fragment;
}

Checked ValidateString(const SettingSchema& s, const SettingValue& v) {
  if (v.kind() != SettingValue::Kind::kString) return Refuse("Must be a string.");
  const std::string& text = v.as_string();
  // Lengths are compared with the count from CountRunes, not with the number of bytes. No count
  // means that the text is not valid, and the limits would have no meaning.
  const auto runes = CountRunes(text);
  if (!runes || text.find('\0') != std::string::npos) return Refuse("Must be valid text without NUL characters.");
  if (*runes < s.min_length) return Refuse(fmt::format("Must contain at least {} characters.", s.min_length));
  if (s.max_length > 0 && *runes > s.max_length) {
    return Refuse(fmt::format("Must contain at most {} characters.", s.max_length));
  }
  if (!s.choices.empty()) {
    bool found = false;
    // The comparison is exact. An empty text gets no exemption: to leave such a setting empty, the
    // choices must list the empty string.
    for (const std::string& c : s.choices) found = found || c == text;
    if (!found) return Refuse("Choose one of the listed values.");
  }
  // An empty URL skips the check and stands for no address; a min_length above 0 is the way to
  // forbid it.
  if (s.control == "url" && !text.empty()) {
    URLParts parts;
    if (!ValidURLForSetting(text, parts)) return Refuse("Use an HTTP or HTTPS URL without a fragment.");
    // A non-sensitive URL is shown as it is, so a user name or password inside it would be
    // displayed. With the "url" sensitivity the same text is accepted.
    if (s.sensitivity == "none" && parts.has_userinfo) {
      return Refuse("This URL is visible in settings. Use the credential or header settings for authentication.");
    }
  }
  return {v, ""};
}

// Takes real integers and number text that decoded JSON brings along. A double is refused even
// when it is whole, such as 3.0. The result is always of the integer kind, so number text does not
// get past this check.
Checked ValidateInteger(const SettingSchema& s, const SettingValue& v) {
  std::int64_t n;
  if (v.kind() == SettingValue::Kind::kInt) {
    n = v.as_int();
  } else if (v.kind() == SettingValue::Kind::kNumberText) {
    if (!ParseInt64(v.as_string(), n)) return Refuse("Must be a supported integer.");
  } else {
    return Refuse("Must be an integer.");
  }
  // Both bounds are inclusive, and a bound that is not set does not apply.
  if (s.min && n < *s.min) return Refuse(fmt::format("Must be at least {}.", *s.min));
  if (s.max && n > *s.max) return Refuse(fmt::format("Must be at most {}.", *s.max));
  return {SettingValue(n), ""};
}

// Accepts the three numeric kinds and always returns a double, so the integer 2 and the text "2.0"
// end up as the same value. Integers beyond 2 to the power 53 may be rounded by the conversion.
Checked ValidateNumber(const SettingSchema& s, const SettingValue& v) {
  double d;
  switch (v.kind()) {
    case SettingValue::Kind::kInt: d = static_cast<double>(v.as_int()); break;
    case SettingValue::Kind::kDouble: d = v.as_double(); break;
    case SettingValue::Kind::kNumberText:
      if (!ParseFloat(v.as_string(), d)) return Refuse("Must be a finite number.");
      break;
    default: return Refuse("Must be a number.");
  }
  // Besides infinities from ParseFloat this catches NaN, which would pass both bounds because
  // comparisons with it are false.
  if (!std::isfinite(d)) return Refuse("Must be a finite number.");
  if (s.min && d < static_cast<double>(*s.min)) return Refuse(fmt::format("Must be at least {}.", *s.min));
  if (s.max && d > static_cast<double>(*s.max)) return Refuse(fmt::format("Must be at most {}.", *s.max));
  return {SettingValue(d), ""};
}

Checked ValidateList(const SettingSchema& s, const SettingValue& v) {
  if (v.kind() != SettingValue::Kind::kList || !s.items) return Refuse("Must be a list with described items.");
  // Null and empty are kept apart: a user who wants to clear the setting has to send [], and the
  // message says so.
  if (v.is_null_list()) return Refuse("Use an empty list to clear this setting.");
  const auto& items = v.as_list();
  if (s.max_items > 0 && static_cast<std::int64_t>(items.size()) > s.max_items) {
    return Refuse(fmt::format("Must contain at most {} items.", s.max_items));
  }
  SettingValue::List out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto [converted, msg] = s.items->ValidateValue(items[i]);
    // Positions in messages count from 1, so a bad items[0] is reported as "Item 1: ...". Nested
    // lists prefix their own position after it.
    if (!msg.empty()) return Refuse(fmt::format("Item {}: {}", i + 1, msg));
    out.push_back(std::move(converted));
  }
  return {SettingValue(std::move(out)), ""};
}

// Only the plain table kind is accepted; a record must go through settingTree first. The keys are
// free text and are not checked here.
Checked ValidateDictionary(const SettingSchema& s, const SettingValue& v) {
  if (v.kind() != SettingValue::Kind::kTable || !s.items) return Refuse("Must be a dictionary with described values.");
  const auto& table = v.as_table();
  if (s.max_items > 0 && static_cast<std::int64_t>(table.size()) > s.max_items) {
    return Refuse(fmt::format("Must contain at most {} entries.", s.max_items));
  }
  SettingValue::Table out;
  for (const auto& [k, e] : table) {
    auto [converted, msg] = s.items->ValidateValue(e);
    // The message leaves out which key was at fault, unlike ValidateList, which gives the
    // position.
    if (!msg.empty()) return Refuse("Invalid dictionary value. " + msg);
    out.emplace(k, std::move(converted));
  }
  return {SettingValue(std::move(out)), ""};
}

// Works in two passes: first each given member is matched to a property and converted, then the
// required properties are looked for. A bad member is therefore reported before a missing one.
Checked ValidateObject(const SettingSchema& s, const SettingValue& v) {
  if (v.kind() != SettingValue::Kind::kTable) return Refuse("Must be an object with described properties.");
  const auto& table = v.as_table();
  SettingValue::Table out;
  for (const auto& [k, e] : table) {
    const SettingProperty* prop = nullptr;
    for (const SettingProperty& p : s.properties) {
      // There is no need to stop at the first hit, since ValidateDefinition admits no repeated
      // property names.
      if (p.name == k) prop = &p;
    }
    if (prop == nullptr) return Refuse("Unknown object property.");
    auto [converted, msg] = prop->schema.ValidateValue(e);
    if (!msg.empty()) return Refuse(prop->label + ": " + msg);
    out.emplace(k, std::move(converted));
  }
  for (const SettingProperty& p : s.properties) {
    // Required means present, not filled: an empty string satisfies it if the property's own
    // schema allows one. Optional members that are missing stay missing; no default is put in.
    if (p.required && !table.contains(p.name)) return Refuse(p.label + " is required.");
  }
  return {SettingValue(std::move(out)), ""};
}

}  // namespace

Status SettingSchema::ValidateDefinition() const {
  Status nested = Ok();
  if (DefinitionOK(*this, nested)) return Ok();
  // The inner error takes precedence. It comes from another ValidateDefinition call, so it travels
  // up unchanged through any number of levels.
  if (!nested) return nested;
  return Fail(SchemaError());
}

// Chooses the check by type and returns the converted value, which callers should use instead of
// their input: number text, for one, comes back as a real number. Strings and booleans are
// returned unchanged.
std::pair<SettingValue, std::string> SettingSchema::ValidateValue(const SettingValue& value) const {
  if (type == "string") return ValidateString(*this, value);
  if (type == "integer") return ValidateInteger(*this, value);
  if (type == "number") return ValidateNumber(*this, value);
  if (type == "boolean") {
    if (value.kind() != SettingValue::Kind::kBool) return Refuse("Must be a boolean.");
    return {value, ""};
  }
  if (type == "list") return ValidateList(*this, value);
  if (type == "dictionary") return ValidateDictionary(*this, value);
  if (type == "object") return ValidateObject(*this, value);
  return Refuse("This value type is not supported for editing.");
}

// ---- JSON tokens ----

namespace {
Error EndOfInput() { return Error("unexpected end of JSON input"); }
Error BadChar(char c, std::string_view context) {
  // A single quote is shown as '\'' because three plain quotes in a row would be hard to read.
  return Error(fmt::format("invalid character {} {}", c == '\'' ? std::string("'\\''") : "'" + std::string(1, c) + "'",
                           context));
}
}  // namespace

void JSONTokenReader::SkipSpace() {
  while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
    ++pos_;
  }
}

// Meant for after a complete value: decodeSettingValue stops behind the value it read, so text
// that follows, as in "1 2", is noticed only by asking this.
bool JSONTokenReader::AtEnd() {
  SkipSpace();
  return pos_ >= in_.size();
}

// Looks ahead without consuming commas or checking them. For "[1,]" it answers true at the comma,
// and Next then refuses the bracket behind it. At the end of the input it answers false, and the
// following Next reports the missing end.
bool JSONTokenReader::More() {
  SkipSpace();
  return pos_ < in_.size() && in_[pos_] != '}' && in_[pos_] != ']';
}

// Returns the decoded text and leaves the position behind the closing quote. It does not check
// that unescaped bytes form valid UTF-8; for string settings ValidateString does that later.
Result<std::string> JSONTokenReader::ReadString() {
  // in_[pos_] is the opening quote.
  std::string out;
  ++pos_;
  // Moves on only after four valid digits, so a failed attempt leaves the position unchanged.
  auto hex4 = [&](std::uint32_t& v) {
    if (!JsonHex4(in_, pos_, v)) return false;
    pos_ += 4;
    return true;
  };
  while (true) {
    if (pos_ >= in_.size()) return Fail(EndOfInput());
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    // JSON requires control characters to be escaped, so a raw line break inside a string is an
    // error. The cast keeps bytes from 0x80 up from counting as negative where char is signed.
    if (static_cast<unsigned char>(c) < 0x20) return Fail(BadChar(c, "in string literal"));
    if (c != '\\') {
      out.push_back(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= in_.size()) return Fail(EndOfInput());
    const char e = in_[pos_++];
    if (const char plain = JsonEscapedChar(e); plain != 0) {
      out.push_back(plain);
      continue;
    }
    switch (e) {
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return Fail(Error("invalid character in \\u hexadecimal character escape"));
        if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
          const std::size_t save = pos_;
          pos_ += 2;
          std::uint32_t lo;
          if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos_ = save;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp < 0xE000) {
          // A surrogate without its partner has no UTF-8 form and becomes the replacement
          // character instead of an error.
          cp = 0xFFFD;
        }
        AppendUTF8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return Fail(BadChar(e, "in string escape code"));
    }
  }
}

// Returns one token and swallows the colon or comma before it. The top frame of stack_ remembers
// what may come next: want_value means that a key was read and its value is due, has_element that
// a comma must precede the next entry. For {"a":1} the results are begin object, string, number,
// end object.
Result<JSONTokenReader::Token> JSONTokenReader::Next() {
  SkipSpace();
  if (pos_ >= in_.size()) return Fail(EndOfInput());
  const bool in_container = !stack_.empty();
  if (in_container) {
    Frame& f = stack_.back();
    const char c = in_[pos_];
    if (f.object && f.want_value) {
      if (c != ':') return Fail(BadChar(c, "after object key"));
      ++pos_;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(EndOfInput());
    } else if ((c == '}' && f.object) || (c == ']' && !f.object)) {
      ++pos_;
      // Copied out first, because f refers to the frame that pop_back destroys.
      const bool object = f.object;
      stack_.pop_back();
      return Token{object ? Kind::kEndObject : Kind::kEndArray, "", false};
    } else if (f.has_element) {
      if (c != ',') return Fail(BadChar(c, f.object ? "after object key:value pair" : "after array element"));
      ++pos_;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(EndOfInput());
    }
  }
  // Whether this token is an object key.
  const bool key = in_container && stack_.back().object && !stack_.back().want_value;
  // The frame is updated before the token is read. This has to happen before a nested container is
  // pushed, since stack_.back() would then be the new frame. It also means that a reader which
  // returned an error has already moved on and should not be used again.
  if (in_container) {
    Frame& f = stack_.back();
    if (key) {
      f.want_value = true;
    } else {
      f.want_value = false;
      f.has_element = true;
    }
  }
  const char c = in_[pos_];
  // Also catches a comma before the closing brace: after the comma a key is due, and the brace is
  // not a quote.
  if (key && c != '"') return Fail(BadChar(c, "looking for beginning of object key string"));
  if (c == '{' || c == '[') {
    ++pos_;
    stack_.push_back(Frame{c == '{'});
    return Token{c == '{' ? Kind::kBeginObject : Kind::kBeginArray, "", false};
  }
  if (c == '"') {
    VESKO_ASSIGN_OR_RETURN(std::string s, ReadString());
    return Token{Kind::kString, std::move(s), false};
  }
  // Compares only the word itself. In "truex" the token true is returned, and the x is met by the
  // next call to Next, or by AtEnd after a top-level value.
  auto literal = [&](std::string_view word) { return in_.substr(pos_, word.size()) == word; };
  if (literal("true")) {
    pos_ += 4;
    return Token{Kind::kBool, "", true};
  }
  if (literal("false")) {
    pos_ += 5;
    return Token{Kind::kBool, "", false};
  }
  if (literal("null")) {
    pos_ += 4;
    return Token{Kind::kNull, "", false};
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    auto need_digits = [&]() -> Status {
      if (pos_ >= in_.size()) return Fail(EndOfInput());
      if (!digit()) return Fail(BadChar(in_[pos_], "in numeric literal"));
      while (digit()) ++pos_;
      return Ok();
    };
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return Fail(EndOfInput());
    // A leading zero stands alone: "01" gives the number 0, and the 1 behind it is then refused as
    // an unexpected character.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      VESKO_RETURN_IF_ERROR(need_digits());
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      // A point or an exponent must be followed by at least one digit, so "1." and "1e" fail here.
      VESKO_RETURN_IF_ERROR(need_digits());
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      VESKO_RETURN_IF_ERROR(need_digits());
    }
    // The number is kept as text. Converting it to a double would change 9007199254740993, while
    // ValidateInteger can later read it exactly.
    return Token{Kind::kNumber, std::string(in_.substr(start, pos_ - start)), false};
  }
  return Fail(BadChar(c, "looking for beginning of value"));
}

// Reads one complete value and calls itself for members and items. Numbers stay text until a
// schema decides their type, null becomes an absent value, and [] becomes a real empty list.
Result<SettingValue> decodeSettingValue(JSONTokenReader& reader) {
  VESKO_ASSIGN_OR_RETURN(auto tok, reader.Next());
  using K = JSONTokenReader::Kind;
  switch (tok.kind) {
    case K::kBeginObject: {
      SettingValue::Table table;
      while (reader.More()) {
        VESKO_ASSIGN_OR_RETURN(auto key, reader.Next());
        if (key.kind != K::kString) return Fail("invalid object key");
        if (table.contains(key.text)) return Fail("duplicate object key");
        VESKO_ASSIGN_OR_RETURN(SettingValue v, decodeSettingValue(reader));
        table.emplace(std::move(key.text), std::move(v));
      }
      VESKO_ASSIGN_OR_RETURN(auto end, reader.Next());
      if (end.kind != K::kEndObject) return Fail("invalid object key");
      return SettingValue(std::move(table));
    }
    case K::kBeginArray: {
      SettingValue::List list;
      while (reader.More()) {
        VESKO_ASSIGN_OR_RETURN(SettingValue v, decodeSettingValue(reader));
        list.push_back(std::move(v));
      }
      // The kind of this token needs no check: with an array on top, the only end token that Next
      // returns is the one for arrays.
      VESKO_ASSIGN_OR_RETURN(auto end, reader.Next());
      (void)end;
      return SettingValue(std::move(list));
    }
    case K::kString: return SettingValue(std::move(tok.text));
    case K::kNumber: return SettingValue::NumberText(std::move(tok.text));
    case K::kBool: return SettingValue(tok.b);
    case K::kNull: return SettingValue();
    // An end token can appear here only when decoding starts inside a container that has no
    // further value.
    case K::kEndObject:
    case K::kEndArray: break;
  }
  return Fail("invalid character looking for beginning of value");
}

// ---- JSON forms ----

namespace {

// Writes compact text without spaces. Members follow the order of the table, which makes equal
// tables give equal text; secretScope and the references built on it depend on that.
void AppendValueJSON(std::string& out, const SettingValue& v) {
  switch (v.kind()) {
    case SettingValue::Kind::kAbsent: out += "null"; return;
    case SettingValue::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case SettingValue::Kind::kInt: out += std::to_string(v.as_int()); return;
    case SettingValue::Kind::kDouble:
      // JSON has no form for infinities and NaN, so they are written as null.
      out += std::isfinite(v.as_double()) ? fmt::format("{}", v.as_double()) : "null";
      return;
    case SettingValue::Kind::kNumberText: out += v.as_string(); return;
    case SettingValue::Kind::kString: AppendJSONString(out, v.as_string()); return;
    case SettingValue::Kind::kList: {
      if (v.is_null_list()) {
        out += "null";
        return;
      }
      out += '[';
      bool first = true;
      for (const SettingValue& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        AppendValueJSON(out, e);
      }
      out += ']';
      return;
    }
    case SettingValue::Kind::kTable:
    // Records and tables give the same text, so the difference between them is lost in JSON.
    case SettingValue::Kind::kRecord: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_table()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        AppendValueJSON(out, e);
      }
      out += '}';
      return;
    }
  }
}

// Starts with a comma, so it may be used only after a first member has been written.
void Key(std::string& out, std::string_view key) {
  out += ',';
  AppendJSONString(out, key);
  out += ':';
}

}  // namespace

std::string ToJSON(const SettingValue& value) {
  std::string out;
  AppendValueJSON(out, value);
  return out;
}

std::string ToJSON(const SettingSchema& s) {
  // The first four members are always written, even when empty. Most others appear only when they
  // are set.
  std::string out = "{\"type\":";
  AppendJSONString(out, s.type);
  Key(out, "control");
  AppendJSONString(out, s.control);
  Key(out, "collection");
  AppendJSONString(out, s.collection);
  Key(out, "sensitivity");
  AppendJSONString(out, s.sensitivity);
  // The bounds are optional values, so a minimum of 0 is still written. For the lengths and
  // max_items below, 0 itself stands for not set.
  if (s.min) out += ",\"min\":" + std::to_string(*s.min);
  if (s.max) out += ",\"max\":" + std::to_string(*s.max);
  if (s.max_length != 0) out += ",\"max_length\":" + std::to_string(s.max_length);
  if (s.min_length != 0) out += ",\"min_length\":" + std::to_string(s.min_length);
  if (s.max_items != 0) out += ",\"max_items\":" + std::to_string(s.max_items);
  const auto strings = [&](std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    Key(out, key);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString(out, list[i]);
    }
    out += ']';
  };
  strings("choices", s.choices);
  if (!s.choice_labels.empty()) {
    Key(out, "choice_labels");
    out += '{';
    bool first = true;
    for (const auto& [k, v] : s.choice_labels) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, k);
      out += ':';
      AppendJSONString(out, v);
    }
    out += '}';
  }
  if (!s.key_label.empty()) {
    Key(out, "key_label");
    AppendJSONString(out, s.key_label);
  }
  if (!s.value_label.empty()) {
    Key(out, "value_label");
    AppendJSONString(out, s.value_label);
  }
  if (s.items) out += ",\"items\":" + ToJSON(*s.items);
  if (!s.properties.empty()) {
    Key(out, "properties");
    out += '[';
    for (std::size_t i = 0; i < s.properties.size(); ++i) {
      const SettingProperty& p = s.properties[i];
      if (i > 0) out += ',';
      out += "{\"name\":";
      AppendJSONString(out, p.name);
      Key(out, "label");
      AppendJSONString(out, p.label);
      Key(out, "description");
      AppendJSONString(out, p.description);
      // Properties are written in full, including an empty description and "required":false,
      // unlike the optional members of the schema around them.
      out += p.required ? ",\"required\":true" : ",\"required\":false";
      out += ",\"schema\":" + ToJSON(p.schema) + "}";
    }
    out += ']';
  }
  strings("secret_scope", s.secret_scope);
  out += '}';
  return out;
}

// ---- reading settings from the record ----

namespace {

using T = SettingValue::Table;
using L = SettingValue::List;

// Always gives a real list, so an empty vector becomes [] and not null.
SettingValue Strings(const std::vector<std::string>& v) {
  L out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return SettingValue(std::move(out));
}

SettingValue StringTable(const StringMap& m) {
  T out;
  for (const auto& [k, v] : m) out.emplace(k, SettingValue(v));
  return SettingValue(std::move(out));
}

SettingValue FromTable(const Value::Map& m) {
  T out;
  for (const auto& [k, v] : m) out.emplace(k, SettingValue::From(v));
  return SettingValue(std::move(out));
}

// Declared ahead because RecordOf and ValueOf call each other: a record's field may be a record, a
// list of records or a table of them.
template <class Member>
SettingValue ValueOf(const Member& m);

template <SettingsRecord R>
SettingValue RecordOf(const R& r) {
  T out;
  // The visitor is a generic lambda because the fields have different types; ValueOf then picks
  // the conversion for each. The result is marked as a record, which settingHasValue relies on.
  ForEachField<R>([&](const auto& field) { out.emplace(field.key, ValueOf(r.*(field.member))); });
  return SettingValue::Record(std::move(out));
}

template <class Member>
SettingValue ValueOf(const Member& m) {
  // The branch is chosen at compile time, so only the matching conversion has to compile for a
  // member type. A type that fits none of them must be accepted by a SettingValue constructor.
  if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
    return Strings(m);
  } else if constexpr (std::is_same_v<Member, StringMap>) {
    return StringTable(m);
  } else if constexpr (std::is_same_v<Member, Value::Map>) {
    return FromTable(m);
  } else if constexpr (SettingsRecord<Member>) {
    return RecordOf(m);
  } else if constexpr (IsRecordList<Member>::value) {
    L out;
    for (const auto& r : m) out.push_back(RecordOf(r));
    return SettingValue(std::move(out));
  } else if constexpr (IsRecordTable<Member>::value) {
    T out;
    for (const auto& [name, r] : m) out.emplace(name, RecordOf(r));
    return SettingValue(std::move(out));
  } else {
    return SettingValue(m);  // scalars
  }
}

// The section named `key` of the record as a setting value; absent for
// members without a key and the rules.
SettingValue Section(const Config& c, std::string_view key) {
  SettingValue out;
  ForEachField<Config>([&](const auto& field) {
    // Visits all fields without stopping early, but converts only the one whose key matches, so
    // asking for one section does not copy the others.
    if (key == field.key) out = ValueOf(c.*(field.member));
  });
  return out;
}

}  // namespace

// Follows a dotted path down from a section. For "semantic_search.api_key" the dot is at 15:
// Section reads the first part, the loop looks up "api_key", finds no further dot and ends.
// Without a dot the whole section is returned. An unknown name, or a step into something that is
// no table, gives an absent value. Dictionary keys that contain a dot cannot be reached.
SettingValue settingValue(const Config& config, std::string_view path) {
  std::size_t dot = path.find('.');
  SettingValue cur = Section(config, path.substr(0, dot));
  while (dot != std::string_view::npos && !cur.is_absent()) {
    const std::size_t start = dot + 1;
    dot = path.find('.', start);
    const std::string_view seg = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (cur.kind() != SettingValue::Kind::kTable && cur.kind() != SettingValue::Kind::kRecord) return SettingValue();
    const auto& t = cur.as_table();
    auto it = t.find(seg);
    if (it == t.end()) return SettingValue();
    // The member lives inside cur's own table, which the assignment may release. Taking a copy
    // first keeps the source alive while cur is replaced.
    SettingValue next = it->second;
    cur = std::move(next);
  }
  return cur;
}

// Tells whether a setting holds anything beyond zero, false or empty. Number text counts as soon
// as it has characters, so the text "0" is a value while the integer 0 is not.
bool settingHasValue(const SettingValue& v) {
  switch (v.kind()) {
    case SettingValue::Kind::kAbsent: return false;
    case SettingValue::Kind::kBool: return v.as_bool();
    case SettingValue::Kind::kInt: return v.as_int() != 0;
    case SettingValue::Kind::kDouble: return v.as_double() != 0;
    case SettingValue::Kind::kNumberText:
    case SettingValue::Kind::kString: return !v.as_string().empty();
    case SettingValue::Kind::kList: return !v.as_list().empty();
    // A table counts by its entries, a record by what is in them: {"x": 0} has a value as a table
    // but not as a record, because a record's fields are present even when nobody set them.
    case SettingValue::Kind::kTable: return !v.as_table().empty();
    case SettingValue::Kind::kRecord:
      for (const auto& [k, f] : v.as_table()) {
        if (settingHasValue(f)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace vesko::config
