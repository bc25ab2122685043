/*
 * Encodes values as JSON or CSV text and streams records to an output. Encoder walks a value's
 * variant and appends to a string the caller owns, recursing into lists and maps; the first number
 * JSON cannot hold stops the walk with an error. Writer builds one JSON or CSV record at a time in
 * its buffer, hands it to the stream before returning, and keeps a flag for whether the array or
 * header has been started. Close has to follow the last record, since it writes the ending.
 */
#include "platform/record/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/quote.h"
#include "base/utf8.h"

namespace vesko::platform::record {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that a JSON string cannot hold as they are: control characters,
// the quote and backslash, the three characters escaped for HTML, and the
// start of any multi-byte sequence (checked for validity and U+2028/9).
constexpr bool NeedsJSONEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsJSONEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = DecodeUTF8(s, i, &cp);
      // A length of 0 means that no valid sequence starts here. A valid character other than the
      // two separators just joins the current run.
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
        i += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Shortest text that reads back as `d`: plain notation from 1e-6 up to
// 1e21, exponent form ("1e+21", "1e-7") outside.
Status AppendJSONNumber(std::string& out, double d) {
  if (std::isnan(d)) return Fail("unsupported value: NaN");
  if (std::isinf(d)) return Fail(d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  // Ample room: plain notation is used only below 1e21 (21 digits and a sign) and down to 1e-6,
  // where 17 significant digits take about 25 characters.
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is also below 1e-6, so without the first test it would be written with an exponent.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!exponent) {
    out += text;
    return Ok();
  }
  // "1e-07" becomes "1e-7": no leading zeros in the exponent.
  const auto e = text.find('e');
  // to_chars always writes a sign and at least two exponent digits. For "1e-07" this keeps "1e-",
  // and the "07" left over loses its zero.
  out += text.substr(0, e + 2);  // mantissa, "e" and the sign
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
  return Ok();
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The fields in sorted key order, without copying them.
void SortedFields(const std::vector<Field>& fields, std::vector<const Field*>& sorted) {
  sorted.clear();
  for (const Field& f : fields) sorted.push_back(&f);
  // The pointers lead into `fields`, which must stay unchanged while they are used. std::string
  // compares chars as unsigned bytes, so non-ASCII keys sort after ASCII ones.
  std::sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->first < b->first; });
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Looks for white space at the first character only, so " lead" is quoted and "lead " is not. The
// empty field returns early because there is no character to decode.
bool NeedsCSVQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  char32_t cp;
  DecodeUTF8Lossy(field, 0, &cp);
  return IsUnicodeSpace(cp);
}

}  // namespace

// A friend of Value, gathering the code that needs its private variant. It has no state: output
// and scratch strings come from the caller.
struct Encoder {
  static Status JSON(std::string& out, const Value& v) {
    // The last branch takes the map type, which is private to Value and so not named here. A new
    // alternative without a branch of its own would land there and fail to compile unless it had
    // `fields`.
    return std::visit(
        [&out](const auto& x) -> Status {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
            AppendInt(out, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return AppendJSONNumber(out, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            AppendJSONString(out, x);
          } else if constexpr (std::is_same_v<T, TimePoint>) {
            out += '"';
            // RFC 3339 text holds no character that JSON escapes, so it is quoted directly.
            out += FormatRFC3339Nano(x);
            out += '"';
          } else if constexpr (std::is_same_v<T, Named>) {
            AppendJSONString(out, x.text);
          } else if constexpr (std::is_same_v<T, Value::List>) {
            out += '[';
            for (std::size_t i = 0; i < x.size(); ++i) {
              if (i > 0) out += ',';
              VESKO_RETURN_IF_ERROR(JSON(out, x[i]));
            }
            out += ']';
          } else {
            return Object(out, x.fields);
          }
          return Ok();
        },
        v.v_);
  }

  // The fields in the order given (nested maps still sorted).
  static Status OrderedObject(std::string& out, const std::vector<Field>& fields) {
    out += '{';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONString(out, fields[i].first);
      out += ':';
      VESKO_RETURN_IF_ERROR(JSON(out, fields[i].second));
    }
    out += '}';
    return Ok();
  }

  static Status Object(std::string& out, const std::vector<Field>& fields) {
    // Callers usually build records in key order: then no sorted view is
    // needed.
    if (std::is_sorted(fields.begin(), fields.end(),
                       [](const Field& a, const Field& b) { return a.first < b.first; })) {
      out += '{';
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        AppendJSONString(out, fields[i].first);
        out += ':';
        VESKO_RETURN_IF_ERROR(JSON(out, fields[i].second));
      }
      out += '}';
      return Ok();
    }
    // Local to the call, since encoding a nested map below may need a sorted view of its own while
    // this one is being walked.
    std::vector<const Field*> sorted;
    sorted.reserve(fields.size());
    SortedFields(fields, sorted);
    out += '{';
    bool first = true;
    for (const Field* f : sorted) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, f->first);
      out += ':';
      VESKO_RETURN_IF_ERROR(JSON(out, f->second));
    }
    out += '}';
    return Ok();
  }

  // The cell of `v` in a CSV row.
  static Status Cell(std::string& out, const Value& v, std::string& scratch) {
    // Texts, names and times skip the JSON encoder, which would add quotes and escapes: a<b stays
    // a<b. Null matches no branch and leaves the cell empty.
    if (const auto* s = std::get_if<std::string>(&v.v_)) {
      AppendCSVField(out, *s);
    } else if (const auto* n = std::get_if<Named>(&v.v_)) {
      AppendCSVField(out, n->text);
    } else if (const auto* t = std::get_if<TimePoint>(&v.v_)) {
      AppendCSVField(out, FormatRFC3339Nano(*t));
    } else if (!v.is_null()) {
      // The JSON is built apart because CSV quoting applies to the whole of it: ["a","b"] becomes
      // "[""a"",""b""]".
      scratch.clear();
      VESKO_RETURN_IF_ERROR(JSON(scratch, v));
      AppendCSVField(out, scratch);
    }
    return Ok();
  }
};

Status AppendJSON(std::string& out, const Value& v) { return Encoder::JSON(out, v); }
Status AppendJSON(std::string& out, const Record& r) { return Encoder::Object(out, r); }
Status AppendJSONInOrder(std::string& out, const Record& r) { return Encoder::OrderedObject(out, r); }

void AppendCSVField(std::string& out, std::string_view field) {
  if (!NeedsCSVQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  std::size_t start = 0;
  // Each pass copies up to and including a quote, then adds the second one; `start` moves past it
  // so the same quote is not found again.
  for (std::size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
    out.append(field.data() + start, q + 1 - start);
    out += '"';
    start = q + 1;
  }
  out.append(field.data() + start, field.size() - start);
  out += '"';
}

Result<Format> ParseFormat(std::string_view text) {
  if (text == "text") return Format::kText;
  if (text == "json") return Format::kJSON;
  if (text == "jsonl") return Format::kJSONL;
  if (text == "csv") return Format::kCSV;
  return Fail("invalid --format " + Quote(text) + ": expected text, json, jsonl, or csv");
}

// Keeps a reference to `out`, so the stream must outlive the writer.
Writer::Writer(std::ostream& out, Format format, std::vector<std::string> columns)
    : out_(out), format_(format), columns_(std::move(columns)) {}

Status Writer::Flush() {
  // Handed to the stream in one write; the stream's own buffer is flushed
  // by Close, so a long listing costs no system call per record.
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  // Cleared before the stream is checked, so a failed write is not sent again with the next
  // record.
  buf_.clear();
  if (!out_) return Fail("write output: the output stream failed");
  return Ok();
}

// Only fills the buffer; the caller flushes. Setting the flag here keeps Close from writing a
// second header.
void Writer::Header() {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) buf_ += ',';
    AppendCSVField(buf_, columns_[i]);
  }
  buf_ += '\n';
  started_ = true;
}

Status Writer::Write(const Record& record, TextPrinter text) {
  switch (format_) {
    case Format::kText:
      // The caller's printer writes straight to the stream; the buffer, the columns and the record
      // itself play no part.
      return text(out_);
    case Format::kJSON: {
      // The separator goes before each element because the writer cannot know which record is the
      // last; Close adds the final line break and bracket.
      buf_ += started_ ? ",\n" : "[\n";
      started_ = true;
      Status st = AppendJSON(buf_, record);
      if (!st) {
        buf_.clear();
        return st;
      }
      return Flush();
    }
    case Format::kJSONL: {
      Status st = AppendJSON(buf_, record);
      if (!st) {
        // Drops the half-built line, so nothing of the failed record reaches the stream.
        buf_.clear();
        return st;
      }
      buf_ += '\n';
      return Flush();
    }
    case Format::kCSV: {
      if (!started_) Header();
      // Taken after the header, so that cutting back to it removes the row alone.
      const std::size_t row = buf_.size();
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) buf_ += ',';
        const auto it = std::find_if(record.begin(), record.end(),
                                     [&](const Field& f) { return f.first == columns_[i]; });
        // The comma is already written, so a missing column still takes its place as an empty
        // cell.
        if (it == record.end()) continue;
        if (Status st = Encoder::Cell(buf_, it->second, scratch_); !st) {
          // A header written by this call must go out now: the flag is set, so no later call would
          // repeat it. The cell's error is the one returned, whatever the flush gives.
          buf_.resize(row);
          (void)Flush();  // the header stays
          return st;
        }
      }
      buf_ += '\n';
      return Flush();
    }
  }
  return Ok();
}

Status Writer::Close() {
  if (format_ == Format::kJSON) buf_ += started_ ? "\n]\n" : "[]\n";
  if (format_ == Format::kCSV && !started_) Header();
  VESKO_RETURN_IF_ERROR(Flush());
  // A buffered stream may show a failure only when it is flushed, hence the second check.
  out_.flush();
  if (!out_) return Fail("write output: the output stream failed");
  return Ok();
}

}  // namespace vesko::platform::record
