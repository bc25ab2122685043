/*
 * Imports the articles of a ZIM archive through a service import buffer. The hook from
 * RunImportZIM calls RunZIMImport, which checks flags, validates the open file, gives the same
 * descriptor to libzim and calls ImportZIMArchive. IdentifyZIMEntries then fills the resolver with
 * page URLs and redirects, and a second loop turns the identified entries into documents. The
 * resolver carries the state between the passes, so its prefix must be set before the first pass,
 * and that pass must finish before links are rewritten. An unreadable article is counted and
 * reported while the run goes on; a failed directory read, a failed error stream or a cancellation
 * ends it.
 */
#include "cmd/import/zim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <zim/archive.h>
#include <zim/entry.h>
#include <zim/error.h>
#include <zim/item.h>

#include "base/ascii.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "client/client.h"
#include "cmd/import/common.h"
#include "cmd/listen.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "config/config.h"
#include "server/document/document.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;

namespace {

constexpr std::uint32_t kZIMMagic = 0x044D495A;
// Also the lowest position accepted for a list or pointer, since nothing they refer to may lie
// inside the header.
constexpr std::uint64_t kZIMHeaderSize = 80;
constexpr std::uint16_t kZIMRedirectMime = 0xFFFF;

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// host's byte order. The bytes 5A 49 4D 04 with n = 4 give 0x044D495A. At most 8 bytes fit in the
// result.
std::uint64_t LoadLE(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly `n` bytes at `offset`.
Status ReadZIMAt(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) {
  // A read may return fewer bytes than asked for, so the loop continues after the part already
  // received.
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own file offset alone, so these checks do not move it before
    // libzim receives the descriptor.
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    // Zero means the file ended before `n` bytes arrived; without this exit the loop would never
    // finish.
    if (got == 0) return Fail("unexpected EOF");
    done += static_cast<std::size_t>(got);
  }
  return Ok();
}

// A list of `count` little-endian 8-byte pointers at `position`, read
// through a small buffer, each checked against the file.
Status CheckZIMPointers(const CancelToken& cancel, int fd, std::string_view name, std::uint64_t position,
                        std::uint64_t count, std::uint64_t size, std::uint64_t checksum, bool increasing) {
  std::array<unsigned char, 4096> buf;
  std::uint64_t previous = 0;
  std::uint64_t index = 0;
  while (index < count) {
    // The buffer holds 512 pointers, and the last batch takes what is left: 1000 pointers are read
    // as 512 and then 488.
    const std::uint64_t batch = std::min<std::uint64_t>(count - index, buf.size() / 8);
    VESKO_RETURN_IF_ERROR(ReadZIMAt(fd, position + index * 8, buf.data(), static_cast<std::size_t>(batch * 8)));
    // `index` runs over the whole list while `i` restarts with each batch, so the next read offset
    // and the index in the error message both stay right.
    for (std::uint64_t i = 0; i < batch; ++i, ++index) {
      if (auto err = cancel.Err()) return Fail(*err);
      const std::uint64_t p = LoadLE(buf.data() + i * 8, 8);
      // `p > size` is tested before the subtraction, which could otherwise wrap around. With size
      // 1000 and checksum 984, a pointer of 980 passes, while 984 and 990 are refused.
      if (p < kZIMHeaderSize || p > size || size - p < 16 || p >= checksum) {
        return Fail(fmt::format("ZIM {} pointer {} is outside the file", name, index));
      }
      // `previous` survives from one batch to the next, so pointer 512 is compared with pointer
      // 511. Equal neighbours fail too; the first pointer has nothing to be compared with.
      if (increasing && index > 0 && p <= previous) return Fail("ZIM cluster pointers are not increasing");
      previous = p;
    }
  }
  return Ok();
}

// A list of `count` entries of `width` bytes at `position` fits in a file of
// `size` bytes (no sum that could overflow).
bool ZIMListFits(std::uint64_t position, std::uint64_t count, std::uint64_t width, std::uint64_t size) {
  // The first two tests keep the subtraction from wrapping. Callers pass counts of at most 32 bits
  // and widths of at most 16, so the product fits in 64 bits. Three 8-byte entries at position 80
  // need a size of at least 104.
  return position >= kZIMHeaderSize && position <= size && size - position >= width * count;
}

// Drops the parameters, trims and lowercases, so "Text/HTML; charset=utf-8" becomes "text/html"
// and the exact comparisons in ZIMImportable and ImportZIMArchive work.
std::string ZIMMediaType(std::string_view mime) {
  if (const std::size_t semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  std::string out(TrimASCIISpace(mime));
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool ZIMImportable(std::string_view media_type) {
  return media_type == "text/html" || media_type == "application/xhtml+xml" || media_type == "text/plain";
}

// The libzim exception of a call as an error value.
Error ZIMError(const std::exception& e) { return Error(e.what()); }

// An entry as the import sees it: the namespace and the path inside it.
struct ZIMEntryName {
  // 0 stands for a path without a namespace; it equals neither 'A' nor 'C', so such an entry is
  // skipped as non-content.
  char ns = 0;
  std::string path;
};

// New-scheme paths carry no namespace and are taken whole as 'C'. In an old-scheme archive
// "A/Foo/Bar" gives 'A' and "Foo/Bar": just the first letter and slash are cut, later slashes
// belong to the path.
ZIMEntryName NameOf(const zim::Entry& e, bool new_scheme) {
  std::string full = e.getPath();
  if (new_scheme) return {'C', std::move(full)};
  if (full.size() >= 2 && full[1] == '/') return {full[0], full.substr(2)};
  return {0, std::move(full)};
}

// The media type of a content entry; an unreadable type counts as empty.
std::string EntryMediaType(const zim::Entry& e) {
  try {
    // `false` means that a redirect is not followed. An empty result is not importable, so in the
    // first pass an entry with an unreadable type counts as skipped, not as an error.
    return ZIMMediaType(e.getItem(false).getMimetype());
  } catch (const std::exception&) {
    return {};
  }
}

// The content of an entry, bounded and checked as UTF-8.
Result<std::string> ReadZIMText(std::int64_t limit, const zim::Entry& e) {
  try {
    if (e.isRedirect()) return Fail("expected content, got a redirect");
    const zim::Item item = e.getItem(false);
    // The declared size is checked first, so that a giant entry is refused
    // without decompressing it.
    const std::uint64_t size = item.getSize();
    if (size > static_cast<std::uint64_t>(limit)) {
      return Fail(fmt::format("entry exceeds size limit of {} bytes (indexer.max_file_size_mb for articles)", limit));
    }
    const zim::Blob blob = item.getData();
    // The size of the data actually delivered is checked as well, before it is copied into the
    // string.
    if (blob.size() > static_cast<std::uint64_t>(limit)) {
      return Fail(fmt::format("entry exceeds size limit of {} bytes (indexer.max_file_size_mb for articles)", limit));
    }
    std::string text(blob.data(), blob.size());
    if (!ValidUTF8(text)) return Fail("entry is not valid UTF-8");
    return text;
  } catch (const std::exception& ex) {
    return Fail(ZIMError(ex));
  }
}

struct ZIMArticle {
  std::string title;
  std::string media_type;
  std::string content;
};

// Both passes read articles through this function, so the same title, size, encoding and
// blank-content rules apply in each.
Result<ZIMArticle> ReadZIMArticle(std::int64_t limit, const zim::Entry& e, const std::string& path) {
  ZIMArticle a;
  try {
    a.title = e.getTitle();
  } catch (const std::exception& ex) {
    return Fail(ZIMError(ex));
  }
  // An entry without a title gets its path inside the namespace, so the document's title is not
  // left empty.
  if (a.title.empty()) a.title = path;
  a.media_type = EntryMediaType(e);
  VESKO_ASSIGN_OR_RETURN(a.content, ReadZIMText(limit, e));
  if (IsBlankASCII(a.content)) return Fail("entry contains no text or HTML");
  return a;
}

// `index` counts in path order. Both passes use this same numbering, which lets the first hand
// plain indexes to the second.
Result<zim::Entry> ZIMEntryAt(const zim::Archive& archive, std::uint32_t index) {
  try {
    return archive.getEntryByPath(static_cast<zim::entry_index_type>(index));
  } catch (const std::exception& ex) {
    return FailWrap(fmt::format("read ZIM directory entry {}", index), ZIMError(ex));
  }
}

// A metadata value; none when the archive has no such entry.
Result<std::optional<std::string>> ZIMMetadata(const zim::Archive& archive, const std::string& name) {
  // The item is held in an optional because the lookup and the read have separate try blocks: "not
  // found" counts as an absent value during the lookup alone.
  std::optional<zim::Item> item;
  try {
    item.emplace(archive.getMetadataItem(name));
  } catch (const zim::EntryNotFound&) {
    return std::optional<std::string>();
  } catch (const std::exception& ex) {
    return FailWrap("read ZIM metadata " + name, ZIMError(ex));
  }
  try {
    const std::uint64_t size = item->getSize();
    if (size > static_cast<std::uint64_t>(kZIMMetadataBytes)) {
      return FailWrap("read ZIM metadata " + name,
                      Error(fmt::format("entry exceeds size limit of {} bytes (indexer.max_file_size_mb for articles)",
                                        kZIMMetadataBytes)));
    }
    const zim::Blob blob = item->getData();
    std::string text(blob.data(), blob.size());
    if (!ValidUTF8(text)) return FailWrap("read ZIM metadata " + name, Error("entry is not valid UTF-8"));
    return std::optional<std::string>(std::move(text));
  } catch (const std::exception& ex) {
    return FailWrap("read ZIM metadata " + name, ZIMError(ex));
  }
}

// YYYY-MM-DD exactly, as midnight UTC; 0 otherwise.
std::int64_t ZIMPublicationDate(std::string_view s) {
  // The length test comes first, so every index used below is in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return 0;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return 0;
  }
  // The digit test leaves month and day ranges to the parser, and a parse failure also gives 0.
  // "2024-01-15" becomes 1705276800.
  auto t = ParseRFC3339(std::string(s) + "T00:00:00Z");
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time).time_since_epoch().count();
}

// Flushes each line so that it appears while the import runs and a broken stream is noticed at
// once. Callers return the failure, which ends the run.
Status WriteZIMLine(std::ostream& err, const std::string& line) {
  err << line;
  err.flush();
  if (!err) return Fail("write error output: stream failed");
  return Ok();
}

Status ReportZIMEntry(std::ostream& err, const std::string& path, const Error& e) {
  return WriteZIMLine(err, fmt::format("ZIM entry {}: {}\n", Quote(path), e.text()));
}

}  // namespace

std::int64_t ZIMEntrySizeLimit(std::int64_t max_file_size_mb) {
  if (max_file_size_mb <= 0) return 1 << 20;
  // Large settings are caught before the shift below, which therefore cannot overflow. A setting
  // of 5 gives 5242880 bytes; 32 or more gives the maximum.
  if (max_file_size_mb >= kZIMMaxEntryBytes >> 20) return kZIMMaxEntryBytes;
  return max_file_size_mb << 20;
}

Result<int> OpenZIMArchiveFile(const std::string& path) {
  // Non-blocking, so that a named pipe given by mistake is refused below
  // instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value from fstat is saved first.
    const int e = errno;
    ::close(fd);
    return Fail(ErrnoError("stat " + path, e));
  }
  // The type is taken from the open descriptor, not from the path, so it describes the very file
  // that will be read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("ZIM input must be a regular file");
  }
  // The flag was needed just for the open. The other status flags are kept, and a failure to
  // change them is ignored.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The caller now owns the descriptor and must close it.
  return fd;
}

Status ValidateZIMArchive(const CancelToken& cancel, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail("ZIM input must be a regular file");
  std::array<unsigned char, kZIMHeaderSize> h;
  // A file shorter than the header fails here with an EOF error, before its signature is looked
  // at.
  VESKO_RETURN_IF_ERROR(ReadZIMAt(fd, 0, h.data(), h.size()));
  if (LoadLE(h.data(), 4) != kZIMMagic) return Fail("invalid ZIM signature");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The field offsets match the order in which OldZIM writes its header: the counts start at 24,
  // after 4 + 2 + 2 + 16 bytes.
  const std::uint64_t entries = LoadLE(h.data() + 24, 4);
  const std::uint64_t clusters = LoadLE(h.data() + 28, 4);
  const std::uint64_t path_list = LoadLE(h.data() + 32, 8);
  const std::uint64_t title_list = LoadLE(h.data() + 40, 8);
  const std::uint64_t cluster_list = LoadLE(h.data() + 48, 8);
  const std::uint64_t mime_list = LoadLE(h.data() + 56, 8);
  const std::uint64_t checksum = LoadLE(h.data() + 72, 8);
  // The header gives no length for the MIME list, so just its start is checked. The checksum needs
  // 16 bytes. A title list position with all bits set is accepted without a range check.
  const bool inside = mime_list >= kZIMHeaderSize && mime_list < size && ZIMListFits(checksum, 1, 16, size) &&
                      ZIMListFits(path_list, entries, 8, size) && ZIMListFits(cluster_list, clusters, 8, size) &&
                      (title_list == ~std::uint64_t{0} || ZIMListFits(title_list, entries, 4, size));
  if (!inside) return Fail("ZIM header points outside the file; split archives must be combined first");
  // The lists are read after the header test has shown that they lie inside the file. Directory
  // pointers may come in any order; cluster pointers must increase.
  VESKO_RETURN_IF_ERROR(CheckZIMPointers(cancel, fd, "directory", path_list, entries, size, checksum, false));
  return CheckZIMPointers(cancel, fd, "cluster", cluster_list, clusters, size, checksum, true);
}

Result<std::vector<std::uint32_t>> IdentifyZIMEntries(const CancelToken& cancel, const zim::Archive& archive,
                                                      ZIMURLResolver& resolver, ImportCounts& counts,
                                                      std::int64_t entry_limit, std::ostream& err) {
  bool new_scheme = false;
  std::uint32_t user_entries = 0;
  try {
    new_scheme = archive.hasNewNamespaceScheme();
    user_entries = archive.getEntryCount();
  } catch (const std::exception& ex) {
    return FailWrap("read ZIM directory entry 0", ZIMError(ex));
  }
  // NameOf gives 'C' for each new-scheme entry, so the namespace test below filters old-scheme
  // archives alone.
  const char content_ns = new_scheme ? 'C' : 'A';
  std::vector<std::uint32_t> remembered;
  for (std::uint32_t index = 0; index < user_entries; ++index) {
    // Checked once per entry, so an interrupt takes effect without waiting for the end of the
    // walk.
    if (auto e = cancel.Err()) return Fail(*e);
    VESKO_ASSIGN_OR_RETURN(zim::Entry entry, ZIMEntryAt(archive, index));
    ZIMEntryName name;
    bool redirect = false;
    try {
      name = NameOf(entry, new_scheme);
      redirect = entry.isRedirect();
    } catch (const std::exception& ex) {
      return FailWrap(fmt::format("read ZIM directory entry {}", index), ZIMError(ex));
    }
    if (name.ns != content_ns) {
      ++counts.skipped;
      continue;
    }
    // Redirects are handled before the media type and content are read, since they have neither.
    if (redirect) {
      try {
        const zim::Entry target = entry.getRedirectEntry();
        ZIMEntryName target_name = NameOf(target, new_scheme);
        // Records a single hop; the target may itself be a redirect. Redirects that leave the
        // content namespace are not recorded but still count as skipped.
        if (target_name.ns == content_ns) resolver.AddRedirect(std::move(name.path), std::move(target_name.path));
      } catch (const std::exception&) {
        // A redirect whose target cannot be read leads nowhere.
      }
      ++counts.skipped;
      continue;
    }
    // The type is tested before the content is read, so images and other assets are passed over
    // without loading their data.
    if (!ZIMImportable(EntryMediaType(entry))) {
      ++counts.skipped;
      continue;
    }
    auto article = ReadZIMArticle(entry_limit, entry, name.path);
    if (!article) {
      // The index is not remembered, so the second pass does not visit this entry and cannot count
      // it again.
      ++counts.errors;
      VESKO_RETURN_IF_ERROR(ReportZIMEntry(err, name.path, article.error()));
      continue;
    }
    // The URL may come from the page's own markup, which is why the first pass has to read the
    // content.
    std::string url = resolver.Resolve(name.path, article->media_type, article->content);
    if (url.empty()) {
      ++counts.skipped;
      VESKO_RETURN_IF_ERROR(WriteZIMLine(
          err, fmt::format("Warning: Skipping ZIM entry {}: original URL could not be identified. Supply --base-url "
                           "if archive paths match the original website.\n",
                           Quote(name.path))));
      continue;
    }
    // The moves come last because the path is still needed for the reports above.
    resolver.AddPage(std::move(name.path), std::move(url));
    remembered.push_back(index);
  }

  return remembered;
}

Status ImportZIMArchive(const CancelToken& cancel, const zim::Archive& archive, ServiceImportBuffer& buffer,
                        ZIMURLResolver& resolver, std::int64_t entry_limit, std::ostream& err) {
  ImportCounts& counts = buffer.stats();
  std::string collection;
  std::int64_t published = 0;
  // Both values are optional: without "Name" no collection is stored, and without a well-formed
  // "Date" the date stays 0. A value that exists but cannot be read, is too large or is not UTF-8
  // ends the run before any page is read.
  for (const char* name : {"Name", "Date"}) {
    if (auto e = cancel.Err()) return Fail(*e);
    VESKO_ASSIGN_OR_RETURN(std::optional<std::string> value, ZIMMetadata(archive, name));
    if (!value) continue;
    if (std::string_view(name) == "Name") {
      collection = std::string(TrimASCIISpace(*value));
    } else {
      published = ZIMPublicationDate(*value);
    }
  }

  bool new_scheme = false;
  std::uint32_t user_entries = 0;
  std::uint32_t all_entries = 0;
  try {
    new_scheme = archive.hasNewNamespaceScheme();
    user_entries = archive.getEntryCount();
    all_entries = archive.getAllEntryCount();
  } catch (const std::exception& ex) {
    return FailWrap("read ZIM directory entry 0", ZIMError(ex));
  }
  // Must precede IdentifyZIMEntries, which already calls the resolver. NameOf removes the same
  // "A/" from old-scheme paths.
  resolver.set_prefix(new_scheme ? "" : "A/");
  // The entries that the reader keeps to itself (metadata, indexes) are
  // outside the content namespace: counted as skipped, as the walk would.
  if (all_entries > user_entries) counts.skipped += all_entries - user_entries;

  // Run-level failures after this point flush what was converted, unless
  // the run was interrupted.
  struct Flusher {
    const CancelToken& cancel;
    ServiceImportBuffer& buffer;
    ~Flusher() {
      // Runs on each return below, success included, so the last incomplete batch is sent here.
      // RunZIMImport reads the counts after this.
      if (!cancel.Done()) buffer.Flush();
    }
  } flusher{cancel, buffer};

  // Completes the page map before any link is rewritten, because a page may link to one that comes
  // later in path order.
  VESKO_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> remembered,
                         IdentifyZIMEntries(cancel, archive, resolver, counts, entry_limit, err));
  for (const std::uint32_t index : remembered) {
    if (auto e = cancel.Err()) return Fail(*e);
    VESKO_ASSIGN_OR_RETURN(zim::Entry entry, ZIMEntryAt(archive, index));
    ZIMEntryName name;
    try {
      name = NameOf(entry, new_scheme);
    } catch (const std::exception& ex) {
      return FailWrap(fmt::format("read ZIM directory entry {}", index), ZIMError(ex));
    }
    auto article = ReadZIMArticle(entry_limit, entry, name.path);
    if (!article) {
      ++counts.errors;
      VESKO_RETURN_IF_ERROR(ReportZIMEntry(err, name.path, article.error()));
      continue;
    }
    // The map is keyed by the path inside the namespace, as the first pass stored it.
    const auto page = resolver.pages().find(name.path);
    if (page == resolver.pages().end()) continue;
    document::Document doc;
    doc.URL = page->second;
    doc.Title = std::move(article->title);
    // Every document carries the archive's publication date, or 0 when there is none.
    doc.Added = published;
    // Creates the map that the next lines dereference.
    doc.Metadata.emplace();
    (*doc.Metadata)["source"] = std::string(kZIMSource);
    if (!collection.empty()) (*doc.Metadata)["zim_collection"] = collection;
    if (article->media_type == "text/plain") {
      doc.Text = std::move(article->content);
    } else {
      auto rewritten = resolver.RewriteLinks(name.path, article->content, doc.URL);
      // A page whose links cannot be rewritten is not submitted; it is counted and reported, and
      // the next one follows.
      if (!rewritten) {
        ++counts.errors;
        VESKO_RETURN_IF_ERROR(ReportZIMEntry(err, name.path, rewritten.error()));
        continue;
      }
      doc.HTML = std::move(*rewritten);
    }
    buffer.Add(cancel, std::move(doc), nullptr);
  }
  // Catches an interrupt during the last Add, which would otherwise end as a success.
  if (auto e = cancel.Err()) return Fail(*e);
  return Ok();
}

namespace {

// One run: flags, resolver, check, reader, destination, the passes.
Status RunZIMImport(const CancelToken& cancel, cli::Command& cmd, const std::string& path, ImportCounts& counts) {
  // Flags and the base URL are checked before the file is opened, so a bad option fails without
  // touching the archive.
  if (auto e = cancel.Err()) return Fail(*e);
  const cli::Flag* batch_flag = cmd.LookupFlag("batch-size");
  const std::int64_t batch_size = batch_flag != nullptr ? batch_flag->integer() : 10;
  if (batch_size < 1 || batch_size > kMaxImportBatchSize) {
    return Fail(fmt::format("--batch-size must be between 1 and {}", kMaxImportBatchSize));
  }
  DateRange dates;
  VESKO_RETURN_IF_ERROR(ParseDateRangeFlags(cmd, dates));
  VESKO_ASSIGN_OR_RETURN(ZIMURLResolver resolver, ZIMURLResolver::New(cmd.FlagText("base-url")));

  auto opened = OpenZIMArchiveFile(path);
  if (!opened) return FailWrap("invalid ZIM archive", std::move(opened).error());
  struct FileCloser {
    // Closes the descriptor on every later return. `file` is declared before `archive`, so it is
    // destroyed after the reader.
    int fd;
    ~FileCloser() { ::close(fd); }
  } file{*opened};
  if (Status st = ValidateZIMArchive(cancel, file.fd); !st) {
    // An interrupt also makes the validation fail; testing for it first keeps it from being
    // reported as an invalid archive.
    if (auto e = cancel.Err()) return Fail(*e);
    return FailWrap("invalid ZIM archive", std::move(st).error());
  }
  std::unique_ptr<zim::Archive> archive;
  try {
    archive = std::make_unique<zim::Archive>(file.fd);
  } catch (const std::exception& ex) {
    return FailWrap("open ZIM archive", ZIMError(ex));
  }

  const config::Config& cfg = ProcessConfig();
  const std::int64_t entry_limit = ZIMEntrySizeLimit(cfg.indexer.max_file_size_mb);
  std::vector<client::Option> options;
  for (client::Option& o : TargetUserIDClientOptions(cmd, cmd.FlagBool("global"))) options.push_back(std::move(o));
  for (client::Option& o : DocumentSubmissionClientOptions(cmd)) options.push_back(std::move(o));
  // An interrupt aborts the request in flight.
  options.push_back(client::WithStop(cancel));
  const client::Client target = NewClientForConfig(cfg, cmd, std::move(options));

  ServiceImportOptions import_options;
  import_options.BatchSize = batch_size;
  import_options.SkipExisting = cmd.FlagBool("skip-existing");
  import_options.StartDate = dates.start;
  import_options.EndDate = dates.end;
  import_options.Label = NewDocumentLabelOverride(cmd);
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<ServiceImportBuffer> buffer,
                         ServiceImportBuffer::New(std::string(kZIMSource), target, nullptr, nullptr,
                                                  std::move(import_options)));
  Status st = ImportZIMArchive(cancel, *archive, *buffer, resolver, entry_limit, cmd.Err());
  // Taken after ImportZIMArchive has returned, so its final flush has already run. Failed runs
  // deliver their counts too; earlier returns leave `counts` untouched.
  counts = buffer->stats();
  archive.reset();
  // An interrupt takes precedence over whatever status the import returned.
  if (auto e = cancel.Err()) return Fail(*e);
  return st;
}

}  // namespace

cli::Hook RunImportZIM() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    cmd.set_usage_off(true);
    // The reader keeps one decompressed cluster: articles are read one
    // after another, in path order. Set while no other thread runs.
    ::setenv("ZIM_CLUSTERCACHE", "1", 1);
    // Interrupt and SIGTERM end the run; the watch starts before the
    // destination client makes any thread.
    SignalWatch signals;
    ImportCounts counts;
    Status st = RunZIMImport(signals.token(), cmd, ExpandHome(args[0]), counts);
    // Called for failed runs as well, with whatever counts were reached.
    return FinishImport(cmd, counts, std::move(st));
  };
}

}  // namespace vesko::cmd
