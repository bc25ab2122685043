// The file selection of a watched directory: extensions, name globs,
// exclusions and hidden files.
//
// Globs are matched against the whole file name: "*" matches any run of
// characters, "?" one character, "[...]" one character among its characters
// and ranges ("[^...]" one outside them), and a backslash makes the next
// character literal. A glob is malformed when a class is empty or not
// closed, when a range lacks its upper end, or when an escaping backslash
// ends it; a malformed glob matches nothing.
#include <filesystem>

#include "base/utf8.h"
#include "config/config.h"
#include "config/text_util.h"

namespace vesko::config {
namespace {

using Runes = std::vector<std::uint32_t>;

Runes ToRunes(std::string_view s) {
  Runes out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += DecodeUTF8Lossy(s, i, &cp);
    out.push_back(cp);
  }
  return out;
}

// Matches the class starting after "[" at p[i] against c. Sets `end` to the
// index after the closing "]". False in `ok` when the class is malformed.
bool MatchClass(const Runes& p, std::size_t i, std::uint32_t c, std::size_t& end, bool& ok) {
  ok = false;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool matched = false;
  int count = 0;
  auto read_char = [&](std::uint32_t& out) {
    if (i >= p.size()) return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    out = p[i++];
    return true;
  };
  while (true) {
    if (i >= p.size()) return false;
    if (p[i] == ']') {
      if (count == 0) return false;  // empty class
      end = i + 1;
      ok = true;
      return matched != negate;
    }
    std::uint32_t lo;
    if (!read_char(lo)) return false;
    std::uint32_t hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (i >= p.size() || p[i] == ']') return false;  // range without its upper end
      if (!read_char(hi)) return false;
    }
    if (lo <= c && c <= hi) matched = true;
    ++count;
  }
}

// Checks the whole glob's syntax.
bool WellFormed(const Runes& p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      std::size_t end = 0;
      bool ok;
      MatchClass(p, i + 1, 0, end, ok);
      if (!ok) return false;
      i = end;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches a well-formed glob against the whole name, backtracking to the
// last "*".
bool MatchRunes(const Runes& p, const Runes& n) {
  std::size_t pi = 0, ni = 0;
  std::size_t star_p = std::string::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size()) {
      const std::uint32_t pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_n = ni;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ni;
        continue;
      }
      if (pc == '[') {
        std::size_t end = 0;
        bool ok;
        if (MatchClass(p, pi + 1, n[ni], end, ok) && ok) {
          pi = end;
          ++ni;
          continue;
        }
      } else {
        std::uint32_t lit = pc;
        std::size_t next = pi + 1;
        if (pc == '\\') {
          lit = p[pi + 1];
          next = pi + 2;
        }
        if (lit == n[ni]) {
          pi = next;
          ++ni;
          continue;
        }
      }
    }
    if (star_p == std::string::npos) return false;
    pi = star_p;
    ni = ++star_n;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  const Runes p = ToRunes(pattern);
  return WellFormed(p) && MatchRunes(p, ToRunes(name));
}

bool GlobValid(std::string_view pattern) { return !pattern.empty() && WellFormed(ToRunes(pattern)); }

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

std::string Directory::validatePatterns() const {
  for (const auto* list : {&patterns, &excludes}) {
    for (const std::string& g : *list) {
      if (!GlobValid(g)) return "Use valid nonempty file name glob patterns.";
    }
  }
  return "";
}

bool Directory::IsMatching(std::string_view path) const {
  const std::string_view name = BaseName(path);
  if (!include_hidden && name.starts_with('.')) return false;
  for (const std::string& g : excludes) {
    if (GlobMatch(g, name)) return false;
  }
  if (!filetypes.empty()) {
    const std::size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    bool ok = false;
    for (const std::string& t : filetypes) ok = ok || EqualFold(t, ext);
    if (!ok) return false;
  }
  if (patterns.empty()) return true;
  for (const std::string& g : patterns) {
    if (GlobMatch(g, name)) return true;
  }
  return false;
}

std::string Directory::validateSetting(const Directory* dir) {
  constexpr char kPathMessage[] = "Use an absolute server directory path or a ~/ path.";
  if (dir == nullptr) return kPathMessage;
  const std::string_view p = TrimSpace(dir->path);
  if (p.empty()) return kPathMessage;
  if (!std::filesystem::path(dir->path).is_absolute() && !dir->path.starts_with("~/")) return kPathMessage;
  if (std::string msg = dir->validatePatterns(); !msg.empty()) return msg;
  for (const std::string& t : dir->filetypes) {
    if (t.empty() || t.find_first_of(". /\\*?[]") != std::string::npos) {
      return "Use file extensions without dots, spaces, separators, or glob characters.";
    }
  }
  return "";
}

}  // namespace vesko::config
