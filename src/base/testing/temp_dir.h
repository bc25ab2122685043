// Test helpers shared by every package's tests.
#ifndef VESKO_BASE_TESTING_TEMP_DIR_H_
#define VESKO_BASE_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace vesko::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `data` to path()/name (creating parent directories) and returns the path.
  std::filesystem::path Write(std::string_view name, std::string_view data) const;

 private:
  std::filesystem::path path_;
};

// The source tree's root, for test data kept beside the tests.
std::filesystem::path SourceDir();

// `s` as one word of a POSIX shell command: in single quotes, each quote
// inside written as '\''.
std::string ShellQuote(std::string_view s);

// The bytes of the file at `p`; empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& p);

}  // namespace vesko::testing

#endif  // VESKO_BASE_TESTING_TEMP_DIR_H_
