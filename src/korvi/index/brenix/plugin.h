// Segment formats as the segmented index sees them: one plugin per format
// type and version, chosen from a process-wide registry.
#ifndef KORVI_INDEX_BRENIX_PLUGIN_H_
#define KORVI_INDEX_BRENIX_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "korvi_index_api/document.h"
#include "korvi_index_api/index.h"

namespace brenix {

// Settings handed to every plugin call that creates, opens or merges a
// segment, built once when the index is created.
struct SegmentConfig {
  // The index's segment counters; null: each operation counts into a record
  // of its own that nobody else sees.
  std::shared_ptr<segment::Stats> stats;
  // The index's "segmentConfig" option when it is an object, for formats
  // that take options of their own; null when there is none. Version 17
  // takes none.
  std::shared_ptr<const nlohmann::json> options;
};

// A segment together with the reference its creator holds. Segments are
// shared objects whose logical references (AddRef/DecRef) decide when a
// file-backed one closes its file.
using SegmentPtr = std::shared_ptr<segment::Segment>;

struct NewSegment {
  SegmentPtr segment;
  std::uint64_t size = 0;  // bytes of the segment's buffer
};

struct MergeResult {
  // Per input segment: old local number -> new number, kDeletedDoc for a
  // document left out.
  std::vector<std::vector<std::uint64_t>> new_doc_nums;
  std::uint64_t bytes_written = 0;
};
inline constexpr std::uint64_t kDeletedDoc = ~std::uint64_t{0};

class SegmentPlugin {
 public:
  virtual ~SegmentPlugin() = default;
  // Writes one segment to `path` holding the documents of `segments` that are
  // not in their deletion sets (null: none deleted). Stops with
  // segment::ErrIndexClosed when `cancel` fires.
  virtual vesko::Result<MergeResult> MergeUsing(std::span<const SegmentPtr> segments,
                                                std::span<const segment::Bitmap* const> deleted,
                                                const std::string& path, vesko::CancelToken cancel,
                                                segment::StatsReporter* reporter, const SegmentConfig& config) = 0;
  // An in-memory segment of the analysed documents, in the given order.
  virtual vesko::Result<NewSegment> NewUsing(std::span<korvi::Document* const> documents,
                                             const SegmentConfig& config) = 0;
  // Opens a segment file; the result carries one reference.
  virtual vesko::Result<SegmentPtr> OpenUsing(const std::string& path, const SegmentConfig& config) = 0;
  virtual std::string_view Type() const = 0;
  virtual std::uint32_t Version() const = 0;
  // Writes a segment that lives only in memory into `out` with the bytes
  // its file would have; the caller closes `out`. A format that cannot
  // fails with "no stream-writing segment implementation found".
  virtual vesko::Status WriteSegmentTo(segment::Segment& segment, korvi::WriteCloser& out);

  vesko::Result<MergeResult> Merge(std::span<const SegmentPtr> segments,
                                   std::span<const segment::Bitmap* const> deleted, const std::string& path,
                                   vesko::CancelToken cancel, segment::StatsReporter* reporter) {
    return MergeUsing(segments, deleted, path, std::move(cancel), reporter, SegmentConfig{});
  }
  vesko::Result<NewSegment> New(std::span<korvi::Document* const> documents) {
    return NewUsing(documents, SegmentConfig{});
  }
  vesko::Result<SegmentPtr> Open(const std::string& path) { return OpenUsing(path, SegmentConfig{}); }
};

// Stores `plugin` under its type and version, replacing an earlier one of
// the same type and version; with `make_default` it becomes the format of
// new indexes. Meant for start-up, before any engine exists.
void RegisterSegmentPlugin(std::shared_ptr<SegmentPlugin> plugin, bool make_default);
// The default plugin, or null when none is registered.
std::shared_ptr<SegmentPlugin> DefaultSegmentPlugin();
// The plugin of `type` and `version`, or "unsupported version %d for segment
// type: %s, supported: %v" / "unsupported segment type: %s, supported: %v".
vesko::Result<std::shared_ptr<SegmentPlugin>> ChooseSegmentPlugin(std::string_view type, std::uint32_t version);
// Test support: forget every registration.
void ResetSegmentPluginsForTesting();

}  // namespace brenix

#endif  // KORVI_INDEX_BRENIX_PLUGIN_H_
