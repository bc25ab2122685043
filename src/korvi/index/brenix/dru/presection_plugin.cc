/*
 * Adapts the segment code in drux::common to the SegmentPlugin interface for dru versions 14 and
 * 15. Four file-local templates build, open, stream and merge segments, and the plugin methods
 * forward to them with their version's Traits, so the two versions differ here only in that
 * template argument and in their type and version constants. Failures come back as vesko errors,
 * which the caller has to check. The only state touched between calls is the set of merge
 * counters, which lives in the Stats a caller may pass in its config.
 */
#include "korvi/index/brenix/dru/presection_plugin.h"

#include <fmt/format.h>

#include "drux/common/presection_merge.h"
#include "drux/v14/segment.h"
#include "drux/v15/segment.h"

namespace brenix::dru {

namespace {

// Builds one segment from the documents and reports the length of its mem() buffer as the size. A
// build failure returns before anything is wrapped.
template <class Traits>
vesko::Result<NewSegment> NewOf(std::span<korvi::Document* const> documents) {
  VESKO_ASSIGN_OR_RETURN(auto sb, drux::common::Build<Traits>(documents));
  // Read before the move on the next line, because sb no longer holds the segment after it.
  const std::uint64_t size = sb->mem().size();
  return NewSegment{SegmentPtr(std::move(sb)), size};
}

template <class Traits>
vesko::Result<SegmentPtr> OpenOf(const std::string& path) {
  VESKO_ASSIGN_OR_RETURN(auto s, drux::common::FileSegment<Traits>::Open(path));
  return SegmentPtr(std::move(s));
}

// Serialises a segment in two steps, first the whole image into a string and then one Write, so
// memory has to hold a full copy of the segment for a moment.
template <class Traits>
vesko::Status WriteOf(segment::Segment& seg, korvi::WriteCloser& out) {
  auto* base = dynamic_cast<drux::common::SegmentBase<Traits>*>(&seg);
  // The first test refuses segments of another version or kind. The second refuses those that
  // implement PersistedSegment, even when they derive from this version's base. Both give the same
  // error.
  if (base == nullptr || dynamic_cast<segment::PersistedSegment*>(&seg) != nullptr) {
    return vesko::Fail("no stream-writing segment implementation found");
  }
  std::string bytes;
  VESKO_ASSIGN_OR_RETURN(auto n, base->WriteTo(&bytes));
  (void)n;
  // Reached only when WriteTo succeeded, so a failed serialisation sends nothing to out.
  return out.Write(bytes);
}

template <class Traits>
vesko::Result<MergeResult> MergeOf(std::span<const SegmentPtr> segments, std::span<const segment::Bitmap* const> deleted,
                                   const std::string& path, const vesko::CancelToken& cancel,
                                   segment::StatsReporter* reporter, const SegmentConfig& config) {
  // The spans are paired by position, deleted[i] belonging to segments[i]. Three segments with two
  // sets are refused here, before a counter moves or path is used.
  if (deleted.size() != segments.size()) {
    return vesko::Fail(fmt::format("merge of {} segments given {} deletion sets", segments.size(), deleted.size()));
  }
  std::vector<drux::common::SegmentBase<Traits>*> bases;
  bases.reserve(segments.size());
  for (const auto& s : segments) {
    // The format's merge reads only its own segments; a foreign one is an
    // error here, not the end of the server.
    auto* base = dynamic_cast<drux::common::SegmentBase<Traits>*>(s.get());
    if (base == nullptr) {
      return vesko::Fail(fmt::format("merge input is not a dru version {} segment", Traits::kVersion));
    }
    bases.push_back(base);
  }
  // Without Stats in the config a temporary one takes the counts, so the updates below need no
  // null checks.
  auto stats = config.stats ? config.stats : std::make_shared<segment::Stats>();
  stats->TotMergesBeg.fetch_add(1, std::memory_order_relaxed);
  stats->TotMergeInputSegments.fetch_add(bases.size(), std::memory_order_relaxed);
  auto r = drux::common::Merge<Traits>(bases, deleted, path, cancel, reporter);
  if (!r) {
    // A failed merge also counts as ended, so that begun and ended merges stay in step. Dropped
    // and output documents are left alone.
    stats->TotMergesErrors.fetch_add(1, std::memory_order_relaxed);
    stats->TotMergesEnd.fetch_add(1, std::memory_order_relaxed);
    return vesko::Fail(r.error());
  }
  // Each inner list maps an input's old document numbers to new ones. With {0, kDeletedDoc, 1} and
  // {2}, in is 4 and out is 3, so one document is counted as dropped.
  std::uint64_t in = 0, out = 0;
  for (const auto& m : r->new_doc_nums) {
    for (std::uint64_t n : m) {
      ++in;
      if (n != kDeletedDoc) ++out;
    }
  }
  stats->TotMergeDroppedDocs.fetch_add(in - out, std::memory_order_relaxed);
  stats->TotMergeOutputDocs.fetch_add(out, std::memory_order_relaxed);
  stats->TotMergesEnd.fetch_add(1, std::memory_order_relaxed);
  MergeResult res;
  // Moved only now, since the counting loop above still had to read the lists.
  res.new_doc_nums = std::move(r->new_doc_nums);
  res.bytes_written = r->bytes_written;
  return res;
}

}  // namespace

vesko::Result<MergeResult> DruPluginV14::MergeUsing(std::span<const SegmentPtr> segments,
                                                    std::span<const segment::Bitmap* const> deleted,
                                                    const std::string& path, vesko::CancelToken cancel,
                                                    segment::StatsReporter* reporter, const SegmentConfig& config) {
  return MergeOf<drux::v14::Traits>(segments, deleted, path, cancel, reporter, config);
}
vesko::Result<NewSegment> DruPluginV14::NewUsing(std::span<korvi::Document* const> documents, const SegmentConfig&) {
  return NewOf<drux::v14::Traits>(documents);
}
vesko::Result<SegmentPtr> DruPluginV14::OpenUsing(const std::string& path, const SegmentConfig&) {
  return OpenOf<drux::v14::Traits>(path);
}
std::string_view DruPluginV14::Type() const { return drux::v14::kType; }
std::uint32_t DruPluginV14::Version() const { return drux::v14::kVersion; }
vesko::Status DruPluginV14::WriteSegmentTo(segment::Segment& seg, korvi::WriteCloser& out) {
  return WriteOf<drux::v14::Traits>(seg, out);
}

vesko::Result<MergeResult> DruPluginV15::MergeUsing(std::span<const SegmentPtr> segments,
                                                    std::span<const segment::Bitmap* const> deleted,
                                                    const std::string& path, vesko::CancelToken cancel,
                                                    segment::StatsReporter* reporter, const SegmentConfig& config) {
  return MergeOf<drux::v15::Traits>(segments, deleted, path, cancel, reporter, config);
}
vesko::Result<NewSegment> DruPluginV15::NewUsing(std::span<korvi::Document* const> documents, const SegmentConfig&) {
  return NewOf<drux::v15::Traits>(documents);
}
vesko::Result<SegmentPtr> DruPluginV15::OpenUsing(const std::string& path, const SegmentConfig&) {
  return OpenOf<drux::v15::Traits>(path);
}
std::string_view DruPluginV15::Type() const { return drux::v15::kType; }
std::uint32_t DruPluginV15::Version() const { return drux::v15::kVersion; }
vesko::Status DruPluginV15::WriteSegmentTo(segment::Segment& seg, korvi::WriteCloser& out) {
  return WriteOf<drux::v15::Traits>(seg, out);
}

}  // namespace brenix::dru
