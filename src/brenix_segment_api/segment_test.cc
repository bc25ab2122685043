/*
 * Checks that StatsMap reports every listed counter under its field name, and that the
 * closed-index sentinel can still be recognised after wrapping.
 */
#include "brenix_segment_api/segment.h"

#include <gtest/gtest.h>

namespace segment {
namespace {

TEST(StatsTest, FreshStatsReportThirtyEightZeroCounters) {
  Stats s;
  auto m = s.StatsMap();
  // Adding or removing a counter in StatsMap must change this number too.
  ASSERT_EQ(m.size(), 38u);
  for (const auto& [name, v] : m) EXPECT_EQ(v, 0u) << name;
  EXPECT_TRUE(m.contains("TotVecSectionTrainingPhaseTrainingTime"));
  EXPECT_TRUE(m.contains("TotSegmentsClosed"));
}

TEST(StatsTest, MapReflectsCounters) {
  Stats s;
  s.TotOpenBeg.fetch_add(1);
  s.TotOpenErrors.fetch_add(1);
  auto m = s.StatsMap();
  EXPECT_EQ(m["TotOpenBeg"], 1u);
  EXPECT_EQ(m["TotOpenErrors"], 1u);
  EXPECT_EQ(m["TotOpenEnd"], 0u);
}

TEST(ErrIndexClosedTest, IsComparedByIdentity) {
  EXPECT_EQ(ErrIndexClosed.text(), "index closed");
  // Wrapping adds context, yet Is must still find the sentinel inside.
  vesko::Error wrapped = vesko::Error::Wrap("merge", ErrIndexClosed);
  EXPECT_TRUE(wrapped.Is(ErrIndexClosed));
}

}  // namespace
}  // namespace segment
