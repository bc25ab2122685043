// Member definitions of ChunkedIntDecoder and ChunkedContentCoder, included only where a version's
// instantiation is made (its chunk processor must be a complete type there).
#ifndef DRUX_COMMON_CHUNKED_IMPL_H_
#define DRUX_COMMON_CHUNKED_IMPL_H_

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <snappy.h>

#include "drux/common/chunked.h"

namespace drux::common {

// The table has a slot for each chunk up to and including the one holding max_doc_num: with
// chunk_size 1024 and max_doc_num 2048 that is 2048 / 1024 + 1 = 3 slots. chunk_size must not be
// zero, since it is the divisor here and in ChunkOf.
template <class T>
ChunkedIntCoder<T>::ChunkedIntCoder(std::uint64_t chunk_size, std::uint64_t max_doc_num)
    : chunk_size_(chunk_size), chunk_lens_(max_doc_num / chunk_size + 1, 0) {
  final_.reserve(64);
}

// Resizing keeps the entries already in the table, so they must be zero by now, as Reset leaves
// them. The quotient kept by ChunkOf belongs to the old size and has to go: after document 25 with
// size 10 it says chunk 2 from document 20 on, and with size 100 document 25 would still be put in
// chunk 2 instead of 0.
template <class T>
void ChunkedIntCoder<T>::SetChunkSize(std::uint64_t chunk_size, std::uint64_t max_doc_num) {
  chunk_size_ = chunk_size;
  chunk_lens_.resize(max_doc_num / chunk_size + 1);
  last_chunk_ = 0;
  last_chunk_first_ = 0;
}

// Closes the current chunk by storing the bytes added since chunk_start_, then makes `chunk`
// current. Chunks passed over keep length 0: going from chunk 0 with 5 bytes to chunk 3 leaves the
// lengths 5, 0, 0. Returning to an earlier chunk would overwrite its length, which is why
// documents must ascend.
template <class T>
void ChunkedIntCoder<T>::StartChunk(std::uint64_t chunk) {
  const std::size_t size = Size();
  if (curr_chunk_ < chunk_lens_.size()) chunk_lens_[curr_chunk_] = size - chunk_start_;
  chunk_start_ = size;
  bytes_written_ = size;
  curr_chunk_ = chunk;
}

template <class T>
void ChunkedIntCoder<T>::AddSized(std::uint64_t doc_num, std::string_view bytes) {
  SwitchTo(ChunkOf(doc_num));
  const std::size_t old = final_.size();
  // Grows once by the longest possible length prefix and returns the size really used, so the
  // slack is cut off. `bytes` must not point into final_, whose storage may move here.
  final_.resize_and_overwrite(old + vesko::kMaxVarintLen64 + bytes.size(), [&](char* p, std::size_t) {
    std::size_t n = old + vesko::EncodeUvarint(reinterpret_cast<std::uint8_t*>(p + old), bytes.size());
    std::memcpy(p + n, bytes.data(), bytes.size());
    return n + bytes.size();
  });
}

// Stores the length of the last chunk, which no later StartChunk will do, so this has to run
// before the stream is written. curr_chunk_ then lies past the table, and the range check keeps a
// second Close from overwriting a length.
template <class T>
void ChunkedIntCoder<T>::Close() {
  const std::size_t size = Size();
  if (curr_chunk_ < chunk_lens_.size()) chunk_lens_[curr_chunk_] = size - chunk_start_;
  chunk_start_ = size;
  bytes_written_ = size;
  curr_chunk_ = chunk_lens_.size();
}

// Clearing the table also undoes the cumulative ends that writing leaves in it. The quotient of
// ChunkOf can stay, since the chunk size is unchanged: a document below last_chunk_first_ wraps
// the unsigned subtraction to a huge value and so gets a fresh division.
template <class T>
void ChunkedIntCoder<T>::Reset() {
  final_.clear();
  placed_ = {};
  placed_size_ = 0;
  chunk_start_ = 0;
  bytes_written_ = 0;
  curr_chunk_ = 0;
  std::fill(chunk_lens_.begin(), chunk_lens_.end(), 0);
}

template <class T>
void ChunkedIntCoder<T>::BuildHeader(std::string_view body, bool joined) {
  // Lengths become cumulative end offsets, in place.
  std::uint64_t total_len = 0;
  // Lengths 3, 0, 2 become ends 3, 3, 5, and the header is the uvarints 3, 3, 3, 5; an empty chunk
  // repeats the end before it. The lengths are gone afterwards, so a second write without Reset
  // would sum the ends again, to 3, 6, 11.
  for (auto& len : chunk_lens_) {
    total_len += len;
    len = total_len;
  }
  header_.resize_and_overwrite((chunk_lens_.size() + 1) * vesko::kMaxVarintLen64 + (joined ? body.size() : 0),
                               [&](char* buf, std::size_t) {
                                 auto* p = reinterpret_cast<std::uint8_t*>(buf);
                                 p += vesko::EncodeUvarint(p, chunk_lens_.size());
                                 for (std::uint64_t end : chunk_lens_) p += vesko::EncodeUvarint(p, end);
                                 if (joined && !body.empty()) {
                                   std::memcpy(p, body.data(), body.size());
                                   p += body.size();
                                 }
                                 return static_cast<std::size_t>(reinterpret_cast<char*>(p) - buf);
                               });
}

template <class T>
template <class Writer>
vesko::Result<std::uint64_t> ChunkedIntCoder<T>::Write(Writer& w) {
  const std::string_view all = placed_size_ > 0 ? placed_ : std::string_view(final_);
  // For placed postings this compares the buffer from PlaceBody with the total of the AddPlaced
  // lengths; the chunk table is only right for a body of exactly that size.
  if (all.size() != Size()) return vesko::Fail("placed postings do not match the bytes counted for them");
  std::string_view body = all;
  if constexpr (T::kHasChunkProcessor) {
    if (w.has_processor()) {
      rebuilt_.clear();
      std::size_t off = 0;
      for (auto& len : chunk_lens_) {
        // An empty chunk is not processed and stays at length 0; LoadChunk likewise hands no empty
        // chunk to its processor.
        if (len == 0) continue;
        std::string_view out = w.Process(all.substr(off, len));
        // `off` walks the unprocessed body, so it must move by the old length before `len` takes
        // the processed size for the header.
        off += len;
        len = out.size();
        rebuilt_.append(out);
      }
      body = rebuilt_;
    }
  }
  // Most terms are rare: a small body goes out with the header in one write.
  constexpr std::size_t kJoinedBody = 256;
  const bool joined = body.size() <= kJoinedBody;
  BuildHeader(body, joined);
  VESKO_RETURN_IF_ERROR(w.Write(header_));
  // header_ already ends with the body here, so its size is the length of the whole stream.
  if (joined) return header_.size();
  VESKO_RETURN_IF_ERROR(w.Write(body));
  return header_.size() + body.size();
}

template <class T>
template <class Writer>
vesko::Result<std::pair<std::uint64_t, std::uint64_t>> ChunkedIntCoder<T>::WriteAt(Writer& w) {
  if constexpr (!kWritesEmptyStreams<T>) {
    if (Size() == 0) return std::pair<std::uint64_t, std::uint64_t>{AbsentSectionOffset<T>(), 0};
  }
  // The offset is taken before Write moves the writer's count on.
  const auto offset = static_cast<std::uint64_t>(w.Count());
  VESKO_ASSIGN_OR_RETURN(std::uint64_t n, Write(w));
  return std::pair<std::uint64_t, std::uint64_t>{offset, n};
}

template <class T>
std::uint64_t ChunkedIntCoder<T>::WriteAt(std::string& out) {
  if constexpr (!kWritesEmptyStreams<T>) {
    if (Size() == 0) return AbsentSectionOffset<T>();
  }
  const std::uint64_t offset = out.size();
  const std::string_view body = placed_size_ > 0 ? placed_ : std::string_view(final_);
  BuildHeader(body, false);
  out.append(header_);
  out.append(body);
  return offset;
}

template <class T>
bool ChunkedIntCoder<T>::AppendStream(std::string& out) {
  if constexpr (!kWritesEmptyStreams<T>) {
    if (Size() == 0) return false;
  }
  const std::string_view body = final_;
  const std::size_t at = out.size();
  // Room for the count and every end at full uvarint length plus the body; the lambda returns the
  // length really used, counted from the start of `out`. The text before `at` is left as it was.
  out.resize_and_overwrite(at + (chunk_lens_.size() + 1) * vesko::kMaxVarintLen64 + body.size(),
                           [&](char* buf, std::size_t) {
                             auto* p = reinterpret_cast<std::uint8_t*>(buf + at);
                             p += vesko::EncodeUvarint(p, chunk_lens_.size());
                             // Lengths become cumulative end offsets, in
                             // place, as BuildHeader leaves them.
                             std::uint64_t total_len = 0;
                             for (auto& len : chunk_lens_) {
                               total_len += len;
                               len = total_len;
                               p += vesko::EncodeUvarint(p, total_len);
                             }
                             if (!body.empty()) {
                               std::memcpy(p, body.data(), body.size());
                               p += body.size();
                             }
                             return static_cast<std::size_t>(reinterpret_cast<char*>(p) - buf);
                           });
  return true;
}

// Parses and checks the whole header up front so that LoadChunk can slice without further checks.
// `data` is kept as a view and must outlive the decoder's use of it, as must `proc`.
template <class T>
vesko::Status ChunkedIntDecoder<T>::Init(std::string_view data, std::uint64_t offset, const Processor* proc) {
  Reset();
  data_ = data;
  proc_ = proc;
  start_offset_ = offset;
  // This comes before the range check, because an absent offset is a marker and need not lie
  // inside the data.
  if (IsAbsentSection<T>(offset)) return vesko::Ok();
  if (offset >= data.size()) return vesko::Fail(fmt::format("chunked stream offset {} beyond the data", offset));
  MemUvarintReader h(data.substr(offset));
  auto next = [&]() -> vesko::Result<std::uint64_t> {
    // At the end of its input the reader can yield 0 instead of an error (see ReadLongUvarint),
    // which would pass for a real count or end.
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
  // The header's length is what the reader consumed: with 100 bytes of data, offset 40 and 50
  // bytes unread it is 10, and the chunks start at 50.
  const std::uint64_t header = data.size() - offset - h.Len();
  data_start_offset_ = offset + header;
  // `prev` is now the last end, thus the size of all chunks together. Bytes left after them are
  // allowed, as other data may follow the stream.
  if (prev > h.Len()) return vesko::Fail(fmt::format("chunks of stream {} end past the data", offset));
  bytes_read_ += header;
  return vesko::Ok();
}

template <class T>
vesko::Status ChunkedIntDecoder<T>::LoadChunk(std::uint64_t chunk) {
  if (IsAbsentSection<T>(start_offset_)) {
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
      // The decoder owns the processed bytes, so views of this chunk hold only until the next
      // processed chunk or Reset.
      processed_ = std::move(*out);
      cur_chunk_bytes_ = processed_;
    }
  }
  // Counts the bytes as stored, not the size after processing.
  bytes_read_ += end - beg;
  r_.Reset(cur_chunk_bytes_);
  return vesko::Ok();
}

template <class T>
void ChunkedIntDecoder<T>::Reset() {
  start_offset_ = AbsentSectionOffset<T>();
  data_start_offset_ = 0;
  chunk_ends_.clear();
  cur_chunk_bytes_ = {};
  processed_.clear();
  data_ = {};
  r_.Reset({});
  proc_ = nullptr;
  bytes_read_ = 0;
}

template <class T>
ChunkedContentCoder<T>::ChunkedContentCoder(std::uint64_t chunk_size, std::uint64_t max_doc_num, Writer* w,
                                            bool progressive_write, bool skip_compression)
    : chunk_size_(chunk_size),
      chunk_lens_(max_doc_num / chunk_size + 1, 0),
      w_(w),
      progressive_write_(progressive_write),
      skip_compression_(skip_compression) {}

template <class T>
void ChunkedContentCoder<T>::Restart(std::uint64_t chunk_size, std::uint64_t max_doc_num, Writer* w,
                                     bool progressive_write, bool skip_compression) {
  chunk_size_ = chunk_size;
  w_ = w;
  progressive_write_ = progressive_write;
  skip_compression_ = skip_compression;
  // Resizing may keep lengths of the field before; the Reset that follows zeroes them, so it must
  // come second.
  chunk_lens_.resize(max_doc_num / chunk_size + 1);
  Reset();
}

template <class T>
vesko::Status ChunkedContentCoder<T>::StartChunk(std::uint64_t chunk) {
  // The flush reads chunk_buf_, chunk_meta_ and curr_chunk_, so it must precede the clearing.
  // Chunk 0 is current from the start and is flushed even if it got no value; with a header it
  // then holds at least the byte for a count of 0. Chunks skipped over are not flushed and keep
  // length 0.
  VESKO_RETURN_IF_ERROR(FlushContents());
  chunk_buf_.clear();
  chunk_meta_buf_.clear();
  chunk_meta_.clear();
  curr_chunk_ = chunk;
  return vesko::Ok();
}

template <class T>
vesko::Status ChunkedContentCoder<T>::Add(std::uint64_t doc_num, std::string_view value) {
  const std::uint64_t chunk = doc_num / chunk_size_;
  if (chunk != curr_chunk_) VESKO_RETURN_IF_ERROR(StartChunk(chunk));
  chunk_buf_.append(value);
  // The size after the append is where this value ends: values of 3 and 4 bytes get the ends 3 and
  // 7. An empty value repeats the end before it.
  chunk_meta_.push_back(MetaData{doc_num, chunk_buf_.size()});
  return vesko::Ok();
}

template <class T>
vesko::Status ChunkedContentCoder<T>::AddRun(std::span<const DocEnd> docs, std::uint64_t from,
                                             std::string_view values) {
  if (docs.empty()) return vesko::Ok();
  // Only the last end is checked, which covers the others because they ascend.
  if (docs.back().end < from || docs.back().end > values.size()) {
    return vesko::Fail("doc values of a run lie beyond its chunk's data");
  }
  const std::uint64_t chunk = docs.front().doc_num / chunk_size_;
  if (chunk != curr_chunk_) VESKO_RETURN_IF_ERROR(StartChunk(chunk));
  // Read after StartChunk, which may have emptied the buffer. With base 10, `from` 4 and ends 6
  // and 9, five bytes are appended and the stored ends are 12 and 15.
  const std::uint64_t base = chunk_buf_.size();
  chunk_buf_.append(values.substr(from, docs.back().end - from));
  const std::size_t at = chunk_meta_.size();
  chunk_meta_.resize(at + docs.size());
  MetaData* const to = chunk_meta_.data() + at;
  // The ends ascend from `from` on.
  for (std::size_t i = 0; i < docs.size(); ++i) to[i] = MetaData{docs[i].doc_num, base + (docs[i].end - from)};
  return vesko::Ok();
}

// Appends the current chunk to final_ as header, then block, and records its length. It does not
// clear the chunk's buffers, which StartChunk or Reset does, so a second call in a row would
// append the same chunk again.
template <class T>
vesko::Status ChunkedContentCoder<T>::FlushContents() {
  std::uint64_t meta_len = 0;
  bool with_meta = true;
  if constexpr (kHasBareSingleDocChunks<T>) with_meta = chunk_size_ != 1;
  if (with_meta) {
    // The header goes straight after what final_ holds, in one pass: a
    // chunk has up to 1024 entries, and a call per number to append them
    // cost more than compressing the chunk.
    const std::size_t at = final_.size();
    final_.resize_and_overwrite(at + (2 * chunk_meta_.size() + 1) * vesko::kMaxVarintLen64,
                                [&](char* buf, std::size_t) {
                                  auto* const from = reinterpret_cast<std::uint8_t*>(buf + at);
                                  std::uint8_t* p = from;
                                  p += vesko::EncodeUvarint(p, chunk_meta_.size());
                                  for (const auto& m : chunk_meta_) {
                                    p += vesko::EncodeUvarint(p, m.doc_num);
                                    p += vesko::EncodeUvarint(p, m.doc_dv_offset);
                                  }
                                  meta_len = static_cast<std::uint64_t>(p - from);
                                  return at + static_cast<std::size_t>(meta_len);
                                });
  }
  std::string_view block;
  if (skip_compression_) {
    block = chunk_buf_;
  } else {
    // RawCompress does not check the space it writes to; MaxCompressedLength gives the bound it
    // needs.
    char* out = CompressRoom(snappy::MaxCompressedLength(chunk_buf_.size()));
    std::size_t n = 0;
    snappy::RawCompress(chunk_buf_.data(), chunk_buf_.size(), out, &n);
    block = std::string_view(out, n);
  }
  if constexpr (T::kHasChunkProcessor) {
    if (w_ != nullptr && w_->has_processor()) block = w_->Process(block);
  }
  bytes_written_ += block.size();
  final_.append(block);
  // The table entry covers header and block, whereas bytes_written_ counts the block alone.
  if (curr_chunk_ < chunk_lens_.size()) chunk_lens_[curr_chunk_] = meta_len + block.size();
  if (progressive_write_) {
    // In progressive mode each chunk leaves at once and final_ starts empty again, so w_ must not
    // be null.
    VESKO_RETURN_IF_ERROR(w_->Write(final_));
    final_.clear();
  }
  return vesko::Ok();
}

// Call after Close, which flushes the last chunk. In progressive mode final_ is normally empty by
// then, so the result counts just the table and trailer; otherwise it includes all the chunks.
template <class T>
vesko::Result<std::uint64_t> ChunkedContentCoder<T>::Write() {
  std::uint64_t total = 0;
  if (!final_.empty()) {
    VESKO_RETURN_IF_ERROR(w_->Write(final_));
    total += final_.size();
  }
  // The chunk ends and the trailer in one write: a field of one document
  // per chunk has an end for every document.
  std::uint64_t end = 0;
  std::size_t offsets_len = 0;
  chunk_meta_buf_.resize_and_overwrite(chunk_lens_.size() * vesko::kMaxVarintLen64 + 16, [&](char* buf, std::size_t) {
    auto* p = reinterpret_cast<std::uint8_t*>(buf);
    for (std::uint64_t len : chunk_lens_) {
      end += len;
      p += vesko::EncodeUvarint(p, end);
    }
    offsets_len = static_cast<std::size_t>(p - reinterpret_cast<std::uint8_t*>(buf));
    for (const std::uint64_t v : {static_cast<std::uint64_t>(offsets_len), static_cast<std::uint64_t>(chunk_lens_.size())}) {
      // Big-endian, high byte first: 300 ends in the bytes 1, 44. The fixed 16-byte trailer lets a
      // reader start from the end of the data and step back over the ends to find where they
      // begin.
      for (int i = 7; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return offsets_len + 16;
  });
  VESKO_RETURN_IF_ERROR(w_->Write(chunk_meta_buf_));
  total += chunk_meta_buf_.size();
  chunk_meta_buf_.clear();
  final_.clear();
  return total;
}

// Keeps the chunk size, writer, flags and table size, and the buffers' storage; Restart changes
// the settings first and then calls this.
template <class T>
void ChunkedContentCoder<T>::Reset() {
  curr_chunk_ = 0;
  bytes_written_ = 0;
  final_.clear();
  chunk_buf_.clear();
  chunk_meta_buf_.clear();
  chunk_meta_.clear();
  std::fill(chunk_lens_.begin(), chunk_lens_.end(), 0);
}

}  // namespace drux::common

#endif  // DRUX_COMMON_CHUNKED_IMPL_H_
