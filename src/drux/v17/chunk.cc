#include "drux/v17/chunk.h"

#include "drux/common/chunked_impl.h"

#include <cstring>

#include <fmt/format.h>
#include <snappy.h>

#include "base/bytes.h"

namespace drux::v17 {

int NumUvarintBytes(std::uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::uint64_t TotalUvarintBytes(std::uint64_t field_id, std::uint64_t pos, std::uint64_t start, std::uint64_t end,
                                std::uint64_t num_array_positions, std::span<const std::uint64_t> array_positions) {
  std::uint64_t n = NumUvarintBytes(field_id) + NumUvarintBytes(pos) + NumUvarintBytes(start) + NumUvarintBytes(end) +
                    NumUvarintBytes(num_array_positions);
  for (std::uint64_t ap : array_positions) n += NumUvarintBytes(ap);
  return n;
}

ChunkedContentCoder::ChunkedContentCoder(std::uint64_t chunk_size, std::uint64_t max_doc_num, FileWriter* w,
                                         bool progressive_write, bool skip_compression)
    : chunk_size_(chunk_size),
      chunk_lens_(max_doc_num / chunk_size + 1, 0),
      w_(w),
      progressive_write_(progressive_write),
      skip_compression_(skip_compression) {}

void ChunkedContentCoder::Restart(std::uint64_t chunk_size, std::uint64_t max_doc_num, FileWriter* w,
                                  bool progressive_write, bool skip_compression) {
  chunk_size_ = chunk_size;
  w_ = w;
  progressive_write_ = progressive_write;
  skip_compression_ = skip_compression;
  chunk_lens_.resize(max_doc_num / chunk_size + 1);
  Reset();
}

vesko::Status ChunkedContentCoder::Add(std::uint64_t doc_num, std::string_view value) {
  const std::uint64_t chunk = doc_num / chunk_size_;
  if (chunk != curr_chunk_) {
    VESKO_RETURN_IF_ERROR(FlushContents());
    chunk_buf_.clear();
    chunk_meta_buf_.clear();
    chunk_meta_.clear();
    curr_chunk_ = chunk;
  }
  chunk_buf_.append(value);
  chunk_meta_.push_back(MetaData{doc_num, chunk_buf_.size()});
  return vesko::Ok();
}

vesko::Status ChunkedContentCoder::FlushContents() {
  std::uint64_t meta_len = 0;
  if (chunk_size_ != 1) {
    chunk_meta_buf_.clear();
    vesko::AppendUvarint(chunk_meta_buf_, chunk_meta_.size());
    for (const auto& m : chunk_meta_) {
      vesko::AppendUvarint(chunk_meta_buf_, m.doc_num);
      vesko::AppendUvarint(chunk_meta_buf_, m.doc_dv_offset);
    }
    final_.append(chunk_meta_buf_);
    meta_len = chunk_meta_buf_.size();
  }
  std::string_view block;
  if (skip_compression_) {
    block = chunk_buf_;
  } else {
    char* out = compressed_.Room(snappy::MaxCompressedLength(chunk_buf_.size()));
    std::size_t n = 0;
    snappy::RawCompress(chunk_buf_.data(), chunk_buf_.size(), out, &n);
    block = std::string_view(out, n);
  }
  if (w_ != nullptr && w_->has_processor()) block = w_->Process(block);
  bytes_written_ += block.size();
  final_.append(block);
  if (curr_chunk_ < chunk_lens_.size()) chunk_lens_[curr_chunk_] = meta_len + block.size();
  if (progressive_write_) {
    VESKO_RETURN_IF_ERROR(w_->Write(final_));
    final_.clear();
  }
  return vesko::Ok();
}

vesko::Result<std::uint64_t> ChunkedContentCoder::Write() {
  std::uint64_t total = 0;
  if (!final_.empty()) {
    VESKO_RETURN_IF_ERROR(w_->Write(final_));
    total += final_.size();
  }
  std::uint64_t end = 0;
  std::string offsets;
  for (std::uint64_t len : chunk_lens_) {
    end += len;
    vesko::AppendUvarint(offsets, end);
  }
  VESKO_RETURN_IF_ERROR(w_->Write(offsets));
  total += offsets.size();
  std::string trailer;
  vesko::AppendBE(trailer, static_cast<std::uint64_t>(offsets.size()));
  vesko::AppendBE(trailer, static_cast<std::uint64_t>(chunk_lens_.size()));
  VESKO_RETURN_IF_ERROR(w_->Write(trailer));
  total += trailer.size();
  final_.clear();
  return total;
}

void ChunkedContentCoder::Reset() {
  curr_chunk_ = 0;
  bytes_written_ = 0;
  final_.clear();
  chunk_buf_.clear();
  chunk_meta_buf_.clear();
  chunk_meta_.clear();
  std::fill(chunk_lens_.begin(), chunk_lens_.end(), 0);
}

}  // namespace drux::v17

// Version 17 reads its chunks through the segment's payload processor.
template class drux::common::ChunkedIntCoder<drux::common::V17Traits>;
template vesko::Result<std::uint64_t> drux::common::ChunkedIntCoder<drux::common::V17Traits>::Write(
    drux::v17::FileWriter&);
template vesko::Result<std::pair<std::uint64_t, std::uint64_t>>
drux::common::ChunkedIntCoder<drux::common::V17Traits>::WriteAt(drux::v17::FileWriter&);
template class drux::common::ChunkedIntDecoder<drux::common::V17Traits>;
