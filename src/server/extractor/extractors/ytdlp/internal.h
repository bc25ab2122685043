// Pieces shared by the files of the yt-dlp extractor: option reads, private
// scratch directories, the cookie arguments of one run and one program run.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_YTDLP_INTERNAL_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_YTDLP_INTERNAL_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/value.h"

namespace vesko::server::extractor::ytdlp::internal {

// Each read takes the value when it has the expected form, else the
// fallback noted.
std::string optBinary(const config::Value::Map& options);           // "yt-dlp"
std::chrono::milliseconds optTimeout(const config::Value::Map& options);  // 15 s
bool optFetchSubtitles(const config::Value::Map& options);           // false
std::string optSubLanguage(const config::Value::Map& options);       // "en"
// Non-empty text, else empty.
std::string optText(const config::Value::Map& options, std::string_view key);
// The text entries of a list in order; anything else gives none.
std::vector<std::string> optStrings(const config::Value::Map& options, std::string_view key);

// A directory of its own under the system's temporary location (TMPDIR),
// readable only by this user, removed with its content on destruction.
class scratchDir {
 public:
  // "<tmp>/<prefix>XXXXXX"
  static Result<scratchDir> Create(std::string_view prefix);
  scratchDir(scratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  scratchDir& operator=(scratchDir&&) = delete;
  scratchDir(const scratchDir&) = delete;
  ~scratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit scratchDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The cookie arguments of one run: "--cookies" with a private copy of the
// configured file, then "--cookies-from-browser" and the source. The copy
// lives as long as this object.
class runCookies {
 public:
  static Result<runCookies> Prepare(const config::Value::Map& options);
  const std::vector<std::string>& args() const { return args_; }
  // Whether args()[i] holds a configured value (masked in the log).
  bool sensitive(std::size_t i) const { return i % 2 == 1; }

 private:
  runCookies() = default;
  std::vector<std::string> args_;
  std::optional<scratchDir> dir_;
};

// Runs `program` with `args` (no shell) until it exits, `timeout` passes or
// `cancel` ends; at the deadline the child and its descendants are killed.
// Standard output goes to `out` (or nowhere when null; more than
// `out_limit` bytes stop the run), standard error's first kMaxErrorOutput
// bytes to `err` (or nowhere when null).
Status runProgram(const CancelToken& cancel, std::chrono::milliseconds timeout, const std::string& program,
                  std::vector<std::string> args, std::string* out, std::size_t out_limit, std::string* err);

}  // namespace vesko::server::extractor::ytdlp::internal

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_YTDLP_INTERNAL_H_
