#include "korvi/index/brenix/dru/presection_plugin.h"

#include <fmt/format.h>

#include "drux/v14/segment.h"
#include "drux/v15/segment.h"

namespace brenix::dru {

namespace {

template <class Traits>
vesko::Result<NewSegment> NewOf(std::span<korvi::Document* const> documents) {
  VESKO_ASSIGN_OR_RETURN(auto sb, drux::common::Build<Traits>(documents));
  const std::uint64_t size = sb->mem().size();
  return NewSegment{SegmentPtr(std::move(sb)), size};
}

template <class Traits>
vesko::Result<SegmentPtr> OpenOf(const std::string& path) {
  VESKO_ASSIGN_OR_RETURN(auto s, drux::common::FileSegment<Traits>::Open(path));
  return SegmentPtr(std::move(s));
}

template <class Traits>
vesko::Status WriteOf(segment::Segment& seg, korvi::WriteCloser& out) {
  auto* base = dynamic_cast<drux::common::SegmentBase<Traits>*>(&seg);
  if (base == nullptr || dynamic_cast<segment::PersistedSegment*>(&seg) != nullptr) {
    return vesko::Fail("no stream-writing segment implementation found");
  }
  std::string bytes;
  VESKO_ASSIGN_OR_RETURN(auto n, base->WriteTo(&bytes));
  (void)n;
  return out.Write(bytes);
}

vesko::Result<MergeResult> NoMerge(std::uint32_t version) {
  return vesko::Fail(fmt::format("merging dru version {} segments is not supported", version));
}

}  // namespace

vesko::Result<MergeResult> DruPluginV14::MergeUsing(std::span<const SegmentPtr>, std::span<const segment::Bitmap* const>,
                                                    const std::string&, vesko::CancelToken, segment::StatsReporter*,
                                                    const SegmentConfig&) {
  return NoMerge(Version());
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

vesko::Result<MergeResult> DruPluginV15::MergeUsing(std::span<const SegmentPtr>, std::span<const segment::Bitmap* const>,
                                                    const std::string&, vesko::CancelToken, segment::StatsReporter*,
                                                    const SegmentConfig&) {
  return NoMerge(Version());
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
