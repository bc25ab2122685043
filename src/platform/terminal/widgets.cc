#include "platform/terminal/widgets.h"

#include <algorithm>
#include <atomic>

#include "base/utf8.h"
#include "platform/terminal/width.h"

namespace vesko::platform::terminal {
namespace {

std::atomic<int> widget_next_id{1};

std::u32string WidgetDecode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(NextUTF8Lossy(s, &i));
  return out;
}

std::string WidgetEncode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[4];
  for (char32_t c : s) out.append(buf, EncodeUTF8(c, buf));
  return out;
}

bool WidgetIsWordChar(char32_t c) { return !(c == ' ' || c == '\t' || c == '\n'); }

int WidgetCharWidth(char32_t c) { return RuneWidth(c); }

constexpr std::chrono::milliseconds kWidgetBlinkInterval{530};

}  // namespace

bool Binding::Matches(const KeyEvent& key) const {
  if (!enabled) return false;
  for (const std::string& k : keys) {
    if (k == key.name) return true;
  }
  return false;
}

// --- Help ---

std::string Help::ShortHelpView(const std::vector<Binding>& bindings) const {
  std::string out;
  int used = 0;
  bool first = true;
  for (const Binding& b : bindings) {
    if (!b.enabled) continue;
    const std::string sep = first ? std::string() : separator_style.Render(short_separator);
    const std::string item = key_style.Render(b.help_key) + " " + desc_style.Render(b.help_desc);
    const int w = StringWidth(sep) + StringWidth(item);
    if (width > 0 && used + w > width) {
      const std::string tail = " " + separator_style.Render(ellipsis);
      if (used + StringWidth(tail) <= width) out += tail;
      break;
    }
    out += sep;
    out += item;
    used += w;
    first = false;
  }
  return out;
}

std::string Help::FullHelpView(const std::vector<std::vector<Binding>>& groups) const {
  std::vector<std::string> columns;
  int used = 0;
  for (const auto& group : groups) {
    std::vector<const Binding*> shown;
    for (const Binding& b : group) {
      if (b.enabled) shown.push_back(&b);
    }
    if (shown.empty()) continue;
    int key_w = 0;
    for (const Binding* b : shown) key_w = std::max(key_w, StringWidth(b->help_key));
    std::string col;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (i > 0) col += '\n';
      col += key_style.Render(PadRight(shown[i]->help_key, key_w)) + " " + desc_style.Render(shown[i]->help_desc);
    }
    const int w = BlockWidth(col) + (columns.empty() ? 0 : StringWidth(full_separator));
    if (width > 0 && used + w > width) {
      if (used + 1 + StringWidth(ellipsis) <= width) columns.push_back(" " + separator_style.Render(ellipsis));
      break;
    }
    if (!columns.empty()) columns.push_back(full_separator);
    columns.push_back(std::move(col));
    used += w;
  }
  std::string out;
  // Columns side by side: each padded to its own width.
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  std::size_t rows = 0;
  for (const std::string& c : columns) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = c.find('\n', start);
      lines.push_back(std::string_view(c).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    rows = std::max(rows, lines.size());
    widths.push_back(BlockWidth(c));
    split.push_back(std::move(lines));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    std::string line;
    for (std::size_t k = 0; k < split.size(); ++k) {
      const std::string_view piece = r < split[k].size() ? split[k][r] : std::string_view();
      line += k + 1 < split.size() ? PadRight(piece, widths[k]) : std::string(piece);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (r > 0) out += '\n';
    out += line;
  }
  return out;
}

// --- TextInput ---

TextInput::TextInput() : id_(widget_next_id++) { cursor_style.Reverse(); }

std::string TextInput::Value() const { return WidgetEncode(value_); }

void TextInput::SetValue(std::string_view value) {
  value_ = WidgetDecode(value);
  if (char_limit > 0 && static_cast<int>(value_.size()) > char_limit) value_.resize(char_limit);
  pos_ = std::min(pos_, static_cast<int>(value_.size()));
  Scroll();
}

void TextInput::SetCursor(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(value_.size()));
  Scroll();
}

Cmd TextInput::Focus() {
  focused_ = true;
  cursor_on_ = true;
  return Blink();
}

Cmd TextInput::BlinkStart() { return Blink(); }

Cmd TextInput::Blink() {
  const int id = id_, tag = ++blink_tag_;
  return Cmd::Tick(kWidgetBlinkInterval, [id, tag] { return Msg(CursorBlinkMsg{id, tag}); });
}

void TextInput::Insert(std::u32string_view chars) {
  std::u32string clean;
  for (char32_t c : chars) {
    if (c >= 0x20 && c != 0x7F) clean.push_back(c);  // a single line holds no control characters
  }
  if (char_limit > 0) {
    const int room = char_limit - static_cast<int>(value_.size());
    if (room <= 0) return;
    if (static_cast<int>(clean.size()) > room) clean.resize(room);
  }
  value_.insert(static_cast<std::size_t>(pos_), clean);
  pos_ += static_cast<int>(clean.size());
}

void TextInput::WordLeft() {
  if (echo_mode == EchoMode::kPassword) {
    pos_ = 0;
    return;
  }
  while (pos_ > 0 && !WidgetIsWordChar(value_[pos_ - 1])) --pos_;
  while (pos_ > 0 && WidgetIsWordChar(value_[pos_ - 1])) --pos_;
}

void TextInput::WordRight() {
  const int n = static_cast<int>(value_.size());
  if (echo_mode == EchoMode::kPassword) {
    pos_ = n;
    return;
  }
  while (pos_ < n && !WidgetIsWordChar(value_[pos_])) ++pos_;
  while (pos_ < n && WidgetIsWordChar(value_[pos_])) ++pos_;
}

void TextInput::Scroll() {
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  if (pos_ < offset_) offset_ = pos_;
  // The cursor's cell (one past the text at the end) must be within width.
  while (true) {
    int cells = 1;
    for (int i = offset_; i < pos_; ++i) cells += WidgetCharWidth(Shown(i));
    if (cells <= width || offset_ >= pos_) break;
    ++offset_;
  }
}

Cmd TextInput::Update(const Msg& msg) {
  if (const auto* blink = std::any_cast<CursorBlinkMsg>(&msg)) {
    if (blink->id != id_ || blink->tag != blink_tag_ || !focused_) return Cmd();
    cursor_on_ = !cursor_on_;
    return Blink();
  }
  if (!focused_) return Cmd();
  if (const auto* paste = std::any_cast<PasteEvent>(&msg)) {
    Insert(WidgetDecode(paste->text));
    Scroll();
    cursor_on_ = true;
    return Blink();
  }
  const auto* key = std::any_cast<KeyEvent>(&msg);
  if (!key) return Cmd();
  const std::string& k = key->name;
  const int n = static_cast<int>(value_.size());
  if (k == "left" || k == "ctrl+b") {
    if (pos_ > 0) --pos_;
  } else if (k == "right" || k == "ctrl+f") {
    if (pos_ < n) ++pos_;
  } else if (k == "alt+left" || k == "ctrl+left" || k == "alt+b") {
    WordLeft();
  } else if (k == "alt+right" || k == "ctrl+right" || k == "alt+f") {
    WordRight();
  } else if (k == "home" || k == "ctrl+a") {
    pos_ = 0;
  } else if (k == "end" || k == "ctrl+e") {
    pos_ = n;
  } else if (k == "backspace" || k == "ctrl+h") {
    if (pos_ > 0) value_.erase(static_cast<std::size_t>(--pos_), 1);
  } else if (k == "delete") {
    if (pos_ < n) value_.erase(static_cast<std::size_t>(pos_), 1);
  } else if (k == "alt+backspace" || k == "ctrl+w") {
    const int end = pos_;
    WordLeft();
    value_.erase(static_cast<std::size_t>(pos_), static_cast<std::size_t>(end - pos_));
  } else if (k == "alt+delete" || k == "alt+d") {
    const int start = pos_;
    WordRight();
    value_.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(pos_ - start));
    pos_ = start;
  } else if (k == "ctrl+u") {
    value_.erase(0, static_cast<std::size_t>(pos_));
    pos_ = 0;
  } else if (k == "ctrl+k") {
    value_.erase(static_cast<std::size_t>(pos_));
  } else if (!key->text.empty()) {
    Insert(WidgetDecode(key->text));
  } else {
    return Cmd();
  }
  Scroll();
  cursor_on_ = true;
  return Blink();
}

std::string TextInput::View() const {
  const bool show_cursor = focused_ && cursor_on_;
  std::string out = prompt_style.Render(prompt);
  if (value_.empty() && !placeholder.empty()) {
    std::u32string ph = WidgetDecode(placeholder);
    std::string rest;
    if (show_cursor) {
      out += cursor_style.Render(WidgetEncode(ph.substr(0, 1)));
      rest = WidgetEncode(ph.substr(1));
    } else {
      rest = placeholder;
    }
    if (width > 0) rest = Truncate(rest, width - 1);
    out += placeholder_style.Render(rest);
    return out;
  }
  int cells = 0;
  std::u32string before, after;
  int i = offset_;
  for (; i < pos_; ++i) {
    before.push_back(Shown(i));
    cells += WidgetCharWidth(Shown(i));
  }
  // The character under the cursor; past the end, a blank cell for it.
  std::string at = show_cursor ? " " : "";
  if (pos_ < static_cast<int>(value_.size())) {
    const char32_t shown = Shown(pos_);
    at = WidgetEncode(std::u32string_view(&shown, 1));
    cells += WidgetCharWidth(shown);
    i = pos_ + 1;
  } else {
    cells += 1;
  }
  for (; i < static_cast<int>(value_.size()); ++i) {
    const int w = WidgetCharWidth(Shown(i));
    if (width > 0 && cells + w > width) break;
    after.push_back(Shown(i));
    cells += w;
  }
  out += text_style.Render(WidgetEncode(before));
  out += show_cursor ? cursor_style.Render(at) : text_style.Render(at);
  out += text_style.Render(WidgetEncode(after));
  return out;
}

// --- TextArea ---

TextArea::TextArea() : lines_(1) { cursor_style.Reverse(); }

std::string TextArea::Value() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += WidgetEncode(lines_[i]);
  }
  return out;
}

int TextArea::Length() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::Reset() {
  lines_.assign(1, {});
  row_ = col_ = top_ = 0;
}

void TextArea::SetValue(std::string_view value) {
  Reset();
  InsertString(value);
}

void TextArea::InsertString(std::string_view text) {
  for (char32_t c : WidgetDecode(text)) {
    if (char_limit > 0 && Length() >= char_limit) break;
    if (c == '\r') continue;
    if (c == '\n') {
      std::u32string tail = lines_[row_].substr(static_cast<std::size_t>(col_));
      lines_[row_].erase(static_cast<std::size_t>(col_));
      lines_.insert(lines_.begin() + row_ + 1, std::move(tail));
      ++row_;
      col_ = 0;
      continue;
    }
    if (c < 0x20 && c != '\t') continue;
    lines_[row_].insert(static_cast<std::size_t>(col_), 1, c);
    ++col_;
  }
  Scroll();
}

void TextArea::Scroll() {
  if (height <= 0) return;
  if (row_ < top_) top_ = row_;
  if (row_ >= top_ + height) top_ = row_ - height + 1;
}

Cmd TextArea::Update(const Msg& msg) {
  if (!focused_) return Cmd();
  if (const auto* paste = std::any_cast<PasteEvent>(&msg)) {
    InsertString(paste->text);
    return Cmd();
  }
  const auto* key = std::any_cast<KeyEvent>(&msg);
  if (!key) return Cmd();
  const std::string& k = key->name;
  auto line_len = [&] { return static_cast<int>(lines_[row_].size()); };
  if (k == "enter" || k == "ctrl+m") {
    InsertString("\n");
  } else if (k == "left" || k == "ctrl+b") {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = line_len();
    }
  } else if (k == "right" || k == "ctrl+f") {
    if (col_ < line_len()) {
      ++col_;
    } else if (row_ + 1 < LineCount()) {
      ++row_;
      col_ = 0;
    }
  } else if (k == "up" || k == "ctrl+p") {
    if (row_ > 0) --row_;
    col_ = std::min(col_, line_len());
  } else if (k == "down" || k == "ctrl+n") {
    if (row_ + 1 < LineCount()) ++row_;
    col_ = std::min(col_, line_len());
  } else if (k == "home" || k == "ctrl+a") {
    col_ = 0;
  } else if (k == "end" || k == "ctrl+e") {
    col_ = line_len();
  } else if (k == "alt+left" || k == "ctrl+left" || k == "alt+b") {
    const auto& l = lines_[row_];
    while (col_ > 0 && !WidgetIsWordChar(l[col_ - 1])) --col_;
    while (col_ > 0 && WidgetIsWordChar(l[col_ - 1])) --col_;
  } else if (k == "alt+right" || k == "ctrl+right" || k == "alt+f") {
    const auto& l = lines_[row_];
    const int n = line_len();
    while (col_ < n && !WidgetIsWordChar(l[col_])) ++col_;
    while (col_ < n && WidgetIsWordChar(l[col_])) ++col_;
  } else if (k == "backspace" || k == "ctrl+h") {
    if (col_ > 0) {
      lines_[row_].erase(static_cast<std::size_t>(--col_), 1);
    } else if (row_ > 0) {
      col_ = static_cast<int>(lines_[row_ - 1].size());
      lines_[row_ - 1] += lines_[row_];
      lines_.erase(lines_.begin() + row_);
      --row_;
    }
  } else if (k == "delete") {
    if (col_ < line_len()) {
      lines_[row_].erase(static_cast<std::size_t>(col_), 1);
    } else if (row_ + 1 < LineCount()) {
      lines_[row_] += lines_[row_ + 1];
      lines_.erase(lines_.begin() + row_ + 1);
    }
  } else if (k == "tab") {
    InsertString("\t");
  } else if (!key->text.empty()) {
    InsertString(key->text);
  }
  Scroll();
  return Cmd();
}

std::string TextArea::View() const {
  std::string out;
  const bool empty = lines_.size() == 1 && lines_[0].empty();
  for (int r = 0; r < height; ++r) {
    if (r > 0) out += '\n';
    const int row = top_ + r;
    if (empty && r == 0 && !placeholder.empty()) {
      std::string ph = Truncate(placeholder, width);
      if (focused_) {
        std::u32string p = WidgetDecode(ph);
        out += cursor_style.Render(WidgetEncode(p.substr(0, 1)));
        out += placeholder_style.Render(PadRight(WidgetEncode(p.substr(1)), width - 1));
      } else {
        out += placeholder_style.Render(PadRight(ph, width));
      }
      continue;
    }
    if (row >= LineCount()) {
      out += std::string(static_cast<std::size_t>(std::max(width, 0)), ' ');
      continue;
    }
    const std::u32string& l = lines_[row];
    // Shift long lines so that the cursor stays in view.
    int start = 0;
    if (row == row_ && focused_) {
      int cells = 1;
      for (int i = 0; i < col_; ++i) cells += WidgetCharWidth(l[i]);
      while (cells > width && start < col_) cells -= WidgetCharWidth(l[start++]);
    }
    std::string line;
    int cells = 0;
    for (int i = start; i <= static_cast<int>(l.size()); ++i) {
      const bool cursor_here = focused_ && row == row_ && i == col_;
      if (i == static_cast<int>(l.size()) && !cursor_here) break;
      const char32_t c = i < static_cast<int>(l.size()) ? (l[i] == '\t' ? U' ' : l[i]) : U' ';
      const int w = std::max(WidgetCharWidth(c), 1);
      if (cells + w > width) break;
      const std::string ch = WidgetEncode(std::u32string_view(&c, 1));
      line += cursor_here ? cursor_style.Render(ch) : ch;
      cells += w;
    }
    out += text_style.Render(PadRight(line, width));
  }
  return out;
}

// --- Viewport ---

void Viewport::SetContent(std::string_view content) {
  lines_.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = content.find('\n', start);
    lines_.emplace_back(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (offset_ > MaxYOffset()) GotoBottom();
}

int Viewport::MaxYOffset() const { return std::max(0, static_cast<int>(lines_.size()) - height); }

void Viewport::SetYOffset(int offset) { offset_ = std::clamp(offset, 0, MaxYOffset()); }

double Viewport::ScrollPercent() const {
  if (height >= static_cast<int>(lines_.size())) return 1.0;
  const double v = static_cast<double>(offset_) / static_cast<double>(MaxYOffset());
  return std::clamp(v, 0.0, 1.0);
}

Cmd Viewport::Update(const Msg& msg) {
  if (const auto* m = std::any_cast<MouseEvent>(&msg)) {
    if (m->kind == MouseKind::kWheel && m->button == kMouseWheelUp) LineUp(3);
    if (m->kind == MouseKind::kWheel && m->button == kMouseWheelDown) LineDown(3);
    return Cmd();
  }
  const auto* key = std::any_cast<KeyEvent>(&msg);
  if (!key) return Cmd();
  const std::string& k = key->name;
  if (k == "pgdown" || k == "space" || k == "f") PageDown();
  else if (k == "pgup" || k == "b") PageUp();
  else if (k == "ctrl+d") HalfPageDown();
  else if (k == "ctrl+u") HalfPageUp();
  else if (k == "down" || k == "j") LineDown(1);
  else if (k == "up" || k == "k") LineUp(1);
  return Cmd();
}

std::string Viewport::View() const {
  std::string out;
  const int end = std::min(static_cast<int>(lines_.size()), offset_ + height);
  int shown = 0;
  for (int i = offset_; i < end; ++i, ++shown) {
    if (shown > 0) out += '\n';
    out += width > 0 && StringWidth(lines_[i]) > width ? Truncate(lines_[i], width) : lines_[i];
  }
  if (fill_height) {
    for (; shown < height; ++shown) {
      if (shown > 0) out += '\n';
    }
  }
  return out;
}

// --- Spinner ---

Spinner::Spinner()
    : frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}, id_(widget_next_id++) {}

Cmd Spinner::Tick() {
  const int id = id_, tag = ++tag_;
  return Cmd::Tick(interval, [id, tag] { return Msg(SpinnerTickMsg{id, tag}); });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = std::any_cast<SpinnerTickMsg>(&msg);
  if (!t || t->id != id_ || t->tag != tag_) return Cmd();
  if (!frames.empty()) frame_ = (frame_ + 1) % static_cast<int>(frames.size());
  return Tick();
}

std::string Spinner::View() const {
  if (frames.empty()) return {};
  return style.Render(frames[static_cast<std::size_t>(frame_) % frames.size()]);
}

}  // namespace vesko::platform::terminal
