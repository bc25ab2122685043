// Retention: which snapshot records of the root file survive, and removal
// of the segment files that no surviving record names.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "korvi/index/brenix/brenix.h"

namespace brenix {
namespace {

// Snapshot keys as the root file writes them.
constexpr std::string_view kRetainedSnapshotsBucket = "s";

const vesko::Error ErrDamagedRecord = vesko::Error::Sentinel("a snapshot record is damaged");

std::string EncodeSnapshotKey(std::uint64_t v) {
  std::string out;
  EncodeUvarintAscending(out, v);
  return out;
}

}  // namespace

void Brenix::RemoveOldData() {
  std::lock_guard lock(retention_mu_);
  auto removed = RemoveOldSkornSnapshots();
  if (!removed) {
    ReportAsyncError(BrenixError("persister", ErrCleanup,
                                 fmt::format("got err removing old skorn snapshots: {}", removed.error().text())));
  } else {
    Add(stats().TotSnapshotsRemovedFromMetaStore, *removed);
  }
  if (auto st = RemoveOldDruFiles(); !st) {
    ReportAsyncError(
        BrenixError("persister", ErrCleanup, fmt::format("got err removing old dru files: {}", st.error().text())));
  }
}

vesko::Result<std::vector<SnapshotMetaData>> Brenix::GetLiveSnapshots() {
  if (!root_skorn_) return vesko::Fail(segment::ErrIndexClosed);
  VESKO_ASSIGN_OR_RETURN(std::vector<SnapshotMetaData> all, RootSkornSnapshotMetaData(*root_skorn_));
  return LiveSnapshotsOf(std::move(all));
}

std::vector<SnapshotMetaData> Brenix::LiveSnapshotsOf(std::vector<SnapshotMetaData> all) {
  std::vector<SnapshotMetaData> live;
  if (all.empty()) return live;
  const auto keep = static_cast<std::size_t>(std::max(1, num_snapshots_to_keep_.load()));
  if (rollback_sampling_interval_ <= std::chrono::nanoseconds(0)) {
    all.resize(std::min(all.size(), keep));
    return all;
  }
  live.push_back(all.front());
  if (keep == 1) return live;
  vesko::TimePoint cutoff = clock_() - static_cast<std::int64_t>(keep - 1) * rollback_sampling_interval_;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].timeStamp < cutoff) {
      const vesko::TimePoint boundary = GetBoundaryCheckPoint(all[i].timeStamp);
      if (boundary < all[i].timeStamp) cutoff = boundary;
      break;
    }
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (!(all[i].timeStamp < cutoff)) live.push_back(all[i]);
  }
  return live;
}

vesko::TimePoint Brenix::GetBoundaryCheckPoint(vesko::TimePoint t) {
  if (check_points_.empty()) return t;
  std::size_t index =
      static_cast<std::size_t>(static_cast<double>(check_points_.size()) * rollback_retention_factor_);
  if (index >= check_points_.size()) index = check_points_.size() - 1;
  const vesko::TimePoint cp = check_points_[index].timeStamp;
  return cp < t ? cp : t;
}

std::map<std::uint64_t, vesko::TimePoint> GetTimeSeriesSnapshots(int n, std::chrono::nanoseconds interval,
                                                                  const std::vector<SnapshotMetaData>& live) {
  std::map<std::uint64_t, vesko::TimePoint> out;
  if (interval == std::chrono::nanoseconds(0) || live.empty() || n <= 0) return out;
  std::size_t prev = live.size() - 1;
  out.emplace(live[prev].epoch, live[prev].timeStamp);
  int count = 1;
  // From the second oldest towards the newest.
  for (std::size_t k = live.size() - 1; k-- > 0 && count < n;) {
    const auto gap = live[k].timeStamp - live[prev].timeStamp;
    if (gap < interval) continue;
    const std::size_t candidate = gap == interval ? k : k + 1;
    if (out.contains(live[candidate].epoch)) continue;
    out.emplace(live[candidate].epoch, live[candidate].timeStamp);
    ++count;
    prev = candidate;
  }
  return out;
}

std::map<std::uint64_t, vesko::TimePoint> Brenix::GetProtectedSnapshots(const std::vector<SnapshotMetaData>& live) {
  // Read once: a retirement of writer ids may change it meanwhile.
  const int keep = num_snapshots_to_keep_.load();
  auto out = GetTimeSeriesSnapshots(keep - 1, rollback_sampling_interval_, live);
  auto count = static_cast<int>(out.size());
  if (!live.empty() && !out.contains(live.front().epoch)) {
    out.emplace(live.front().epoch, live.front().timeStamp);
    ++count;
  }
  for (std::size_t i = 1; i < live.size() && count < keep; ++i) {
    if (out.contains(live[i].epoch)) continue;
    out.emplace(live[i].epoch, live[i].timeStamp);
    ++count;
  }
  return out;
}

std::vector<SnapshotMetaData> NewCheckPoints(const std::map<std::uint64_t, vesko::TimePoint>& protected_snapshots) {
  std::vector<SnapshotMetaData> out;
  out.reserve(protected_snapshots.size());
  for (const auto& [epoch, t] : protected_snapshots) out.push_back(SnapshotMetaData{epoch, t});
  std::stable_sort(out.begin(), out.end(),
                   [](const SnapshotMetaData& a, const SnapshotMetaData& b) { return a.timeStamp > b.timeStamp; });
  return out;
}

std::vector<std::uint64_t> Brenix::TakeRemovableRecords(const std::vector<SnapshotMetaData>& live) {
  const auto protected_snapshots = GetProtectedSnapshots(live);

  // Snapshots released since the last pass join the eligible list first.
  for (std::uint64_t e : shared_->TakeReleased()) AddEligibleForRemoval(e);
  std::vector<std::uint64_t> removal;
  {
    std::unique_lock lock(root_lock_);
    std::vector<std::uint64_t> keep;
    for (std::uint64_t e : eligible_for_removal_) {
      (protected_snapshots.contains(e) ? keep : removal).push_back(e);
    }
    eligible_for_removal_.swap(keep);
  }
  check_points_ = NewCheckPoints(protected_snapshots);
  return removal;
}

namespace {

// Deletes the records of `removal`; one already gone counts as removed. On
// a failure the caller rolls the transaction back, as a half-applied
// removal must never commit.
vesko::Result<std::uint64_t> DeleteSnapshotRecords(SkornBucketImpl& snapshots,
                                                   const std::vector<std::uint64_t>& removal) {
  std::uint64_t count = 0;
  std::optional<vesko::Error> failure;
  for (std::uint64_t e : removal) {
    auto st = snapshots.DeleteBucket(EncodeSnapshotKey(e));
    if (st || st.error().Is(ErrBucketNotFound)) {
      ++count;
    } else if (!failure) {
      failure = st.error();
    }
  }
  if (failure) return vesko::Fail(*failure);
  return count;
}

}  // namespace

vesko::Result<std::uint64_t> Brenix::RemoveOldSkornSnapshots() {
  VESKO_ASSIGN_OR_RETURN(std::vector<SnapshotMetaData> live, GetLiveSnapshots());
  if (live.empty()) return std::uint64_t{0};
  const std::vector<std::uint64_t> removal = TakeRemovableRecords(live);
  if (removal.empty()) return std::uint64_t{0};

  VESKO_ASSIGN_OR_RETURN(auto tx, root_skorn_->Begin(true));
  auto snapshots = tx->Bucket(kRetainedSnapshotsBucket);
  if (!snapshots) {
    VESKO_RETURN_IF_ERROR(tx->Commit());
    return std::uint64_t{0};
  }
  auto count = DeleteSnapshotRecords(*snapshots, removal);
  if (!count) {
    // The records stay and are tried again once eligible.
    (void)tx->Rollback();
    return vesko::Fail(count.error());
  }
  // The commit keeps the root file whole; the removal itself becomes
  // durable with the next sync, which the next persist makes anyway, or
  // RemoveOldDruFiles before it removes a file these records named. A
  // removal that a crash undoes only brings back records that are removed
  // again.
  VESKO_RETURN_IF_ERROR(tx->Commit());
  records_removed_unsynced_ = true;
  return *count;
}

vesko::Result<std::uint64_t> Brenix::RemoveOldSkornSnapshotsIn(SkornTxImpl& tx) {
  const std::vector<SnapshotMetaData> live = LiveSnapshotsOf(SnapshotMetaDataIn(tx));
  if (live.empty()) return std::uint64_t{0};
  const std::vector<std::uint64_t> removal = TakeRemovableRecords(live);
  if (removal.empty()) return std::uint64_t{0};
  auto snapshots = tx.Bucket(kRetainedSnapshotsBucket);
  if (!snapshots) return std::uint64_t{0};
  auto count = DeleteSnapshotRecords(*snapshots, removal);
  if (!count) {
    // The caller's transaction is rolled back; a later pass tries again.
    for (std::uint64_t e : removal) AddEligibleForRemoval(e);
    return vesko::Fail(count.error());
  }
  return *count;
}

vesko::Result<std::set<std::string>> Brenix::LoadDruFileNames() {
  if (!root_skorn_) return vesko::Fail(segment::ErrIndexClosed);
  std::set<std::string> names;
  VESKO_RETURN_IF_ERROR(root_skorn_->View([&](SkornTxImpl& tx) -> vesko::Status {
    auto snapshots = tx.Bucket(kRetainedSnapshotsBucket);
    if (!snapshots) return vesko::Ok();
    // A record that cannot be read whole might name any file: rather than
    // take its files for unreferenced, nothing is removed until it is.
    auto damaged = [&](std::string_view what) {
      return vesko::FailWrap(fmt::format("root file of {}: {}; no segment file is removed", path_, what),
                             ErrDamagedRecord);
    };
    auto c = snapshots->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      auto snap = e->value ? nullptr : snapshots->GetBucket(e->key);
      if (!snap) return damaged("a snapshot record is not a bucket");
      auto sc = snap->Cursor();
      for (auto s = sc.First(); s; s = sc.Next()) {
        // The internal and meta buckets have one-byte names no segment key has.
        if (s->key.size() == 1 && (s->key[0] == 'i' || s->key[0] == 'm')) continue;
        auto seg = s->value ? nullptr : snap->GetBucket(s->key);
        if (!seg) return damaged("a segment entry is not a bucket");
        VESKO_ASSIGN_OR_RETURN(auto p, seg->Get("p", nullptr));
        if (!p) return damaged("a segment names no file");
        names.insert(*p);
      }
    }
    return vesko::Ok();
  }));
  return names;
}

vesko::Status Brenix::RemoveOldDruFiles() {
  // The directory is listed, and the files then being written are noted,
  // before the root file's names are read: a persist protects its files
  // until the record naming them has committed, so a file listed here is
  // either still protected when noted or named by the records read after.
  // Reading the names first would let a record commit between the two and
  // its file be taken for garbage when the pass runs beside the persister.
  std::vector<std::string> entries;
  bool opened = false;
  const std::error_code ec = ForEachDirectoryEntry(
      path_,
      [&](std::string_view name, unsigned char) {
        // A name with the extension: more than the bare ".dru", which is a
        // name without one.
        if (name.size() > 4 && name.ends_with(".dru")) entries.emplace_back(name);
      },
      opened);
  if (ec) return vesko::Fail(fmt::format("{} {}: {}", opened ? "read" : "open", path_, ec.message()));
  std::set<std::string> in_flight;
  {
    std::shared_lock lock(root_lock_);
    for (const auto& name : entries) {
      if (auto f = ineligible_for_removal_.find(name); f != ineligible_for_removal_.end() && f->second) {
        in_flight.insert(name);
      }
    }
  }
  auto loaded_names = LoadDruFileNames();
  if (!loaded_names) {
    if (!loaded_names.error().Is(ErrDamagedRecord)) return vesko::Fail(loaded_names.error());
    // The index itself reads the records it loaded; only the clean-up waits
    // until the damaged record is gone. Said once.
    if (!warned_damaged_record_.exchange(true)) {
      std::fprintf(stderr, "brenix: %s\n", loaded_names.error().text().c_str());
    }
    return vesko::Ok();
  }
  const std::set<std::string>& names = *loaded_names;
  if (records_removed_unsynced_) {
    // Only files that no record names can go; make the removal of the
    // records that named them durable first, or a crash could bring back a
    // record whose files are gone.
    const bool any_candidate = std::any_of(entries.begin(), entries.end(), [&](const std::string& name) {
      return !names.contains(name) && !in_flight.contains(name);
    });
    if (any_candidate) {
      VESKO_RETURN_IF_ERROR(root_skorn_->Sync());
      records_removed_unsynced_ = false;
    }
  }
  std::shared_lock lock(root_lock_);
  // The files the index reads now stay whatever the root file says: a
  // record damaged after it was loaded must not take them away.
  std::set<std::string> live;
  if (root_) {
    for (const auto& ss : root_->Segments()) {
      if (!ss->FilePath().empty()) live.insert(std::filesystem::path(ss->FilePath()).filename().string());
    }
  }
  for (const auto& name : entries) {
    if (names.contains(name) || live.contains(name) || kept_after_damage_.contains(name) || in_flight.contains(name)) {
      continue;
    }
    // A file that failed its checksum is evidence, not garbage.
    if (failed_checksum_.contains(name)) continue;
    if (auto f = ineligible_for_removal_.find(name); f != ineligible_for_removal_.end() && f->second) continue;
    if (auto c = copy_scheduled_.find(name); c != copy_scheduled_.end() && c->second > 0) continue;
    std::error_code rm;
    if (!std::filesystem::remove(std::filesystem::path(path_) / name, rm) && rm) {
      std::fprintf(stderr, "brenix: got err removing file: %s, err: %s\n", name.c_str(), rm.message().c_str());
    }
  }
  return vesko::Ok();
}

}  // namespace brenix
