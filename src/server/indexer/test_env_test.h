// Test helpers of the indexer: configurations rooted in a temporary data
// directory, documents, and a capture of the process log.
#ifndef VESKO_SERVER_INDEXER_TEST_ENV_TEST_H_
#define VESKO_SERVER_INDEXER_TEST_ENV_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "server/document/document.h"

namespace vesko::server::indexer::testenv {

// The default configuration with its data directory in `dir` and language
// detection off (documents take their language from the override).
inline config::Config Config(const std::filesystem::path& dir) {
  config::Config c = config::CreateDefaultConfig();
  c.app.directory = dir.string();
  c.indexer.detect_languages = false;
  return c;
}

inline document::Document WebDoc(std::string url, std::string title, std::string text, std::string language = {}) {
  document::Document d;
  d.URL = std::move(url);
  d.Title = std::move(title);
  d.Text = std::move(text);
  d.LanguageOverride = std::move(language);
  return d;
}

// Sends the process log, as JSON lines at debug level, to a file for the
// life of the capture.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "log.jsonl") {
    auto change = logging::DefaultManager().Prepare({"debug", "json", path_.string()});
    EXPECT_TRUE(change.has_value());
    if (change) {
      EXPECT_TRUE(change->Apply().has_value());
    }
  }
  ~LogCapture() {
    (void)logging::DefaultManager().Close();
    logging::SetGlobalLevel(logging::Level::kInfo);
  }
  std::string Text() const {
    auto text = ReadFile(path_);
    return text ? *text : std::string();
  }

 private:
  vesko::testing::TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace vesko::server::indexer::testenv

#endif  // VESKO_SERVER_INDEXER_TEST_ENV_TEST_H_
