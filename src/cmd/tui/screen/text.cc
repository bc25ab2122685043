/*
 * Makes text fit for a terminal row and draws titles, URLs and dividers from it. TextClean is the
 * shared filter: the plain sanitisers drop every escape sequence through it, while renderTitle
 * lets SGR ones pass. renderURL and renderTitle clean first and cut afterwards, so the width goes
 * to what is really shown. The plain cutting and padding functions clean nothing themselves. No
 * state is kept between calls, and only the one-argument relativeTime reads the clock.
 */
#include "cmd/tui/screen/text.h"

#include <algorithm>

#include <arpa/inet.h>

#include <chrono>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace term = ::vesko::platform::terminal;

namespace {

bool TextIsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the escape sequence s[i, i+n) is an SGR sequence: ESC "[", digits
// and ";" only, then "m".
bool TextIsSGR(std::string_view seq) {
  // The bare reset ESC "[m" has exactly 3 bytes and passes, since the loop below then has nothing
  // to check. ESC "[?1m" fails on the "?".
  if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return false;
  for (std::size_t k = 2; k + 1 < seq.size(); ++k) {
    if (!(seq[k] >= '0' && seq[k] <= '9') && seq[k] != ';') return false;
  }
  return true;
}

// Copies `text` without control characters and with escape sequences
// dropped, except SGR sequences when `keep_sgr`.
std::string TextClean(std::string_view text, bool keep_sgr) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      const std::size_t n = term::EscapeLength(text, i);
      const std::string_view seq = text.substr(i, n);
      if (keep_sgr && TextIsSGR(seq)) out.append(seq);
      // The whole sequence is stepped over, kept or not, so its printable bytes never end up in
      // the output as text. The loop advances only if n is at least 1.
      i += n;
      continue;
    }
    if (c == '\t') {
      out.append("    ");
    } else if (c == '\n') {
      out.push_back('\n');
    } else if (c < 0x20 || c == 0x7f) {
      // dropped
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // Skips the lead byte; the shared increment below skips the second one.
      ++i;  // U+0080..U+009F: the C1 controls
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string rightPad(std::string_view text, int width) { return term::PadRight(text, width); }

std::string truncateAnsi(std::string_view text, int width) {
  if (width <= 0) return {};
  // Padding comes last to fill what the cut leaves short, such as when a two-cell character does
  // not fit in the last column.
  return term::PadRight(term::Truncate(text, width), width);
}

std::string truncateEllipsis(std::string_view text, int width) {
  if (width <= 0) return {};
  return term::Truncate(text, width, "…");
}

std::string relativeTime(std::int64_t unix_seconds, std::int64_t now_seconds) {
  if (unix_seconds == 0) return {};
  // Negative for a time in the future, which then also reads "now".
  const std::int64_t d = now_seconds - unix_seconds;
  if (d < 60) return "now";
  if (d < 3600) return fmt::format("{}m", d / 60);
  const std::int64_t hours = d / 3600;
  if (hours < 24) return fmt::format("{}h", hours);
  if (d < 7 * 86400) return fmt::format("{}d", hours / 24);
  // Each limit equals one whole unit of its step or more, so the count is never 0: 10 days are 240
  // hours and give "1w", 30 days give "1mo", 364 days "12mo" and 365 days "1y".
  if (d < 30 * 86400) return fmt::format("{}w", hours / 168);
  if (d < 365 * 86400) return fmt::format("{}mo", hours / 720);
  return fmt::format("{}y", hours / 8760);
}

std::string relativeTime(std::int64_t unix_seconds) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return relativeTime(unix_seconds, now);
}

std::string_view stripWWW(std::string_view host) {
  if (host.size() > 3 && host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

bool isLocalHost(std::string_view host) {
  std::string_view h = host;
  // host:port, [v6]:port or a bare name / address.
  if (!h.empty() && h.front() == '[') {
    // "[::1]:8080" becomes "::1" here. A single colon means host:port and is cut below, but a bare
    // IPv6 address has at least two and stays whole.
    const std::size_t close = h.find(']');
    if (close != std::string_view::npos) h = h.substr(1, close - 1);
  } else if (h.find(':') == h.rfind(':') && h.find(':') != std::string_view::npos) {
    h = h.substr(0, h.find(':'));
  }
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (EqualFoldASCII(h, "localhost")) return true;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(h);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string renderURL(std::string_view url, std::string_view domain, int width, const tui::Styles& styles) {
  const std::string clean = sanitizeTerminalLine(url);
  auto raw_form = [&] { return width <= 0 ? std::string() : styles.url.Render(truncateEllipsis(clean, width)); };
  // Relative references parse too; without a host or a `domain` they are drawn raw further down,
  // like text that does not parse.
  auto parsed = boost::urls::parse_uri_reference(clean);
  if (!parsed) return raw_form();
  // stripWWW returns a view into the temporary, so it must be copied within this expression.
  std::string host(stripWWW(sanitizeTerminalLine(domain)));
  if (host.empty()) host = std::string(stripWWW(std::string_view(parsed->encoded_host_and_port())));
  if (host.empty()) return raw_form();
  // Path and query keep their percent-encoding, and the fragment is left out.
  std::string path(parsed->encoded_path());
  if (path == "/") path.clear();
  if (!parsed->encoded_query().empty()) path += "?" + std::string(parsed->encoded_query());
  const term::Style& host_style = isLocalHost(host) ? styles.url_local : styles.url;
  const std::string styled_host = host_style.Render(host);
  const int hw = term::StringWidth(styled_host);
  if (!path.empty() && hw < width) {
    const int room = width - hw - 3;
    return styled_host + styles.url_path.Render(" · ") +
           (room > 0 ? styles.url_path.Render(truncateEllipsis(path, room)) : std::string());
  }
  // Reached when there is no path or the host alone fills the width.
  if (width <= 0) return {};
  return host_style.Render(truncateEllipsis(host, width));
}

std::string sectionDivider(int width, const tui::Styles& styles) {
  std::string rule;
  // The indent and label take 2 + 9 = 11 cells, so a width of 80 gets 69 dashes.
  for (int i = 0; i < width - 11; ++i) rule += "─";
  return styles.section.Render("  " + std::string(" results ") + rule);
}

std::string sanitizeTerminalText(std::string_view text) { return TextClean(text, /*keep_sgr=*/false); }

std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char ch : text) {
    if (TextIsSpace(static_cast<unsigned char>(ch))) {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // find `out` empty and trailing ones are never written: "  a \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  return out;
}

// Cleaning has to come first: a sequence removed from between two blanks leaves both, which then
// collapse into one.
std::string sanitizeTerminalLine(std::string_view text) { return collapseSpace(sanitizeTerminalText(text)); }

std::string sanitizeOneRow(std::string_view text) {
  std::string clean = sanitizeTerminalText(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  return clean;
}

std::string renderTitle(std::string_view title, int width, const term::Style& style) {
  if (width <= 0) return {};
  const std::string clean = TextClean(title, /*keep_sgr=*/true);
  std::string cut = term::Truncate(clean, width, "…");
  std::string out;
  std::size_t start = 0;
  // Draws one stretch of the title and closes any highlight in it, so colour cannot run on into
  // the next stretch.
  auto piece = [&](std::string_view p) {
    if (p.empty()) return;
    out += style.Render(p);
    // A style without attributes adds no reset: end the highlight here.
    if (p.find('\x1b') != std::string_view::npos && !out.ends_with("\x1b[0m") && !out.ends_with("\x1b[m")) {
      out += "\x1b[m";
    }
  };
  for (std::size_t i = 0; i < cut.size();) {
    if (cut[i] == 0x1b) {
      const std::size_t n = term::EscapeLength(cut, i);
      const std::string_view seq = std::string_view(cut).substr(i, n);
      // Only a reset ends a stretch; other SGR sequences stay inside it and add to the title
      // style. "a ESC[31mb ESC[m c" is drawn as "a ESC[31mb " and " c", the reset itself being
      // dropped because Render starts the style afresh.
      if (seq == "\x1b[m" || seq == "\x1b[0m") {
        piece(std::string_view(cut).substr(start, i - start));
        start = i + n;
      }
      i += n;
      continue;
    }
    ++i;
  }
  // The rest after the last reset, or the whole title if there was none.
  piece(std::string_view(cut).substr(start));
  return out;
}

}  // namespace vesko::cmd::tui::screen
