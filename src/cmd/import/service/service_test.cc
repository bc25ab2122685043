/*
 * Checks the state file behind incremental imports: marks are kept apart by source and by
 * instance, a later write replaces the earlier one, and damage to the file costs the marks but not
 * the ability to write new ones.
 */
#include "cmd/import/service/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"

namespace vesko::cmd {
namespace {

TEST(ServiceImportMark, KeepsOneStartPerSourceAndInstance) {
  vesko::testing::TempDir dir;
  EXPECT_EQ(ReadServiceImportMark(dir.path(), "linkding", "http://a"), std::nullopt);
  ASSERT_TRUE(WriteServiceImportMark(dir.path(), "linkding", "http://a", 100));
  ASSERT_TRUE(WriteServiceImportMark(dir.path(), "linkding", "http://b/sub", 200));
  ASSERT_TRUE(WriteServiceImportMark(dir.path(), "karakeep", "http://a", 300));
  // Same source and instance as the first write: 150 replaces 100, while the two entries that
  // share only one of the keys keep their values.
  ASSERT_TRUE(WriteServiceImportMark(dir.path(), "linkding", "http://a", 150));
  EXPECT_EQ(ReadServiceImportMark(dir.path(), "linkding", "http://a"), 150);
  EXPECT_EQ(ReadServiceImportMark(dir.path(), "linkding", "http://b/sub"), 200);
  EXPECT_EQ(ReadServiceImportMark(dir.path(), "karakeep", "http://a"), 300);
  EXPECT_EQ(ReadServiceImportMark(dir.path(), "wallabag", "http://a"), std::nullopt);

  // A damaged file counts as no mark and is replaced by the next record.
  dir.Write(std::string(kServiceImportStateFile), "{\"linkding\": ");
  // The text breaks off in the middle of an object, so parsing fails; the reader has to answer
  // with no mark instead of throwing.
  EXPECT_EQ(ReadServiceImportMark(dir.path(), "linkding", "http://a"), std::nullopt);
  ASSERT_TRUE(WriteServiceImportMark(dir.path(), "linkding", "http://a", 400));
  EXPECT_EQ(ReadServiceImportMark(dir.path(), "linkding", "http://a"), 400);
}

}  // namespace
}  // namespace vesko::cmd
