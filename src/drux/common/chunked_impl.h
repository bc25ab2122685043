// Member definitions of ChunkedIntDecoder, included only where a version's
// instantiation is made (its chunk processor must be a complete type there).
#ifndef DRUX_COMMON_CHUNKED_IMPL_H_
#define DRUX_COMMON_CHUNKED_IMPL_H_

#include <utility>

#include <fmt/format.h>

#include "drux/common/chunked.h"

namespace drux::common {

template <class T>
vesko::Status ChunkedIntDecoder<T>::Init(std::string_view data, std::uint64_t offset, const Processor* proc) {
  Reset();
  data_ = data;
  proc_ = proc;
  start_offset_ = offset;
  if (offset == 0) return vesko::Ok();
  if (offset >= data.size()) return vesko::Fail(fmt::format("chunked stream offset {} beyond the data", offset));
  MemUvarintReader h(data.substr(offset));
  auto next = [&]() -> vesko::Result<std::uint64_t> {
    if (h.Len() == 0) return vesko::Fail(fmt::format("chunked stream header at {} cut off", offset));
    return h.ReadUvarint();
  };
  VESKO_ASSIGN_OR_RETURN(std::uint64_t n, next());
  // Each chunk end takes a byte at least.
  if (n > h.Len()) return vesko::Fail(fmt::format("chunk count {} at {} exceeds the data", n, offset));
  chunk_ends_.resize(n);
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    VESKO_ASSIGN_OR_RETURN(std::uint64_t end, next());
    if (end < prev) return vesko::Fail(fmt::format("chunk offsets decrease at chunk {} of stream {}", i, offset));
    chunk_ends_[i] = prev = end;
  }
  const std::uint64_t header = data.size() - offset - h.Len();
  data_start_offset_ = offset + header;
  if (prev > h.Len()) return vesko::Fail(fmt::format("chunks of stream {} end past the data", offset));
  bytes_read_ += header;
  return vesko::Ok();
}

template <class T>
vesko::Status ChunkedIntDecoder<T>::LoadChunk(std::uint64_t chunk) {
  if (start_offset_ == 0) {
    cur_chunk_bytes_ = {};
    r_.Reset({});
    return vesko::Ok();
  }
  if (chunk >= chunk_ends_.size()) {
    return vesko::Fail(fmt::format("tried to load freq chunk that doesn't exist {}/({})", chunk, chunk_ends_.size()));
  }
  // Init checked that the ends never decrease and stay inside the data.
  const std::uint64_t beg = chunk == 0 ? 0 : chunk_ends_[chunk - 1];
  const std::uint64_t end = chunk_ends_[chunk];
  cur_chunk_bytes_ = data_.substr(data_start_offset_ + beg, end - beg);
  if constexpr (T::kHasChunkProcessor) {
    if (proc_ != nullptr && proc_->has_processor() && !cur_chunk_bytes_.empty()) {
      auto out = proc_->Process(cur_chunk_bytes_);
      if (!out) return vesko::Fail(vesko::Error::Wrap(fmt::format("error processing chunk {}", chunk), out.error()));
      processed_ = std::move(*out);
      cur_chunk_bytes_ = processed_;
    }
  }
  bytes_read_ += end - beg;
  r_.Reset(cur_chunk_bytes_);
  return vesko::Ok();
}

template <class T>
void ChunkedIntDecoder<T>::Reset() {
  start_offset_ = 0;
  data_start_offset_ = 0;
  chunk_ends_.clear();
  cur_chunk_bytes_ = {};
  processed_.clear();
  data_ = {};
  r_.Reset({});
  proc_ = nullptr;
  bytes_read_ = 0;
}

}  // namespace drux::common

#endif  // DRUX_COMMON_CHUNKED_IMPL_H_
