// The history timeline: how many of a user's documents (or searches) fall on
// each of the last seven days, how many before that in one "older" bucket
// broken down by calendar month, and, on request, how many on each day of a
// chosen range. Days and months are those of a time zone, so a bucket starts
// at local midnight and may last 23 or 25 hours across a daylight-saving
// change. The records are written as JSON unchanged by the server.
#ifndef VESKO_SERVER_TIMELINE_TIMELINE_H_
#define VESKO_SERVER_TIMELINE_TIMELINE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesko::server::timeline {

// A time zone by its IANA name. A default-constructed zone is UTC.
class Zone {
 public:
  Zone() = default;
  // The zone of that name; "" and "UTC" are UTC, "Local" the host's zone.
  // Fails with "unknown time zone <name>".
  static vesko::Result<Zone> Named(std::string_view name);
  // The host's zone (UTC when it cannot be found).
  static Zone Local();

  // The zone's identifier; "UTC" for the default.
  std::string Name() const { return id_.empty() ? std::string("UTC") : id_; }
  // The identifier the calendar is built from; empty for UTC.
  const std::string& id() const { return id_; }

 private:
  explicit Zone(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// The documents in From <= t < To (Unix seconds); a From of 0 is no lower
// bound.
struct Bucket {
  std::string Key;
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::int64_t Count = 0;

  bool Contains(std::int64_t t) const { return (From == 0 || From <= t) && t < To; }
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct BucketList {
  std::vector<Bucket> Items;

  // Pointers to every bucket, in order.
  std::vector<Bucket*> Pointers();
  // Sets the count of the first bucket keyed `key`; false when none is.
  bool SetCount(std::string_view key, std::int64_t count);
  // Adds 1 to the first bucket containing `t`; false when none does.
  bool AddTimestamp(std::int64_t t);

  friend bool operator==(const BucketList&, const BucketList&) = default;
};

// The timeline beside the history list: seven days, today first, the older
// bucket, and the months of the older bucket, newest first.
struct Result {
  BucketList Days;
  Bucket Older;
  BucketList Months;

  // The days, then the older bucket, then the months.
  std::vector<Bucket*> Buckets();
  // The first day keyed `key`, else the older bucket, else the first month;
  // an unknown key changes nothing.
  void SetCount(std::string_view key, std::int64_t count);
  // Counts `t` in its day; when no day holds it but the older bucket does,
  // in the older bucket and in its month.
  void AddTimestamp(std::int64_t t);

  // {"days":[...],"older":{...},"months":[...]}; empty lists are [].
  std::string ToJSON() const;
};

// The timeline of a chosen range of days, newest first.
struct DailyResult {
  BucketList Days;

  std::vector<Bucket*> Buckets() { return Days.Pointers(); }
  void SetCount(std::string_view key, std::int64_t count) { Days.SetCount(key, count); }
  void AddTimestamp(std::int64_t t) { Days.AddTimestamp(t); }

  // {"days":[...]}; an empty list is [].
  std::string ToJSON() const;
};

// The timeline at `now` in `zone` for a user whose oldest document was
// updated at `oldest` (0: none). All times are Unix seconds.
Result New(std::int64_t now, const Zone& zone, std::int64_t oldest);

// One bucket per calendar day of [from, to) in `zone`, each cut to the range,
// newest first; none when from >= to.
DailyResult NewDays(std::int64_t from, std::int64_t to, const Zone& zone);

// The months before `boundary`, newest first, down to the one that holds
// `oldest`: first the part of the boundary's month before it (when the
// boundary is not the first of a month), then whole months. None when
// `oldest` is 0 or not earlier than the boundary.
std::vector<Bucket> monthBuckets(std::int64_t boundary, std::int64_t oldest, const Zone& zone);

}  // namespace vesko::server::timeline

#endif  // VESKO_SERVER_TIMELINE_TIMELINE_H_
