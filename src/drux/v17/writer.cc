/*
 * Frames values as uvarints and aligned arrays and sends them through a counting, checksumming
 * writer down to a sink. Padding is worked out from that writer's count, so array bytes must pass
 * through it in order. Buffered forms need a final Flush, or their last bytes never reach the
 * sink. The two hooks are shared by the whole process and are looked up when a FileWriter or
 * FileReader is made through New.
 */
#include "drux/v17/writer.h"

#include <mutex>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/v17/crc32.h"

namespace drux::v17 {
namespace {

// Guards both hooks. New copies a hook under the lock and calls the copy after releasing it, so a
// hook that itself sets a hook does not deadlock.
std::mutex g_hook_mu;
WriterHook g_writer_hook;
ReaderHook g_reader_hook;

}  // namespace

void SetWriterHook(WriterHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_writer_hook = std::move(hook);
}

void SetReaderHook(ReaderHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_reader_hook = std::move(hook);
}

BufferedSink::BufferedSink(Sink* out, std::size_t buffer_size) : out_(out), cap_(buffer_size) { buf_.reserve(cap_); }

vesko::Status BufferedSink::Write(std::string_view bytes) {
  // With a capacity of 8 and 6 bytes held, 2 more fit and stay, while 3 more first flush the 6 and
  // are then held. A write of 8 or more skips the buffer, but only after the flush, which keeps
  // the bytes in order.
  if (buf_.size() + bytes.size() <= cap_) {
    buf_.append(bytes);
    return vesko::Ok();
  }
  VESKO_RETURN_IF_ERROR(Flush());
  if (bytes.size() >= cap_) return out_->Write(bytes);
  buf_.append(bytes);
  return vesko::Ok();
}

vesko::Status BufferedSink::Flush() {
  if (buf_.empty()) return vesko::Ok();
  auto st = out_->Write(buf_);
  buf_.clear();
  return st;
}

vesko::Status CountHashWriter::Write(std::string_view bytes) {
  if (out_ != nullptr && w_ != nullptr && bytes.size() >= flush_at_) {
    // A large block goes straight on.
    VESKO_RETURN_IF_ERROR(Flush());
    VESKO_RETURN_IF_ERROR(w_->Write(bytes));
    crc_ = Crc32(crc_, bytes);
    if (s_ != nullptr) s_->ReportBytesWritten(bytes.size());
  } else if (out_ != nullptr) {
    // Gathered bytes are reported when they are passed on, a block at a
    // time: the reporter's count is shared by every merge of the index.
    out_->append(bytes);
    if (w_ != nullptr && out_->size() >= flush_at_) VESKO_RETURN_IF_ERROR(Flush());
  } else {
    VESKO_RETURN_IF_ERROR(w_->Write(bytes));
    crc_ = Crc32(crc_, bytes);
    if (s_ != nullptr) s_->ReportBytesWritten(bytes.size());
  }
  // Gathered bytes count at once, so Count gives the logical position even while they have yet to
  // reach the sink.
  n_ += static_cast<std::int64_t>(bytes.size());
  return vesko::Ok();
}

vesko::Status CountHashWriter::Flush() {
  if (out_ == nullptr || w_ == nullptr || out_->empty()) return vesko::Ok();
  // The gathered bytes must enter the checksum before they are cleared, since Sum32 adds only what
  // is still held.
  crc_ = Crc32(crc_, *out_);
  auto st = w_->Write(*out_);
  if (st && s_ != nullptr) s_->ReportBytesWritten(out_->size());
  out_->clear();
  return st;
}

std::uint32_t CountHashWriter::Sum32() const {
  if (out_ == nullptr) return crc_;
  // crc_ is left unchanged, so the sum can be asked for midway and writing can go on.
  return Crc32(crc_, std::string_view(*out_).substr(out_start_));
}

vesko::Result<FileWriter> FileWriter::New(CountHashWriter* c, std::string_view context) {
  WriterHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_writer_hook;
  }
  if (!hook) return FileWriter(c);
  VESKO_ASSIGN_OR_RETURN(auto r, hook(context));
  return FileWriter(c, std::move(r.id), std::move(r.processor));
}

vesko::Status FileWriter::WriteUvarint(std::uint64_t v) {
  std::uint8_t tmp[vesko::kMaxVarintLen64];
  const std::size_t n = vesko::EncodeUvarint(tmp, v);
  return c_->Write(std::string_view(reinterpret_cast<const char*>(tmp), n));
}

std::string_view FileWriter::Process(std::string_view block) {
  if (!processor_) return block;
  processed_ = processor_(block);
  return processed_;
}

template <class T>
vesko::Result<std::uint64_t> FileWriter::WriteAligned(std::span<const T> values) {
  payload_buf_.clear();
  payload_buf_.reserve(values.size() * sizeof(T));
  for (T v : values) vesko::AppendLE(payload_buf_, v);
  std::string_view payload = payload_buf_;
  if (processor_) {
    processed_ = processor_(payload_buf_);
    payload = processed_;
  }
  std::uint64_t total = 0;
  VESKO_RETURN_IF_ERROR(WriteUvarint(payload.size()));
  const std::int64_t before = c_->Count();
  constexpr std::uint64_t mask = sizeof(T) - 1;
  // The pad byte sits at position c and the payload starts at c + 1 + pad, so for 8-byte words pad
  // is 7 - c % 8. At c = 9 it is 6: zeros fill 10 to 15 and the payload starts at 16. It is at
  // most 7, so `padding` has room for the pad byte and its zeros.
  const auto pad = static_cast<std::uint8_t>(~static_cast<std::uint64_t>(c_->Count()) & mask);
  char padding[8] = {};
  padding[0] = static_cast<char>(pad);
  VESKO_RETURN_IF_ERROR(c_->Write(std::string_view(padding, 1 + pad)));
  VESKO_RETURN_IF_ERROR(c_->Write(payload));
  total = static_cast<std::uint64_t>(c_->Count() - before);
  // The length uvarint was written before `before` was taken.
  std::uint8_t tmp[vesko::kMaxVarintLen64];
  total += vesko::EncodeUvarint(tmp, payload.size());
  return total;
}

vesko::Result<std::uint64_t> FileWriter::WriteUint64Array(std::span<const std::uint64_t> values) {
  return WriteAligned<std::uint64_t>(values);
}

vesko::Result<std::uint64_t> FileWriter::WriteUint32Array(std::span<const std::uint32_t> values) {
  return WriteAligned<std::uint32_t>(values);
}

vesko::Result<std::uint64_t> FileWriter::WriteArrayWithOffsets(std::span<const std::string> elements) {
  std::string data;
  std::vector<std::uint64_t> ends;
  ends.reserve(elements.size());
  for (const auto& e : elements) {
    // The view from Process lasts only until the next call, so it is copied at once. Ends are
    // measured after processing.
    data.append(Process(e));
    ends.push_back(data.size());
  }
  VESKO_ASSIGN_OR_RETURN(std::uint64_t n, WriteUint64Array(ends));
  const std::int64_t before = c_->Count();
  VESKO_RETURN_IF_ERROR(WriteUvarint(data.size()));
  VESKO_RETURN_IF_ERROR(c_->Write(data));
  return n + static_cast<std::uint64_t>(c_->Count() - before);
}

vesko::Result<FileReader> FileReader::New(std::string_view id, std::string_view context) {
  ReaderHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_reader_hook;
  }
  FileReader r;
  r.id_ = std::string(id);
  if (hook) {
    // A hook is asked even when the id is empty.
    VESKO_ASSIGN_OR_RETURN(r.processor_, hook(id, context));
    return r;
  }
  if (!id.empty()) return vesko::Fail(fmt::format("reader callback id {} provided but no ReaderHook is set", id));
  return r;
}

vesko::Result<std::uint64_t> WriteUvarints(Sink& w, std::span<const std::uint64_t> values) {
  std::uint64_t total = 0;
  std::uint8_t tmp[vesko::kMaxVarintLen64];
  for (std::uint64_t v : values) {
    const std::size_t n = vesko::EncodeUvarint(tmp, v);
    VESKO_RETURN_IF_ERROR(w.Write(std::string_view(reinterpret_cast<const char*>(tmp), n)));
    total += n;
  }
  return total;
}

}  // namespace drux::v17
