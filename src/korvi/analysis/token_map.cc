/*
 * Splits word-list text into words and adds them to the set. LoadFile passes the file's text to
 * LoadBytes, which cuts it into lines for LoadLine. Loading never clears the map, so several lists
 * can be merged into one.
 */
#include "korvi/analysis/token_map.h"

#include <unicode/uchar.h>

#include "base/file.h"
#include "base/utf8.h"

namespace korvi::analysis {

namespace {

// Decodes the code point at `i` and returns whether it is white space; `len`
// gets its byte length. Invalid bytes are one-byte non-space characters.
bool SpaceAt(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  char32_t cp;
  *len = vesko::DecodeUTF8Lossy(s, i, &cp);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

}  // namespace

void TokenMap::LoadLine(std::string_view line) {
  const std::size_t cut = line.find_first_of("#|");
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  std::size_t i = 0;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t len = 1;
    if (SpaceAt(line, i, &len)) {
      if (start != std::string_view::npos) {
        AddToken(line.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Stepping by the decoded length keeps i on character starts.
    i += len;
  }
  // A word that runs to the end of the line has no space after it to close it.
  if (start != std::string_view::npos) AddToken(line.substr(start));
}

vesko::Status TokenMap::LoadBytes(std::string_view data) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      LoadLine(data.substr(pos));
      return vesko::Ok();
    }
    LoadLine(data.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
}

vesko::Status TokenMap::LoadFile(const std::filesystem::path& path) {
  VESKO_ASSIGN_OR_RETURN(const std::string data, vesko::ReadFile(path));
  return LoadBytes(data);
}

}  // namespace korvi::analysis
