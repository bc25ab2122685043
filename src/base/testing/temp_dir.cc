/*
 * Gives tests a scratch directory tied to an object's lifetime, and helpers to locate the source
 * tree, quote a shell word and read a file. Creating the directory throws on failure; removing it
 * does not.
 */
#include "base/testing/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vesko::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so tmpl must be writable and afterwards holds the real
  // name. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesko-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Entries cannot be removed from a directory without write permission, which a test may have
  // taken away.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(std::string_view name, std::string_view data) const {
  std::filesystem::path p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("write " + p.string());
  return p;
}

std::filesystem::path SourceDir() {
  // A non-empty environment variable wins over the compiled-in path.
  if (const char* s = std::getenv("VESKO_SOURCE_DIR"); s && *s) return s;
#ifdef VESKO_SOURCE_DIR
  return VESKO_SOURCE_DIR;
#else
  return std::filesystem::current_path();
#endif
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vesko::testing
