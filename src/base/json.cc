#include "base/json.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace vesko {

bool JsonDepthWithin(std::string_view text, int limit) {
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: only an unescaped quote ends it.
      while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (q == nullptr) return true;
        std::size_t backslashes = 0;
        for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
        p = q + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  if (!JsonDepthWithin(text)) return Fail(std::string(kJsonTooDeep));
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

namespace {

// A recursive-descent reader of RFC 8259 JSON with the JSON library's own
// rules: a UTF-8 byte order mark may open the text; numbers without a
// fraction or exponent are unsigned or signed 64-bit integers while they
// fit and doubles otherwise; a number beyond the range of a double, a lone
// surrogate escape, a control character or malformed UTF-8 in a string are
// faults; of repeated object keys the last one counts.
// Whether any of eight bytes is not plain ASCII in a string: a quote, a
// backslash, a control character or a byte beyond ASCII. Each test below is
// exact about whether some byte qualifies (though not about which one):
// subtracting c from every byte sets the high bit of a byte below c that
// had it clear.
constexpr bool NeedsLookAt(std::uint64_t bytes) {
  constexpr std::uint64_t kEach = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return ((v - kEach) & ~v & kHigh) != 0; };
  return (bytes & kHigh) != 0 || has_zero(bytes ^ (kEach * '"')) || has_zero(bytes ^ (kEach * '\\')) ||
         ((bytes - kEach * 0x20) & ~bytes & kHigh) != 0;
}

class QuickJsonReader {
 public:
  explicit QuickJsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool Parse(nlohmann::json& out) {
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) {
        return false;
      }
      p_ += 3;
    }
    SkipSpace();
    if (!Value(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The opening of an object or array: a fault past the nesting limit, or
  // a list that closes at once, or one with items.
  enum class Start { kItems, kEmpty, kFault };
  Start OpenList(int depth, char close) {
    if (depth > kMaxJsonDepth) return Start::kFault;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return Start::kEmpty;
    }
    return Start::kItems;
  }

  // What follows a member or element: another one, the end of the list,
  // or a fault.
  enum class Next { kMore, kClosed, kFault };
  Next AfterItem(char close) {
    SkipSpace();
    if (p_ == end_) return Next::kFault;
    if (*p_ == ',') {
      ++p_;
      SkipSpace();
      return Next::kMore;
    }
    if (*p_ != close) return Next::kFault;
    ++p_;
    return Next::kClosed;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(nlohmann::json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default:
        return Number(out);
    }
  }

  bool Object(nlohmann::json& out, int depth) {
    out = nlohmann::json::object();
    if (const Start start = OpenList(depth, '}'); start != Start::kItems) return start == Start::kEmpty;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      nlohmann::json value;
      if (!Value(value, depth)) return false;
      out[std::move(key)] = std::move(value);
      if (const Next next = AfterItem('}'); next != Next::kMore) return next == Next::kClosed;
    }
  }

  bool Array(nlohmann::json& out, int depth) {
    out = nlohmann::json::array();
    if (const Start start = OpenList(depth, ']'); start != Start::kItems) return start == Start::kEmpty;
    for (;;) {
      nlohmann::json value;
      if (!Value(value, depth)) return false;
      out.push_back(std::move(value));
      if (const Next next = AfterItem(']'); next != Next::kMore) return next == Next::kClosed;
    }
  }

  bool Hex4(std::uint32_t& v) {
    if (!JsonHex4(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, v)) return false;
    p_ += 4;
    return true;
  }

  bool String(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      // A run of bytes that stand for themselves goes in at once.
      const char* run = p_;
      while (p_ < end_) {
        // Eight plain ASCII bytes at once, most of most texts.
        if (end_ - p_ >= 8) {
          std::uint64_t bytes;
          std::memcpy(&bytes, p_, sizeof bytes);
          if (!NeedsLookAt(bytes)) {
            p_ += 8;
            continue;
          }
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        char32_t cp = 0;
        const std::size_t n = DecodeUTF8(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                                         static_cast<std::size_t>(p_ - begin_), &cp);
        if (n == 0) return false;
        p_ += n;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (p_ == end_) return false;
      const char e = *p_++;
      if (const char plain = JsonEscapedChar(e); plain != 0) {
        out.push_back(plain);
        continue;
      }
      if (e != 'u') return false;
      std::uint32_t cp = 0;
      if (!Hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      AppendUTF8(out, static_cast<char32_t>(cp));
    }
  }

  bool Number(nlohmann::json& out) {
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - d;
    };
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (digits() == 0) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
    }
    // Integers through from_chars and doubles through strtod in the "C"
    // locale: neither reads the process's locale, whose decimal point may
    // be a comma.
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string token(start, p_);
    char* stop = nullptr;
    const double v = ::strtod_l(token.c_str(), &stop, c_locale);
    if (stop != token.c_str() + token.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

}  // namespace

Result<nlohmann::json> ParseJsonQuickly(std::string_view text) {
  QuickJsonReader reader(text);
  nlohmann::json out;
  if (!reader.Parse(out)) return Fail("invalid JSON at byte " + std::to_string(reader.Offset()));
  return out;
}

namespace {

// Whether the JSON library writes `s` between its quotes as it is: printable
// ASCII other than the quote and the backslash. Anything else it escapes or
// checks as UTF-8 its own way.
bool plainJsonText(std::string_view s) {
  // Eight bytes at a time: `odd` is not zero when one of them is below 0x20
  // or above 0x7e, a quote or a backslash.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const auto zeroLane = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    const std::uint64_t below = (v - kOnes * 0x20) & ~v & kHigh;
    const std::uint64_t above = ((v + kOnes) | v) & kHigh;
    const std::uint64_t odd = below | above | zeroLane(v ^ (kOnes * '"')) | zeroLane(v ^ (kOnes * '\\'));
    if (odd != 0) return false;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void AppendJsonMember(std::string& out, std::string_view raw, std::string_view s) {
  if (!plainJsonText(s)) {
    out += raw;
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  const std::size_t at = out.size();
  const std::size_t size = at + raw.size() + s.size() + 2;
  // The size the operation is given may be the grown capacity instead of
  // the one asked for (this standard library's way): the text's own end
  // is used.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* w = p + at;
    if (!raw.empty()) std::memcpy(w, raw.data(), raw.size());
    w += raw.size();
    *w++ = '"';
    if (!s.empty()) std::memcpy(w, s.data(), s.size());
    w[s.size()] = '"';
    return size;
  });
}

void AppendJsonString(std::string& out, std::string_view s) { AppendJsonMember(out, {}, s); }

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The library's own shortest-form writer, so that the digits are its.
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace vesko
