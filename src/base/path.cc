/*
 * Expands "~/" and converts between local paths and file URLs. Encoding escapes the percent sign
 * itself and decoding makes a single pass, which is what lets names containing percent signs
 * survive the round trip.
 */
#include "base/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/percent.h"

namespace vesko {

namespace fs = std::filesystem;

namespace {

// Returns -1 for anything but a hexadecimal digit, which FileURLToPath uses to leave malformed
// escapes alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ExpandHome(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  std::string home;
  // An empty HOME counts as unset and falls back to the user database. If that has no directory
  // either, the path is returned as it came.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return std::string(path);
  // With home /home/u, "~/docs/../x" becomes /home/u/x. Normalizing keeps a trailing slash, so it
  // is stripped afterwards, except from the root.
  std::string joined = (fs::path(home) / fs::path(path.substr(2))).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string PathToFileURL(std::string_view path) {
  std::string out = "file://";
  if (!path.starts_with('/')) out += '/';
  // The bytes a URL path holds as they are; the same set as the path of a
  // remote file snapshot's URL.
  AppendPercentEncoded(out, path, [](unsigned char c) {
    return IsASCIIAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
  return out;
}

std::string FileURLToPath(std::string_view url) {
  if (!url.starts_with("file://")) return std::string(url);
  std::string_view rest = url.substr(7);
  // "/C:/docs" becomes "C:/docs", undoing the slash that PathToFileURL puts before a path without
  // one.
  if (rest.size() > 2 && rest[0] == '/' && rest[2] == ':') rest.remove_prefix(1);
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int hi = HexValue(rest[i + 1]);
      const int lo = HexValue(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the digits just used, so "%2541" gives "%41" and is not decoded again to "A".
        i += 2;
        continue;
      }
    }
    out += rest[i];
  }
  return out;
}

}  // namespace vesko
