/*
 * Cuts time into half-open buckets along a zone's calendar and counts Unix timestamps in them.
 * `New` lays out seven days, an older bucket that ends where the seventh day starts, and months
 * that split the older bucket again; `NewDays` does the same for a chosen range with days alone.
 * Both return buckets with a count of 0, which the caller fills through `SetCount`, `AddTimestamp`
 * or the bucket pointers before calling `ToJSON`. Bucket edges come from a `zoneCalendar`, a
 * mutable calendar built for one call and passed by reference to the month helper.
 */
#include "server/timeline/timeline.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vesko::server::timeline {

namespace {

using json = nlohmann::json;

// An empty id stands for UTC, as in a default `Zone`. For a name it does not know, ICU returns its
// unknown zone instead of null, so callers test the result with `isUnknownZone` as well.
std::unique_ptr<icu::TimeZone> zoneByID(const std::string& id) {
  if (id.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::getGMT()->clone());
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

bool isUnknownZone(const icu::TimeZone& tz) { return tz == icu::TimeZone::getUnknown(); }

// Calendar days and months of one zone. Dates given to startOf may lie
// outside their month or year (day 0, month -1): the calendar carries them
// over.
class zoneCalendar {
 public:
  explicit zoneCalendar(const Zone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto tz = zoneByID(zone.id());
    // `Zone::Named` rejects unknown names, but the constructor still needs a usable zone for any
    // id, so it falls back to GMT.
    if (!tz || isUnknownZone(*tz)) tz.reset(icu::TimeZone::getGMT()->clone());
    // The calendar adopts the raw pointer, which is why `tz` gives up ownership here.
    cal_ = std::make_unique<icu::GregorianCalendar>(tz.release(), status);
    if (U_FAILURE(status)) {
      // ICU calls do nothing when handed a status that already holds a failure, so it must be
      // reset before the second attempt.
      status = U_ZERO_ERROR;
      cal_ = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), status);
    }
    cal_->setLenient(true);
  }

  struct date {
    std::int32_t year = 0;
    std::int32_t month = 0;  // 0-based
    std::int32_t day = 1;
  };

  date dateOf(std::int64_t t) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU counts time in milliseconds as a double, hence the factor here and the division in
    // `startOf`.
    cal_->setTime(static_cast<UDate>(t) * 1000.0, status);
    date d;
    d.year = cal_->get(UCAL_EXTENDED_YEAR, status);
    d.month = cal_->get(UCAL_MONTH, status);
    d.day = cal_->get(UCAL_DATE, status);
    return d;
  }

  // The start (local midnight) of that calendar day, in Unix seconds.
  std::int64_t startOf(std::int32_t year, std::int32_t month, std::int32_t day) {
    UErrorCode status = U_ZERO_ERROR;
    // Clearing drops the time of day left by an earlier `setTime`; the unset hour, minute and
    // second then count as 0, which gives midnight.
    cal_->clear();
    cal_->set(UCAL_EXTENDED_YEAR, year);
    cal_->set(UCAL_MONTH, month);
    cal_->set(UCAL_DATE, day);
    const UDate ms = cal_->getTime(status);
    return static_cast<std::int64_t>(ms / 1000.0);
  }
  std::int64_t startOf(const date& d) { return startOf(d.year, d.month, d.day); }

 private:
  std::unique_ptr<icu::GregorianCalendar> cal_;
};

// Prints the fields as they are, adding 1 to the 0-based month: {2024, 2, 20} becomes
// "day:2024-03-20". Nothing is carried over here, so the date must already be a real one.
std::string dayKey(const zoneCalendar::date& d) {
  return fmt::format("day:{:04d}-{:02d}-{:02d}", d.year, d.month + 1, d.day);
}

std::string monthKey(const zoneCalendar::date& d) { return fmt::format("month:{:04d}-{:02d}", d.year, d.month + 1); }

json bucketJSON(const Bucket& b) {
  json j = json::object();
  j["key"] = b.Key;
  // A `From` of 0 means no lower bound, so the key is left out instead of naming 1970 as the
  // start.
  if (b.From != 0) j["from"] = b.From;
  j["to"] = b.To;
  j["count"] = b.Count;
  return j;
}

json bucketListJSON(const BucketList& list) {
  json out = json::array();
  for (const auto& b : list.Items) out.push_back(bucketJSON(b));
  return out;
}

std::string dumpTimelineJSON(const json& j) {
  try {
    // With `replace`, invalid UTF-8 becomes the replacement character instead of raising an
    // exception; any other exception yields an empty string.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

std::vector<Bucket> monthBucketsIn(zoneCalendar& cal, std::int64_t boundary, std::int64_t oldest) {
  std::vector<Bucket> months;
  if (oldest == 0 || oldest >= boundary) return months;
  zoneCalendar::date month = cal.dateOf(boundary);
  month.day = 1;
  std::int64_t start = cal.startOf(month);
  // With a boundary of 14 March the first bucket is 1 to 14 March. With 1 March, `start` equals
  // the boundary and an empty bucket is avoided; the loop then opens with February.
  if (start < boundary) {
    months.push_back(Bucket{monthKey(month), start, boundary, 0});
  }
  // Whole months back from the start of the last bucket (or from the
  // boundary when it opens a month) until one holds the oldest document.
  while (oldest < start) {
    --month.month;
    // The year is wrapped by hand because `monthKey` prints the fields unchanged: January 2024
    // steps to month -1, then to December 2023.
    if (month.month < 0) {
      month.month = 11;
      --month.year;
    }
    const std::int64_t previous = cal.startOf(month);
    if (previous >= start) break;  // the calendar went no further back
    months.push_back(Bucket{monthKey(month), previous, start, 0});
    start = previous;
  }
  return months;
}

}  // namespace

// ---------------------------------------------------------------- Zone ---

vesko::Result<Zone> Zone::Named(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  auto tz = zoneByID(std::string(name));
  // The null test must come first, since `isUnknownZone` takes a reference.
  if (!tz || isUnknownZone(*tz)) return Fail(fmt::format("unknown time zone {}", name));
  return Zone(std::string(name));
}

Zone Zone::Local() {
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::detectHostTimeZone());
  if (!tz || isUnknownZone(*tz)) return Zone();
  icu::UnicodeString id;
  tz->getID(id);
  std::string name;
  id.toUTF8String(name);
  // These names collapse to the default zone, so `Name()` reports "UTC" for all of them.
  if (name.empty() || name == "UTC" || name == "Etc/UTC") return Zone();
  return Zone(std::move(name));
}

// ---------------------------------------------------------- BucketList ---

std::vector<Bucket*> BucketList::Pointers() {
  std::vector<Bucket*> out;
  out.reserve(Items.size());
  for (auto& b : Items) out.push_back(&b);
  return out;
}

bool BucketList::SetCount(std::string_view key, std::int64_t count) {
  for (auto& b : Items) {
    if (b.Key == key) {
      b.Count = count;
      return true;
    }
  }
  return false;
}

bool BucketList::AddTimestamp(std::int64_t t) {
  for (auto& b : Items) {
    if (b.Contains(t)) {
      ++b.Count;
      return true;
    }
  }
  return false;
}

// -------------------------------------------------------------- Result ---

std::vector<Bucket*> Result::Buckets() {
  // The pointers lead into this `Result`, so counts can be written through them. They dangle once
  // it is destroyed or its lists reallocate.
  std::vector<Bucket*> out;
  out.reserve(Days.Items.size() + 1 + Months.Items.size());
  for (auto& b : Days.Items) out.push_back(&b);
  out.push_back(&Older);
  for (auto& b : Months.Items) out.push_back(&b);
  return out;
}

// The older count and the month counts are set independently; neither is derived from the other.
void Result::SetCount(std::string_view key, std::int64_t count) {
  if (Days.SetCount(key, count)) return;
  if (Older.Key == key) {
    Older.Count = count;
    return;
  }
  Months.SetCount(key, count);
}

void Result::AddTimestamp(std::int64_t t) {
  if (Days.AddTimestamp(t)) return;
  if (!Older.Contains(t)) return;
  ++Older.Count;
  // The return value is ignored on purpose: a timestamp earlier than the last month bucket counts
  // as older without belonging to any month.
  Months.AddTimestamp(t);
}

std::string Result::ToJSON() const {
  json j = json::object();
  j["days"] = bucketListJSON(Days);
  j["older"] = bucketJSON(Older);
  j["months"] = bucketListJSON(Months);
  return dumpTimelineJSON(j);
}

std::string DailyResult::ToJSON() const {
  json j = json::object();
  j["days"] = bucketListJSON(Days);
  return dumpTimelineJSON(j);
}

// ------------------------------------------------------------ building ---

Result New(std::int64_t now, const Zone& zone, std::int64_t oldest) {
  zoneCalendar cal(zone);
  const zoneCalendar::date today = cal.dateOf(now);
  Result r;
  r.Days.Items.reserve(7);
  for (int i = 0; i < 7; ++i) {
    zoneCalendar::date day = today;
    // Stepping by calendar day, not by 86400 seconds, keeps each start at local midnight. On 2
    // March 2024, `i` = 3 gives day -1, which the calendar resolves to 28 February.
    day.day -= i;
    const std::int64_t start = cal.startOf(day);
    // Normalised through the calendar so the key names the real date.
    const zoneCalendar::date real = cal.dateOf(start);
    const std::int64_t end = cal.startOf(real.year, real.month, real.day + 1);
    r.Days.Items.push_back(Bucket{dayKey(real), start, end, 0});
  }
  // Sharing this edge with the seventh day leaves neither gap nor overlap between the days and the
  // older bucket.
  r.Older = Bucket{"older", 0, r.Days.Items.back().From, 0};
  r.Months.Items = monthBucketsIn(cal, r.Older.To, oldest);
  return r;
}

DailyResult NewDays(std::int64_t from, std::int64_t to, const Zone& zone) {
  DailyResult r;
  if (from >= to) return r;
  zoneCalendar cal(zone);
  zoneCalendar::date day = cal.dateOf(from);
  std::int64_t start = cal.startOf(day);
  while (start < to) {
    const std::int64_t next = cal.startOf(day.year, day.month, day.day + 1);
    if (next <= start) break;  // the calendar went no further
    // Only the outer days are cut: a range from noon to noon two days later gives 12, 24 and 12
    // hours in UTC.
    Bucket b{dayKey(day), std::max(start, from), std::min(next, to), 0};
    if (b.From < b.To) r.Days.Items.push_back(std::move(b));
    start = next;
    // Reading the date back turns 32 March into 1 April before it becomes a key.
    day = cal.dateOf(next);
  }
  // The loop runs forward in time, while the result is promised newest first.
  std::reverse(r.Days.Items.begin(), r.Days.Items.end());
  return r;
}

std::vector<Bucket> monthBuckets(std::int64_t boundary, std::int64_t oldest, const Zone& zone) {
  zoneCalendar cal(zone);
  return monthBucketsIn(cal, boundary, oldest);
}

}  // namespace vesko::server::timeline
