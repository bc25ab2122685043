/*
 * Fills the fixed buffer and empties it into the stream; the first failure is kept in err_ and
 * returned by later calls until Reset.
 */
#include "tormel/writer.h"

#include <algorithm>

namespace tormel {

vesko::Status Writer::FlushBuffer() {
  if (err_) return vesko::Fail(*err_);
  if (used_ == 0) return vesko::Ok();
  std::size_t done = 0;
  auto n = out_->Write(vesko::Bytes(reinterpret_cast<const std::byte*>(buf_), used_));
  if (!n) {
    err_ = n.error();
  } else {
    done = *n;
    if (done < used_) err_ = vesko::Error("short write");
  }
  if (err_) {
    // Keep what the stream did not take at the front, as a partial flush does.
    if (done > 0 && done < used_) std::memmove(buf_, buf_ + done, used_ - done);
    used_ -= std::min(done, used_);
    return vesko::Fail(*err_);
  }
  used_ = 0;
  return vesko::Ok();
}

vesko::Result<std::size_t> Writer::Write(vesko::Bytes data) {
  if (err_) return vesko::Fail(*err_);
  std::size_t written = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    // Flushes only when more bytes are waiting, so data that exactly fills the buffer stays there
    // until the next write or Flush.
    if (used_ == kBufferSize) {
      if (auto st = FlushBuffer(); !st) return vesko::Fail(st.error());
    }
    const std::size_t take = std::min(left, kBufferSize - used_);
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    left -= take;
    written += take;
    counter_ += static_cast<std::int64_t>(take);
  }
  return written;
}

}  // namespace tormel
