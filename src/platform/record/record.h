// Records printed by the commands that list things, in one of four formats:
// text laid out by the caller, one JSON array, JSON lines, or CSV. The JSON
// and CSV writers stream: each record is written as soon as it is given, so
// memory stays flat however many records there are.
#ifndef VESKO_PLATFORM_RECORD_RECORD_H_
#define VESKO_PLATFORM_RECORD_RECORD_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/rfc3339.h"

namespace vesko::platform::record {

class Value;

// A value with a text form of its own (a named status, an identifier): JSON
// writes the text as a string and CSV writes it unchanged.
struct Named {
  std::string text;
};

// One field of a record or a nested map.
using Field = std::pair<std::string, Value>;
// A record: column name to value. Order does not matter: JSON writes the
// keys in sorted byte order, CSV in column order. A key appears once.
using Record = std::vector<Field>;

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<Field>;  // written with sorted keys, like a record

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(TimePoint t) : v_(t) {}
  Value(Named n) : v_(std::move(n)) {}
  Value(List l) : v_(std::move(l)) {}
  // A nested map; use MapOf to tell it from a list.
  static Value MapOf(Map m) {
    Value v;
    v.v_ = MapBox{std::move(m)};
    return v;
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  friend struct Encoder;
  struct MapBox {
    Map fields;
  };
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, TimePoint, Named, List, MapBox>
      v_;
};

// Appends the compact JSON of `v`: object keys in sorted byte order; "<",
// ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028 and
// \u2029; invalid UTF-8 as U+FFFD; times in RFC 3339 with the fraction when
// there is one; numbers in their shortest round-trip form, plain between
// 1e-6 and 1e21. Not-a-number and infinities cannot be written
// ("unsupported value: NaN"); `out` then holds a partial text.
Status AppendJSON(std::string& out, const Value& v);
Status AppendJSON(std::string& out, const Record& r);
// The same for a record whose keys are written in the order given, for
// files whose layout other tools read; nested maps keep sorted keys.
Status AppendJSONInOrder(std::string& out, const Record& r);
// A field of CSV as written: quoted when it holds a comma, a double quote, a
// carriage return or a line break, or begins with white space; inner double
// quotes doubled.
void AppendCSVField(std::string& out, std::string_view field);

enum class Format { kText, kJSON, kJSONL, kCSV };

// "text", "json", "jsonl" or "csv" exactly; otherwise
// `invalid --format "X": expected text, json, jsonl, or csv`.
Result<Format> ParseFormat(std::string_view text);

// Writes the text form of one record.
using TextPrinter = FunctionRef<Status(std::ostream&)>;

class Writer {
 public:
  // Nothing is written yet.
  Writer(std::ostream& out, Format format, std::vector<std::string> columns);

  // One record. Text calls `text`; JSON writes "[" or "," and a line break,
  // then the object; JSON lines write the object and a line break; CSV
  // writes the header row first, then one cell per column (empty for a
  // missing or null value, texts and named values as they are, times in
  // RFC 3339, anything else as its JSON). A failed write is returned and
  // the output stays as far as it got.
  Status Write(const Record& record, TextPrinter text);
  // Finishes the output once after the last record, also when there was
  // none: JSON closes the array ("[]" for none), CSV writes the header row
  // when no record did.
  Status Close();

  Format format() const { return format_; }

 private:
  Status Flush();
  void Header();

  std::ostream& out_;
  Format format_;
  std::vector<std::string> columns_;
  bool started_ = false;  // a JSON element or the CSV header was written
  std::string buf_;
  std::string scratch_;
};

}  // namespace vesko::platform::record

#endif  // VESKO_PLATFORM_RECORD_RECORD_H_
