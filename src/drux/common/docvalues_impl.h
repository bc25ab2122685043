// Definitions of the shared doc-value reader (docvalues.h), included by the
// files that instantiate it: docvalues.cc for the versions in this package,
// the version 17 reader for its own, so that its visits inline them.
#ifndef DRUX_COMMON_DOCVALUES_IMPL_H_
#define DRUX_COMMON_DOCVALUES_IMPL_H_

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <typeinfo>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/docvalues.h"

namespace drux::common {

// One uvarint of a chunk header from [p, stop), as a byte reader reads it;
// false when it is cut off or runs past 64 bits. The numbers of a header
// take one or two bytes: those inline.
[[gnu::always_inline]] inline bool ReadHeaderUvarint(const std::uint8_t*& p, const std::uint8_t* stop,
                                                     std::uint64_t* out) {
  if (p != stop && p[0] < 0x80) {
    *out = p[0];
    ++p;
    return true;
  }
  if (stop - p >= 2 && p[1] < 0x80) {
    *out = (p[0] & 0x7fu) | (std::uint64_t{p[1]} << 7);
    p += 2;
    return true;
  }
  const int n = vesko::DecodeUvarint(reinterpret_cast<const std::byte*>(p), static_cast<std::size_t>(stop - p), out);
  if (n <= 0) return false;
  p += n;
  return true;
}

template <class T>
vesko::Result<std::unique_ptr<DocValueReader<T>>> DocValueReader<T>::Load(std::string_view mem,
                                                                           std::string_view field, Options options,
                                                                           std::uint64_t dv_start,
                                                                           std::uint64_t dv_end,
                                                                           std::uint64_t num_docs,
                                                                           std::uint64_t chunk_size,
                                                                           std::uint64_t* bytes_read) {
  if (dv_start == kNoDocValues) return nullptr;
  if (dv_end - dv_start <= 16) {
    return vesko::Fail(fmt::format("loadFieldDocValueReader: fieldDvLoc too small: {}-{}", dv_end, dv_start));
  }
  if (dv_start > dv_end || dv_end > mem.size()) {
    return vesko::Fail(
        fmt::format("doc values of field {} at {}-{} outside the segment data", field, dv_start, dv_end));
  }
  const auto bytes = vesko::AsBytes(mem);
  VESKO_ASSIGN_OR_RETURN(std::uint64_t n, vesko::LoadU64BE(bytes, dv_end - 8));
  VESKO_ASSIGN_OR_RETURN(std::uint64_t s, vesko::LoadU64BE(bytes, dv_end - 16));
  *bytes_read += 16;
  const std::uint64_t span = dv_end - 16 - dv_start;
  if (s > span || n > s) return vesko::Fail("corrupted chunk offset during segment load");
  if constexpr (kChecksDocValueChunks<T>) {
    // A field holds chunks for every document of the segment, no more.
    if (chunk_size == 0) return vesko::Fail("doc-value chunk size is zero");
    if (n != (num_docs == 0 ? 0 : (num_docs - 1) / chunk_size + 1)) {
      return vesko::Fail(fmt::format("doc values of field {}: {} chunks for {} documents", field, n, num_docs));
    }
  } else {
    (void)num_docs;
  }
  const std::uint64_t offsets_at = dv_end - 16 - s;
  auto offsets = std::make_shared<std::vector<std::uint64_t>>();
  offsets->reserve(n);
  vesko::ByteReader r(mem.substr(offsets_at, s));
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto v = r.ReadUvarint();
    if (!v || *v < prev || *v > offsets_at - dv_start) return vesko::Fail("corrupted chunk offset during segment load");
    prev = *v;
    offsets->push_back(*v);
  }
  *bytes_read += r.position();
  auto reader = std::make_unique<DocValueReader>();
  reader->field_ = std::string(field);
  reader->options_ = options;
  reader->chunk_size_ = chunk_size;
  reader->chunk_offsets_ = std::move(offsets);
  reader->dv_data_loc_ = dv_start;
  reader->dv_data_end_ = offsets_at;
  return reader;
}

template <class T>
std::unique_ptr<DocValueReader<T>> DocValueReader<T>::Clone() const {
  auto c = std::make_unique<DocValueReader>();
  c->field_ = field_;
  c->options_ = options_;
  c->chunk_size_ = chunk_size_;
  c->chunk_offsets_ = chunk_offsets_;
  c->dv_data_loc_ = dv_data_loc_;
  c->dv_data_end_ = dv_data_end_;
  return c;
}

template <class T>
std::size_t DocValueReader<T>::size() const {
  return sizeof(DocValueReader) + field_.size() + 8 * num_chunks() + 16 * cur_chunk_header_.size() +
         cur_chunk_data_.size();
}

template <class T>
vesko::Status DocValueReader<T>::FailChunk(vesko::Error e) {
  cur_chunk_ = ~std::uint64_t{0};
  cur_chunk_header_.clear();
  cur_chunk_data_ = {};
  return vesko::Fail(std::move(e));
}

template <class T>
vesko::Status DocValueReader<T>::LoadChunk(std::string_view mem, const Processor& proc, std::uint64_t chunk) {
  if (chunk >= num_chunks()) {
    return vesko::Fail(fmt::format("doc-value chunk {} of field {} beyond its {} chunks", chunk, field_, num_chunks()));
  }
  const auto& offs = *chunk_offsets_;
  const std::uint64_t start = chunk == 0 ? 0 : offs[chunk - 1];
  const std::uint64_t end = offs[chunk];
  cur_chunk_header_.clear();
  next_entry_ = 0;
  cur_chunk_data_ = {};
  uncompressed_ready_ = false;
  uncompressed_.clear();
  values_ = {};
  cur_chunk_ = chunk;
  if (start == end) return vesko::Ok();
  if (dv_data_loc_ + end > mem.size()) {
    return FailChunk(
        vesko::Error(fmt::format("doc-value chunk {} of field {} beyond the segment data", chunk, field_)));
  }
  const std::string_view bytes = mem.substr(dv_data_loc_ + start, end - start);
  std::string_view data = bytes;
  if (!options_.SkipDVChunking()) {
    // Up to 1024 entries of two numbers, read through plain pointers: a
    // merge reads every chunk's header, and a checked call per number cost
    // more than decompressing the chunk.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* const stop = p + bytes.size();
    std::uint64_t k = 0;
    if (!ReadHeaderUvarint(p, stop, &k) || k > static_cast<std::uint64_t>(stop - p) / 2) {
      return FailChunk("failed to read the chunk");
    }
    if constexpr (kChecksDocValueChunks<T>) {
      if (k > chunk_size_) return FailChunk("failed to read the chunk");
    }
    cur_chunk_header_.resize(k);
    MetaData* const h = cur_chunk_header_.data();
    std::uint64_t prev_doc = 0;
    std::uint64_t prev_off = 0;
    for (std::uint64_t i = 0; i < k; ++i) {
      std::uint64_t d = 0, o = 0;
      if (!ReadHeaderUvarint(p, stop, &d) || !ReadHeaderUvarint(p, stop, &o) || (i > 0 && d <= prev_doc) ||
          o < prev_off) {
        return FailChunk("failed to read the chunk");
      }
      if constexpr (kChecksDocValueChunks<T>) {
        if (d / chunk_size_ != chunk) {
          return FailChunk(vesko::Error(fmt::format("doc-value chunk {} of field {} has a bad header", chunk, field_)));
        }
      }
      prev_doc = d;
      prev_off = o;
      h[i] = MetaData{d, o};
    }
    data = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
  }
  if constexpr (T::kHasChunkProcessor) {
    if (proc.has_processor()) {
      auto out = proc.Process(data);
      if (!out) return FailChunk(std::move(out).error());
      processed_ = std::move(*out);
      data = processed_;
    }
  } else {
    (void)proc;
  }
  cur_chunk_data_ = data;
  bytes_read_ += end - start;
  return vesko::Ok();
}

template <class T>
vesko::Status DocValueReader<T>::Uncompress() {
  if (uncompressed_ready_) return vesko::Ok();
  if (options_.SkipDVCompression()) {
    values_ = cur_chunk_data_;
  } else {
    VESKO_RETURN_IF_ERROR(SnappyUncompress(cur_chunk_data_, uncompressed_));
    values_ = uncompressed_;
  }
  uncompressed_ready_ = true;
  return vesko::Ok();
}

template <class T>
std::pair<std::uint64_t, std::uint64_t> DocValueReader<T>::DocValueLocs(std::uint64_t doc_num) {
  const auto& h = cur_chunk_header_;
  const std::size_t n = h.size();
  // Every entry before i is of an earlier document; a document before the
  // last one found starts over from the first entry.
  std::size_t i = next_entry_;
  if (i > n || (i > 0 && h[i - 1].doc_num >= doc_num)) i = 0;
  // A few entries forward, then a search of the rest.
  constexpr std::size_t kForward = 4;
  const std::size_t stop = std::min(n, i + kForward);
  while (i < stop && h[i].doc_num < doc_num) ++i;
  if (i == stop && stop < n) {
    i = static_cast<std::size_t>(std::lower_bound(h.begin() + static_cast<std::ptrdiff_t>(i), h.end(), doc_num,
                                                  [](const MetaData& m, std::uint64_t d) { return m.doc_num < d; }) -
                                 h.begin());
  }
  next_entry_ = i;
  if (i == n || h[i].doc_num != doc_num) return {kNoDocValues, kNoDocValues};
  next_entry_ = i + 1;
  const std::uint64_t start = i == 0 ? 0 : h[i - 1].doc_dv_offset;
  return {start, h[i].doc_dv_offset};
}

template <class T>
vesko::Status DocValueReader<T>::VisitDocValues(std::uint64_t doc_num, korvi::DocValueVisitor visitor) {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (options_.SkipDVChunking()) {
    if (cur_chunk_data_.empty()) return vesko::Ok();
    VESKO_RETURN_IF_ERROR(Uncompress());
    end = values_.size();
  } else {
    std::tie(start, end) = DocValueLocs(doc_num);
    if (start == kNoDocValues || start == end) return vesko::Ok();
    VESKO_RETURN_IF_ERROR(Uncompress());
    if (end > values_.size()) {
      return vesko::Fail(fmt::format("doc values of document {} lie beyond the chunk's data", doc_num));
    }
  }
  // Terms are short (a number's are at most 11 bytes, and a date has
  // sixteen of them): the separators are found eight bytes at a time
  // rather than by a library call per term.
  const char* p = values_.data() + start;
  const char* const stop = values_.data() + end;
  const char* term = p;
  const std::string_view field = field_;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (stop - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // Separator bytes become zero bytes; the lowest marked byte is the
      // first zero one (a borrow can mark bytes above it only).
      const std::uint64_t x = ~word;
      const std::uint64_t marks = (x - kOnes) & ~x & kHighs;
      if (marks == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(marks) / 8;
      visitor(field, std::string_view(term, static_cast<std::size_t>(p - term)));
      term = ++p;
    }
  }
  for (; p != stop; ++p) {
    if (*p != '\xff') continue;
    visitor(field, std::string_view(term, static_cast<std::size_t>(p - term)));
    term = p + 1;
  }
  return vesko::Ok();
}

template <class T>
vesko::Status DocValueReader<T>::IterateAll(std::string_view mem, const Processor& proc, const ChunkVisitor& fn) {
  for (std::uint64_t c = 0; c < num_chunks(); ++c) {
    VESKO_RETURN_IF_ERROR(LoadChunk(mem, proc, c));
    if (cur_chunk_data_.empty() || (cur_chunk_header_.empty() && !options_.SkipDVChunking())) continue;
    VESKO_RETURN_IF_ERROR(Uncompress());
    if (options_.SkipDVChunking()) {
      VESKO_RETURN_IF_ERROR(fn(c, values_));
      continue;
    }
    std::uint64_t prev = 0;
    for (const MetaData& m : cur_chunk_header_) {
      if (m.doc_dv_offset > values_.size()) {
        return vesko::Fail(fmt::format("doc values of document {} lie beyond the chunk's data", m.doc_num));
      }
      VESKO_RETURN_IF_ERROR(fn(m.doc_num, values_.substr(prev, m.doc_dv_offset - prev)));
      prev = m.doc_dv_offset;
    }
  }
  return vesko::Ok();
}

template <class T, class S>
vesko::Result<std::unique_ptr<segment::DocVisitState>> VisitDocValuesOf(
    const S& sb, std::uint64_t local_number, std::span<const std::string> fields, korvi::DocValueVisitor visitor,
    std::unique_ptr<segment::DocVisitState> state) {
  using State = DocVisitState<T>;
  std::unique_ptr<State> st;
  // The state comes back on every document: an exact type check is enough
  // (the class is final) and cheaper than a dynamic cast.
  if (state != nullptr && typeid(*state) == typeid(State)) {
    st.reset(static_cast<State*>(state.release()));
  } else {
    st = std::make_unique<State>();
  }
  if (st->segment != &sb) {
    st->segment = &sb;
    st->dvrs.clear();
    st->initialized = false;
    st->bytes_read_ = 0;
  }
  if constexpr (kVisitIgnoresDocsBeyondCount<T>) {
    if (local_number >= sb.NumDocs()) return std::unique_ptr<segment::DocVisitState>(std::move(st));
  }
  const bool first = !st->initialized;
  if (first) {
    st->dvrs.resize(sb.NumFields());
    st->initialized = true;
    st->fields_seen.clear();
    st->field_ids.clear();
  }
  if (!std::equal(fields.begin(), fields.end(), st->fields_seen.begin(), st->fields_seen.end())) {
    st->fields_seen.assign(fields.begin(), fields.end());
    st->field_ids.clear();
    for (const std::string& name : fields) st->field_ids.push_back(sb.DocValueFieldNumber(name));
  }
  for (const std::uint16_t fid : st->field_ids) {
    if (fid == 0) continue;
    const std::uint16_t id = fid - 1;
    if (first || !kVisitKeepsFirstFields<T>) {
      if (const DocValueReader<T>* t = sb.DocValueTemplate(id); t != nullptr && !st->dvrs[id]) {
        st->dvrs[id] = t->Clone();
      }
    }
    DocValueReader<T>* r = st->dvrs[id].get();
    if (r == nullptr) continue;
    const std::uint64_t c = r->ChunkFor(local_number);
    if (r->cur_chunk() == c) {
      st->bytes_read_ = 0;
    } else {
      if constexpr (T::kHasChunkProcessor) {
        VESKO_RETURN_IF_ERROR(r->LoadChunk(sb.Mem(), sb.file_reader(), c));
      } else {
        VESKO_RETURN_IF_ERROR(r->LoadChunk(sb.Mem(), c));
      }
      st->bytes_read_ = r->bytes_read();
    }
    // A chunk that does not decompress is damage and is reported, not read
    // as a document without values.
    VESKO_RETURN_IF_ERROR(r->VisitDocValues(local_number, visitor));
  }
  return std::unique_ptr<segment::DocVisitState>(std::move(st));
}

}  // namespace drux::common

#endif  // DRUX_COMMON_DOCVALUES_IMPL_H_
