// The web-managed settings file is not read by this build: an absent file
// adds nothing, a present one is reported, never silently taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "config/composition.h"
#include "config/config.h"
#include "config/log_settings.h"
#include "config/test_env.h"

namespace vesko::config {
namespace {

using ::testing::HasSubstr;
using testing::IsolatedEnv;

TEST(WebLayerTest, PresentFileIsReportedAndNotApplied) {
  IsolatedEnv env;
  const auto data = env.root() / "data";
  env.Set("VESKO_DATA_DIR", data.string());
  env.Write("data/config.web.yml", "app:\n  title: From the web\n");

  // Logging is directed to a file before Load runs, so that what Load reports can be read back
  // below.
  App log_app;
  log_app.log_level = "info";
  log_app.log_format = "json";
  log_app.log_file = (env.root() / "log.jsonl").string();
  auto change = logging::DefaultManager().Prepare(LogSettingsOf(log_app));
  ASSERT_TRUE(change.has_value()) << change.error().text();
  ASSERT_TRUE(change->Apply());

  Config c;
  auto st = Load("", {}, c);
  // Closing the log and resetting the level come before the check of `st`: a failed ASSERT returns
  // from the test at once, and the global logging state would otherwise outlive it.
  ASSERT_TRUE(logging::DefaultManager().Close());
  logging::SetGlobalLevel(logging::Level::kInfo);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The file asks for a different title, so this fails if its content is applied.
  EXPECT_EQ(c.app.title, "Vesko");
  const auto log = ReadFile(env.root() / "log.jsonl");
  ASSERT_TRUE(log.has_value());
  EXPECT_THAT(*log, HasSubstr("Web-managed settings file is not supported"));
  EXPECT_THAT(*log, HasSubstr("config.web.yml"));
  ASSERT_NE(c.composition, nullptr);
  // A present file still leaves a digest other than the default one, although its settings are not
  // taken.
  EXPECT_NE(c.composition->managed_digest, Digest{});
}

TEST(WebLayerTest, AbsentFileAddsNothing) {
  IsolatedEnv env;
  env.Set("VESKO_DATA_DIR", (env.root() / "data").string());
  auto r = LoadForInspection("", false, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_NE(r->config.composition, nullptr);
  // The counterpart of the test above: with no file there, the digest keeps its default value.
  EXPECT_EQ(r->config.composition->managed_digest, Digest{});
  EXPECT_TRUE(r->config.composition->managed.empty());
  for (const auto& [path, source] : r->config.sources) EXPECT_NE(source.kind, "web") << path;
}

}  // namespace
}  // namespace vesko::config
