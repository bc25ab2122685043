/*
 * Checks the revision cut-off between six and seven characters, and the prefix of the compiled-in
 * version.
 */
#include "cmd/version.h"

#include <gtest/gtest.h>

namespace vesko::cmd {
namespace {

TEST(ProgramVersion, RevisionOnlyWhenLongerThanSixCharacters) {
  EXPECT_EQ(ProgramVersion(""), "v0.22.0");
  EXPECT_EQ(ProgramVersion("abcdef"), "v0.22.0");
  EXPECT_EQ(ProgramVersion("abcdef1"), "v0.22.0 (abcdef1)");
  EXPECT_EQ(ProgramVersion("0123456789abcdef0123456789abcdef01234567"), "v0.22.0 (0123456)");
}

TEST(ProgramVersion, BuildVersionStartsWithBase) {
  // With position 0, rfind can match at the start alone, making this a prefix test.
  EXPECT_EQ(ProgramVersion().rfind("v0.22.0", 0), 0u);
}

}  // namespace
}  // namespace vesko::cmd
