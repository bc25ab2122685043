// Base64 (RFC 4648): the standard alphabet with padding, as the submission
// and data-URI readers take it and favicons and terminal clipboards write
// it, and the URL-safe alphabet without padding of cookies, PKCE values and
// signed tokens.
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

// `bytes` in the standard alphabet, the last group padded with "=".
std::string EncodeBase64(std::string_view bytes);

// `bytes` in the URL-safe alphabet ("-" and "_"), without padding.
std::string EncodeBase64URL(std::string_view bytes);

}  // namespace vesko

#endif  // VESKO_BASE_BASE64_H_
