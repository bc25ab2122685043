// The program copied out of the build tree, as a packager or a user
// installs it, with the sqlite-vec library beside it: semantic search
// starts from the copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SemanticLibraryRoad, CopiedProgramLoadsTheLibraryBesideIt) {
  // The build put the library beside the program; both go elsewhere.
  const fs::path built = testcli::ProgramPath();
  ASSERT_TRUE(fs::exists(built.parent_path() / "vec0.so")) << "the build leaves vec0.so beside " << built;
  vesko::testing::TempDir installed;
  fs::create_directories(installed.path() / "bin");
  const fs::path program = installed.path() / "bin" / "vesko";
  fs::copy_file(built, program);
  fs::copy_file(built.parent_path() / "vec0.so", installed.path() / "bin" / "vec0.so");

  testcli::Sandbox box;
  box.UseProgram(program.string());
  // No embedding is asked for: nothing is indexed.
  const std::string embeddings = "http://127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  box.Write("work/config.yml", "semantic_search:\n  enable: true\n  embedding_endpoint: " + embeddings +
                                   "/v1/embeddings\n  dimensions: 8\n");
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  pid_t pid = testcli::StartListening(box, address);
  ASSERT_GT(pid, 0) << box.Wait(-1).err;
  const testcli::Outcome o = testcli::StopListening(box, pid);
  EXPECT_THAT(o.err, HasSubstr("sqlite-vec loaded"));
  EXPECT_THAT(o.err, HasSubstr((installed.path() / "bin" / "vec0.so").string()));
  EXPECT_THAT(o.err, HasSubstr("semantic search enabled"));
  EXPECT_THAT(o.err, Not(HasSubstr("semantic search disabled")));
  EXPECT_TRUE(fs::exists(box.dir() / "data" / "vectors.sqlite3")) << o.err;
}

}  // namespace
}  // namespace vesko::cmd
