#include "server/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

namespace vesko::server::diagnostics {
namespace {

TEST(Extractors, DefaultsGiveTheNoExecutablesCheck) {
  const config::Config cfg = config::CreateDefaultConfig();
  auto registry = Extractors(cfg);
  ASSERT_TRUE(registry) << registry.error().text();
  const auto checks = Dependencies(**registry);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "extractors");
  EXPECT_EQ(checks[0].Status, "ok");
  EXPECT_EQ(checks[0].Message, "Enabled extractors require no external executables");
}

TEST(Extractors, SectionNamesMustBeLowerCaseExtractorNames) {
  for (const char* name : {"Ytdlp", "nosuch"}) {
    config::Config cfg = config::CreateDefaultConfig();
    cfg.extractors[name] = config::Extractor{};
    auto registry = Extractors(cfg);
    ASSERT_FALSE(registry) << name;
    EXPECT_EQ(registry.error().text(),
              std::string("unknown extractor \"") + name + "\"; use a lower case extractor name");
  }
  config::Config cfg = config::CreateDefaultConfig();
  cfg.extractors["reddit"] = config::Extractor{};
  EXPECT_TRUE(Extractors(cfg));
}

}  // namespace
}  // namespace vesko::server::diagnostics

namespace vesko::server::diagnostics {
namespace {

// The video extractor's own options come with the extractor; enabled
// without a program named, the check reports the missing program.
TEST(Dependencies, EnabledVideoExtractorWithoutItsProgram) {
  config::Config cfg = config::CreateDefaultConfig();
  config::Extractor e;
  e.enable = true;
  cfg.extractors["ytdlp"] = e;
  auto registry = Extractors(cfg);
  ASSERT_TRUE(registry) << registry.error().text();
  const auto checks = Dependencies(**registry);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "extractor.ytdlp");
  EXPECT_EQ(checks[0].Status, "error");
  EXPECT_EQ(checks[0].Message, "Install yt-dlp or set extractors.ytdlp.options.binary to an executable path");
}

}  // namespace
}  // namespace vesko::server::diagnostics
