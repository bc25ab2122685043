/*
 * Connects the engine's segment plugin interface to version 17 of the drux library, registers the
 * plugins for the other versions, and installs file hooks. The plugin methods translate types in
 * both directions and pass library errors on to the caller. Merging and stream writing first check
 * the concrete segment type, because the library works on its own classes while the engine hands
 * over a general interface. Registered plugins and hooks are shared by the whole process.
 */
#include "korvi/index/brenix/dru/dru_plugin.h"

#include <fmt/format.h>

#include "drux/v17/merge.h"
#include "drux/v17/segment.h"
#include "drux/v17/segment_base.h"
#include "korvi/index/brenix/dru/early_plugin.h"
#include "korvi/index/brenix/dru/presection_plugin.h"
#include "korvi/index/brenix/dru/v16_plugin.h"

namespace brenix::dru {

vesko::Result<MergeResult> DruPlugin::MergeUsing(std::span<const SegmentPtr> segments,
                                                 std::span<const segment::Bitmap* const> deleted,
                                                 const std::string& path, vesko::CancelToken cancel,
                                                 segment::StatsReporter* reporter, const SegmentConfig& config) {
  // There must be one deletion set per segment, so 3 segments with 2 sets are refused before the
  // library is called or an output file is begun.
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
    // Borrowed pointers: the caller's span keeps the segments alive until the merge returns.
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

namespace {

// Lets the library write into an engine writer. It holds a reference only, so the writer must
// outlive it, and closing the writer stays with the caller.
class WriteCloserSink final : public drux::v17::Sink {
 public:
  explicit WriteCloserSink(korvi::WriteCloser& out) : out_(out) {}
  vesko::Status Write(std::string_view bytes) override { return out_.Write(bytes); }

 private:
  korvi::WriteCloser& out_;
};

}  // namespace

vesko::Status DruPlugin::WriteSegmentTo(segment::Segment& seg, korvi::WriteCloser& out) {
  auto* base = dynamic_cast<drux::v17::SegmentBase*>(&seg);
  // A segment backed by a file is refused even if it is also a SegmentBase, so only segments held
  // in memory are written this way.
  if (base == nullptr || dynamic_cast<segment::PersistedSegment*>(&seg) != nullptr) {
    return vesko::Fail("no stream-writing segment implementation found");
  }
  WriteCloserSink sink(out);
  VESKO_ASSIGN_OR_RETURN(auto n, base->WriteTo(&sink));
  (void)n;
  return vesko::Ok();
}

vesko::Result<SegmentPtr> DruPlugin::OpenUsing(const std::string& path, const SegmentConfig& config) {
  VESKO_ASSIGN_OR_RETURN(auto s, drux::v17::OpenUsing(path, config.stats));
  return SegmentPtr(std::move(s));
}

std::string_view DruPlugin::Type() const { return drux::v17::kType; }
std::uint32_t DruPlugin::Version() const { return drux::v17::kVersion; }

void RegisterSegmentPlugins() {
  // DruPlugin alone is registered with true; the six others pass false.
  RegisterSegmentPlugin(std::make_shared<DruPlugin>(), true);
  RegisterSegmentPlugin(std::make_shared<DruPluginV16>(), false);
  RegisterSegmentPlugin(std::make_shared<DruPluginV15>(), false);
  RegisterSegmentPlugin(std::make_shared<DruPluginV14>(), false);
  RegisterSegmentPlugin(std::make_shared<DruPluginV13>(), false);
  RegisterSegmentPlugin(std::make_shared<DruPluginV12>(), false);
  RegisterSegmentPlugin(std::make_shared<DruPluginV11>(), false);
}

// Sets both hooks on each call, for the engine's own files and for the library's. A null argument
// removes that hook, so passing a writer alone also clears an earlier reader.
void SetFileHooks(korvi::util::WriterHookFn writer, korvi::util::ReaderHookFn reader) {
  korvi::util::WriterHook = writer;
  korvi::util::ReaderHook = reader;
  if (writer) {
    // The hook is captured by value, because the library keeps the lambda after this function
    // returns. The wrapper only repacks the result into the library's type, and an error from the
    // hook passes through.
    drux::v17::SetWriterHook([writer](std::string_view context) -> vesko::Result<drux::v17::WriterHookResult> {
      VESKO_ASSIGN_OR_RETURN(auto r, writer(context));
      return drux::v17::WriterHookResult{std::move(r.id), std::move(r.processor)};
    });
  } else {
    drux::v17::SetWriterHook(nullptr);
  }
  if (reader) {
    drux::v17::SetReaderHook(
        [reader](std::string_view id, std::string_view context) -> vesko::Result<drux::v17::ReaderProcessor> {
          VESKO_ASSIGN_OR_RETURN(auto p, reader(id, context));
          return drux::v17::ReaderProcessor(std::move(p));
        });
  } else {
    drux::v17::SetReaderHook(nullptr);
  }
}

}  // namespace brenix::dru
