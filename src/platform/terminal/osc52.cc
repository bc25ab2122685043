/*
 * Wraps text in an OSC 52 sequence; base64 keeps its control bytes from ending it.
 */
#include "platform/terminal/osc52.h"

#include "base/base64.h"

namespace vesko::platform::terminal {

std::string ClipboardSequence(std::string_view text) {
  std::string out = "\x1b]52;c;";
  out += EncodeBase64(text);
  out += '\a';
  return out;
}

}  // namespace vesko::platform::terminal
