/*
 * Implements the plugins for versions 11, 12 and 13 from one template. EarlyVersion picks the
 * traits and builder for a version number, and the shared drux::common code does the merging,
 * opening and writing with those traits. MergeUsing adds the input checks and statistics around
 * the shared merge. The traits are part of the segment's C++ type, so a dynamic_cast is enough to
 * tell the versions apart.
 */
#include "korvi/index/brenix/dru/early_plugin.h"

#include <fmt/format.h>

#include "drux/common/presection_merge.h"
#include "drux/v11/segment.h"
#include "drux/v12/segment.h"
#include "drux/v13/segment.h"

namespace brenix::dru {

namespace {

// Left undefined on purpose: a version without a specialization below fails to compile instead of
// picking up the wrong traits.
template <std::uint32_t V>
struct EarlyVersion;
template <>
struct EarlyVersion<11> {
  using Traits = drux::v11::Traits;
  static auto New(std::span<korvi::Document* const> d) { return drux::v11::New(d); }
};
template <>
struct EarlyVersion<12> {
  using Traits = drux::v12::Traits;
  static auto New(std::span<korvi::Document* const> d) { return drux::v12::New(d); }
};
template <>
struct EarlyVersion<13> {
  using Traits = drux::v13::Traits;
  static auto New(std::span<korvi::Document* const> d) { return drux::v13::New(d); }
};

}  // namespace

template <std::uint32_t V>
vesko::Result<MergeResult> DruPluginEarly<V>::MergeUsing(std::span<const SegmentPtr> segments,
                                                         std::span<const segment::Bitmap* const> deleted,
                                                         const std::string& path, vesko::CancelToken cancel,
                                                         segment::StatsReporter* reporter,
                                                         const SegmentConfig& config) {
  using Traits = typename EarlyVersion<V>::Traits;
  // Checked first, because deletion sets are matched to segments by position.
  if (deleted.size() != segments.size()) {
    return vesko::Fail(fmt::format("merge of {} segments given {} deletion sets", segments.size(), deleted.size()));
  }
  std::vector<drux::common::SegmentBase<Traits>*> bases;
  bases.reserve(segments.size());
  for (const auto& s : segments) {
    // The cast fails for a segment of another version as well as for a foreign type, and it yields
    // null for a null pointer, so all three are refused here. The pointers are borrowed:
    // `segments` keeps the objects alive during the merge.
    auto* base = dynamic_cast<drux::common::SegmentBase<Traits>*>(s.get());
    if (base == nullptr) return vesko::Fail(fmt::format("merge input is not a dru version {} segment", V));
    bases.push_back(base);
  }
  // Without shared statistics the counts go to a temporary object, which spares a null check at
  // each update.
  auto stats = config.stats ? config.stats : std::make_shared<segment::Stats>();
  // Inputs refused above are not counted as merges. From here on each start is matched by an end,
  // whether or not the merge succeeds, and a failure also counts as an error.
  stats->TotMergesBeg.fetch_add(1, std::memory_order_relaxed);
  stats->TotMergeInputSegments.fetch_add(bases.size(), std::memory_order_relaxed);
  auto r = drux::common::Merge<Traits>(bases, deleted, path, cancel, reporter);
  stats->TotMergesEnd.fetch_add(1, std::memory_order_relaxed);
  if (!r) {
    stats->TotMergesErrors.fetch_add(1, std::memory_order_relaxed);
    return vesko::Fail(r.error());
  }
  // Each entry stands for one input document. The lists {deleted, 0, 1} and {2, 3} give in = 5 and
  // out = 4, so one document was dropped.
  std::uint64_t in = 0, out = 0;
  for (const auto& m : r->new_doc_nums) {
    for (std::uint64_t n : m) {
      ++in;
      if (n != kDeletedDoc) ++out;
    }
  }
  stats->TotMergeDroppedDocs.fetch_add(in - out, std::memory_order_relaxed);
  stats->TotMergeOutputDocs.fetch_add(out, std::memory_order_relaxed);
  MergeResult res;
  res.new_doc_nums = std::move(r->new_doc_nums);
  res.bytes_written = r->bytes_written;
  return res;
}

template <std::uint32_t V>
vesko::Result<NewSegment> DruPluginEarly<V>::NewUsing(std::span<korvi::Document* const> documents,
                                                      const SegmentConfig&) {
  // The configuration map is kept by the index and never read here.
  VESKO_ASSIGN_OR_RETURN(auto r, EarlyVersion<V>::New(documents));
  return NewSegment{SegmentPtr(std::move(r.first)), r.second};
}

template <std::uint32_t V>
vesko::Result<SegmentPtr> DruPluginEarly<V>::OpenUsing(const std::string& path, const SegmentConfig&) {
  using Traits = typename EarlyVersion<V>::Traits;
  VESKO_ASSIGN_OR_RETURN(auto s, drux::common::FileSegment<Traits>::Open(path));
  return SegmentPtr(std::move(s));
}

template <std::uint32_t V>
std::string_view DruPluginEarly<V>::Type() const {
  return drux::common::kDruType;
}

template <std::uint32_t V>
vesko::Status DruPluginEarly<V>::WriteSegmentTo(segment::Segment& seg, korvi::WriteCloser& out) {
  using Traits = typename EarlyVersion<V>::Traits;
  auto* base = dynamic_cast<drux::common::SegmentBase<Traits>*>(&seg);
  // A segment opened from a file also derives from SegmentBase, so it needs this second test to be
  // refused.
  if (base == nullptr || dynamic_cast<segment::PersistedSegment*>(&seg) != nullptr) {
    return vesko::Fail("no stream-writing segment implementation found");
  }
  // The segment is serialized in memory first, so an error there leaves `out` untouched. Closing
  // `out` is left to the caller.
  std::string bytes;
  VESKO_ASSIGN_OR_RETURN(auto n, base->WriteTo(&bytes));
  (void)n;
  return out.Write(bytes);
}

// The header declares these instantiations extern, so the member definitions are emitted here.
// Another version would need a specialization above and a line in both places.
template class DruPluginEarly<11>;
template class DruPluginEarly<12>;
template class DruPluginEarly<13>;

}  // namespace brenix::dru
