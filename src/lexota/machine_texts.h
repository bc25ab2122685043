// Real text of many languages from the machine the tests run on, for the
// tests that compare the detector's fast paths with plain ones: Debian's
// licence texts, packages' copyright files, and the translated messages of
// the installed message catalogues (/usr/share/locale/<locale>/LC_MESSAGES/
// *.mo), joined per locale.
#ifndef VESKO_LEXOTA_MACHINE_TEXTS_H_
#define VESKO_LEXOTA_MACHINE_TEXTS_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lexota::testing {

struct MachineText {
  std::string name;
  std::string text;
};

inline std::string ReadFilePrefix(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string out(max_bytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(max_bytes));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The translations of a message catalogue, each followed by a newline (the
// forms of a plural too); empty when the file is no catalogue.
inline std::string CatalogueTranslations(const std::string& mo) {
  auto word = [&mo](std::size_t at, bool swap) -> std::uint32_t {
    if (at + 4 > mo.size()) return 0;
    std::uint32_t v;
    std::memcpy(&v, mo.data() + at, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  const bool swap = word(0, false) == 0xde120495u;
  if (!swap && word(0, false) != 0x950412deu) return {};
  const std::uint32_t count = word(8, swap);
  const std::uint32_t originals = word(12, swap);
  const std::uint32_t translations = word(16, swap);
  std::string out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The entry of the empty original is the catalogue's header.
    if (word(originals + 8 * i, swap) == 0) continue;
    const std::uint32_t length = word(translations + 8 * i, swap);
    const std::uint32_t offset = word(translations + 8 * i + 4, swap);
    if (std::size_t{offset} + length > mo.size()) return {};
    std::string s = mo.substr(offset, length);
    std::replace(s.begin(), s.end(), '\0', '\n');
    out += s;
    out += '\n';
  }
  return out;
}

// The translations of the catalogues of /usr/share/locale/<locale>, joined,
// at most `max_bytes`; empty when there are none.
inline std::string LocaleMessages(const std::filesystem::path& locale, std::size_t max_bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> catalogues;
  for (fs::directory_iterator it(locale / "LC_MESSAGES", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".mo") catalogues.push_back(it->path());
  }
  std::sort(catalogues.begin(), catalogues.end());
  std::string joined;
  for (const fs::path& mo : catalogues) {
    if (joined.size() >= max_bytes) break;
    joined += CatalogueTranslations(ReadFilePrefix(mo, 1 << 22));
  }
  if (joined.size() > max_bytes) joined.resize(max_bytes);
  return joined;
}

// Licences and copyright files (at most `max_files` of the latter), then
// one text per locale with catalogues; each at most `max_bytes`, in a fixed
// order.
inline std::vector<MachineText> MachineTexts(std::size_t max_bytes, std::size_t max_files) {
  namespace fs = std::filesystem;
  std::vector<MachineText> out;
  std::error_code ec;
  auto sorted_entries = [&ec](const fs::path& dir) {
    std::vector<fs::path> paths;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  for (const fs::path& p : sorted_entries("/usr/share/common-licenses")) {
    if (fs::is_regular_file(p, ec)) out.push_back({p.string(), ReadFilePrefix(p, max_bytes)});
  }
  std::size_t files = 0;
  for (const fs::path& dir : sorted_entries("/usr/share/doc")) {
    if (files == max_files) break;
    const fs::path copyright = dir / "copyright";
    if (!fs::is_regular_file(copyright, ec)) continue;
    out.push_back({copyright.string(), ReadFilePrefix(copyright, max_bytes)});
    ++files;
  }
  for (const fs::path& locale : sorted_entries("/usr/share/locale")) {
    std::string joined = LocaleMessages(locale, max_bytes);
    if (!joined.empty()) out.push_back({locale.string(), std::move(joined)});
  }
  return out;
}

}  // namespace lexota::testing

#endif  // VESKO_LEXOTA_MACHINE_TEXTS_H_
