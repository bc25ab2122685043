// Quoting of input for error texts: double quotes around the text, with
// escapes for quotes, backslashes, control and non-printable characters
// (\a \b \f \n \r \t \v, \xHH for bytes that are not UTF-8, \uHHHH and
// \UHHHHHHHH for non-printable code points). Printable Unicode stays as is.
#ifndef VESKO_BASE_QUOTE_H_
#define VESKO_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace vesko {

std::string Quote(std::string_view s);
// As Quote, but every code point outside printable ASCII is escaped.
std::string QuoteASCII(std::string_view s);

}  // namespace vesko

#endif  // VESKO_BASE_QUOTE_H_
