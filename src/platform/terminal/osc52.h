// The clipboard through the terminal: an OSC 52 sequence that a terminal
// (and tmux with set-clipboard on) turns into a clipboard write.
#ifndef VESKO_PLATFORM_TERMINAL_OSC52_H_
#define VESKO_PLATFORM_TERMINAL_OSC52_H_

#include <string>
#include <string_view>

namespace vesko::platform::terminal {

// ESC "]52;c;" + base64 of `text` + BEL.
std::string ClipboardSequence(std::string_view text);

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_OSC52_H_
