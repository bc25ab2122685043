#include "drux/v17/segment_base.h"

#include "drux/v17/merge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <snappy.h>
#include <unistd.h>

#include "base/beside.h"
#include "base/bytes.h"
#include "base/heap.h"
#include "base/file.h"
#include "drux/v17/chunk.h"
#include "drux/v17/inverted.h"
#include "drux/v17/reader.h"

namespace drux::v17 {
namespace {

constexpr std::uint16_t kIdFieldOptions =
    korvi::FieldIndexingOptions::kIndexField | korvi::FieldIndexingOptions::kStoreField;
constexpr std::size_t kPersistBufferSize = 4096;
constexpr std::size_t kPersistWriteMax = std::size_t{1} << 20;
// A batch whose segment came out larger than this does not keep its
// conversion state for the next batch: that state keeps the room its
// largest batch needed, and a rare giant document (a page of tens of MiB)
// would otherwise hold hundreds of MB for the rest of the process's life.
constexpr std::uint64_t kMaxPooledOutputBytes = std::uint64_t{16} << 20;
// The room set aside ahead for a segment's bytes, at most: the output grows
// past it by moving pages, and a guess from the last batch's documents
// must not ask for gigabytes of address space.
constexpr std::size_t kMaxReservedOutputBytes = std::size_t{64} << 20;
// The stored-value buffers a pooled conversion state keeps for the next
// batch, at most: they grow to the largest document's stored values.
constexpr std::size_t kMaxKeptStoredScratchBytes = std::size_t{4} << 20;

// From this many documents a segment's stored records are written on a
// thread of their own while the sections take in the documents: below it the
// thread costs more than it saves.
constexpr std::size_t kParallelBuildDocs = 16;

std::atomic<bool>& ParallelBuild() {
  static std::atomic<bool> on{true};
  return on;
}

// The reusable conversion state; pooled between batches.
struct Interim {
  std::uint64_t bytes_written = 0;
  std::vector<korvi::Document*> results;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edge_list;
  std::uint32_t chunk_mode = 0;
  FieldsMap fields_map;
  FieldsOptionsMap fields_options;
  std::vector<std::string> fields_inv;
  std::string meta_buf;
  std::string tmp0;
  ScratchChars tmp1;
  std::int64_t last_num_docs = 0;
  std::int64_t last_out_size = 0;
  SectionStates opaque;
  segment::Stats* stats = nullptr;
  // Stored values of the current document by field id.
  std::vector<std::vector<korvi::Field*>> stored;
  std::vector<std::uint16_t> stored_touched;
  std::vector<std::uint64_t> doc_offsets;

  vesko::Result<std::uint16_t> GetOrDefineField(std::string_view name);
  // The number of a field the conversion has defined.
  std::uint16_t KnownField(std::string_view name) const {
    return static_cast<std::uint16_t>(fields_map.find(name)->second - 1);
  }
  vesko::Result<std::pair<std::uint64_t, std::uint64_t>> Convert(FileWriter& w);
  vesko::Result<std::uint64_t> ProcessAndWriteStored(FileWriter& w);
  void ProcessDocuments();
  vesko::Result<std::uint64_t> WriteStoredFields(FileWriter& w);
  vesko::Status Reset();
};

std::mutex g_pool_mu;
std::vector<std::unique_ptr<Interim>>& Pool() {
  static auto* pool = new std::vector<std::unique_ptr<Interim>>;
  return *pool;
}

// The pooled builders keep the buffers of the largest batches they built;
// once writes pause they go, and the next batch starts a new one.
void ReleasePooledInterims() {
  std::vector<std::unique_ptr<Interim>> released;
  std::lock_guard lock(g_pool_mu);
  released.swap(Pool());
}

[[maybe_unused]] const bool pooled_interims_released = (vesko::AddReusableMemoryRelease(&ReleasePooledInterims), true);

std::mutex g_ops_mu;
PersistFileOps& FileOps() {
  static auto* ops = new PersistFileOps{
      [](int fd, const void* data, std::size_t n) { return ::write(fd, data, n); },
      [](int fd) { return ::fsync(fd); },
  };
  return *ops;
}

vesko::Result<std::uint16_t> Interim::GetOrDefineField(std::string_view name) {
  if (auto it = fields_map.find(name); it != fields_map.end()) return static_cast<std::uint16_t>(it->second - 1);
  if (fields_inv.size() >= kMaxFields) {
    return vesko::Fail(fmt::format("segment holds more than {} fields; cannot add field {}", kMaxFields, name));
  }
  const auto id = static_cast<std::uint16_t>(fields_inv.size());
  fields_inv.emplace_back(name);
  fields_map.emplace(std::string(name), static_cast<std::uint16_t>(id + 1));
  return id;
}

vesko::Result<std::pair<std::uint64_t, std::uint64_t>> Interim::Convert(FileWriter& w) {
  if (!fields_map.contains("_id")) {
    fields_inv.insert(fields_inv.begin(), "_id");
    for (auto& [name, id] : fields_map) ++id;
    fields_map.emplace("_id", 1);
  }
  fields_options["_id"] = korvi::FieldIndexingOptions(kIdFieldOptions);

  vesko::Status st = vesko::Ok();
  // The numbers given here hold until the names are sorted, after this
  // pass; so do the places of the options in their map.
  FieldNumbersByPlace numbers(fields_inv);
  std::vector<korvi::FieldIndexingOptions*> options_of;
  auto look_up = [&](std::string_view name) -> std::uint16_t {
    auto id = GetOrDefineField(name);
    if (!id) {
      st = vesko::Fail(id.error());
      return static_cast<std::uint16_t>(kMaxFields);
    }
    return *id;
  };
  auto define = [&](korvi::Field& f) {
    if (!st) return;
    const std::string_view name = f.Name();
    const std::uint16_t id = numbers.Next(name, look_up);
    if (!st) return;
    if (id >= options_of.size()) options_of.resize(std::size_t{id} + 1, nullptr);
    if (korvi::FieldIndexingOptions* known = options_of[id]; known != nullptr) {
      *known = *known | f.Options();
      return;
    }
    auto [it, inserted] = fields_options.try_emplace(std::string(name), f.Options());
    if (!inserted) it->second = it->second | f.Options();
    options_of[id] = &it->second;
  };
  for (korvi::Document* doc : results) {
    numbers.StartDocument();
    doc->VisitComposite([&](korvi::CompositeField& f) { define(f); });
    doc->VisitFields([&](korvi::Field& f) { define(f); });
  }
  VESKO_RETURN_IF_ERROR(st);

  std::sort(fields_inv.begin() + 1, fields_inv.end());
  for (std::size_t i = 0; i < fields_inv.size(); ++i) {
    fields_map[fields_inv[i]] = static_cast<std::uint16_t>(i + 1);
  }

  SectionWriteState write;
  write.results = &results;
  write.chunk_mode = chunk_mode;
  write.fields_map = &fields_map;
  write.fields_inv = &fields_inv;
  write.fields_options = &fields_options;
  write.stats = stats;
  const auto& sections = SegmentSections();
  if (opaque.empty()) {
    for (const auto& s : sections) opaque[s.type] = s.section->InitOpaque(write);
  } else {
    for (auto& [type, state] : opaque) state->Set(write);
  }

  VESKO_ASSIGN_OR_RETURN(std::uint64_t stored_index_offset, ProcessAndWriteStored(w));
  for (const auto& s : sections) VESKO_RETURN_IF_ERROR(s.section->Persist(opaque, w));
  for (auto& [type, state] : opaque) {
    if (auto* r = dynamic_cast<segment::DiskStatsReporter*>(state.get()); r != nullptr) {
      bytes_written += r->BytesWritten();
    }
  }
  VESKO_ASSIGN_OR_RETURN(std::uint64_t sections_index_offset,
                         PersistFieldsSection(fields_inv, fields_options, w, opaque));
  return std::pair<std::uint64_t, std::uint64_t>{stored_index_offset, sections_index_offset};
}

vesko::Result<std::uint64_t> Interim::ProcessAndWriteStored(FileWriter& w) {
  // The stored records open the file; the sections' pass over the documents
  // writes nothing yet. Both only read the documents and each fills state of
  // its own, so a batch of many documents runs them side by side and waits
  // for the longer one instead of both.
  // The writer is a kept thread: one created per build would cost the batch
  // its creation and its stack each time, for every index it writes to.
  if (results.size() >= kParallelBuildDocs && ParallelBuild().load(std::memory_order_relaxed)) {
    vesko::Result<std::uint64_t> stored = std::uint64_t{0};
    vesko::Beside writer;
    // No thread to be had: one after the other, as for a small batch.
    if (writer.Start([&] { stored = WriteStoredFields(w); })) {
      ProcessDocuments();
      writer.Wait();
      return stored;
    }
  }
  ProcessDocuments();
  return WriteStoredFields(w);
}

void Interim::ProcessDocuments() {
  const auto& sections = SegmentSections();
  std::uint32_t d = 0;
  FieldNumbersByPlace numbers(fields_inv);
  auto look_up = [this](std::string_view name) { return KnownField(name); };
  for (korvi::Document* doc : results) {
    bool any = false;
    numbers.StartDocument();
    auto feed = [&](korvi::Field& f) {
      any = true;
      const std::uint16_t fid = numbers.Next(f.Name(), look_up);
      for (const auto& s : sections) s.section->Process(opaque, d, &f, fid);
    };
    doc->VisitComposite([&](korvi::CompositeField& f) { feed(f); });
    doc->VisitFields([&](korvi::Field& f) { feed(f); });
    for (const auto& s : sections) s.section->Process(opaque, d, nullptr, kEndOfDocument);
    if (any) {
      stats->TotNewDocsIndexed.fetch_add(1, std::memory_order_relaxed);
    } else {
      stats->TotNewDocsDropped.fetch_add(1, std::memory_order_relaxed);
    }
    ++d;
  }
  stats->TotNewDocsProcessed.fetch_add(results.size(), std::memory_order_relaxed);
}

vesko::Result<std::uint64_t> Interim::WriteStoredFields(FileWriter& w) {
  doc_offsets.clear();
  if (stored.size() < fields_inv.size()) stored.resize(fields_inv.size());
  std::uint64_t doc_num = 0;
  FieldNumbersByPlace numbers(fields_inv);
  auto look_up = [this](std::string_view name) { return KnownField(name); };
  for (korvi::Document* doc : results) {
    for (std::uint16_t f : stored_touched) stored[f].clear();
    stored_touched.clear();
    numbers.StartDocument();
    doc->VisitFields([&](korvi::Field& f) {
      const std::uint16_t fid = numbers.Next(f.Name(), look_up);
      if (!f.Options().IsStored()) return;
      if (stored[fid].empty()) stored_touched.push_back(fid);
      stored[fid].push_back(&f);
    });
    // Reading a record starts with the _id; a document without one would
    // make the record unreadable, so it is refused.
    if (stored[0].empty()) {
      return vesko::Fail(fmt::format("document {} of the batch has no stored _id field", doc_num));
    }
    const std::string_view id = stored[0].front()->Value();
    std::sort(stored_touched.begin(), stored_touched.end());
    meta_buf.clear();
    tmp0.clear();
    vesko::AppendUvarint(meta_buf, id.size());
    // Room for the values at once: a document of tens of MiB would otherwise
    // double the buffer through its growth, and hold old and new at once.
    std::size_t values_bytes = 0;
    for (std::uint16_t fid : stored_touched) {
      if (fid == 0) continue;
      for (korvi::Field* f : stored[fid]) values_bytes += f->Value().size();
    }
    tmp0.reserve(values_bytes);
    for (std::uint16_t fid : stored_touched) {
      if (fid == 0) continue;
      for (korvi::Field* f : stored[fid]) {
        const std::string_view v = f->Value();
        const auto aps = f->ArrayPositions();
        vesko::AppendUvarint(meta_buf, fid);
        vesko::AppendUvarint(meta_buf, f->EncodedFieldType());
        vesko::AppendUvarint(meta_buf, tmp0.size());
        vesko::AppendUvarint(meta_buf, v.size());
        vesko::AppendUvarint(meta_buf, aps.size());
        for (std::uint64_t ap : aps) vesko::AppendUvarint(meta_buf, ap);
        tmp0.append(v);
      }
    }
    // The record's data: the _id, then the values compressed right after it.
    char* out = tmp1.Room(id.size() + snappy::MaxCompressedLength(tmp0.size()));
    if (!id.empty()) std::memcpy(out, id.data(), id.size());
    std::size_t clen = 0;
    snappy::RawCompress(tmp0.data(), tmp0.size(), out + id.size(), &clen);
    bytes_written += clen;

    doc_offsets.push_back(static_cast<std::uint64_t>(w.Count()));
    std::string_view meta = meta_buf;
    std::string_view data(out, id.size() + clen);
    std::string meta_processed;
    if (w.has_processor()) {
      meta_processed = std::string(w.Process(meta));
      meta = meta_processed;
      data = w.Process(data);
    }
    const std::uint64_t lens[2] = {meta.size(), data.size()};
    if (auto r = WriteUvarints(w, lens); !r) return vesko::Fail(r.error());
    VESKO_RETURN_IF_ERROR(w.Write(meta));
    VESKO_RETURN_IF_ERROR(w.Write(data));
    ++doc_num;
  }

  const auto stored_index_offset = static_cast<std::uint64_t>(w.Count());
  tmp0.clear();
  for (std::uint64_t off : doc_offsets) vesko::AppendBE(tmp0, off);
  VESKO_RETURN_IF_ERROR(w.Write(tmp0));

  tmp0.clear();
  vesko::AppendUvarint(tmp0, edge_list.size());
  for (const auto& [child, parent] : edge_list) {
    vesko::AppendUvarint(tmp0, child);
    vesko::AppendUvarint(tmp0, parent);
  }
  VESKO_RETURN_IF_ERROR(w.Write(tmp0));
  return stored_index_offset;
}

vesko::Status Interim::Reset() {
  results.clear();
  chunk_mode = 0;
  edge_list.clear();
  fields_map.clear();
  fields_options.clear();
  fields_inv.clear();
  meta_buf.clear();
  tmp0.clear();
  if (tmp0.capacity() > kMaxKeptStoredScratchBytes) std::string().swap(tmp0);
  if (tmp1.capacity() > kMaxKeptStoredScratchBytes) tmp1.Release();
  last_num_docs = 0;
  last_out_size = 0;
  bytes_written = 0;
  stats = nullptr;
  for (auto& s : stored) s.clear();
  stored_touched.clear();
  vesko::Status result = vesko::Ok();
  for (auto& [type, state] : opaque) {
    if (auto st = state->Reset(); !st) result = st;
  }
  return result;
}

// Writes to a file descriptor through the replaceable file calls.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  vesko::Status Write(std::string_view bytes) override {
    PersistFileOps ops;
    {
      std::lock_guard lock(g_ops_mu);
      ops = FileOps();
    }
    while (!bytes.empty()) {
      // A segment of many megabytes goes out in pieces: one write call
      // that large spends up to ten times as long in the kernel, now and
      // then, as the same bytes in pieces of a mebibyte, and the batch that
      // waits for the file waits for it.
      const ssize_t n = ops.write(fd_, bytes.data(), std::min(bytes.size(), kPersistWriteMax));
      if (n < 0) {
        if (errno == EINTR) continue;
        return vesko::Fail(vesko::ErrnoError("write segment file", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return vesko::Ok();
  }

 private:
  int fd_;
};

vesko::Result<std::uint64_t> PersistSegmentBaseToWriter(const SegmentBase& sb, Sink& w) {
  auto* buffered = dynamic_cast<BufferedSink*>(&w);
  std::unique_ptr<BufferedSink> own;
  if (buffered == nullptr || buffered->buffer_size() < kPersistBufferSize) {
    own = std::make_unique<BufferedSink>(&w, kPersistBufferSize);
    buffered = own.get();
  }
  VESKO_RETURN_IF_ERROR(buffered->Write(sb.Mem()));
  VESKO_RETURN_IF_ERROR(PersistFooter(sb.Count(), sb.StoredIndexOffset(), sb.SectionsIndexOffset(), sb.ChunkMode(),
                                      sb.MemCRC(), *buffered, sb.CallbackId()));
  VESKO_RETURN_IF_ERROR(buffered->Flush());
  return static_cast<std::uint64_t>(sb.Mem().size() + sb.CallbackId().size() + kFooterSize);
}

}  // namespace

void SetParallelSegmentBuildForTesting(bool on) { ParallelBuild().store(on, std::memory_order_relaxed); }

void SetPersistFileOpsForTesting(PersistFileOps ops) {
  std::lock_guard lock(g_ops_mu);
  FileOps() = std::move(ops);
}

std::uint64_t CountNestedDocuments(korvi::Document& doc) {
  std::uint64_t n = 1;
  if (auto* nested = dynamic_cast<korvi::NestedDocument*>(&doc); nested != nullptr) {
    nested->VisitNestedDocuments([&](korvi::Document& child) { n += CountNestedDocuments(child); });
  }
  return n;
}

bool FlattenNestedDocuments(std::span<korvi::Document* const> documents, std::vector<korvi::Document*>& out,
                            std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
  std::uint64_t total = 0;
  for (korvi::Document* d : documents) total += CountNestedDocuments(*d);
  if (total == documents.size()) return false;
  out.clear();
  out.reserve(total);
  edges.reserve(total - documents.size());
  std::function<void(korvi::Document&, bool, std::uint64_t)> walk = [&](korvi::Document& doc, bool has_parent,
                                                                        std::uint64_t parent) {
    const std::uint64_t self = out.size();
    out.push_back(&doc);
    if (has_parent) edges.emplace_back(self, parent);
    if (auto* nested = dynamic_cast<korvi::NestedDocument*>(&doc); nested != nullptr) {
      nested->VisitNestedDocuments([&](korvi::Document& child) { walk(child, true, self); });
    }
  };
  for (korvi::Document* d : documents) walk(*d, false, 0);
  return true;
}

vesko::Status PersistFooter(std::uint64_t num_docs, std::uint64_t stored_index_offset,
                            std::uint64_t sections_index_offset, std::uint32_t chunk_mode, std::uint32_t crc_before,
                            Sink& w, std::string_view writer_id) {
  CountHashWriter c(&w, crc_before);
  std::string buf(writer_id);
  vesko::AppendBE(buf, static_cast<std::uint32_t>(writer_id.size()));
  vesko::AppendBE(buf, num_docs);
  vesko::AppendBE(buf, stored_index_offset);
  vesko::AppendBE(buf, sections_index_offset);
  vesko::AppendBE(buf, chunk_mode);
  vesko::AppendBE(buf, kVersion);
  VESKO_RETURN_IF_ERROR(c.Write(buf));
  std::string crc;
  vesko::AppendBE(crc, c.Sum32());
  return w.Write(crc);
}

vesko::Result<std::uint64_t> PersistFieldsSection(const std::vector<std::string>& fields_inv,
                                                  const FieldsOptionsMap& fields_options, FileWriter& w,
                                                  SectionStates& states) {
  const auto& sections = SegmentSections();
  std::vector<std::uint64_t> addrs;
  addrs.reserve(fields_inv.size());
  std::string buf;
  for (std::size_t i = 0; i < fields_inv.size(); ++i) {
    addrs.push_back(static_cast<std::uint64_t>(w.Count()));
    const std::string_view name = w.Process(fields_inv[i]);
    buf.clear();
    vesko::AppendUvarint(buf, name.size());
    buf.append(name);
    korvi::FieldIndexingOptions opts;
    if (auto it = fields_options.find(fields_inv[i]); it != fields_options.end()) opts = it->second;
    vesko::AppendUvarint(buf, opts.bits());
    vesko::AppendUvarint(buf, sections.size());
    for (const auto& s : sections) {
      vesko::AppendBE(buf, s.type);
      vesko::AppendBE(buf, s.section->AddrForField(states, static_cast<int>(i)));
    }
    VESKO_RETURN_IF_ERROR(w.Write(buf));
  }
  const auto sections_index_offset = static_cast<std::uint64_t>(w.Count());
  buf.clear();
  vesko::AppendUvarint(buf, fields_inv.size());
  for (std::uint64_t a : addrs) vesko::AppendBE(buf, a);
  VESKO_RETURN_IF_ERROR(w.Write(buf));
  return sections_index_offset;
}

std::uint16_t SegmentBase::FieldID(std::string_view name) const {
  auto it = fields_map_.find(name);
  return it == fields_map_.end() ? 0 : it->second;
}

vesko::Result<std::unique_ptr<SegmentBase>> InitSegmentBase(PageBytes mem, std::uint32_t mem_crc,
                                                            std::uint32_t chunk_mode, std::uint64_t num_docs,
                                                            std::uint64_t stored_index_offset,
                                                            std::uint64_t sections_index_offset,
                                                            std::shared_ptr<segment::Stats> stats) {
  auto sb = std::make_unique<SegmentBase>();
  sb->owned_mem_ = std::move(mem);
  sb->mem_ = sb->owned_mem_;
  sb->mem_crc_ = mem_crc;
  sb->chunk_mode_ = chunk_mode;
  sb->num_docs_ = num_docs;
  sb->stored_index_offset_ = stored_index_offset;
  sb->sections_index_offset_ = sections_index_offset;
  sb->stats_ = std::move(stats);
  VESKO_ASSIGN_OR_RETURN(sb->file_reader_, FileReader::New("", ""));
  sb->UpdateSize();
  VESKO_RETURN_IF_ERROR(sb->LoadAll());
  return sb;
}

vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewUsing(
    std::span<korvi::Document* const> documents, std::shared_ptr<segment::Stats> stats) {
  std::unique_ptr<Interim> s;
  {
    std::lock_guard lock(g_pool_mu);
    if (!Pool().empty()) {
      s = std::move(Pool().back());
      Pool().pop_back();
    }
  }
  if (!s) s = std::make_unique<Interim>();

  if (!stats) stats = std::make_shared<segment::Stats>();

  PageBytes buf;
  if (s->last_num_docs > 0) {
    const auto per_doc = static_cast<std::int64_t>(static_cast<double>(s->last_out_size / s->last_num_docs) * 1.0);
    const auto docs = static_cast<std::int64_t>(static_cast<double>(documents.size() + 100) * 1.0);
    buf.reserve(std::min(static_cast<std::size_t>(per_doc * docs), kMaxReservedOutputBytes));
  }
  stats->TotNewRootDocsProcessed.fetch_add(documents.size(), std::memory_order_relaxed);

  s->edge_list.clear();
  if (!FlattenNestedDocuments(documents, s->results, s->edge_list)) {
    s->results.assign(documents.begin(), documents.end());
  }
  s->chunk_mode = kDefaultChunkMode;
  s->stats = stats.get();

  CountHashWriter counter(&buf);
  FileWriter w(&counter);
  VESKO_ASSIGN_OR_RETURN(auto offsets, s->Convert(w));

  const std::uint64_t num_docs = s->results.size();
  const std::uint64_t size = buf.size();
  const std::uint64_t conversion_bytes = s->bytes_written;
  VESKO_ASSIGN_OR_RETURN(auto sb, InitSegmentBase(std::move(buf), counter.Sum32(), kDefaultChunkMode, num_docs,
                                                  offsets.first, offsets.second, stats));
  if (size > kMaxPooledOutputBytes) {
    sb->bytes_written_ += conversion_bytes;
  } else if (s->Reset()) {
    s->last_num_docs = static_cast<std::int64_t>(documents.size());
    s->last_out_size = static_cast<std::int64_t>(size);
    sb->bytes_written_ += conversion_bytes;
    std::lock_guard lock(g_pool_mu);
    Pool().push_back(std::move(s));
  }
  return std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>{std::move(sb), size};
}

vesko::Result<std::uint64_t> SegmentBase::WriteTo(Sink* w) {
  if (w == nullptr) return vesko::Fail("invalid writer found");
  return PersistSegmentBaseToWriter(*this, *w);
}

vesko::Status SegmentBase::Persist(const std::string& path) {
  stats_->TotPersistBeg.fetch_add(1, std::memory_order_relaxed);
  auto result = [&]() -> vesko::Status {
    // The bytes in memory were written under this segment's writer id; a
    // file for another id is the segment written again through a merge of
    // it alone, which keeps every document number (nothing is dropped).
    VESKO_ASSIGN_OR_RETURN(FileWriter probe, FileWriter::New(nullptr, path));
    if (probe.id() != file_reader_.id()) {
      segment::Segment* self = this;
      const segment::Bitmap* none = nullptr;
      VESKO_ASSIGN_OR_RETURN(auto merged, MergeUsing(std::span<segment::Segment* const>(&self, 1),
                                                     std::span<const segment::Bitmap* const>(&none, 1), path,
                                                     vesko::CancelToken(), nullptr, stats_));
      (void)merged;
      return vesko::Ok();
    }
    // Exclusive creation: a stale file at the path is never overwritten or
    // left with trailing bytes, and a failure removes only our own file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return vesko::Fail(vesko::ErrnoError(fmt::format("create segment file {}", path), errno));
    auto fail = [&](vesko::Error err) -> vesko::Status {
      ::close(fd);
      ::unlink(path.c_str());
      return vesko::Fail(std::move(err));
    };
    FdSink sink(fd);
    if (auto n = PersistSegmentBaseToWriter(*this, sink); !n) return fail(n.error());
    PersistFileOps ops;
    {
      std::lock_guard lock(g_ops_mu);
      ops = FileOps();
    }
    if (ops.fsync(fd) != 0) return fail(vesko::ErrnoError(fmt::format("sync segment file {}", path), errno));
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(path.c_str());
      return vesko::Fail(vesko::ErrnoError(fmt::format("close segment file {}", path), e));
    }
    return vesko::Ok();
  }();
  stats_->TotPersistEnd.fetch_add(1, std::memory_order_relaxed);
  if (!result) stats_->TotPersistErr.fetch_add(1, std::memory_order_relaxed);
  return result;
}

}  // namespace drux::v17
