// The console text form of event lines.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "logging/manager.h"

namespace vesko::logging {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";

int LevelColor(std::string_view level) {
  if (level == "trace") return 240;
  if (level == "debug") return 12;
  if (level == "info") return 10;
  if (level == "warn" || level == "warning") return 11;
  if (level == "error") return 9;
  if (level == "fatal" || level == "panic") return 196;
  return 15;
}

// Text that holds a space, a quote, a backslash, a control character or
// anything outside printable ASCII is written quoted.
bool NeedsQuote(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') return true;
  }
  return false;
}

// One field of an event: its name and its text, a string's own characters
// or any other value as JSON.
struct FieldText {
  std::string_view key;
  bool is_string = false;
  std::string_view text;
};

const FieldText* FindField(const std::vector<FieldText>& fields, std::string_view key) {
  for (const FieldText& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// Reads the events the logger itself writes without a general JSON reader:
// one object of printable ASCII whose values are strings, numbers, true,
// false or null, each key once. Anything else (nested values, a repeated key,
// other bytes, a surrogate escape, a long integer) returns false and is left
// to the JSON reader, which then decides. The fields come out sorted by key,
// their texts as the JSON reader would give them; `scratch` holds the texts
// that are not in `bytes` as they stand.
bool ReadFlatEvent(std::string_view bytes, std::vector<FieldText>& fields, std::string& scratch) {
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  if (bytes.size() < 2 || bytes.front() != '{' || bytes.back() != '}') return false;
  for (const char c : bytes) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  // Texts in `scratch` are noted as offsets and resolved at the end, as it may grow meanwhile.
  struct Spot {
    std::size_t at, size;
    bool in_scratch;
  };
  std::vector<Spot> spots;
  std::size_t i = 1;
  const std::size_t end = bytes.size() - 1;  // the closing brace
  auto peek = [&](char c) { return i < end && bytes[i] == c; };
  while (true) {
    if (!peek('"')) return false;
    const std::size_t key_at = ++i;
    while (i < end && bytes[i] != '"' && bytes[i] != '\\') ++i;
    if (!peek('"')) return false;
    FieldText field;
    field.key = bytes.substr(key_at, i - key_at);
    ++i;
    if (!peek(':')) return false;
    ++i;
    if (i >= end) return false;
    Spot spot{i, 0, false};
    const char first = bytes[i];
    if (first == '"') {
      field.is_string = true;
      const std::size_t at = ++i;
      while (i < end && bytes[i] != '"' && bytes[i] != '\\') ++i;
      if (!peek('\\')) {
        spot = {at, i - at, false};
      } else {
        spot = {scratch.size(), 0, true};
        scratch.append(bytes.substr(at, i - at));
        while (i < end && bytes[i] != '"') {
          if (bytes[i] != '\\') {
            scratch.push_back(bytes[i++]);
            continue;
          }
          if (++i >= end) return false;
          const char e = bytes[i++];
          if (const char plain = JsonEscapedChar(e); plain != 0) {
            scratch.push_back(plain);
            continue;
          }
          if (e != 'u') return false;
          std::uint32_t cp = 0;
          if (i + 4 > end || !JsonHex4(bytes, i, cp)) return false;
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          AppendUTF8(scratch, static_cast<char32_t>(cp));
        }
        spot.size = scratch.size() - spot.at;
      }
      if (!peek('"')) return false;
      ++i;
    } else if (first == '-' || (first >= '0' && first <= '9')) {
      const std::size_t at = i;
      if (peek('-')) ++i;
      const std::size_t digits = i;
      if (peek('0')) {
        ++i;
      } else {
        while (i < end && bytes[i] >= '0' && bytes[i] <= '9') ++i;
      }
      if (i == digits) return false;
      bool integer = true;
      if (peek('.')) {
        integer = false;
        const std::size_t frac = ++i;
        while (i < end && bytes[i] >= '0' && bytes[i] <= '9') ++i;
        if (i == frac) return false;
      }
      if (peek('e') || peek('E')) {
        integer = false;
        ++i;
        if (peek('+') || peek('-')) ++i;
        const std::size_t exp = i;
        while (i < end && bytes[i] >= '0' && bytes[i] <= '9') ++i;
        if (i == exp) return false;
      }
      const std::string_view number = bytes.substr(at, i - at);
      if (integer) {
        // Up to 18 digits always fit; printed back, only "-0" changes.
        if (i - digits > 18) return false;
        std::int64_t value = 0;
        std::from_chars(number.data(), number.data() + number.size(), value);
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof(buf), value);
        spot = {scratch.size(), static_cast<std::size_t>(r.ptr - buf), true};
        scratch.append(buf, r.ptr);
      } else {
        // The JSON reader's own number conversion and printing.
        const Json value = Json::parse(number, nullptr, /*allow_exceptions=*/false);
        if (!value.is_number()) return false;
        const std::string text = value.dump();
        spot = {scratch.size(), text.size(), true};
        scratch.append(text);
      }
    } else {
      bool literal = false;
      for (const std::string_view word : {"true", "false", "null"}) {
        if (bytes.substr(i, word.size()) == word && i + word.size() <= end) {
          spot = {i, word.size(), false};
          i += word.size();
          literal = true;
          break;
        }
      }
      if (!literal) return false;
    }
    fields.push_back(field);
    spots.push_back(spot);
    if (i == end) break;
    if (!peek(',')) return false;
    ++i;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Spot& spot = spots[k];
    fields[k].text = std::string_view(spot.in_scratch ? scratch : bytes).substr(spot.at, spot.size);
  }
  std::sort(fields.begin(), fields.end(), [](const FieldText& a, const FieldText& b) { return a.key < b.key; });
  for (std::size_t k = 1; k < fields.size(); ++k) {
    if (fields[k - 1].key == fields[k].key) return false;
  }
  return true;
}

class ConsoleWriter : public Writer {
 public:
  ConsoleWriter(std::shared_ptr<Writer> dest, bool color) : dest_(std::move(dest)), color_(color) {
    std::error_code ec;
    cwd_ = std::filesystem::current_path(ec);
  }

  Status Write(std::string_view bytes) override {
    std::vector<FieldText> fields;
    fields.reserve(16);
    std::string scratch;
    std::string line;
    line.reserve(bytes.size() + 32);
    if (ReadFlatEvent(bytes, fields, scratch)) {
      Format(fields, line);
    } else {
      Json event = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
      // A line that is not an event object goes out as it came: nothing is lost.
      if (!event.is_object()) return dest_->Write(bytes);
      // The object keeps its keys sorted.
      fields.clear();
      std::vector<std::string> dumped;
      dumped.reserve(event.size());
      for (auto it = event.begin(); it != event.end(); ++it) {
        if (it->is_string()) {
          fields.push_back({it.key(), true, it->get_ref<const std::string&>()});
        } else {
          dumped.push_back(it->dump(-1, ' ', false, Json::error_handler_t::replace));
          fields.push_back({it.key(), false, dumped.back()});
        }
      }
      Format(fields, line);
    }
    line.push_back('\n');
    return dest_->Write(line);
  }

  bool IsColorTerminal() const override { return dest_->IsColorTerminal(); }

 private:
  // Appends `text` as one space-separated part of the line, in `style` when
  // colours are on; nothing for an empty text without colours.
  void Part(std::string& line, std::string_view text, std::string_view style = {}) const {
    const bool styled = color_ && !style.empty();
    if (text.empty() && !styled) return;
    if (!line.empty()) line.push_back(' ');
    AppendStyled(line, text, style);
  }

  void AppendStyled(std::string& line, std::string_view text, std::string_view style) const {
    if (!color_ || style.empty()) {
      line.append(text);
      return;
    }
    line.append(style).append(text).append(kReset);
  }

  static void AppendValue(std::string& line, const FieldText& f) {
    if (f.is_string && NeedsQuote(f.text)) {
      line.append(Quote(f.text));
    } else {
      line.append(f.text);
    }
  }

  std::string CallerText(std::string_view caller) const {
    // Only an absolute path is rewritten, relative to the working directory.
    if (cwd_.empty() || !caller.starts_with('/')) return std::string(caller);
    // "path:line": only the path part is rewritten.
    const std::size_t colon = caller.rfind(':');
    const std::string_view path = colon == std::string_view::npos ? caller : caller.substr(0, colon);
    const std::filesystem::path p(path);
    if (!p.is_absolute()) return std::string(caller);
    const std::filesystem::path rel = p.lexically_relative(cwd_);
    if (rel.empty()) return std::string(caller);
    return rel.string() + std::string(colon == std::string_view::npos ? std::string_view() : caller.substr(colon));
  }

  void Format(const std::vector<FieldText>& fields, std::string& line) const {
    std::string_view level;
    if (const FieldText* f = FindField(fields, "level"); f && f->is_string) level = f->text;

    // 1. time, as written by the logger.
    if (const FieldText* f = FindField(fields, "time"); f && f->is_string) Part(line, f->text);

    // 2. level label.
    std::string label(level);
    if (label.size() < 6) label.resize(6, ' ');
    for (char& c : label) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!line.empty()) line.push_back(' ');
    line.append("| ");
    if (color_) {
      line.append(kBold).append("\x1b[38;5;").append(std::to_string(LevelColor(level))).append("m");
      line.append(label).append(kReset);
    } else {
      line.append(label);
    }
    line.append(" |");

    // 3. caller.
    if (const FieldText* f = FindField(fields, "caller"); f && f->is_string) {
      const std::string caller = CallerText(f->text);
      if (!caller.empty()) {
        line.push_back(' ');
        AppendStyled(line, caller, kBold);
        AppendStyled(line, " >", kCyan);
      }
    }

    // 4. message.
    if (const FieldText* f = FindField(fields, "message"); f && f->is_string) {
      const bool bold = level == "info" || level == "warn" || level == "warning" || level == "error" ||
                        level == "fatal" || level == "panic";
      Part(line, f->text, bold ? kBold : std::string_view());
    }

    // 5. fields: "error" first, the rest by name.
    const std::string error_style = color_ ? std::string(kBold) + std::string(kRed) : std::string();
    if (const FieldText* f = FindField(fields, "error")) {
      line.push_back(' ');
      AppendStyled(line, "error=", kCyan);
      if (color_) line.append(error_style);
      AppendValue(line, *f);
      if (color_) line.append(kReset);
    }
    for (const FieldText& f : fields) {
      const std::string_view key = f.key;
      if (key == "level" || key == "time" || key == "caller" || key == "message" || key == "error") continue;
      line.push_back(' ');
      if (color_) line.append(kCyan);
      line.append(key).push_back('=');
      if (color_) line.append(kReset);
      AppendValue(line, f);
    }
  }

  std::shared_ptr<Writer> dest_;
  bool color_;
  std::filesystem::path cwd_;
};

}  // namespace

std::shared_ptr<Writer> NewConsoleWriter(std::shared_ptr<Writer> destination, bool color_off) {
  bool color = !color_off && std::getenv("NO_COLOR") == nullptr && destination->IsColorTerminal();
  return std::make_shared<ConsoleWriter>(std::move(destination), color);
}

std::shared_ptr<Writer> NewConsoleWriterForTest(std::shared_ptr<Writer> destination, bool color) {
  return std::make_shared<ConsoleWriter>(std::move(destination), color);
}

}  // namespace vesko::logging
