// Decoding standard Base64 (RFC 4648 section 4, with padding) as the
// submission and data-URI readers take it.
#ifndef VESKO_BASE_BASE64_H_
#define VESKO_BASE_BASE64_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko {

// What a decoder does with CR and LF between the characters.
enum class Base64LineBreaks { kRefuse, kSkip };

// The bytes of `in`: groups of four characters, the last one padded with
// "=". Fails with "illegal base64 data at input byte N", N counting the
// characters before the first bad one (skipped line breaks not counted).
Result<std::string> DecodeBase64(std::string_view in, Base64LineBreaks breaks = Base64LineBreaks::kRefuse);

}  // namespace vesko

#endif  // VESKO_BASE_BASE64_H_
