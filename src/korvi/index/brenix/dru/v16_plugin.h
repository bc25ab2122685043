// The "dru" segment format 16 as a segment plugin: an index created in it
// (forced by "forceSegmentType" and "forceSegmentVersion") keeps building,
// opening and merging its segments in it, and its version 15 files merge
// into version 16 ones.
#ifndef KORVI_INDEX_BRENIX_DRU_V16_PLUGIN_H_
#define KORVI_INDEX_BRENIX_DRU_V16_PLUGIN_H_

#include <cstdint>

#include "korvi/index/brenix/plugin.h"

namespace brenix::dru {

class DruPluginV16 final : public SegmentPlugin {
 public:
  // Registers the format's sections (once per process).
  DruPluginV16();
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

#endif  // KORVI_INDEX_BRENIX_DRU_V16_PLUGIN_H_
