/*
 * Turns the raw bytes a terminal sends into key, mouse, paste and background colour events. Feed
 * collects bytes in buf_ and calls DecodeOne repeatedly; a result of 0 means that the sequence is
 * unfinished, and its bytes stay in buf_ for the next call. Flush decodes such leftovers as they
 * stand, which is how a lone ESC becomes the "esc" key. The paste start sequence sets in_paste_,
 * and from then on Feed gathers text in paste_ instead of decoding, until the end marker arrives.
 */
#include "platform/terminal/input.h"

#include <charconv>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/terminal/color.h"

namespace vesko::platform::terminal {
namespace {

constexpr std::string_view kInputPasteEnd = "\x1b[201~";

// The modifier prefix of a CSI modifier parameter (1 + bits of shift, alt,
// ctrl, meta).
std::string InputModPrefix(int param) {
  // The parameter is one more than the bits, so 6 means bits 5 and gives "ctrl+shift+". The order
  // of the prefixes is fixed, which gives each combination a single name.
  if (param <= 1) return {};
  const int bits = param - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & (2 | 8)) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

// The parameter at a zero-based index: in "1;5", index 1 is 5. A missing, empty or not wholly
// numeric field gives the fallback.
int InputParam(std::string_view params, int index, int fallback) {
  std::size_t start = 0;
  for (int k = 0; k < index; ++k) {
    const std::size_t semi = params.find(';', start);
    if (semi == std::string_view::npos) return fallback;
    start = semi + 1;
  }
  std::size_t end = params.find(';', start);
  if (end == std::string_view::npos) end = params.size();
  if (end == start) return fallback;
  int v = fallback;
  const auto [ptr, ec] = std::from_chars(params.data() + start, params.data() + end, v);
  if (ec != std::errc() || ptr != params.data() + end) return fallback;
  return v;
}

// The name of the key a CSI or SS3 final byte stands for, empty when none.
std::string_view InputFinalKey(char f) {
  switch (f) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return {};
  }
}

// The key for the number before a final "~". Numbers without a key, such as 16 and 22, give an
// empty name, and DecodeOne then drops the sequence.
std::string_view InputTildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return {};
  }
}

// One colour component of an X11 colour value (1 to 4 hex digits)
// scaled to 8 bits.
int InputScaleComponent(std::string_view hex) {
  // At most 4 digits, which also keeps v * 255 below within 32 bits. The -1 marks a malformed
  // component.
  if (hex.empty() || hex.size() > 4) return -1;
  unsigned v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + static_cast<unsigned>(d);
  }
  const unsigned max = (1u << (4 * hex.size())) - 1;
  // Scales by the largest value of that digit count, rounding to nearest: "8" gives (8 * 255 + 7)
  // / 15 = 136, and "ffff" gives 255.
  return static_cast<int>((v * 255 + max / 2) / max);
}

// "rgb:RRRR/GGGG/BBBB" or "#RRGGBB" as 0xRRGGBB, or -1.
long InputParseColorValue(std::string_view value) {
  if (value.starts_with("rgb:")) {
    value.remove_prefix(4);
    const std::size_t a = value.find('/');
    if (a == std::string_view::npos) return -1;
    const std::size_t b = value.find('/', a + 1);
    if (b == std::string_view::npos) return -1;
    const int r = InputScaleComponent(value.substr(0, a));
    const int g = InputScaleComponent(value.substr(a + 1, b - a - 1));
    const int bl = InputScaleComponent(value.substr(b + 1));
    if (r < 0 || g < 0 || bl < 0) return -1;
    return (static_cast<long>(r) << 16) | (g << 8) | bl;
  }
  // The length is checked here because ParseColor also takes the three-digit form.
  if (value.size() == 7 && value[0] == '#') {
    const Color c = ParseColor(value);
    if (c.kind == Color::Kind::kRGB) return static_cast<long>(c.value);
  }
  return -1;
}

// The text is what the key types; it stays empty for named keys and shortcuts.
void InputKey(std::vector<InputEvent>& out, std::string name, std::string text = {}) {
  out.emplace_back(KeyEvent{std::move(name), std::move(text)});
}

// The CR of a pasted line break as the LF the text means.
void InputAppendPaste(std::string& paste, std::string_view bytes) {
  // "a\r\nb\rc" becomes "a\nb\nc". The pair is recognised only within one call, so Feed must not
  // split it over two.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      paste += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      paste += bytes[i];
    }
  }
}

}  // namespace

bool BackgroundColorEvent::IsDark() const { return IsDarkRGB(rgb); }

std::string DescribeEvent(const InputEvent& e) {
  if (const auto* k = std::get_if<KeyEvent>(&e)) return fmt::format("key {}", k->name);
  if (const auto* m = std::get_if<MouseEvent>(&e)) {
    // Indexed by the value of MouseKind, so the names must keep the order of its enumerators.
    static constexpr const char* kKinds[] = {"press", "release", "motion", "wheel"};
    return fmt::format("mouse {} button {} at {},{} mods {}", kKinds[static_cast<int>(m->kind)], m->button, m->x,
                       m->y, m->mods);
  }
  // The debug format quotes the text and escapes line breaks, which keeps the description on one
  // line.
  if (const auto* p = std::get_if<PasteEvent>(&e)) return fmt::format("paste {:?}", p->text);
  if (const auto* b = std::get_if<BackgroundColorEvent>(&e)) return fmt::format("background #{:06x}", b->rgb);
  // std::get throws for any other alternative, so a new event type needs its own branch above.
  const auto& w = std::get<WindowSizeEvent>(e);
  return fmt::format("size {}x{}", w.width, w.height);
}

// Decodes one item from the start of s, which must not be empty, and returns the bytes it used. It
// returns 0 only when final is false and more bytes could change the meaning; with final set it
// uses at least one byte. Using bytes without adding an event is normal for sequences that are
// ignored.
std::size_t InputDecoder::DecodeOne(std::string_view s, bool final, std::vector<InputEvent>& out) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1b) {
    if (s.size() == 1) {
      // ESC may be the key itself or the start of a sequence; only the next byte, or final, can
      // tell.
      if (!final) return 0;
      InputKey(out, "esc");
      return 1;
    }
    const char kind = s[1];
    if (kind == '[') {
      std::size_t j = 2;
      while (j < s.size()) {
        const auto c = static_cast<unsigned char>(s[j]);
        // Bytes 0x20-0x3F are parameters and the first byte from 0x40 to 0x7E ends the sequence.
        if (c >= 0x40 && c <= 0x7E) break;
        if (c < 0x20 || c > 0x3F) {
          j = std::string_view::npos;  // not a sequence: ESC and "[" typed
          break;
        }
        ++j;
      }
      if (j == s.size()) {
        if (!final) return 0;
        j = std::string_view::npos;
      }
      if (j == std::string_view::npos) {
        // Only two bytes are used, so what follows them is decoded as ordinary input.
        InputKey(out, "alt+[");
        return 2;
      }
      const std::string_view params = s.substr(2, j - 2);
      const char f = s[j];
      const std::size_t len = j + 1;
      // A mouse report: "ESC[<0;10;5M" is a press of button 1 at x = 9, y = 4, as the terminal
      // counts from 1.
      if (!params.empty() && params[0] == '<' && (f == 'M' || f == 'm')) {
        const std::string_view p = params.substr(1);
        const int cb = InputParam(p, 0, -1), cx = InputParam(p, 1, -1), cy = InputParam(p, 2, -1);
        if (cb < 0 || cx < 1 || cy < 1) return len;
        MouseEvent m;
        m.x = cx - 1;
        m.y = cy - 1;
        // The low two bits pick the button within a group that 64 (wheel) or 128 (extra buttons)
        // selects; 4, 8 and 16 are modifiers and 32 means motion. So 35 is a motion with no button
        // held, since 35 & 3 is 3.
        const int base = cb & 3;
        if (cb & 4) m.mods |= kModShift;
        if (cb & 8) m.mods |= kModAlt;
        if (cb & 16) m.mods |= kModCtrl;
        if (cb & 64) {
          m.button = static_cast<std::uint8_t>(kMouseWheelUp + base);
          m.kind = MouseKind::kWheel;
        } else {
          m.button = (cb & 128) ? static_cast<std::uint8_t>(kMouseBackward + base)
                                : base == 3 ? static_cast<std::uint8_t>(kMouseNone) : static_cast<std::uint8_t>(base + 1);
          // The final "m" is tested first, so a release stays a release even with the motion bit
          // set.
          m.kind = f == 'm' ? MouseKind::kRelease : (cb & 32) ? MouseKind::kMotion : MouseKind::kPress;
        }
        out.emplace_back(m);
        return len;
      }
      if (f == '~') {
        const int n = InputParam(params, 0, -1);
        if (n == 200) {
          // No event yet: Feed sees in_paste_ on its next turn and takes the bytes that follow as
          // text.
          in_paste_ = true;
          paste_.clear();
          return len;
        }
        const std::string_view key = InputTildeKey(n);
        // "ESC[3;5~" has key 3 and modifier 5, giving "ctrl+delete"; without a second parameter
        // the modifier is 1, meaning none.
        if (!key.empty()) InputKey(out, InputModPrefix(InputParam(params, 1, 1)) + std::string(key));
        return len;
      }
      if (f == 'Z' && params.empty()) {
        InputKey(out, "shift+tab");
        return len;
      }
      const std::string_view key = InputFinalKey(f);
      // The digit test keeps sequences with a private prefix such as "?" from passing as keys.
      // "ESC[1;5C" becomes "ctrl+right".
      if (!key.empty() && (params.empty() || (params[0] >= '0' && params[0] <= '9'))) {
        InputKey(out, InputModPrefix(InputParam(params, 1, 1)) + std::string(key));
      }
      return len;  // focus reports and unknown sequences are dropped
    }
    if (kind == 'O') {
      if (s.size() < 3) {
        if (!final) return 0;
        InputKey(out, "alt+O", {});
        return 2;
      }
      const std::string_view key = InputFinalKey(s[2]);
      if (!key.empty()) InputKey(out, std::string(key));
      // The third byte is used up even when it names no key.
      return 3;
    }
    if (kind == ']') {
      std::size_t end = std::string_view::npos, len = 0;
      for (std::size_t j = 2; j < s.size(); ++j) {
        // An operating system command ends at BEL or at ESC and a backslash; until then its length
        // is unknown.
        if (s[j] == '\a') {
          end = j, len = j + 1;
          break;
        }
        if (s[j] == '\x1b') {
          // This ESC may be the first half of the terminator, so the end stays unset and the next
          // byte is awaited.
          if (j + 1 >= s.size()) break;
          if (s[j + 1] == '\\') {
            end = j, len = j + 2;
          } else {
            end = j, len = j;  // cut short by another sequence
          }
          break;
        }
      }
      if (end == std::string_view::npos) {
        if (!final) return 0;
        InputKey(out, "alt+]");
        return 2;
      }
      const std::string_view body = s.substr(2, end - 2);
      // Only the reply about the background colour is of interest: "11;rgb:1e1e/1e1e/2e2e" gives
      // 0x1e1e2e. Other replies are still used up, or their text would show up as typed keys.
      if (body.starts_with("11;")) {
        const long rgb = InputParseColorValue(body.substr(3));
        if (rgb >= 0) out.emplace_back(BackgroundColorEvent{static_cast<std::uint32_t>(rgb)});
      }
      return len;
    }
    if (kind == '\x1b') {
      // Only the first ESC is used; the second may start a sequence of its own and is left for the
      // next call.
      InputKey(out, "esc");
      return 1;
    }
    // ESC before a key: the key with alt.
    std::vector<InputEvent> inner;
    // The next byte is not ESC, "[", "O" or "]" here, so the recursion is one level deep and
    // yields at most a plain key.
    const std::size_t n = DecodeOne(s.substr(1), final, inner);
    if (n == 0) return 0;
    for (InputEvent& e : inner) {
      if (auto* k = std::get_if<KeyEvent>(&e)) {
        // "ctrl+" stays in front, as in InputModPrefix: ESC and byte 0x01 give "ctrl+alt+a". The
        // key's text is left out, so an alt shortcut types nothing.
        std::string name = k->name.starts_with("ctrl+") ? "ctrl+alt+" + k->name.substr(5) : "alt+" + k->name;
        InputKey(out, std::move(name));
      }
    }
    return n + 1;
  }
  if (b == 0x7f) {
    InputKey(out, "backspace");
    return 1;
  }
  if (b < 0x20) {
    switch (b) {
      case 0x09: InputKey(out, "tab"); break;
      case 0x0d: InputKey(out, "enter"); break;
      case 0x00: InputKey(out, "ctrl+@"); break;
      case 0x1c: InputKey(out, "ctrl+\\"); break;
      case 0x1d: InputKey(out, "ctrl+]"); break;
      case 0x1e: InputKey(out, "ctrl+^"); break;
      case 0x1f: InputKey(out, "ctrl+_"); break;
      // Byte 0x01 is "ctrl+a" and 0x1a "ctrl+z". Tab and enter share their bytes with ctrl+i and
      // ctrl+m, so those two are never reported.
      default: InputKey(out, std::string("ctrl+") + static_cast<char>('a' + b - 1)); break;
    }
    return 1;
  }
  if (b == ' ') {
    InputKey(out, "space", " ");
    return 1;
  }
  if (b < 0x80) {
    InputKey(out, std::string(1, static_cast<char>(b)), std::string(1, static_cast<char>(b)));
    return 1;
  }
  // The lead byte tells the length: 0xC3 alone, the first byte of "é", wants 2 bytes and waits for
  // the second.
  const std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (s.size() < want && !final) {
    // Wait for the rest unless a byte already shows the sequence is broken.
    bool ok = true;
    for (std::size_t k = 1; k < s.size(); ++k) ok = ok && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    if (ok) return 0;
  }
  char32_t cp;
  const std::size_t n = DecodeUTF8(s, 0, &cp);
  if (n == 0) return 1;  // an invalid byte is dropped
  InputKey(out, std::string(s.substr(0, n)), std::string(s.substr(0, n)));
  return n;
}

// Input may be cut anywhere between calls, even inside a sequence or a character.
void InputDecoder::Feed(std::string_view bytes, std::vector<InputEvent>& out) {
  buf_.append(bytes);
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    if (in_paste_) {
      const std::size_t end = rest.find(kInputPasteEnd);
      if (end != std::string_view::npos) {
        InputAppendPaste(paste_, rest.substr(0, end));
        out.emplace_back(PasteEvent{std::move(paste_)});
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        paste_.clear();
        in_paste_ = false;
        pos += end + kInputPasteEnd.size();
        continue;
      }
      // Keep a tail that may be the start of the end marker.
      std::size_t keep = 0;
      // Longest candidate first, at most one byte short of the marker, as a whole one was ruled
      // out above. A paste piece ending in "ESC[20" keeps 4 bytes back.
      for (std::size_t k = std::min(rest.size(), kInputPasteEnd.size() - 1); k > 0; --k) {
        if (kInputPasteEnd.starts_with(rest.substr(rest.size() - k))) {
          keep = k;
          break;
        }
      }
      // A CR at the end may be followed by its LF.
      if (keep == 0 && !rest.empty() && rest.back() == '\r') keep = 1;
      InputAppendPaste(paste_, rest.substr(0, rest.size() - keep));
      pos = buf_.size() - keep;
      break;
    }
    const std::size_t n = DecodeOne(rest, false, out);
    if (n == 0) break;
    pos += n;
  }
  // What remains is an unfinished sequence or a held-back paste tail, and it leads the next call.
  buf_.erase(0, pos);
}

void InputDecoder::Flush(std::vector<InputEvent>& out) {
  // An open paste is left alone: its end marker may still come, and the held-back bytes may be
  // part of it.
  if (in_paste_) return;
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    // With final set the result is at least 1, which guarantees that the loop ends.
    pos += DecodeOne(rest, true, out);
  }
  buf_.clear();
}

}  // namespace vesko::platform::terminal
