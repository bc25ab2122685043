// The "dru" segment formats 14 and 15 as segment plugins: indexes created
// in one of them (forced by "forceSegmentType" and "forceSegmentVersion")
// keep building and opening their segments in it.
#ifndef KORVI_INDEX_BRENIX_DRU_PRESECTION_PLUGIN_H_
#define KORVI_INDEX_BRENIX_DRU_PRESECTION_PLUGIN_H_

#include <cstdint>

#include "korvi/index/brenix/plugin.h"

namespace brenix::dru {

// Keeps to version 14 by type: merging and writing accept only segments that derive from the
// version 14 SegmentBase and answer others with an error. The class adds no fields of its own.
class DruPluginV14 final : public SegmentPlugin {
 public:
  // Needs exactly one entry in deleted for each segment, in the same order. The Stats in config
  // may be null, in which case the counts are discarded.
  vesko::Result<MergeResult> MergeUsing(std::span<const SegmentPtr> segments,
                                        std::span<const segment::Bitmap* const> deleted, const std::string& path,
                                        vesko::CancelToken cancel, segment::StatsReporter* reporter,
                                        const SegmentConfig& config) override;
  // Leaves config unused, so nothing set there changes how the segment is built.
  vesko::Result<NewSegment> NewUsing(std::span<korvi::Document* const> documents,
                                     const SegmentConfig& config) override;
  vesko::Result<SegmentPtr> OpenUsing(const std::string& path, const SegmentConfig& config) override;
  std::string_view Type() const override;
  std::uint32_t Version() const override;
  // Takes only segments that are not PersistedSegment; one already backed by a file gets an error.
  vesko::Status WriteSegmentTo(segment::Segment& segment, korvi::WriteCloser& out) override;
};

// The same contract as the version 14 plugin, bound to the version 15 traits. A change to the
// shared templates reaches both classes.
class DruPluginV15 final : public SegmentPlugin {
 public:
  vesko::Result<MergeResult> MergeUsing(std::span<const SegmentPtr> segments,
                                        std::span<const segment::Bitmap* const> deleted, const std::string& path,
                                        vesko::CancelToken cancel, segment::StatsReporter* reporter,
                                        const SegmentConfig& config) override;
  vesko::Result<NewSegment> NewUsing(std::span<korvi::Document* const> documents,
                                     const SegmentConfig& config) override;
  vesko::Result<SegmentPtr> OpenUsing(const std::string& path, const SegmentConfig& config) override;
  std::string_view Type() const override;
  std::uint32_t Version() const override;
  vesko::Status WriteSegmentTo(segment::Segment& segment, korvi::WriteCloser& out) override;
};

}  // namespace brenix::dru

#endif  // KORVI_INDEX_BRENIX_DRU_PRESECTION_PLUGIN_H_
