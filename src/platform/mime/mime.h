// Media types (RFC 2045) and multipart bodies (RFC 2046) as services send
// them: a parser of Content-Type values and a reader of the parts of a body
// read whole.
#ifndef VESKO_PLATFORM_MIME_MIME_H_
#define VESKO_PLATFORM_MIME_MIME_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesko::platform::mime {

// A media type (RFC 2045): type and subtype lower-cased, parameter names
// lower-cased, values unquoted.
struct MediaType {
  std::string type;  // "multipart/mixed"
  std::map<std::string, std::string> params;
};
// Fails for a missing or malformed type, a malformed or repeated parameter.
Result<MediaType> ParseMediaType(std::string_view text);

// One part of a multipart body: its header fields and its bytes.
struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;

  // The first value of the field (any letter case), or empty.
  std::string_view Header(std::string_view name) const;
};

// Reads the parts of a multipart body (RFC 2046) with a given boundary:
// the preamble and epilogue are passed over, delimiter lines may end in CRLF
// or LF and carry trailing blanks, and a body that ends before its closing
// delimiter is an error. The parts are views into `body`.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string boundary);
  // The next part; none after the closing delimiter.
  Result<std::optional<MultipartPart>> Next();

 private:
  std::string_view body_;
  std::string dash_boundary_;  // "--" + boundary
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace vesko::platform::mime

#endif  // VESKO_PLATFORM_MIME_MIME_H_
