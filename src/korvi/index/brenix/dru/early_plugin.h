// The "dru" segment formats 11, 12 and 13 as segment plugins: an index whose
// root file names one of them (or created with "forceSegmentType" and
// "forceSegmentVersion" set to it) builds, merges and opens its segments in
// that version for life.
#ifndef KORVI_INDEX_BRENIX_DRU_EARLY_PLUGIN_H_
#define KORVI_INDEX_BRENIX_DRU_EARLY_PLUGIN_H_

#include <cstdint>

#include "korvi/index/brenix/plugin.h"

namespace brenix::dru {

// One plugin per version; `V` is 11, 12 or 13. The plugins hold no state.
template <std::uint32_t V>
class DruPluginEarly final : public SegmentPlugin {
 public:
  // Every input must be a segment of this version: another kind is an
  // error, never the end of the server. Every input file is verified whole
  // before the merge writes.
  vesko::Result<MergeResult> MergeUsing(std::span<const SegmentPtr> segments,
                                        std::span<const segment::Bitmap* const> deleted, const std::string& path,
                                        vesko::CancelToken cancel, segment::StatsReporter* reporter,
                                        const SegmentConfig& config) override;
  vesko::Result<NewSegment> NewUsing(std::span<korvi::Document* const> documents,
                                     const SegmentConfig& config) override;
  // Files of another version are refused ("unsupported version %d").
  vesko::Result<SegmentPtr> OpenUsing(const std::string& path, const SegmentConfig& config) override;
  std::string_view Type() const override;
  std::uint32_t Version() const override { return V; }
  vesko::Status WriteSegmentTo(segment::Segment& segment, korvi::WriteCloser& out) override;
};

using DruPluginV11 = DruPluginEarly<11>;
using DruPluginV12 = DruPluginEarly<12>;
using DruPluginV13 = DruPluginEarly<13>;

extern template class DruPluginEarly<11>;
extern template class DruPluginEarly<12>;
extern template class DruPluginEarly<13>;

}  // namespace brenix::dru

#endif  // KORVI_INDEX_BRENIX_DRU_EARLY_PLUGIN_H_
