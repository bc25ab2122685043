// The console text form of event lines.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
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

std::string ValueText(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return NeedsQuote(s) ? Quote(s) : s;
  }
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class ConsoleWriter : public Writer {
 public:
  ConsoleWriter(std::shared_ptr<Writer> dest, bool color) : dest_(std::move(dest)), color_(color) {
    std::error_code ec;
    cwd_ = std::filesystem::current_path(ec);
  }

  Status Write(std::string_view bytes) override {
    Json event = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    // A line that is not an event object goes out as it came: nothing is lost.
    if (!event.is_object()) return dest_->Write(bytes);
    std::string line;
    line.reserve(bytes.size() + 32);
    Format(event, line);
    line.push_back('\n');
    return dest_->Write(line);
  }

  bool IsColorTerminal() const override { return dest_->IsColorTerminal(); }

 private:
  void Part(std::string& line, std::string_view text) {
    if (text.empty()) return;
    if (!line.empty()) line.push_back(' ');
    line.append(text);
  }

  std::string Styled(std::string_view text, std::string_view style) const {
    if (!color_) return std::string(text);
    std::string out;
    out.reserve(text.size() + style.size() + kReset.size());
    out.append(style).append(text).append(kReset);
    return out;
  }

  std::string CallerText(const std::string& caller) const {
    if (cwd_.empty()) return caller;
    // "path:line": only the path part is rewritten.
    const std::size_t colon = caller.rfind(':');
    std::string path = colon == std::string::npos ? caller : caller.substr(0, colon);
    const std::filesystem::path p(path);
    if (!p.is_absolute()) return caller;
    const std::filesystem::path rel = p.lexically_relative(cwd_);
    if (rel.empty()) return caller;
    return rel.string() + (colon == std::string::npos ? std::string() : caller.substr(colon));
  }

  void Format(const Json& event, std::string& line) {
    std::string level;
    if (auto it = event.find("level"); it != event.end() && it->is_string()) level = it->get<std::string>();

    // 1. time, as written by the logger.
    if (auto it = event.find("time"); it != event.end() && it->is_string()) Part(line, it->get_ref<const std::string&>());

    // 2. level label.
    std::string label = level;
    if (label.size() < 6) label.resize(6, ' ');
    for (char& c : label) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (color_) {
      label = std::string(kBold) + "\x1b[38;5;" + std::to_string(LevelColor(level)) + "m" + label + std::string(kReset);
    }
    Part(line, "| " + label + " |");

    // 3. caller.
    if (auto it = event.find("caller"); it != event.end() && it->is_string()) {
      const std::string caller = CallerText(it->get<std::string>());
      if (!caller.empty()) Part(line, Styled(caller, kBold) + Styled(" >", kCyan));
    }

    // 4. message.
    if (auto it = event.find("message"); it != event.end() && it->is_string()) {
      const auto& msg = it->get_ref<const std::string&>();
      const bool bold = level == "info" || level == "warn" || level == "warning" || level == "error" ||
                        level == "fatal" || level == "panic";
      Part(line, bold ? Styled(msg, kBold) : msg);
    }

    // 5. fields: "error" first, the rest by name (the object keeps them sorted).
    if (auto it = event.find("error"); it != event.end()) {
      Part(line, Styled("error=", kCyan) + Styled(ValueText(*it), color_ ? std::string(kBold) + std::string(kRed) : ""));
    }
    for (auto it = event.begin(); it != event.end(); ++it) {
      const std::string& key = it.key();
      if (key == "level" || key == "time" || key == "caller" || key == "message" || key == "error") continue;
      Part(line, Styled(key + "=", kCyan) + ValueText(it.value()));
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
