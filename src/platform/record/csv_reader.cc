/*
 * Reads CSV records from a stream, one per call to Next, which returns the fields, an empty
 * optional at the end of input, or an error. Next is a hand-written parser that takes bytes from
 * Source and needs just one byte of lookahead, for doubled quotes and CRLF. The line count lives
 * in the reader and carries over between calls, while the column and size start afresh with each
 * record.
 */
#include "platform/record/csv_reader.h"

#include <fmt/format.h>

namespace vesko::platform::record {

namespace {

constexpr std::size_t kCSVBufferSize = 4096;

}  // namespace

// The input stream read through a fixed buffer, one byte at a time.
class CSVReader::Source {
 public:
  explicit Source(std::istream& in) : in_(in) {}

  // The next byte, or -1 at the end of input; a failed read sets `err`.
  int Get(Status& err) {
    if (pos_ == len_ && !Fill(err)) return -1;
    // The cast keeps byte 0xFF at 255; as a signed char it would be -1 and look like the end of
    // input.
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  int Peek(Status& err) {
    if (pos_ == len_ && !Fill(err)) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  // Skips a leading UTF-8 byte-order mark.
  Status SkipBOM() {
    Status err = Ok();
    if (pos_ == len_) Fill(err);
    if (len_ - pos_ >= 3 && std::string_view(buf_ + pos_, 3) == "\xEF\xBB\xBF") pos_ += 3;
    return err;
  }

 private:
  // Call it with the buffer used up (pos_ == len_), because it overwrites the buffer from the
  // start.
  bool Fill(Status& err) {
    if (eof_) return false;
    in_.read(buf_, static_cast<std::streamsize>(sizeof buf_));
    if (in_.bad()) {
      err = Fail("read CSV input: I/O error");
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(in_.gcount());
    // A short read sets the stream's fail state but still delivers bytes, so the end is noted here
    // and those bytes are handed out first.
    if (!in_) eof_ = true;
    return len_ > 0;
  }

  // Held by reference: the stream must outlive the reader.
  std::istream& in_;
  char buf_[kCSVBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

CSVReader::CSVReader(std::istream& in) : src_(std::make_unique<Source>(in)) {}
// Defaulted here, where Source is a complete type, as destroying it requires.
CSVReader::CSVReader(CSVReader&&) noexcept = default;
CSVReader::~CSVReader() = default;

Result<std::optional<std::vector<std::string>>> CSVReader::Next() {
  using Out = std::optional<std::vector<std::string>>;
  Status err = Ok();
  // The mark counts only at the very start of the input, so this runs on the first call alone.
  if (!started_) {
    started_ = true;
    if (Status st = src_->SkipBOM(); !st) return Fail(std::move(st).error());
  }
  // Empty lines between records are passed over; a lone CR is text.
  std::string field;
  for (;;) {
    const int c = src_->Peek(err);
    if (!err) return Fail(std::move(err).error());
    if (c == -1) return Out();
    if (c == '\n') {
      src_->Get(err);
      ++line_;
      continue;
    }
    if (c == '\r') {
      src_->Get(err);
      if (src_->Peek(err) == '\n') {
        src_->Get(err);
        ++line_;
        continue;
      }
      // The CR is already consumed and cannot be put back, so it becomes the start of the first
      // field. A quote right after it is then a bare quote, since the field is not empty.
      field = "\r";
    }
    break;
  }
  ++line_;
  std::vector<std::string> fields;
  std::size_t size = field.size();
  std::int64_t column = static_cast<std::int64_t>(field.size());
  const auto parse_error = [&](std::string_view what) {
    return Fail(fmt::format("parse error on line {}, column {}: {}", line_, column, what));
  };
  for (;;) {
    // One field.
    int c = src_->Get(err);
    ++column;
    if (c == '"' && field.empty()) {
      // Kept because line_ moves on with line breaks inside the quotes; the error names both
      // lines.
      const std::int64_t quote_line = line_;
      for (;;) {
        c = src_->Get(err);
        ++column;
        if (!err) return Fail(std::move(err).error());
        // The size adds up over all fields of the record, and a record exactly at the limit
        // passes.
        if (++size > kCSVRecordLimit) return Fail("CSV record exceeds the 64 MiB limit");
        if (c == -1) {
          return Fail(fmt::format("parse error on line {} (quoted field from line {}): extraneous or missing \" "
                                  "in quoted-field",
                                  line_, quote_line));
        }
        if (c == '"') {
          // A quote either closes the field or is the first of a doubled pair: "a""b" yields a"b.
          const int n = src_->Peek(err);
          if (n == '"') {
            src_->Get(err);
            ++column;
            field += '"';
            continue;
          }
          if (n == ',') {
            src_->Get(err);
            ++column;
            fields.push_back(std::move(field));
            // Makes the moved-from string empty again; the test for an opening quote relies on
            // that.
            field.clear();
            break;
          }
          if (n == '\n' || n == -1) {
            src_->Get(err);
            fields.push_back(std::move(field));
            return Out(std::move(fields));
          }
          if (n == '\r') {
            src_->Get(err);
            if (src_->Peek(err) == '\n') {
              src_->Get(err);
              fields.push_back(std::move(field));
              return Out(std::move(fields));
            }
          }
          // Points at the byte after the closing quote: "a"b reports column 4.
          ++column;
          return parse_error("extraneous or missing \" in quoted-field");
        }
        // CRLF inside quotes is stored as a single LF.
        if (c == '\r' && src_->Peek(err) == '\n') {
          src_->Get(err);
          c = '\n';
        }
        if (c == '\n') {
          ++line_;
          column = 0;
        }
        field += static_cast<char>(c);
      }
      continue;
    }
    // An unquoted field up to the next comma or line end.
    for (;; c = src_->Get(err), ++column) {
      if (!err) return Fail(std::move(err).error());
      if (++size > kCSVRecordLimit) return Fail("CSV record exceeds the 64 MiB limit");
      // An empty field is stored too, so "a," gives two fields, the second empty.
      if (c == -1 || c == '\n') {
        fields.push_back(std::move(field));
        return Out(std::move(fields));
      }
      if (c == '\r' && src_->Peek(err) == '\n') {
        src_->Get(err);
        fields.push_back(std::move(field));
        return Out(std::move(fields));
      }
      if (c == ',') {
        fields.push_back(std::move(field));
        field.clear();
        break;
      }
      if (c == '"') return parse_error("bare \" in non-quoted field");
      field += static_cast<char>(c);
    }
  }
}

}  // namespace vesko::platform::record
