/*
 * Builds, opens, checks and merges version 16 segments, and also opens version 15 files. Builds
 * and merges lay down the shared regions, then the thesauri, then a fields section with the
 * addresses of both, so that order is fixed; the footer that closes a file points at the fields
 * section. Loading runs the other way, from footer to sections index to field records, and from
 * those to dictionaries, doc values and, on demand, thesauri. The section registry must be filled
 * before a fields section is written, because it decides which section types each record lists.
 */
#include "drux/v16/segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"
#include "drux/common/crc32.h"
#include "drux/v16/synonym_section.h"

namespace drux::v16 {

namespace {

// Reads a uvarint at `pos` from a window of at most ten bytes.
bool ReadUvarintAt(std::string_view data, std::uint64_t pos, std::uint64_t* v, std::uint64_t* n) {
  // Ten bytes are the most a 64-bit uvarint can take, so the window never cuts off a valid one.
  // Bytes ac 02 give v = 300 and n = 2. A position past the end is an ordinary failure, so callers
  // can pass addresses straight from the file; on failure v and n are left alone.
  if (pos >= data.size()) return false;
  common::MemUvarintReader r(data.substr(pos, std::min<std::uint64_t>(10, data.size() - pos)));
  const std::size_t before = r.Len();
  auto x = r.ReadUvarint();
  if (!x || before == r.Len()) return false;
  *v = *x;
  *n = before - r.Len();
  return true;
}

// Does no range check: callers must first make sure that eight bytes from pos lie inside d.
std::uint64_t LoadBE64(std::string_view d, std::uint64_t pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(d[pos + i]);
  return v;
}
std::uint32_t LoadBE32(std::string_view d, std::uint64_t pos) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(d[pos + i]);
  return v;
}
std::uint16_t LoadBE16(std::string_view d, std::uint64_t pos) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(d[pos]) << 8) | static_cast<std::uint8_t>(d[pos + 1]));
}

class InvertedTextSection final : public Section {
 public:
  // Zero stands for "nothing here". It is returned when this section was not written or its
  // address list is too short for the field, and the loading code takes address 0 as an absent
  // section.
  std::uint64_t AddrForField(const SectionAddrs& written, std::size_t field) const override {
    auto it = written.find(kInvertedTextSection);
    if (it == written.end() || field >= it->second.size()) return 0;
    return it->second[field];
  }
};

// The thesauri of the synonym fields.
class SynonymSection final : public Section {
 public:
  // A merge without documents leaves the synonym entry out of written, so each field then gets 0
  // and reads as having no thesaurus.
  std::uint64_t AddrForField(const SectionAddrs& written, std::size_t field) const override {
    auto it = written.find(kSynonymSection);
    if (it == written.end() || field >= it->second.size()) return 0;
    return it->second[field];
  }
};

// The ordered map makes AppendFieldsSection list a field's sections by rising type number,
// whatever the order of registration.
struct Registry {
  std::mutex m;
  std::map<std::uint16_t, std::shared_ptr<const Section>> sections;
};
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// A write may take only part of the bytes, so the loop drops what was accepted and goes on: if 60
// of 100 bytes are taken, 40 remain for the next call. An interrupted call is repeated; another
// error returns with the earlier bytes already written.
vesko::Status WriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesko::Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return vesko::Ok();
}

// Five 64-bit numbers and three 32-bit ones make 52 bytes. FileSegment::LoadFooter reads them back
// by their distance from the end, so the two must change together.
std::string MakeFooter(std::uint64_t num_docs, std::uint64_t stored_index_offset, std::uint64_t sections_index_offset,
                       std::uint32_t chunk_mode, std::uint32_t crc) {
  std::string f;
  f.reserve(kFooterLen);
  vesko::AppendBE(f, num_docs);
  vesko::AppendBE(f, stored_index_offset);
  // The fields index offset is the sections index offset; doc values have
  // no index of their own.
  vesko::AppendBE(f, sections_index_offset);
  vesko::AppendBE(f, sections_index_offset);
  vesko::AppendBE(f, std::uint64_t{0});
  vesko::AppendBE(f, chunk_mode);
  vesko::AppendBE(f, kVersion);
  // crc arrives as the checksum of the data and is carried on over the 48 footer bytes so far. The
  // stored value thus covers the whole file except its own four bytes, which is what Verify
  // recomputes.
  vesko::AppendBE(f, common::Crc32(crc, f));
  return f;
}

}  // namespace

// ---- Sections ----

void RegisterSegmentSection(std::uint16_t type, std::shared_ptr<const Section> section) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.m);
  // A second registration of the same type replaces the first.
  r.sections[type] = std::move(section);
}

// Opening, building and merging each call this first; only the first call in the process registers
// anything.
void RegisterSegmentSections() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSegmentSection(kInvertedTextSection, std::make_shared<InvertedTextSection>());
    RegisterSegmentSection(kSynonymSection, std::make_shared<SynonymSection>());
  });
}

// Hands out the map without taking the mutex, so additional section types must be registered
// before segments are built or merged.
const std::map<std::uint16_t, std::shared_ptr<const Section>>& SegmentSections() { return TheRegistry().sections; }

// A record is name length, name, section count and ten bytes per section; after the records come
// the field count and an eight-byte address for each. base is the position where the first byte of
// out will land. With base 1000 and two sections, field "body" takes 1 + 4 + 1 + 20 bytes, so the
// next record starts at 1026. The result is the position of the field count.
std::uint64_t AppendFieldsSection(std::string& out, std::uint64_t base, std::span<const std::string> fields,
                                  const SectionAddrs& written) {
  const auto& sections = SegmentSections();
  std::vector<std::uint64_t> recs(fields.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    recs[f] = base + out.size();
    vesko::AppendUvarint(out, fields[f].size());
    out.append(fields[f]);
    vesko::AppendUvarint(out, sections.size());
    for (const auto& [type, section] : sections) {
      vesko::AppendBE(out, type);
      vesko::AppendBE(out, section->AddrForField(written, f));
    }
  }
  const std::uint64_t index = base + out.size();
  vesko::AppendUvarint(out, fields.size());
  for (std::uint64_t r : recs) vesko::AppendBE(out, r);
  return index;
}

// ---- Loading ----

vesko::Status SegmentBase::LoadAll(bool from_file) {
  if (sections_index_offset_ == 0) {
    // A file of version 15: its pre-section fields index and doc-value
    // index.
    VESKO_RETURN_IF_ERROR(LoadFields());
    return LoadDvReaders();
  }
  // The doc-value readers are found through the section addresses that the fields step gathers, so
  // the order matters.
  VESKO_RETURN_IF_ERROR(LoadSectionFields());
  return LoadSectionDvReaders(from_file);
}

vesko::Status SegmentBase::LoadSectionFields() {
  const std::string_view mem = mem_;
  const std::uint64_t idx = sections_index_offset_;
  std::uint64_t count = 0, n = 0;
  if (!ReadUvarintAt(mem, idx, &count, &n)) {
    return vesko::Fail(fmt::format("field count at {} does not decode", idx));
  }
  // fields_map_ keeps k + 1 in 16 bits, and this limit lets the last field still fit.
  if (count > 65535) return vesko::Fail("too many fields");
  // Checked once for the whole index, so the loop can load each eight-byte entry without a check
  // of its own.
  if (count > (mem.size() - idx - n) / 8) {
    return vesko::Fail(fmt::format("sections index of {} fields runs past the data", count));
  }
  AddBytesRead(n);
  // Field records lie before the index that lists them.
  const std::string_view recs = mem.substr(0, idx);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t p = LoadBE64(mem, idx + n + 8 * k);
    AddBytesRead(8);
    // Offset 0 holds a record only in a segment without documents, whose
    // fields section is all there is before the footer.
    if ((p == 0 && num_docs_ > 0) || p >= recs.size()) {
      return vesko::Fail(fmt::format("field record {} at {} outside the fields section", k, p));
    }
    std::uint64_t name_len = 0, n1 = 0;
    // The length is compared with the bytes left rather than added to the position, because a huge
    // damaged length could wrap the sum around.
    if (!ReadUvarintAt(recs, p, &name_len, &n1) || name_len > recs.size() - (p + n1)) {
      return vesko::Fail(fmt::format("field record {} at {} is damaged", k, p));
    }
    std::string name(recs.substr(p + n1, name_len));
    std::uint64_t at = p + n1 + name_len;
    std::uint64_t num_sections = 0, n2 = 0;
    // An entry is a 16-bit type and a 64-bit address, so two sections need 20 bytes. This bound
    // covers the unchecked loads in the loop below.
    if (!ReadUvarintAt(recs, at, &num_sections, &n2) || num_sections > (recs.size() - (at + n2)) / 10) {
      return vesko::Fail(fmt::format("sections of field {} are damaged", name));
    }
    at += n2;
    std::map<std::uint16_t, std::uint64_t> m;
    for (std::uint64_t s = 0; s < num_sections; ++s) {
      const std::uint16_t type = LoadBE16(recs, at);
      const std::uint64_t addr = LoadBE64(recs, at + 2);
      at += 10;
      if (addr >= mem.size()) {
        return vesko::Fail(fmt::format("section {} of field {} at {} outside the data", type, name, addr));
      }
      if (!m.emplace(type, addr).second) {
        return vesko::Fail(fmt::format("field {} lists section {} twice", name, type));
      }
    }
    AddBytesRead(at - p);
    auto inv = m.find(kInvertedTextSection);
    // The entry has to be there even when the field has no inverted text; its address is then 0,
    // and so is the dictionary address kept for it.
    if (inv == m.end()) return vesko::Fail(fmt::format("field {} has no inverted text section", name));
    std::uint64_t dict = 0;
    if (inv->second != 0) {
      std::uint64_t v[3], r = 0;
      // The header is three uvarints: start and end of the doc values, then the dictionary
      // address. Only the third is kept here; LoadSectionDvReaders reads the first two itself.
      for (auto& x : v) {
        std::uint64_t len = 0;
        if (!ReadUvarintAt(mem, inv->second + r, &x, &len)) {
          return vesko::Fail(fmt::format("inverted text header of field {} is damaged", name));
        }
        r += len;
      }
      AddBytesRead(r);
      dict = v[2];
      if (dict >= mem.size()) {
        return vesko::Fail(fmt::format("dictionary of field {} at {} outside the data", name, dict));
      }
    }
    // The map holds the field number plus one, so the first field gets 1. The name is copied here,
    // which is why this comes before the move into fields_inv_.
    if (!fields_map_.emplace(name, static_cast<std::uint16_t>(k + 1)).second) {
      return vesko::Fail(fmt::format("field {} named twice", name));
    }
    // These three vectors share the field number as their index, so each field must add to all of
    // them.
    fields_inv_.push_back(std::move(name));
    dict_locs_.push_back(dict);
    fields_sections_.push_back(std::move(m));
  }
  size_ += sizeof(*this);
  // The name is counted twice, as it sits in both fields_map_ and fields_inv_. For "body" this
  // adds 2 * 20 + 58 = 98.
  for (const auto& f : fields_inv_) size_ += 2 * (f.size() + 16) + 2 + 8 + 48;
  return vesko::Ok();
}

vesko::Status SegmentBase::LoadSectionDvReaders(bool from_file) {
  dv_readers_.clear();
  // One slot per field, null where no doc values are loaded, so the field number indexes it
  // directly.
  dv_readers_.resize(fields_inv_.size());
  if (num_docs_ == 0) return vesko::Ok();
  for (std::size_t i = 0; i < fields_inv_.size(); ++i) {
    // Only the inverted text section keeps doc values in this build.
    auto it = fields_sections_[i].find(kInvertedTextSection);
    if (it == fields_sections_[i].end() || it->second == 0) continue;
    const std::uint64_t addr = it->second;
    std::uint64_t start = 0, end = 0, n1 = 0, n2 = 0;
    if (!ReadUvarintAt(mem_, addr, &start, &n1)) {
      // Only the wording differs: a segment from a file names the field by number, one built in
      // memory by name.
      if (from_file) {
        return vesko::Fail(fmt::format("loadDvReaders: failed to read the docvalue offset start for field {}", i));
      }
      return vesko::Fail(
          fmt::format("loadDvReaders: failed to read the docvalue offset start for field {}", fields_inv_[i]));
    }
    if (!ReadUvarintAt(mem_, addr + n1, &end, &n2)) {
      return vesko::Fail(fmt::format("loadDvReaders: failed to read the docvalue offset end for field {}", i));
    }
    AddBytesRead(n1 + n2);
    // Doc values lie before their field's header.
    if (start != common::kNoDocValues && (end > addr || start > end)) {
      return vesko::Fail(fmt::format("doc values of field {} run past their header", i));
    }
    std::uint64_t header = 0;
    VESKO_ASSIGN_OR_RETURN(auto r, common::DocValueReader<Traits>::Load(mem_, fields_inv_[i], {}, start, end, num_docs_,
                                                                        common::kChunkModeForDocValues, &header));
    AddBytesRead(header);
    // A null reader is no error: the field keeps its empty slot and stays out of dv_names_.
    if (r) {
      size_ += 10 + r->size();
      dv_readers_[i] = std::move(r);
      dv_names_.push_back(fields_inv_[i]);
    }
  }
  return vesko::Ok();
}

vesko::Result<std::unique_ptr<SegmentBase>> SegmentBase::FromBuilt(std::string mem, std::uint32_t chunk_mode,
                                                                  std::uint64_t num_docs,
                                                                  std::uint64_t stored_index_offset,
                                                                  std::uint64_t sections_index_offset,
                                                                  std::uint64_t bytes_written) {
  std::unique_ptr<SegmentBase> sb(new SegmentBase());
  sb->owned_ = std::move(mem);
  // The view is taken after the move, since a short string can keep its bytes inside the object
  // and moving it changes their address. The checksum covers the data alone; MakeFooter extends it
  // when the segment is written.
  sb->mem_ = sb->owned_;
  sb->mem_crc_ = common::Crc32(0, sb->mem_);
  sb->chunk_mode_ = chunk_mode;
  sb->num_docs_ = num_docs;
  sb->stored_index_offset_ = stored_index_offset;
  sb->sections_index_offset_ = sections_index_offset;
  sb->fields_index_offset_ = sections_index_offset;
  sb->doc_value_offset_ = 0;
  sb->size_ = sb->owned_.capacity();
  VESKO_RETURN_IF_ERROR(sb->LoadAll(/*from_file=*/false));
  sb->bytes_written_.fetch_add(bytes_written);
  return sb;
}

UpdatedFields SegmentBase::GetUpdatedFields() const {
  // The shared pointer holds the current map while it is copied, so SetUpdatedFields may replace
  // it meanwhile. Without an earlier call the result is empty.
  auto p = updated_.load();
  return p ? *p : UpdatedFields{};
}

void SegmentBase::SetUpdatedFields(UpdatedFields fields) {
  // Replaces the whole map, so a field left out of the new one loses its earlier entry.
  updated_.store(std::make_shared<const UpdatedFields>(std::move(fields)));
}

std::string SegmentBase::Footer16(std::uint32_t crc) const {
  return MakeFooter(num_docs_, stored_index_offset_, sections_index_offset_, chunk_mode_, crc);
}

vesko::Status SegmentBase::WriteAll(int fd) const {
  VESKO_RETURN_IF_ERROR(WriteFd(fd, mem_));
  return WriteFd(fd, Footer16(mem_crc_));
}

void SegmentBase::AppendAll(std::string& out) const {
  out.append(mem_);
  out.append(Footer16(mem_crc_));
}

// ---- Files ----

vesko::Result<std::unique_ptr<FileSegment>> FileSegment::Open(const std::string& path) {
  RegisterSegmentSections();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesko::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat stbuf {};
  if (::fstat(fd, &stbuf) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return vesko::Fail(fmt::format("stat {}: {}", path, std::strerror(e)));
  }
  const auto size = static_cast<std::uint64_t>(stbuf.st_size);
  // Both footers are at least this long, so LoadFooter can read the version at once. The check
  // also keeps an empty file from mmap, which refuses a length of 0.
  if (size < common::kPreSectionFooterLen) {
    ::close(fd);
    return vesko::Fail(fmt::format("segment file {} of {} bytes is shorter than its footer", path, size));
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int e = errno;
  ::close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return vesko::Fail(fmt::format("mmap {}: {}", path, std::strerror(e)));
  std::unique_ptr<FileSegment> s(new FileSegment());
  // Set before the loading steps, so that the destructor unmaps the file when one of them returns
  // an error.
  s->map_ = std::string_view(static_cast<const char*>(p), size);
  s->path_ = path;
  VESKO_RETURN_IF_ERROR(s->LoadFooter());
  VESKO_RETURN_IF_ERROR(s->LoadAll(/*from_file=*/true));
  return s;
}

vesko::Status FileSegment::LoadFooter() {
  const std::string_view m = map_;
  const std::uint64_t end = m.size();
  // The version has the same distance from the end in both footers, so it can be read before the
  // layout is known.
  version_ = LoadBE32(m, end - 8);
  std::size_t footer_len = common::kPreSectionFooterLen;
  // Version 15 files share the codings of this one; version 14 keeps float
  // norms and version 17 another footer, so neither can be read as this.
  if (version_ == kVersion) {
    footer_len = kFooterLen;
    // Open only made sure of the shorter footer, so the eight additional bytes are checked here.
    if (end < kFooterLen) return vesko::Fail(fmt::format("segment file of {} bytes is shorter than its footer", end));
  } else if (version_ != 15) {
    return vesko::Fail(fmt::format("unsupported version {}", version_));
  }
  crc_ = LoadBE32(m, end - 4);
  chunk_mode_ = LoadBE32(m, end - 12);
  doc_value_offset_ = LoadBE64(m, end - 20);
  if (version_ == kVersion) {
    // The sections index offset sits behind the fields index offset and pushes the earlier numbers
    // eight bytes further out: the document count is 52 bytes from the end, against 44 in version
    // 15.
    sections_index_offset_ = LoadBE64(m, end - 28);
    fields_index_offset_ = LoadBE64(m, end - 36);
    stored_index_offset_ = LoadBE64(m, end - 44);
    num_docs_ = LoadBE64(m, end - 52);
  } else {
    fields_index_offset_ = LoadBE64(m, end - 28);
    stored_index_offset_ = LoadBE64(m, end - 36);
    num_docs_ = LoadBE64(m, end - 44);
  }
  mem_ = m.substr(0, end - footer_len);
  size_ = sizeof(FileSegment);
  AddBytesRead(footer_len);
  const std::uint64_t mem_len = mem_.size();
  if (version_ == kVersion) {
    // LoadAll takes a sections index offset of 0 as the sign of a version 15 file, so 0 has to be
    // refused here.
    if (sections_index_offset_ == 0) return vesko::Fail("version 16 footer without a sections index");
    if (sections_index_offset_ >= mem_len) {
      return vesko::Fail(
          fmt::format("sections index at {} outside the {} data bytes", sections_index_offset_, mem_len));
    }
  }
  // Finding a document's chunk divides by the chunk size.
  if (chunk_mode_ == 0) return vesko::Fail("chunk size is zero");
  if (num_docs_ > 0xFFFFFFFFull) return vesko::Fail(fmt::format("{} documents", num_docs_));
  // The stored index has eight bytes per document, so 1100 documents need 8800 bytes from its
  // start.
  if (stored_index_offset_ > mem_len || num_docs_ > (mem_len - stored_index_offset_) / 8) {
    return vesko::Fail(fmt::format("stored index at {} for {} documents lies outside the {} data bytes",
                                   stored_index_offset_, num_docs_, mem_len));
  }
  if (version_ != kVersion && doc_value_offset_ != common::kNoDocValues && doc_value_offset_ > fields_index_offset_) {
    return vesko::Fail(fmt::format("doc-value index at {} after the fields index", doc_value_offset_));
  }
  return vesko::Ok();
}

// Clearing both views makes a second call do nothing, as when the destructor runs after DecRef has
// already unmapped the file.
void FileSegment::Unmap() {
  if (!map_.empty()) {
    ::munmap(const_cast<char*>(map_.data()), map_.size());
    map_ = {};
    mem_ = {};
  }
}

FileSegment::~FileSegment() { Unmap(); }

void FileSegment::AddRef() {
  std::lock_guard lock(refs_m_);
  ++refs_;
}

vesko::Status FileSegment::DecRef() {
  std::lock_guard lock(refs_m_);
  --refs_;
  // The readers and cached thesauri were loaded from the mapped bytes, so they go before the
  // mapping does. The object itself lives on, and Verify then reports it as closed.
  if (refs_ == 0) {
    fsts_.clear();
    dv_readers_.clear();
    syn_cache_.Clear();
    Unmap();
  }
  return vesko::Ok();
}

// Counts the object and its path, not the bytes of the mapped file.
std::size_t FileSegment::Size() const { return 16 + path_.size() + 32 + sizeof(SegmentBase); }

// Open does not compare the checksum, so a caller who wants to detect damage beforehand has to
// call this. It reads the whole file.
vesko::Status FileSegment::Verify() const {
  if (map_.size() < common::kPreSectionFooterLen) return vesko::Fail("segment is closed");
  const std::uint32_t got = common::Crc32(0, map_.substr(0, map_.size() - 4));
  // The pass mapped every page of the file into the process; the mapping is
  // shared and read-only, so letting go of them keeps the data in the page
  // cache for the searches that read it again.
  (void)::madvise(const_cast<char*>(map_.data()), map_.size(), MADV_DONTNEED);
  if (got != crc_) return vesko::Fail(fmt::format("segment {}: checksum {:08x}, stored {:08x}", path_, got, crc_));
  return vesko::Ok();
}

// Writes the mapping as it stands, footer included, so a version 15 file stays version 15, where
// the base class would append a version 16 footer.
vesko::Status FileSegment::WriteAll(int fd) const { return WriteFd(fd, map_); }

void FileSegment::AppendAll(std::string& out) const { out.append(map_); }

vesko::Result<std::uint64_t> FileSegment::DictAddr(std::string_view field) const {
  const int id = FieldID(field);
  if (id < 0) return vesko::Fail(fmt::format("no such field '{}'", field));
  return dict_locs_[id];
}

// ---- Thesauri ----

std::pair<std::uint16_t, std::uint64_t> SegmentBase::ThesaurusHeader(std::string_view name) const {
  // Callers judge by the address alone, because 0 is also a valid field number. Address 0 covers
  // an unknown field, a missing section and a field without a thesaurus.
  const int id = FieldID(name);
  // A file of version 15 has no sections and so no thesauri.
  if (id < 0 || static_cast<std::size_t>(id) >= fields_sections_.size()) return {0, 0};
  auto it = fields_sections_[id].find(kSynonymSection);
  if (it == fields_sections_[id].end()) return {0, 0};
  return {static_cast<std::uint16_t>(id), it->second};
}

vesko::Result<std::uint64_t> SegmentBase::ThesaurusAddr(std::string_view name) const {
  const auto [field, header] = ThesaurusHeader(name);
  if (header == 0) return vesko::Fail(fmt::format("no such thesaurus '{}'", name));
  std::uint64_t v = 0, n = 0, pos = header;
  // The third of the header's three uvarints is the transducer's address; each pass overwrites v,
  // so the first two are merely stepped over.
  for (int i = 0; i < 3; ++i) {
    if (!ReadUvarintAt(mem_, pos, &v, &n)) {
      return vesko::Fail(fmt::format("thesaurus header of {} at {} is damaged", name, header));
    }
    pos += n;
  }
  return v;
}

vesko::Result<std::unique_ptr<segment::Thesaurus>> SegmentBase::Thesaurus(std::string_view name) {
  const auto [field, header] = ThesaurusHeader(name);
  // Unlike in ThesaurusAddr, a name without a thesaurus is no error here: the caller gets an
  // object with no entry behind it.
  if (header == 0) {
    return std::unique_ptr<segment::Thesaurus>(std::make_unique<v16::Thesaurus>(mem_, std::string(name), 0, nullptr, 0));
  }
  // Called on the spot, so that a damaged header and a failed parse both reach the one error
  // wrapper below.
  auto loaded = [&]() -> vesko::Result<std::pair<const SynonymCacheEntry*, std::uint64_t>> {
    VESKO_ASSIGN_OR_RETURN(std::uint64_t fst_offset, ThesaurusAddr(name));
    auto parse = [&]() -> vesko::Result<SynonymIndexCache::Parsed> {
      VESKO_ASSIGN_OR_RETURN(auto entry, ParseThesaurus(mem_, fst_offset, header));
      return SynonymIndexCache::Parsed(std::move(entry), 0);
    };
    VESKO_ASSIGN_OR_RETURN(auto e, syn_cache_.LoadOrCreate(field, parse));
    return std::pair{e.first, fst_offset};
  }();
  if (!loaded) return vesko::Fail(vesko::Error::Wrap(fmt::format("thesaurus name {} err", name), loaded.error()));
  // The object gets a pointer to the entry in syn_cache_ and a view of the data, so it must not be
  // used after the last DecRef has dropped both.
  return std::unique_ptr<segment::Thesaurus>(
      std::make_unique<v16::Thesaurus>(mem_, std::string(name), field, loaded->first, loaded->second));
}

// ---- Building ----

std::uint64_t BufferEstimate(std::uint64_t last_size, std::uint64_t last_docs, std::uint64_t num_docs) {
  if (last_docs == 0) return 0;
  // The integer division rounds down, and 100 documents are added as headroom: 10000 bytes for 100
  // documents give 100 each, so a batch of 50 is estimated at 100 * 150 = 15000 bytes.
  const auto per_doc = static_cast<std::uint64_t>(static_cast<double>(last_size / last_docs) * 1.0);
  const auto docs = static_cast<std::uint64_t>(static_cast<double>(num_docs + 100) * 1.0);
  return per_doc * docs;
}

namespace {

// Size figures of earlier builds, so that a steady stream of batches sizes
// its buffers once.
struct BuildFigures {
  std::uint64_t last_docs = 0;
  std::uint64_t last_size = 0;
};
std::mutex figures_m;
std::vector<BuildFigures>& FiguresPool() {
  static std::vector<BuildFigures> pool;
  return pool;
}

}  // namespace

vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> NewWithChunkMode(
    std::span<korvi::Document* const> docs, std::uint32_t chunk_mode) {
  RegisterSegmentSections();
  BuildFigures fig;
  {
    std::lock_guard lock(figures_m);
    if (!FiguresPool().empty()) {
      // The figure is taken out, not just read, so builds running in parallel start from different
      // ones.
      fig = FiguresPool().back();
      FiguresPool().pop_back();
    }
  }
  std::string out;
  if (const std::uint64_t e = BufferEstimate(fig.last_size, fig.last_docs, docs.size()); e > 0) {
    // A bound against a pathological earlier figure.
    out.reserve(std::min<std::uint64_t>(e, std::uint64_t{1} << 30));
  }
  std::uint64_t bytes_written = 0;
  VESKO_ASSIGN_OR_RETURN(auto parts, common::BuildBytes<Traits>(docs, chunk_mode, out, &bytes_written));
  SectionAddrs written;
  written[kInvertedTextSection] = std::move(parts.field_addrs);
  // out begins at position 0 of the segment, so its size is the address of the next thesaurus
  // byte.
  ThesaurusOut tout{[&out] { return static_cast<std::uint64_t>(out.size()); },
                    [&out](std::string_view b) {
                      out.append(b);
                      return vesko::Ok();
                    }};
  VESKO_ASSIGN_OR_RETURN(written[kSynonymSection], WriteThesauri(docs, parts.fields_inv, tout));
  std::string fields_section;
  // The section is built in a buffer of its own, so out.size() remains the base for its addresses
  // until it is appended.
  const std::uint64_t sections_index = AppendFieldsSection(fields_section, out.size(), parts.fields_inv, written);
  out.append(fields_section);
  // Read before out is moved away.
  const std::uint64_t n = out.size();
  VESKO_ASSIGN_OR_RETURN(auto sb, SegmentBase::FromBuilt(std::move(out), chunk_mode, docs.size(),
                                                         parts.stored_index_offset, sections_index, bytes_written));
  // An empty batch leaves no figure, since BufferEstimate could derive no size per document from
  // it.
  if (!docs.empty()) {
    std::lock_guard lock(figures_m);
    FiguresPool().push_back({docs.size(), n});
  }
  return std::pair{std::move(sb), n};
}

vesko::Result<std::pair<std::unique_ptr<SegmentBase>, std::uint64_t>> New(std::span<korvi::Document* const> docs) {
  return NewWithChunkMode(docs, common::kChunkModeForNewSegments);
}

vesko::Result<std::unique_ptr<FileSegment>> Open(const std::string& path) { return FileSegment::Open(path); }

// ---- Merging ----

vesko::Result<common::PreSectionMergeResult> Merge(std::span<SegmentBase* const> segments,
                                                   std::span<const segment::Bitmap* const> drops,
                                                   const std::string& path, const vesko::CancelToken& close,
                                                   segment::StatsReporter* reporter) {
  RegisterSegmentSections();
  // The shared merge takes pointers to the common base class, while MergeThesauri needs the
  // original list for the section addresses.
  std::vector<common::SegmentBase<Traits>*> bases(segments.begin(), segments.end());
  auto finish = [&](const common::MergedRegions& regions, common::MergeWriter& w) -> vesko::Status {
    SectionAddrs written;
    written[kInvertedTextSection] = regions.field_addrs;
    // A merge without documents keeps no thesaurus.
    if (regions.num_docs > 0) {
      ThesaurusOut tout{[&w] { return static_cast<std::uint64_t>(w.Count()); },
                        [&w](std::string_view b) { return w.Write(b); }};
      VESKO_ASSIGN_OR_RETURN(written[kSynonymSection],
                             MergeThesauri(segments, drops, regions.new_doc_nums, regions.fields, close, tout));
    }
    std::string tail;
    // w.Count() is read after the thesauri are written, as it must be the position where tail will
    // begin.
    const std::uint64_t sections_index = AppendFieldsSection(tail, w.Count(), regions.fields, written);
    VESKO_RETURN_IF_ERROR(w.Write(tail));
    // Sum32 has to include the tail just written, because MakeFooter only adds the footer's own
    // bytes to it. Without documents there is no stored index, and its offset is written as 0.
    return w.Write(MakeFooter(regions.num_docs, regions.num_docs > 0 ? regions.stored_index_offset : 0,
                              sections_index, common::kChunkModeForNewSegments, w.Sum32()));
  };
  return common::MergeWith<Traits>(bases, drops, path, close, reporter, finish);
}

}  // namespace drux::v16
