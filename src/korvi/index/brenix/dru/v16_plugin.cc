/*
 * Connects the SegmentPlugin interface to the functions of drux::v16. Constructing the plugin
 * registers the format's sections, so this has happened before a segment is built, opened or
 * merged through it. Merging checks its inputs first, then hands them to the format and records
 * the outcome in the Stats from the config. Writing to a stream is kept for segments that have no
 * file of their own.
 */
#include "korvi/index/brenix/dru/v16_plugin.h"

#include <fmt/format.h>

#include "drux/v16/segment.h"

namespace brenix::dru {

// Runs for each plugin object, and the index test also calls the registration directly, so it has
// to tolerate being repeated.
DruPluginV16::DruPluginV16() { drux::v16::RegisterSegmentSections(); }

vesko::Result<MergeResult> DruPluginV16::MergeUsing(std::span<const SegmentPtr> segments,
                                                    std::span<const segment::Bitmap* const> deleted,
                                                    const std::string& path, vesko::CancelToken cancel,
                                                    segment::StatsReporter* reporter, const SegmentConfig& config) {
  // Must stay ahead of the type check, as the test expects this error even when the segments are
  // foreign too.
  if (deleted.size() != segments.size()) {
    return vesko::Fail(fmt::format("merge of {} segments given {} deletion sets", segments.size(), deleted.size()));
  }
  std::vector<drux::v16::SegmentBase*> bases;
  bases.reserve(segments.size());
  for (const auto& s : segments) {
    // The format's merge reads only its own segments; a foreign one is an
    // error here, not the end of the server.
    auto* base = dynamic_cast<drux::v16::SegmentBase*>(s.get());
    // The class of the object decides, not a version number: an input passes if it derives from
    // the version 16 SegmentBase.
    if (base == nullptr) return vesko::Fail("merge input is not a dru version 16 segment");
    bases.push_back(base);
  }
  auto stats = config.stats ? config.stats : std::make_shared<segment::Stats>();
  stats->TotMergesBeg.fetch_add(1, std::memory_order_relaxed);
  stats->TotMergeInputSegments.fetch_add(bases.size(), std::memory_order_relaxed);
  auto r = drux::v16::Merge(bases, deleted, path, cancel, reporter);
  if (!r) {
    // The end is counted on this path too, or failed merges would look as if they were still
    // running.
    stats->TotMergesErrors.fetch_add(1, std::memory_order_relaxed);
    stats->TotMergesEnd.fetch_add(1, std::memory_order_relaxed);
    return vesko::Fail(r.error());
  }
  // A list {kDeletedDoc, 0, 1} gives in = 3 and out = 2, so one dropped and two output documents
  // are added.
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
  res.new_doc_nums = std::move(r->new_doc_nums);
  res.bytes_written = r->bytes_written;
  return res;
}

vesko::Result<NewSegment> DruPluginV16::NewUsing(std::span<korvi::Document* const> documents, const SegmentConfig&) {
  VESKO_ASSIGN_OR_RETURN(auto built, drux::v16::New(documents));
  // New returns the segment together with its size, so unlike the older versions nothing has to be
  // measured here.
  return NewSegment{SegmentPtr(std::move(built.first)), built.second};
}

vesko::Result<SegmentPtr> DruPluginV16::OpenUsing(const std::string& path, const SegmentConfig&) {
  VESKO_ASSIGN_OR_RETURN(auto s, drux::v16::Open(path));
  return SegmentPtr(std::move(s));
}

std::string_view DruPluginV16::Type() const { return drux::v16::kType; }
std::uint32_t DruPluginV16::Version() const { return drux::v16::kVersion; }

vesko::Status DruPluginV16::WriteSegmentTo(segment::Segment& seg, korvi::WriteCloser& out) {
  auto* base = dynamic_cast<drux::v16::SegmentBase*>(&seg);
  // A segment can derive from SegmentBase and still be a PersistedSegment, so the second cast is
  // needed to keep those with a file out.
  if (base == nullptr || dynamic_cast<segment::PersistedSegment*>(&seg) != nullptr) {
    return vesko::Fail("no stream-writing segment implementation found");
  }
  std::string bytes;
  VESKO_ASSIGN_OR_RETURN(auto n, base->WriteTo(&bytes));
  (void)n;
  return out.Write(bytes);
}

}  // namespace brenix::dru
