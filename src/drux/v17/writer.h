// Every byte of a segment goes through a CountHashWriter, whose count is the
// position of the next byte (all offsets of the format are such positions)
// and whose running CRC-32 becomes the footer's checksum. A FileWriter sits on
// top and carries the optional payload processor of the process-wide writer
// hook; a FileReader carries the matching reader processor.
#ifndef DRUX_V17_WRITER_H_
#define DRUX_V17_WRITER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "brenix_segment_api/segment.h"
#include "drux/v17/page_bytes.h"

namespace drux::v17 {

// A destination that takes all bytes or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual vesko::Status Write(std::string_view bytes) = 0;
};

// Appends to a string owned by the caller.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  vesko::Status Write(std::string_view bytes) override {
    out_->append(bytes);
    return vesko::Ok();
  }

 private:
  std::string* out_;
};

// Buffers writes to another sink; nothing reaches it before Flush or a full
// buffer.
class BufferedSink final : public Sink {
 public:
  BufferedSink(Sink* out, std::size_t buffer_size);
  vesko::Status Write(std::string_view bytes) override;
  vesko::Status Flush();
  std::size_t buffer_size() const { return cap_; }

 private:
  Sink* out_;
  std::size_t cap_;
  std::string buf_;
};

class CountHashWriter final : public Sink {
 public:
  explicit CountHashWriter(Sink* w, std::uint32_t crc = 0, segment::StatsReporter* reporter = nullptr)
      : w_(w), crc_(crc), s_(reporter) {}
  // Appends to `out` directly. The bytes stay at hand there, so the checksum
  // is computed over them in one pass when Sum32 asks, rather than piece by
  // piece as they come.
  explicit CountHashWriter(PageBytes* out) : crc_(0), out_(out), out_start_(out->size()) {}
  // Gathers writes and passes them on to `w`, checksummed, in blocks of
  // about `buffer_size` bytes: formats write many small pieces, and both the
  // checksum and the sink work best on large ones. Nothing reaches `w`
  // before a full block or Flush, and the reporter hears of bytes as they
  // are passed on.
  struct Buffered {
    std::size_t buffer_size;
  };
  CountHashWriter(Sink* w, Buffered buffered, segment::StatsReporter* reporter = nullptr)
      : w_(w), crc_(0), s_(reporter), out_(&own_), flush_at_(buffered.buffer_size) {}
  vesko::Status Write(std::string_view bytes) override;
  // Passes on gathered bytes; a no-op for the other forms.
  vesko::Status Flush();
  std::int64_t Count() const { return n_; }
  std::uint32_t Sum32() const;

 private:
  Sink* w_ = nullptr;
  std::uint32_t crc_;
  std::int64_t n_ = 0;
  segment::StatsReporter* s_ = nullptr;
  // Bytes not yet checksummed: out_ from out_start_ on.
  PageBytes* out_ = nullptr;
  std::size_t out_start_ = 0;
  std::size_t flush_at_ = 0;
  PageBytes own_;
};

// Transforms one payload block on its way out.
using WriterProcessor = std::function<std::string(std::string_view)>;
// Turns such a block back.
using ReaderProcessor = std::function<vesko::Result<std::string>(std::string_view)>;

struct WriterHookResult {
  std::string id;
  WriterProcessor processor;
};
using WriterHook = std::function<vesko::Result<WriterHookResult>(std::string_view context)>;
using ReaderHook = std::function<vesko::Result<ReaderProcessor>(std::string_view id, std::string_view context)>;

// Process-wide hooks; set before segments are written or read. The system
// itself sets neither.
void SetWriterHook(WriterHook hook);
void SetReaderHook(ReaderHook hook);

class FileWriter final : public Sink {
 public:
  // Without a hook or context: empty id, no processor.
  FileWriter(CountHashWriter* c, std::string id = {}, WriterProcessor processor = nullptr)
      : id_(std::move(id)), c_(c), processor_(std::move(processor)) {}
  // Asks the writer hook (when set) with `context` for the id and processor.
  static vesko::Result<FileWriter> New(CountHashWriter* c, std::string_view context);

  // Straight to the counting writer; the processor is not applied.
  vesko::Status Write(std::string_view bytes) override { return c_->Write(bytes); }
  vesko::Status WriteUvarint(std::uint64_t v);
  std::int64_t Count() const { return c_->Count(); }
  std::uint32_t Sum32() const { return c_->Sum32(); }
  const std::string& id() const { return id_; }
  bool has_processor() const { return static_cast<bool>(processor_); }
  // The block after the processor: `block` itself without one. The view is
  // valid until the next call.
  std::string_view Process(std::string_view block);

  // Aligned arrays: uvarint payload length, pad byte p, p zero bytes, then
  // the little-endian payload at a position that is a multiple of the word
  // size. Return the bytes written.
  vesko::Result<std::uint64_t> WriteUint64Array(std::span<const std::uint64_t> values);
  vesko::Result<std::uint64_t> WriteUint32Array(std::span<const std::uint32_t> values);
  vesko::Result<std::uint64_t> WriteArrayWithOffsets(std::span<const std::string> elements);

 private:
  template <class T>
  vesko::Result<std::uint64_t> WriteAligned(std::span<const T> values);

  std::string id_;
  CountHashWriter* c_;
  std::string payload_buf_;
  std::string processed_;
  WriterProcessor processor_;
};

class FileReader {
 public:
  // "reader callback id %s provided but no ReaderHook is set" for a non-empty
  // id without a reader hook.
  static vesko::Result<FileReader> New(std::string_view id, std::string_view context);
  const std::string& id() const { return id_; }
  bool has_processor() const { return static_cast<bool>(processor_); }
  vesko::Result<std::string> Process(std::string_view block) const { return processor_(block); }

 private:
  std::string id_;
  ReaderProcessor processor_;
};

// Writes each value as a uvarint in its own write; returns the bytes written.
vesko::Result<std::uint64_t> WriteUvarints(Sink& w, std::span<const std::uint64_t> values);

}  // namespace drux::v17

#endif  // DRUX_V17_WRITER_H_
