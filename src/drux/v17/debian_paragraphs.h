// Real text for tests: paragraphs of the licence texts and of the copyright
// files of the Debian documentation on this system.
#ifndef DRUX_V17_DEBIAN_PARAGRAPHS_H_
#define DRUX_V17_DEBIAN_PARAGRAPHS_H_

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace drux::v17 {

// Each paragraph with its lowercased words as tokens, in the order of the
// sorted file names; at most `max`.
inline std::vector<std::pair<std::string, std::vector<std::string>>> DebianParagraphs(std::size_t max) {
  std::vector<std::string> files;
  for (const char* dir : {"/usr/share/common-licenses", "/usr/share/doc"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const auto path = e.is_directory() ? e.path() / "copyright" : e.path();
      if (std::filesystem::is_regular_file(path)) files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line, para;
    auto flush = [&] {
      std::vector<std::string> toks;
      std::string cur;
      for (const char c : para + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
          cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (!cur.empty()) {
          toks.push_back(std::move(cur));
          cur.clear();
        }
      }
      if (!toks.empty() && out.size() < max) out.emplace_back(para, std::move(toks));
      para.clear();
    };
    while (std::getline(in, line) && out.size() < max) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        flush();
      } else {
        para += line;
        para += '\n';
      }
    }
    flush();
    if (out.size() >= max) break;
  }
  return out;
}

}  // namespace drux::v17

#endif  // DRUX_V17_DEBIAN_PARAGRAPHS_H_
