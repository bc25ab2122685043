#include "server/errors/errors.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "logging/manager.h"

namespace vesko::server::errors {
namespace {

struct FakeBody {
  std::optional<Error> fail;
  int closes = 0;
  Status Close() {
    ++closes;
    if (fail) return Fail(*fail);
    return Ok();
  }
};

TEST(LogCloseBody, LogsOnlyFailures) {
  vesko::testing::TempDir dir;
  const std::string log = (dir / "log.json").string();
  auto change = logging::DefaultManager().Prepare({"info", "json", log});
  ASSERT_TRUE(change) << change.error().text();
  ASSERT_TRUE(change->Apply());

  FakeBody ok;
  LogCloseBody(ok);
  FakeBody bad{Error("connection reset")};
  LogCloseBody(bad);
  EXPECT_EQ(ok.closes, 1);
  EXPECT_EQ(bad.closes, 1);
  (void)logging::DefaultManager().Close();

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string lines = text.str();
  EXPECT_NE(lines.find("\"level\":\"warn\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"error\":\"connection reset\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"message\":\"failed to close response body\""), std::string::npos) << lines;
  EXPECT_EQ(lines.find('\n'), lines.size() - 1) << "exactly one line: " << lines;
}

}  // namespace
}  // namespace vesko::server::errors
