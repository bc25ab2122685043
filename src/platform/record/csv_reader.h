// A strict reader of CSV (RFC 4180) as exports write it: comma-separated
// fields, double-quoted where they hold commas, quotes or line breaks, with
// doubled quotes inside; CRLF or LF line ends; a leading UTF-8 byte-order
// mark skipped; blank lines between records passed over; no trimming. It
// streams through a 4,096-byte buffer.
#ifndef VESKO_PLATFORM_RECORD_CSV_READER_H_
#define VESKO_PLATFORM_RECORD_CSV_READER_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesko::platform::record {

// The longest record read; a longer one fails rather than taking the
// machine's memory.
inline constexpr std::size_t kCSVRecordLimit = std::size_t{64} << 20;

class CSVReader {
 public:
  explicit CSVReader(std::istream& in);
  CSVReader(CSVReader&&) noexcept;
  CSVReader& operator=(CSVReader&&) = delete;
  ~CSVReader();

  // The fields of the next record; none at the end of input. Fails with
  // "parse error on line L, column C: …" for a bare or stray quote, with
  // the line a quoted field began on for one left open, and for a record
  // beyond kCSVRecordLimit.
  Result<std::optional<std::vector<std::string>>> Next();
  // The lines read so far (a quoted line break counts).
  std::int64_t line() const { return line_; }

 private:
  class Source;
  std::unique_ptr<Source> src_;
  std::int64_t line_ = 0;
  bool started_ = false;
};

}  // namespace vesko::platform::record

#endif  // VESKO_PLATFORM_RECORD_CSV_READER_H_
