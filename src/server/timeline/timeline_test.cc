/*
 * Checks the timeline against fixed instants, so that no bucket edge depends on the clock. Most
 * cases build a timeline at noon UTC on 20 March 2024, whose day buckets reach back to 14 March,
 * and then compare keys, edges and counts. Others call `monthBuckets` and `NewDays` directly, use
 * Europe/Berlin for days that are not 24 hours long, or fill a hand-made `BucketList` to pin down
 * duplicate keys and exclusive ends.
 */
#include "server/timeline/timeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesko::server::timeline {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kHour = 3600;
// Fits every UTC day, but not a local day on which the clocks change.
constexpr std::int64_t kDay = 24 * kHour;
// 2024-03-20 12:00 UTC, a Wednesday.
constexpr std::int64_t kNoonMar20 = 1710936000;
// The seventh day counting back from 20 March, and so the boundary where the older bucket ends in
// the tests that use `kNoonMar20`.
constexpr std::int64_t kMar14 = 1710374400;  // 2024-03-14 00:00 UTC
constexpr std::int64_t kMar1 = 1709251200;
constexpr std::int64_t kFeb1 = 1706745600;
constexpr std::int64_t kJan1 = 1704067200;

// Comparing the keys as one list checks number, order and dates together.
std::vector<std::string> Keys(const BucketList& list) {
  std::vector<std::string> out;
  for (const auto& b : list.Items) out.push_back(b.Key);
  return out;
}

TEST(TimelineTest, EmptyTimelineHasSevenDaysAnOpenOlderBucketAndNoMonths) {
  Result r = New(kNoonMar20, Zone(), 0);
  // An `ASSERT` stops the test here, because the lines below index into the list.
  ASSERT_EQ(r.Days.Items.size(), 7u);
  EXPECT_EQ(Keys(r.Days), (std::vector<std::string>{"day:2024-03-20", "day:2024-03-19", "day:2024-03-18",
                                                    "day:2024-03-17", "day:2024-03-16", "day:2024-03-15",
                                                    "day:2024-03-14"}));
  EXPECT_EQ(r.Days.Items[0].From, kNoonMar20 - 12 * kHour);
  EXPECT_EQ(r.Days.Items[0].To, kNoonMar20 + 12 * kHour);
  EXPECT_EQ(r.Days.Items[6].From, kMar14);
  for (const auto& b : r.Days.Items) {
    // Exactly 24 hours holds because the zone is UTC.
    EXPECT_EQ(b.To - b.From, kDay) << b.Key;
    EXPECT_EQ(b.Count, 0) << b.Key;
  }
  EXPECT_EQ(r.Older, (Bucket{"older", 0, kMar14, 0}));
  EXPECT_TRUE(r.Months.Items.empty());

  // Parsing the text first keeps the comparison independent of key order and spacing.
  const json j = json::parse(r.ToJSON());
  EXPECT_EQ(j["days"].size(), 7u);
  EXPECT_EQ(j["days"][0], json::parse(R"({"key":"day:2024-03-20","from":1710892800,"to":1710979200,"count":0})"));
  // The older bucket has no "from" key, since its `From` of 0 means it is open below.
  EXPECT_EQ(j["older"], json::parse(R"({"key":"older","to":1710374400,"count":0})"));
  EXPECT_TRUE(j["months"].is_array());
  EXPECT_TRUE(j["months"].empty());
  EXPECT_EQ(DailyResult().ToJSON(), R"({"days":[]})");
}

TEST(TimelineTest, MonthsReachBackToTheOldestDocument) {
  struct Case {
    const char* name;
    std::int64_t oldest;
    std::vector<std::string> months;
  };
  // The cases sit on either side of each edge. An `oldest` equal to the boundary needs no month,
  // because a bucket's end is exclusive; one second earlier falls on 13 March and needs the March
  // bucket. `kJan1 - 1` is the last second of 2023 and forces the step across the year.
  const Case cases[] = {
      {"at the boundary", kMar14, {}},
      {"after the boundary", kMar14 + kDay, {}},
      {"just before the boundary", kMar14 - 1, {"month:2024-03"}},
      {"first of the boundary's month", kMar1, {"month:2024-03"}},
      {"last second of February", kMar1 - 1, {"month:2024-03", "month:2024-02"}},
      {"first of February", kFeb1, {"month:2024-03", "month:2024-02"}},
      {"mid January", kJan1 + 14 * kDay, {"month:2024-03", "month:2024-02", "month:2024-01"}},
      {"last year", kJan1 - 1, {"month:2024-03", "month:2024-02", "month:2024-01", "month:2023-12"}},
  };
  for (const auto& c : cases) {
    Result r = New(kNoonMar20, Zone(), c.oldest);
    EXPECT_EQ(Keys(r.Months), c.months) << c.name;
    // `front()` and `back()` below must not be called on an empty list.
    if (r.Months.Items.empty()) continue;
    // The first month ends at the boundary, each further one where the
    // previous starts, and the last one holds the oldest document.
    EXPECT_EQ(r.Months.Items.front().From, kMar1) << c.name;
    EXPECT_EQ(r.Months.Items.front().To, kMar14) << c.name;
    // Each month ending where the newer one starts means that no timestamp can fall between two
    // months or into both.
    for (std::size_t i = 1; i < r.Months.Items.size(); ++i) {
      EXPECT_EQ(r.Months.Items[i].To, r.Months.Items[i - 1].From) << c.name;
    }
    EXPECT_TRUE(r.Months.Items.back().Contains(c.oldest)) << c.name;
  }
}

TEST(TimelineTest, MonthBucketsFromTheFirstOfAMonthAreWholeMonths) {
  // The boundary opens March, so there is no partial March bucket. The oldest document lies in the
  // last second of January, which takes the list one whole month beyond February.
  auto months = monthBuckets(kMar1, kFeb1 - 1, Zone());
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0], (Bucket{"month:2024-02", kFeb1, kMar1, 0}));
  EXPECT_EQ(months[1], (Bucket{"month:2024-01", kJan1, kFeb1, 0}));
}

TEST(TimelineTest, NewDaysCutsTheRangeIntoCalendarDays) {
  // Noon on 20 March to noon on 22 March touches three dates, so the outer two buckets are half
  // days and only 21 March is whole.
  DailyResult two_days = NewDays(kNoonMar20, kNoonMar20 + 48 * kHour, Zone());
  ASSERT_EQ(two_days.Days.Items.size(), 3u);
  EXPECT_EQ(two_days.Days.Items[0], (Bucket{"day:2024-03-22", kNoonMar20 + 36 * kHour, kNoonMar20 + 48 * kHour, 0}));
  EXPECT_EQ(two_days.Days.Items[1], (Bucket{"day:2024-03-21", kNoonMar20 + 12 * kHour, kNoonMar20 + 36 * kHour, 0}));
  EXPECT_EQ(two_days.Days.Items[2], (Bucket{"day:2024-03-20", kNoonMar20, kNoonMar20 + 12 * kHour, 0}));

  // 36 hours after noon is midnight at the start of 22 March. The end is exclusive, so that day
  // gets no bucket.
  DailyResult day_and_half = NewDays(kNoonMar20, kNoonMar20 + 36 * kHour, Zone());
  EXPECT_EQ(Keys(day_and_half.Days), (std::vector<std::string>{"day:2024-03-21", "day:2024-03-20"}));
  EXPECT_EQ(day_and_half.Days.Items[0].To, kNoonMar20 + 36 * kHour);

  EXPECT_TRUE(NewDays(kNoonMar20, kNoonMar20, Zone()).Days.Items.empty());
  EXPECT_TRUE(NewDays(kNoonMar20 + 1, kNoonMar20, Zone()).Days.Items.empty());
}

TEST(TimelineTest, DaysStartAtLocalMidnightAcrossDaylightSavingChanges) {
  auto berlin = Zone::Named("Europe/Berlin");
  // The result is dereferenced below, which is valid only when it holds a zone.
  ASSERT_TRUE(berlin.has_value()) << berlin.error().text();
  EXPECT_EQ(berlin->Name(), "Europe/Berlin");

  // 2024-04-02 12:00 UTC: the week before holds the spring change of
  // Sunday 31 March.
  Result spring = New(1712059200, *berlin, 0);
  const Bucket& mar31 = spring.Days.Items[2];
  EXPECT_EQ(mar31.Key, "day:2024-03-31");
  EXPECT_EQ(mar31.From, 1711839600);  // 00:00 CET
  // Clocks jump from 02:00 to 03:00 that night, so the next local midnight comes after 23 hours.
  EXPECT_EQ(mar31.To - mar31.From, 23 * kHour);
  EXPECT_EQ(spring.Days.Items[1].To - spring.Days.Items[1].From, kDay);

  // The autumn change of Sunday 27 October, through a daily range.
  DailyResult autumn = NewDays(1729980000 - kDay, 1730070000 + kDay, *berlin);
  // The range starts one day before midnight of 27 October and ends one day after the following
  // midnight, which gives three whole days. The middle one repeats an hour and lasts 90000
  // seconds.
  ASSERT_EQ(autumn.Days.Items.size(), 3u);
  EXPECT_EQ(autumn.Days.Items[1], (Bucket{"day:2024-10-27", 1729980000, 1730070000, 0}));
  EXPECT_EQ(autumn.Days.Items[1].To - autumn.Days.Items[1].From, 25 * kHour);
  EXPECT_EQ(autumn.Days.Items[0].Key, "day:2024-10-28");
  EXPECT_EQ(autumn.Days.Items[2].Key, "day:2024-10-26");
}

TEST(TimelineTest, Zones) {
  EXPECT_EQ(Zone().Name(), "UTC");
  auto empty = Zone::Named("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Name(), "UTC");
  auto unknown = Zone::Named("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unknown time zone Mars/Olympus_Mons");
  // The host's zone differs between machines, so only the presence of a name can be checked.
  EXPECT_FALSE(Zone::Local().Name().empty());
}

TEST(TimelineTest, SetCountFindsDaysOlderAndMonths) {
  // With the oldest document on 1 January the months are March, February and January, in that
  // order.
  Result r = New(kNoonMar20, Zone(), kJan1);
  r.SetCount("day:2024-03-19", 4);
  r.SetCount("older", 9);
  r.SetCount("month:2024-02", 5);
  r.SetCount("month:1999-01", 7);  // no such bucket
  EXPECT_EQ(r.Days.Items[1].Count, 4);
  EXPECT_EQ(r.Older.Count, 9);
  EXPECT_EQ(r.Months.Items[1].Count, 5);
  std::int64_t total = 0;
  for (const Bucket* b : r.Buckets()) total += b->Count;
  // 4 + 9 + 5; the 7 for the unknown key went nowhere. The sum covers the older bucket and its
  // months alike, so it is not a number of documents.
  EXPECT_EQ(total, 18);
  EXPECT_EQ(r.Buckets().size(), 7u + 1u + 3u);

  BucketList list;
  // Two buckets share a key to show that only the first one is changed.
  list.Items = {{"a", 10, 20, 0}, {"a", 20, 30, 0}};
  EXPECT_TRUE(list.SetCount("a", 3));
  EXPECT_FALSE(list.SetCount("b", 3));
  EXPECT_EQ(list.Items[0].Count, 3);
  EXPECT_EQ(list.Items[1].Count, 0);
}

TEST(TimelineTest, AddTimestampCountsDaysOrOlderWithItsMonth) {
  Result r = New(kNoonMar20, Zone(), kJan1);
  r.AddTimestamp(kNoonMar20);             // today
  r.AddTimestamp(kMar14);                 // the last day bucket, first second
  r.AddTimestamp(kMar14 - 1);             // older, March
  r.AddTimestamp(kFeb1 + 3 * kDay);       // older, February
  r.AddTimestamp(100);                    // older, before any month
  r.AddTimestamp(kNoonMar20 + 12 * kHour);  // tomorrow: ignored
  EXPECT_EQ(r.Days.Items[0].Count, 1);
  EXPECT_EQ(r.Days.Items[6].Count, 1);
  // The three are the last second of 13 March, 4 February and second 100 of 1970. The last of
  // these precedes the January bucket, so the months add up to only 2.
  EXPECT_EQ(r.Older.Count, 3);
  EXPECT_EQ(r.Months.Items[0].Count, 1);
  EXPECT_EQ(r.Months.Items[1].Count, 1);
  EXPECT_EQ(r.Months.Items[2].Count, 0);

  // Noon to noon gives two half days, newest first. 13 hours after noon is 01:00 on 21 March, so
  // it lands in the first bucket.
  DailyResult d = NewDays(kNoonMar20, kNoonMar20 + kDay, Zone());
  d.AddTimestamp(kNoonMar20 + 13 * kHour);
  d.AddTimestamp(kNoonMar20 + kDay);  // the end is not in the range
  EXPECT_EQ(d.Days.Items[0].Count, 1);
  EXPECT_EQ(d.Days.Items[1].Count, 0);

  BucketList list;
  // The lower edge 10 belongs to the bucket; the upper edge 20 and the value 9 do not.
  list.Items = {{"x", 10, 20, 0}};
  EXPECT_TRUE(list.AddTimestamp(10));
  EXPECT_FALSE(list.AddTimestamp(20));
  EXPECT_FALSE(list.AddTimestamp(9));
  EXPECT_EQ(list.Items[0].Count, 1);
}

}  // namespace
}  // namespace vesko::server::timeline
