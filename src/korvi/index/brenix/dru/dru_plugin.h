// The "dru" segment format, version 17, as a segment plugin of the
// segmented index, and the start-up registration of the built-in formats.
#ifndef KORVI_INDEX_BRENIX_DRU_DRU_PLUGIN_H_
#define KORVI_INDEX_BRENIX_DRU_DRU_PLUGIN_H_

#include "korvi/index/brenix/plugin.h"
#include "korvi/util/file_hooks.h"

namespace brenix::dru {

class DruPlugin final : public SegmentPlugin {
 public:
  // Segments that are not of this format are refused with an error.
  vesko::Result<MergeResult> MergeUsing(std::span<const SegmentPtr> segments,
                                        std::span<const segment::Bitmap* const> deleted, const std::string& path,
                                        vesko::CancelToken cancel, segment::StatsReporter* reporter,
                                        const SegmentConfig& config) override;
  vesko::Result<NewSegment> NewUsing(std::span<korvi::Document* const> documents,
                                     const SegmentConfig& config) override;
  vesko::Result<SegmentPtr> OpenUsing(const std::string& path, const SegmentConfig& config) override;
  std::string_view Type() const override;
  std::uint32_t Version() const override;
  // Refuses segments of other formats and segments already in files.
  vesko::Status WriteSegmentTo(segment::Segment& segment, korvi::WriteCloser& out) override;
};

// Sets the byte hooks of every file an index writes and reads: root and
// metadata files and segment files alike, so that one writer id covers
// them all. Empty functions clear them. Before any index is opened.
void SetFileHooks(korvi::util::WriterHookFn writer, korvi::util::ReaderHookFn reader);

// Registers the built-in segment formats; version 17 of "dru" becomes the
// default. Start-up code calls this once, before any index is opened.
void RegisterSegmentPlugins();

}  // namespace brenix::dru

#endif  // KORVI_INDEX_BRENIX_DRU_DRU_PLUGIN_H_
