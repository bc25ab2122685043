#include "korvi/index/brenix/dru/dru_plugin.h"

#include <fmt/format.h>

#include "drux/v17/merge.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"

namespace brenix::dru {

vesko::Result<MergeResult> DruPlugin::MergeUsing(std::span<const SegmentPtr> segments,
                                                 std::span<const segment::Bitmap* const> deleted,
                                                 const std::string& path, vesko::CancelToken cancel,
                                                 segment::StatsReporter* reporter, const SegmentConfig& config) {
  if (deleted.size() != segments.size()) {
    return vesko::Fail(fmt::format("merge of {} segments given {} deletion sets", segments.size(), deleted.size()));
  }
  std::vector<segment::Segment*> raw;
  raw.reserve(segments.size());
  for (const auto& s : segments) {
    // The format's merge accepts only its own segments; check here so that
    // a foreign segment is an error rather than the end of the process.
    if (dynamic_cast<drux::v17::SegmentBase*>(s.get()) == nullptr) {
      return vesko::Fail("merge input is not a dru version 17 segment");
    }
    raw.push_back(s.get());
  }
  VESKO_ASSIGN_OR_RETURN(auto r, drux::v17::MergeUsing(raw, deleted, path, cancel, reporter, config.stats));
  MergeResult out;
  out.new_doc_nums = std::move(r.new_doc_nums);
  out.bytes_written = r.bytes_written;
  return out;
}

vesko::Result<NewSegment> DruPlugin::NewUsing(std::span<korvi::Document* const> documents,
                                              const SegmentConfig& config) {
  VESKO_ASSIGN_OR_RETURN(auto r, drux::v17::NewUsing(documents, config.stats));
  return NewSegment{SegmentPtr(std::move(r.first)), r.second};
}

vesko::Result<SegmentPtr> DruPlugin::OpenUsing(const std::string& path, const SegmentConfig& config) {
  VESKO_ASSIGN_OR_RETURN(auto s, drux::v17::OpenUsing(path, config.stats));
  return SegmentPtr(std::move(s));
}

std::string_view DruPlugin::Type() const { return drux::v17::kType; }
std::uint32_t DruPlugin::Version() const { return drux::v17::kVersion; }

void RegisterSegmentPlugins() { RegisterSegmentPlugin(std::make_shared<DruPlugin>(), true); }

}  // namespace brenix::dru
